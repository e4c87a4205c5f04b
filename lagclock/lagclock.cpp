// lagclock [EARLIER]: prints the clock in whole seconds, or the seconds elapsed since EARLIER, a
// value that an earlier run printed. The chat client times a round trip with the two forms.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lag_arithmetic.h"

namespace {

// One line in text mode: the line feed leaves as CR LF.
void print_line(long long value) {
  std::printf("%lld\r\n", value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= 1) {  // an empty argument vector is read as the reading form
    print_line(time(nullptr));
  } else {
    const std::int32_t earlier = lagclock::earlier_value(argv[1]);
    print_line(lagclock::elapsed_since(earlier, time(nullptr)));
  }
  std::exit(0);
}
