#include "offers.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "address_policy.h"
#include "text.h"

namespace iidcc {

namespace {

Parsed<std::uint16_t> parse_port(std::string_view text) {
  auto port = parse_count(text, "port");
  if (!port) return refused<std::uint16_t>(port.error);
  if (*port.value == 0)
    return refused<std::uint16_t>("a passive offer (port 0), which needs a reverse connection");
  if (*port.value > 65535) return refused<std::uint16_t>("the port is out of range");
  return accepted(static_cast<std::uint16_t>(*port.value));
}

Parsed<std::uint32_t> parse_offer_address(std::string_view text) {
  if (text.find(':') != std::string_view::npos)
    return refused<std::uint32_t>("an IPv6 address, which xferin cannot reach");
  if (text.find('.') != std::string_view::npos) {
    if (const auto address = parse_ipv4(text)) return accepted(*address);
    return refused<std::uint32_t>("the address is not a number");
  }
  auto number = parse_count(text, "address");
  if (!number) return refused<std::uint32_t>(number.error);
  if (*number.value > std::numeric_limits<std::uint32_t>::max())
    return refused<std::uint32_t>("the address is out of range");
  return accepted(static_cast<std::uint32_t>(*number.value));
}

// a name field as offered: "quoted" (the quotes removed) or the text as it stands
struct NameAndFields {
  std::string_view name;
  std::vector<std::string_view> fields;  // after the name
  bool quoted;
};

// splits "NAME F1 F2 ... Fn" where NAME may be quoted or, unquoted, hold blanks: then the last
// `trailing` fields are the numbers and the rest is the name
Parsed<NameAndFields> split_name(std::string_view rest, std::size_t trailing) {
  rest = trim_blanks(rest);
  if (rest.starts_with('"')) {
    const auto close = rest.find('"', 1);
    if (close == std::string_view::npos)
      return refused<NameAndFields>("a quoted name without its closing quote");
    const auto after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ' ')
      return refused<NameAndFields>("text right after a quoted name");
    return accepted(NameAndFields{rest.substr(1, close - 1), split_blanks(after), true});
  }
  auto all = split_blanks(rest);
  if (all.size() <= trailing) return refused<NameAndFields>("missing fields");
  const auto first_number = all[all.size() - trailing];
  const auto name_end = static_cast<std::size_t>(first_number.data() - rest.data());
  return accepted(NameAndFields{trim_blanks(rest.substr(0, name_end)),
                                {all.end() - static_cast<std::ptrdiff_t>(trailing), all.end()},
                                false});
}

bool is_number(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// mIRC's passive form appends a token: "NAME ADDRESS 0 SIZE TOKEN"
bool ends_as_passive(std::string_view rest) {
  const auto all = split_blanks(rest);
  if (all.size() < 5) return false;
  const auto n = all.size();
  return all[n - 3] == "0" && is_number(all[n - 4]) && is_number(all[n - 2]) &&
         is_number(all[n - 1]);
}

}  // namespace

std::optional<std::string_view> ctcp_body(std::string_view text) {
  const auto first = text.find('\001');
  const auto last = text.rfind('\001');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  return text.substr(first + 1, last - first - 1);
}

bool is_dcc_send(std::string_view ctcp) {
  return starts_nocase(ctcp, "DCC SEND ");
}

Parsed<Offer> parse_dcc_send(std::string_view ctcp, std::uint64_t max_size) {
  if (!is_dcc_send(ctcp)) return refused<Offer>("not a DCC SEND offer");
  const auto rest = ctcp.substr(9);
  auto split = split_name(rest, 3);
  if (!split) return refused<Offer>(split.error);
  const auto& fields = split.value->fields;
  if (fields.size() == 4 || (!split.value->quoted && ends_as_passive(rest)))
    return refused<Offer>("a passive offer (a trailing token), which needs a reverse connection");
  if (fields.size() < 3) return refused<Offer>("missing fields");
  if (fields.size() > 3) return refused<Offer>("too many fields after the name");
  const auto name = split.value->name;
  if (name.empty()) return refused<Offer>("an empty file name");
  if (name.size() > kMaxOfferedNameBytes)
    return refused<Offer>("an overlong file name (" + std::to_string(name.size()) + " bytes)");
  auto address = parse_offer_address(fields[0]);
  if (!address) return refused<Offer>(address.error);
  auto port = parse_port(fields[1]);
  if (!port) return refused<Offer>(port.error);
  auto size = parse_count(fields[2], "size");
  if (!size) return refused<Offer>(size.error);
  if (*size.value > max_size)
    return refused<Offer>("a size of " + std::to_string(*size.value) +
                          " bytes, over the limit of " + std::to_string(max_size));
  return accepted(Offer{std::string(name), *address.value, *port.value, *size.value});
}

namespace {

// "DCC RESUME ..." or "DCC ACCEPT ...": the same three fields after the command
std::optional<Resume> parse_resume_fields(std::string_view ctcp, std::string_view command) {
  if (!starts_nocase(ctcp, command)) return std::nullopt;
  auto split = split_name(ctcp.substr(command.size()), 2);
  if (!split || split.value->fields.size() != 2) return std::nullopt;
  auto port = parse_port(split.value->fields[0]);
  const auto position = count_or_none(split.value->fields[1]);
  if (!port || !position) return std::nullopt;
  return Resume{std::string(split.value->name), *port.value, *position};
}

}  // namespace

std::optional<Resume> parse_dcc_resume(std::string_view ctcp) {
  return parse_resume_fields(ctcp, "DCC RESUME ");
}

std::optional<Resume> parse_dcc_accept(std::string_view ctcp) {
  return parse_resume_fields(ctcp, "DCC ACCEPT ");
}

std::optional<std::string> parse_ping(std::string_view ctcp) {
  if (equal_nocase(ctcp, "PING")) return std::string();
  if (!starts_nocase(ctcp, "PING ")) return std::nullopt;
  const auto payload = ctcp.substr(5);
  if (payload.size() > kMaxPingPayloadBytes || has_control(payload)) return std::nullopt;
  return std::string(payload);
}

Parsed<std::string> offer_name(std::string_view base_name) {
  if (base_name.empty()) return refused<std::string>("an empty file name");
  if (base_name.find('"') != std::string_view::npos)
    return refused<std::string>("a file name with a double quote cannot be offered");
  if (has_control(base_name))
    return refused<std::string>("a file name with control characters cannot be offered");
  if (base_name.find(' ') == std::string_view::npos) return accepted(std::string(base_name));
  return accepted("\"" + std::string(base_name) + "\"");
}

}  // namespace iidcc
