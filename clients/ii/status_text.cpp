/*
 * Formats the quoted names, error words, rates and progress that status lines show. unquoted_name
 * reverses the escapes of quoted_name, but control bytes shown as '?' and bytes cut off past
 * kMaxLineBytes do not come back.
 */
#include "status_text.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "text.h"

namespace iidcc {

std::string quoted_name(std::string_view name) {
  std::string shown = "\"";
  for (char c : name.substr(0, kMaxLineBytes)) {
    if (c == '"' || c == '\\') shown += '\\';
    shown += is_control(c) ? '?' : c;
  }
  return shown + "\"";
}

std::optional<std::string> unquoted_name(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  std::string name;
  for (std::size_t at = 1; at + 1 < text.size(); ++at) {
    if (text[at] == '"') return std::nullopt;
    // Steps onto the escaped byte; if that is the final quote, the name was never closed and the
    // text is refused.
    if (text[at] == '\\' && ++at + 1 == text.size()) return std::nullopt;
    name += text[at];
  }
  return name;
}

std::string plain_error(int error) {
  // Only a capital followed by something other than a capital is lowered, so an acronym at the
  // start keeps its form.
  std::string words = strerror(error);
  if (words.size() > 1 && words[0] >= 'A' && words[0] <= 'Z' &&
      !(words[1] >= 'A' && words[1] <= 'Z'))
    words[0] = lower(words[0]);
  return words;
}

std::string rate_text(std::uint64_t bytes, std::int64_t milliseconds) {
  char text[64];
  // Bytes per millisecond equal thousands of bytes per second: 5000 bytes in 2000 ms give
  // 2.500000.
  const double kbytes_per_second =
      static_cast<double>(bytes) / static_cast<double>(std::max<std::int64_t>(milliseconds, 1));
  snprintf(text, sizeof text, "%f Kbytes/sec", kbytes_per_second);
  return text;
}

// The percentage covers the whole file, the rate only this run. With count 5000, size 10000, first
// 1000 and 4000 ms, it shows 50 %, 1.000000 Kbytes/sec and about 5 s left.
std::string progress_text(std::uint64_t count, std::uint64_t size, std::int64_t milliseconds,
                          std::uint64_t first, std::int64_t still_ms) {
  const double done =
      size == 0 ? 1.0 : std::min(1.0, static_cast<double>(count) / static_cast<double>(size));
  const std::uint64_t moved = count > first ? count - first : 0;
  std::string text = std::to_string(count) + " of " + std::to_string(size) +
                     " bytes acknowledged (" + std::to_string(static_cast<int>(done * 100)) +
                     " %), " + rate_text(moved, milliseconds);
  if (still_ms >= kShownStalledMs)
    return text + ", stalled for " + std::to_string(still_ms / 1000) + " s";
  if (moved == 0 || milliseconds <= 0) return text + ", time left unknown";
  const double left_ms = static_cast<double>(size > count ? size - count : 0) *
                         static_cast<double>(milliseconds) / static_cast<double>(moved);
  // Adding 999 rounds up to whole seconds: 1200 ms left shows as 2 s.
  return text + ", about " + std::to_string(static_cast<std::int64_t>((left_ms + 999) / 1000)) +
         " s left";
}

}  // namespace iidcc
