// The lag clock's arithmetic: a 32-bit clock whose differences wrap modulo 2^32.
#pragma once

#include <cstdint>

#include "scan_decimal.h"

namespace lagclock {

// The earlier value as a signed 32-bit number; text without a number counts as 0.
inline std::int32_t earlier_value(const char* text) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(common::scan_decimal(text).value));
}

// Readings wrap like a 32-bit clock, so a difference across 2038-01-19 stays the true one.
inline std::int32_t elapsed_since(std::int32_t earlier, std::int64_t now) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(now) -
                                   static_cast<std::uint32_t>(earlier));
}

}  // namespace lagclock
