// xferout with XFEROUT_SEND_AHEAD and XFEROUT_OFFSET, against scripted fake receivers: the same
// lines as stop-and-wait gives the same peer, and the bytes from the offset; receivers that count
// in 8 bytes, in both modes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fake_peer.h"
#include "program_runs.h"
#include "status_lines.h"

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;
using transfer::sender_lines::kBadProgress;

const std::string kWindow = "XFEROUT_SEND_AHEAD=1048576";

ChildOptions with(std::vector<std::string> variables) {
  ChildOptions options;
  options.environment = std::move(variables);
  return options;
}

// The lines of a run with its PID and port written as P and N, and the throughput figure cut
// off when `keep_rate` is false, so that runs can be compared whole.
std::vector<std::string> normalized(const SenderRun& run, bool keep_rate = true) {
  std::vector<std::string> lines;
  for (std::string line : run.lines) {
    for (const auto& [from, to] :
         {std::pair{run.port + " ", std::string("N ")}, std::pair{run.pid + " ", std::string("P ")},
          std::pair{" " + run.pid, std::string(" P")}}) {
      for (std::size_t at = line.find(from); at != std::string::npos; at = line.find(from))
        line.replace(at, from.size(), to);
    }
    const std::size_t rate = line.find(" completed. ");
    if (!keep_rate && rate != std::string::npos) line.erase(rate + 12);
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> expected_lines(const std::string& path, int first_value, int last_value,
                                        const std::string& rate) {
  std::vector<std::string> lines = {"N P\r\n", "P DCC Send accept to bob established.\r\n",
                                    "P DCC Send connection to bob established.\r\n"};
  for (int value = first_value; value <= last_value; value += 10)
    lines.push_back("P DCC Send progress to bob " + std::to_string(value) + "\r\n");
  lines.push_back("P DCC Send " + path + " to bob completed. " + rate);
  return lines;
}

class SendAhead : public ::testing::Test {
 protected:
  std::string make_file(const std::string& content, const std::string& name) {
    const std::string path = dir_.path(name);
    write_file(path, content);
    return path;
  }
  ScopedTempDir dir_;
};

TEST_F(SendAhead, PeersThatAcknowledgeGetTheLinesOfStopAndWait) {
  struct Case {
    std::size_t size;
    int lines;  // progress values 10 to 10 * lines
  } const cases[] = {{0, 0}, {1, 1}, {2048, 1}, {2049, 2}, {3 << 20, 9}};
  for (const Case& c : cases) {
    const std::string content = random_bytes(c.size);
    const std::string path = make_file(content, std::to_string(c.size));
    const SenderRun stop_and_wait =
        run_sender(path, "bob", [](Connection& peer) { return peer.read_acking_each_read(); });
    ASSERT_EQ(normalized(stop_and_wait, false), expected_lines(path, 10, 10 * c.lines, ""));
    const SenderRun run = run_sender(
        path, "bob", [&](Connection& peer) { return peer.read_acking_each_read(); },
        with({kWindow}));
    // the rate counts whole seconds: two runs of one file may take one second or two
    EXPECT_EQ(normalized(run, false), normalized(stop_and_wait, false)) << c.size << " bytes";
    EXPECT_TRUE(same_bytes(run.received, content));
    EXPECT_EQ(run.exit.status, 0);
  }
}

// The kernel takes a whole window into the socket buffers, so the file can end on our side long
// before the peer has taken it: only the peer's count of the whole file completes the run, and
// the progress lines claim no more than it counted.
TEST_F(SendAhead, RunCompletesOnlyOnceThePeerHasCountedTheWholeFile) {
  const auto takes_one_block = [](Connection& peer) {
    std::string got = peer.read_exactly(2048);
    peer.send_ack(2048);
    peer.close();
    return got;
  };
  struct Case {
    std::string label;
    std::size_t size;
    std::function<std::string(Connection&)> peer;
    std::string last_line;  // after the progress lines; P for the PID, F for the path
    int lines;              // progress values 10 to 10 * lines
    bool waits;             // the ten-second wait for the count ends the run
  } const cases[] = {
      {"takes one block, acknowledges it and closes", 100000, takes_one_block,
       "P DCCError Send F to bob: Write error.\r\n", 0, false},
      {"the same with a file of 1 MB", 1000000, takes_one_block,
       "P DCCError Send F to bob: Write error.\r\n", 0, false},
      {"takes all, counts one byte short each time", 30000,
       [](Connection& peer) { return peer.read_acking_every(1, 0xFFFFFFFF); },
       "P DCC Send F to bob: Read error.\r\n", 7, true},
      {"takes all, counts 48 of its 49 blocks", 100000,
       [](Connection& peer) {
         std::string got = peer.read_exactly(100000);
         peer.send_ack(98304);  // 48 blocks
         return got + peer.read_to_end();
       },
       "P DCC Send F to bob: Read error.\r\n", 9, true},
      {"takes all and closes without counting the end", 30000,
       [](Connection& peer) {
         std::string got = peer.read_exactly(30000);
         peer.send_ack(28672);
         peer.close();
         return got;
       },
       "P DCCError Send F to bob: Write error.\r\n", 7, false},
  };
  for (const Case& c : cases) {
    const std::string content = random_bytes(c.size);
    const std::string path = make_file(content, "offer.bin");
    const auto start = Clock::now();
    const SenderRun run = run_sender(path, "bob", c.peer, with({kWindow}));
    const auto took = Clock::now() - start;
    std::vector<std::string> expected = expected_lines(path, 10, 10 * c.lines, "");
    std::string last = c.last_line;
    last.replace(last.find(" F "), 3, " " + path + " ");
    expected.back() = last;
    EXPECT_EQ(normalized(run), expected) << c.label;
    EXPECT_EQ(run.exit.status, 1) << c.label;
    if (c.waits) {
      EXPECT_GE(took, 9500ms) << c.label;
    }
  }
}

TEST_F(SendAhead, KeepsTheWindowFullAndWaitsTenSecondsForAPeerThatNeverAcknowledges) {
  const std::string content = random_bytes(6000);
  const std::string path = make_file(content, "offer.bin");
  Clock::duration between_windows{};
  const SenderRun run = run_sender(
      path, "bob",
      [&](Connection& peer) {
        std::string got = peer.read_exactly(4096);  // two blocks with none acknowledged
        const auto first = Clock::now();
        got += peer.read_exactly(1);
        between_windows = Clock::now() - first;
        return got + peer.read_to_end();
      },
      with({"XFEROUT_SEND_AHEAD=4096"}));
  EXPECT_GE(between_windows, 9500ms);
  EXPECT_LT(between_windows, 11500ms);
  EXPECT_TRUE(same_bytes(run.received, content));
  // nothing was counted: no progress line, and no completion
  std::vector<std::string> expected = expected_lines(path, 10, 0, "");
  expected.back() = "P DCC Send " + path + " to bob: Read error.\r\n";
  EXPECT_EQ(normalized(run), expected);
  EXPECT_EQ(run.exit.status, 1);
}

TEST_F(SendAhead, CountsOfBytesNeverSentAreDropped) {
  const std::string content = random_bytes(2049);
  const std::string path = make_file(content, "offer.bin");
  const auto acks_too_much = [](Connection& peer) { return peer.read_acking_every(1, 1000); };
  const SenderRun stop_and_wait = run_sender(path, "bob", acks_too_much);
  EXPECT_EQ(normalized(stop_and_wait, false), expected_lines(path, 10, 20, ""));
  EXPECT_EQ(stop_and_wait.exit.status, 0);
  const auto start = Clock::now();
  const SenderRun run = run_sender(path, "bob", acks_too_much, with({kWindow}));
  EXPECT_GE(Clock::now() - start, 9500ms);  // the count never moved: the ten-second wait
  std::vector<std::string> expected = expected_lines(path, 10, 0, "");
  expected.back() = "P DCC Send " + path + " to bob: Read error.\r\n";
  EXPECT_EQ(normalized(run), expected);
  EXPECT_TRUE(same_bytes(run.received, content));
  EXPECT_EQ(run.exit.status, 1);
}

TEST_F(SendAhead, SendsFromTheOffsetAndTakesCountsFromTheStartOrFromTheOffset) {
  const std::string content = random_bytes(10000);
  const std::string path = make_file(content, "offer.bin");
  struct Case {
    std::string window;  // "" stop-and-wait
    std::size_t offset;
    bool from_start;  // the peer's counts include the offset
    int first_value;  // of the progress lines, which run to 50 for the whole file
  } const cases[] = {
      {"", 0, true, 10},           {"", 1, true, 10},        {"", 1, false, 10},
      {"", 2048, true, 20},        {"", 2048, false, 20},    {"", 2049, true, 20},
      {"", 2049, false, 20},       {"2048", 0, true, 10},    {"2048", 1, true, 10},
      {"2048", 2048, true, 20},    {"2048", 2049, true, 20}, {"2048", 2049, false, 20},
      {"1048576", 2049, true, 20},
  };
  for (const Case& c : cases) {
    std::vector<std::string> variables = {"XFEROUT_OFFSET=" + std::to_string(c.offset)};
    if (!c.window.empty()) variables.push_back("XFEROUT_SEND_AHEAD=" + c.window);
    const auto base = static_cast<std::uint32_t>(c.from_start ? c.offset : 0);
    const SenderRun run = run_sender(
        path, "bob", [&](Connection& peer) { return peer.read_acking_every(1, base); },
        with(variables));
    const std::string label = "window " + c.window + " offset " + std::to_string(c.offset) +
                              (c.from_start ? " counts from the start" : " counts from it");
    char rate[32];
    std::snprintf(rate, sizeof rate, "%f Kbytes/sec", static_cast<double>(10000 - c.offset) / 1000);
    EXPECT_EQ(normalized(run), expected_lines(path, c.first_value, 50, rate)) << label;
    EXPECT_TRUE(same_bytes(run.received, content.substr(c.offset))) << label;
    EXPECT_EQ(run.exit.status, 0) << label;
  }
}

// Below the window a count from the offset reads as a position short of the end; once the wait
// is over, the count of everything from the offset completes the run.
TEST_F(SendAhead, ReceiverThatCountsFromTheOffsetCompletesAfterTheWait) {
  const std::string content = random_bytes(10000);
  const std::string path = make_file(content, "offer.bin");
  const auto start = Clock::now();
  const SenderRun run = run_sender(
      path, "bob", [&](Connection& peer) { return peer.read_acking_every(1); },
      with({"XFEROUT_OFFSET=2049", kWindow}));
  EXPECT_GE(Clock::now() - start, 9500ms);
  EXPECT_EQ(normalized(run, false), expected_lines(path, 20, 50, ""));
  EXPECT_TRUE(same_bytes(run.received, content.substr(2049)));
  EXPECT_EQ(run.exit.status, 0);
}

TEST_F(SendAhead, OffsetAtTheEndSendsNothingAndWaitsForTheCountOfTheWholeFile) {
  const std::string path = make_file(random_bytes(10000), "offer.bin");
  for (const std::string window : {"", "1048576"}) {
    bool closed_before_the_count = true;
    const SenderRun run = run_sender(
        path, "bob",
        [&](Connection& peer) {
          closed_before_the_count = peer.readable_within(1000);
          peer.send_ack(10000);
          return peer.read_to_end();
        },
        with({"XFEROUT_OFFSET=10000", "XFEROUT_SEND_AHEAD=" + window}));
    EXPECT_FALSE(closed_before_the_count) << window;
    EXPECT_EQ(run.received, "");
    EXPECT_EQ(normalized(run), expected_lines(path, 10, 0, "0.000000 Kbytes/sec")) << window;
    EXPECT_EQ(run.exit.status, 0);
  }
}

// Receivers that count in 8 bytes get what 4-byte ones get, in both modes: every line, the bytes.
TEST_F(SendAhead, ReceiverCountingInEightBytesGetsTheLinesOfAFourByteOne) {
  struct Case {
    std::size_t size, offset;
    int first_value, lines;  // progress values first_value to 10 * lines
  } const cases[] = {{1, 0, 10, 1}, {2049, 0, 10, 2}, {3 << 20, 0, 10, 9}, {10000, 2049, 20, 5}};
  for (const Case& c : cases) {
    const std::string content = random_bytes(c.size);
    const std::string path = make_file(content, std::to_string(c.size));
    for (const std::string window : {"", "1048576"}) {
      const std::string label =
          std::to_string(c.size) + " bytes from " + std::to_string(c.offset) + " window " + window;
      const SenderRun run = run_sender(
          path, "bob", [&](Connection& peer) { return peer.read_acking_wide(c.offset); },
          with({"XFEROUT_SEND_AHEAD=" + window, "XFEROUT_OFFSET=" + std::to_string(c.offset)}));
      EXPECT_EQ(normalized(run, false), expected_lines(path, c.first_value, 10 * c.lines, ""))
          << label;
      EXPECT_TRUE(same_bytes(run.received, content.substr(c.offset))) << label;
      EXPECT_EQ(run.exit.status, 0) << label;
    }
  }
}

constexpr std::uint64_t k4G = std::uint64_t{1} << 32;

// A sparse FILE of `size` bytes whose last 8 are a marker.
std::string make_sparse_file(const std::string& path, std::uint64_t size) {
  write_file(path, "");
  const std::string marker = "the end!";
  const int fd = open(path.c_str(), O_WRONLY);
  EXPECT_EQ(pwrite(fd, marker.data(), marker.size(), static_cast<off_t>(size - marker.size())),
            static_cast<ssize_t>(marker.size()));
  close(fd);
  return marker;
}

// Sent from near 2^32, so that little data moves, a sparse file of just over 4 GiB is counted to
// its end by receivers of either width, from below 4 GiB and from past it: the run completes
// without waiting out an acknowledgement (the cadence of such a file has no step in this part).
TEST_F(SendAhead, CountsOfEitherWidthAreTakenAcross4GiB) {
  constexpr std::uint64_t kSize = k4G + (1 << 20);
  const std::string path = dir_.path("large.bin");
  const std::string marker = make_sparse_file(path, kSize);
  struct Case {
    std::string label;
    std::uint64_t offset;
    std::string window;
    std::size_t ack_bytes;
    bool from_start;  // counts of a 4-byte receiver include the offset
  } const cases[] = {
      {"8 bytes, stop-and-wait, from below 4 GiB", k4G - (1 << 20), "", 8, true},
      {"8 bytes, 4 GiB inside the window", k4G - (1 << 20), "8388608", 8, true},
      {"8 bytes, stop-and-wait, first block ends on 4 GiB", k4G - 100, "", 8, true},
      {"8 bytes, stop-and-wait, from past 4 GiB", k4G + 100, "", 8, true},
      {"8 bytes, send-ahead, from past 4 GiB", k4G + 100, "8388608", 8, true},
      {"4 bytes, stop-and-wait, first count 0 on 4 GiB", k4G - 100, "", 4, true},
      {"4 bytes, 4 GiB inside the window", k4G - (1 << 20), "8388608", 4, true},
      {"4 bytes from the offset, stop-and-wait, a first block of 1 byte", k4G + 2047, "", 4, false},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    const SenderRun run = run_sender(
        path, "bob",
        [&](Connection& peer) {
          if (c.ack_bytes == 8) return peer.read_acking_wide(c.offset);
          return peer.read_acking_every(1, static_cast<std::uint32_t>(c.from_start ? c.offset : 0));
        },
        with({"XFEROUT_OFFSET=" + std::to_string(c.offset), "XFEROUT_SEND_AHEAD=" + c.window}));
    EXPECT_LT(Clock::now() - start, 9s) << c.label;
    EXPECT_EQ(normalized(run, false), expected_lines(path, 10, 0, "")) << c.label;
    EXPECT_EQ(run.received.size(), kSize - c.offset) << c.label;
    EXPECT_TRUE(run.received.ends_with(marker)) << c.label;
    EXPECT_EQ(run.exit.status, 0) << c.label;
  }
}

// A file that ends on 4 GiB, with 4 GiB inside the window: an 8-byte receiver's count of part of
// the rest begins with four zero bytes, which read alone would count everything up to 2^32. It
// counts half and closes: the run fails.
TEST_F(SendAhead, HighWordOfAnEightByteCountIsNeverTakenForACountOf4GiB) {
  const std::string path = dir_.path("4GiB.bin");
  make_sparse_file(path, k4G);
  constexpr std::uint64_t kOffset = k4G - (1 << 20);
  const SenderRun run = run_sender(
      path, "bob",
      [&](Connection& peer) {
        std::string got = peer.read_exactly(1 << 20);
        peer.send_wide_ack(kOffset + (1 << 19));
        peer.close();
        return got;
      },
      with({"XFEROUT_OFFSET=" + std::to_string(kOffset), "XFEROUT_SEND_AHEAD=8388608"}));
  std::vector<std::string> expected = expected_lines(path, 10, 0, "");
  expected.back() = "P DCCError Send " + path + " to bob: Write error.\r\n";
  EXPECT_EQ(normalized(run), expected);
  EXPECT_EQ(run.received.size(), std::size_t{1} << 20);
  EXPECT_EQ(run.exit.status, 1);
}

// Every progress value (a position in the file) of a run with XFEROUT_PROGRESS.
std::vector<std::uint64_t> progress_positions(const SenderRun& run) {
  std::vector<std::uint64_t> positions;
  const std::string lead = run.pid + " DCC Send progress to bob ";
  for (const std::string& line : run.lines) {
    if (line.starts_with(lead)) positions.push_back(std::stoull(line.substr(lead.size())));
  }
  return positions;
}

// A peer that counts five blocks 300 ms apart and then nothing for 2.5 s: the clock's lines give
// the count exactly, the last one before the pause once, though no count comes after it, and
// only counts the peer sent. The file's steps are 11 blocks apart, past the slow part.
TEST_F(SendAhead, ProgressClockGivesTheCountThePeerSentWhileItAcknowledgesSlowly) {
  constexpr std::size_t kSize = 100 * 2048;
  constexpr std::uint64_t kBeforePause = 5 * 2048;
  const std::string content = random_bytes(kSize);
  const std::string path = make_file(content, "offer.bin");
  for (const std::string window : {"", "1048576"}) {
    std::vector<std::uint64_t> counts;
    const SenderRun run = run_sender(
        path, "bob",
        [&](Connection& peer) {
          std::string got;
          for (std::uint32_t count = 2048; count <= kBeforePause; count += 2048) {
            got += peer.read_exactly(2048);
            std::this_thread::sleep_for(300ms);
            peer.send_ack(count);
            counts.push_back(count);
          }
          std::this_thread::sleep_for(2500ms);
          return got + peer.read_acking_each_read();
        },
        with({"XFEROUT_PROGRESS=1", "XFEROUT_SEND_AHEAD=" + window}));
    const std::string label = window.empty() ? "stop-and-wait" : "send-ahead";
    EXPECT_TRUE(same_bytes(run.received, content)) << label;
    EXPECT_EQ(run.exit.status, 0) << label;
    const std::vector<std::uint64_t> positions = progress_positions(run);
    ASSERT_FALSE(positions.empty()) << label;
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << label;
    EXPECT_EQ(std::count(positions.begin(), positions.end(), kBeforePause), 1) << label;
    for (const std::uint64_t position : positions) {
      // in the slow part only the counts sent; after it, every read's count is a position too
      if (position <= kBeforePause) {
        EXPECT_NE(std::find(counts.begin(), counts.end(), position), counts.end())
            << label << " " << position;
      }
      EXPECT_LE(position, kSize) << label;
    }
    EXPECT_GE(positions.back(), kSize - 2 * 2048) << label;  // the last step's, or a later count
  }
}

TEST_F(SendAhead, BadSettingIsAUsageErrorBeforeTheAnnouncement) {
  const std::string path = make_file("tiny", "offer.bin");
  struct Case {
    std::string variable;
    std::string line;
  } const cases[] = {
      {"XFEROUT_SEND_AHEAD=8M",
       "xferout: XFEROUT_SEND_AHEAD must be a count of bytes from 0 to 1073741824\n"},
      {"XFEROUT_OFFSET=5", "xferout: XFEROUT_OFFSET must not be beyond the end of FILE\n"},
      {"XFEROUT_PROGRESS=0", kBadProgress},
      {"XFEROUT_PROGRESS=3601", kBadProgress},
      {"XFEROUT_PROGRESS=1s", kBadProgress},
  };
  for (const Case& c : cases) {
    ChildProcess child(XFEROUT_PATH, {path, "unused", "bob"}, with({c.variable}));
    EXPECT_EQ(child.read_to_end(), "") << c.variable;
    EXPECT_EQ(child.read_stderr(), c.line);
    EXPECT_EQ(child.wait().status, 2);
  }
}

}  // namespace
