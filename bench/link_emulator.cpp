// A bandwidth-limited long path between two tap devices, for the benchmark: this kernel has no
// netem, and a vde switch with wirefilter loses unpaced bursts inside itself. Each direction has
// a rate, a drop-tail buffer in front of it and a one-way delay, timed in nanoseconds.
//   link_emulator TAP_A TAP_B RATE_BIT_PER_S BUFFER_BYTES DELAY_US
// Creates both taps, prints "ready", then forwards frames A -> B and B -> A until SIGTERM or
// SIGINT, and prints per direction: frames delivered, dropped at the buffer, and delivered more
// than 1 ms after their time (late).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr std::size_t kFrameMax = 1600;
constexpr std::size_t kSlots = 8192;  // per direction: queued and in flight
constexpr std::int64_t kLateNs = 1000000;

struct Frame {
  std::int64_t due_ns;
  std::size_t size;
  unsigned char bytes[kFrameMax];
};

struct Direction {
  int from = -1, to = -1;
  Frame slots[kSlots];
  std::size_t head = 0, count = 0;
  std::int64_t last_departure_ns = 0;
  std::uint64_t delivered = 0, dropped = 0, late = 0;
};

Direction a_to_b, b_to_a;
double rate_bits_per_ns;
std::int64_t buffer_bytes, delay_ns;
volatile sig_atomic_t stopping = 0;

std::int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

int open_tap(const char* name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads every frame waiting on the direction's source: each one departs the bottleneck after
// those queued before it, or is dropped when the queue in front of the bottleneck is full.
void take_frames(Direction& d, std::int64_t now) {
  for (;;) {
    Frame& frame = d.slots[(d.head + d.count) % kSlots];
    const ssize_t n = read(d.from, frame.bytes, sizeof frame.bytes);
    if (n <= 0) return;
    const std::int64_t start = d.last_departure_ns > now ? d.last_departure_ns : now;
    const auto backlog =
        static_cast<std::int64_t>(static_cast<double>(start - now) * rate_bits_per_ns / 8);
    if (backlog + n > buffer_bytes || d.count == kSlots) {
      ++d.dropped;
      continue;
    }
    d.last_departure_ns =
        start + static_cast<std::int64_t>(static_cast<double>(n) * 8 / rate_bits_per_ns);
    frame.due_ns = d.last_departure_ns + delay_ns;
    frame.size = static_cast<std::size_t>(n);
    ++d.count;
  }
}

void deliver_due(Direction& d, std::int64_t now) {
  while (d.count > 0 && d.slots[d.head].due_ns <= now) {
    const Frame& frame = d.slots[d.head];
    if (write(d.to, frame.bytes, frame.size) == static_cast<ssize_t>(frame.size)) ++d.delivered;
    if (now - frame.due_ns > kLateNs) ++d.late;
    d.head = (d.head + 1) % kSlots;
    --d.count;
  }
}

std::int64_t next_due(const Direction& d, std::int64_t fallback) {
  return d.count > 0 && d.slots[d.head].due_ns < fallback ? d.slots[d.head].due_ns : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: link_emulator TAP_A TAP_B RATE_BIT_PER_S BUFFER_BYTES DELAY_US\n");
    return 2;
  }
  const int a = open_tap(argv[1]);
  const int b = open_tap(argv[2]);
  if (a < 0 || b < 0) {
    std::perror("tap");
    return 1;
  }
  rate_bits_per_ns = std::atof(argv[3]) / 1e9;
  buffer_bytes = std::atoll(argv[4]);
  delay_ns = std::atoll(argv[5]) * 1000;
  a_to_b.from = b_to_a.to = a;
  a_to_b.to = b_to_a.from = b;
  struct sigaction stop {};
  stop.sa_handler = [](int) { stopping = 1; };
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);

  while (!stopping) {
    std::int64_t now = now_ns();
    const std::int64_t wake = next_due(b_to_a, next_due(a_to_b, now + 100000000));
    const std::int64_t wait = wake > now ? wake - now : 0;
    const timespec timeout{static_cast<time_t>(wait / 1000000000),
                           static_cast<long>(wait % 1000000000)};
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (ppoll(fds, 2, &timeout, nullptr) < 0 && errno != EINTR) return 1;
    // a tap whose namespace has gone reports an error for ever: the link is over
    if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLHUP | POLLNVAL)) break;
    now = now_ns();
    if (fds[0].revents & POLLIN) take_frames(a_to_b, now);
    if (fds[1].revents & POLLIN) take_frames(b_to_a, now);
    deliver_due(a_to_b, now);
    deliver_due(b_to_a, now);
  }
  for (const auto* d : {&a_to_b, &b_to_a}) {
    std::printf("%s delivered %llu dropped %llu late %llu\n", d == &a_to_b ? "a->b" : "b->a",
                static_cast<unsigned long long>(d->delivered),
                static_cast<unsigned long long>(d->dropped),
                static_cast<unsigned long long>(d->late));
  }
  return 0;
}
