// Everything iidcc reads from ii's out files, its command FIFO, its gateway worker and the records
// beside kept parts: no input crashes a parser, and what they accept holds the promises the program
// relies on (a stored name stays inside its folder, an offer rebuilt from its fields reads back the
// same, no reason or FIFO line carries a stray line end).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ack_width.h"
#include "address_policy.h"
#include "commands.h"
#include "ctcp.h"
#include "file_names.h"
#include "gateway_lines.h"
#include "helper_lines.h"
#include "ii_messages.h"
#include "ipv6_address.h"
#include "own_address.h"
#include "part_files.h"
#include "peer_talk.h"
#include "previous_run.h"
#include "status_text.h"
#include "xdcc_requests.h"

namespace {

constexpr std::uint64_t kClassicMaxSize = 4294967295;  // a 4-byte count's largest

void check(bool promise) {
  if (!promise) std::abort();
}

bool has_control(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

void check_stored_name(std::string_view offered) {
  const auto stored = iidcc::sanitise_name(offered);
  check(stored.value.has_value() == stored.error.empty());
  if (!stored) return;
  const std::string& name = *stored.value;
  check(!name.empty() && name.size() <= iidcc::kMaxNameBytes);
  check(name.front() != '.' && name.find_first_of("/\\") == std::string::npos);
  check(!has_control(name));
}

void check_fifo_line(const iidcc::Parsed<std::string>& line) {
  if (!line) return;
  check(line.value->size() <= iidcc::kMaxFifoLine && line.value->back() == '\n');
  check(line.value->find('\n') == line.value->size() - 1 &&
        line.value->find('\r') == std::string::npos);
}

void check_offer(std::string_view body, std::uint64_t max_size) {
  const auto offer = iidcc::parse_dcc_send(body, max_size);
  check(offer.value.has_value() == offer.error.empty());
  check(!has_control(offer.error) || has_control(body));
  if (!offer) return;
  const auto& o = *offer.value;
  check(!o.name.empty() && o.name.size() <= iidcc::kMaxOfferedNameBytes);
  check((o.port == 0) == o.passive() && o.size <= max_size);
  check(o.token.size() <= iidcc::kMaxTokenBytes &&
        o.token.find_first_not_of("0123456789") == std::string::npos);
  check_stored_name(o.name);
  const auto field = iidcc::offer_name(o.name);
  if (!field) return;
  const std::string address =
      o.address6 ? iidcc::offer_host(o) : std::to_string(o.address);  // as our offers write it
  const std::string again = "DCC SEND " + *field.value + " " + address + " " +
                            std::to_string(o.port) + " " + std::to_string(o.size) +
                            (o.passive() ? " " + o.token : "");
  const auto reread = iidcc::parse_dcc_send(again, max_size);
  check(reread && reread.value->name == o.name && reread.value->address == o.address &&
        reread.value->address6 == o.address6 && reread.value->port == o.port &&
        reread.value->size == o.size && reread.value->token == o.token);
  // our answer to a passive offer, with the peer's token, is an answer and goes through whole
  if (!o.passive()) return;
  check_fifo_line(iidcc::dcc_send_message("bob", *field.value, 1, 40001, o.size, o.token));
  const std::string answer =
      "DCC SEND " + *field.value + " 1 40001 " + std::to_string(o.size) + " " + o.token;
  const auto reply = iidcc::parse_dcc_reply(answer);
  check(reply && reply->name == o.name && reply->port == 40001 && reply->token == o.token);
}

// an answer to a passive offer: a token of digits, and a refusal that is one line
void check_reply(std::string_view body) {
  const auto reply = iidcc::parse_dcc_reply(body);
  if (!reply) return;
  check(!reply->name.empty() && !reply->token.empty() &&
        reply->token.size() <= iidcc::kMaxTokenBytes &&
        reply->token.find_first_not_of("0123456789") == std::string::npos);
  const auto why = iidcc::refuse_reply(*reply, reply->name, reply->size, false);
  if (why) check(why->find('\n') == std::string::npos);
  if (!why)
    check(reply->port >= 1 && reply->port <= 65535 &&
          !(reply->address6 ? iidcc::refuse_ipv6(*reply->address6, false)
                            : iidcc::refuse_address(reply->address, false)));
}

void check_command(std::string_view line) {
  const auto command = iidcc::parse_command(line);
  check(command.value.has_value() == command.error.empty());
  if (!command) {
    check(command.error.find('\n') == std::string::npos);
    return;
  }
  using Kind = iidcc::Command::Kind;
  const auto& c = *command.value;
  if (c.kind == Kind::kSend || c.kind == Kind::kPing) check(iidcc::valid_nick(c.nick));
  if (c.kind == Kind::kSend) check(!c.path.empty());
  if (c.kind == Kind::kAccept || c.kind == Kind::kDecline || c.kind == Kind::kCancel)
    check(c.id != 0);
}

// a record read back is one that format_part_record writes again byte for byte
void check_part_record(std::string_view text) {
  const auto record = iidcc::parse_part_record(text);
  check(record.value.has_value() == record.error.empty());
  if (!record) return;
  const auto again = iidcc::format_part_record(*record.value);
  check(again && *again.value == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool flag = (data[0] & 1) != 0;
  const std::uint64_t max_size = data[0] & 2 ? kClassicMaxSize : data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (const auto out = iidcc::parse_out_line(text)) {
    check(out->sender.find(' ') == std::string::npos && out->text.size() < text.size());
    if (const auto body = iidcc::ctcp_body(out->text)) {
      check_offer(*body, max_size);
      check_reply(*body);
      if (const auto payload = iidcc::parse_ping(*body)) {
        check(!has_control(*payload) && payload->size() <= iidcc::kMaxPingPayloadBytes);
        check_fifo_line(iidcc::ctcp_notice(out->sender, "PING " + *payload));
      }
      // a VERSION answer is shown in a status line: bounded, no control byte
      if (const auto version = iidcc::parse_version_reply(*body))
        check(!version->empty() && version->size() <= iidcc::kMaxVersionBytes &&
              !has_control(*version));
      for (const auto parse : {iidcc::parse_dcc_resume, iidcc::parse_dcc_accept}) {
        const auto answer = parse(*body);
        if (!answer) continue;
        check((answer->port == 0) != answer->token.empty());
        // our own RESUME or ACCEPT for what a peer named goes through ii's FIFO whole, or not
        check_fifo_line(iidcc::ctcp_message(
            "bob",
            iidcc::dcc_accept_body(answer->name, answer->port, answer->position, answer->token)));
      }
    }
  }
  check_offer(text, max_size);
  // a request admits some offers, bounded; a cancel none
  if (const auto line = iidcc::parse_xdcc_line(text)) {
    const iidcc::XdccLine& request = *line.value;
    check(request.kind == iidcc::XdccLine::Kind::kCancel
              ? request.offers == 0
              : request.offers >= 1 && request.offers <= iidcc::kMaxBatchPacks &&
                    request.packs.starts_with('#') && !has_control(request.packs));
  }
  check_stored_name(text);
  check_command(text);
  check_part_record(text);
  check_fifo_line(iidcc::ctcp_message(text.substr(0, text.find(' ')), text));
  if (const auto address = iidcc::parse_ipv4(text))
    check(iidcc::parse_ipv4(iidcc::dotted(*address)) == address);
  // an IPv6 text read is bounded, never a zone, and reads back the same from what it writes
  if (const auto address6 = iidcc::parse_ipv6(text)) {
    check(text.size() <= iidcc::kMaxIpv6TextBytes && text.find('%') == std::string_view::npos);
    check(iidcc::parse_ipv6(iidcc::ipv6_text(*address6.value)).value == address6.value);
    iidcc::refuse_ipv6(*address6.value, false);
  }
  // the server's replies and the gateway worker's answers: a host is plain, an answer is whole
  for (const auto& host :
       {iidcc::userhost_reply_host(text, "alice"), iidcc::welcome_host(text, "alice")}) {
    if (host)
      check(!host->empty() && host->size() <= iidcc::kMaxHostBytes && !has_control(*host) &&
            host->find_first_of(" /@!") == std::string::npos);
  }
  if (const auto answer = iidcc::parse_gateway_answer(text)) {
    const bool cleaned = answer->kind == iidcc::GatewayAnswer::Kind::kCleaned;
    check(cleaned == (answer->port == 0) && !has_control(answer->reason));
    const std::string line = iidcc::gateway_answer_line(*answer);
    check(line.size() <= iidcc::kMaxGatewayLine + 1 && line.find('\n') == line.size() - 1);
    const bool mapped = answer->kind == iidcc::GatewayAnswer::Kind::kMapped;
    check(mapped == (answer->external_port != 0));
    if (mapped) check(iidcc::parse_gateway_answer(line.substr(0, line.size() - 1)).has_value());
  }
  // the lines iidcc writes about what it read: a name reads back from its quoted form, a NOTICE
  // is one line, and what a status file says of its last run holds together
  const std::string name = iidcc::offered_name(text);
  check(name.size() <= text.size());
  if (!has_control(name)) check(iidcc::unquoted_name(iidcc::quoted_name(name)) == name);
  if (const auto nick = iidcc::no_such_nick(text)) check(iidcc::valid_nick(*nick));
  check_fifo_line(iidcc::plain_notice(text.substr(0, text.find(' ')), text));
  const auto previous = iidcc::read_previous_run(text);
  for (const auto& left : previous.left_open) {
    check(left.id != 0 && left.id <= previous.last_id);
    check(iidcc::unquoted_name(left.name).has_value());
  }
  for (const auto parse : {iidcc::parse_sender_line, iidcc::parse_receiver_line}) {
    const auto line = parse(text, flag);
    if (line.kind == iidcc::HelperLine::Kind::kFailed) check(!line.reason.empty());
  }
  return 0;
}
