// lagclock as a chat client runs it: one line on a pipe, nothing on standard error, status 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using testing_support::ChildProcess;

struct ClockRun {
  std::string line;
  std::int64_t before, after;  // the test's own clock around the run
};

ClockRun run_lagclock(const std::vector<std::string>& args) {
  ClockRun run;
  run.before = std::time(nullptr);
  ChildProcess child(LAGCLOCK_PATH, args);
  run.line = child.read_to_end();
  EXPECT_EQ(child.read_stderr(), "");
  const auto exit = child.wait();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
  run.after = std::time(nullptr);
  EXPECT_TRUE(std::regex_match(run.line, std::regex("-?[0-9]+\r\n"))) << run.line;
  return run;
}

std::int64_t value_of(const ClockRun& run) {
  return std::stoll(run.line);
}

// The difference as a 32-bit clock gives it: wrapping modulo 2^32.
std::int64_t wrapped(std::int64_t now, std::int64_t earlier) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(now) -
                                   static_cast<std::uint32_t>(earlier));
}

// True when the printed value is the difference from some reading of the clock during the run:
// a slow start (valgrind, a loaded machine) may let the run span several seconds.
bool printed_during(const ClockRun& run, std::int64_t earlier) {
  for (std::int64_t now = run.before; now <= run.after; ++now)
    if (value_of(run) == wrapped(now, earlier)) return true;
  return false;
}

TEST(LagClock, ReadingFormPrintsTheClock) {
  const ClockRun run = run_lagclock({});
  EXPECT_GE(value_of(run), run.before);
  EXPECT_LE(value_of(run), run.after);
}

TEST(LagClock, ReadingPassedBackGivesTheSecondsSince) {
  const ClockRun first = run_lagclock({});
  const ClockRun second = run_lagclock({first.line.substr(0, first.line.size() - 2)});
  EXPECT_GE(value_of(second), 0);
  EXPECT_LE(value_of(second), second.after - first.before);
}

TEST(LagClock, ElapsedFormScansTheFirstArgumentLikeTheStandardScan) {
  struct Case {
    std::string argument;
    std::int64_t earlier;
  } const cases[] = {
      {"  \t+100", 100},
      {"-5", -5},
      {"12.9", 12},
      {"15s", 15},
      {"0x1F", 0},
      {"4294967296", 0},
      {"2147483648", -2147483648LL},
      {"-2147483648", -2147483648LL},  // the true difference passes 2^31 and wraps negative
      {"\v\f\r42", 42},
      {"+ 5", 0},  // no value: the earlier value is 0, so the line is the reading
      {"", 0},
      {"abc", 0},
      {"\xA0"
       "5",
       0},
  };
  for (const Case& c : cases) {
    const ClockRun run = run_lagclock({c.argument});
    EXPECT_TRUE(printed_during(run, c.earlier))
        << "argument '" << c.argument << "' printed " << value_of(run);
  }
  EXPECT_LT(value_of(run_lagclock({"-2147483648"})), 0);
}

TEST(LagClock, SecondArgumentNeverChangesTheOutput) {
  for (const std::string second : {"", "1", "-999999", "junk"}) {
    const ClockRun run = run_lagclock({"1000", second});
    EXPECT_TRUE(printed_during(run, 1000)) << second;
  }
}

// Past 2038-01-19 03:14:07 UTC: the reading is the true 64-bit one, the difference stays true.
TEST(LagClock, KeepsTrueFiguresPastTheEndOf32BitTime) {
  if (std::system("command -v faketime >/dev/null 2>&1") != 0) GTEST_SKIP() << "no faketime";
  const auto run_at = [](const char* instant, const char* argument) {
    const std::string command =
        std::string("ASAN_OPTIONS=verify_asan_link_order=0 faketime -f '@") + instant + "' " +
        LAGCLOCK_PATH + " " + argument;
    FILE* pipe = popen(command.c_str(), "r");
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    return read ? std::string(line) : std::string();
  };
  EXPECT_EQ(run_at("2038-01-19 03:14:10", ""), "2147483650\r\n");
  EXPECT_EQ(run_at("2038-01-19 03:14:10", "2147483645"), "5\r\n");   // read before the instant
  EXPECT_EQ(run_at("2038-01-19 03:14:20", "2147483650"), "10\r\n");  // both after it
}

}  // namespace
