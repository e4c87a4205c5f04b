/*
 * Splits ii's out lines into time, sender and text, checks nicks and maps them to folder names;
 * the functions share no state and need no order of calls.
 */
#include "ii_messages.h"

#include <algorithm>

#include "text.h"

namespace iidcc {

std::optional<OutLine> parse_out_line(std::string_view line) {
  if (line.size() > kMaxLineBytes) return std::nullopt;
  const auto space = line.find(' ');
  // At most 18 digits before the space keep the epoch within int64_t when it is cast below.
  if (space == std::string_view::npos || space == 0 || space > 18) return std::nullopt;
  const auto epoch = count_or_none(line.substr(0, space));
  if (!epoch) return std::nullopt;
  OutLine out{static_cast<std::int64_t>(*epoch), {}, std::string(line.substr(space + 1))};
  std::string_view text = line.substr(space + 1);
  if (text.starts_with('<')) {
    const auto close = text.find("> ");
    // In "<ann> hi" close is 4, so the nick is 3 bytes and the text starts at 6; "<> hi" has close
    // 1 and stays whole, without a sender.
    if (close != std::string_view::npos && close > 1) {
      const auto nick = text.substr(1, close - 1);
      if (nick.find(' ') == std::string_view::npos) {
        out.sender = std::string(nick);
        out.text = std::string(text.substr(close + 2));
      }
    }
  }
  return out;
}

bool valid_nick(std::string_view nick) {
  constexpr std::string_view kSpecial = "[]\\`_^{|}";
  if (nick.empty() || nick.size() > kMaxNickBytes) return false;
  if (!is_letter(nick.front()) && kSpecial.find(nick.front()) == std::string_view::npos)
    return false;
  return std::all_of(nick.begin(), nick.end(), [&](char c) {
    return is_letter(c) || is_digit(c) || c == '-' || kSpecial.find(c) != std::string_view::npos;
  });
}

// Different nicks can share a folder: "a|b" and "A^b" both give "a_b", so the name cannot be
// turned back into the nick.
std::string ii_folder_name(std::string_view nick) {
  constexpr std::string_view kKept = ".#&+!-";
  std::string folder(nick);
  for (auto& c : folder) {
    if (is_letter(c))
      c = lower(c);
    else if (!is_digit(c) && kKept.find(c) == std::string_view::npos)
      c = '_';
  }
  return folder;
}

std::string invalid_nick_reason(std::string_view nick) {
  return joined({"'", quoted_in_reason(nick), "' is not a valid nick"});
}

}  // namespace iidcc
