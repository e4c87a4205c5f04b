/*
 * Runs the transfer programs as child processes while a scripted peer talks to them over loopback
 * from a PeerThread. The calling thread collects the child's output to its end and then waits for
 * its exit, while the other thread connects or accepts and runs the script. Both fill the same run
 * struct through references, but in different fields. The senders of pieces at the end are for use
 * inside such scripts: they send, read the count that comes back, and go on.
 */
#include "program_runs.h"

namespace testing_support {

// Takes the port from the text before the first space, so "41237 5120" gives "41237"; a line with
// no space is taken whole. Both lines are returned because they are consumed here and run_sender
// still has to list them.
std::string read_until_listening(ChildProcess& sender, std::string* port) {
  const std::string announcement = sender.read_line();
  *port = announcement.substr(0, announcement.find(' '));
  return announcement + sender.read_line();
}

SenderRun run_sender(const std::string& path, const std::string& peer_name,
                     const std::function<std::string(Connection&)>& peer,
                     const ChildOptions& options, const std::string& program, Loopback address) {
  ChildProcess child(program, {path, "unused", peer_name}, options);
  SenderRun run;
  run.pid = std::to_string(child.pid());
  // Sets run.port before the thread starts, since the thread reads it to connect.
  const std::string opening = read_until_listening(child, &run.port);
  {
    // The lambda refers to run, peer and address, so the block ends the thread object before run
    // is returned.
    PeerThread thread([&] {
      Connection connection =
          connect_loopback(static_cast<std::uint16_t>(std::stoi(run.port)), address);
      run.received = peer(connection);
    });
    run.lines = split_lines(opening + child.read_to_end());
  }
  run.exit = child.wait();
  return run;
}

SenderRun run_sender_connecting(const std::string& path, const std::string& peer_name,
                                const std::function<std::string(Connection&)>& peer,
                                const ChildOptions& options, Loopback address) {
  // The listener comes before the child because its port goes into the child's environment.
  Listener listener(address);
  ChildOptions connecting = options;
  connecting.environment.push_back("XFEROUT_CONNECT=" +
                                   loopback_endpoint(address, listener.port()));
  ChildProcess child(XFEROUT_PATH, {path, "unused", peer_name}, connecting);
  SenderRun run;
  run.pid = std::to_string(child.pid());
  {
    PeerThread thread([&] {
      Connection connection = listener.accept_one();
      run.received = peer(connection);
    });
    run.lines = split_lines(child.read_to_end());
  }
  run.exit = child.wait();
  // The port is only known from the finished output here; it stays empty if the child printed
  // nothing.
  if (!run.lines.empty()) run.port = run.lines[0].substr(0, run.lines[0].find(' '));
  return run;
}

ReceiverRun run_receiver(const std::vector<std::string>& args, const ChildOptions& options) {
  ChildProcess child(XFERIN_PATH, args, options);
  ReceiverRun run;
  run.pid = std::to_string(child.pid());
  run.lines = split_lines(child.read_to_end());
  run.exit = child.wait();
  return run;
}

ReceiverRun run_receiver_with_sender(const std::string& output, const std::string& peer_name,
                                     const std::function<void(Connection&)>& script,
                                     const ChildOptions& options, const std::string& host,
                                     const std::string& port_text) {
  // Declared before the thread that uses it, so it is destroyed after the thread.
  Listener listener;
  PeerThread thread([&] {
    Connection connection = listener.accept_one();
    script(connection);
  });
  const std::string port = port_text.empty() ? std::to_string(listener.port()) : port_text;
  return run_receiver({host, port, output, "unused", peer_name}, options);
}

ReceiverRun run_receiver_listening(const std::string& output, const std::string& peer_name,
                                   const std::function<void(Connection&)>& script,
                                   const ChildOptions& options, Loopback address) {
  ChildProcess child(XFERIN_PATH, {"no-such-host.invalid", "0", output, "unused", peer_name},
                     options);
  ReceiverRun run;
  run.pid = std::to_string(child.pid());
  const std::string announcement = child.read_line();
  run.port = announcement.substr(0, announcement.find(' '));
  {
    // port 0: xferin found no port to listen on, and says so in its next line
    PeerThread thread([&] {
      // An empty text means that no announcement was read; std::stoi would throw on it.
      if (run.port.empty() || run.port == "0") return;
      Connection connection =
          connect_loopback(static_cast<std::uint16_t>(std::stoi(run.port)), address);
      script(connection);
    });
    // The announcement was already consumed, so it is put back in front to be the first of the
    // lines.
    run.lines = split_lines(announcement + child.read_to_end());
  }
  run.exit = child.wait();
  return run;
}

void send_pieces(Connection& connection, const std::vector<std::string>& pieces,
                 std::vector<std::uint32_t>* acks) {
  // Counts of 4 bytes fit 32 bits, so the cast below loses nothing. With null acks the pieces
  // still go out in step with the counts, which are then dropped.
  for (const std::uint64_t count : send_pieces_reading_counts(connection, pieces, 4)) {
    if (acks != nullptr) acks->push_back(static_cast<std::uint32_t>(count));
  }
}

std::vector<std::uint64_t> send_pieces_reading_counts(Connection& connection,
                                                      const std::vector<std::string>& pieces,
                                                      std::size_t ack_bytes) {
  std::vector<std::uint64_t> counts;
  for (const std::string& piece : pieces) {
    connection.send(piece);
    const std::string ack = connection.read_exactly(ack_bytes);
    // A short read adds no number and the loop goes on, so the result can hold fewer counts than
    // there are pieces.
    if (ack.size() != ack_bytes) continue;
    std::uint64_t count = 0;
    // Most significant byte first: 00 00 08 00 gives 8 << 8 = 2048. Without the cast, a byte from
    // 0x80 up could be negative and set the higher bits.
    for (const char byte : ack) count = count << 8 | static_cast<unsigned char>(byte);
    counts.push_back(count);
  }
  return counts;
}

::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // Stops at the shorter length when one string begins the other: "ab" against "abc" differs at
  // offset 2.
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected, first difference at offset " << at;
}

}  // namespace testing_support
