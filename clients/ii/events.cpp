/*
 * Expands a format in one pass over it, so a '%' inside a field is copied as text and never taken
 * for a conversion.
 */
#include "events.h"

namespace iidcc {

std::string fill_event(const char* format, const std::string* fields, std::size_t count) {
  std::string text;
  std::size_t next = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      text += *p;
      continue;
    }
    ++p;
    if (*p == '%') {
      text += '%';
    } else if (next < count) {
      text += fields[next++];
    }
  }
  return text;
}

}  // namespace iidcc
