// xferin as a chat client runs it: over pipes, against a scripted fake sender on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "expected_lines.h"
#include "fake_peer.h"
#include "program_runs.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Runs xferin against a scripted sender and keeps the acknowledgements that sender read. Each test
// has a fixture, and so a directory, of its own.
class Receiver : public ::testing::Test {
 protected:
  // A shorthand for runs with default options. Tests that need variables or limits call
  // run_receiver_with_sender themselves.
  ReceiverRun receive(const std::string& output, const std::string& peer,
                      const std::function<void(Connection&)>& script,
                      const std::string& host = "127.0.0.1", const std::string& port_text = "") {
    return run_receiver_with_sender(output, peer, script, {}, host, port_text);
  }

  std::function<void(Connection&)> send_pieces(std::vector<std::string> pieces) {
    // The pieces are copied into the script, but the counts go to the fixture's acks_, so the
    // script is valid only while the fixture lives. The qualified name avoids a call to this
    // member itself.
    return [this, pieces](Connection& c) { testing_support::send_pieces(c, pieces, &acks_); };
  }

  ScopedTempDir dir_;
  // Filled by the sender's script as it reads counts. A test that checks it after each of several
  // runs clears it in between.
  std::vector<std::uint32_t> acks_;
};

TEST_F(Receiver, CompletedRunPrintsExactLinesAndAcknowledgesEveryRead) {
  // The length is given because the literal holds a NUL, where construction from a C string would
  // stop. Line ends, NUL and 0x1A must reach the file unchanged, which a text-mode write or string
  // handling would spoil.
  const std::string control_bytes("\r\n\0\x1A\n\r\r\n", 8);
  const std::vector<std::string> pieces = {control_bytes, random_bytes(4096), "x",
                                           random_bytes(2000, 7) + control_bytes};
  // The path and the peer name carry printf conversions. They must come out as they went in, so
  // neither may be used as a format string.
  const std::string output = dir_.path("out%s%n.bin");
  const std::string peer = "al%dice%%";
  const ReceiverRun run = receive(output, peer, send_pieces(pieces));

  std::vector<std::string> expected = {xferin_line::announcement(run.pid),
                                       xferin_line::connected(run.pid, peer)};
  std::string content;
  // The counts are running totals and not piece sizes: pieces of 8, 4096, 1 and 2008 bytes are
  // acknowledged as 8, 4104, 4105 and 6113.
  std::vector<std::uint32_t> totals;
  for (const std::string& piece : pieces) {
    content += piece;
    totals.push_back(static_cast<std::uint32_t>(content.size()));
    expected.push_back(xferin_line::progress(run.pid, peer, content.size()));
  }
  // 6.113 is the 6113 bytes sent, divided by 1000.
  expected.push_back(xferin_line::completed(run.pid, output, peer, 6.113));
  EXPECT_EQ(run.lines, expected);  // N reads give N + 3 lines
  EXPECT_EQ(acks_, totals);
  EXPECT_TRUE(same_bytes(read_file(output), content));
  EXPECT_EQ(run.exit.status, 0);
}

TEST_F(Receiver, SenderThatClosesWithoutDataLeavesAnEmptyFile) {
  const std::string output = dir_.path("out");
  // The script returns at once without sending. End of data right after connecting is an ordinary
  // completed transfer with rate 0, so the file is created, with no bytes in it.
  const ReceiverRun run = receive(output, "alice", [](Connection&) {});
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{xferin_line::announcement(run.pid),
                                      xferin_line::connected(run.pid, "alice"),
                                      xferin_line::completed(run.pid, output, "alice", 0)}));
  EXPECT_TRUE(fs::exists(output));
  EXPECT_EQ(fs::file_size(output), 0u);
  EXPECT_EQ(run.exit.status, 0);
}

TEST_F(Receiver, ReachesTheSenderByNameOrByAnyDottedForm) {
  // All of these name the loopback host. The single number is 127 * 2^24 + 1, the whole address as
  // one integer, and the last form has its first octet in hexadecimal.
  for (const std::string host : {"localhost", "127.1", "127.0.0.1", "2130706433", "0x7f.0.0.1"}) {
    const std::string output = dir_.path("out");
    const ReceiverRun run = receive(output, "alice", send_pieces({"hello"}), host);
    // Four lines are the announcement, the connection, one progress line for the five bytes and
    // the completion.
    ASSERT_EQ(run.lines.size(), 4u) << host;
    EXPECT_EQ(read_file(output), "hello") << host;
    EXPECT_EQ(run.exit.status, 0) << host;
  }
}

TEST_F(Receiver, TakesThePortLikeAtoiAndKeepsItsLow16Bits) {
  // Reading the number stops at the first character that is not a digit, so each of these endings
  // is ignored. The leading space and plus sign added below are accepted as well.
  for (const std::string suffix : {"x", ".5", " 7"}) {
    const std::string output = dir_.path("out");
    ReceiverRun run;
    {
      Listener listener;
      const std::string port_text = " +" + std::to_string(listener.port()) + suffix;
      // Accepting and dropping the connection makes an empty transfer. Status 0 is then enough to
      // show that the port was read correctly, since a failed connection gives 1. The thread is
      // declared after the listener, so it is destroyed first, while the listener it uses still
      // exists.
      PeerThread thread([&] { Connection c = listener.accept_one(); });
      run = run_receiver({"127.0.0.1", port_text, output, "unused", "alice"});
    }
    EXPECT_EQ(run.exit.status, 0) << suffix;
  }
  Listener listener;
  PeerThread thread([&] { Connection c = listener.accept_one(); });
  // Adding 65536 leaves the low 16 bits alone: 5000 would become 70536, which is 5000 again modulo
  // 65536.
  const ReceiverRun run = run_receiver({"127.0.0.1", std::to_string(listener.port() + 65536),
                                        dir_.path("wrapped"), "unused", "alice"});
  EXPECT_EQ(run.exit.status, 0);
}

TEST_F(Receiver, UnresolvableHostReportsErrnoZeroAndLeavesTheOutputAlone) {
  const std::string output = dir_.path("existing");
  write_file(output, "keep me");
  // The .invalid domain is reserved so that it does not resolve. A failed lookup is not a failed
  // connect, so the line carries errno 0.
  const ReceiverRun run = run_receiver({"no-such-host.invalid", "5000", output, "unused", "alice"});
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           xferin_line::announcement(run.pid),
                           xferin_line::connection_failed(run.pid, output, "alice", 0)}));
  // The output is opened after the connection is made, so a run that gets no connection leaves an
  // existing file with its content.
  EXPECT_EQ(read_file(output), "keep me");
  EXPECT_EQ(run.exit.status, 1);
}

TEST_F(Receiver, RefusedConnectionReportsTheConnectErrno) {
  // The refusing port is held for the whole test, so no other program can start listening on it
  // during the run.
  const RefusingPort refusing;
  const std::string output = dir_.path("out");
  const ReceiverRun run =
      run_receiver({"127.0.0.1", std::to_string(refusing.port()), output, "unused", "alice"});
  EXPECT_EQ(run.lines, (std::vector<std::string>{xferin_line::announcement(run.pid),
                                                 xferin_line::connection_failed(
                                                     run.pid, output, "alice", ECONNREFUSED)}));
  // No connection means no file is created, and the status is 1.
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(run.exit.status, 1);
}

TEST_F(Receiver, OutputThatCannotBeCreatedIsReportedAndNotRemoved) {
  const std::string output = dir_.path("a-directory");
  // A directory cannot be opened for writing, whatever the user's rights, so this holds for root
  // as well.
  fs::create_directory(output);
  const ReceiverRun run = receive(output, "alice", [](Connection& c) { c.read_to_end(); });
  // The connection line comes before the refusal because the output is opened after connecting.
  // The status is 0 here: 1 is for runs that never got a connection.
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{xferin_line::announcement(run.pid),
                                      xferin_line::connected(run.pid, "alice"),
                                      xferin_line::cannot_create(run.pid, output, "alice")}));
  EXPECT_TRUE(fs::is_directory(output));
  EXPECT_EQ(run.exit.status, 0);
}

TEST_F(Receiver, TruncatesAnExistingOutputFile) {
  const std::string output = dir_.path("out");
  // The old content is far longer than the new. Without truncation, "new" would be followed by
  // 9997 old bytes.
  write_file(output, random_bytes(10000));
  const ReceiverRun run = receive(output, "alice", send_pieces({"new"}));
  EXPECT_EQ(read_file(output), "new");
  EXPECT_EQ(run.exit.status, 0);
}

TEST_F(Receiver, ShortFileWriteEndsWithoutAcknowledgingAndRemovesThePartialFile) {
  const std::string output = dir_.path("out");
  ChildOptions limited;
  // The limit falls inside the second piece: the first 4096 bytes fit, and of the next 4096 there
  // is room for just 904.
  limited.file_size_limit = 5000;
  // By default SIGXFSZ kills a process that writes past its limit. Ignored, the signal gives way
  // to a short or failed write, which is the case under test.
  limited.ignore_sigxfsz = true;
  const ReceiverRun run = run_receiver_with_sender(
      output, "alice", send_pieces({random_bytes(4096), random_bytes(4096, 2)}), limited);
  // The progress line for 8192 appears although that piece was not fully written: progress is
  // printed before the write, and the acknowledgement is sent after it.
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{
                xferin_line::announcement(run.pid), xferin_line::connected(run.pid, "alice"),
                xferin_line::progress(run.pid, "alice", 4096),
                xferin_line::progress(run.pid, "alice", 8192),
                xferin_line::write_error_on_output(run.pid, output, "alice")}));
  // The second piece goes unacknowledged, so the sender is not told that data is safe when it is
  // not on disk.
  EXPECT_EQ(acks_, std::vector<std::uint32_t>{4096});
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(run.exit.status, 0);
}

TEST_F(Receiver, FailedWriteToADeviceNodeNeverRemovesTheNode) {
  const std::string output = dir_.path("full");
  // A character device whose writes fail. Making one needs privileges that an ordinary user or a
  // container may lack, in which case the test is skipped.
  if (mknod(output.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "cannot create a device node here: " << std::strerror(errno);
  }
  const ReceiverRun run = receive(output, "alice", send_pieces({"data"}));
  // The next line takes the last element, which must exist.
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), xferin_line::write_error_on_output(run.pid, output, "alice"));
  // Cleaning up after a failed write removes partial files, but must spare a path that is not a
  // regular file. For a user with rights over device nodes, it would otherwise delete the device.
  EXPECT_TRUE(fs::is_character_file(output));
  EXPECT_EQ(run.exit.status, 0);
}

TEST_F(Receiver, SenderResetMidTransferRemovesThePartialFile) {
  const std::string output = dir_.path("out");
  const ReceiverRun run = receive(output, "alice", [&](Connection& c) {
    // send_pieces returns a script, which is called at once, so the piece and its acknowledgement
    // are over before the connection is reset.
    send_pieces({"first piece"})(c);
    c.reset();
  });
  // "first piece" is 11 bytes. The run ends after its progress line with no completion line, which
  // is how a parent can tell, since the status is 0 as after a success.
  EXPECT_EQ(run.lines, (std::vector<std::string>{xferin_line::announcement(run.pid),
                                                 xferin_line::connected(run.pid, "alice"),
                                                 xferin_line::progress(run.pid, "alice", 11)}));
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(run.exit.status, 0);
}

TEST_F(Receiver, FailedRunLeavesAFilePutAtThePathMeanwhile) {
  const std::string output = dir_.path("out");
  const std::string moved = dir_.path("moved");
  const ReceiverRun run = receive(output, "alice", [&](Connection& c) {
    send_pieces({"partial"})(c);
    // The file being received moves away and another takes its name while xferin still has the
    // first one open. Cleaning up by name alone would delete the newcomer.
    fs::rename(output, moved);
    write_file(output, "someone else's");
    c.reset();
  });
  EXPECT_EQ(read_file(output), "someone else's");
  // The moved file keeps what had arrived: xferin does not find it at its path any more and leaves
  // it be.
  EXPECT_EQ(read_file(moved), "partial");
  EXPECT_EQ(run.exit.status, 0);
}

// Options for a run that resumes at the given position, with no other setting.
ChildOptions resuming_at(std::uint64_t position) {
  ChildOptions options;
  options.environment = {"XFERIN_RESUME=" + std::to_string(position)};
  return options;
}

// The file is cut to the position (a stale tail goes), the rest is appended, and every count
// starts at the position; the rate counts only this run's bytes.
TEST_F(Receiver, ResumeCutsTheFileToThePositionAndCountsFromThere) {
  const std::string content = random_bytes(5000, 3);
  // Position 0 resumes into a file that is to be emptied, and the last position is the full
  // length, where no pieces remain and the run goes straight to its completion line. The suffixes
  // give all the elements one type, that of size().
  for (const std::size_t position : {0ul, 1ul, 2048ul, 2049ul, content.size()}) {
    const std::string output = dir_.path("part");
    write_file(output, content.substr(0, position) + "stale tail");
    std::vector<std::string> pieces;
    // What is left is cut into pieces of at most 3000 bytes. From position 1 the remaining 4999
    // bytes make pieces of 3000 and 1999; from 2048 the remaining 2952 make one.
    for (std::size_t at = position; at < content.size(); at += 3000)
      pieces.push_back(content.substr(at, 3000));
    acks_.clear();
    const ReceiverRun run =
        run_receiver_with_sender(output, "alice", send_pieces(pieces), resuming_at(position));

    std::vector<std::string> expected = {xferin_line::announcement(run.pid),
                                         xferin_line::connected(run.pid, "alice")};
    std::vector<std::uint32_t> counts;
    // Counting starts at the position, so from 2048 the single piece of 2952 bytes is reported and
    // acknowledged as 5000, while the rate below is 2.952.
    std::size_t count = position;
    for (const std::string& piece : pieces) {
      count += piece.size();
      counts.push_back(static_cast<std::uint32_t>(count));
      expected.push_back(xferin_line::progress(run.pid, "alice", count));
    }
    expected.push_back(xferin_line::completed(
        run.pid, output, "alice", static_cast<double>(content.size() - position) / 1000));
    EXPECT_EQ(run.lines, expected) << position;
    EXPECT_EQ(acks_, counts) << position;
    EXPECT_TRUE(same_bytes(read_file(output), content)) << position;
    EXPECT_EQ(run.exit.status, 0) << position;
  }
}

// A sparse file stands for the first 4 GiB: the acknowledgements wrap, the figures do not.
TEST_F(Receiver, ResumePast4GiBAcknowledgesModulo2To32) {
  const std::string output = dir_.path("large.part");
  write_file(output, "");
  // Three bytes short of 2^32, so the ten bytes sent below carry the count across the boundary.
  const std::uint64_t position = (std::uint64_t{1} << 32) - 3;
  // Extending an empty file with truncate leaves a hole, so no 4 GiB have to be written.
  ASSERT_EQ(truncate(output.c_str(), static_cast<off_t>(position)), 0) << std::strerror(errno);
  const ReceiverRun run =
      run_receiver_with_sender(output, "alice", send_pieces({"0123456789"}), resuming_at(position));
  ASSERT_EQ(run.lines.size(), 4u);
  // The position 4294967293 plus 10 is 4294967303, printed in full. Modulo 2^32 the same total is
  // 7, the one acknowledgement expected.
  EXPECT_EQ(run.lines[2], xferin_line::progress(run.pid, "alice", 4294967303));
  EXPECT_EQ(acks_, std::vector<std::uint32_t>{7});
  EXPECT_EQ(fs::file_size(output), position + 10);
  const int fd = open(output.c_str(), O_RDONLY);
  char tail[11] = {};
  // Reading starts one byte before the position: that byte must be the NUL of the hole and the
  // next ten the data, so an append that is off by one in either direction is seen.
  EXPECT_EQ(pread(fd, tail, sizeof tail, static_cast<off_t>(position) - 1), 11);
  close(fd);
  EXPECT_EQ(std::string(tail, sizeof tail), std::string(1, '\0') + "0123456789");
}

// With XFERIN_ACK_BYTES=8 every count is the whole running total in 8 bytes, below 4 GiB and
// across it (a sparse file resumed just below), and nothing else crosses the connection; 4 is
// today's width. Every line is as without the setting.
TEST_F(Receiver, WideCountsCarryTheWholeTotalInEightBytes) {
  constexpr std::uint64_t k4G = std::uint64_t{1} << 32;
  // The pieces are 5, 3000 and 1 bytes, 3006 in all, which gives the file size and the rate
  // checked at the end of each row.
  const std::vector<std::string> pieces = {"01234", random_bytes(3000), "x"};
  // The second row and the fourth resume at the same place, three bytes below 2^32. After the
  // first five bytes, the 8-byte count is 2^32 + 2 and the 4-byte count is 2. The third row starts
  // beyond five times 2^32, where the upper half of the count is more than 1.
  struct Case {
    std::string ack_bytes;
    std::uint64_t position;  // XFERIN_RESUME on a sparse file of that size; 0: a fresh file
    std::vector<std::uint64_t> counts;
  } const cases[] = {
      {"8", 0, {5, 3005, 3006}},
      {"8", k4G - 3, {k4G + 2, k4G + 3002, k4G + 3003}},
      {"8", 5 * k4G + 7, {5 * k4G + 12, 5 * k4G + 3012, 5 * k4G + 3013}},
      {"4", k4G - 3, {2, 3002, 3003}},
      {"", k4G - 3, {2, 3002, 3003}},
  };
  for (const Case& c : cases) {
    const std::string what =
        "XFERIN_ACK_BYTES=" + c.ack_bytes + " from " + std::to_string(c.position);
    const std::string output = dir_.path("large.part");
    write_file(output, "");
    // Sets the size to the position exactly, with no tail to cut. At position 0 the file just
    // stays empty.
    ASSERT_EQ(truncate(output.c_str(), static_cast<off_t>(c.position)), 0) << std::strerror(errno);
    ChildOptions options;
    options.environment = {"XFERIN_ACK_BYTES=" + c.ack_bytes};
    if (c.position > 0)
      options.environment.push_back("XFERIN_RESUME=" + std::to_string(c.position));
    std::vector<std::uint64_t> counts;
    std::string after_the_last;
    const ReceiverRun run = run_receiver_with_sender(
        output, "alice",
        [&](Connection& sender) {
          // The sender has to read counts of the width in use. Reading 4 bytes at a time from
          // 8-byte counts would split each into two numbers.
          counts = send_pieces_reading_counts(sender, pieces, c.ack_bytes == "8" ? 8 : 4);
          // Closing the sending side lets xferin see the end and finish, while the receiving side
          // stays open to catch any bytes beyond the expected counts.
          sender.shutdown_sending();
          after_the_last = sender.read_to_end();
        },
        options);
    EXPECT_EQ(counts, c.counts) << what;
    EXPECT_EQ(after_the_last, "") << what;
    std::vector<std::string> expected = {xferin_line::announcement(run.pid),
                                         xferin_line::connected(run.pid, "alice")};
    std::uint64_t total = c.position;
    // Progress lines carry the full total in every row, the 4-byte ones included: the width
    // affects what goes over the connection and not what is printed.
    for (const std::string& piece : pieces)
      expected.push_back(xferin_line::progress(run.pid, "alice", total += piece.size()));
    // The rate is 3006 / 1000 in every row, however large the position, because it leaves out the
    // bytes already on disk.
    expected.push_back(xferin_line::completed(run.pid, output, "alice", 3.006));
    EXPECT_EQ(run.lines, expected) << what;
    EXPECT_EQ(fs::file_size(output), c.position + 3006) << what;
  }
}

// Whatever arrived before a resumed run failed stays: the file held data before the run.
TEST_F(Receiver, FailedResumedRunKeepsItsFileWithWhatArrived) {
  const std::string before = random_bytes(3000, 4);
  const std::string piece = random_bytes(4096, 5);
  // The array is not const because the second row gets its limits filled in below. Its index there
  // depends on the order of the rows.
  struct Case {
    const char* name;
    std::function<void(Connection&)> script;
    ChildOptions options;
  } cases[] = {
      {"reset after a piece",
       [&](Connection& c) {
         testing_support::send_pieces(c, {piece});
         c.reset();
       },
       resuming_at(before.size())},
      {"write error on output",
       [&](Connection& c) {
         testing_support::send_pieces(c, {piece, piece});
       },
       resuming_at(before.size())},
  };
  // 3000 + 4096 + 100 = 7196 bytes: the first piece fits whole, and the second runs into the limit
  // after 100 bytes.
  cases[1].options.file_size_limit = before.size() + piece.size() + 100;
  cases[1].options.ignore_sigxfsz = true;
  for (const Case& c : cases) {
    const std::string output = dir_.path("part");
    write_file(output, before);
    const ReceiverRun run = run_receiver_with_sender(output, "alice", c.script, c.options);
    EXPECT_TRUE(fs::exists(output)) << c.name;
    // Only the old content and the first piece are compared, 7096 bytes. Part of the second piece
    // may follow in the write error row, and how much is left open.
    EXPECT_TRUE(
        same_bytes(read_file(output).substr(0, before.size() + piece.size()), before + piece))
        << c.name;
    EXPECT_EQ(run.exit.status, 0) << c.name;
  }
}

// A resumed output is refused the way an output that cannot be created is, and left as it was.
TEST_F(Receiver, ResumeRefusesAnythingButTheUsersOwnLongEnoughRegularFile) {
  const std::string target = dir_.path("target");
  struct Case {
    // Each function puts a different kind of object, or none, at the output path. All rows then
    // ask to resume at 100, so the short file misses by one byte with its 99.
    const char* name;
    std::function<void(const std::string&)> make;
  } const cases[] = {
      {"missing", [](const std::string&) {}},
      {"short", [](const std::string& path) { write_file(path, std::string(99, 'x')); }},
      {"link to a long enough file",
       [&](const std::string& path) { fs::create_symlink(target, path); }},
      {"directory", [](const std::string& path) { fs::create_directory(path); }},
      {"fifo", [](const std::string& path) { mkfifo(path.c_str(), 0600); }},
      {"another user's file",
       [](const std::string& path) {
         write_file(path, std::string(200, 'x'));
         // Giving a file away takes root. Without it the file is removed, and the row then repeats
         // the missing one and still passes.
         if (chown(path.c_str(), 65534, 65534) != 0) fs::remove(path);  // not root: no such case
       }},
  };
  for (const Case& c : cases) {
    // The target has 200 bytes, more than the position, so the link is refused for being a link
    // and not for its length. It is rewritten for each row to keep the rows independent.
    write_file(target, std::string(200, 't'));
    const std::string output = dir_.path("part");
    c.make(output);
    // symlink_status looks at the link itself. Following it would examine the target and make the
    // link look like a regular file.
    const bool existed = fs::exists(fs::symlink_status(output));
    // Content is read from regular files alone: opening a fifo for reading would block with no
    // writer, and a directory has no content to read.
    const std::string before =
        fs::is_regular_file(fs::symlink_status(output)) ? read_file(output) : "";
    const ReceiverRun run = run_receiver_with_sender(
        output, "alice", [](Connection& conn) { conn.read_to_end(); }, resuming_at(100));
    // The refusal comes after the connection and ends with status 0, like any other output that
    // cannot be created.
    EXPECT_EQ(run.lines,
              (std::vector<std::string>{xferin_line::announcement(run.pid),
                                        xferin_line::connected(run.pid, "alice"),
                                        xferin_line::cannot_create(run.pid, output, "alice")}))
        << c.name;
    // This holds both ways: nothing is removed, and a missing output is not created, since a
    // resume without its first part would give a file with a gap.
    EXPECT_EQ(fs::exists(fs::symlink_status(output)), existed) << c.name;
    if (fs::is_regular_file(fs::symlink_status(output))) {
      EXPECT_EQ(read_file(output), before) << c.name;
    }
    // Had the link been followed, the target would have been cut to 100 bytes.
    EXPECT_EQ(read_file(target), std::string(200, 't')) << c.name;
    EXPECT_EQ(run.exit.status, 0) << c.name;
    // remove_all handles the directory as well as files, and on a link it removes the link and not
    // its target.
    fs::remove_all(output);
  }
}

// A peer that streams `content` in writes of `piece` bytes without waiting, then closes its
// sending side and collects every acknowledgement to the end.
std::vector<std::uint32_t> stream_and_collect_acks(Connection& c, const std::string& content,
                                                   std::size_t piece) {
  // substr stops at the end of the content, so the last write may be shorter. No counts are read
  // during the loop; they wait in the socket buffers, at most 6000 of them, or 24000 bytes, for
  // the row that writes single bytes.
  for (std::size_t at = 0; at < content.size(); at += piece) c.send(content.substr(at, piece));
  // xferin sees the end of the data from this and finishes, and its close then ends the read on
  // the next line.
  c.shutdown_sending();
  const std::string bytes = c.read_to_end();
  std::vector<std::uint32_t> counts;
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    // The counts come in network byte order: bytes 0, 0, 16, 0 make 4096. Reading through unsigned
    // char keeps bytes of 0x80 and above from being sign-extended.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    counts.push_back(std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                     std::uint32_t{b[2]} << 8 | b[3]);
  }
  // A remainder would mean a count cut short, which the loop above silently leaves out.
  EXPECT_EQ(bytes.size() % 4, 0u);
  return counts;
}

// A run against a streaming peer, read back: every read one progress line of the usual form and
// one acknowledgement of the same running count, in that order; no read beyond `read_bytes`.
// Returns the largest read.
std::size_t expect_one_line_and_ack_per_read(const ReceiverRun& run, const std::string& output,
                                             const std::vector<std::uint32_t>& acks,
                                             std::uint64_t first, std::uint64_t last,
                                             std::size_t read_bytes, const std::string& what) {
  EXPECT_EQ(run.exit.status, 0) << what;
  // The announcement, the connection line and the completion line are always due. With fewer, the
  // indexing below would go out of range and the unsigned subtraction of 3 would wrap to a huge
  // number of reads.
  if (run.lines.size() < 3) {
    ADD_FAILURE() << what << ": " << run.lines.size() << " lines";
    return 0;
  }
  EXPECT_EQ(run.lines[0], run.pid + "\r\n") << what;
  EXPECT_EQ(run.lines[1], run.pid + " DCC Get connection to alice established.\r\n") << what;
  const std::string completed = run.pid + " DCC Get: " + output + " from alice completed. ";
  // Only the frame of the line is checked, because the rate depends on how long the run took.
  EXPECT_TRUE(run.lines.back().starts_with(completed) &&
              run.lines.back().ends_with(" Kbytes/sec\r\n"))
      << what << ": " << run.lines.back();
  const std::size_t reads = run.lines.size() - 3;
  // Every line besides the three fixed ones stands for one read, and each read must have exactly
  // one acknowledgement.
  EXPECT_EQ(acks.size(), reads) << what;
  std::uint64_t count = first;
  std::size_t largest = 0;
  // Bounded by both lists, so a mismatch in length is reported above without reading past the
  // shorter one.
  for (std::size_t i = 0; i < reads && i < acks.size(); ++i) {
    const std::string prefix = run.pid + " DCC Get progress to alice ";
    const std::string& progress = run.lines[2 + i];
    if (!progress.starts_with(prefix) || !progress.ends_with("\r\n")) {
      ADD_FAILURE() << what << ": line " << i << " is " << progress;
      return largest;
    }
    // The number lies between the prefix and the closing carriage return and line feed, the two
    // characters taken off.
    const std::uint64_t next =
        std::stoull(progress.substr(prefix.size(), progress.size() - prefix.size() - 2));
    // stoull accepts leading blanks or zeros and stops at trailing junk. Writing the number out
    // again and comparing the whole line rules these out.
    EXPECT_EQ(progress, prefix + std::to_string(next) + "\r\n") << what;
    // The first test guards the second: once the new total is known to be larger, the unsigned
    // difference cannot wrap. With a read size of 4096, a step from 4096 to 8193 is 4097 bytes and
    // fails.
    if (next <= count || next - count > read_bytes) {
      ADD_FAILURE() << what << ": a read from " << count << " to " << next;
      return largest;
    }
    largest = std::max<std::size_t>(largest, next - count);
    count = next;
    // The acknowledgement holds the low 32 bits of the same total that the progress line prints in
    // full.
    EXPECT_EQ(acks[i], static_cast<std::uint32_t>(count)) << what << ", read " << i;
  }
  // Each step was checked alone. This one shows that together they reach the end, so no bytes went
  // unreported.
  EXPECT_EQ(count, last) << what;
  return largest;
}

// Options for a run with the given read size. More variables can be appended to its environment.
ChildOptions reading(std::size_t read_bytes) {
  ChildOptions options;
  options.environment = {"XFERIN_READ_BYTES=" + std::to_string(read_bytes)};
  return options;
}

// Whatever the read size and however the peer's writes fall, each read is one piece.
TEST_F(Receiver, ReadSizeBoundsEachReadAndEveryReadIsAcknowledged) {
  const std::size_t kMiB = 1048576;
  // Writes of one byte, of 2048 and of a million bytes range from far smaller than any read size
  // to larger than most of those tried.
  const struct Writes {
    std::size_t piece, total;
  } writes[] = {{1, 6000}, {2048, 300000}, {1000000, 3000000}};
  // 4096 and 1048576 are the two ends of the accepted range, and 4097 is a size that is not a
  // power of two.
  for (const std::size_t read_bytes :
       {std::size_t{4096}, std::size_t{4097}, std::size_t{65536}, kMiB}) {
    for (const Writes& w : writes) {
      const std::string what =
          std::to_string(read_bytes) + " against writes of " + std::to_string(w.piece);
      const std::string content = random_bytes(w.total, static_cast<unsigned>(w.piece));
      const std::string output = dir_.path("out");
      std::vector<std::uint32_t> acks;
      const ReceiverRun run = run_receiver_with_sender(
          output, "alice",
          [&](Connection& c) { acks = stream_and_collect_acks(c, content, w.piece); },
          reading(read_bytes));
      const std::size_t largest =
          expect_one_line_and_ack_per_read(run, output, acks, 0, w.total, read_bytes, what);
      EXPECT_TRUE(same_bytes(read_file(output), content)) << what;
      // a megabyte written at once is queued long before xferin has read 4096 bytes of it
      if (read_bytes > 4096 && w.piece == 1000000) {
        // This is the check that the setting has an effect: a program that ignored it and kept to
        // 4096 bytes would pass everything above.
        EXPECT_GT(largest, 4096u) << what;
      }
    }
  }
}

TEST_F(Receiver, ResumeWithALargeReadSizeCountsFromThePosition) {
  const std::string content = random_bytes(3000000, 9);
  // The second position is one byte more than the read size, so the file already holds more than
  // one full read when the run starts.
  for (const std::size_t position : {std::size_t{2049}, std::size_t{1048577}}) {
    const std::string output = dir_.path("part");
    // The tail must be cut off as with the default read size. Bytes left of it could otherwise end
    // up in the result.
    write_file(output, content.substr(0, position) + "stale tail");
    ChildOptions options = reading(1048576);
    // The variable is appended, because assigning the environment would drop the read size set on
    // the line above.
    options.environment.push_back("XFERIN_RESUME=" + std::to_string(position));
    std::vector<std::uint32_t> acks;
    const ReceiverRun run = run_receiver_with_sender(
        output, "alice",
        [&](Connection& c) {
          acks = stream_and_collect_acks(c, content.substr(position), 1000000);
        },
        options);
    const std::string what = "from " + std::to_string(position);
    // The running count starts at the position and ends at the full length, so the first progress
    // line must already include the bytes on disk. The largest read is not needed here.
    expect_one_line_and_ack_per_read(run, output, acks, position, content.size(), 1048576, what);
    EXPECT_TRUE(same_bytes(read_file(output), content)) << what;
  }
}

TEST(ReceiverUsage, FewerThanFiveArgumentsPrintUsageAndExitTwo) {
  ScopedTempDir dir;
  const std::string output = dir.path("never");
  // Lists of none, one, three and four arguments. The last two name an output file, which the
  // check after the loop expects not to have been created.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"127.0.0.1"}, {"127.0.0.1", "1", output}, {"127.0.0.1", "1", output, "u"}};
  for (const auto& args : cases) {
    ChildProcess child(XFERIN_PATH, args);
    EXPECT_EQ(child.read_to_end(), "");
    EXPECT_EQ(child.read_stderr(), "usage: xferin HOST PORT OUTPUT UNUSED PEER\n");
    EXPECT_EQ(child.wait().status, 2);
  }
  EXPECT_FALSE(fs::exists(output));
}

// Each malformed value of `variable` prints `line` and exits 2 before anything, the output
// untouched.
void expect_usage_error(const std::string& variable, const std::vector<std::string>& values,
                        const std::string& line) {
  // The five arguments are complete in every run, so the variable is the sole reason for the
  // refusal. The file shows at the end that none of the runs opened it for writing.
  ScopedTempDir dir;
  const std::string output = dir.path("part");
  write_file(output, "kept");
  for (const std::string& value : values) {
    ChildOptions options;
    options.environment = {variable + "=" + value};
    ChildProcess child(XFERIN_PATH, {"127.0.0.1", "1", output, "u", "alice"}, options);
    EXPECT_EQ(child.read_to_end(), "") << value;
    EXPECT_EQ(child.read_stderr(), line) << value;
    EXPECT_EQ(child.wait().status, 2) << value;
  }
  EXPECT_EQ(read_file(output), "kept");
}

TEST(ReceiverUsage, MalformedResumePositionIsAUsageErrorBeforeAnything) {
  // Trailing letters, a sign and a leading space are refused rather than skipped. The last value
  // is 2^63, one more than a signed 64-bit file offset can hold.
  expect_usage_error("XFERIN_RESUME", {"12x", "-1", " 1", "9223372036854775808"},
                     "xferin: XFERIN_RESUME must be a count of bytes\n");
}

TEST(ReceiverUsage, AckWidthOtherThanFourOrEightIsAUsageErrorBeforeAnything) {
  // The text must match exactly: "04" and "8 " have the right value to a lenient number reader and
  // are still refused.
  expect_usage_error("XFERIN_ACK_BYTES", {"2", "16", "04", "8 ", "eight", "-8"},
                     "xferin: XFERIN_ACK_BYTES must be 4 or 8\n");
}

TEST(ReceiverUsage, ReadSizeOutsideItsRangeIsAUsageErrorBeforeAnything) {
  // 4095 and 1048577 lie one outside either end of the range. The last value is 2^64 + 1, which
  // does not fit in 64 bits and must be refused, not wrapped.
  expect_usage_error(
      "XFERIN_READ_BYTES",
      {"4095", "1048577", "0", "12x", "-4096", " 4096", "4096 ", "65536k", "18446744073709551617"},
      "xferin: XFERIN_READ_BYTES must be a count of bytes from 4096 to 1048576\n");
}

}  // namespace
