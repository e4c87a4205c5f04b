// xferout and xferin over IPv6 (XFEROUT_IPV6, XFERIN_IPV6) against scripted fake peers on ::1
// and 127.0.0.1: every line as over IPv4. Skipped where the machine has no IPv6 loopback.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "child_process.h"
#include "expected_lines.h"
#include "fake_peer.h"
#include "program_runs.h"

namespace {

using namespace testing_support;

// Each string has the form NAME=value. Callers that loop over a window setting also pass "" in the
// list, for the run without that variable.
ChildOptions with(std::vector<std::string> variables) {
  return {.environment = std::move(variables)};
}

// Gives the member function the shape of a peer script, so it can be handed to the sender runs by
// name. The bytes it returns are what the tests compare with the file.
std::string ack_each_read(Connection& connection) {
  return connection.read_acking_each_read();
}

// A name that the system resolves to ::1 alone or first, or "" when none does.
std::string name_of_ipv6_loopback() {
  for (const char* name : {"ip6-localhost", "ip6-loopback", "localhost6", "localhost"}) {
    // The zeroed hints leave the family open, so addresses of both families can come back and the
    // order between them is the system's own. Fixing the socket type keeps one address from being
    // listed once per type.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) continue;
    // Only the first address is looked at, because the test needs a name whose first attempt goes
    // to ::1. The family is checked before the cast, as an IPv4 entry is no sockaddr_in6.
    const bool first_is_loopback =
        found->ai_family == AF_INET6 &&
        IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr);
    // The answer is already in a bool by now, since nothing in the list may be read once it is
    // freed.
    freeaddrinfo(found);
    if (first_is_loopback) return name;
  }
  return "";
}

class Ipv6 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests themselves need no check
    // for the loopback.
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  }
  // The name is fixed, so a second call within one test would replace the first file.
  std::string make_file(const std::string& content) {
    const std::string path = dir_.path("offer.bin");
    write_file(path, content);
    return path;
  }
  ScopedTempDir dir_;
};

// 3000 bytes: the lines of a run, announcement to completion, as today's IPv4 ones.
std::vector<std::string> lines_of_3000_bytes(const std::string& port, const std::string& pid,
                                             const std::string& path, bool waits) {
  std::vector<std::string> lines = {xferout_line::announcement(port, pid)};
  // A sender that listens reports that it is waiting for its peer; one that connects by itself
  // goes from the announcement straight to connected.
  if (waits) lines.push_back(xferout_line::waiting(pid, "bob"));
  for (const std::string& line :
       {xferout_line::connected(pid, "bob"), xferout_line::progress(pid, "bob", 10),
        xferout_line::progress(pid, "bob", 20), xferout_line::completed(pid, path, "bob", 3)})
    lines.push_back(line);
  return lines;
}

// One listening sender setting has to serve both families, so each peer is tried with and without
// a send-ahead window. The expected lines are the same in all four runs, apart from port and
// process id.
TEST_F(Ipv6, DualStackSenderTakesIPv6AndIPv4PeersWithTheLinesOfToday) {
  const std::string content = random_bytes(3000);
  const std::string path = make_file(content);
  for (const Loopback peer : {Loopback::kIPv6, Loopback::kIPv4}) {
    for (const std::string window : {"", "XFEROUT_SEND_AHEAD=1048576"}) {
      const std::string what = (peer == Loopback::kIPv6 ? "::1 " : "127.0.0.1 ") + window;
      const SenderRun run = run_sender(path, "bob", ack_each_read, with({"XFEROUT_IPV6=1", window}),
                                       XFEROUT_PATH, peer);
      EXPECT_EQ(run.lines, lines_of_3000_bytes(run.port, run.pid, path, true)) << what;
      EXPECT_TRUE(same_bytes(run.received, content)) << what;
      EXPECT_EQ(run.exit.status, 0) << what;
    }
  }
}

TEST_F(Ipv6, ConnectingSenderReachesAnIPv6ReceiverAndAnIPv4OneWithTheLinesOfToday) {
  const std::string content = random_bytes(3000);
  const std::string path = make_file(content);
  for (const Loopback receiver : {Loopback::kIPv6, Loopback::kIPv4}) {
    for (const std::string window : {"", "XFEROUT_SEND_AHEAD=1048576"}) {
      const std::string what = (receiver == Loopback::kIPv6 ? "::1 " : "127.0.0.1 ") + window;
      const SenderRun run = run_sender_connecting(path, "bob", ack_each_read,
                                                  with({"XFEROUT_IPV6=1", window}), receiver);
      // A connecting sender has no port to announce and prints 0 in its place, and the waiting
      // line is absent.
      EXPECT_EQ(run.lines, lines_of_3000_bytes("0", run.pid, path, false)) << what;
      EXPECT_TRUE(same_bytes(run.received, content)) << what;
      EXPECT_EQ(run.exit.status, 0) << what;
    }
  }
  // resumed: the bytes from the offset, counted from the start of the file
  const SenderRun resumed = run_sender_connecting(
      path, "bob", [](Connection& peer) { return peer.read_acking_every(1, 1000); },
      with({"XFEROUT_IPV6=1", "XFEROUT_OFFSET=1000"}), Loopback::kIPv6);
  // An offset of 1000 in a file of 3000 bytes leaves 2000 to arrive, starting with the byte at
  // index 1000.
  EXPECT_TRUE(same_bytes(resumed.received, content.substr(1000)));
  EXPECT_EQ(resumed.exit.status, 0);
}

TEST_F(Ipv6, RefusedConnectsReportTheConnectErrno) {
  const std::string path = make_file("never sent");
  // Lives to the end of the test because both halves, first the sender and then the receiver,
  // connect to this same port.
  const RefusingPort refusing(Loopback::kIPv6);
  ChildProcess sender(
      XFEROUT_PATH, {path, "unused", "bob"},
      with({"XFEROUT_IPV6=1",
            "XFEROUT_CONNECT=" + loopback_endpoint(Loopback::kIPv6, refusing.port())}));
  const std::string sender_pid = std::to_string(sender.pid());
  // The sender reports the failure with its accept line even though it was connecting, with the
  // errno of the connect. The output is read to its end before wait, so the child cannot be stuck
  // on a full pipe while the test waits for it.
  EXPECT_EQ(split_lines(sender.read_to_end()),
            (std::vector<std::string>{
                xferout_line::announcement("0", sender_pid),
                xferout_line::accept_failed(sender_pid, path, "bob", ECONNREFUSED)}));
  EXPECT_EQ(sender.wait().status, 1);

  const std::string output = dir_.path("out");
  const ReceiverRun run = run_receiver(
      {"::1", std::to_string(refusing.port()), output, "unused", "ann"}, with({"XFERIN_IPV6=1"}));
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           xferin_line::announcement(run.pid),
                           xferin_line::connection_failed(run.pid, output, "ann", ECONNREFUSED)}));
  EXPECT_EQ(run.exit.status, 1);
}

// xferin with XFERIN_IPV6 on `host` against a fake sender on loopback of the family that sends
// "hello": the lines of today's IPv4 run.
void expect_hello_from(const std::string& host, Loopback family, const std::string& output) {
  // Declared outside the block so that the result outlives the listener and the peer thread, and
  // the checks run after both are gone.
  ReceiverRun run;
  {
    // Must exist before the receiver starts, which needs its port. It is also declared before the
    // thread that uses it by reference, so it is destroyed after that thread object.
    Listener listener(family);
    PeerThread thread([&] {
      Connection connection = listener.accept_one();
      send_pieces(connection, {"hello"});
    });
    run = run_receiver({host, std::to_string(listener.port()), output, "unused", "ann"},
                       with({"XFERIN_IPV6=1"}));
  }
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{xferin_line::announcement(run.pid),
                                      xferin_line::connected(run.pid, "ann"),
                                      xferin_line::progress(run.pid, "ann", 5),
                                      xferin_line::completed(run.pid, output, "ann", 0.005)}))
      << host;
  EXPECT_EQ(read_file(output), "hello") << host;
  EXPECT_EQ(run.exit.status, 0) << host;
}

// A literal of either family, or a name looked up for both, each address tried in turn: a name
// whose first address refuses still reaches the sender on the next.
TEST_F(Ipv6, ReceiverReachesLiteralsOfEitherFamilyAndIPv4Names) {
  struct Case {
    std::string host;
    Loopback sender;
  } const cases[] = {
      {"::1", Loopback::kIPv6},
      {"0:0:0:0:0:0:0:1", Loopback::kIPv6},
      {"::ffff:127.0.0.1", Loopback::kIPv4},
      {"127.0.0.1", Loopback::kIPv4},
      {"127.1", Loopback::kIPv4},
      {"localhost", Loopback::kIPv4},
  };
  // All rows write to the same path, so from the second row on the receiver meets the file of the
  // run before and must still end with exactly "hello", not with two copies joined.
  for (const Case& c : cases) expect_hello_from(c.host, c.sender, dir_.path("out"));

  // a host that no lookup finds reports the errno from before the lookup, as over IPv4
  const std::string output = dir_.path("never");
  // The .invalid domain is reserved and never resolves, so the run fails in the lookup and no
  // connect sets an errno. That is why the expected line carries 0.
  const ReceiverRun unknown = run_receiver(
      {"no-such-host.invalid", "5000", output, "unused", "ann"}, with({"XFERIN_IPV6=1"}));
  EXPECT_EQ(unknown.lines, (std::vector<std::string>{
                               xferin_line::announcement(unknown.pid),
                               xferin_line::connection_failed(unknown.pid, output, "ann", 0)}));
  EXPECT_EQ(unknown.exit.status, 1);
}

TEST_F(Ipv6, ReceiverReachesANameOfTheIPv6Loopback) {
  const std::string name = name_of_ipv6_loopback();
  if (name.empty()) GTEST_SKIP() << "no name resolves to ::1 first here";
  expect_hello_from(name, Loopback::kIPv6, dir_.path("out"));
}

// A name with ::1 and 127.0.0.1, ::1 first, and a sender on 127.0.0.1 only: the refused first
// address is passed over for the next. The names come from a hosts file of the test's own, seen
// by xferin alone in a mount namespace of its own (root only).
TEST_F(Ipv6, ReceiverTriesTheAddressesOfANameInTurn) {
  // The user id is tested first, so the trial run of unshare happens for root alone. It checks
  // that a mount namespace can really be made, which being root does not guarantee, for instance
  // in a container.
  if (geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs root and a mount namespace";
  const std::string hosts = dir_.path("hosts");
  // The order of the first two lines matters, as ::1 has to be tried first. The name with ::1
  // alone is the counterpart: it can reach its sender only over IPv6, which shows that IPv6
  // addresses from this file are used.
  write_file(hosts, "::1 dcc-both.test\n127.0.0.1 dcc-both.test\n::1 dcc-six.test\n");
  struct Case {
    std::string host;
    Loopback sender;
  } const cases[] = {{"dcc-both.test", Loopback::kIPv4}, {"dcc-six.test", Loopback::kIPv6}};
  for (const Case& c : cases) {
    const std::string output = dir_.path("out");
    ReceiverRun run;
    {
      Listener listener(c.sender);
      PeerThread thread([&] {
        Connection connection = listener.accept_one();
        send_pieces(connection, {"hello"});
      });
      // The shell takes the hosts path as $0 and the program with its arguments as "$@". The &&
      // keeps xferin from starting with the system's own hosts file if the mount fails.
      ChildProcess child(
          "unshare",
          {"-m", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts, XFERIN_PATH,
           c.host, std::to_string(listener.port()), output, "unused", "ann"},
          with({"XFERIN_IPV6=1"}));
      // This is the id xferin itself prints: unshare -m does not fork but becomes the shell, and
      // exec turns the shell into xferin, so the process stays the same throughout. Without the
      // exec the expected lines could name the wrong process.
      run.pid = std::to_string(child.pid());
      run.lines = split_lines(child.read_to_end());
      run.exit = child.wait();
    }
    EXPECT_EQ(run.lines,
              (std::vector<std::string>{xferin_line::announcement(run.pid),
                                        xferin_line::connected(run.pid, "ann"),
                                        xferin_line::progress(run.pid, "ann", 5),
                                        xferin_line::completed(run.pid, output, "ann", 0.005)}))
        << c.host;
    EXPECT_EQ(read_file(output), "hello") << c.host;
    EXPECT_EQ(run.exit.status, 0) << c.host;
  }
}

TEST_F(Ipv6, ListeningReceiverTakesIPv6AndIPv4Senders) {
  for (const Loopback sender : {Loopback::kIPv6, Loopback::kIPv4}) {
    const std::string output = dir_.path("out");
    const ReceiverRun run = run_receiver_listening(
        output, "ann", [](Connection& connection) { send_pieces(connection, {"hello"}); },
        with({"XFERIN_LISTEN=0", "XFERIN_IPV6=1"}), sender);
    // The first line differs from that of a connecting receiver: it names the port being listened
    // on, which the peer needs to get in.
    EXPECT_EQ(run.lines,
              (std::vector<std::string>{xferin_line::listening(run.port, run.pid),
                                        xferin_line::connected(run.pid, "ann"),
                                        xferin_line::progress(run.pid, "ann", 5),
                                        xferin_line::completed(run.pid, output, "ann", 0.005)}));
    EXPECT_EQ(read_file(output), "hello");
    EXPECT_EQ(run.exit.status, 0);
  }
}

// The two programs against each other over ::1, whichever of them listens.
TEST_F(Ipv6, ProgramsTransferToEachOtherOverIPv6) {
  const std::string content = random_bytes(3 * 1000 * 1000, 3);
  const std::string path = make_file(content);
  for (const bool receiver_listens : {false, true}) {
    // Each direction has its own output file, so the second comparison cannot pass on what the
    // first transfer left behind.
    const std::string output = dir_.path(receiver_listens ? "listened" : "connected");
    std::string sender_output, receiver_output;
    ExitResult sender_exit, receiver_exit;
    if (receiver_listens) {
      ChildProcess receiver(XFERIN_PATH, {"192.0.2.1", "1", output, "unused", "alice"},
                            with({"XFERIN_LISTEN=0", "XFERIN_IPV6=1"}));
      // Has to be read before the sender is started, as it holds the port to connect to. The line
      // begins with the number, and stoi stops at the first character after it.
      const std::string announcement = receiver.read_line();
      const auto port = static_cast<std::uint16_t>(std::stoi(announcement));
      ChildProcess sender(XFEROUT_PATH, {path, "unused", "bob"},
                          with({"XFEROUT_IPV6=1", "XFEROUT_SEND_AHEAD=8388608",
                                "XFEROUT_CONNECT=" + loopback_endpoint(Loopback::kIPv6, port)}));
      // Both outputs are drained at the same time. If the receiver's pipe filled up while the test
      // read the sender alone, the receiver would stop taking data, the sender would stall, and
      // neither read would end.
      auto received = std::async(std::launch::async, [&] { return receiver.read_to_end(); });
      sender_output = sender.read_to_end();
      // The first line was already taken from the pipe to learn the port, so it is put back in
      // front of the rest.
      receiver_output = announcement + received.get();
      sender_exit = sender.wait();
      receiver_exit = receiver.wait();
    } else {
      ChildProcess sender(XFEROUT_PATH, {path, "unused", "bob"},
                          with({"XFEROUT_IPV6=1", "XFEROUT_SEND_AHEAD=8388608"}));
      std::string port;
      // Returns the output consumed while looking for the port, which is joined to the remainder
      // below so that the search covers the whole run.
      const std::string opening = read_until_listening(sender, &port);
      ChildProcess receiver(XFERIN_PATH, {"::1", port, output, "unused", "alice"},
                            with({"XFERIN_IPV6=1"}));
      auto received = std::async(std::launch::async, [&] { return receiver.read_to_end(); });
      sender_output = opening + sender.read_to_end();
      receiver_output = received.get();
      sender_exit = sender.wait();
      receiver_exit = receiver.wait();
    }
    EXPECT_TRUE(same_bytes(read_file(output), content)) << receiver_listens;
    // Just the fixed middle of the line is searched for, since the figures after it depend on how
    // fast the transfer ran.
    EXPECT_NE(sender_output.find(" to bob completed. "), std::string::npos) << receiver_listens;
    EXPECT_NE(receiver_output.find(" from alice completed. "), std::string::npos)
        << receiver_listens;
    EXPECT_EQ(sender_exit.status, 0) << receiver_listens;
    EXPECT_EQ(receiver_exit.status, 0) << receiver_listens;
  }
}

}  // namespace
