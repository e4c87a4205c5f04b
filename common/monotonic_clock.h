// A clock that no one can set, read in whole seconds or in milliseconds: for rates and time-outs,
// never for the date.
#pragma once

#include <time.h>

#include <cstdint>

namespace common {

inline std::int64_t monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

inline std::int64_t monotonic_milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

}  // namespace common
