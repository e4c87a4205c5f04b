// One run of xferout or xferin against a scripted fake peer, with everything the parent sees.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_peer.h"

namespace testing_support {

struct SenderRun {
  std::string pid;
  std::string port;
  std::vector<std::string> lines;
  ExitResult exit;
  std::string received;  // what the fake receiver returned
};

// Reads xferout's announcement and waiting lines and returns them; `port` gets the announced
// port. The port is announced before listening starts: only the waiting line says a peer can
// connect.
std::string read_until_listening(ChildProcess& sender, std::string* port);

// Starts xferout on `path`, lets the fake receiver connect to the announced port (on loopback of
// the family) and run its script, and collects the output to its end.
SenderRun run_sender(const std::string& path, const std::string& peer_name,
                     const std::function<std::string(Connection&)>& peer,
                     const ChildOptions& options = {}, const std::string& program = XFEROUT_PATH,
                     Loopback address = Loopback::kIPv4);

// Runs xferout with XFEROUT_CONNECT naming a fake receiver that listens on loopback of the
// family, and runs `peer` on the connection it accepts.
SenderRun run_sender_connecting(const std::string& path, const std::string& peer_name,
                                const std::function<std::string(Connection&)>& peer,
                                const ChildOptions& options = {},
                                Loopback address = Loopback::kIPv4);

struct ReceiverRun {
  std::string pid;
  std::string port;  // the announced one, with XFERIN_LISTEN
  std::vector<std::string> lines;
  ExitResult exit;
};

// Runs xferin with `args` and collects the output to its end.
ReceiverRun run_receiver(const std::vector<std::string>& args, const ChildOptions& options = {});

// Runs xferin on `output` against a fake sender on loopback that accepts and runs `script`.
// An empty `port_text` stands for the fake sender's port.
ReceiverRun run_receiver_with_sender(const std::string& output, const std::string& peer_name,
                                     const std::function<void(Connection&)>& script,
                                     const ChildOptions& options = {},
                                     const std::string& host = "127.0.0.1",
                                     const std::string& port_text = "");

// Runs xferin on `output` with XFERIN_LISTEN (in `options`), reads its announcement, connects a
// fake sender to the announced port on loopback of the family and runs `script`. HOST and PORT
// are given as texts that no connect could use.
ReceiverRun run_receiver_listening(const std::string& output, const std::string& peer_name,
                                   const std::function<void(Connection&)>& script,
                                   const ChildOptions& options, Loopback address = Loopback::kIPv4);

// The pieces go out one at a time, each after the acknowledgement of the one before, so that
// every piece is one read for the receiver. The acknowledgements are appended to `acks`.
void send_pieces(Connection& connection, const std::vector<std::string>& pieces,
                 std::vector<std::uint32_t>* acks = nullptr);
// The same with counts of `ack_bytes` bytes each (4 or 8), each returned as a number.
std::vector<std::uint64_t> send_pieces_reading_counts(Connection& connection,
                                                      const std::vector<std::string>& pieces,
                                                      std::size_t ack_bytes);

// Compares two byte strings; on a difference says where, instead of printing them.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);

}  // namespace testing_support
