// The status line formats: printf-style texts checked against their field types at compile time,
// the fields that fill them in, and the matcher that reads a printed line back against its format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace transfer {

inline constexpr std::size_t kMaxFields = 4;

enum class FieldKind : unsigned char { kInteger, kText, kReal };

template <class T>
consteval FieldKind field_kind_of() {
  if constexpr (std::is_same_v<T, std::int64_t>)
    return FieldKind::kInteger;
  else if constexpr (std::is_same_v<T, const char*>)
    return FieldKind::kText;
  else if constexpr (std::is_same_v<T, double>)
    return FieldKind::kReal;
  else
    static_assert(!sizeof(T), "a status field is std::int64_t, const char* or double");
}

// True when every conversion of `format` (%d, %ld, %s, %f; %% is a literal) takes the next kind.
consteval bool format_matches(const char* format, const FieldKind* kinds, std::size_t count) {
  std::size_t next = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    if (*p == 'l') ++p;
    FieldKind wanted{};
    if (*p == 'd')
      wanted = FieldKind::kInteger;
    else if (*p == 's')
      wanted = FieldKind::kText;
    else if (*p == 'f')
      wanted = FieldKind::kReal;
    else
      return false;
    if (next == count || kinds[next] != wanted) return false;
    ++next;
  }
  return next == count;
}

template <class... Args>
struct StatusFormat {
  static_assert(sizeof...(Args) <= kMaxFields);
  const char* text;
  consteval StatusFormat(const char* format) : text(format) {  // NOLINT: implicit on purpose
    constexpr FieldKind kinds[sizeof...(Args) + 1] = {field_kind_of<Args>()..., FieldKind{}};
    if (!format_matches(format, kinds, sizeof...(Args))) throw "format does not match its fields";
  }
};

// One filled-in field. Texts are the program's arguments, which live for the whole run.
struct Field {
  FieldKind kind;
  union {
    std::int64_t integer;
    const char* text;
    double real;
  };
  Field() : kind(FieldKind::kInteger), integer(0) {}
  Field(std::int64_t value) : kind(FieldKind::kInteger), integer(value) {}  // NOLINT
  Field(const char* value) : kind(FieldKind::kText), text(value) {}         // NOLINT
  Field(double value) : kind(FieldKind::kReal), real(value) {}              // NOLINT
};

// Reads `line` (without its line end) back against `format` (whose own final "\n", if any, stands
// for the line end): literal bytes must match, %d and %ld take an optional '-' and one or more
// digits, %f digits with one '.', %s one or more bytes of any kind. Where texts could split
// several ways, earlier fields take the longest text. On a match the conversions' texts go to
// `fields` in order (at most kMaxFields) and the count is returned; otherwise -1.
int match_status(std::string_view format, std::string_view line, std::string_view* fields);

}  // namespace transfer
