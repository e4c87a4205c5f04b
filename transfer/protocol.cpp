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

double throughput(std::int64_t running_total, std::int64_t start_seconds,
                  std::int64_t now_seconds) {
  std::uint32_t elapsed = static_cast<std::uint32_t>(now_seconds - start_seconds);
  if (elapsed == 0) elapsed = 1;
  return static_cast<double>(running_total) / 1000.0 / elapsed;
}

}  // namespace transfer
