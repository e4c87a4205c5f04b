// What every part of iidcc's policy shares about text from outside: the longest line it takes,
// the answer that is a value or a reason, and how such text is shown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace iidcc {

// longer lines (ii out, command FIFO, helper output) are refused whole, never split
inline constexpr std::size_t kMaxLineBytes = 4096;

// either a value or a reason in plain words
template <class T>
struct Parsed {
  std::optional<T> value;
  std::string error;  // empty when value is set
  explicit operator bool() const { return value.has_value(); }
};

// outside text made safe for one status line: cut at max_bytes, control bytes shown as '?'
std::string masked(std::string_view text, std::size_t max_bytes);

}  // namespace iidcc
