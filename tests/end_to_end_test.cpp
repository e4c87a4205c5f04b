// xferout and xferin against each other on loopback, as two chat clients would run them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_peer.h"
#include "program_runs.h"

namespace {

using namespace testing_support;

// What both programs printed, line by line, and how each exited; the tests judge a transfer by
// these and by the file received.
struct PairRun {
  std::vector<std::string> sender_lines, receiver_lines;
  ExitResult sender_exit, receiver_exit;
};

PairRun transfer_between_programs(const std::string& offered, const std::string& received,
                                  const ChildOptions& sender_options = {},
                                  const ChildOptions& receiver_options = {}) {
  // The sender goes first, because the receiver needs the port it listens on. What was read while
  // waiting for that port is kept in opening and put back in front of the rest, so sender_lines
  // holds the whole output.
  ChildProcess sender(XFEROUT_PATH, {offered, "unused", "bob"}, sender_options);
  std::string port;
  const std::string opening = read_until_listening(sender, &port);
  ChildProcess receiver(XFERIN_PATH, {"127.0.0.1", port, received, "unused", "alice"},
                        receiver_options);
  // both outputs are read at once, as two clients would, so that neither pipe fills up
  auto receiver_output = std::async(std::launch::async, [&] { return receiver.read_to_end(); });
  PairRun run;
  run.sender_lines = split_lines(opening + sender.read_to_end());
  run.receiver_lines = split_lines(receiver_output.get());
  // Waited for only after both outputs are read to their end, so neither program can be stuck on a
  // full pipe while the test waits for its exit.
  run.sender_exit = sender.wait();
  run.receiver_exit = receiver.wait();
  return run;
}

// The same the other way round: xferin listens and xferout connects to the port it announced.
PairRun passive_transfer_between_programs(const std::string& offered, const std::string& received,
                                          const std::vector<std::string>& sender_variables) {
  // The address and port given here are not where the sender is: with XFERIN_LISTEN set the
  // receiver must listen, and the transfer can only succeed if it does.
  ChildProcess receiver(XFERIN_PATH, {"192.0.2.1", "1", received, "unused", "alice"},
                        {.environment = {"XFERIN_LISTEN=0"}});
  // Reading this line first makes sure the receiver has announced its port before the sender is
  // started to connect to it.
  const std::string announcement = receiver.read_line();
  std::vector<std::string> variables = sender_variables;
  // The port is the announcement's text up to the first space.
  variables.push_back("XFEROUT_CONNECT=127.0.0.1:" +
                      announcement.substr(0, announcement.find(' ')));
  ChildProcess sender(XFEROUT_PATH, {offered, "unused", "bob"}, {.environment = variables});
  auto receiver_output = std::async(std::launch::async, [&] { return receiver.read_to_end(); });
  PairRun run;
  run.sender_lines = split_lines(sender.read_to_end());
  run.receiver_lines = split_lines(announcement + receiver_output.get());
  run.sender_exit = sender.wait();
  run.receiver_exit = receiver.wait();
  return run;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  // Searching backwards from position 0 can match only at the very start, so the rest of a long
  // text is not scanned.
  return text.rfind(prefix, 0) == 0;
}

TEST(EndToEnd, TransfersAreByteIdentical) {
  std::string control;
  // Indexing the literal picks out its NUL as well, which appending it as a C string would stop
  // at. The 5000 bytes repeat CR LF, NUL, 0x1A and LF, which a transfer in text mode could change
  // or cut short.
  for (int i = 0; i < 5000; ++i) control += "\r\n\0\x1A\n"[i % 5];
  struct Case {
    const char* name;
    std::string content;
  } const cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"block less one", random_bytes(2047)},
      {"one block", random_bytes(2048)},
      {"block and one", random_bytes(2049)},
      {"3 MB", random_bytes(3 * 1000 * 1000, 5)},
      {"control bytes", control},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so no received file is left over from the one before.
    ScopedTempDir dir;
    write_file(dir.path("offered"), c.content);
    const PairRun run = transfer_between_programs(dir.path("offered"), dir.path("received"));
    EXPECT_TRUE(same_bytes(read_file(dir.path("received")), c.content)) << c.name;
    // These assertions end the test on empty output, since back() on an empty vector is undefined.
    ASSERT_FALSE(run.sender_lines.empty()) << c.name;
    ASSERT_FALSE(run.receiver_lines.empty()) << c.name;
    EXPECT_NE(run.sender_lines.back().find(" completed. "), std::string::npos) << c.name;
    // The line's first word is not checked: the comparison starts at the first space. The full
    // path and nick are in the expected text, so a file saved under another name fails here.
    EXPECT_TRUE(starts_with(run.receiver_lines.back().substr(run.receiver_lines.back().find(' ')),
                            " DCC Get: " + dir.path("received") + " from alice completed. "))
        << c.name;
    EXPECT_EQ(run.sender_exit.status, 0) << c.name;
    EXPECT_EQ(run.receiver_exit.status, 0) << c.name;
  }
}

TEST(EndToEnd, PassiveTransfersAreByteIdenticalWithAndWithoutSendAhead) {
  const std::vector<std::string> contents = {"", "x", random_bytes(2048), random_bytes(2049),
                                             random_bytes(3 * 1000 * 1000, 5)};
  // The same contents go through both ways of sending, so a difference between them shows up as a
  // failure named by size and window.
  for (const std::string window : {"", "XFEROUT_SEND_AHEAD=8388608"}) {
    for (const std::string& content : contents) {
      const std::string what = std::to_string(content.size()) + " bytes " + window;
      ScopedTempDir dir;
      write_file(dir.path("offered"), content);
      const PairRun run =
          passive_transfer_between_programs(dir.path("offered"), dir.path("received"), {window});
      EXPECT_TRUE(same_bytes(read_file(dir.path("received")), content)) << what;
      // With at least two lines, the opening line and the completion line checked below cannot be
      // one and the same.
      ASSERT_GE(run.sender_lines.size(), 2u) << what;
      ASSERT_GE(run.receiver_lines.size(), 2u) << what;
      EXPECT_TRUE(starts_with(run.sender_lines.front(), "0 ")) << what;
      EXPECT_NE(run.sender_lines.back().find(" completed. "), std::string::npos) << what;
      EXPECT_NE(run.receiver_lines.back().find(" from alice completed. "), std::string::npos)
          << what;
      EXPECT_EQ(run.sender_exit.status, 0) << what;
      EXPECT_EQ(run.receiver_exit.status, 0) << what;
    }
  }
}

// xferin counting in 8 bytes and xferout recognising it, in both modes, below 4 GiB and across
// it: a resume from just below 2^32 of a sparse file just over 4 GiB, so that little data moves.
// Both complete, without an acknowledgement wait, and the copy is identical.
TEST(EndToEnd, EightByteCountsAreTakenInBothModesBelowAndAcross4GiB) {
  constexpr std::uint64_t k4G = std::uint64_t{1} << 32;
  const std::string content = random_bytes(3 * 1000 * 1000, 6);
  const std::string tail = random_bytes(2 << 20, 7);  // the last 2 MiB of the large file
  for (const bool across : {false, true}) {
    for (const std::string window : {"", "8388608"}) {
      const std::string what =
          (across ? "across 4 GiB" : "3 MB") + std::string(" window ") + window;
      ScopedTempDir dir;
      ChildOptions sender_options{.environment = {"XFEROUT_SEND_AHEAD=" + window}};
      ChildOptions receiver_options{.environment = {"XFERIN_ACK_BYTES=8"}};
      std::uint64_t size = content.size(), offset = 0;
      if (across) {
        // The size is 4296015872 and the offset 4293918720, so the 2 MiB tail starts 1 MiB below
        // 2^32 and ends 1 MiB above it. The count therefore passes 2^32 halfway through the data
        // that moves.
        size = k4G + (1 << 20);
        offset = size - tail.size();
        for (const std::string name : {"offered", "received"}) {
          write_file(dir.path(name), "");
          // Lengthening an empty file leaves a hole that reads as zeros and takes hardly any disk
          // space. Both files get it, so the receiver already holds exactly the bytes before the
          // resume position.
          ASSERT_EQ(truncate(dir.path(name).c_str(), static_cast<off_t>(offset)), 0);
        }
        // Appending puts the tail right behind the hole. The stream is a temporary, closed at the
        // end of the statement, so the data is in the file before the sender opens it.
        std::ofstream(dir.path("offered"), std::ios::binary | std::ios::app) << tail;
        sender_options.environment.push_back("XFEROUT_OFFSET=" + std::to_string(offset));
        receiver_options.environment.push_back("XFERIN_RESUME=" + std::to_string(offset));
      } else {
        write_file(dir.path("offered"), content);
      }
      // Taken after the files are made, so that only the two programs are timed. The completion
      // line alone would not tell a transfer that stalled for a while from one that did not.
      const auto start = std::chrono::steady_clock::now();
      const PairRun run = transfer_between_programs(dir.path("offered"), dir.path("received"),
                                                    sender_options, receiver_options);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9)) << what;
      ASSERT_FALSE(run.sender_lines.empty()) << what;
      EXPECT_NE(run.sender_lines.back().find(" completed. "), std::string::npos) << what;
      ASSERT_GE(run.receiver_lines.size(), 2u) << what;
      // The line before the last is the final progress report. It must give the whole size,
      // resumed part included, so a count cut to 32 bits would show 1048576 here instead of
      // 4296015872. The assertion above keeps size() - 2 from wrapping.
      EXPECT_TRUE(run.receiver_lines[run.receiver_lines.size() - 2].ends_with(
          " DCC Get progress to alice " + std::to_string(size) + "\r\n"))
          << what;
      EXPECT_EQ(std::filesystem::file_size(dir.path("received")), size) << what;
      std::ifstream received(dir.path("received"), std::ios::binary);
      // Reads only what was transferred, not 4 GiB of zeros; without a resume the offset is 0 and
      // the whole file is compared. The part before the offset is checked by the file's size
      // alone.
      received.seekg(static_cast<std::streamoff>(offset));
      const std::string got((std::istreambuf_iterator<char>(received)),
                            std::istreambuf_iterator<char>());
      EXPECT_TRUE(same_bytes(got, across ? tail : content)) << what;
      EXPECT_EQ(run.sender_exit.status, 0) << what;
      EXPECT_EQ(run.receiver_exit.status, 0) << what;
    }
  }
}

// The offered file is never created, yet the sender still listens and the receiver connects. The
// two ends then disagree: the sender reports the failure and exits with 1, while the receiver gets
// a connection without data, just as for an empty file, and exits with 0.
TEST(EndToEnd, UnreadableOfferLooksCompleteAndEmptyToTheReceiver) {
  ScopedTempDir dir;
  const PairRun run = transfer_between_programs(dir.path("missing"), dir.path("received"));
  ASSERT_FALSE(run.sender_lines.empty());
  EXPECT_NE(run.sender_lines.back().find(": Cannot read file.\r\n"), std::string::npos);
  EXPECT_EQ(run.sender_exit.status, 1);
  ASSERT_FALSE(run.receiver_lines.empty());
  EXPECT_NE(run.receiver_lines.back().find(" completed. 0.000000 Kbytes/sec\r\n"),
            std::string::npos);
  EXPECT_EQ(read_file(dir.path("received")), "");
  EXPECT_EQ(run.receiver_exit.status, 0);
}

}  // namespace
