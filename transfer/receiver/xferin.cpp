// xferin HOST PORT OUTPUT UNUSED PEER: receives one file. Connects to the sender, stores every
// piece that arrives in OUTPUT and answers each with the running count. With XFERIN_RESUME it
// keeps OUTPUT up to a position and appends to it, counting from that position. With
// XFERIN_READ_BYTES a read takes up to that many bytes; each read is still one piece. With
// XFERIN_LISTEN the sender connects instead: xferin listens, announces the port and accepts it.
// With XFERIN_ACK_BYTES=8 each count goes out in 8 bytes, for senders that expect mIRC's width.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "close_keeping_errno.h"
#include "connection.h"
#include "exit_status.h"
#include "monotonic_clock.h"
#include "peer_address.h"
#include "process.h"
#include "protocol.h"
#include "settings.h"
#include "status_lines.h"
#include "text_output.h"

using namespace transfer;
using namespace transfer::receiver_lines;
using receiver::port_from_text;
using receiver::resolve_host;

namespace {

struct Run {
  Int pid;
  const char* path;
  const char* peer;
};

// The output file as this run opened it, so that a failed run removes only that very file.
struct OutputFile {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  bool regular = false;
};

// sized for the largest read size; a smaller one touches only the pages it reads into
unsigned char receive_buffer[kMaxReadBytes];

// A socket connected to the one IPv4 address of `host`; or -1 with the socket's or connect's
// errno.
int connect_to_peer(const char* host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (!resolve_host(host, &address.sin_addr)) return -1;
  return connect_to(reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// A socket connected to an address of `host` of either family, the addresses tried in the order
// the lookup gives them; or -1 with the last connect's errno. A host that the lookup does not
// find leaves errno as it was, as the IPv4 lookup does. The lookup's result is freed before the
// transfer begins.
int connect_to_any_address(const char* host, std::uint16_t port) {
  const int saved = errno;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int looked_up = getaddrinfo(host, nullptr, &hints, &found);
  errno = saved;
  if (looked_up != 0) return -1;
  int connection = -1;
  for (const addrinfo* entry = found; entry != nullptr && connection < 0; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_port = htons(port);
    else if (entry->ai_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_port = htons(port);
    else
      continue;
    connection = connect_to(entry->ai_addr, entry->ai_addrlen);
  }
  const int failure = errno;
  freeaddrinfo(found);
  errno = failure;
  return connection;
}

// A socket listening for the sender on every local address, on a port the system chooses or on a
// free one of the range, its port in `port`; or -1 with errno and `port` 0.
int listen_for_sender(const ReceiverSettings& settings, std::uint16_t* port) {
  const Family family = settings.ipv6 ? Family::kDualStack : Family::kIPv4;
  const int listener = open_listener(family, settings.listen_ports, port);
  if (listener >= 0 && *port != 0 && listen(listener, kBacklog) == 0) return listener;
  common::close_keeping_errno(listener);
  *port = 0;
  return -1;
}

OutputFile open_output(const char* path) {
  OutputFile output;
  output.fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  struct stat status {};
  if (output.fd >= 0 && fstat(output.fd, &status) == 0) {
    output.device = status.st_dev;
    output.inode = status.st_ino;
    output.regular = S_ISREG(status.st_mode);
  }
  return output;
}

// The output to resume: an existing regular file of the user's own, not reached through a link,
// holding at least `position` bytes, cut to `position` and positioned there; -1 otherwise, the
// path left as it was. O_NONBLOCK: a FIFO at the path must be refused, not waited on.
int open_resumed_output(const char* path, std::uint64_t position) {
  const int fd = open(path, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat status {};
  const auto offset = static_cast<off_t>(position);
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
      status.st_size < offset || fcntl(fd, F_SETFL, 0) != 0 || ftruncate(fd, offset) != 0 ||
      lseek(fd, offset, SEEK_SET) != offset) {
    common::close_keeping_errno(fd);
    return -1;
  }
  return fd;
}

// The count of everything received, in the width the sender expects, as one write.
bool send_count(int connection, Int running_total, std::size_t ack_bytes) {
  if (ack_bytes == kWideAckSize) {
    const auto ack = encode_wide_ack(static_cast<std::uint64_t>(running_total));
    return write_whole_once(connection, ack.data(), ack.size(), Sink::kSocket);
  }
  // the count goes out modulo 2^32; the figures shown to the user stay 64-bit
  const auto ack = encode_ack(static_cast<std::uint32_t>(running_total));
  return write_whole_once(connection, ack.data(), ack.size(), Sink::kSocket);
}

// Stores and acknowledges every piece until the sender closes. Returns the last read's result
// (0 when the sender closed, below 0 when the read failed) or -1 after a failed write.
Int receive_file(const Run& run, int connection, int output, const ReceiverSettings& settings,
                 Int* running_total) {
  const auto read_bytes = static_cast<std::size_t>(settings.read_bytes);
  for (;;) {
    const ssize_t count = read(connection, receive_buffer, read_bytes);
    if (count <= 0) return count;
    *running_total += count;
    print_status(kProgress, run.pid, run.peer, *running_total);
    if (!write_whole_once(output, receive_buffer, static_cast<std::size_t>(count), Sink::kFile)) {
      set_result(kWriteErrorOnOutput, run.pid, run.path, run.peer);
      return -1;
    }
    if (!send_count(connection, *running_total, settings.ack_bytes)) {
      set_result(kWriteErrorOnTransfer, run.pid, run.path, run.peer);
      return -1;
    }
  }
}

void release_run(int connection, const OutputFile& output) {
  common::close_keeping_errno(output.fd);
  shutdown_and_close(connection);
}

// Removes the partial output only while the path still names the regular file this run opened:
// never a device, a FIFO, or whatever else has been put at the path meanwhile.
void remove_partial_output(const char* path, const OutputFile& output) {
  if (output.fd < 0 || !output.regular) return;
  struct stat status {};
  if (lstat(path, &status) != 0) return;
  if (S_ISREG(status.st_mode) && status.st_dev == output.device && status.st_ino == output.inode) {
    unlink(path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) exit_with_usage(kUsage);
  const ReceiverSettings settings = read_receiver_settings();
  reserve_standard_descriptors();
  const Run run{getpid(), argv[3], argv[5]};

  int connection = -1;
  if (settings.listens) {
    std::uint16_t port = 0;
    // listening before the line: the parent passes the port on as soon as it reads it
    const int listener = listen_for_sender(settings, &port);
    print_status(kListening, port, run.pid);
    if (listener >= 0) connection = accept_peer(listener);
  } else {
    print_status(kAnnouncement, run.pid);
    const std::uint16_t port = port_from_text(argv[2]);
    connection =
        settings.ipv6 ? connect_to_any_address(argv[1], port) : connect_to_peer(argv[1], port);
  }
  if (connection < 0) {
    print_status(kConnectionFailed, run.pid, run.path, run.peer, errno);
    finish(kExitFailure);
  }
  set_nodelay(connection);  // an acknowledgement must not wait behind Nagle's algorithm
  shorten_retransmission_timers(connection);  // a lost segment must not idle 200 ms
  print_status(kConnected, run.pid, run.peer);
  const std::int64_t start = common::monotonic_seconds();

  Int result = -1;
  const auto first_byte = static_cast<Int>(settings.resume_position);
  Int running_total = first_byte;
  OutputFile output;
  if (settings.resumes) {
    output.fd = open_resumed_output(run.path, settings.resume_position);
  } else {
    output = open_output(run.path);
  }
  if (output.fd < 0) {
    set_result(kCannotCreate, run.pid, run.path, run.peer);
  } else {
    result = receive_file(run, connection, output.fd, settings, &running_total);
  }

  release_run(connection, output);
  // a resumed file held data before this run: whatever arrived is kept for the next try
  if (result < 0 && !settings.resumes) remove_partial_output(run.path, output);
  if (result == 0) {
    set_result(kCompleted, run.pid, run.path, run.peer,
               throughput(running_total - first_byte, start, common::monotonic_seconds()));
  }
  // once connected the exit status says nothing of the outcome: the result message does
  finish(kExitSuccess);
}
