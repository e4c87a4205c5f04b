#include "text_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace transfer
