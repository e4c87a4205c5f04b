// The connection the other way round: xferout connecting to a receiver that listens
// (XFEROUT_CONNECT), and xferin listening for a sender that connects (XFERIN_LISTEN), against
// scripted fake peers on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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
using namespace std::chrono_literals;

// Each string is a NAME=value pair. The other members of ChildOptions keep their defaults.
ChildOptions with(std::vector<std::string> variables) {
  return {.environment = std::move(variables)};
}

// The lines from the connection line on, the PID written as P and the rate cut off: what a
// connecting run and a listening run of one file must share.
std::vector<std::string> from_connection_on(const SenderRun& run) {
  std::vector<std::string> lines;
  bool connected = false;
  for (std::string line : run.lines) {
    // The flag latches: once the connection line has been seen, it and every later line are kept,
    // so the differing announcement and waiting lines drop out of the comparison.
    connected = connected || line == xferout_line::connected(run.pid, "bob");
    if (!connected) continue;
    // The PID is replaced only at the start of a line and when a space follows, so the same digits
    // inside a path or a byte count stay as they are.
    if (line.starts_with(run.pid + " ")) line.replace(0, run.pid.size(), "P");
    const std::size_t rate = line.find(" completed. ");
    // " completed. " is 12 characters long with its spaces, so the cut falls right before the
    // rate, which depends on timing and differs between two runs.
    if (rate != std::string::npos) line.erase(rate + 12);
    lines.push_back(line);
  }
  return lines;
}

// A plain function with the shape of a peer script, for tests that need no offset or count of
// their own.
std::string ack_each_read(Connection& connection) {
  return connection.read_acking_each_read();
}

// The framework builds a new fixture object for each test, so each has a directory of its own and
// files of the same name do not meet.
class Passive : public ::testing::Test {
 protected:
  std::string make_file(const std::string& content, const std::string& name = "offer.bin") {
    const std::string path = dir_.path(name);
    write_file(path, content);
    return path;
  }
  ScopedTempDir dir_;
};

TEST_F(Passive, ConnectingSenderPrintsTheLinesOfAListeningOneWithPortZeroAndNoWaitingLine) {
  // The rows cover an empty file, one byte, a size on either side of 2048 and 3 MiB, with and
  // without sending ahead. The row of 2049 bytes from offset 2048 leaves a single byte to send.
  struct Case {
    std::size_t size;
    std::uint64_t offset;
    std::vector<std::string> variables;
  } const cases[] = {
      {0, 0, {}},
      {1, 0, {}},
      {2048, 0, {}},
      {2049, 0, {}},
      {3 << 20, 0, {}},
      {0, 0, {"XFEROUT_SEND_AHEAD=1048576"}},
      {2049, 0, {"XFEROUT_SEND_AHEAD=1048576"}},
      {3 << 20, 0, {"XFEROUT_SEND_AHEAD=1048576"}},
      {2049, 2048, {"XFEROUT_OFFSET=2048"}},
      {3 << 20, 1000000, {"XFEROUT_OFFSET=1000000"}},
      {3 << 20, 1000000, {"XFEROUT_OFFSET=1000000", "XFEROUT_SEND_AHEAD=1048576"}},
      {2049, 0, {"XFEROUT_PROGRESS=60", "XFEROUT_SEND_AHEAD=4096"}},
  };
  for (const Case& c : cases) {
    std::string what = std::to_string(c.size) + " bytes";
    for (const std::string& variable : c.variables) what += " " + variable;
    const std::string content = random_bytes(c.size);
    const std::string path = make_file(content, std::to_string(c.size));
    // the receiver counts from the start of the file, a resumed one too
    const auto peer = [&](Connection& connection) {
      // Counts on the wire are 32 bits wide and start at the offset: for the row of 2049 bytes
      // resumed at 2048, the one byte received is acknowledged as 2049.
      return connection.read_acking_every(1, static_cast<std::uint32_t>(c.offset));
    };
    // The listening run is the yardstick: same file, peer script and variables, with only the
    // direction of the connection changed. A change to the wording of both modes therefore passes
    // the comparison, and the fixed lines checked below catch part of that.
    const SenderRun listening = run_sender(path, "bob", peer, with(c.variables));
    const SenderRun run = run_sender_connecting(path, "bob", peer, with(c.variables));
    ASSERT_FALSE(run.lines.empty()) << what;
    // Port 0 tells the parent that there is no port to offer, since this run connects out. The
    // connection line follows directly, with no waiting line between.
    EXPECT_EQ(run.lines[0], xferout_line::announcement("0", run.pid)) << what;
    EXPECT_EQ(run.lines[1], xferout_line::connected(run.pid, "bob")) << what;
    EXPECT_EQ(from_connection_on(run), from_connection_on(listening)) << what;
    EXPECT_NE(run.lines.back().find(" completed. "), std::string::npos) << what;
    // The peer must receive the part from the offset on. EXPECT_EQ would print both strings on a
    // mismatch, up to 3 MiB each.
    EXPECT_TRUE(same_bytes(run.received, content.substr(c.offset))) << what;
    EXPECT_EQ(run.exit.status, 0) << what;
  }
}

TEST_F(Passive, RefusedConnectIsAFailedAcceptWithTheConnectErrno) {
  const std::string path = make_file("never sent");
  // It stays in scope until the child has been waited for, so the port goes on refusing for the
  // whole run.
  const RefusingPort refusing;
  // A run that cannot connect ends with status 1 and reports ECONNREFUSED in the line used for a
  // failed accept, so a parent needs no new line to parse. Standard error stays empty.
  ChildProcess child(XFEROUT_PATH, {path, "unused", "bob"},
                     with({"XFEROUT_CONNECT=127.0.0.1:" + std::to_string(refusing.port())}));
  const std::string pid = std::to_string(child.pid());
  EXPECT_EQ(
      split_lines(child.read_to_end()),
      (std::vector<std::string>{xferout_line::announcement("0", pid),
                                xferout_line::accept_failed(pid, path, "bob", ECONNREFUSED)}));
  EXPECT_EQ(child.read_stderr(), "");
  EXPECT_EQ(child.wait().status, 1);
}

// XFEROUT_PORTS names ports to listen on; a run that connects listens on none, and a range with
// no free port changes nothing.
TEST_F(Passive, ConnectingSenderTakesNoPortOfItsRange) {
  const std::string content = random_bytes(3000);
  const std::string path = make_file(content);
  // The range handed over is a single port that is already held. A run that tried to bind it would
  // have no port left and could not complete.
  const HeldPorts held(1);
  const SenderRun run = run_sender_connecting(path, "bob", ack_each_read,
                                              with({"XFEROUT_PORTS=" + held.range(0, 0)}));
  EXPECT_EQ(run.lines[0], xferout_line::announcement("0", run.pid));
  EXPECT_NE(run.lines.back().find(" completed. "), std::string::npos);
  EXPECT_TRUE(same_bytes(run.received, content));
  EXPECT_EQ(run.exit.status, 0);
}

// A listener whose queue is full drops every further SYN: the connect waits as the system lets
// it, with no time limit of xferout's own, until the parent ends the run.
TEST_F(Passive, ConnectThatIsNeverAnsweredWaitsUntilTheParentEndsTheRun) {
  const std::string path = make_file("never sent");
  // This socket listens but nothing accepts from it. The close-on-exec flag keeps it out of the
  // child process.
  const int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port was left at 0, so the system picks a free one at bind, and getsockname below reads
  // back which.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(full, 0), 0);
  getsockname(full, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);
  // The connection has to exist before the child starts and live until the end of the test. If it
  // were closed or made later, the child's own connect could be completed by the system and
  // nothing would be left to wait for.
  Connection queued = connect_loopback(port);  // fills the queue of one

  ChildProcess child(XFEROUT_PATH, {path, "unused", "bob"},
                     with({"XFEROUT_CONNECT=127.0.0.1:" + std::to_string(port)}));
  const std::string pid = std::to_string(child.pid());
  EXPECT_EQ(child.read_line(), xferout_line::announcement("0", pid));
  // An empty string means that no line came within the time given, here 1.5 seconds.
  EXPECT_EQ(child.read_line(1500ms), "");
  const ExitResult ended = child.terminate();
  // The run must end by the signal itself: a handler that turned SIGTERM into an ordinary exit
  // would fail here.
  EXPECT_EQ(ended.signal, SIGTERM);
  close(full);
}

class PassiveReceiver : public Passive {
 protected:
  std::function<void(Connection&)> send_pieces(std::vector<std::string> pieces) {
    // The script owns a copy of the pieces but points back at the fixture, so it must not outlive
    // it. The qualified name is needed because this member hides the free function of the same
    // name.
    return [this, pieces](Connection& c) { testing_support::send_pieces(c, pieces, &acks_); };
  }
  std::vector<std::uint32_t> acks_;
};

TEST_F(PassiveReceiver, AnnouncesItsPortThenReceivesAsAConnectingOneDoes) {
  HeldPorts held(3);  // the first two held by another program, the third free for xferin
  held.let_go(2);
  // Listening on "0" leaves the port to the system, so it can only be read from the announcement.
  // For a range whose first two ports are held, the third is the one that must be announced.
  struct Case {
    std::string listen;
    std::string expected_port;  // empty: any the system chose
    std::vector<std::string> pieces;
    std::uint64_t resume;  // 0: a new file
  } const cases[] = {
      {"0", "", {}, 0},
      {"0", "", {"x"}, 0},
      {"0", "", {random_bytes(2048)}, 0},
      {"0", "", {random_bytes(2048), "y"}, 0},
      {held.range(0, 2), std::to_string(held.port(2)), {random_bytes(4096), random_bytes(99)}, 0},
      {"0", "", {"rest"}, 5},
      {held.range(0, 2), std::to_string(held.port(2)), {random_bytes(2049)}, 2048},
  };
  for (const Case& c : cases) {
    const std::string what = "XFERIN_LISTEN=" + c.listen + " resume " + std::to_string(c.resume);
    const std::string output = dir_.path("received");
    // The part on disk is three bytes longer than the resume position: at position 5 it holds 8
    // bytes, and the last 3 must be gone from the result.
    const std::string kept = random_bytes(c.resume + 3, 9);  // a part, with bytes beyond
    // The rows share one path, so the file left by the previous row has to go before a row that
    // expects a new file.
    fs::remove(output);
    std::vector<std::string> variables = {"XFERIN_LISTEN=" + c.listen};
    if (c.resume > 0) {
      write_file(output, kept);
      variables.push_back("XFERIN_RESUME=" + std::to_string(c.resume));
    }
    // The fixture lives through the whole table, so counts from the previous row would otherwise
    // be compared too.
    acks_.clear();
    const ReceiverRun run =
        run_receiver_listening(output, "ann", send_pieces(c.pieces), with(variables));
    if (!c.expected_port.empty()) {
      EXPECT_EQ(run.port, c.expected_port) << what;
    }
    std::vector<std::string> expected = {xferin_line::listening(run.port, run.pid),
                                         xferin_line::connected(run.pid, "ann")};
    // The expected file begins with the kept part, and the totals grow from there. Resuming at 5
    // with the piece "rest" gives one acknowledgement of 9 and one progress line of 9.
    std::string content = kept.substr(0, c.resume);
    std::vector<std::uint32_t> totals;
    for (const std::string& piece : c.pieces) {
      content += piece;
      totals.push_back(static_cast<std::uint32_t>(content.size()));
      expected.push_back(xferin_line::progress(run.pid, "ann", content.size()));
    }
    // The rate covers the bytes of this run alone: 9 bytes in the file less the 5 kept gives
    // 0.004.
    const double rate = static_cast<double>(content.size() - c.resume) / 1000;
    expected.push_back(xferin_line::completed(run.pid, output, "ann", rate));
    // Port 0 is what a run announces when it found no port to listen on, so a working one must
    // name another.
    EXPECT_NE(run.port, "0") << what;
    EXPECT_EQ(run.lines, expected) << what;
    EXPECT_EQ(acks_, totals) << what;
    EXPECT_TRUE(same_bytes(read_file(output), content)) << what;
    EXPECT_EQ(run.exit.status, 0) << what;
  }
}

TEST_F(PassiveReceiver, RangeWithNoFreePortIsANoConnectionRunWithPortZero) {
  HeldPorts held(2);
  const std::string output = dir_.path("part");
  // The first element spells out its type so that the type of the list can be deduced; the second
  // can then be bare braces.
  for (const std::vector<std::string>& variables :
       {std::vector<std::string>{"XFERIN_LISTEN=" + held.range(0, 1)},
        {"XFERIN_LISTEN=" + held.range(1, 1), "XFERIN_RESUME=2"}}) {
    // The file is written anew for each run. The second asks to resume at 2, which would cut
    // "kept" to "ke" if the file were touched before a port was found.
    write_file(output, "kept");
    const ReceiverRun run =
        run_receiver({"127.0.0.1", "1", output, "unused", "ann"}, with(variables));
    // The announcement still comes first, with port 0, so the parent gets its first line in the
    // usual form before the failure with EADDRINUSE.
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             xferin_line::listening("0", run.pid),
                             xferin_line::connection_failed(run.pid, output, "ann", EADDRINUSE)}))
        << variables[0];
    EXPECT_EQ(read_file(output), "kept");
    EXPECT_EQ(run.exit.status, 1);
  }
}

TEST_F(PassiveReceiver, SenderThatNeverConnectsLeavesItWaitingUntilTheParentEndsTheRun) {
  const std::string output = dir_.path("never");
  ChildProcess child(XFERIN_PATH, {"127.0.0.1", "1", output, "unused", "ann"},
                     with({"XFERIN_LISTEN=0"}));
  const std::string pid = std::to_string(child.pid());
  const std::string announcement = child.read_line();
  // The port is the text before the first space. The whole line is then rebuilt from it and
  // compared, so a malformed announcement is still caught.
  const std::string port = announcement.substr(0, announcement.find(' '));
  EXPECT_EQ(announcement, xferin_line::listening(port, pid));
  EXPECT_NE(port, "0");
  EXPECT_EQ(child.read_line(1500ms), "");
  EXPECT_EQ(child.terminate().signal, SIGTERM);
  // The output is not created until a sender has connected, so a run that ends while waiting
  // leaves nothing to clean up.
  EXPECT_FALSE(fs::exists(output));
}

// Each value is refused before anything is printed or touched, with its own line.
TEST(PassiveUsage, MalformedValuesAreUsageErrorsBeforeAnything) {
  ScopedTempDir dir;
  // The same file is the input of xferout and the output of xferin, so one check at the end covers
  // both programs.
  const std::string file = dir.path("file");
  write_file(file, "kept");
  const std::string connect =
      "xferout: XFEROUT_CONNECT must be HOST:PORT, a dotted IPv4 address (or [IPv6] with "
      "XFEROUT_IPV6=1) and a port from 1 to 65535\n";
  const std::string sender_ipv6 = "xferout: XFEROUT_IPV6 must be 0 or 1\n";
  const std::string listen =
      "xferin: XFERIN_LISTEN must be 0 or LO-HI, two ports from 1 to 65535 with LO <= HI\n";
  const std::string receiver_ipv6 = "xferin: XFERIN_IPV6 must be 0 or 1\n";
  // The address must be written in full: names, the short form 127.1, octets with a leading zero
  // and the unspecified address are refused. IPv6 needs both the brackets and XFEROUT_IPV6=1. When
  // XFEROUT_IPV6 is itself malformed, its line is printed even though the address beside it is
  // bracketed.
  struct Case {
    const char* program;
    std::vector<std::string> variables;
    std::string line;
  } const cases[] = {
      {XFEROUT_PATH, {"XFEROUT_CONNECT=127.0.0.1:0"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=127.0.0.1:65536"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=127.0.0.1:"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=127.0.0.1"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=127.0.0.1:80x"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=127.0.0.1:+80"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=127.0.0.1:80:81"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=localhost:80"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=127.1:80"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=127.0.0.01:80"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=256.0.0.1:80"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=0.0.0.0:80"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT= 127.0.0.1:80"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=:80"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=[::1]:80"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=::1:80", "XFEROUT_IPV6=1"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=[::1]", "XFEROUT_IPV6=1"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=[::1]80", "XFEROUT_IPV6=1"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=[::1:80", "XFEROUT_IPV6=1"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=[::]:80", "XFEROUT_IPV6=1"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=[127.0.0.1]:80", "XFEROUT_IPV6=1"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=[fe80::1%lo]:80", "XFEROUT_IPV6=1"}, connect},
      {XFEROUT_PATH, {"XFEROUT_CONNECT=[::1]:0", "XFEROUT_IPV6=1"}, connect},
      {XFEROUT_PATH,
       {"XFEROUT_CONNECT=[0000:0000:0000:0000:0000:0000:0000:0000:1]:80", "XFEROUT_IPV6=1"},
       connect},
      {XFEROUT_PATH, {"XFEROUT_IPV6=2"}, sender_ipv6},
      {XFEROUT_PATH, {"XFEROUT_IPV6=yes"}, sender_ipv6},
      {XFEROUT_PATH, {"XFEROUT_IPV6=01"}, sender_ipv6},
      {XFEROUT_PATH, {"XFEROUT_IPV6=x", "XFEROUT_CONNECT=[::1]:80"}, sender_ipv6},
      {XFEROUT_PATH,
       {"XFEROUT_PORTS=9-1"},
       "xferout: XFEROUT_PORTS must be LO-HI, two ports from 1 to 65535 with LO <= HI\n"},
      {XFERIN_PATH, {"XFERIN_LISTEN=1"}, listen},
      {XFERIN_PATH, {"XFERIN_LISTEN=00"}, listen},
      {XFERIN_PATH, {"XFERIN_LISTEN=0-10"}, listen},
      {XFERIN_PATH, {"XFERIN_LISTEN=10-9"}, listen},
      {XFERIN_PATH, {"XFERIN_LISTEN=1-65536"}, listen},
      {XFERIN_PATH, {"XFERIN_LISTEN=5000-"}, listen},
      {XFERIN_PATH, {"XFERIN_LISTEN=any"}, listen},
      {XFERIN_PATH, {"XFERIN_IPV6=2"}, receiver_ipv6},
      {XFERIN_PATH, {"XFERIN_IPV6=on", "XFERIN_LISTEN=0"}, receiver_ipv6},
  };
  for (const Case& c : cases) {
    // The program is a C string, so one side becomes a std::string to compare text and not
    // pointers. Each program gets its full number of arguments, which leaves the variable as the
    // one cause of the usage error.
    const std::vector<std::string> args =
        c.program == std::string(XFEROUT_PATH)
            ? std::vector<std::string>{file, "unused", "bob"}
            : std::vector<std::string>{"127.0.0.1", "1", file, "unused", "ann"};
    ChildProcess child(c.program, args, with(c.variables));
    // Nothing on standard output means that the refusal comes before the announcement a parent
    // would read.
    EXPECT_EQ(child.read_to_end(), "") << c.variables[0];
    EXPECT_EQ(child.read_stderr(), c.line) << c.variables[0];
    EXPECT_EQ(child.wait().status, 2) << c.variables[0];
  }
  EXPECT_EQ(read_file(file), "kept");
}

}  // namespace
