// The decimal scan that sscanf "%ld" and atoi perform, with the overflow left to wrap: white
// space (TAB, LF, VT, FF, CR, space) skipped, one sign directly before the digits, decimal digits
// up to the first other byte. Header-only, so that programs share it without linking each other.
#pragma once

#include <cstdint>

namespace common {

struct DecimalScan {
  bool has_value;       // false when no digit was accepted
  std::uint64_t value;  // the signed value modulo 2^64; callers keep the low bits they need
};

constexpr DecimalScan scan_decimal(const char* text) {
  const auto byte = [&](int i) { return static_cast<unsigned char>(text[i]); };
  int i = 0;
  while (byte(i) == ' ' || (byte(i) >= '\t' && byte(i) <= '\r')) ++i;
  bool negative = false;
  if (byte(i) == '+' || byte(i) == '-') negative = byte(i++) == '-';
  std::uint64_t value = 0;
  bool has_value = false;
  for (; byte(i) >= '0' && byte(i) <= '9'; ++i) {
    value = value * 10 + (byte(i) - '0');
    has_value = true;
  }
  if (negative) value = 0 - value;
  return {has_value, value};
}

}  // namespace common
