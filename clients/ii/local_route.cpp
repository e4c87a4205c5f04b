/*
 * Finds which local addresses the kernel would use towards a host, by connecting a throwaway UDP
 * socket to each resolved address and reading back its own end. The first address that works in
 * each family is kept, and the first of all decides the preferred family.
 */
#include "local_route.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace iidcc {

namespace {

// the local end of a UDP socket connected to `to`; false when there is no route
bool local_end_towards(const addrinfo& to, sockaddr_storage* local) {
  const int s = socket(to.ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  socklen_t length = sizeof *local;
  // connect makes the kernel pick a route and a source address; before it, getsockname would give
  // only the unspecified address.
  const bool found = connect(s, to.ai_addr, to.ai_addrlen) == 0 &&
                     getsockname(s, reinterpret_cast<sockaddr*>(local), &length) == 0;
  close(s);
  return found;
}

}  // namespace

RoutesTowards routes_towards(const std::string& host) {
  RoutesTowards routes;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), "6667", &hints, &found) != 0) return routes;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    sockaddr_storage local{};
    // A failed attempt leaves the family empty, so a later address of that family still gets its
    // turn.
    if (at->ai_family == AF_INET && !routes.ipv4 && local_end_towards(*at, &local)) {
      routes.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(&local)->sin_addr.s_addr);
      if (routes.first == Family::kAuto) routes.first = Family::kIpv4;
    } else if (at->ai_family == AF_INET6 && !routes.ipv6 && local_end_towards(*at, &local)) {
      Ipv6 address;
      // Both sides are in network order, so the bytes are copied unswapped, unlike the IPv4
      // address above.
      std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr,
                  address.size());
      routes.ipv6 = address;
      if (routes.first == Family::kAuto) routes.first = Family::kIpv6;
    }
  }
  freeaddrinfo(found);
  return routes;
}

std::optional<std::uint32_t> local_address_towards(const std::string& host) {
  return routes_towards(host).ipv4;
}

}  // namespace iidcc
