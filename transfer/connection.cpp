#include "connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "scan_decimal.h"

namespace transfer {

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
