/*
 * Turns IPv6 text into sixteen network-order bytes and back, and decides by prefix which addresses
 * may be connected to. Parsing narrows the text by length, zone and character set before inet_pton
 * judges its form. The policy check passes IPv4-mapped addresses to the IPv4 rules, then tests the
 * prefixes refused in every case, and last those that allow_private lets through.
 */
#include "ipv6_address.h"

#include <arpa/inet.h>

#include <algorithm>

#include "address_policy.h"
#include "text.h"

namespace iidcc {

namespace {

bool is_ipv6_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// Compares byte by byte, masking the last one when bits is not a multiple of 8; prefix must list
// enough bytes to cover bits. For fe80::/10 the second byte has take = 2 and mask 0xC0, so fe80 to
// febf match.
bool in_prefix(const Ipv6& address, std::initializer_list<std::uint8_t> prefix, int bits) {
  int at = 0;
  for (std::uint8_t byte : prefix) {
    const int take = std::min(8, bits - at * 8);
    if (take <= 0) break;
    const auto mask = static_cast<std::uint8_t>(0xFF00u >> take);
    if ((address[static_cast<std::size_t>(at)] & mask) != (byte & mask)) return false;
    ++at;
  }
  return true;
}

}  // namespace

Parsed<Ipv6> parse_ipv6(std::string_view text) {
  if (text.size() > kMaxIpv6TextBytes)
    return refused<Ipv6>("an overlong IPv6 address (" + std::to_string(text.size()) + " bytes)");
  if (text.find('%') != std::string_view::npos)
    return refused<Ipv6>("an IPv6 address with a zone, which only the sender's own links know");
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_ipv6_character))
    return refused<Ipv6>("a malformed IPv6 address");
  // One byte more than the longest text, and zeroed: inet_pton needs a terminating NUL, which a
  // string_view does not promise.
  char bounded[kMaxIpv6TextBytes + 1] = {};
  std::copy(text.begin(), text.end(), bounded);
  Ipv6 address{};
  if (inet_pton(AF_INET6, bounded, address.data()) != 1)
    return refused<Ipv6>("a malformed IPv6 address");
  return accepted(address);
}

std::string ipv6_text(const Ipv6& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, address.data(), text, sizeof text) == nullptr) return "::";
  return text;
}

std::optional<std::uint32_t> mapped_ipv4(const Ipv6& address) {
  if (!in_prefix(address, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96)) return std::nullopt;
  return (std::uint32_t{address[12]} << 24) | (std::uint32_t{address[13]} << 16) |
         (std::uint32_t{address[14]} << 8) | address[15];
}

std::optional<std::string> refuse_ipv6(const Ipv6& address, bool allow_private) {
  if (const std::optional<std::uint32_t> ipv4 = mapped_ipv4(address))
    return refuse_address(*ipv4, allow_private);
  if (address == Ipv6{}) return "the unspecified address";
  if (in_prefix(address, {0xFF}, 8)) return "a multicast address";
  if (in_prefix(address, {0x20, 0x01, 0x0D, 0xB8}, 32))
    return "a documentation address (2001:db8::/32)";
  // ::1 lies inside ::/96 too, so it is excepted here and left to the loopback test, which
  // allow_private can skip.
  if (address != kIpv6Loopback && in_prefix(address, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96))
    return "an IPv4-compatible address (::/96), which no host has";
  if (allow_private) return std::nullopt;
  if (address == kIpv6Loopback) return "a loopback address";
  if (in_prefix(address, {0xFE, 0x80}, 10)) return "a link-local address (fe80::/10)";
  if (in_prefix(address, {0xFC}, 7)) return "a unique-local address (fc00::/7)";
  return std::nullopt;
}

bool is_public_ipv6(const Ipv6& address) {
  return !refuse_ipv6(address, false);
}

}  // namespace iidcc
