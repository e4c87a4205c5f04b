// The CTCP text between iidcc and its peers, read and written in one place: the CTCP inside a
// message, DCC SEND, RESUME and ACCEPT both ways, PING, and the lines of ii's FIFO that carry
// them. A name in a DCC message is quoted one way, whoever wrote it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ipv6_address.h"
#include "outside_text.h"

namespace iidcc {

// an offered name longer than this cannot have come through an IRC server's 512-byte line
inline constexpr std::size_t kMaxOfferedNameBytes = 512;
inline constexpr std::size_t kMaxPingPayloadBytes = 64;
// a passive offer's token is echoed back to its sender: irssi, HexChat and WeeChat give short
// decimal numbers, and nothing longer is taken
inline constexpr std::size_t kMaxTokenBytes = 20;

// the CTCP inside a message text: bytes between the first and the last \001 (nullopt unless the
// text holds two)
std::optional<std::string_view> ctcp_body(std::string_view text);

// "DCC SEND name address port size" (the CTCP body): quoted names ("my file.txt"), unquoted names
// with blanks (the last three fields are address, port, size). The address is one decimal integer
// or dotted text, or IPv6 text (an IPv4-mapped one is read as its IPv4 address). A passive offer,
// "name address 0 size token", is taken with its token (digits, up to kMaxTokenBytes); its address
// is a placeholder. Refuses with a reason: port 0 without a token, a port with a token (an answer
// to a passive offer, see parse_dcc_reply), non-numeric, overflowing or negative numbers, address
// or port out of range, size over max_size, empty or overlong (kMaxOfferedNameBytes) names. The
// name is returned as offered: see sanitise_name.
struct Offer {
  std::string name;
  std::uint32_t address;  // host order; 0 in an IPv6 offer
  std::uint16_t port;     // 0: passive, the sender connects to the receiver
  std::uint64_t size;
  std::string token = {};  // a passive offer's, which every answer to it carries; empty: active
  std::optional<Ipv6> address6 = std::nullopt;  // an IPv6 offer
  bool passive() const { return !token.empty(); }
};
// the offer's address as its text: dotted, or IPv6 text
std::string offer_host(const Offer& offer);
// why xferin may not connect to the offer's address (refuse_address, refuse_ipv6); nullopt: it may
std::optional<std::string> refuse_offer_address(const Offer& offer, bool allow_private);
Parsed<Offer> parse_dcc_send(std::string_view ctcp, std::uint64_t max_size);
// starts with "DCC SEND " (both words case-insensitive)
bool is_dcc_send(std::string_view ctcp);
// the best-effort name field of a DCC SEND body, even of one that cannot be read as an offer:
// the quoted name, or all but the last three fields, or the first field; "" when there is none
std::string offered_name(std::string_view ctcp);
// "DCC RESUME name port position" (a peer answering our offer); the name may be quoted or hold
// blanks, the last two fields are port and position. The passive form, "name 0 position token",
// carries the passive offer's token.
struct Resume {
  std::string name;
  std::uint16_t port;
  std::uint64_t position;
  std::string token = {};  // empty: the active form
};
std::optional<Resume> parse_dcc_resume(std::string_view ctcp);
// "DCC ACCEPT name port position" (a peer answering our RESUME), read as a RESUME is
std::optional<Resume> parse_dcc_accept(std::string_view ctcp);
// "DCC SEND name address port size token": a peer's answer to a passive offer, naming where it
// listens; the name may be quoted or hold blanks, the token is digits (kMaxTokenBytes at most).
// The address is read as an offer's is (IPv6 text too), one that cannot be read kept as
// `unreadable`; the port as written; refuse_reply judges both. nullopt for any other form.
// Unquoted, the same text may be an offer of a name whose last word is a number: see `quoted`.
struct Reply {
  std::string name;
  std::uint32_t address;  // host order; 0 in an answer naming IPv6
  std::uint64_t port;
  std::uint64_t size;
  std::string token;
  bool quoted = false;  // the name was in quotes: the fields cannot be read another way
  std::optional<Ipv6> address6 = std::nullopt;  // an answer naming an IPv6 address
  // why the address cannot be read ("a malformed IPv6 address"); empty: it was read
  std::string unreadable = {};
};
std::optional<Reply> parse_dcc_reply(std::string_view ctcp);
// the answer's address as its text: dotted, or IPv6 text
std::string reply_host(const Reply& reply);
// "PING payload" (or a bare "PING": empty payload); nullopt for anything else, and for a payload
// that is longer than kMaxPingPayloadBytes or holds control bytes, so that it can be echoed safely
std::optional<std::string> parse_ping(std::string_view ctcp);

// the NAME field of an outgoing offer from a local path's base name: quoted when it holds blanks;
// refused when it holds '"' or control bytes or is empty
Parsed<std::string> offer_name(std::string_view base_name);
// the line for ii's FIFO, ending "\n": "/PRIVMSG NICK :\001DCC SEND NAME ADDRESS PORT SIZE\001",
// with " TOKEN" before the last \001 when a token is given (a passive offer, port 0, or the
// answer to one); offer_name is the field as offer_name gives it; refused for an invalid nick, or
// when longer than kMaxFifoLine with its "\n"
Parsed<std::string> dcc_send_message(std::string_view nick, std::string_view offer_name,
                                     std::uint32_t address, std::uint16_t port, std::uint64_t size,
                                     std::string_view token = {});
// the same naming an IPv6 address, in its text form as irssi and WeeChat write and read it
Parsed<std::string> dcc_send_message(std::string_view nick, std::string_view offer_name,
                                     const Ipv6& address, std::uint16_t port, std::uint64_t size,
                                     std::string_view token = {});
// "DCC RESUME NAME PORT POSITION" and "DCC ACCEPT ...", the name quoted as in an offer; with a
// token, the passive form "NAME 0 POSITION TOKEN"
std::string dcc_resume_body(std::string_view name, std::uint16_t port, std::uint64_t position,
                            std::string_view token = {});
std::string dcc_accept_body(std::string_view name, std::uint16_t port, std::uint64_t position,
                            std::string_view token = {});
// "/PRIVMSG NICK :\001BODY\001\n" and "/NOTICE NICK :\001BODY\001\n"; refused for an invalid
// nick, a body with control bytes, or a line longer than kMaxFifoLine
Parsed<std::string> ctcp_message(std::string_view nick, std::string_view body);
Parsed<std::string> ctcp_notice(std::string_view nick, std::string_view body);

// why the peer's ACCEPT cannot start our resumed receive of a part holding `kept` bytes that we
// asked to resume on `port`; nullopt: take it (a smaller position cuts the part there)
std::optional<std::string> refuse_accept(const Resume& accept, std::uint16_t port,
                                         std::string_view name, std::uint64_t kept);
// why a peer's RESUME of our offer (`name` as offered, `size` bytes, on `port`) gets no ACCEPT;
// nullopt: send from its position. `resumed`: a RESUME was taken already
std::optional<std::string> refuse_resume(const Resume& resume, std::uint16_t port,
                                         std::string_view name, std::uint64_t size, bool resumed);
// why the peer's answer to our passive offer (`name` as offered, `size` bytes) is not connected
// to: another name or size, a port outside 1..65535, an address refuse_address or refuse_ipv6
// refuses; nullopt: connect. The token is the caller's to match.
std::optional<std::string> refuse_reply(const Reply& reply, std::string_view name,
                                        std::uint64_t size, bool allow_private);

}  // namespace iidcc
