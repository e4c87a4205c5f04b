#include "status_format.h"

namespace transfer {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The longest text at `line[at...]` that a numeric conversion could have printed: its length, 0
// when there is none. Shorter prefixes are tried too, so the caller gets every candidate.
std::size_t number_extent(std::string_view line, std::size_t at, char conversion) {
  std::size_t end = at;
  if (end < line.size() && line[end] == '-') ++end;
  const std::size_t digits_start = end;
  while (end < line.size() && is_digit(line[end])) ++end;
  if (end == digits_start) return 0;
  if (conversion != 'f') return end - at;
  if (end == line.size() || line[end] != '.') return 0;
  const std::size_t fraction_start = ++end;
  while (end < line.size() && is_digit(line[end])) ++end;
  return end == fraction_start ? 0 : end - at;
}

bool valid_number(std::string_view text, char conversion) {
  return !text.empty() && number_extent(text, 0, conversion) == text.size();
}

struct Matcher {
  std::string_view format, line;
  std::string_view* fields;

  // Where the literal text that starts at `at` ends: at the next conversion or "%%".
  std::size_t literal_end(std::size_t at) const {
    std::size_t end = at;
    while (end < format.size() && format[end] != '%') ++end;
    return end;
  }

  bool match(std::size_t fi, std::size_t li, int count) const {
    for (;;) {
      if (fi == format.size()) return li == line.size();
      if (format[fi] != '%') {
        const std::size_t end = literal_end(fi);
        const std::string_view literal = format.substr(fi, end - fi);
        if (line.substr(li, literal.size()) != literal) return false;
        fi = end;
        li += literal.size();
        continue;
      }
      std::size_t next = fi + 1;
      if (next < format.size() && format[next] == '%') {
        if (li == line.size() || line[li] != '%') return false;
        fi = next + 1;
        ++li;
        continue;
      }
      if (next < format.size() && format[next] == 'l') ++next;
      if (next == format.size() || count == static_cast<int>(kMaxFields)) return false;
      return convert(format[next], next + 1, li, count);
    }
  }

  // One conversion at line[li...], then the rest of the format from `fi`; longest text first.
  bool convert(char conversion, std::size_t fi, std::size_t li, int count) const {
    if (conversion != 's' && conversion != 'd' && conversion != 'f') return false;
    const std::size_t longest =
        conversion == 's' ? line.size() - li : number_extent(line, li, conversion);
    // a text followed by a literal can end only where that literal starts
    const std::string_view after = format.substr(fi, literal_end(fi) - fi);
    for (std::size_t length = longest; length > 0; --length) {
      if (conversion == 's' && !after.empty()) {
        const std::size_t found = line.substr(li, length + after.size()).rfind(after);
        if (found == std::string_view::npos || found == 0) return false;
        length = found;
      }
      const std::string_view text = line.substr(li, length);
      if (conversion != 's' && !valid_number(text, conversion)) continue;
      fields[count] = text;
      if (match(fi, li + length, count + 1)) return true;
    }
    return false;
  }
};

}  // namespace

int match_status(std::string_view format, std::string_view line, std::string_view* fields) {
  if (!format.empty() && format.back() == '\n') format.remove_suffix(1);
  int count = 0;
  for (std::size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (format[i + 1] != '%') ++count;
    ++i;
  }
  const Matcher matcher{format, line, fields};
  return matcher.match(0, 0, 0) ? count : -1;
}

}  // namespace transfer
