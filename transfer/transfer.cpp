#include "transfer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "scan_decimal.h"

namespace transfer {

namespace {

struct ResultMessage {
  const char* format = nullptr;
  Field fields[kMaxFields];
  std::size_t count = 0;
};

ResultMessage result_message;
TextOutput standard_output_stream;
bool standard_output_attached = false;

}  // namespace

void TextOutput::attach(int fd) {
  const int saved = errno;
  fd_ = fd;
  buffered_ = isatty(fd) == 0;
  used_ = 0;
  errno = saved;
}

void TextOutput::put_byte(char byte) {
  if (used_ == sizeof buffer_) flush();
  buffer_[used_++] = byte;
}

void TextOutput::put_run(const char* data, std::size_t size) {
  while (size > 0) {
    if (used_ == sizeof buffer_) flush();
    const std::size_t room = sizeof buffer_ - used_;
    const std::size_t part = size < room ? size : room;
    std::memcpy(buffer_ + used_, data, part);
    used_ += part;
    data += part;
    size -= part;
  }
}

void TextOutput::put(const char* data, std::size_t size) {
  if (fd_ < 0) return;
  // copied in runs between line feeds; each line feed goes out as CR LF
  while (size > 0) {
    const void* found = std::memchr(data, '\n', size);
    const std::size_t run =
        found == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(found) - data);
    put_run(data, run);
    if (found == nullptr) break;
    put_byte('\r');
    put_byte('\n');
    data += run + 1;
    size -= run + 1;
  }
  if (!buffered_) flush();
}

void TextOutput::flush() {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < used_) {
    const ssize_t n = ::write(fd_, buffer_ + sent, used_ - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the parent cannot be told; the line is lost
    sent += static_cast<std::size_t>(n);
  }
  used_ = 0;
}

void TextOutput::close() {
  if (fd_ < 0) return;
  flush();
  ::close(fd_);
  fd_ = -1;
}

void TextOutput::put_formatted(const char* format, const Field* fields, std::size_t count) {
  // Large enough for any double in fixed notation: 309 integer digits, a sign and six decimals.
  char number[400];
  std::size_t next = 0;
  const char* literal = format;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    put(literal, static_cast<std::size_t>(p - literal));
    ++p;
    if (*p == 'l') ++p;
    if (*p == '\0') return;  // a lone % at the end prints nothing
    if (*p == '%') {
      put("%", 1);
    } else if (next < count) {
      const Field& field = fields[next++];
      switch (field.kind) {
        case FieldKind::kInteger: {
          // by hand: every progress line has two, and printf costs more than the line's write
          char* end = number + sizeof number;
          char* digit = end;
          const bool negative = field.integer < 0;
          std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(field.integer)
                                             : static_cast<std::uint64_t>(field.integer);
          do {
            *--digit = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
          } while (magnitude != 0);
          if (negative) *--digit = '-';
          put(digit, static_cast<std::size_t>(end - digit));
          break;
        }
        case FieldKind::kText:
          put(field.text, std::strlen(field.text));
          break;
        case FieldKind::kReal:
          std::snprintf(number, sizeof number, "%f", field.real);
          put(number, std::strlen(number));
          break;
      }
    }
    literal = p + 1;
  }
  put(literal, std::strlen(literal));
}

// Plain globals, not a function-local static: the programs then need no C++ runtime library at
// all, which keeps their start-up and memory at those of a C program.
TextOutput& standard_output() {
  if (!standard_output_attached) {
    standard_output_stream.attach(STDOUT_FILENO);
    standard_output_attached = true;
  }
  return standard_output_stream;
}

void print_status_fields(const char* format, const Field* fields, std::size_t count) {
  const int saved = errno;
  TextOutput& output = standard_output();
  output.put_formatted(format, fields, count);
  output.flush();
  errno = saved;
}

void set_result_fields(const char* format, const Field* fields, std::size_t count) {
  result_message.format = format;
  result_message.count = count;
  for (std::size_t i = 0; i < count; ++i) result_message.fields[i] = fields[i];
}

void finish(int exit_status) {
  TextOutput& output = standard_output();
  if (result_message.format != nullptr) {
    output.put_formatted(result_message.format, result_message.fields, result_message.count);
  }
  output.close();
  std::exit(exit_status);
}

std::array<unsigned char, kAckSize> encode_ack(std::uint32_t running_total) {
  return {static_cast<unsigned char>(running_total >> 24),
          static_cast<unsigned char>(running_total >> 16),
          static_cast<unsigned char>(running_total >> 8),
          static_cast<unsigned char>(running_total)};
}

std::uint32_t decode_ack(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

double throughput(std::int64_t running_total, std::int64_t start_seconds,
                  std::int64_t now_seconds) {
  std::uint32_t elapsed = static_cast<std::uint32_t>(now_seconds - start_seconds);
  if (elapsed == 0) elapsed = 1;
  return static_cast<double>(running_total) / 1000.0 / elapsed;
}

std::int64_t monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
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

void reserve_standard_descriptors() {
  const int saved = errno;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      ::close(opened);
    }
  }
  errno = saved;
}

void silence_standard_error() {
  const int saved = errno;
  const int null = open("/dev/null", O_WRONLY);
  if (null < 0) {
    ::close(STDERR_FILENO);
  } else if (null != STDERR_FILENO) {
    dup2(null, STDERR_FILENO);
    ::close(null);
  }
  errno = saved;
}

void exit_with_usage(const char* usage, int exit_status) {
  const ssize_t ignored = ::write(STDERR_FILENO, usage, std::strlen(usage));
  (void)ignored;
  std::exit(exit_status);
}

void close_keeping_errno(int fd) {
  if (fd < 0) return;
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace transfer
