// The small text steps that the parsers of iidcc's policy share; not for use outside it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "outside_text.h"

namespace iidcc {

template <class T>
Parsed<T> refused(std::string reason) {
  return {std::nullopt, std::move(reason)};
}

template <class T>
Parsed<T> accepted(T value) {
  return {std::move(value), {}};
}

bool is_control(char c);
bool has_control(std::string_view text);
bool is_digit(char c);
bool is_letter(char c);
char lower(char c);  // ASCII only
bool equal_nocase(std::string_view a, std::string_view b);
bool starts_nocase(std::string_view text, std::string_view prefix);

// removes prefix (suffix) from text when it is there
bool consume(std::string_view* text, std::string_view prefix);
bool consume_suffix(std::string_view* text, std::string_view suffix);
std::string_view trim_blanks(std::string_view text);
std::vector<std::string_view> split_blanks(std::string_view text);
// the first field and the rest after the blanks that follow it
std::pair<std::string_view, std::string_view> first_word(std::string_view text);

// a decimal count: digits only, no sign, no blank; what names it in the reason
Parsed<std::uint64_t> parse_count(std::string_view text, std::string_view what);
std::optional<std::uint64_t> count_or_none(std::string_view text);

// the pieces one after another in one string
std::string joined(std::initializer_list<std::string_view> pieces);

// outside text quoted in a reason: short, and with no byte that could end or forge a line
std::string quoted_in_reason(std::string_view text);

}  // namespace iidcc
