// Shared operations of the two transfer programs: text-mode standard output, status lines, the
// result message, the acknowledgement codec, throughput, and the few system calls both make.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace transfer {

inline constexpr std::size_t kBlockSize = 2048;
inline constexpr std::size_t kReceiveSize = 4096;
inline constexpr int kAckWaitSeconds = 10;
inline constexpr int kBacklog = 5;
inline constexpr std::size_t kAckSize = 4;
inline constexpr std::size_t kOutputBufferSize = 5120;
inline constexpr std::size_t kMaxFields = 4;

// ---- status line formats, checked against their field types at compile time

enum class FieldKind : unsigned char { kInteger, kText, kReal };

template <class T>
consteval FieldKind field_kind_of() {
  if constexpr (std::is_same_v<T, std::int64_t>)
    return FieldKind::kInteger;
  else if constexpr (std::is_same_v<T, const char*>)
    return FieldKind::kText;
  else if constexpr (std::is_same_v<T, double>)
    return FieldKind::kReal;
  else
    static_assert(!sizeof(T), "a status field is std::int64_t, const char* or double");
}

// True when every conversion of `format` (%d, %ld, %s, %f; %% is a literal) takes the next kind.
consteval bool format_matches(const char* format, const FieldKind* kinds, std::size_t count) {
  std::size_t next = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    if (*p == 'l') ++p;
    FieldKind wanted{};
    if (*p == 'd')
      wanted = FieldKind::kInteger;
    else if (*p == 's')
      wanted = FieldKind::kText;
    else if (*p == 'f')
      wanted = FieldKind::kReal;
    else
      return false;
    if (next == count || kinds[next] != wanted) return false;
    ++next;
  }
  return next == count;
}

template <class... Args>
struct StatusFormat {
  static_assert(sizeof...(Args) <= kMaxFields);
  const char* text;
  consteval StatusFormat(const char* format) : text(format) {  // NOLINT: implicit on purpose
    constexpr FieldKind kinds[sizeof...(Args) + 1] = {field_kind_of<Args>()..., FieldKind{}};
    if (!format_matches(format, kinds, sizeof...(Args))) throw "format does not match its fields";
  }
};

// One filled-in field. Texts are the program's arguments, which live for the whole run.
struct Field {
  FieldKind kind;
  union {
    std::int64_t integer;
    const char* text;
    double real;
  };
  Field() : kind(FieldKind::kInteger), integer(0) {}
  Field(std::int64_t value) : kind(FieldKind::kInteger), integer(value) {}  // NOLINT
  Field(const char* value) : kind(FieldKind::kText), text(value) {}         // NOLINT
  Field(double value) : kind(FieldKind::kReal), real(value) {}              // NOLINT
};

// ---- text-mode output stream

// Every line feed leaves as CR LF. Fully buffered (kOutputBufferSize) unless the descriptor is a
// terminal, where every write goes out at once. Write failures are dropped; a reader that has gone
// raises SIGPIPE with its default action.
class TextOutput {
 public:
  // Decides the buffering from the descriptor; leaves errno as it was.
  void attach(int fd);
  void put(const char* data, std::size_t size);
  void flush();
  // Flushes and closes the descriptor; later output is dropped.
  void close();
  // Writes `format` with its conversions replaced by `fields`, texts copied unchanged.
  void put_formatted(const char* format, const Field* fields, std::size_t count);

 private:
  void put_byte(char byte);
  void put_run(const char* data, std::size_t size);
  int fd_ = -1;
  bool buffered_ = true;
  std::size_t used_ = 0;
  char buffer_[kOutputBufferSize];
};

// The process's standard output, attached on first use.
TextOutput& standard_output();

void print_status_fields(const char* format, const Field* fields, std::size_t count);
void set_result_fields(const char* format, const Field* fields, std::size_t count);

// Writes one status line to standard output and flushes it. Leaves errno as it was.
template <class... Args>
void print_status(StatusFormat<Args...> format, std::type_identity_t<Args>... fields) {
  const Field filled[sizeof...(Args) + 1] = {Field(fields)..., Field()};
  print_status_fields(format.text, filled, sizeof...(Args));
}

// Keeps the result message as its format and fields, so that it is printed whole at the end
// however long the texts are; replaces any earlier one.
template <class... Args>
void set_result(StatusFormat<Args...> format, std::type_identity_t<Args>... fields) {
  const Field filled[sizeof...(Args) + 1] = {Field(fields)..., Field()};
  set_result_fields(format.text, filled, sizeof...(Args));
}

// Prints the result message (nothing when none was set), closes standard output and exits.
[[noreturn]] void finish(int exit_status);

// ---- acknowledgement and throughput

// The running total modulo 2^32, most significant byte first.
std::array<unsigned char, kAckSize> encode_ack(std::uint32_t running_total);
std::uint32_t decode_ack(const unsigned char* bytes);

// Thousands of bytes per second; an elapsed time of 0 seconds counts as 1.
double throughput(std::int64_t running_total, std::int64_t start_seconds, std::int64_t now_seconds);

// ---- system calls

// Whole seconds of a clock that no one can set, for the throughput.
std::int64_t monotonic_seconds();

enum class Sink { kSocket, kFile };

// One write call: a short count is a failure and nothing retries. A socket write never raises
// SIGPIPE. Keeps errno of a failed call.
bool write_whole_once(int fd, const void* data, std::size_t size, Sink sink);

// Disables Nagle's algorithm, so that a block or an acknowledgement never waits for a delayed ACK.
int set_nodelay(int fd);

// Lowers the retransmission timer's floor and caps its backoff at a second, keeping the give-up
// time the system's own setting gives. Where the kernel lacks the options the stock timers stay.
// Keeps errno.
void shorten_retransmission_timers(int fd);

// Milliseconds after which stock TCP (200 ms floor, 120 s cap) gives up on unacknowledged data,
// from the text of /proc/sys/net/ipv4/tcp_retries2; nullptr or a text that is not a count means
// the default of 15 retries. At most INT_MAX.
int stock_give_up_ms(const char* retries_text);

// Shuts a socket down in both directions and closes it; keeps errno.
void shutdown_and_close(int fd);

// Opens /dev/null on any of descriptors 0 to 2 that the parent left closed, so that no socket or
// file of the run can take their place; keeps errno.
void reserve_standard_descriptors();

// Points descriptor 2 at /dev/null, so that nothing stray is ever written there.
void silence_standard_error();

// Writes a usage text to standard error and exits with the usage status.
[[noreturn]] void exit_with_usage(const char* usage, int exit_status);

// Closes a descriptor when it is open; keeps errno.
void close_keeping_errno(int fd);

}  // namespace transfer
