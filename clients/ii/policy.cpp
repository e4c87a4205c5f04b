#include "policy.h"

namespace iidcc {

const char* const kUsage =
    "usage: iidcc [-i PREFIX] -s HOST -n NICK [-d DOWNLOADS] [--own-ip ADDRESS]\n"
    "             [--accept all|NICK[,NICK...]] [--max-size BYTES] [--offer-timeout SECONDS]\n"
    "             [--allow-private] [--answer-ping] [--helpers DIR]\n";

std::optional<OutLine> parse_out_line(std::string_view) {
  return std::nullopt;
}
std::optional<std::string_view> ctcp_body(std::string_view) {
  return std::nullopt;
}
Parsed<Offer> parse_dcc_send(std::string_view, std::uint64_t) {
  return {{}, "not yet"};
}
bool is_dcc_send(std::string_view) {
  return false;
}
std::optional<Resume> parse_dcc_resume(std::string_view) {
  return std::nullopt;
}
std::optional<std::string> parse_ping(std::string_view) {
  return std::nullopt;
}
std::optional<std::string> refuse_address(std::uint32_t, bool) {
  return "not yet";
}
std::string dotted(std::uint32_t) {
  return {};
}
Parsed<std::string> sanitise_name(std::string_view) {
  return {{}, "not yet"};
}
std::optional<std::string> free_name(const std::string&,
                                     const std::function<bool(const std::string&)>&) {
  return std::nullopt;
}
Parsed<std::string> offer_name(std::string_view) {
  return {{}, "not yet"};
}
Parsed<std::string> dcc_send_message(std::string_view, std::string_view, std::uint32_t,
                                     std::uint16_t, std::uint64_t) {
  return {{}, "not yet"};
}
Parsed<std::string> ctcp_message(std::string_view, std::string_view) {
  return {{}, "not yet"};
}
Parsed<std::string> ctcp_notice(std::string_view, std::string_view) {
  return {{}, "not yet"};
}
bool valid_nick(std::string_view) {
  return false;
}
std::string ii_folder_name(std::string_view) {
  return {};
}
std::optional<std::uint32_t> parse_ipv4(std::string_view) {
  return std::nullopt;
}
Parsed<Command> parse_command(std::string_view) {
  return {{}, "not yet"};
}
Parsed<Options> parse_options(const std::vector<std::string>&, std::string_view) {
  return {{}, "not yet"};
}
bool accepts_automatically(const Options&, std::string_view) {
  return false;
}
HelperLine parse_sender_line(std::string_view, bool) {
  return {};
}
HelperLine parse_receiver_line(std::string_view, bool) {
  return {};
}
int progress_tenths(std::uint64_t, std::uint64_t) {
  return 0;
}

}  // namespace iidcc
