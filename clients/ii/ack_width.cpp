/*
 * Picks the byte width of the counts from the offer's size, then the user's word, the option and
 * the sender's VERSION text; the first of these that settles it wins.
 */
#include "ack_width.h"

#include "text.h"

namespace iidcc {

std::optional<std::string> parse_version_reply(std::string_view ctcp) {
  if (!starts_nocase(ctcp, "VERSION ")) return std::nullopt;
  const std::string_view text = trim_blanks(ctcp.substr(8));
  if (text.empty() || text.size() > kMaxVersionBytes || has_control(text)) return std::nullopt;
  return std::string(text);
}

bool names_mirc(std::string_view version) {
  const std::string_view word = first_word(version).first;
  // The length test guards word[4]: "mirc" ends there and passes, while in "mircette" word[4] is
  // 'e', so it names another client.
  return word.size() >= 4 && equal_nocase(word.substr(0, 4), "mirc") &&
         (word.size() == 4 || !is_letter(word[4]));
}

bool needs_version(std::uint64_t size, bool user_said, bool on_option) {
  return size >= kWideCountsFrom && !user_said && !on_option;
}

AckWidth ack_width(std::uint64_t size, bool user_said, bool on_option,
                   const std::optional<std::string>& version) {
  // 4294967295 is still small, as its final count fits in 32 bits; 4294967296 would wrap to 0.
  if (size < kWideCountsFrom) return {4, WidthBy::kSmallFile};
  if (user_said) return {8, WidthBy::kUser};
  if (on_option) return {8, WidthBy::kOption};
  if (!version) return {4, WidthBy::kNoVersion};
  if (names_mirc(*version)) return {8, WidthBy::kMircVersion};
  return {4, WidthBy::kOtherVersion};
}

}  // namespace iidcc
