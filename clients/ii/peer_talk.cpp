/*
 * Builds a notice line that fits ii's limit, picks the nick out of a "No such nick" line, and
 * meters unasked lines with tokens that the passing seconds refill.
 */
#include "peer_talk.h"

#include <algorithm>

#include "ii_messages.h"
#include "text.h"

namespace iidcc {

Parsed<std::string> plain_notice(std::string_view nick, std::string_view text) {
  if (!valid_nick(nick)) return refused<std::string>("not a valid nick");
  if (has_control(text)) return refused<std::string>("control characters in the message");
  const std::string head = "/NOTICE " + std::string(nick) + " :";
  std::size_t room = kMaxFifoLine - head.size() - 1;
  // text[room] is the first byte cut off; while it continues a UTF-8 sequence, the cut moves back.
  if (text.size() > room) {
    while (room > 0 && (static_cast<unsigned char>(text[room]) & 0xC0) == 0x80) --room;
    text = text.substr(0, room);
  }
  return accepted(head + std::string(text) + "\n");
}

std::optional<std::string> no_such_nick(std::string_view server_text) {
  const auto [nick, rest] = first_word(server_text);
  if (!valid_nick(nick) || !starts_nocase(rest, "No such nick")) return std::nullopt;
  return std::string(nick);
}

bool SpeakingBudget::take(std::int64_t now_seconds) {
  if (now_seconds > last_) {
    // From 1 token, 3 idle seconds give 4, and 60 give the cap of 5.
    tokens_ = static_cast<int>(std::min<std::int64_t>(kBurst, tokens_ + (now_seconds - last_)));
    last_ = now_seconds;
  }
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

}  // namespace iidcc
