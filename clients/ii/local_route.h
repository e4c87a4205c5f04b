// The address this machine sends from towards a host, as the routing table chooses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace iidcc {

// the local IPv4 address (host order) of a route to host: a UDP connect, no packet sent; nullopt
// when host cannot be resolved or has no route
std::optional<std::uint32_t> local_address_towards(const std::string& host);

}  // namespace iidcc
