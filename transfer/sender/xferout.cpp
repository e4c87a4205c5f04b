// xferout FILE UNUSED PEER: offers FILE to one peer. Listens on a port the system chooses (or on
// one of XFEROUT_PORTS), announces it, accepts one connection, sends the file in blocks and waits
// after each block for the peer's acknowledgement of the running count.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "connection.h"
#include "exit_status.h"
#include "monotonic_clock.h"
#include "process.h"
#include "protocol.h"
#include "settings.h"
#include "status_lines.h"
#include "text_output.h"

using namespace transfer;
using namespace transfer::sender_lines;

namespace {

struct Run {
  Int pid;
  const char* path;
  const char* peer;
};

// Acknowledgement bytes that have arrived so far. The 4 bytes may come in several reads, and a
// partial one is kept across blocks, so that the stream never slips out of step.
struct AckAssembler {
  unsigned char bytes[kAckSize];
  std::size_t held = 0;
};

enum class AckWait { kAcknowledged, kNoAck, kReadFailed };

unsigned char block[kBlockSize];
AckAssembler ack;

// A socket bound to every local address on `port` (0: one the system chooses), and listening at
// once when `listens`; or -1. `bound_port` is 0 when the address cannot be read back. A chosen
// port may be reused while an earlier send's connection lingers in TIME_WAIT, or else a range of
// one forwarded port would carry a single send a minute.
int bind_any(std::uint16_t port, bool listens, std::uint16_t* bound_port) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return -1;
  const int reuse = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if ((port != 0 && setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0) ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
      (listens && listen(listener, kBacklog) < 0)) {
    close_keeping_errno(listener);
    return -1;
  }
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  *bound_port = ntohs(address.sin_port);
  return listener;
}

// A socket on a port the system chooses, not yet listening; or, with a range, listening on its
// first free port. Two runs sharing the range may both bind one port while neither listens, so
// the one whose listen fails moves on as from a port in use. -1 when nothing is free.
int open_listener(PortRange ports, std::uint16_t* port) {
  if (ports.low == 0) return bind_any(0, false, port);
  for (unsigned candidate = ports.low; candidate <= ports.high; ++candidate) {
    const int listener = bind_any(static_cast<std::uint16_t>(candidate), true, port);
    if (listener >= 0 || errno != EADDRINUSE) return listener;
  }
  return -1;
}

// Accepts the one peer and closes the listener whatever happened, so no second peer gets in.
// Returns the data connection, or -1 with the accept's errno.
int accept_peer(int listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const int connection = accept(listener, reinterpret_cast<sockaddr*>(&address), &length);
  shutdown_and_close(listener);
  return connection;
}

// Progress lines come every `blocks_per_line` blocks, the cadence taken from the size at the start.
struct Progress {
  std::uint64_t blocks_per_line;
  std::uint64_t blocks_since_line = 0;
  Int value = 0;
};

Progress progress_for_size(int file) {
  struct stat status {};
  const std::int64_t size = fstat(file, &status) == 0 ? status.st_size : 0;
  return {blocks_per_progress_line(static_cast<std::uint64_t>(size))};
}

// Waits for the acknowledgement equal to `running_total`; each wait for data lasts at most
// kAckWaitSeconds afresh. Other values (an early count for part of a block) are read and dropped.
AckWait wait_for_ack(int connection, std::uint32_t running_total) {
  for (;;) {
    pollfd readable{connection, POLLIN, 0};
    if (poll(&readable, 1, kAckWaitSeconds * 1000) != 1) return AckWait::kNoAck;
    const ssize_t n = read(connection, ack.bytes + ack.held, kAckSize - ack.held);
    if (n <= 0) return AckWait::kReadFailed;
    ack.held += static_cast<std::size_t>(n);
    if (ack.held < kAckSize) continue;
    ack.held = 0;
    // the peer counts modulo 2^32; only the figures shown to the user are 64-bit
    if (decode_ack(ack.bytes) == running_total) return AckWait::kAcknowledged;
  }
}

// Sends the file block by block. Returns the last read's result (0 at the end of the file,
// below 0 when it failed) or -1 after a failed write.
Int send_file(const Run& run, int file, int connection, Progress progress, Int* running_total) {
  for (;;) {
    const ssize_t count = read(file, block, kBlockSize);
    if (count <= 0) return count;
    *running_total += count;
    if (!write_whole_once(connection, block, static_cast<std::size_t>(count), Sink::kSocket)) {
      set_result(kWriteError, run.pid, run.path, run.peer);
      return -1;
    }
    if (++progress.blocks_since_line == progress.blocks_per_line) {
      progress.blocks_since_line = 0;
      progress.value += 10;
      print_status(kProgress, run.pid, run.peer, progress.value);
    }
    if (wait_for_ack(connection, static_cast<std::uint32_t>(*running_total)) ==
        AckWait::kReadFailed) {
      set_result(kReadError, run.pid, run.path, run.peer);
    }
  }
}

void release_run(int connection, int file) {
  shutdown_and_close(connection);
  close_keeping_errno(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) exit_with_usage(kUsage);
  const SenderSettings settings = read_sender_settings();
  reserve_standard_descriptors();
  const Run run{getpid(), argv[1], argv[3]};

  std::uint16_t port = 0;
  const int listener = open_listener(settings.ports, &port);
  if (listener < 0 || port == 0) finish(kExitFailure);
  print_status(kAnnouncement, port, run.pid);
  silence_standard_error();
  listen(listener, kBacklog);  // a socket that cannot listen makes the accept fail
  print_status(kWaiting, run.pid, run.peer);

  const int connection = accept_peer(listener);
  if (connection < 0) {
    print_status(kAcceptFailed, run.pid, run.path, run.peer, errno);
    finish(kExitFailure);
  }
  set_nodelay(connection);  // a block split in two segments must not wait for a delayed ACK
  shorten_retransmission_timers(connection);  // a lost segment must not idle 200 ms
  print_status(kConnected, run.pid, run.peer);

  Int result = -1;
  Int running_total = 0;
  std::int64_t start = 0;
  const int file = open(run.path, O_RDONLY);
  if (file < 0) {
    print_status(kCannotReadFile, run.pid, run.path, run.peer);
  } else {
    const Progress progress = progress_for_size(file);
    start = common::monotonic_seconds();
    result = send_file(run, file, connection, progress, &running_total);
  }

  release_run(connection, file);
  if (result == 0) {
    set_result(kCompleted, run.pid, run.path, run.peer,
               throughput(running_total, start, common::monotonic_seconds()));
  }
  finish(result < 0 ? kExitFailure : kExitSuccess);
}
