// ii's own forms: the lines of its out files, the longest line its FIFO takes, and the nicks that
// name its folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace iidcc {

inline constexpr std::size_t kMaxNickBytes = 64;
inline constexpr std::size_t kMaxFifoLine = 512;  // ii reads its FIFO in 512-byte pieces

// one line of an ii "out" file, "EPOCH TEXT"; sender is the nick inside "<nick> " and text what
// follows it; for other lines (e.g. "-!- ..." notices and server lines) sender is empty and text
// is everything after the epoch
struct OutLine {
  std::int64_t epoch;
  std::string sender;
  std::string text;
};
std::optional<OutLine> parse_out_line(std::string_view line);

// nick as IRC allows it (letters, digits, []\`_^{|}-, no leading digit or '-', 1 to kMaxNickBytes
// bytes): nothing that could inject into ii's FIFO or name a folder outside ii's
bool valid_nick(std::string_view nick);
// the refusal of a nick that is not valid_nick, quoted safely
std::string invalid_nick_reason(std::string_view nick);
// ii's folder name for a nick: letters to lower case, anything but letters, digits and .#&+!- to
// '_'
std::string ii_folder_name(std::string_view nick);

}  // namespace iidcc
