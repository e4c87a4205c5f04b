// Which IPv4 addresses iidcc lets xferin connect to, and how addresses are read and written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace iidcc {

// nullopt when xferin may connect there; otherwise the reason: loopback 127/8, private (RFC 1918)
// 10/8 172.16/12 192.168/16, link-local 169.254/16, "this network" 0/8, multicast 224/4,
// reserved 240/4 with broadcast 255.255.255.255. allow_private lets loopback, private and
// link-local through; 0/8, multicast and 240/4 are never a peer's address and stay refused.
// address is in host order (the offer's decimal integer).
std::optional<std::string> refuse_address(std::uint32_t address, bool allow_private);
std::string dotted(std::uint32_t address);  // host order -> "a.b.c.d"
// an address given as dotted text (four decimal parts, 0..255) or one decimal integer -> host order
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

}  // namespace iidcc
