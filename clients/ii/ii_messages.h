// What iidcc reads from ii (the lines of its out files) and writes to it (the lines for its
// FIFO), and the nicks that may appear in either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "outside_text.h"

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

// the line for ii's FIFO, ending "\n": "/PRIVMSG NICK :\001DCC SEND NAME ADDRESS PORT SIZE\001";
// refused for an invalid nick, or when longer than kMaxFifoLine with its "\n"
Parsed<std::string> dcc_send_message(std::string_view nick, std::string_view offer_name,
                                     std::uint32_t address, std::uint16_t port, std::uint64_t size);
// "/PRIVMSG NICK :\001BODY\001\n" and "/NOTICE NICK :\001BODY\001\n"; refused for an invalid
// nick, a body with control bytes, or a line longer than kMaxFifoLine
Parsed<std::string> ctcp_message(std::string_view nick, std::string_view body);
Parsed<std::string> ctcp_notice(std::string_view nick, std::string_view body);
// nick as IRC allows it (letters, digits, []\`_^{|}-, no leading digit or '-', 1 to kMaxNickBytes
// bytes): nothing that could inject into ii's FIFO or name a folder outside ii's
bool valid_nick(std::string_view nick);
// ii's folder name for a nick: letters to lower case, anything but letters, digits and .#&+!- to
// '_'
std::string ii_folder_name(std::string_view nick);

}  // namespace iidcc
