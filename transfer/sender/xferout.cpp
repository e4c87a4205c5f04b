// xferout FILE UNUSED PEER: offers FILE to one peer. Listens on a port the system chooses (or on
// one of XFEROUT_PORTS), announces it, accepts one connection, sends the file in blocks and waits
// after each block for the peer's acknowledgement of the running count; or, with send-ahead,
// keeps a window of bytes in flight and reads the acknowledgements as they come. With
// XFEROUT_CONNECT the receiver listens instead, and xferout connects to it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "close_keeping_errno.h"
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

enum class AckWait { kAcknowledged, kNoAck, kReadFailed };

// larger writes cost fewer calls; where they split means nothing on the wire
constexpr std::size_t kSendAheadWriteSize = 65536;

// Stop-and-wait reads and writes kBlockSize bytes of it at a time; send-ahead writes it whole.
unsigned char data[kSendAheadWriteSize];
unsigned char arrived_acks[kReceiveSize];
// a count may come in several reads, and a partial one is kept across blocks; the peer's first
// count tells whether it counts in 4 bytes or in 8
AckStream ack;

// An offset past the end of FILE is a usage error, found before anything is announced. A file
// that cannot be looked at is left to the open after the accept, which reports it.
void check_offset_fits(const char* path, const SenderSettings& settings) {
  struct stat status {};
  if (!settings.sends_from_offset || stat(path, &status) != 0) return;
  if (settings.offset > static_cast<std::uint64_t>(status.st_size))
    exit_with_usage(kOffsetBeyondFile);
}

// FILE open for reading from `offset`; or -1.
int open_file_at(const char* path, std::uint64_t offset) {
  const int file = open(path, O_RDONLY);
  if (file < 0 || offset == 0) return file;
  if (lseek(file, static_cast<off_t>(offset), SEEK_SET) < 0) {
    common::close_keeping_errno(file);
    return -1;
  }
  return file;
}

// Progress lines come every `blocks_per_line` blocks of the whole file, the cadence taken from its
// size at the start; the blocks before the offset count as passed without a line. On a clock
// (XFEROUT_PROGRESS) they come also every `interval_ms` while the count moves, and then every
// line's value is the acknowledged position in FILE: a parent cannot tell a step's line from a
// timed one, so the two must carry one kind of figure.
struct Progress {
  std::uint64_t blocks_per_line;
  std::uint64_t blocks;
  std::int64_t interval_ms;  // 0: no clock, and the values of the steps
  std::int64_t last_line_ms;
  std::uint64_t last_position;  // the acknowledged position the last line gave
};

// Positions in the file: everything before `acknowledged` the peer has counted, everything before
// `settled` is acknowledged or no longer waited for.
struct Sending {
  std::uint64_t size;
  std::uint64_t offset;
  std::uint64_t acknowledged;
  std::uint64_t settled;
  std::uint64_t sent;
  std::uint32_t last_count;  // as the peer sent it, read or not
  Progress progress;
};

Sending start_sending(int file, const SenderSettings& settings) {
  struct stat status {};
  const std::int64_t size = fstat(file, &status) == 0 ? status.st_size : 0;
  const auto file_size = static_cast<std::uint64_t>(size);
  const std::uint64_t offset = settings.offset;
  return {.size = file_size,
          .offset = offset,
          .acknowledged = offset,
          .settled = offset,
          .sent = offset,
          .last_count = 0,
          .progress = {.blocks_per_line = blocks_per_progress_line(file_size),
                       .blocks = offset / kBlockSize,
                       .interval_ms = static_cast<std::int64_t>(settings.progress_seconds) * 1000,
                       .last_line_ms = common::monotonic_milliseconds(),
                       .last_position = offset}};
}

void print_progress(const Run& run, Sending* sending, Int value) {
  print_status(kProgress, run.pid, run.peer, value);
  sending->progress.last_line_ms = common::monotonic_milliseconds();
  sending->progress.last_position = sending->acknowledged;
}

// Counts blocks up to `blocks`, with a progress line at every multiple of the cadence.
void count_blocks_to(const Run& run, Sending* sending, std::uint64_t blocks) {
  Progress& progress = sending->progress;
  while (progress.blocks < blocks) {
    if (++progress.blocks % progress.blocks_per_line != 0) continue;
    print_progress(run, sending,
                   progress.interval_ms == 0
                       ? static_cast<Int>(progress.blocks / progress.blocks_per_line * 10)
                       : static_cast<Int>(sending->acknowledged));
  }
}

// Milliseconds until the clock's next progress line is due, 0 when it is; -1 when none will be:
// no clock, or the count has not moved since the last line.
std::int64_t progress_due_in(const Sending& sending) {
  const Progress& progress = sending.progress;
  if (progress.interval_ms == 0 || sending.acknowledged == progress.last_position) return -1;
  const std::int64_t left =
      progress.last_line_ms + progress.interval_ms - common::monotonic_milliseconds();
  return left < 0 ? 0 : left;
}

void print_progress_if_due(const Run& run, Sending* sending) {
  if (progress_due_in(*sending) == 0)
    print_progress(run, sending, static_cast<Int>(sending->acknowledged));
}

// The poll timeout for a wait of `wait_ms` (-1: none) that the clock's next progress line may cut
// short; `for_progress` tells which of the two it is.
int sooner_of_wait_and_progress(std::int64_t wait_ms, const Sending& sending, bool* for_progress) {
  const std::int64_t due = progress_due_in(sending);
  *for_progress = due >= 0 && (wait_ms < 0 || due < wait_ms);
  return static_cast<int>(*for_progress ? due : wait_ms);
}

// Whether one of the `complete` counts just taken acknowledges everything up to `position`.
bool any_acknowledges(const PeerCount* counts, int complete, std::uint64_t offset,
                      std::uint64_t position) {
  for (int i = 0; i < complete; ++i) {
    if (count_position(counts[i], offset, position, position)) return true;
  }
  return false;
}

// Waits for the acknowledgement of everything up to `position`; each wait for data lasts at most
// kAckWaitSeconds afresh. Other values (an early count for part of a block) are read and dropped.
// Each read ends with the word it completes, so no later count is read before its block.
AckWait wait_for_ack(const Run& run, int connection, Sending* sending, std::uint64_t position) {
  std::int64_t give_up = common::monotonic_milliseconds() + kAckWaitSeconds * 1000;
  for (;;) {
    const std::int64_t left = give_up - common::monotonic_milliseconds();
    bool for_progress = false;
    const int timeout_ms =
        sooner_of_wait_and_progress(left < 0 ? 0 : left, *sending, &for_progress);
    pollfd readable{connection, POLLIN, 0};
    const int ready = poll(&readable, 1, timeout_ms);
    if (ready == 0 && for_progress) {
      print_progress_if_due(run, sending);
      continue;
    }
    if (ready != 1) {
      const std::optional<PeerCount> held = take_held_word(&ack);
      return held && any_acknowledges(&*held, 1, sending->offset, position) ? AckWait::kAcknowledged
                                                                            : AckWait::kNoAck;
    }
    const ssize_t n = read(connection, arrived_acks, ack_bytes_wanted(ack));
    if (n <= 0) return AckWait::kReadFailed;
    give_up = common::monotonic_milliseconds() + kAckWaitSeconds * 1000;
    bool acknowledged = false;
    for (ssize_t i = 0; i < n; ++i) {
      PeerCount counts[2];
      const int complete =
          take_ack_byte(&ack, arrived_acks[i], sending->offset, sending->sent, true, counts);
      // a 4-byte peer counts modulo 2^32; only the figures shown to the user are 64-bit
      acknowledged = acknowledged || any_acknowledges(counts, complete, sending->offset, position);
    }
    if (acknowledged) return AckWait::kAcknowledged;
  }
}

// Stop-and-wait: sends the file block by block, each after the acknowledgement of the one
// before. Returns the last read's result (0 at the end of the file, below 0 when it failed) or -1
// after a failed write.
Int send_file(const Run& run, int file, int connection, Sending* sending) {
  // from an offset, the first read ends where the file's own block ends
  std::size_t block_size = kBlockSize - sending->offset % kBlockSize;
  for (;;) {
    const ssize_t count = read(file, data, block_size);
    if (count <= 0) return count;
    block_size = kBlockSize;
    sending->sent += static_cast<std::uint64_t>(count);
    if (!write_whole_once(connection, data, static_cast<std::size_t>(count), Sink::kSocket)) {
      set_result(kWriteError, run.pid, run.path, run.peer);
      return -1;
    }
    count_blocks_to(run, sending, sending->progress.blocks + 1);
    switch (wait_for_ack(run, connection, sending, sending->sent)) {
      case AckWait::kAcknowledged:
        sending->acknowledged = sending->sent;
        print_progress_if_due(run, sending);
        break;
      case AckWait::kReadFailed:
        set_result(kReadError, run.pid, run.path, run.peer);
        break;
      case AckWait::kNoAck:
        break;
    }
  }
}

// Takes the peer's count of everything up to `position` and prints the progress lines of the
// blocks it has passed; the last, short block counts once the file has ended there. Progress
// lines never claim more than the peer has counted.
void acknowledge(const Run& run, Sending* sending, std::uint64_t position, bool file_ended) {
  sending->acknowledged = position;
  if (sending->settled < position) sending->settled = position;
  std::uint64_t blocks = position / kBlockSize;
  if (file_ended && position == sending->sent && position % kBlockSize != 0) ++blocks;
  count_blocks_to(run, sending, blocks);
  print_progress_if_due(run, sending);
}

// The furthest of `acknowledged` and the positions that `count` stands for, the 4-byte count also
// kept as the last one the peer sent.
std::uint64_t take_count(Sending* sending, PeerCount count, std::uint64_t acknowledged) {
  // a 4-byte count is read within 2^32 bytes of the last byte sent, however long the peer was
  // silent; an 8-byte one needs no such bound
  constexpr std::uint64_t kCountRange = 0xFFFFFFFF;
  std::uint64_t floor = acknowledged;
  if (!count.wide) {
    sending->last_count = static_cast<std::uint32_t>(count.value);
    if (sending->sent - floor > kCountRange) floor = sending->sent - kCountRange;
  }
  const auto position = count_position(count, sending->offset, floor, sending->sent);
  return position ? *position : acknowledged;
}

// Reads the acknowledgements that have arrived. Returns the furthest position they acknowledge
// (the acknowledged count when none is in range: counts of no byte sent are dropped), or nothing
// when the read failed or the peer has closed.
std::optional<std::uint64_t> read_acks(int connection, Sending* sending) {
  const ssize_t n = read(connection, arrived_acks, sizeof arrived_acks);
  if (n <= 0) return std::nullopt;
  std::uint64_t acknowledged = sending->acknowledged;
  for (ssize_t i = 0; i < n; ++i) {
    PeerCount counts[2];
    const int complete =
        take_ack_byte(&ack, arrived_acks[i], sending->offset, sending->sent, false, counts);
    for (int c = 0; c < complete; ++c) acknowledged = take_count(sending, counts[c], acknowledged);
  }
  return acknowledged;
}

// Once the peer has closed, the run is complete only when it counted every byte sent and the file
// holds no more: the kernel may have taken the rest into the socket buffer before the reset came.
Int end_after_peer_closed(const Run& run, int file, Sending* sending, bool file_ended) {
  if (sending->acknowledged == sending->sent && (file_ended || read(file, data, 1) == 0)) {
    acknowledge(run, sending, sending->sent, true);
    return 0;
  }
  set_result(kWriteError, run.pid, run.path, run.peer);
  return -1;
}

// The wait at the end of the file is over. A receiver that counts from the offset may have sent
// the count of everything in a form that reads as less: taken once nothing more has come.
Int end_after_last_wait(const Run& run, Sending* sending) {
  if (sending->offset > 0 &&
      sending->last_count == static_cast<std::uint32_t>(sending->sent - sending->offset)) {
    acknowledge(run, sending, sending->sent, true);
    return 0;
  }
  set_result(kReadError, run.pid, run.path, run.peer);
  return -1;
}

// Send-ahead: keeps up to `window` bytes sent beyond the settled count and reads every
// acknowledgement as it comes. When no acknowledgement moves the count on for kAckWaitSeconds
// while bytes are outstanding, they are settled unacknowledged, as stop-and-wait sends its next
// block after the wait. The run completes only once the peer has counted the whole file: the same
// wait at the end of the file, a peer that closes first, or a failed read of the file end it as
// failed. Returns as send_file.
Int stream_file(const Run& run, int file, int connection, std::uint64_t window, Sending* sending) {
  bool file_ended = false;
  std::int64_t waiting_since = 0;  // when the count last moved, or bytes went out with none due
  for (;;) {
    if (file_ended && sending->acknowledged == sending->sent) return 0;
    const bool may_send = !file_ended && sending->sent - sending->settled < window;
    pollfd peer{connection, POLLIN, 0};
    if (may_send) peer.events |= POLLOUT;
    std::int64_t wait_ms = -1;
    if (sending->sent > sending->acknowledged) {
      const std::int64_t left =
          waiting_since + kAckWaitSeconds * 1000 - common::monotonic_milliseconds();
      wait_ms = left < 0 ? 0 : left;
    }
    bool for_progress = false;
    const int ready = poll(&peer, 1, sooner_of_wait_and_progress(wait_ms, *sending, &for_progress));
    if (ready == 0 && for_progress) {
      print_progress_if_due(run, sending);
      continue;
    }
    if (ready <= 0) {
      if (const std::optional<PeerCount> held = take_held_word(&ack)) {
        const std::uint64_t acknowledged = take_count(sending, *held, sending->acknowledged);
        if (acknowledged != sending->acknowledged) {
          waiting_since = common::monotonic_milliseconds();
          acknowledge(run, sending, acknowledged, file_ended);
          continue;
        }
      }
      if (file_ended) return end_after_last_wait(run, sending);
      sending->settled = sending->sent;  // the wait is over: go on
      waiting_since = common::monotonic_milliseconds();
      continue;
    }
    if ((peer.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const std::optional<std::uint64_t> acknowledged = read_acks(connection, sending);
      if (!acknowledged) return end_after_peer_closed(run, file, sending, file_ended);
      if (*acknowledged != sending->acknowledged) {
        waiting_since = common::monotonic_milliseconds();
        acknowledge(run, sending, *acknowledged, file_ended);
      }
    }
    if (!may_send || (peer.revents & POLLOUT) == 0) continue;
    const std::uint64_t room = window - (sending->sent - sending->settled);
    const ssize_t count = read(file, data, room < sizeof data ? room : sizeof data);
    if (count < 0) return count;
    if (count == 0) {
      file_ended = true;
      acknowledge(run, sending, sending->acknowledged, file_ended);
      continue;
    }
    if (sending->sent == sending->settled) waiting_since = common::monotonic_milliseconds();
    if (!write_whole_once(connection, data, static_cast<std::size_t>(count), Sink::kSocket)) {
      set_result(kWriteError, run.pid, run.path, run.peer);
      return -1;
    }
    sending->sent += static_cast<std::uint64_t>(count);
  }
}

// A resume from the end of the file sends nothing; the peer's count of the whole file, or the
// wait's end, completes it.
Int wait_for_final_ack(const Run& run, int connection, Sending* sending) {
  if (wait_for_ack(run, connection, sending, sending->offset) == AckWait::kReadFailed)
    set_result(kReadError, run.pid, run.path, run.peer);
  return 0;
}

void release_run(int connection, int file) {
  shutdown_and_close(connection);
  common::close_keeping_errno(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) exit_with_usage(kUsage);
  const SenderSettings settings = read_sender_settings();
  check_offset_fits(argv[1], settings);
  reserve_standard_descriptors();
  const Run run{getpid(), argv[1], argv[3]};

  int connection = -1;
  if (settings.connect.length != 0) {
    print_status(kAnnouncement, 0, run.pid);  // port 0: the receiver listens, we offer none
    silence_standard_error();
    connection = connect_to(settings.connect);
  } else {
    std::uint16_t port = 0;
    const Family family = settings.ipv6 ? Family::kDualStack : Family::kIPv4;
    const int listener = open_listener(family, settings.ports, &port);
    if (listener < 0 || port == 0) finish(kExitFailure);
    print_status(kAnnouncement, port, run.pid);
    silence_standard_error();
    listen(listener, kBacklog);  // a socket that cannot listen makes the accept fail
    print_status(kWaiting, run.pid, run.peer);
    connection = accept_peer(listener);
  }
  // a connect that fails is reported as a failed accept: the data connection was never made
  if (connection < 0) {
    print_status(kAcceptFailed, run.pid, run.path, run.peer, errno);
    finish(kExitFailure);
  }
  set_nodelay(connection);  // a block split in two segments must not wait for a delayed ACK
  shorten_retransmission_timers(connection);  // a lost segment must not idle 200 ms
  print_status(kConnected, run.pid, run.peer);

  Int result = -1;
  Sending sending{};
  std::int64_t start = 0;
  const int file = open_file_at(run.path, settings.offset);
  if (file < 0) {
    print_status(kCannotReadFile, run.pid, run.path, run.peer);
  } else {
    sending = start_sending(file, settings);
    start = common::monotonic_seconds();
    if (sending.offset > 0 && sending.offset >= sending.size)
      result = wait_for_final_ack(run, connection, &sending);
    else if (settings.send_ahead > 0)
      result = stream_file(run, file, connection, settings.send_ahead, &sending);
    else
      result = send_file(run, file, connection, &sending);
  }

  release_run(connection, file);
  if (result == 0) {
    const auto sent = static_cast<Int>(sending.sent - sending.offset);
    set_result(kCompleted, run.pid, run.path, run.peer,
               throughput(sent, start, common::monotonic_seconds()));
  }
  finish(result < 0 ? kExitFailure : kExitSuccess);
}
