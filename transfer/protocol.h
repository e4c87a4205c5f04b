// The DCC exchange's fixed sizes and times, the acknowledgement codec, the throughput figure and
// the sender's progress cadence, which its parent reads back as well.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace transfer {

inline constexpr std::size_t kBlockSize = 2048;
inline constexpr std::size_t kReceiveSize = 4096;
inline constexpr int kAckWaitSeconds = 10;
inline constexpr int kBacklog = 5;
inline constexpr std::size_t kAckSize = 4;
// mIRC's width for files of 4 GiB and more, which some receivers use for every file
inline constexpr std::size_t kWideAckSize = 8;

// The running total modulo 2^32, most significant byte first.
std::array<unsigned char, kAckSize> encode_ack(std::uint32_t running_total);
std::uint32_t decode_ack(const unsigned char* bytes);
// The running total in 8 bytes, most significant first.
std::array<unsigned char, kWideAckSize> encode_wide_ack(std::uint64_t running_total);
std::uint64_t decode_wide_ack(const unsigned char* bytes);

// The file position that the acknowledgement `count` stands for, when it lies between `settled`
// and `sent` (file positions, sent - settled below 2^32). Receivers count from the start of the
// file modulo 2^32; older ones, after a resume, from `offset`, the first byte this run sent: that
// reading is taken only where the first does not fit, so it never claims more than was received.
std::optional<std::uint64_t> acknowledged_position(std::uint32_t count, std::uint64_t offset,
                                                   std::uint64_t settled, std::uint64_t sent);

// Whether `count` acknowledges exactly everything up to the file position `position`.
inline bool acknowledges(std::uint32_t count, std::uint64_t offset, std::uint64_t position) {
  return acknowledged_position(count, offset, position, position).has_value();
}

// A count as the peer sent it: 4 bytes (modulo 2^32, from the start of the file or from the
// offset) or 8 (a position in the file).
struct PeerCount {
  std::uint64_t value;
  bool wide;
};

enum class AckWidth { kOpen, kFour, kEight };

// The peer's acknowledgement bytes as they arrive, kept across reads so that the stream never
// slips out of step, and the width of its counts once its first count has shown it.
struct AckStream {
  AckWidth width = AckWidth::kOpen;
  unsigned char bytes[kWideAckSize] = {};
  std::size_t held = 0;
  std::uint64_t last_wide = 0;
};

// The bytes that complete the word being read (4 bytes, or 8 once the counts are wide): a
// reader that takes no more never reads past the count it waits for.
std::size_t ack_bytes_wanted(const AckStream& stream);

// Takes the next byte from the peer, `offset` being the first file position this run sent and
// `sent` the end of what it has sent; `stop_and_wait` when nothing more goes out before the count
// of everything sent or the end of the wait for it. Returns how many counts the byte completes (0
// to 2), stored in `counts` in the order the peer sent them.
int take_ack_byte(AckStream* stream, unsigned char byte, std::uint64_t offset, std::uint64_t sent,
                  bool stop_and_wait, PeerCount counts[2]);

// A wait for the peer is over with a first word held back: it is the count of a receiver that
// counts in 4 bytes, which has nothing more to send until more data goes out.
std::optional<PeerCount> take_held_word(AckStream* stream);

// The file position that `count` stands for between `settled` and `sent`, as
// acknowledged_position reads a 4-byte count; an 8-byte one stands for itself.
std::optional<std::uint64_t> count_position(PeerCount count, std::uint64_t offset,
                                            std::uint64_t settled, std::uint64_t sent);

// Thousands of bytes per second; an elapsed time of 0 seconds counts as 1.
double throughput(std::int64_t running_total, std::int64_t start_seconds, std::int64_t now_seconds);

// xferout prints a progress line after every this many blocks of a file of `size` bytes, each
// line's value 10 more than the last; for a small file the values are no percentage.
constexpr std::uint64_t blocks_per_progress_line(std::uint64_t size) {
  return (size / kBlockSize + 1) / 10 + 1;
}

// The bytes xferout has sent of a file of `size` bytes when it prints the progress value `value`
// (at most `size`; 0 for a value below 10).
constexpr std::uint64_t bytes_sent_at_progress(std::int64_t value, std::uint64_t size) {
  if (value < 10) return 0;
  const auto lines = static_cast<std::uint64_t>(value / 10);
  const std::uint64_t blocks = size / kBlockSize + 1;  // with the last, short or empty read
  const std::uint64_t per_line = blocks_per_progress_line(size);
  if (lines > blocks / per_line) return size;  // past the end, and no overflow below
  const std::uint64_t bytes = lines * per_line * kBlockSize;
  return bytes < size ? bytes : size;
}

}  // namespace transfer
