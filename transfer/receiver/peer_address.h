// How xferin turns its host and port texts into the one address it connects to.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "scan_decimal.h"

namespace receiver {

// Converted like atoi with the overflow wrapping; the port is the low 16 bits.
inline std::uint16_t port_from_text(const char* text) {
  return static_cast<std::uint16_t>(common::scan_decimal(text).value);
}

using HostLookup = hostent* (*)(const char*);

// Tries a host name first and dotted IPv4 text only when the lookup finds nothing. The lookup
// never changes errno, so an unresolvable host reports whatever errno was before.
inline bool resolve_host(const char* host, in_addr* address, HostLookup lookup = gethostbyname) {
  const int saved = errno;
  const hostent* entry = lookup(host);
  errno = saved;
  if (entry != nullptr && entry->h_addrtype == AF_INET && entry->h_length == 4 &&
      entry->h_addr_list[0] != nullptr) {
    std::memcpy(address, entry->h_addr_list[0], sizeof *address);
    return true;
  }
  const in_addr_t converted = inet_addr(host);
  errno = saved;
  if (converted == INADDR_NONE) return false;
  address->s_addr = converted;
  return true;
}

}  // namespace receiver
