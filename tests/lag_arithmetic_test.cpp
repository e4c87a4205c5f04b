// The lag clock's arithmetic without the clock: the earlier value's scan and the 32-bit wrap.
#include "lag_arithmetic.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(LagArithmetic, ScansTheEarlierValueAndWrapsDifferencesLikeA32BitClock) {
  struct Case {
    const char* earlier;
    std::int64_t now;
    std::int32_t elapsed;
  } const cases[] = {
      {"1000", 1005, 5},
      {"1000", 1000, 0},
      {"1005", 1000, -5},                // an earlier value from the future stays negative
      {"2147483645", 2147483650LL, 5},   // across 2038-01-19 03:14:07 UTC
      {"-2147483646", 2147483650LL, 0},  // the same instant, printed by a 32-bit reading
      {"4294967296", 7, 7},              // wraps to 0
      {"", 42, 42},                      // no number: 0, so the result is the reading
      {"junk", 42, 42},
      {"0", 4294967296LL + 3, 3},         // a 64-bit reading is taken modulo 2^32
      {"-2147483648", 0, -2147483648LL},  // the difference passes 2^31 and wraps negative
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lagclock::elapsed_since(lagclock::earlier_value(c.earlier), c.now), c.elapsed)
        << c.earlier << " at " << c.now;
  }
}

}  // namespace
