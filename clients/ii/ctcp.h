// The CTCP inside a peer's message and the DCC offers in it, as read from peers and as written in
// our own offers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "outside_text.h"

namespace iidcc {

// an offered name longer than this cannot have come through an IRC server's 512-byte line
inline constexpr std::size_t kMaxOfferedNameBytes = 512;
inline constexpr std::size_t kMaxPingPayloadBytes = 64;

// the CTCP inside a message text: bytes between the first and the last \001 (nullopt unless the
// text holds two)
std::optional<std::string_view> ctcp_body(std::string_view text);

// "DCC SEND name address port size" (the CTCP body): quoted names ("my file.txt"), unquoted names
// with blanks (the last three fields are address, port, size). The address is one decimal integer
// or dotted text. Refuses with a reason: passive offers (port 0, or a trailing token), non-numeric,
// overflowing or negative numbers, address or port out of range, size over max_size, empty or
// overlong (kMaxOfferedNameBytes) names. The name is returned as offered: see sanitise_name.
struct Offer {
  std::string name;
  std::uint32_t address;  // host order
  std::uint16_t port;
  std::uint64_t size;
};
Parsed<Offer> parse_dcc_send(std::string_view ctcp, std::uint64_t max_size);
// starts with "DCC SEND " (both words case-insensitive)
bool is_dcc_send(std::string_view ctcp);
// "DCC RESUME name port position" (a peer answering our offer); the name may be quoted or hold
// blanks, the last two fields are port and position
struct Resume {
  std::string name;
  std::uint16_t port;
  std::uint64_t position;
};
std::optional<Resume> parse_dcc_resume(std::string_view ctcp);
// "DCC ACCEPT name port position" (a peer answering our RESUME), read as a RESUME is
std::optional<Resume> parse_dcc_accept(std::string_view ctcp);
// "PING payload" (or a bare "PING": empty payload); nullopt for anything else, and for a payload
// that is longer than kMaxPingPayloadBytes or holds control bytes, so that it can be echoed safely
std::optional<std::string> parse_ping(std::string_view ctcp);

// the NAME field of an outgoing offer from a local path's base name: quoted when it holds blanks;
// refused when it holds '"' or control bytes or is empty
Parsed<std::string> offer_name(std::string_view base_name);

}  // namespace iidcc
