// Faults a program meets inside a chat client on the internet, grouped by fault. Each case checks
// what the parent sees (lines, exit status, never a signal) and what is left on disk.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "expected_lines.h"
#include "fake_peer.h"
#include "program_runs.h"

namespace {

// 8 MiB (8 * 1048576 bytes). The reset cases need the sender to be still writing when the reset
// reaches it, so lowering this can let the file end first and turn an expected write error into a
// normal finish.
constexpr std::size_t kLongerThanSocketBuffers = 8 << 20;

using namespace testing_support;
namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Both checks are EXPECT, so a child killed by a signal is reported with its case label and the
// remaining cases of a table still run.
void expect_clean_exit(const ExitResult& exit, int status, const std::string& what) {
  EXPECT_TRUE(exit.exited) << what << ": killed by signal " << exit.signal;
  EXPECT_EQ(exit.status, status) << what;
}

// gtest builds a new fixture object for each test, so files made through dir_ belong to one test,
// while the cases of a table inside a test share the folder.
class Faults : public ::testing::Test {
 protected:
  // The same name gives the same path, so a test that needs several files at once must pass
  // distinct names.
  std::string make_file(const std::string& content, const std::string& name = "offer") {
    write_file(dir_.path(name), content);
    return dir_.path(name);
  }
  ScopedTempDir dir_;
};

// ---- the peer resets the connection

TEST_F(Faults, ReceiverResetAtEveryPhaseOfTheSend) {
  // a peer that has gone answers the next block with a reset, which a loaded machine may
  // process late; the file must be longer than the socket buffers can absorb meanwhile, or it
  // would end before a write fails
  const std::string long_file = make_file(random_bytes(kLongerThanSocketBuffers), "long");
  // Three blocks of 2048 are 6144 bytes, which is where the 6.144000 Kbytes/sec in the last case
  // comes from: 1000 bytes to a Kbyte, over one second. Changing the size means changing that
  // text.
  const std::string short_content = random_bytes(3 * 2048);
  const std::string short_file = make_file(short_content, "short");
  struct Case {
    const char* phase;
    // A reference, so the path must outlive the table; both files are named locals declared before
    // it.
    const std::string& path;
    std::function<std::string(Connection&)> peer;
    const char* last_line;
    int status;
  } const cases[] = {
      {"before the first byte", long_file,
       [](Connection& c) {
         c.reset();
         return std::string();
       },
       ": Write error.\r\n", 1},
      {"mid-block", long_file,
       [](Connection& c) {
         // Less than one block of 2048, so the reset falls while 1048 bytes of the first block are
         // still unread.
         std::string got = c.read_exactly(1000);
         c.reset();
         return got;
       },
       ": Write error.\r\n", 1},
      {"during an acknowledgement wait", long_file,
       [](Connection& c) {
         // Reads one whole block and sends no count for it. The pause gives the sender time to
         // settle into its wait before the reset arrives.
         std::string got = c.read_exactly(2048);
         std::this_thread::sleep_for(300ms);
         c.reset();
         return got;
       },
       ": Write error.\r\n", 1},
      {"after the last block", short_file,
       [](Connection& c) {
         // Counts are running totals from the start of the file, hence 2048 and then 4096. Only
         // the third block stays unanswered, and the sender must still call the transfer completed
         // and exit with 0.
         std::string got = c.read_exactly(2048);
         c.send_ack(2048);
         got += c.read_exactly(2048);
         c.send_ack(4096);
         got += c.read_exactly(2048);
         c.reset();  // the last block is never acknowledged
         return got;
       },
       " completed. 6.144000 Kbytes/sec", 0},
  };
  for (const Case& c : cases) {
    const SenderRun run = run_sender(c.path, "bob", c.peer);
    // ASSERT rather than EXPECT because back() on an empty vector is undefined; a failure here
    // leaves the whole test, not just this case.
    ASSERT_FALSE(run.lines.empty()) << c.phase;
    EXPECT_TRUE(contains(run.lines.back(), c.last_line)) << c.phase << ": " << run.lines.back();
    expect_clean_exit(run.exit, c.status, c.phase);
  }
  EXPECT_EQ(read_file(short_file), short_content);  // the offered file is never changed
}

// The moment at which the receiver notices a reset varies from run to run, so the test accepts
// several last lines. What must hold in each case is that no file is left and "completed" is not
// printed; the exit status is 1 for a failed connection and 0 once connected.
TEST_F(Faults, SenderResetAtEveryPhaseOfTheReceive) {
  struct Case {
    const char* phase;
    std::function<void(Connection&)> sender;
  } const cases[] = {
      {"before the first byte", [](Connection& c) { c.reset(); }},
      {"mid-block",
       [](Connection& c) {
         send_pieces(c, {random_bytes(1000)});
         c.reset();
       }},
      {"while the acknowledgement goes out",
       [](Connection& c) {
         // The reset follows the data directly, so that it can meet the receiver's acknowledgement
         // on its way out.
         c.send(random_bytes(1000));
         c.reset();
       }},
      {"after the last block",
       [](Connection& c) {
         // The receiver is given no file size, so only the way the stream ends tells it whether it
         // has everything. Ending by reset counts as a failure even though both blocks were sent.
         send_pieces(c, {random_bytes(2048), random_bytes(2048, 2)});
         c.reset();
       }},
  };
  for (const Case& c : cases) {
    // The cases can share one path because each must leave it absent.
    const std::string output = dir_.path("received");
    const ReceiverRun run = run_receiver_with_sender(output, "alice", c.sender);
    ASSERT_GE(run.lines.size(), 2u) << c.phase;
    const std::string& last = run.lines.back();
    EXPECT_FALSE(fs::exists(output)) << c.phase << ": the partial file must be removed";
    // Tested before the other outcomes because this is the one with exit status 1. On Linux
    // ECONNRESET is 104, so the line ends in " connection failed 104.".
    if (contains(last, " connection failed " + std::to_string(ECONNRESET) + ".\r\n")) {
      // a reset that arrives before connect() has returned: no connection, nothing created
      expect_clean_exit(run.exit, 1, c.phase);
      continue;
    }
    // a reset read prints nothing more; a reset under the acknowledgement is a transfer error
    EXPECT_TRUE(contains(last, " DCC Get progress to alice ") ||
                contains(last, " DCC Get connection to alice established.") ||
                contains(last, " Write error on transfer.\r\n"))
        << c.phase << ": " << last;
    EXPECT_FALSE(contains(last, "completed")) << c.phase;
    expect_clean_exit(run.exit, 0, c.phase);
  }
}

// ---- the receiving disk fills up

TEST_F(Faults, FullDiskEndsInWriteErrorOnOutputAndRemovesThePartialFile) {
  const std::string mount_point = dir_.path("small-disk");
  fs::create_directory(mount_point);
  // Mounting needs privileges an ordinary user lacks, so the test is skipped there rather than
  // failed.
  if (mount("dcc-test", mount_point.c_str(), "tmpfs", 0, "size=16k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  const std::string output = mount_point + "/received";
  const ReceiverRun run = run_receiver_with_sender(output, "alice", [](Connection& c) {
    // 16 pieces of 4096 bytes are 64 KiB, four times what the 16 KiB disk holds, so a write must
    // fail well before the sender is done.
    for (int i = 0; i < 16; ++i) send_pieces(c, {random_bytes(4096, static_cast<unsigned>(i))});
  });
  // Looked up while the disk is still mounted: after umount the path leads into the bare folder
  // beneath, where the file would be missing whatever the receiver did.
  const bool removed = !fs::exists(output);
  // Comes before the assertions, since a failing ASSERT returns at once and would leave the mount
  // inside the temporary folder.
  umount(mount_point.c_str());
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), xferin_line::write_error_on_output(run.pid, output, "alice"));
  EXPECT_TRUE(removed);
  // The status stays 0, so a parent learns of the full disk only from the last line.
  expect_clean_exit(run.exit, 0, "disk full");
}

// ---- the offered file is not what it was

TEST_F(Faults, OfferedDirectoryEndsAsAFailedReadWithoutResultMessage) {
  // On Linux a directory can be opened for reading but read() on it fails, so the fault shows up
  // only after the peer has connected.
  const SenderRun run =
      run_sender(dir_.dir(), "bob", [](Connection& c) { return c.read_to_end(); });
  // The exact count matters: nothing may follow the connected line, which leaves exit status 1 as
  // the only sign of the failure.
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(run.lines.back(), xferout_line::connected(run.pid, "bob"));
  EXPECT_EQ(run.received, "");
  expect_clean_exit(run.exit, 1, "directory");
}

TEST_F(Faults, UnreadableFileIsReportedAfterTheAccept) {
  const std::string path = make_file("secret");
  // With no permission bits even the file's owner is refused, so an ordinary user needs no further
  // setup.
  chmod(path.c_str(), 0);
  ChildOptions options;
  std::string program = XFEROUT_PATH;
  if (geteuid() == 0) {  // permission bits do not stop root: run the program as nobody
    options.user_id = 65534;
    // Lets nobody pass through the folder, so that the refusal comes from the file's own mode and
    // not from its parent.
    chmod(dir_.dir().c_str(), 0755);
    // the build tree may sit where nobody cannot reach it: run a copy from the test's folder
    program = dir_.path("xferout");
    fs::copy_file(XFEROUT_PATH, program);
    // readable too: a wrapper such as valgrind loads the binary itself
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }
  const SenderRun run = run_sender(
      path, "bob", [](Connection& c) { return c.read_to_end(); }, options, program);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), xferout_line::cannot_read_file(run.pid, path, "bob"));
  expect_clean_exit(run.exit, 1, "unreadable");
}

// The peer withholds the first acknowledgement while the file changes, which pins the change to a
// known point. The shrunken file yields 2048 bytes and then 952 more, 3000 in all; the grown one
// yields 10240 + 30000 = 40240.
TEST_F(Faults, FileThatGrowsOrShrinksWhileSentIsSentAsItIsRead) {
  const std::string original = random_bytes(5 * 2048);
  const std::string growth = random_bytes(30000, 9);
  struct Case {
    const char* change;
    std::function<void(const std::string&)> apply;
    std::string expected;
  } const cases[] = {
      {"grows", [&](const std::string& path) { write_file(path, original + growth); },
       original + growth},
      {"shrinks", [](const std::string& path) { fs::resize_file(path, 3000); },
       original.substr(0, 3000)},
  };
  for (const Case& c : cases) {
    // Writes the original content again under the same name, undoing the previous case's change.
    const std::string path = make_file(original);
    const SenderRun run = run_sender(path, "bob", [&](Connection& conn) {
      std::string got = conn.read_exactly(2048);
      // Must precede the acknowledgement: once released, the sender could read on past the point
      // where the file is about to change.
      c.apply(path);
      conn.send_ack(2048);
      return got + conn.read_acking_each_read();
    });
    EXPECT_TRUE(same_bytes(run.received, c.expected)) << c.change;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_TRUE(contains(run.lines.back(), " completed. ")) << c.change;
    expect_clean_exit(run.exit, 0, c.change);
  }
}

// ---- descriptors above 1024 (a parent that leaks descriptors)

TEST_F(Faults, DataConnectionAboveDescriptor1024WaitsForAcknowledgementsAsUsual) {
  ChildOptions crowded;
  // Above 1024, the number of descriptors an fd_set holds on Linux, so a wait built on select()
  // could not watch this connection.
  crowded.lowest_free_descriptor = 1100;
  const std::string content = random_bytes(3 * 2048);
  // A value pending() should not give, so the check below fails if the peer never reached the
  // measurement.
  int pending_after_partial_ack = -1;
  const SenderRun run = run_sender(
      make_file(content), "bob",
      [&](Connection& c) {
        std::string got = c.read_exactly(1460);
        c.send_ack(1460);
        // Gives a sender that wrongly accepts the partial count time to show it: 588 + 2048 = 2636
        // bytes would then be pending instead of 588.
        std::this_thread::sleep_for(300ms);
        pending_after_partial_ack = c.pending();  // still waiting for the whole block's count
        got += c.read_exactly(588);
        c.send_ack(2048);
        return got + c.read_acking_each_read();
      },
      crowded);
  EXPECT_EQ(pending_after_partial_ack, 588);
  EXPECT_TRUE(same_bytes(run.received, content));
  expect_clean_exit(run.exit, 0, "sender above 1024");

  const std::string output = dir_.path("received");
  const ReceiverRun received = run_receiver_with_sender(
      output, "alice",
      [&](Connection& c) {
        send_pieces(c, {content.substr(0, 2048), content.substr(2048, 2048), content.substr(4096)});
      },
      crowded);
  EXPECT_TRUE(same_bytes(read_file(output), content));
  expect_clean_exit(received.exit, 0, "receiver above 1024");
}

// ---- a parent that reads its pipes slowly

TEST_F(Faults, SlowReaderOfStandardOutputDelaysButLosesNothing) {
  // Here the two real programs talk to each other, with no fake peer between them, so a stall in
  // either one holds up the other.
  const std::string content = random_bytes(600000);
  const std::string offered = make_file(content);
  const std::string output = dir_.path("received");
  ChildOptions narrow;
  narrow.stdout_pipe_size = 4096;
  ChildProcess sender(XFEROUT_PATH, {offered, "unused", "bob"}, narrow);
  std::string port;
  // The receiver needs the port, so this comes first. The text read here is kept and joined to the
  // rest, or the line count below would come up short.
  const std::string opening = read_until_listening(sender, &port);
  ChildProcess receiver(XFERIN_PATH, {"127.0.0.1", port, output, "unused", "alice"}, narrow);
  const auto slowly = [](ChildProcess& child) {
    std::string all;
    std::this_thread::sleep_for(1s);  // both programs block on a full pipe meanwhile
    // An empty result ends the loop, whether the output is finished or nothing came for 60
    // seconds; a blank line would still carry its line end.
    for (std::string line; !(line = child.read_line(60s)).empty();) {
      all += line;
      // Pauses only when the running total is a multiple of 64, for example at 640 bytes but not
      // at 650, which scatters short delays through the output.
      if (all.size() % 64 == 0) std::this_thread::sleep_for(1ms);
    }
    return all;
  };
  // Both outputs must be drained at the same time. Were the sender's read to its end first, the
  // receiver could block on its full pipe, stop acknowledging and leave the sender waiting.
  auto receiver_output = std::async(std::launch::async, [&] { return slowly(receiver); });
  const std::vector<std::string> sender_lines = split_lines(opening + slowly(sender));
  const std::vector<std::string> receiver_lines = split_lines(receiver_output.get());
  expect_clean_exit(sender.wait(), 0, "sender");
  expect_clean_exit(receiver.wait(), 0, "receiver");
  EXPECT_TRUE(same_bytes(read_file(output), content));
  // Three lines up to the connected one, nine during the transfer and one result, 13 in all; a
  // lost or split line changes the count.
  ASSERT_EQ(sender_lines.size(), 3u + 9u + 1u);
  ASSERT_GE(receiver_lines.size(), 4u);
  // Leaves out the last line, which need not end in a line end.
  for (std::size_t i = 0; i + 1 < receiver_lines.size(); ++i) {
    EXPECT_EQ(receiver_lines[i].substr(receiver_lines[i].size() - 2), "\r\n");
  }
  EXPECT_TRUE(contains(receiver_lines[receiver_lines.size() - 2],
                       " DCC Get progress to alice " + std::to_string(content.size()) + "\r\n"));
}

// ---- arguments that are empty, huge or full of control bytes

TEST_F(Faults, SenderArgumentsAreReportedWholeWhateverTheyHold) {
  // Linux limits a single argument to 128 KiB, so 100 KiB still reaches the program, yet as a path
  // it is far beyond what the system will open.
  const std::string huge(100 * 1024, 'h');
  // Contains no NUL, which would cut the argument short, no slash, so it can be part of a file
  // name, and no line end, so it cannot split a reported line.
  const std::string control = "\x01\t\x1b[31m\x7f\x02";
  struct Case {
    const char* what;
    std::string path;
    std::string peer;
    const char* last_line_part;
    int status;
  } const cases[] = {
      {"empty path", "", "bob", " to bob: Cannot read file.\r\n", 1},
      {"huge path", dir_.dir() + "/" + huge, "bob", ": Cannot read file.\r\n", 1},
      {"empty peer", make_file("abc", "a"), "", " completed. ", 0},
      {"huge peer", make_file("abc", "b"), huge, " completed. ", 0},
      {"control bytes", make_file("abc", std::string("c") + control), control, " completed. ", 0},
  };
  for (const Case& c : cases) {
    const SenderRun run =
        run_sender(c.path, c.peer, [](Connection& conn) { return conn.read_acking_each_read(); });
    ASSERT_GE(run.lines.size(), 4u) << c.what;
    EXPECT_EQ(run.lines[1], xferout_line::waiting(run.pid, c.peer)) << c.what;
    // Searching for the full path and peer, 100 KiB ones included, catches truncation as well as
    // altered control bytes.
    EXPECT_TRUE(contains(run.lines.back(), run.pid + " DCC") &&
                contains(run.lines.back(), " " + c.path + " to " + c.peer) &&
                contains(run.lines.back(), c.last_line_part))
        << c.what;
    expect_clean_exit(run.exit, c.status, c.what);
  }
}

TEST_F(Faults, ReceiverArgumentsAreReportedWholeWhateverTheyHold) {
  const std::string huge(100 * 1024, 'h');
  const std::string control = "\x01\t\x1b[31m\x7f\x02";
  // hosts that neither resolve nor convert: the failure carries errno 0
  for (const std::string& host : {std::string(), huge, control}) {
    const std::string output = dir_.path("never");
    // Port 5000 needs no listener, because the host fails before a connection is tried.
    const ReceiverRun run = run_receiver({host, "5000", output, "unused", "alice"});
    ASSERT_EQ(run.lines.size(), 2u) << host.size();
    EXPECT_EQ(run.lines[1], xferin_line::connection_failed(run.pid, output, "alice", 0));
    EXPECT_FALSE(fs::exists(output));
    expect_clean_exit(run.exit, 1, "host");
  }
  // a port of 100 KB of digits still keeps its low 16 bits
  Listener listener;
  // Leading zeros leave the value equal to the listener's port, so only the length of the text is
  // put to the test.
  const std::string zeros(100 * 1024, '0');
  {
    // Accepts and drops the connection at once. Exit status 0 then shows that the port was read
    // correctly, since a failed connection exits with 1.
    PeerThread thread([&] { Connection c = listener.accept_one(); });
    const ReceiverRun run = run_receiver({"127.0.0.1", zeros + std::to_string(listener.port()),
                                          dir_.path("padded-port"), "unused", "alice"});
    expect_clean_exit(run.exit, 0, "huge port text");
  }
  struct Case {
    const char* what;
    std::string output;
    std::string peer;
    const char* last_line_part;
  } const cases[] = {
      {"empty output path", "", "alice", " Cannot create output file.\r\n"},
      {"huge output path", dir_.dir() + "/" + huge, "alice", " Cannot create output file.\r\n"},
      {"huge peer", dir_.path("a"), huge, " completed. "},
      {"control bytes", dir_.path(control), control, " completed. "},
  };
  for (const Case& c : cases) {
    const ReceiverRun run = run_receiver_with_sender(
        c.output, c.peer, [](Connection& conn) { send_pieces(conn, {"data"}); });
    ASSERT_FALSE(run.lines.empty()) << c.what;
    EXPECT_TRUE(contains(run.lines.back(), " " + c.output + " from " + c.peer) &&
                contains(run.lines.back(), c.last_line_part))
        << c.what;
    // Even when the output file cannot be created the status is 0, unlike the failed connections
    // above, so the last line has to carry the difference.
    expect_clean_exit(run.exit, 0, c.what);
  }
}

}  // namespace
