// IPv6 addresses as iidcc meets them: in an offer's text, in what the server sees of the user,
// as this machine's own; which of them xferin may connect to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "outside_text.h"

namespace iidcc {

using Ipv6 = std::array<std::uint8_t, 16>;  // network order

inline constexpr Ipv6 kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// the family an offer of ours uses; auto: that of ii's connection to the server
enum class Family { kAuto, kIpv4, kIpv6 };

// the longest text of an IPv6 address, the IPv4-mapped form with its dotted tail
inline constexpr std::size_t kMaxIpv6TextBytes = 45;

// an address in IPv6 text form ("2a0e:b107:1::100", "::ffff:192.0.2.1"); refused with a reason
// when overlong, with a zone ("fe80::1%eth0": only this machine's links know one) or malformed
Parsed<Ipv6> parse_ipv6(std::string_view text);
// the compressed text form, as inet_ntop writes it
std::string ipv6_text(const Ipv6& address);
// the IPv4 part (host order) of an IPv4-mapped address, ::ffff:a.b.c.d
std::optional<std::uint32_t> mapped_ipv4(const Ipv6& address);

// nullopt when xferin may connect there; otherwise the reason: the unspecified address ::,
// loopback ::1, link-local fe80::/10, unique-local fc00::/7, multicast ff00::/8, documentation
// 2001:db8::/32, IPv4-compatible ::/96; an IPv4-mapped address is checked as its IPv4 part is.
// allow_private lets loopback, link-local and unique-local through.
std::optional<std::string> refuse_ipv6(const Ipv6& address, bool allow_private);
bool is_public_ipv6(const Ipv6& address);

}  // namespace iidcc
