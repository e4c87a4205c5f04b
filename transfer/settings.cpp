/*
 * Turns environment variables into settings structures, refusing a malformed value instead of
 * guessing at it. Small text parsers each report success as a bool; the two settings parsers fetch
 * values through a `Lookup`, hand them to those parsers and answer with the usage line of the
 * first failure. The two readers run them on the process environment and end the run on such a
 * line. A variable that is unset or empty keeps the default from the structure.
 */
#include "settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "process.h"
#include "status_lines.h"

namespace transfer {

namespace {

// A plain decimal count: digits only, no sign or blank, at most `max`.
bool parse_count(const char* text, std::uint64_t max, std::uint64_t* value) {
  // Empty text can still arrive here as a part of a value, such as the high port of "5000-".
  if (*text == '\0') return false;
  std::uint64_t total = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const auto digit = static_cast<std::uint64_t>(*p - '0');
    // Tests total * 10 + digit <= max without overflowing. With max 65535 and total 6553, digit 5
    // passes (6553 <= 6553) and digit 6 fails (6553 > 6552). `max` must be at least 9, or the
    // unsigned subtraction could wrap.
    if (total > (max - digit) / 10) return false;
    total = total * 10 + digit;
  }
  *value = total;
  return true;
}

// "LO-HI", two port numbers with 1 <= LO <= HI.
bool parse_port_range(const char* text, PortRange* range) {
  // Seven characters and the terminator: room for "65535" and two leading zeros. A longer low part
  // is refused before it could overrun the array.
  char low_text[8];
  std::size_t length = 0;
  while (text[length] != '\0' && text[length] != '-') {
    if (length + 1 == sizeof low_text) return false;
    low_text[length] = text[length];
    ++length;
  }
  if (text[length] != '-') return false;
  low_text[length] = '\0';
  std::uint64_t low = 0, high = 0;
  // The high part is all that follows the first '-', so "1-2-3" fails on its second '-'.
  if (!parse_count(low_text, 65535, &low) || !parse_count(text + length + 1, 65535, &high))
    return false;
  if (low == 0 || low > high) return false;
  range->low = static_cast<std::uint16_t>(low);
  range->high = static_cast<std::uint16_t>(high);
  return true;
}

// "0" or "1".
bool parse_flag(const char* text, bool* value) {
  // text[1] is read only after text[0] proved to be a digit, so empty text is not read past its
  // end.
  if ((text[0] != '0' && text[0] != '1') || text[1] != '\0') return false;
  *value = text[0] == '1';
  return true;
}

// "A.B.C.D:PORT", or with `ipv6` also "[IPV6]:PORT": a numeric address that names a host (not
// the unspecified one) and a port from 1 to 65535.
bool parse_endpoint(const char* text, bool ipv6, Endpoint* endpoint) {
  const bool bracketed = text[0] == '[';
  if (bracketed && !ipv6) return false;
  const char* host = bracketed ? text + 1 : text;
  // An IPv6 address contains colons itself, so its host ends at the bracket: "[::1]:5000" gives
  // "::1" and "5000". Without brackets the first colon ends the host.
  const char* end = std::strchr(host, bracketed ? ']' : ':');
  if (end == nullptr || (bracketed && end[1] != ':')) return false;
  const char* port_text = bracketed ? end + 2 : end + 1;
  char host_text[INET6_ADDRSTRLEN];
  const auto length = static_cast<std::size_t>(end - host);
  std::uint64_t port = 0;
  // The length check must precede the copy below, which also needs a byte for the terminator.
  if (length >= sizeof host_text || !parse_count(port_text, 65535, &port) || port == 0)
    return false;
  std::memcpy(host_text, host, length);
  host_text[length] = '\0';
  *endpoint = {};
  if (bracketed) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint->address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton takes numeric addresses only, so a host name such as "localhost" is refused and no
    // name lookup happens.
    if (inet_pton(AF_INET6, host_text, &v6->sin6_addr) != 1 ||
        IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr))
      return false;
    endpoint->length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint->address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    // INADDR_ANY is zero, the same in either byte order, so it needs no htonl.
    if (inet_pton(AF_INET, host_text, &v4->sin_addr) != 1 || v4->sin_addr.s_addr == INADDR_ANY)
      return false;
    endpoint->length = sizeof *v4;
  }
  return true;
}

// "0" (the system chooses the port) or "LO-HI".
bool parse_listen_ports(const char* text, PortRange* range) {
  // Comes first because parse_port_range would refuse a "0" without a '-'.
  if (std::strcmp(text, "0") == 0) {
    *range = {};
    return true;
  }
  return parse_port_range(text, range);
}

// The value of a variable that is set and not empty; nullptr otherwise.
const char* value_of(Lookup lookup, const char* name) {
  const char* value = lookup(name);
  return value == nullptr || *value == '\0' ? nullptr : value;
}

// std::getenv returns char*, so its address does not convert to `Lookup`; this wrapper has the
// exact type.
const char* environment_lookup(const char* name) {
  return std::getenv(name);
}

}  // namespace

// Values parsed before a failure stay in `settings`, so use it only when the result is nullptr.
const char* parse_sender_settings(Lookup lookup, SenderSettings* settings) {
  if (const char* text = value_of(lookup, "XFEROUT_SEND_AHEAD")) {
    if (!parse_count(text, kMaxSendAhead, &settings->send_ahead))
      return sender_lines::kBadSendAhead;
  }
  if (const char* text = value_of(lookup, "XFEROUT_PORTS")) {
    if (!parse_port_range(text, &settings->ports)) return sender_lines::kBadPorts;
  }
  if (const char* text = value_of(lookup, "XFEROUT_OFFSET")) {
    // The INT64_MAX limit keeps the offset representable as a signed 64-bit number.
    if (!parse_count(text, INT64_MAX, &settings->offset)) return sender_lines::kBadOffset;
    // Tells an explicit offset of 0 from an unset variable.
    settings->sends_from_offset = true;
  }
  if (const char* text = value_of(lookup, "XFEROUT_PROGRESS")) {
    // An explicit 0 is refused, though as the default it means no timed lines.
    if (!parse_count(text, kMaxProgressSeconds, &settings->progress_seconds) ||
        settings->progress_seconds == 0)
      return sender_lines::kBadProgress;
  }
  // Must be read before XFEROUT_CONNECT, whose parser accepts "[IPV6]:PORT" only when this flag is
  // already set.
  if (const char* text = value_of(lookup, "XFEROUT_IPV6")) {
    if (!parse_flag(text, &settings->ipv6)) return sender_lines::kBadIpv6;
  }
  if (const char* text = value_of(lookup, "XFEROUT_CONNECT")) {
    if (!parse_endpoint(text, settings->ipv6, &settings->connect)) return sender_lines::kBadConnect;
  }
  return nullptr;
}

const char* parse_receiver_settings(Lookup lookup, ReceiverSettings* settings) {
  if (const char* text = value_of(lookup, "XFERIN_RESUME")) {
    if (!parse_count(text, INT64_MAX, &settings->resume_position))
      return receiver_lines::kBadResume;
    settings->resumes = true;
  }
  if (const char* text = value_of(lookup, "XFERIN_READ_BYTES")) {
    if (!parse_count(text, kMaxReadBytes, &settings->read_bytes) ||
        settings->read_bytes < kMinReadBytes)
      return receiver_lines::kBadReadBytes;
  }
  if (const char* text = value_of(lookup, "XFERIN_LISTEN")) {
    if (!parse_listen_ports(text, &settings->listen_ports)) return receiver_lines::kBadListen;
    // "0" merely resets the range, so this flag is what records the wish to listen.
    settings->listens = true;
  }
  if (const char* text = value_of(lookup, "XFERIN_IPV6")) {
    if (!parse_flag(text, &settings->ipv6)) return receiver_lines::kBadIpv6;
  }
  if (const char* text = value_of(lookup, "XFERIN_ACK_BYTES")) {
    // Compared as text, so "04" is refused although its number would fit.
    if (std::strcmp(text, "4") == 0)
      settings->ack_bytes = 4;
    else if (std::strcmp(text, "8") == 0)
      settings->ack_bytes = 8;
    else
      return receiver_lines::kBadAckBytes;
  }
  return nullptr;
}

SenderSettings read_sender_settings() {
  SenderSettings settings;
  // exit_with_usage does not return, so the caller only ever gets settings that passed every
  // check.
  if (const char* error = parse_sender_settings(environment_lookup, &settings))
    exit_with_usage(error);
  return settings;
}

ReceiverSettings read_receiver_settings() {
  ReceiverSettings settings;
  if (const char* error = parse_receiver_settings(environment_lookup, &settings))
    exit_with_usage(error);
  return settings;
}

}  // namespace transfer
