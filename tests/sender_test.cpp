// xferout as a chat client runs it: over pipes, against a scripted fake receiver on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "expected_lines.h"
#include "fake_peer.h"
#include "program_runs.h"

namespace {

// 24 MiB, that is 25165824 bytes.
constexpr std::size_t kLongerThanSocketBuffers = 24 << 20;

using namespace testing_support;
using Clock = std::chrono::steady_clock;

// Builds the three lines that come before any transfer result. Port and PID are known only once
// the program runs, so they are taken from the finished run; a test appends the lines it expects
// after these.
std::vector<std::string> opening_lines(const SenderRun& run, const std::string& peer) {
  return {xferout_line::announcement(run.port, run.pid), xferout_line::waiting(run.pid, peer),
          xferout_line::connected(run.pid, peer)};
}

std::string ack_each_read(Connection& connection) {
  return connection.read_acking_each_read();
}

// gtest builds a new fixture object for each test, so files made by one test are not in the
// directory of another.
class Sender : public ::testing::Test {
 protected:
  // The name may hold a slash if that directory already exists under dir_. Calls with the same
  // name give the same path, so a test that needs several files passes different names.
  std::string make_file(const std::string& content, const std::string& name = "offer.bin") {
    const std::string path = dir_.path(name);
    write_file(path, content);
    return path;
  }
  ScopedTempDir dir_;
};

TEST_F(Sender, CompletedRunPrintsExactLinesAndSendsTheFile) {
  const std::string content = random_bytes(10000);
  const std::string path = make_file(content);
  const SenderRun run = run_sender(path, "bob", ack_each_read);

  std::vector<std::string> expected = opening_lines(run, "bob");
  // One line per block here: 10000 bytes are four blocks of 2048 and one of 1808, hence 10 to 50.
  // The value counts steps and is not the share of the file sent.
  for (int value = 10; value <= 50; value += 10)
    expected.push_back(xferout_line::progress(run.pid, "bob", value));
  // The expected rate is the size in units of 1000 bytes over one second: 10000 / 1000 = 10.
  expected.push_back(xferout_line::completed(run.pid, path, "bob", 10));
  EXPECT_EQ(run.lines, expected);
  EXPECT_TRUE(same_bytes(run.received, content));
  EXPECT_TRUE(run.exit.exited);
  EXPECT_EQ(run.exit.status, 0);
}

TEST_F(Sender, ProgressCadenceFollowsTheFileSize) {
  // Up to five blocks there is a line for each; beyond that the lines thin out. 20480 bytes are
  // ten blocks but still give five lines, and 100000 and 1000000 bytes both stop at nine, with 90
  // as the last value.
  struct Case {
    std::size_t size;
    int lines;  // progress values run 10, 20, ... 10 * lines
  } const cases[] = {{0, 0}, {10000, 5}, {20480, 5}, {100000, 9}, {1000000, 9}};
  for (const Case& c : cases) {
    const std::string path = make_file(random_bytes(c.size), std::to_string(c.size));
    const SenderRun run = run_sender(path, "bob", ack_each_read);
    std::vector<std::string> progress;
    for (const std::string& line : run.lines) {
      // Only progress lines are compared, so the throughput in the last line, which depends on how
      // long the larger files take, cannot upset the result.
      if (line.find(" DCC Send progress ") != std::string::npos) progress.push_back(line);
    }
    std::vector<std::string> expected;
    for (int i = 1; i <= c.lines; ++i)
      expected.push_back(xferout_line::progress(run.pid, "bob", 10 * i));
    EXPECT_EQ(progress, expected) << c.size;
    EXPECT_EQ(run.received.size(), c.size);
    EXPECT_EQ(run.exit.status, 0) << c.size;
  }
}

TEST_F(Sender, EmptyFileClosesAtOnceWithZeroThroughput) {
  const std::string path = make_file("");
  // No block arrives, so there is nothing to acknowledge; the peer only waits for the end of the
  // stream.
  const SenderRun run = run_sender(path, "bob", [](Connection& c) { return c.read_to_end(); });
  std::vector<std::string> expected = opening_lines(run, "bob");
  expected.push_back(xferout_line::completed(run.pid, path, "bob", 0));
  EXPECT_EQ(run.lines, expected);
  EXPECT_EQ(run.received, "");
  EXPECT_EQ(run.exit.status, 0);
}

TEST_F(Sender, DropsTheAcknowledgementOfPartOfABlock) {
  const std::string content = random_bytes(3 * 2048);
  const std::string path = make_file(content);
  int pending_after_partial_ack = -1;
  const SenderRun run = run_sender(path, "bob", [&](Connection& c) {
    // 1460 + 588 = 2048: the peer takes the first block in two parts and acknowledges the first
    // part by itself.
    std::string got = c.read_exactly(1460);
    c.send_ack(1460);
    // Waits for the other 588 bytes; the sleep after it then gives a block released too early time
    // to arrive. In that case up to 588 + 2048 = 2636 bytes would be pending.
    c.readable_within(300);
    std::this_thread::sleep_for(200ms);
    pending_after_partial_ack = c.pending();  // the next block must not have been released
    got += c.read_exactly(588);
    c.send_ack(2048);
    return got + c.read_acking_each_read();
  });
  EXPECT_EQ(pending_after_partial_ack, 588);
  EXPECT_TRUE(same_bytes(run.received, content));
  EXPECT_EQ(run.exit.status, 0);
}

TEST_F(Sender, ReassemblesAnAcknowledgementSplitInTwoPlusTwoBytes) {
  const std::string content = random_bytes(2 * 2048);
  const std::string path = make_file(content);
  // Both flags start at the opposite of what is expected, so a script that never gets this far
  // fails the test.
  bool released_on_half = true;
  bool released_on_whole = false;
  const SenderRun run = run_sender(path, "bob", [&](Connection& c) {
    std::string got = c.read_exactly(2048);
    // The acknowledgement is four bytes in network order: 00 00 08 00 is 0x0800 = 2048. The
    // explicit length 2 is needed because a string built from the bare literal would end at its
    // first zero byte.
    c.send(std::string("\0\0", 2));
    released_on_half = c.readable_within(300);
    c.send(std::string("\x08\0", 2));
    released_on_whole = c.readable_within(5000);  // well inside the 10-second wait
    return got + c.read_acking_each_read();
  });
  EXPECT_FALSE(released_on_half);
  EXPECT_TRUE(released_on_whole);
  EXPECT_TRUE(same_bytes(run.received, content));
  EXPECT_EQ(run.exit.status, 0);
}

TEST_F(Sender, PeerThatNeverAcknowledgesGetsOneBlockPerWait) {
  // One full block and a single byte, so there is exactly one wait between two blocks to measure.
  const std::string content = random_bytes(2049);
  const std::string path = make_file(content);
  Clock::duration between_blocks{};
  const SenderRun run = run_sender(path, "bob", [&](Connection& c) {
    std::string got = c.read_exactly(2048);
    const auto first = Clock::now();
    got += c.read_exactly(1);
    between_blocks = Clock::now() - first;
    return got + c.read_to_end();
  });
  // The clock starts when the peer has read the first block, which can be a little after the
  // sender began its 10-second wait; the 500 ms allow for that.
  EXPECT_GE(between_blocks, 9500ms);
  EXPECT_TRUE(same_bytes(run.received, content));
  ASSERT_FALSE(run.lines.empty());
  // rfind with position 0 matches only at the start of the line. The rate after the prefix is left
  // out because it depends on the length of the waits.
  EXPECT_EQ(run.lines.back().rfind(run.pid + " DCC Send " + path + " to bob completed. ", 0), 0u);
  EXPECT_EQ(run.exit.status, 0);
}

TEST_F(Sender, PeerThatGoesAfterTheFirstBlockEndsInWriteError) {
  // a peer that has gone answers the next block with a reset, which a loaded machine may
  // process late; the file must be longer than the socket buffers (and the send-ahead) can absorb
  // meanwhile, or it would end before a write fails
  const std::string path = make_file(random_bytes(kLongerThanSocketBuffers));
  // Runs both ways of leaving for each send-ahead setting, four runs on one file. 1048576 is 1
  // MiB, well below the 24 MiB of the file.
  for (const std::string send_ahead : {"", "1048576"}) {
    ChildOptions options;
    options.environment = {"XFEROUT_SEND_AHEAD=" + send_ahead};
    for (const bool reset : {false, true}) {
      const SenderRun run = run_sender(
          path, "bob",
          [&](Connection& c) {
            std::string got = c.read_exactly(2048);
            reset ? c.reset() : c.close();
            return got;
          },
          options);
      ASSERT_FALSE(run.lines.empty());
      EXPECT_EQ(run.lines.back(), xferout_line::write_error(run.pid, path, "bob"))
          << (reset ? "reset" : "close") << " send-ahead " << send_ahead;
      // Writing to a connection the peer has dropped raises SIGPIPE, which kills a process by
      // default. The run must instead end by itself with status 1, after printing its last line.
      EXPECT_TRUE(run.exit.exited) << "signal " << run.exit.signal;
      EXPECT_EQ(run.exit.status, 1);
    }
  }
}

TEST_F(Sender, FileThatCannotBeOpenedIsReportedAfterTheAccept) {
  const std::string path = dir_.path("missing");
  bool peer_saw_end = false;
  const SenderRun run = run_sender(path, "bob", [&](Connection& c) {
    std::string got = c.read_to_end();
    peer_saw_end = true;
    return got;
  });
  // The connected line is still expected: the error line follows it, and the peer sees the
  // connection end without a byte.
  std::vector<std::string> expected = opening_lines(run, "bob");
  expected.push_back(xferout_line::cannot_read_file(run.pid, path, "bob"));
  EXPECT_EQ(run.lines, expected);
  EXPECT_TRUE(peer_saw_end);
  EXPECT_EQ(run.received, "");
  EXPECT_EQ(run.exit.status, 1);
}

TEST_F(Sender, PrintsPathAndPeerUnchangedWhateverTheyHold) {
  // A single file name is limited to 255 bytes on Linux, so a path of 300 needs a long directory
  // too. It must exist before make_file writes into it.
  const std::string long_dir = dir_.path(std::string(200, 'd'));
  ASSERT_EQ(mkdir(long_dir.c_str(), 0700), 0);
  // The first case would come out changed if path or peer were ever used as a format. In the
  // second the path is exactly 300 characters: with a 20-character temporary directory, 20 + 1 +
  // 200 + 1 + 78. The subtraction is unsigned, so that directory name must stay below 98
  // characters.
  struct Case {
    std::string name;
    std::string peer;
  } const cases[] = {
      {"100%s%d%n.txt", "%x%%peer%s"},
      {std::string(200, 'd') + "/" + std::string(300 - dir_.dir().size() - 202, 'f'),
       std::string(300, 'p')},
  };
  for (const Case& c : cases) {
    const std::string path = make_file("tiny", c.name);
    const SenderRun run = run_sender(path, c.peer, ack_each_read);
    std::vector<std::string> expected = opening_lines(run, c.peer);
    expected.push_back(xferout_line::progress(run.pid, c.peer, 10));
    // Four bytes over one second: 4 / 1000 = 0.004.
    expected.push_back(xferout_line::completed(run.pid, path, c.peer, 0.004));
    EXPECT_EQ(run.lines, expected);
  }
}

TEST_F(Sender, ListensOnTheFirstFreePortOfTheRangeWithEveryLineUnchanged) {
  const std::string content = random_bytes(3000);
  const std::string path = make_file(content);
  struct Case {
    const char* what;
    int taken;  // the first ports of a range of three that another program holds
  } const cases[] = {{"all free", 0}, {"first two taken", 2}};
  for (const Case& c : cases) {
    HeldPorts ports(3);
    // Frees the ports from index taken upwards. With taken = 2 only the last of the three is free,
    // so the index of the expected port equals taken.
    for (int i = c.taken; i < 3; ++i) ports.let_go(i);
    if (c.taken > 0) ports.listen_on(0);  // one held by a listener, one only bound
    const SenderRun run = run_sender(path, "bob", ack_each_read,
                                     {.environment = {"XFEROUT_PORTS=" + ports.range(0, 2)}});
    EXPECT_EQ(run.port, std::to_string(ports.port(c.taken))) << c.what;
    std::vector<std::string> expected = opening_lines(run, "bob");
    // 3000 bytes are two blocks, 2048 and 952, hence two progress lines.
    expected.push_back(xferout_line::progress(run.pid, "bob", 10));
    expected.push_back(xferout_line::progress(run.pid, "bob", 20));
    expected.push_back(xferout_line::completed(run.pid, path, "bob", 3));
    EXPECT_EQ(run.lines, expected) << c.what;
    EXPECT_TRUE(same_bytes(run.received, content));
    EXPECT_EQ(run.exit.status, 0) << c.what;
  }
}

TEST_F(Sender, RunsSharingARangeTakeDistinctPortsAndOneFindingNoneFailsAsAFailedListen) {
  const std::string path = make_file("tiny");
  HeldPorts ports(3);
  ports.let_go(0);
  ports.let_go(1);
  const ChildOptions options{.environment = {"XFEROUT_PORTS=" + ports.range(0, 1)}};
  ChildProcess first(XFEROUT_PATH, {path, "unused", "bob"}, options);
  std::string first_port, second_port;
  // The second program starts only after the first is known to listen; otherwise either could take
  // the lower port.
  read_until_listening(first, &first_port);
  ChildProcess second(XFEROUT_PATH, {path, "unused", "bob"}, options);
  read_until_listening(second, &second_port);
  EXPECT_EQ(first_port, std::to_string(ports.port(0)));
  EXPECT_EQ(second_port, std::to_string(ports.port(1)));

  // Two ways of finding no port: the first range is held by the two running programs, the second
  // by the test itself, which never let go of port 2.
  for (const std::string& range :
       {"XFEROUT_PORTS=" + ports.range(0, 1), "XFEROUT_PORTS=" + ports.range(2, 2)}) {
    ChildProcess none_free(XFEROUT_PATH, {path, "unused", "bob"}, {.environment = {range}});
    EXPECT_EQ(none_free.read_to_end(), "") << range;
    EXPECT_EQ(none_free.read_stderr(), "") << range;
    EXPECT_EQ(none_free.wait().status, 1) << range;
  }
  // The peers connect only now, since a finished transfer would have freed a port for the runs
  // above.
  for (const std::string& port : {first_port, second_port}) {
    Connection connection = connect_loopback(static_cast<std::uint16_t>(std::stoi(port)));
    EXPECT_EQ(connection.read_acking_each_read(), "tiny");
  }
  EXPECT_EQ(first.wait().status, 0);
  EXPECT_EQ(second.wait().status, 0);
}

TEST(SenderUsage, FewerThanThreeArgumentsPrintUsageAndExitTwo) {
  // Status 2 marks wrong usage, apart from the 1 of a failed transfer, and standard output stays
  // empty.
  const std::vector<std::vector<std::string>> cases = {{}, {"file"}, {"file", "unused"}};
  for (const auto& args : cases) {
    ChildProcess child(XFEROUT_PATH, args);
    EXPECT_EQ(child.read_to_end(), "");
    EXPECT_EQ(child.read_stderr(), "usage: xferout FILE UNUSED PEER\n");
    EXPECT_EQ(child.wait().status, 2);
  }
}

}  // namespace
