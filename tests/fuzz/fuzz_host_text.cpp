// xferin's host handling up to the lookup: the dotted conversion is tried only when the lookup
// finds nothing, yields exactly what inet_addr yields, and no path changes errno.
#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "peer_address.h"

namespace {

hostent* lookup_finds_nothing(const char*) {
  errno = ENOENT;  // a real lookup may leave anything in errno
  return nullptr;
}

char resolved_bytes[4] = {10, 1, 2, 3};
char* resolved_list[2] = {resolved_bytes, nullptr};
hostent resolved_entry{const_cast<char*>("peer"), nullptr, AF_INET, 4, resolved_list};

hostent* lookup_finds_peer(const char*) {
  errno = EAGAIN;
  return &resolved_entry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string host(reinterpret_cast<const char*>(data), size);
  constexpr int kSentinel = 4242;

  in_addr address{};
  errno = kSentinel;
  const bool converted = receiver::resolve_host(host.c_str(), &address, lookup_finds_nothing);
  if (errno != kSentinel) std::abort();
  const in_addr_t expected = inet_addr(host.c_str());
  if (converted != (expected != INADDR_NONE)) std::abort();
  if (converted && address.s_addr != expected) std::abort();

  in_addr looked_up{};
  errno = kSentinel;
  if (!receiver::resolve_host(host.c_str(), &looked_up, lookup_finds_peer)) std::abort();
  if (errno != kSentinel) std::abort();
  if (looked_up.s_addr != htonl(0x0A010203)) std::abort();  // never the dotted conversion
  return 0;
}
