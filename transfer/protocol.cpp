#include "protocol.h"

namespace transfer {

std::array<unsigned char, kAckSize> encode_ack(std::uint32_t running_total) {
  return {static_cast<unsigned char>(running_total >> 24),
          static_cast<unsigned char>(running_total >> 16),
          static_cast<unsigned char>(running_total >> 8),
          static_cast<unsigned char>(running_total)};
}

std::uint32_t decode_ack(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

std::array<unsigned char, kWideAckSize> encode_wide_ack(std::uint64_t running_total) {
  std::array<unsigned char, kWideAckSize> bytes{};
  for (std::size_t i = 0; i < kWideAckSize; ++i)
    bytes[i] = static_cast<unsigned char>(running_total >> (8 * (kWideAckSize - 1 - i)));
  return bytes;
}

std::uint64_t decode_wide_ack(const unsigned char* bytes) {
  return std::uint64_t{decode_ack(bytes)} << 32 | decode_ack(bytes + kAckSize);
}

std::optional<std::uint64_t> acknowledged_position(std::uint32_t count, std::uint64_t offset,
                                                   std::uint64_t settled, std::uint64_t sent) {
  const std::uint64_t outstanding = sent - settled;
  const std::uint32_t from_start = count - static_cast<std::uint32_t>(settled);
  if (from_start <= outstanding) return settled + from_start;
  const std::uint32_t from_offset = count - static_cast<std::uint32_t>(settled - offset);
  if (from_offset <= outstanding) return settled + from_offset;
  return std::nullopt;
}

// Which width a peer counts in is read from its first count; nothing else on the wire says it.
// Receivers that count in 8 bytes (mIRC and the clients and bots that follow it, xferin with
// XFERIN_ACK_BYTES=8) send the position in the file, from its start also after a resume, so an
// 8-byte count must name a byte this run sent. Read in 4-byte words, such a stream alternates a
// high word and a low word, and the high word is small: 0 below 4 GiB, the position's multiple
// of 4 GiB above. A 4-byte receiver's first count counts at least one byte, so it is 0 only when
// it names a multiple of 4 GiB, and it is small only just past one or, counting from the offset,
// after a first read of a few bytes. Hence, for the first word:
// - it cannot be the high word of any position sent: the counts are 4 bytes wide (below 4 GiB,
//   every first count but 0), taken at once as before;
// - otherwise it is held back and the next word decides: the two read as one 8-byte count that
//   names a byte sent make the counts 8 bytes wide; else both are read as 4-byte counts, in turn.
//   A wait that ends first reads the held word as a 4-byte count (take_held_word): a 4-byte
//   receiver sends nothing more until more data goes out.
// Holding is what keeps an 8-byte receiver's first half from counting everything up to 2^32 when
// a file ends there. Stop-and-wait is the exception: a first word that as a 4-byte count
// acknowledges the block waited for is taken as one at once, since the next block and the end of
// the run follow the wait anyway, and holding would stall a 4-byte receiver for the whole wait
// (a resume from just below a multiple of 4 GiB, whose first block ends on it, answers 0); a
// misread 8-byte half costs one block sent early.
// The width so found stays, but for one way back: an 8-byte count beyond what was sent or behind
// the last one is no receiver's honest count, and from there the words are read as 4-byte counts,
// as they always were. Whatever the width, a count stands for a position only between what is
// settled and what was sent, so no byte pattern makes a run claim a byte the peer did not count.
namespace {

bool could_be_high_word(std::uint32_t word, std::uint64_t offset, std::uint64_t sent) {
  return sent > offset && word >= (offset + 1) >> 32 && word <= sent >> 32;
}

int four_byte_counts(AckStream* stream, std::size_t words, PeerCount counts[2]) {
  stream->width = AckWidth::kFour;
  stream->held = 0;
  for (std::size_t i = 0; i < words; ++i)
    counts[i] = {decode_ack(stream->bytes + i * kAckSize), false};
  return static_cast<int>(words);
}

}  // namespace

std::size_t ack_bytes_wanted(const AckStream& stream) {
  if (stream.width == AckWidth::kEight) return kWideAckSize - stream.held;
  return kAckSize - stream.held % kAckSize;
}

int take_ack_byte(AckStream* stream, unsigned char byte, std::uint64_t offset, std::uint64_t sent,
                  bool stop_and_wait, PeerCount counts[2]) {
  stream->bytes[stream->held++] = byte;
  switch (stream->width) {
    case AckWidth::kFour:
      if (stream->held < kAckSize) return 0;
      return four_byte_counts(stream, 1, counts);
    case AckWidth::kOpen:
      if (stream->held == kAckSize) {
        const std::uint32_t word = decode_ack(stream->bytes);
        if (!could_be_high_word(word, offset, sent) ||
            (stop_and_wait && acknowledges(word, offset, sent)))
          return four_byte_counts(stream, 1, counts);
        return 0;
      }
      if (stream->held < kWideAckSize) return 0;
      [[fallthrough]];
    case AckWidth::kEight: {
      if (stream->held < kWideAckSize) return 0;
      const std::uint64_t count = decode_wide_ack(stream->bytes);
      const std::uint64_t floor = stream->width == AckWidth::kOpen ? offset + 1 : stream->last_wide;
      if (count < floor || count > sent) return four_byte_counts(stream, 2, counts);
      stream->width = AckWidth::kEight;
      stream->held = 0;
      stream->last_wide = count;
      counts[0] = {count, true};
      return 1;
    }
  }
  return 0;
}

std::optional<PeerCount> take_held_word(AckStream* stream) {
  if (stream->width != AckWidth::kOpen || stream->held != kAckSize) return std::nullopt;
  PeerCount count[2];
  four_byte_counts(stream, 1, count);
  return count[0];
}

std::optional<std::uint64_t> count_position(PeerCount count, std::uint64_t offset,
                                            std::uint64_t settled, std::uint64_t sent) {
  if (!count.wide)
    return acknowledged_position(static_cast<std::uint32_t>(count.value), offset, settled, sent);
  if (count.value < settled || count.value > sent) return std::nullopt;
  return count.value;
}

double throughput(std::int64_t running_total, std::int64_t start_seconds,
                  std::int64_t now_seconds) {
  std::uint32_t elapsed = static_cast<std::uint32_t>(now_seconds - start_seconds);
  if (elapsed == 0) elapsed = 1;
  return static_cast<double>(running_total) / 1000.0 / elapsed;
}

}  // namespace transfer
