/*
 * Small text steps that treat letters as ASCII and ignore the locale. The trimming and splitting
 * functions return views into the caller's text, which must outlive them, while the functions that
 * build or mask text return new strings. Counts go through parse_count, which gives either a value
 * or a reason for refusing.
 */
#include "text.h"

#include <algorithm>
#include <limits>

namespace iidcc {

bool is_control(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test, so UTF-8
  // text would count as control bytes.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), is_control);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool starts_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_nocase(text.substr(0, prefix.size()), prefix);
}

// On false, text is left as it was, so a caller can try one prefix after another.
bool consume(std::string_view* text, std::string_view prefix) {
  if (!text->starts_with(prefix)) return false;
  text->remove_prefix(prefix.size());
  return true;
}

bool consume_suffix(std::string_view* text, std::string_view suffix) {
  if (!text->ends_with(suffix)) return false;
  text->remove_suffix(suffix.size());
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(" \t", at)) != std::string_view::npos) {
    // At the last field find_first_of gives npos, which min turns into the end of the text. "ab
    // cd" yields the ranges 0 to 2 and 4 to 6.
    const auto end = std::min(text.find_first_of(" \t", at), text.size());
    fields.push_back(text.substr(at, end - at));
    at = end;
  }
  return fields;
}

// " get  a b " gives "get" and "a b"; blank text gives two empty views.
std::pair<std::string_view, std::string_view> first_word(std::string_view text) {
  text = trim_blanks(text);
  const auto end = std::min(text.find_first_of(" \t"), text.size());
  return {text.substr(0, end), trim_blanks(text.substr(end))};
}

Parsed<std::uint64_t> parse_count(std::string_view text, std::string_view what) {
  const std::string the = "the " + std::string(what);
  if (text.empty()) return refused<std::uint64_t>(the + " is missing");
  // Tested before the digits, so "-5" is called negative and not merely no number.
  if (text.front() == '-') return refused<std::uint64_t>(the + " is negative");
  if (!std::all_of(text.begin(), text.end(), is_digit))
    return refused<std::uint64_t>(the + " is not a number");
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. After
    // 1844674407370955161 a digit 5 still fits and gives the maximum, while a 6 is refused.
    if (value > (kMax - digit) / 10) return refused<std::uint64_t>(the + " is too large");
    value = value * 10 + digit;
  }
  return accepted(value);
}

// Drops the reason: empty, signed, non-numeric and too large text all give nullopt.
std::optional<std::uint64_t> count_or_none(std::string_view text) {
  auto parsed = parse_count(text, "number");
  return parsed.value;
}

// rather than "literal" + std::string(...), which GCC 12 misreads in optimised builds as a copy
// that overlaps itself (-Wrestrict)
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (const std::string_view piece : pieces) text += piece;
  return text;
}

std::string masked(std::string_view text, std::size_t max_bytes) {
  std::string shown(text.substr(0, max_bytes));
  std::replace_if(shown.begin(), shown.end(), is_control, '?');
  return shown;
}

// Text of exactly 40 bytes is shown whole; one of 41 loses its last byte and gains the dots.
std::string quoted_in_reason(std::string_view text) {
  return masked(text, 40) + (text.size() > 40 ? "..." : "");
}

}  // namespace iidcc
