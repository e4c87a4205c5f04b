// The acknowledgement codec: big-endian, and encode and decode are inverse. A peer's count, read
// against what was sent, never stands for a byte outside what is outstanding, and a count that
// stands for one matches it modulo 2^32 from the start of the file or from the offset.
#include <cstdint>
#include <cstdlib>

#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
