#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "scan_decimal.h"
#include "transfer.h"

namespace {

using transfer::decode_ack;
using transfer::encode_ack;
using transfer::Field;
using transfer::throughput;

TEST(Throughput, CountsThousandsOfBytesPerElapsedSecond) {
  struct Case {
    std::int64_t total, start, now;
    double expected;
  } const cases[] = {
      {102400, 100, 102, 51.2},         // two seconds
      {5000, 100, 100, 5.0},            // within the second: counts as one
      {0, 100, 100, 0.0},               // empty file
      {5000000000LL, 0, 10, 500000.0},  // past 4 GiB the figure stays true
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(throughput(c.total, c.start, c.now), c.expected) << c.total;
  }
}

TEST(StockGiveUp, FollowsTheKernelsBackoffModelOfTheRetrySetting) {
  struct Case {
    const char* text;
    int expected_ms;
  } const cases[] = {
      {"15\n", 924600},           // the default: 1023 x 200 ms doubling, then 6 x 120 s
      {nullptr, 924600},          // unreadable: the default
      {"0\n", 200},               // one timeout at the floor
      {"3\n", 3000},              // 200 + 400 + 800 + 1600
      {"9\n", 204600},            // the last doubling, 102.4 s, stays under the cap
      {"10\n", 324600},           // the first retry at the cap
      {"", 924600},               // not a count
      {"-1\n", 924600},           // not a count
      {"1000000\n", 2147483647},  // beyond what the option holds
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transfer::stock_give_up_ms(c.text), c.expected_ms) << (c.text ? c.text : "null");
  }
}

TEST(Acknowledgement, RoundTripsMostSignificantByteFirst) {
  for (const std::uint32_t count : {0u, 1u << 31, 0xFFFFFFFFu, 0x01020304u}) {
    const auto bytes = encode_ack(count);
    EXPECT_EQ(decode_ack(bytes.data()), count);
  }
  const auto bytes = encode_ack(0x01020304u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[3], 4);
}

// Reads back what a TextOutput attached to a regular file wrote.
std::string written_by(void (*write)(transfer::TextOutput&)) {
  char name[] = "/tmp/dcc-text-XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  const int reader = open(name, O_RDONLY);
  unlink(name);
  static transfer::TextOutput output;
  output.attach(fd);
  write(output);
  output.close();
  std::string all;
  char chunk[65536];
  ssize_t n;
  while ((n = read(reader, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(n));
  close(reader);
  return all;
}

TEST(TextOutput, TurnsEveryLineFeedIntoCarriageReturnLineFeed) {
  const std::string out = written_by([](transfer::TextOutput& o) { o.put("a\nb\r\n\n", 6); });
  EXPECT_EQ(out, "a\r\nb\r\r\n\r\n");
}

TEST(TextOutput, CopiesTextFieldsUnchangedHoweverLong) {
  static const std::string long_text(100000, 'x');
  const std::string out = written_by([](transfer::TextOutput& o) {
    const Field fields[] = {Field(std::int64_t{-42}), Field("%s %d %n %%"),
                            Field(long_text.c_str()), Field(1.5)};
    o.put_formatted("%d [%s] %s %f 100%%\n", fields, 4);
  });
  EXPECT_EQ(out, "-42 [%s %d %n %%] " + long_text + " 1.500000 100%\r\n");
}

TEST(TextOutput, PrintsIntegersOverTheirWholeRange) {
  const std::string out = written_by([](transfer::TextOutput& o) {
    const Field fields[] = {Field(std::int64_t{0}), Field(std::int64_t{-9}),
                            Field(std::numeric_limits<std::int64_t>::min()),
                            Field(std::numeric_limits<std::int64_t>::max())};
    o.put_formatted("%d %d %d %d", fields, 4);
  });
  EXPECT_EQ(out, "0 -9 -9223372036854775808 9223372036854775807");
}

TEST(TextOutput, FlushesWhenItsBufferIsFull) {
  const std::string out = written_by([](transfer::TextOutput& o) {
    static const std::string lines(3 * transfer::kOutputBufferSize, '\n');
    o.put(lines.data(), lines.size());
  });
  EXPECT_EQ(out.size(), 6 * transfer::kOutputBufferSize);
}

TEST(DecimalScan, FollowsTheStandardScanWithWrapping) {
  struct Case {
    const char* text;
    bool has_value;
    std::int64_t value;
  } const cases[] = {
      {"  \t+100", true, 100},
      {"-5", true, -5},
      {"12.9", true, 12},
      {"15s", true, 15},
      {"0x1F", true, 0},
      {"\v\f\r\n7", true, 7},
      {"+ 5", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"\xA0"
       "5",
       false, 0},
      {"-", false, 0},
      {"18446744073709551617", true, 1},  // wraps modulo 2^64
  };
  for (const Case& c : cases) {
    const auto scan = common::scan_decimal(c.text);
    EXPECT_EQ(scan.has_value, c.has_value) << c.text;
    EXPECT_EQ(static_cast<std::int64_t>(scan.value), c.value) << c.text;
  }
}

}  // namespace
