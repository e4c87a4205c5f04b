// lagclock [EARLIER]: prints the clock in whole seconds, or the seconds elapsed since EARLIER, a
// value that an earlier run printed. The chat client times a round trip with the two forms.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "scan_decimal.h"

namespace {

// The earlier value as a signed 32-bit number; text without a number counts as 0.
std::int32_t earlier_value(const char* text) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(common::scan_decimal(text).value));
}

// Readings wrap like a 32-bit clock, so a difference across 2038-01-19 stays the true one.
std::int32_t elapsed_since(std::int32_t earlier, std::int64_t now) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(now) -
                                   static_cast<std::uint32_t>(earlier));
}

// One line in text mode: the line feed leaves as CR LF.
void print_line(long long value) {
  std::printf("%lld\r\n", value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= 1) {  // an empty argument vector is read as the reading form
    print_line(time(nullptr));
  } else {
    const std::int32_t earlier = earlier_value(argv[1]);
    print_line(elapsed_since(earlier, time(nullptr)));
  }
  std::exit(0);
}
