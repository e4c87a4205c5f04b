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

double throughput(std::int64_t running_total, std::int64_t start_seconds,
                  std::int64_t now_seconds) {
  std::uint32_t elapsed = static_cast<std::uint32_t>(now_seconds - start_seconds);
  if (elapsed == 0) elapsed = 1;
  return static_cast<double>(running_total) / 1000.0 / elapsed;
}

}  // namespace transfer
