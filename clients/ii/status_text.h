// How iidcc's status lines show what they quote and measure: names from outside, system errors,
// and the progress of a transfer by iidcc's own clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace iidcc {

// a name in double quotes: control bytes as '?', '"' and '\' escaped with '\', so that the
// closing quote is always the last one and the line reads back
std::string quoted_name(std::string_view name);
// the name inside a quoted_name, its escapes undone; nullopt when text is not one
std::optional<std::string> unquoted_name(std::string_view text);
// the C library's words for errno, starting in lower case ("connection refused")
std::string plain_error(int error);
// the average rate by iidcc's own clock, "R Kbytes/sec" in the helpers' form (six decimals, 1
// Kbyte: 1000 bytes); a run under a millisecond counts as one
std::string rate_text(std::uint64_t bytes, std::int64_t milliseconds);
// "COUNT of SIZE bytes acknowledged (P %), RATE, about T s left" ("time left unknown" before
// the first byte); the rate and the time left from elapsed milliseconds of iidcc's clock, over the
// bytes past `first` (a resumed transfer held those before this run). Once the count has not
// moved for kShownStalledMs (`still_ms`), "stalled for S s" in place of the time left: a rate
// from the past would promise an end that nothing is moving towards.
inline constexpr std::int64_t kShownStalledMs = 10000;
std::string progress_text(std::uint64_t count, std::uint64_t size, std::int64_t milliseconds,
                          std::uint64_t first = 0, std::int64_t still_ms = 0);

}  // namespace iidcc
