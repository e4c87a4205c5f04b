#include "connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "close_keeping_errno.h"
#include "protocol.h"
#include "scan_decimal.h"

namespace transfer {

namespace {

// The wildcard address of `family` on `port`, in `address`; returns its length.
socklen_t any_address(Family family, std::uint16_t port, sockaddr_storage* address) {
  *address = {};
  if (family == Family::kIPv4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(port);
    return sizeof *v4;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
  v6->sin6_family = AF_INET6;
  v6->sin6_addr = in6addr_any;
  v6->sin6_port = htons(port);
  return sizeof *v6;
}

std::uint16_t port_of(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                   : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// A socket bound to every local address on `port` (0: one the system chooses), and listening at
// once when `listens`; or -1. A chosen port may be reused while an earlier run's connection
// lingers in TIME_WAIT, or else a range of one forwarded port would carry a single run a minute.
int bind_any(Family family, std::uint16_t port, bool listens, std::uint16_t* bound_port) {
  sockaddr_storage address{};
  socklen_t length = any_address(family, port, &address);
  const int listener = socket(address.ss_family, SOCK_STREAM, 0);
  if (listener < 0) return -1;
  const int on = 1;
  const int off = 0;
  // the system's default for IPv6 sockets may be IPv6 only; one socket must take both families
  if ((family == Family::kDualStack &&
       setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0) ||
      (port != 0 && setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), length) < 0 ||
      (listens && listen(listener, kBacklog) < 0)) {
    common::close_keeping_errno(listener);
    return -1;
  }
  // a failed query leaves the port asked for: 0 when the system was to choose
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  *bound_port = port_of(address);
  return listener;
}

}  // namespace

// Two runs sharing the range may both bind one port while neither listens, so the one whose
// listen fails moves on as from a port in use.
int open_listener(Family family, PortRange ports, std::uint16_t* port) {
  if (ports.low == 0) return bind_any(family, 0, false, port);
  for (unsigned candidate = ports.low; candidate <= ports.high; ++candidate) {
    const int listener = bind_any(family, static_cast<std::uint16_t>(candidate), true, port);
    if (listener >= 0 || errno != EADDRINUSE) return listener;
  }
  return -1;
}

int accept_peer(int listener) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int connection = accept(listener, reinterpret_cast<sockaddr*>(&address), &length);
  shutdown_and_close(listener);
  return connection;
}

int connect_to(const sockaddr* address, socklen_t length) {
  const int connection = socket(address->sa_family, SOCK_STREAM, 0);
  if (connection < 0) return -1;
  if (connect(connection, address, length) < 0) {
    common::close_keeping_errno(connection);
    return -1;
  }
  return connection;
}

bool write_whole_once(int fd, const void* data, std::size_t size, Sink sink) {
  // MSG_NOSIGNAL: a peer that has gone must show as a failed write, not end the process.
  const ssize_t n =
      sink == Sink::kSocket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
  return n >= 0 && static_cast<std::size_t>(n) == size;
}

int set_nodelay(int fd) {
#ifdef DCC_WITHOUT_NODELAY  // a benchmark build that shows what the option buys
  (void)fd;
  return 0;
#else
  const int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
#endif
}

// Option numbers of Linux 6.15; older headers lack them.
#ifndef TCP_RTO_MAX_MS
#define TCP_RTO_MAX_MS 44
#endif
#ifndef TCP_RTO_MIN_US
#define TCP_RTO_MIN_US 45
#endif

int stock_give_up_ms(const char* retries_text) {
  constexpr std::int64_t kFloorMs = 200;
  constexpr std::int64_t kCapMs = 120000;
  constexpr std::int64_t kDoublings = 9;  // floor(log2(kCapMs / kFloorMs)), as the kernel takes it
  std::int64_t retries = 15;
  if (retries_text != nullptr) {
    const common::DecimalScan scan = common::scan_decimal(retries_text);
    const auto value = static_cast<std::int64_t>(scan.value);
    if (scan.has_value && value >= 0 && value <= std::numeric_limits<int>::max()) retries = value;
  }
  // the kernel's model of the backoff: doubling from the floor up to the cap, then at the cap
  const std::int64_t ms = retries <= kDoublings ? ((std::int64_t{2} << retries) - 1) * kFloorMs
                                                : ((std::int64_t{2} << kDoublings) - 1) * kFloorMs +
                                                      (retries - kDoublings) * kCapMs;
  return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
}

void shorten_retransmission_timers(int fd) {
#ifdef DCC_STOCK_TIMERS  // a benchmark build that shows what the timers buy
  (void)fd;
#else
  const int saved = errno;
  // A block is two segments and the acknowledgement one: nothing follows a lost one to trigger
  // a fast retransmit, so every loss waits for a timer, which adds the floor to the smoothed RTT.
  // On a 20 ms path with 1 % loss, 10 ms (the kernel rounds it up to whole ticks) lost a third of
  // what 200 ms lost per retransmission, and 5 or 20 ms did no better; with 0 to 20 ms of jitter
  // each way no floor sent more than a needless probe or two per 128 blocks.
#ifdef DCC_RTO_MIN_US  // benchmark builds that try other floors
  const int floor_us = DCC_RTO_MIN_US;
#else
  const int floor_us = 10000;
#endif
  // after an outage data moves again within a second of the path's return
  const int cap_ms = 1000;
  setsockopt(fd, IPPROTO_TCP, TCP_RTO_MIN_US, &floor_us, sizeof floor_us);
  if (setsockopt(fd, IPPROTO_TCP, TCP_RTO_MAX_MS, &cap_ms, sizeof cap_ms) == 0) {
    // a capped backoff reaches the retry count sooner: keep the give-up time the system chose
    char text[32];
    const char* retries_text = nullptr;
    const int setting = open("/proc/sys/net/ipv4/tcp_retries2", O_RDONLY);
    if (setting >= 0) {
      const ssize_t n = ::read(setting, text, sizeof text - 1);
      ::close(setting);
      if (n > 0) {
        text[n] = '\0';
        retries_text = text;
      }
    }
    const int give_up_ms = stock_give_up_ms(retries_text);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &give_up_ms, sizeof give_up_ms);
  }
  errno = saved;
#endif
}

void shutdown_and_close(int fd) {
  const int saved = errno;
  shutdown(fd, SHUT_RDWR);
  ::close(fd);
  errno = saved;
}

}  // namespace transfer
