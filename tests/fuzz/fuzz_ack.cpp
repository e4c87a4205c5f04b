// The acknowledgement codec: big-endian, and encode and decode are inverse. A peer's count, read
// against what was sent, never stands for a byte outside what is outstanding, and a count that
// stands for one matches it modulo 2^32 from the start of the file or from the offset. A stream
// of counts of either width never slips: every byte is in one count or still held, an 8-byte
// count names a byte sent and never goes back, and none follows a 4-byte one.
#include <cstdint>
#include <cstdlib>

#include "protocol.h"

namespace {

std::uint64_t big_endian(const std::uint8_t* data) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | data[i];
  return value;
}

void check_stream(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 17;
  if (size < kHeader) return;
  const std::uint64_t offset = big_endian(data) >> 2;
  const std::uint64_t sent = offset + (big_endian(data + 8) >> 34);  // up to 1 GiB beyond it
  const bool stop_and_wait = (data[16] & 1) != 0;
  transfer::AckStream stream;
  std::size_t words = 0;
  bool four_byte_seen = false;
  std::uint64_t last_wide = 0;
  for (std::size_t i = kHeader; i < size; ++i) {
    transfer::PeerCount counts[2];
    const int complete =
        transfer::take_ack_byte(&stream, data[i], offset, sent, stop_and_wait, counts);
    if (complete < 0 || complete > 2) std::abort();
    for (int c = 0; c < complete; ++c) {
      const transfer::PeerCount& count = counts[c];
      if (count.wide) {
        if (four_byte_seen || count.value <= offset || count.value > sent ||
            count.value < last_wide)
          std::abort();
        last_wide = count.value;
        words += 2;
      } else {
        if (count.value > 0xFFFFFFFFu) std::abort();
        four_byte_seen = true;
        words += 1;
      }
    }
    if (words * transfer::kAckSize + stream.held != i + 1 - kHeader) std::abort();
  }
  if (const auto held = transfer::take_held_word(&stream)) {
    if (held->wide) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_stream(data, size);
  if (size < transfer::kAckSize) return 0;
  const std::uint32_t value = transfer::decode_ack(data);
  std::uint32_t model = 0;
  for (std::size_t i = 0; i < transfer::kAckSize; ++i) model = model * 256u + data[i];
  if (value != model) std::abort();
  const auto bytes = transfer::encode_ack(value);
  for (std::size_t i = 0; i < transfer::kAckSize; ++i) {
    if (bytes[i] != data[i]) std::abort();
  }
  if (size < transfer::kAckSize + 24) return 0;
  std::uint64_t fields[3] = {};
  for (std::size_t i = 0; i < 24; ++i)
    fields[i / 8] = fields[i / 8] << 8 | data[transfer::kAckSize + i];
  // an offset, then a settled count at or past it, and up to 1 GiB sent beyond that
  const std::uint64_t offset = fields[0] >> 2;
  const std::uint64_t settled = offset + (fields[1] >> 34);
  const std::uint64_t sent = settled + (fields[2] & ((std::uint64_t{1} << 30) - 1));
  if (const auto position = transfer::acknowledged_position(value, offset, settled, sent)) {
    if (*position < settled || *position > sent) std::abort();
    if (static_cast<std::uint32_t>(*position) != value &&
        static_cast<std::uint32_t>(*position - offset) != value)
      std::abort();
  }
  return 0;
}
