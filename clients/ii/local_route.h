// The address this machine sends from towards a host, as the routing table chooses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ipv6_address.h"

namespace iidcc {

// the local IPv4 address (host order) of a route to host: a UDP connect, no packet sent; nullopt
// when host cannot be resolved or has no route
std::optional<std::uint32_t> local_address_towards(const std::string& host);

// the routes to host of both families, and which of them ii's connection takes: ii tries host's
// addresses in the order the resolver gives them, and the first that has a route is the one
struct RoutesTowards {
  std::optional<std::uint32_t> ipv4;  // host order
  std::optional<Ipv6> ipv6;
  Family first = Family::kAuto;  // auto: no route at all
};
RoutesTowards routes_towards(const std::string& host);

}  // namespace iidcc
