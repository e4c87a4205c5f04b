/*
 * Checks the functions shared by xferout and xferin within one process, without a child program or
 * a socket. Tables pair an input with its expected result, and the input is added to the failure
 * message, so that a failing row can be found. The acknowledgement tests build the peer's bytes
 * with the encoders and feed them to the decoders, so the byte order is pinned separately first.
 * The text output tests write through a temporary file and read it back. The settings tests hand
 * each case's environment to the parser through one shared pointer, which has to be set before
 * every parse.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "connection.h"
#include "expected_lines.h"
#include "protocol.h"
#include "scan_decimal.h"
#include "settings.h"
#include "status_lines.h"
#include "text_output.h"

namespace {

using transfer::decode_ack;
using transfer::encode_ack;
using transfer::Field;
using transfer::throughput;

// The unit is 1000 bytes, not 1024: 102400 bytes in 2 seconds are 51200 per second, so 51.2. When
// start equals now the elapsed time is 0, and counting it as one second avoids a division by zero.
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

// A setting of n retries means n + 1 timeouts, starting at 200 ms, doubling, and held at 120 s.
// For 15 that is 200 x (2^10 - 1) = 204600 ms for the first ten and 6 x 120000 = 720000 ms for the
// rest, 924600 in all. The text carries the line feed that ends the setting. Text that is no count
// gives the default's result, and a sum too large for an int gives the largest int.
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
    // A null text is one of the cases, so the message needs a word in its place.
    EXPECT_EQ(transfer::stock_give_up_ms(c.text), c.expected_ms) << (c.text ? c.text : "null");
  }
}

TEST(Acknowledgement, RoundTripsMostSignificantByteFirst) {
  // The values with the top bit set would show a decoder that treats bytes as signed.
  for (const std::uint32_t count : {0u, 1u << 31, 0xFFFFFFFFu, 0x01020304u}) {
    const auto bytes = encode_ack(count);
    EXPECT_EQ(decode_ack(bytes.data()), count);
  }
  // A round trip also succeeds when both directions share the same wrong order, so the bytes
  // themselves are checked here.
  const auto bytes = encode_ack(0x01020304u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[3], 4);
  const auto wide = transfer::encode_wide_ack(0x0102030405060708u);
  EXPECT_EQ(std::vector<unsigned char>(wide.begin(), wide.end()),
            (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8}));
  // 1 << 32 is the smallest value that needs the high half of the eight bytes.
  for (const std::uint64_t count : {std::uint64_t{0}, ~std::uint64_t{0}, std::uint64_t{1} << 32})
    EXPECT_EQ(transfer::decode_wide_ack(transfer::encode_wide_ack(count).data()), count);
}

// A 4-byte count carries a position modulo 2^32, counted from the start of the file or from the
// offset where sending began. The position found must lie from settled to sent, both included.
// With settled 100 below 4 GiB and sent 100 above it, a count of 50 is behind as it stands, but 4
// GiB + 50 fits; 101 would be one past what was sent.
TEST(Acknowledgement, UnwrapsCountsAgainstWhatWasSent) {
  constexpr std::uint64_t k4G = std::uint64_t{1} << 32;
  // Lies above every sent value in the table, so it cannot be mistaken for an expected position.
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  struct Case {
    std::uint32_t count;
    // The last two rows differ in settled. 2048 from the start gives 3 x 4 GiB + 2048, which fits
    // and is smaller than the reading from the offset, 7 bytes further on. In the last row 2041
    // from the start is 7 bytes behind settled, so only the reading from the offset, 7 + 2041 =
    // 2048, remains.
    std::uint64_t offset, settled, sent;
    std::uint64_t expected;  // kNone: the count stands for no byte in range
  } const cases[] = {
      {2048, 0, 0, 4096, 2048},
      {4096, 0, 0, 4096, 4096},
      {0, 0, 0, 4096, 0},
      {4097, 0, 0, 4096, kNone},     // more than was sent
      {1000, 0, 2048, 4096, kNone},  // behind the settled count
      {50, 0, k4G - 100, k4G + 100, k4G + 50},
      {0xFFFFFFCEu, 0, k4G - 100, k4G + 100, k4G - 50},
      {101, 0, k4G - 100, k4G + 100, kNone},
      {50, 0, 5 * k4G - 100, 5 * k4G + 100, 5 * k4G + 50},
      {12048, 10000, 10000, 14096, 12048},  // from the start of the file
      {2048, 10000, 10000, 14096, 12048},   // from the offset
      {5000, 10000, 10000, 14096, kNone},
      {1000, 100, 100, 5000, 1000},  // both readings fit: the smaller, from the start
      {2048, 3 * k4G + 7, 3 * k4G + 7, 3 * k4G + 4096, 3 * k4G + 2048},
      {2041, 3 * k4G + 7, 3 * k4G + 2048, 3 * k4G + 4096, 3 * k4G + 2048},
  };
  for (const Case& c : cases) {
    // The result is empty when neither reading fits; value_or turns that into kNone so that one
    // comparison serves all rows.
    const auto position = transfer::acknowledged_position(c.count, c.offset, c.settled, c.sent);
    EXPECT_EQ(position.value_or(kNone), c.expected)
        << c.count << " offset " << c.offset << " settled " << c.settled << " sent " << c.sent;
  }
  // stop-and-wait takes only the count of everything, either way
  EXPECT_TRUE(transfer::acknowledges(2049, 1, 2049));
  // With offset 1, the count 2048 stands for 1 + 2048 = 2049, which is all that was sent; 2047
  // falls one short by that reading and two by the other.
  EXPECT_TRUE(transfer::acknowledges(2048, 1, 2049));
  EXPECT_FALSE(transfer::acknowledges(2047, 1, 2049));
  // Only the low 32 bits of the position reach the peer's count, so 0x10 acknowledges 4 GiB +
  // 0x10.
  EXPECT_TRUE(transfer::acknowledges(0x10, 0, k4G + 0x10));
}

// Counts as a peer sends them, 4 or 8 bytes, most significant first.
std::string word(std::uint32_t count) {
  const auto bytes = encode_ack(count);
  return std::string(bytes.begin(), bytes.end());
}
std::string wide(std::uint64_t count) {
  const auto bytes = transfer::encode_wide_ack(count);
  return std::string(bytes.begin(), bytes.end());
}
// The width is part of the text, so "4:2048" and "8:2048" compare as different, and a failure
// prints both in readable form.
std::string c4(std::uint64_t value) {
  return "4:" + std::to_string(value);
}
std::string c8(std::uint64_t value) {
  return "8:" + std::to_string(value);
}

// The counts that the bytes make, taken one by one, and the held word at the end of a wait.
std::vector<std::string> counts_taken(const std::string& bytes, std::uint64_t offset,
                                      std::uint64_t sent, bool stop_and_wait, bool wait_ends) {
  // One stream serves all the bytes, because a partly read word, a held word and the width already
  // found have to survive from one byte to the next.
  transfer::AckStream stream;
  std::vector<std::string> taken;
  const auto note = [&](const transfer::PeerCount& count) {
    taken.push_back(count.wide ? c8(count.value) : c4(count.value));
  };
  for (const char byte : bytes) {
    // One byte can complete two counts: when the second word shows that the held one was no high
    // word, both come out together as 4-byte counts.
    transfer::PeerCount counts[2];
    const int complete = transfer::take_ack_byte(&stream, static_cast<unsigned char>(byte), offset,
                                                 sent, stop_and_wait, counts);
    for (int i = 0; i < complete; ++i) note(counts[i]);
  }
  if (wait_ends) {
    // Gives a count only for a complete word that is held alone. In the case with six bytes, two
    // bytes of the second word have arrived, and nothing is taken.
    if (const auto held = transfer::take_held_word(&stream)) note(*held);
  }
  return taken;
}

// The first count shows the width: a first word that can be no high word of a position sent is a
// 4-byte count; one that can is held until the next word, which decides; the end of a wait reads
// it as a 4-byte count. 8-byte counts that no receiver sends turn the reading back to 4 bytes.
TEST(Acknowledgement, FirstCountShowsTheWidth) {
  // The boundary matters because the low word of 4 GiB is 0, which is also the high word of every
  // position below 4 GiB. A first word of 0 can therefore mean "all 4 GiB" in 4 bytes or begin an
  // 8-byte count.
  constexpr std::uint64_t k4G = std::uint64_t{1} << 32;
  constexpr bool kStopAndWait = true, kSendAhead = false, kWaitEnds = true, kMore = false;
  struct Case {
    const char* what;
    // The range decides between the readings. An 8-byte count is accepted at the start only past
    // the offset and not past sent: wide(10000) with both at 10000 is read as the two words 0 and
    // 10000, and wide(4097) with 4096 sent as 0 and 4097.
    std::uint64_t offset, sent;
    // In stop-and-wait a first word that already acknowledges the whole block is taken at once.
    // With sent at 4 GiB, the word 0 does so, and the word after it, 0xFFFFFFCE, comes out as
    // another 4-byte count. With send-ahead the same bytes are held and joined to 4 GiB - 50.
    bool stop_and_wait, wait_ends;
    std::string bytes;
    // After an 8-byte count the later ones must not go backwards or beyond sent. In wide(3000) +
    // wide(2000) the second one does, so its words come out as 0 and 2000, and the following
    // word(3500) is read in 4 bytes as well.
    std::vector<std::string> counts;
  } const cases[] = {
      {"4 bytes below 4 GiB",
       0,
       4096,
       kSendAhead,
       kMore,
       word(2048) + word(4096),
       {c4(2048), c4(4096)}},
      {"8 bytes below 4 GiB, two in one read",
       0,
       4096,
       kSendAhead,
       kMore,
       wide(2048) + wide(4096),
       {c8(2048), c8(4096)}},
      {"8 bytes past 4 GiB, the high word also one byte from the offset",
       k4G + 100,
       k4G + 4196,
       kStopAndWait,
       kMore,
       wide(k4G + 2148),
       {c8(k4G + 2148)}},
      {"8 bytes of part of a file that ends on 4 GiB",
       k4G - 100,
       k4G,
       kSendAhead,
       kMore,
       wide(k4G - 50),
       {c8(k4G - 50)}},
      {"the same in stop-and-wait: the block goes on the first word",
       k4G - 100,
       k4G,
       kStopAndWait,
       kMore,
       wide(k4G - 50),
       {c4(0), c4(0xFFFFFFCE)}},
      {"4 bytes, 0 on 4 GiB at the end of a block",
       k4G - 100,
       k4G,
       kStopAndWait,
       kMore,
       word(0),
       {c4(0)}},
      {"4 bytes, 0 on 4 GiB with more sent: the next count decides",
       k4G - 100,
       k4G + 4000,
       kSendAhead,
       kMore,
       word(0) + word(2048),
       {c4(0), c4(2048)}},
      {"4 bytes, 0 on 4 GiB and the wait ends",
       k4G - 100,
       k4G,
       kSendAhead,
       kWaitEnds,
       word(0),
       {c4(0)}},
      {"a wait ends within the second word",
       0,
       4096,
       kSendAhead,
       kWaitEnds,
       wide(2048).substr(0, 6),
       {}},
      {"4 bytes, no high word", 0, 4096, kSendAhead, kMore, word(0xFFFFFFFF), {c4(0xFFFFFFFF)}},
      {"eight zero bytes count no byte", 0, 4096, kSendAhead, kMore, wide(0), {c4(0), c4(0)}},
      {"8 bytes beyond what was sent", 0, 4096, kSendAhead, kMore, wide(4097), {c4(0), c4(4097)}},
      {"8 bytes, then one behind, then 4 bytes",
       0,
       4096,
       kSendAhead,
       kMore,
       wide(3000) + wide(2000) + word(3500),
       {c8(3000), c4(0), c4(2000), c4(3500)}},
      {"8 bytes, then one beyond what was sent",
       0,
       4096,
       kSendAhead,
       kMore,
       wide(3000) + wide(5000),
       {c8(3000), c4(0), c4(5000)}},
      {"nothing sent, a resume from the end",
       10000,
       10000,
       kStopAndWait,
       kMore,
       wide(10000),
       {c4(0), c4(10000)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(counts_taken(c.bytes, c.offset, c.sent, c.stop_and_wait, c.wait_ends), c.counts)
        << c.what;
  }
  // a reader asks for no byte past the word it completes
  transfer::AckStream stream;
  transfer::PeerCount counts[2];
  // At the start the width is unknown, so only one word is asked for; a request for eight bytes
  // could wait for a second half that a 4-byte peer never sends.
  EXPECT_EQ(transfer::ack_bytes_wanted(stream), 4u);
  for (const char byte : wide(2048).substr(0, 6))
    transfer::take_ack_byte(&stream, static_cast<unsigned char>(byte), 0, 4096, false, counts);
  // Six bytes are a held word of 0 and half of the next word, which leaves two.
  EXPECT_EQ(transfer::ack_bytes_wanted(stream), 2u);
  // The first two bytes complete 2048 as an 8-byte count and so settle the width. The next three
  // belong to a count of eight, which leaves 8 - 3 = 5.
  for (const char byte : wide(2048).substr(6) + wide(4096).substr(0, 3))
    transfer::take_ack_byte(&stream, static_cast<unsigned char>(byte), 0, 4096, false, counts);
  EXPECT_EQ(transfer::ack_bytes_wanted(stream), 5u);
  // an 8-byte count stands for itself, between the settled count and what was sent
  EXPECT_EQ(transfer::count_position({k4G + 5, true}, 0, k4G, k4G + 10), k4G + 5);
  // One byte behind the settled count here, and one byte beyond what was sent in the next check;
  // both ends of the range itself are allowed by the 4-byte reading above.
  EXPECT_FALSE(transfer::count_position({k4G - 1, true}, 0, k4G, k4G + 10));
  EXPECT_FALSE(transfer::count_position({k4G + 11, true}, 0, k4G, k4G + 10));
}

// Reads back what a TextOutput attached to a regular file wrote.
std::string written_by(void (*write)(transfer::TextOutput&)) {
  char name[] = "/tmp/dcc-text-XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  // A second descriptor has its own file position, so reading starts at 0 however far the writer
  // has got.
  const int reader = open(name, O_RDONLY);
  // The name can go once both descriptors are open; the data stay until the last of them is
  // closed, and no file is left behind.
  unlink(name);
  // The object is shared by all calls, so each call has to attach its own descriptor first and
  // close it at the end.
  static transfer::TextOutput output;
  output.attach(fd);
  write(output);
  // Has to come before the reading, since text may still be waiting in the buffer.
  output.close();
  std::string all;
  char chunk[65536];
  ssize_t n;
  while ((n = read(reader, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(n));
  close(reader);
  return all;
}

TEST(TextOutput, TurnsEveryLineFeedIntoCarriageReturnLineFeed) {
  // The six bytes hold three line feeds, and each gets its own carriage return. One that already
  // follows a carriage return is no exception: "\r\n" becomes "\r\r\n".
  const std::string out = written_by([](transfer::TextOutput& o) { o.put("a\nb\r\n\n", 6); });
  EXPECT_EQ(out, "a\r\nb\r\r\n\r\n");
}

TEST(TextOutput, CopiesTextFieldsUnchangedHoweverLong) {
  // Static because written_by takes a plain function pointer, and a lambda that captures a local
  // does not convert to one.
  static const std::string long_text(100000, 'x');
  const std::string out = written_by([](transfer::TextOutput& o) {
    // The second field looks like a format itself. Its conversions must come out as text, and must
    // not use up the fields that follow.
    const Field fields[] = {Field(std::int64_t{-42}), Field("%s %d %n %%"),
                            Field(long_text.c_str()), Field(1.5)};
    o.put_formatted("%d [%s] %s %f 100%%\n", fields, 4);
  });
  EXPECT_EQ(out, "-42 [%s %d %n %%] " + long_text + " 1.500000 100%\r\n");
}

TEST(TextOutput, PrintsIntegersOverTheirWholeRange) {
  const std::string out = written_by([](transfer::TextOutput& o) {
    // The smallest value is the hard one: its magnitude, 9223372036854775808, does not fit the
    // signed type, so it cannot simply be negated and printed.
    const Field fields[] = {Field(std::int64_t{0}), Field(std::int64_t{-9}),
                            Field(std::numeric_limits<std::int64_t>::min()),
                            Field(std::numeric_limits<std::int64_t>::max())};
    o.put_formatted("%d %d %d %d", fields, 4);
  });
  EXPECT_EQ(out, "0 -9 -9223372036854775808 9223372036854775807");
}

TEST(TextOutput, FlushesWhenItsBufferIsFull) {
  const std::string out = written_by([](transfer::TextOutput& o) {
    // Every byte is a line feed and doubles, so three buffers of input make six of output. A byte
    // lost or repeated at a flush would change the size.
    static const std::string lines(3 * transfer::kOutputBufferSize, '\n');
    o.put(lines.data(), lines.size());
  });
  EXPECT_EQ(out.size(), 6 * transfer::kOutputBufferSize);
}

// Skips white space, takes one optional sign and reads digits up to the first other character, so
// "0x1F" gives 0 and "12.9" gives 12. Without a digit directly after the sign there is no value.
// The text 18446744073709551617 is 2^64 + 1 and wraps to 1.
TEST(DecimalScan, FollowsTheStandardScanWithWrapping) {
  struct Case {
    // The case with byte 0xA0 is written as two literals because a hex escape takes in all hex
    // digits that follow, the 5 included.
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
    // Checked without a value too: the result is then 0.
    EXPECT_EQ(static_cast<std::int64_t>(scan.value), c.value) << c.text;
  }
}

}  // namespace

namespace matching {

using transfer::match_status;

// Printed lines read back against their formats: texts that hold the format's own words still
// split where the printer put them, and near misses are refused.
TEST(StatusMatch, ReadsPrintedLinesBackAndRefusesNearMisses) {
  namespace s = transfer::sender_lines;
  namespace r = transfer::receiver_lines;
  // A text field may contain the words that separate fields. In "/a to b to c" the split falls at
  // the last " to ", which gives the path "/a to b" and the peer "c". Numbers must be whole: "3x",
  // ".5" and a rate without decimals are refused, and so are an empty peer and a trailing space.
  struct Case {
    const char* format;
    // Given without its line ending, although the format may end in a line feed, as in "100%%
    // %d\n".
    std::string line;
    std::vector<std::string> fields;  // empty: no match
  } const cases[] = {
      {s::kAnnouncement.text, "40001 4242", {"40001", "4242"}},
      {s::kProgress.text, "5 DCC Send progress to bob 30", {"5", "bob", "30"}},
      {s::kWriteError.text, "7 DCCError Send /a to b to c: Write error.", {"7", "/a to b", "c"}},
      {s::kCompleted.text,
       "7 DCC Send /x completed. 1 Kbytes/sec to bob completed. 12.500000 Kbytes/sec",
       {"7", "/x completed. 1 Kbytes/sec", "bob", "12.500000"}},
      {r::kConnectionFailed.text,
       "9 DCCError Get /dl/x from bob connection failed -1.",
       {"9", "/dl/x", "bob", "-1"}},
      {"100%% %d\n", "100% 3", {"3"}},
      {s::kProgress.text, "5 DCC Send progress to bob", {}},
      {s::kProgress.text, "5 DCC Send progress to bob 3x", {}},
      {s::kProgress.text, "x DCC Send progress to bob 3", {}},
      {s::kProgress.text, "5 DCC Send progress to  3", {}},
      {s::kCompleted.text, "7 DCC Send /x to bob completed. 12 Kbytes/sec", {}},
      {s::kCompleted.text, "7 DCC Send /x to bob completed. .5 Kbytes/sec", {}},
      {s::kAnnouncement.text, "40001 4242 ", {}},
      {s::kAnnouncement.text, "", {}},
  };
  for (const Case& c : cases) {
    std::string_view fields[transfer::kMaxFields];
    const int count = match_status(c.format, c.line, fields);
    if (c.fields.empty()) {
      EXPECT_EQ(count, -1) << c.line;
      continue;
    }
    // Has to stop the test on a wrong count, because the loop below reads as many fields as were
    // expected.
    ASSERT_EQ(count, static_cast<int>(c.fields.size())) << c.line;
    for (std::size_t i = 0; i < c.fields.size(); ++i) EXPECT_EQ(fields[i], c.fields[i]) << c.line;
  }
}

// Every line as chat clients parse it, letter by letter: the process tests build their expected
// lines from the format table, so this is where a changed word shows.
TEST(StatusLines, ReadAsChatClientsParseThem) {
  namespace out = testing_support::xferout_line;
  namespace in = testing_support::xferin_line;
  struct Case {
    // The endings are part of the check: xferout's completed line has none, while xferin's ends in
    // "\r\n". The progress value 4294967303 is 2^32 + 7 and would print as 7 if it were cut to 32
    // bits.
    std::string built, literal;
  } const cases[] = {
      {out::announcement("41237", "5120"), "41237 5120\r\n"},
      {out::waiting("5120", "bob"), "5120 DCC Send accept to bob established.\r\n"},
      {out::accept_failed("5120", "/f", "bob", 110),
       "5120 DCCError Send /f to bob: Accept error 110.\r\n"},
      {out::connected("5120", "bob"), "5120 DCC Send connection to bob established.\r\n"},
      {out::cannot_read_file("5120", "/f", "bob"),
       "5120 DCCError Send /f to bob: Cannot read file.\r\n"},
      {out::progress("5120", "bob", 10), "5120 DCC Send progress to bob 10\r\n"},
      {out::write_error("5120", "/f", "bob"), "5120 DCCError Send /f to bob: Write error.\r\n"},
      {out::read_error("5120", "/f", "bob"), "5120 DCC Send /f to bob: Read error.\r\n"},
      {out::completed("5120", "/f", "bob", 12.345),
       "5120 DCC Send /f to bob completed. 12.345000 Kbytes/sec"},
      {in::announcement("6001"), "6001\r\n"},
      {in::listening("41240", "6001"), "41240 6001\r\n"},
      {in::connection_failed("6001", "/o", "ann", 111),
       "6001 DCCError Get /o from ann connection failed 111.\r\n"},
      {in::connected("6001", "ann"), "6001 DCC Get connection to ann established.\r\n"},
      {in::progress("6001", "ann", 4294967303), "6001 DCC Get progress to ann 4294967303\r\n"},
      {in::cannot_create("6001", "/o", "ann"),
       "6001 DCCError Get: /o from ann Cannot create output file.\r\n"},
      {in::write_error_on_output("6001", "/o", "ann"),
       "6001 DCCError Get: /o from ann Write error on output.\r\n"},
      {in::write_error_on_transfer("6001", "/o", "ann"),
       "6001 DCCError Get: /o from ann Write error on transfer.\r\n"},
      {in::completed("6001", "/o", "ann", 0),
       "6001 DCC Get: /o from ann completed. 0.000000 Kbytes/sec\r\n"},
      // fields are copied as they stand, conversions in them too
      {out::progress("1", "%s%d%%", 20), "1 DCC Send progress to %s%d%% 20\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, c.literal);
}

}  // namespace matching

namespace settings {

// Shared state between a test and lookup, which receives nothing but a name. It must point to a
// terminated list before a parser runs, as lookup reads through it without a null check.
const char* const* variables = nullptr;  // NAME=VALUE pairs of the case at hand, ending in nullptr

const char* lookup(const char* name) {
  // With the "=" in the prefix only the full name matches; a name that merely begins another one
  // does not.
  const std::string prefix = std::string(name) + "=";
  for (const char* const* v = variables; *v != nullptr; ++v) {
    // Points into the pair's own text, so it is valid only as long as that text. A variable set to
    // nothing gives "", and an unset one gives nullptr; the parsers treat both as the default.
    if (std::string_view(*v).starts_with(prefix)) return *v + prefix.size();
  }
  return nullptr;
}

// Every knob takes a plain decimal count (or a port range); unset or empty is the default, and
// anything else is refused with the line that names the variable.
TEST(Settings, TakePlainValuesAndNameTheFirstMalformedOne) {
  namespace s = transfer::sender_lines;
  struct Case {
    std::vector<const char*> environment;
    // Null where the values are accepted; the numbers after it are compared only then.
    const char* error;
    // The rows sit on the limits: 1073741824 is the largest send-ahead taken, and an offset of
    // 2^63 is refused. 18446744073709551616 is 2^64, which would pass as 0 if the digits were
    // allowed to wrap.
    std::uint64_t send_ahead, offset;
    std::uint16_t low, high;
  } const cases[] = {
      {{}, nullptr, 0, 0, 0, 0},
      {{"XFEROUT_SEND_AHEAD=", "XFEROUT_PORTS=", "XFEROUT_OFFSET="}, nullptr, 0, 0, 0, 0},
      {{"XFEROUT_SEND_AHEAD=0"}, nullptr, 0, 0, 0, 0},
      {{"XFEROUT_SEND_AHEAD=1073741824", "XFEROUT_PORTS=5000-5009", "XFEROUT_OFFSET=4294967297"},
       nullptr,
       1073741824,
       4294967297,
       5000,
       5009},
      {{"XFEROUT_PORTS=7-7"}, nullptr, 0, 0, 7, 7},
      {{"XFEROUT_SEND_AHEAD=1073741825"}, s::kBadSendAhead, 0, 0, 0, 0},
      {{"XFEROUT_SEND_AHEAD=18446744073709551616"}, s::kBadSendAhead, 0, 0, 0, 0},
      {{"XFEROUT_SEND_AHEAD=8M"}, s::kBadSendAhead, 0, 0, 0, 0},
      {{"XFEROUT_SEND_AHEAD=-1"}, s::kBadSendAhead, 0, 0, 0, 0},
      {{"XFEROUT_SEND_AHEAD=+1"}, s::kBadSendAhead, 0, 0, 0, 0},
      {{"XFEROUT_SEND_AHEAD= 1"}, s::kBadSendAhead, 0, 0, 0, 0},
      {{"XFEROUT_PORTS=5000"}, s::kBadPorts, 0, 0, 0, 0},
      {{"XFEROUT_PORTS=0-10"}, s::kBadPorts, 0, 0, 0, 0},
      {{"XFEROUT_PORTS=10-9"}, s::kBadPorts, 0, 0, 0, 0},
      {{"XFEROUT_PORTS=1-65536"}, s::kBadPorts, 0, 0, 0, 0},
      {{"XFEROUT_PORTS=1-2-3"}, s::kBadPorts, 0, 0, 0, 0},
      {{"XFEROUT_OFFSET=9223372036854775808"}, s::kBadOffset, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<const char*> environment = c.environment;
    // Ends the list for lookup. The pointer is taken after this, since push_back may move the
    // elements.
    environment.push_back(nullptr);
    variables = environment.data();
    transfer::SenderSettings got;
    const char* error = transfer::parse_sender_settings(lookup, &got);
    const std::string what = environment.empty() || !environment[0] ? "(none)" : environment[0];
    // EXPECT_STREQ treats two null pointers as equal, so this line also checks that good values
    // give no error.
    EXPECT_STREQ(error, c.error) << what;
    if (error != nullptr) continue;
    EXPECT_EQ(got.send_ahead, c.send_ahead) << what;
    // No row sets the offset to an explicit 0, so a nonzero expected offset is enough to tell
    // whether one was given.
    EXPECT_EQ(got.sends_from_offset, c.offset != 0) << what;
    EXPECT_EQ(got.offset, c.offset) << what;
    EXPECT_EQ(got.ports.low, c.low) << what;
    EXPECT_EQ(got.ports.high, c.high) << what;
  }
  const char* const resume[] = {"XFERIN_RESUME=12x", nullptr};
  variables = resume;
  transfer::ReceiverSettings receiver;
  EXPECT_STREQ(transfer::parse_receiver_settings(lookup, &receiver),
               transfer::receiver_lines::kBadResume);
  struct ReadCase {
    std::vector<const char*> environment;
    const char* error;
    // The default, 4096, is also the smallest size taken here, as 4095 is refused. The 0 in the
    // refused rows is never compared.
    std::uint64_t read_bytes;
  } const read_cases[] = {
      {{}, nullptr, 4096},
      {{"XFERIN_READ_BYTES="}, nullptr, 4096},
      {{"XFERIN_READ_BYTES=4096"}, nullptr, 4096},
      {{"XFERIN_READ_BYTES=1048576", "XFERIN_RESUME=7"}, nullptr, 1048576},
      {{"XFERIN_READ_BYTES=4095"}, transfer::receiver_lines::kBadReadBytes, 0},
      // the first malformed variable in the usage line's order is the one named
      {{"XFERIN_READ_BYTES=1", "XFERIN_RESUME=x"}, transfer::receiver_lines::kBadResume, 0},
  };
  for (const ReadCase& c : read_cases) {
    std::vector<const char*> environment = c.environment;
    environment.push_back(nullptr);
    variables = environment.data();
    transfer::ReceiverSettings got;
    const char* error = transfer::parse_receiver_settings(lookup, &got);
    const std::string what = environment[0] ? environment[0] : "(none)";
    EXPECT_STREQ(error, c.error) << what;
    if (error != nullptr) continue;
    EXPECT_EQ(got.read_bytes, c.read_bytes) << what;
  }
}

// The receiver's address as the connect will take it: family, address and port; and the
// listening receiver's range.
TEST(Settings, ReadTheAddressToConnectToAndThePortsToListenOn) {
  struct Case {
    std::vector<const char*> environment;
    const char* error;
    std::string address;  // as inet_ntop writes it; "" for none
    std::uint16_t port;
  } const cases[] = {
      {{}, nullptr, "", 0},
      {{"XFEROUT_CONNECT=", "XFEROUT_IPV6="}, nullptr, "", 0},
      {{"XFEROUT_CONNECT=192.0.2.7:41237"}, nullptr, "192.0.2.7", 41237},
      {{"XFEROUT_CONNECT=255.255.255.255:1"}, nullptr, "255.255.255.255", 1},
      {{"XFEROUT_CONNECT=10.0.0.1:65535", "XFEROUT_IPV6=1"}, nullptr, "10.0.0.1", 65535},
      {{"XFEROUT_CONNECT=[2001:db8::5]:7", "XFEROUT_IPV6=1"}, nullptr, "2001:db8::5", 7},
      {{"XFEROUT_CONNECT=[::ffff:192.0.2.7]:7", "XFEROUT_IPV6=1"}, nullptr, "::ffff:192.0.2.7", 7},
      // brackets need XFEROUT_IPV6=1
      {{"XFEROUT_CONNECT=[::1]:7", "XFEROUT_IPV6=0"}, transfer::sender_lines::kBadConnect, "", 0},
  };
  for (const Case& c : cases) {
    std::vector<const char*> environment = c.environment;
    environment.push_back(nullptr);
    variables = environment.data();
    transfer::SenderSettings got;
    const char* error = transfer::parse_sender_settings(lookup, &got);
    const std::string what = environment[0] ? environment[0] : "(none)";
    // Starts empty and stays so when no address is set, which matches the "" in the table.
    char text[INET6_ADDRSTRLEN] = "";
    std::uint16_t port = 0;
    if (got.connect.length == sizeof(sockaddr_in)) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&got.connect.address);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      // The port is stored in network byte order, ready for connect, and has to be turned back for
      // the comparison.
      port = ntohs(v4->sin_port);
    } else if (got.connect.length == sizeof(sockaddr_in6)) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&got.connect.address);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    EXPECT_STREQ(error, c.error) << what;
    if (error != nullptr) continue;
    EXPECT_EQ(text, c.address) << what;
    EXPECT_EQ(port, c.port) << what;
  }
  struct ListenCase {
    const char* environment;
    // Needed beside the range, because "off" and "any port" both have the range 0 to 0: an empty
    // value does not listen, and 0 does.
    bool listens;
    std::uint16_t low, high;
  } const listen_cases[] = {
      {"XFERIN_LISTEN=", false, 0, 0},
      {"XFERIN_LISTEN=0", true, 0, 0},
      {"XFERIN_LISTEN=40100-40109", true, 40100, 40109},
      {"XFERIN_LISTEN=1-65535", true, 1, 65535},
  };
  for (const ListenCase& c : listen_cases) {
    // Lives for one turn of the loop only, so the shared pointer is set again in each turn before
    // parsing.
    const char* const environment[] = {c.environment, "XFERIN_IPV6=1", nullptr};
    variables = environment;
    transfer::ReceiverSettings got;
    EXPECT_EQ(transfer::parse_receiver_settings(lookup, &got), nullptr) << c.environment;
    EXPECT_EQ(got.listens, c.listens) << c.environment;
    EXPECT_EQ(got.listen_ports.low, c.low) << c.environment;
    EXPECT_EQ(got.listen_ports.high, c.high) << c.environment;
    EXPECT_TRUE(got.ipv6);
  }
}

}  // namespace settings

namespace cadence {

// The bytes behind each progress value, as iidcc reads them back: a line after every
// (blocks + 1) / 10 + 1 blocks, where blocks counts the file's whole blocks.
TEST(ProgressCadence, NamesTheBytesSentAtEachValue) {
  // With blocks of 2048 bytes, 18432 bytes are 9 blocks, and (9 + 1) / 10 + 1 = 2 blocks lie
  // between lines. The value 40 is the fourth line: 4 x 2 x 2048 = 16384. The value 50 would give
  // 20480 and is cut to the file's size.
  struct Case {
    std::int64_t value;
    // 1000000 bytes hold 488 whole blocks, so a line comes every 489 / 10 + 1 = 49 blocks, and 90
    // means 9 x 49 x 2048 = 903168 bytes. A value of 5 is below the first line and counts as 0
    // bytes.
    std::uint64_t size, bytes;
  } const cases[] = {
      {10, 18432, 4096},  // 9 whole blocks: a line every 2 blocks, as xferout counts
      {40, 18432, 16384}, {50, 18432, 18432},    {10, 16384, 2048},       {10, 0, 0},
      {10, 1, 1},         {90, 1000000, 903168}, {100, 1000000, 1000000}, {5, 1000000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transfer::bytes_sent_at_progress(c.value, c.size), c.bytes)
        << c.value << " of " << c.size;
  }
}

}  // namespace cadence
