// Standard output as the transfer programs write it: a text stream whose line feeds leave as CR
// LF, the status lines, and the result message printed last by `finish`.
#pragma once

#include <cstddef>
#include <type_traits>

#include "status_format.h"

namespace transfer {

inline constexpr std::size_t kOutputBufferSize = 5120;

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

}  // namespace transfer
