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
