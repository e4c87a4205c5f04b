/*
 * Turns CTCP text into DCC offers, answers and pings, and builds the outgoing lines for ii. An
 * incoming message is unwrapped by ctcp_body, then a parse function splits the name from its
 * trailing numbers and checks each one. Parsing judges form only: whether an address may be
 * contacted, or whether an answer fits the offer it names, is left to the refuse functions, which
 * return a reason or nullopt when there is no objection. Outgoing bodies go through ctcp_message
 * or ctcp_notice, which share one check of nick, control characters and length. Nothing is kept
 * between calls.
 */
#include "ctcp.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "address_policy.h"
#include "ii_messages.h"
#include "text.h"

namespace iidcc {

namespace {

// a port as a DCC message writes it; 0 is the passive form's, which the caller judges
Parsed<std::uint16_t> parse_port(std::string_view text) {
  auto port = parse_count(text, "port");
  if (!port) return refused<std::uint16_t>(port.error);
  // Checked before the narrowing cast, which would wrap: 65536 would become 0 and pass for the
  // port of a passive offer.
  if (*port.value > 65535) return refused<std::uint16_t>("the port is out of range");
  return accepted(static_cast<std::uint16_t>(*port.value));
}

Parsed<std::uint32_t> parse_ipv4_field(std::string_view text) {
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

// Holds one family at a time: when ipv6 is set, ipv4 stays 0 and means nothing, so readers must
// test ipv6 first.
struct OfferAddress {
  std::uint32_t ipv4 = 0;
  std::optional<Ipv6> ipv6;
};

Parsed<OfferAddress> parse_offer_address(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    Parsed<Ipv6> address6 = parse_ipv6(text);
    if (!address6) return refused<OfferAddress>(address6.error);
    if (const std::optional<std::uint32_t> ipv4 = mapped_ipv4(*address6.value))
      return accepted(OfferAddress{*ipv4, std::nullopt});
    return accepted(OfferAddress{0, address6.value});
  }
  Parsed<std::uint32_t> ipv4 = parse_ipv4_field(text);
  if (!ipv4) return refused<OfferAddress>(ipv4.error);
  return accepted(OfferAddress{*ipv4.value, std::nullopt});
}

// a name field as offered: "quoted" (the quotes removed) or the text as it stands
struct NameAndFields {
  // The name and the fields are views into the text that was split, so that text must outlive this
  // struct.
  std::string_view name;
  std::vector<std::string_view> fields;  // after the name
  bool quoted;
};

// splits "NAME F1 F2 ... Fn" where NAME may be quoted or, unquoted, hold blanks: then the last
// `trailing` fields are the numbers and the rest is the name
Parsed<NameAndFields> split_name(std::string_view rest, std::size_t trailing) {
  rest = trim_blanks(rest);
  // For a quoted name `trailing` is ignored and whatever follows the closing quote is returned, be
  // it no field or ten. Callers therefore have to check the number of fields themselves.
  if (rest.starts_with('"')) {
    const auto close = rest.find('"', 1);
    if (close == std::string_view::npos)
      return refused<NameAndFields>("a quoted name without its closing quote");
    const auto after = rest.substr(close + 1);
    // A blank must separate the closing quote from the first field, so "a"5 is refused rather than
    // read as a name and a number.
    if (!after.empty() && after.front() != ' ')
      return refused<NameAndFields>("text right after a quoted name");
    return accepted(NameAndFields{rest.substr(1, close - 1), split_blanks(after), true});
  }
  auto all = split_blanks(rest);
  // At least one word must be left over for the name once the trailing fields are taken.
  if (all.size() <= trailing) return refused<NameAndFields>("missing fields");
  const auto first_number = all[all.size() - trailing];
  // The split words point into `rest`, so the distance between the two data pointers is the offset
  // where the numbers begin. With "my file.txt 1 2 3" and three trailing fields, the first number
  // is at offset 12 and the name is the trimmed text before it. Cutting from the original text
  // keeps runs of blanks inside the name.
  const auto name_end = static_cast<std::size_t>(first_number.data() - rest.data());
  return accepted(NameAndFields{trim_blanks(rest.substr(0, name_end)),
                                {all.end() - static_cast<std::ptrdiff_t>(trailing), all.end()},
                                false});
}

// Tests for digits only and sets no bound on the length, so a field that passes can still be too
// large for the count readers.
bool is_number(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// A token stays text and is never converted, so leading zeros survive when it is sent back. Only
// its length and its digits matter.
bool valid_token(std::string_view text) {
  return text.size() <= kMaxTokenBytes && is_number(text);
}

// the passive form appends a token after the size: "NAME ADDRESS PORT SIZE TOKEN"; unquoted, a
// name with blanks is told from it by the numbers in the last four fields (the address may be
// IPv6 text), and by a port of 0 unless `any_port`
bool ends_with_token(std::string_view rest, bool any_port) {
  const auto all = split_blanks(rest);
  // Five words are the least possible: a name of one word and the four fields.
  if (all.size() < 5) return false;
  const auto n = all.size();
  const std::string_view field = all[n - 4];
  // any text with a colon stands for IPv6, for the address reader to take or refuse
  const bool address = field.find_first_not_of("0123456789.") == std::string_view::npos ||
                       field.find(':') != std::string_view::npos;
  // The port test keeps a name ending in a number apart from the address. In "Track 7 3232235777
  // 5000 100" the last four words are all numbers, but the one in the port's place is not "0", so
  // this is a plain offer of "Track 7". With `any_port` the same text counts as having a token.
  return (any_port || all[n - 3] == "0") && address && is_number(all[n - 3]) &&
         is_number(all[n - 2]) && is_number(all[n - 1]);
}

// a DCC SEND body after its two words: the name, then address, port, size and maybe a token
Parsed<NameAndFields> split_send(std::string_view rest, bool any_port) {
  return split_name(rest, ends_with_token(rest, any_port) ? 4 : 3);
}

// a name as DCC messages carry it: in double quotes when it holds a blank
std::string name_field(std::string_view name) {
  // Nothing is escaped here, as the quoted form has no escape: split_name ends the name at the
  // next double quote.
  if (name.find(' ') == std::string_view::npos) return std::string(name);
  return joined({"\"", name, "\""});
}

// the offered name and a peer's naming of it, quotes removed by the parser: some clients answer
// with the name as the offer wrote it, quotes and all, and WeeChat (xfer.file.convert_spaces, on
// by default) with its blanks turned into '_'
bool same_name(std::string_view ours, std::string_view theirs) {
  if (theirs.size() == ours.size() + 2 && theirs.front() == '"' && theirs.back() == '"')
    theirs = theirs.substr(1, ours.size());
  if (theirs.size() != ours.size()) return false;
  for (std::size_t at = 0; at < ours.size(); ++at) {
    // The match goes one way only. An offered "my file" may come back as "my_file", but an offered
    // "my_file" does not match "my file". Letter case must agree.
    if (theirs[at] != ours[at] && !(ours[at] == ' ' && theirs[at] == '_')) return false;
  }
  return true;
}

Parsed<std::string> ctcp_line(std::string_view command, std::string_view nick,
                              std::string_view body) {
  if (!valid_nick(nick)) return refused<std::string>("not a valid nick");
  // The body is tested before it is framed, because the \001 marks and the final newline added
  // below are control characters themselves. A newline within the body would end the command early
  // and start another.
  if (has_control(body)) return refused<std::string>("control characters in the message");
  std::string line = joined({"/", command, " ", nick, " :\001", body, "\001\n"});
  // The limit applies to the whole line, with the command, the nick, the framing and the newline
  // counted in.
  if (line.size() > kMaxFifoLine)
    return refused<std::string>("the message would be " + std::to_string(line.size()) +
                                " bytes, over ii's limit of " + std::to_string(kMaxFifoLine));
  return accepted(std::move(line));
}

// "DCC RESUME ..." and "DCC ACCEPT ...": the same three fields after the command, and the token
// of a passive offer
std::string answer_body(std::string_view command, std::string_view name, std::uint16_t port,
                        std::uint64_t position, std::string_view token) {
  // A token overrides the port, which is then written as 0 whatever the caller passed. Port 5000
  // at byte 4096 gives "5000 4096" without a token and "0 4096 77" with token 77.
  return joined({command, name_field(name), " ", std::to_string(token.empty() ? port : 0), " ",
                 std::to_string(position), token.empty() ? "" : " ", token});
}

}  // namespace

std::optional<std::string_view> ctcp_body(std::string_view text) {
  const auto first = text.find('\001');
  const auto last = text.rfind('\001');
  // Equal positions mean a single \001, or none, so there is no closed message. Two adjacent marks
  // give an empty body, which is not the same as nullopt. The result is a view into `text`.
  if (first == std::string_view::npos || first == last) return std::nullopt;
  return text.substr(first + 1, last - first - 1);
}

bool is_dcc_send(std::string_view ctcp) {
  return starts_nocase(ctcp, "DCC SEND ");
}

Parsed<Offer> parse_dcc_send(std::string_view ctcp, std::uint64_t max_size) {
  if (!is_dcc_send(ctcp)) return refused<Offer>("not a DCC SEND offer");
  // The 9 skipped characters are "DCC SEND " with its last blank, which is_dcc_send has just
  // matched.
  auto split = split_send(ctcp.substr(9), false);
  if (!split) return refused<Offer>(split.error);
  const auto& fields = split.value->fields;
  // An unquoted name always comes with three or four fields, so these two checks matter for quoted
  // names, where split_name does not limit the count.
  if (fields.size() < 3) return refused<Offer>("missing fields");
  if (fields.size() > 4) return refused<Offer>("too many fields after the name");
  const auto name = split.value->name;
  if (name.empty()) return refused<Offer>("an empty file name");
  if (name.size() > kMaxOfferedNameBytes)
    return refused<Offer>("an overlong file name (" + std::to_string(name.size()) + " bytes)");
  auto address = parse_offer_address(fields[0]);
  if (!address) return refused<Offer>(address.error);
  auto port = parse_port(fields[1]);
  if (!port) return refused<Offer>(port.error);
  std::string token;
  if (fields.size() == 4) {
    if (!valid_token(fields[3]))
      return refused<Offer>("a passive offer whose token is not a number of up to " +
                            std::to_string(kMaxTokenBytes) + " digits");
    // Only a quoted name gets this far with a port other than 0, since without quotes a fourth
    // field is recognised only when the port is "0".
    if (*port.value != 0)
      return refused<Offer>("a port and a token: an answer to a passive offer, not an offer");
    token = std::string(fields[3]);
  } else if (*port.value == 0) {
    return refused<Offer>("port 0 without the token of a passive offer");
  }
  auto size = parse_count(fields[2], "size");
  if (!size) return refused<Offer>(size.error);
  // A size equal to the limit is still accepted.
  if (*size.value > max_size)
    return refused<Offer>("a size of " + std::to_string(*size.value) +
                          " bytes, over the limit of " + std::to_string(max_size));
  return accepted(Offer{std::string(name), address.value->ipv4, *port.value, *size.value,
                        std::move(token), address.value->ipv6});
}

// Reads the peer's answer to a passive offer of ours, which has the same four fields as a passive
// offer but with a real port. A passive offer with port 0 can parse here too, and refuse_reply is
// what turns that port down.
std::optional<Reply> parse_dcc_reply(std::string_view ctcp) {
  if (!is_dcc_send(ctcp)) return std::nullopt;
  auto split = split_send(ctcp.substr(9), true);
  if (!split || split.value->fields.size() != 4 || split.value->name.empty() ||
      split.value->name.size() > kMaxOfferedNameBytes)
    return std::nullopt;
  const auto& fields = split.value->fields;
  const auto address = parse_offer_address(fields[0]);
  // The port is kept at full width instead of going through parse_port, so that refuse_reply can
  // name an out-of-range value in its reason.
  const auto port = count_or_none(fields[1]);
  const auto size = count_or_none(fields[2]);
  if (!port || !size || !valid_token(fields[3])) return std::nullopt;
  Reply reply{
      std::string(split.value->name), 0, *port, *size, std::string(fields[3]), split.value->quoted};
  if (address) {
    reply.address = address.value->ipv4;
    reply.address6 = address.value->ipv6;
  } else {
    // A bad address does not discard the reply. The error is carried along so that refuse_reply
    // can report it for an answer that otherwise matches.
    reply.unreadable = address.error;
  }
  return reply;
}

// Finds a name to show even for an offer that parse_dcc_send refuses, so it settles for less at
// each step and returns an empty string at worst. The result has not been checked for length.
std::string offered_name(std::string_view ctcp) {
  if (!is_dcc_send(ctcp)) return "";
  const std::string_view rest = trim_blanks(ctcp.substr(9));
  if (rest.starts_with('"')) {
    const auto close = rest.find('"', 1);
    // Without a closing quote, everything after the opening one is taken as the name.
    return std::string(rest.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  if (const auto split = split_send(rest, false)) return std::string(split.value->name);
  const auto fields = split_blanks(rest);
  // With too few fields to tell where the name ends, the first word has to do: "DCC SEND my file"
  // gives "my".
  return fields.empty() ? "" : std::string(fields.front());
}

namespace {

// "DCC RESUME ..." or "DCC ACCEPT ...": the same three fields after the command, or the passive
// form's four: "NAME 0 POSITION TOKEN"
std::optional<Resume> parse_answer_body(std::string_view ctcp, std::string_view command) {
  if (!starts_nocase(ctcp, command)) return std::nullopt;
  const auto rest = ctcp.substr(command.size());
  const auto all = split_blanks(rest);
  // Four words are the least for the passive form, and the port's place, third from the end, must
  // hold exactly "0". "a b 5000 4096" has "b" there and is read as the name "a b" with port 5000.
  const bool passive = all.size() >= 4 && all[all.size() - 3] == "0" &&
                       is_number(all[all.size() - 2]) && is_number(all.back());
  auto split = split_name(rest, passive ? 3 : 2);
  if (!split || split.value->fields.size() != (passive ? 3u : 2u)) return std::nullopt;
  const auto& fields = split.value->fields;
  auto port = parse_port(fields[0]);
  const auto position = count_or_none(fields[1]);
  // Port 0 and a token must come together. "f 0 4096" has a zero port but no token, so it is
  // dropped.
  if (!port || !position || (*port.value == 0) != passive) return std::nullopt;
  if (passive && !valid_token(fields[2])) return std::nullopt;
  return Resume{std::string(split.value->name), *port.value, *position,
                passive ? std::string(fields[2]) : std::string()};
}

}  // namespace

std::optional<Resume> parse_dcc_resume(std::string_view ctcp) {
  return parse_answer_body(ctcp, "DCC RESUME ");
}

std::optional<Resume> parse_dcc_accept(std::string_view ctcp) {
  return parse_answer_body(ctcp, "DCC ACCEPT ");
}

std::optional<std::string> parse_ping(std::string_view ctcp) {
  // A bare PING is valid and gives an empty payload, so callers must tell an empty string from
  // nullopt.
  if (equal_nocase(ctcp, "PING")) return std::string();
  if (!starts_nocase(ctcp, "PING ")) return std::nullopt;
  const auto payload = ctcp.substr(5);
  // An overlong payload or one with control characters is dropped whole, not shortened, since a
  // ping's answer has to return the payload unchanged to be of use.
  if (payload.size() > kMaxPingPayloadBytes || has_control(payload)) return std::nullopt;
  return std::string(payload);
}

// Returns the name as it goes into the message, already quoted if it holds a blank.
// dcc_send_message inserts it as it stands, while the RESUME and ACCEPT builders take the bare
// name and quote it themselves.
Parsed<std::string> offer_name(std::string_view base_name) {
  if (base_name.empty()) return refused<std::string>("an empty file name");
  if (base_name.find('"') != std::string_view::npos)
    return refused<std::string>("a file name with a double quote cannot be offered");
  if (has_control(base_name))
    return refused<std::string>("a file name with control characters cannot be offered");
  return accepted(name_field(base_name));
}

Parsed<std::string> dcc_send_message(std::string_view nick, std::string_view offer_name,
                                     std::uint32_t address, std::uint16_t port, std::uint64_t size,
                                     std::string_view token) {
  return ctcp_message(nick, joined({"DCC SEND ", offer_name, " ", std::to_string(address), " ",
                                    std::to_string(port), " ", std::to_string(size),
                                    token.empty() ? "" : " ", token}));
}

Parsed<std::string> dcc_send_message(std::string_view nick, std::string_view offer_name,
                                     const Ipv6& address, std::uint16_t port, std::uint64_t size,
                                     std::string_view token) {
  // IPv6 goes out as text, and its colons are what parse_offer_address recognises it by.
  return ctcp_message(
      nick, joined({"DCC SEND ", offer_name, " ", ipv6_text(address), " ", std::to_string(port),
                    " ", std::to_string(size), token.empty() ? "" : " ", token}));
}

std::string offer_host(const Offer& offer) {
  return offer.address6 ? ipv6_text(*offer.address6) : dotted(offer.address);
}

std::string reply_host(const Reply& reply) {
  return reply.address6 ? ipv6_text(*reply.address6) : dotted(reply.address);
}

std::optional<std::string> refuse_offer_address(const Offer& offer, bool allow_private) {
  // Mapped IPv4 addresses were already turned into plain IPv4 during parsing, so they are judged
  // by the IPv4 rules below.
  if (offer.address6) return refuse_ipv6(*offer.address6, allow_private);
  return refuse_address(offer.address, allow_private);
}

std::string dcc_resume_body(std::string_view name, std::uint16_t port, std::uint64_t position,
                            std::string_view token) {
  return answer_body("DCC RESUME ", name, port, position, token);
}

std::string dcc_accept_body(std::string_view name, std::uint16_t port, std::uint64_t position,
                            std::string_view token) {
  return answer_body("DCC ACCEPT ", name, port, position, token);
}

Parsed<std::string> ctcp_message(std::string_view nick, std::string_view body) {
  return ctcp_line("PRIVMSG", nick, body);
}

// By CTCP convention replies travel as NOTICE and requests as PRIVMSG, which keeps two clients
// from answering each other's answers without end.
Parsed<std::string> ctcp_notice(std::string_view nick, std::string_view body) {
  return ctcp_line("NOTICE", nick, body);
}

std::optional<std::string> refuse_accept(const Resume& accept, std::uint16_t port,
                                         std::string_view name, std::uint64_t kept) {
  // For a passive offer `port` has to be 0, as the parsed message carries 0 there.
  if (accept.port != port)
    return "an ACCEPT for port " + std::to_string(accept.port) + ", not the offer's " +
           std::to_string(port);
  if (!same_name(name, accept.name))
    return "an ACCEPT for " + quoted_in_reason(accept.name) + ", not the offered name";
  // The sender may start earlier than asked, but not later, which would leave a gap. With 1000
  // bytes kept, 800 and 1000 are accepted and 1001 is refused.
  if (accept.position > kept)
    return "an ACCEPT at byte " + std::to_string(accept.position) + ", past the " +
           std::to_string(kept) + " bytes kept";
  return std::nullopt;
}

std::optional<std::string> refuse_resume(const Resume& resume, std::uint16_t port,
                                         std::string_view name, std::uint64_t size, bool resumed) {
  if (resume.port != port)
    return "a RESUME for port " + std::to_string(resume.port) + ", not the offer's " +
           std::to_string(port);
  if (!same_name(name, resume.name))
    return "a RESUME for " + quoted_in_reason(resume.name) + ", not the offered name";
  // Comes after the port and name checks, so a message about some other offer is reported as such
  // and not as a repeat.
  if (resumed) return "a second RESUME of the same offer";
  // A position equal to the size is refused as well, since no byte would be left to send. For an
  // empty file this refuses every position, 0 included.
  if (resume.position >= size)
    return "a RESUME at byte " + std::to_string(resume.position) + " of a file of " +
           std::to_string(size) + " bytes";
  return std::nullopt;
}

std::optional<std::string> refuse_reply(const Reply& reply, std::string_view name,
                                        std::uint64_t size, bool allow_private) {
  if (!same_name(name, reply.name))
    return "an answer for " + quoted_in_reason(reply.name) + ", not the offered name";
  if (reply.size != size)
    return "an answer for " + std::to_string(reply.size) + " bytes, not the offered " +
           std::to_string(size);
  // Here 0 is an error, unlike in an offer: the answer has to name the port on which the peer can
  // be reached.
  if (reply.port == 0 || reply.port > 65535)
    return "an answer naming port " + std::to_string(reply.port) + ", not one from 1 to 65535";
  // Must come before the address check, because an unreadable reply still holds the default
  // address 0, and the reason would then name an address the peer never sent.
  if (!reply.unreadable.empty()) return "an answer naming " + reply.unreadable;
  const std::optional<std::string> why = reply.address6
                                             ? refuse_ipv6(*reply.address6, allow_private)
                                             : refuse_address(reply.address, allow_private);
  if (why) return "an answer naming " + reply_host(reply) + ", " + *why;
  return std::nullopt;
}

}  // namespace iidcc
