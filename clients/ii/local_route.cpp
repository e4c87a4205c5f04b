#include "local_route.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace iidcc {

std::optional<std::uint32_t> local_address_towards(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), "6667", &hints, &found) != 0 || found == nullptr)
    return std::nullopt;
  std::optional<std::uint32_t> address;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0 && connect(s, found->ai_addr, found->ai_addrlen) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0)
      address = ntohl(local.sin_addr.s_addr);
  }
  if (s >= 0) close(s);
  freeaddrinfo(found);
  return address;
}

}  // namespace iidcc
