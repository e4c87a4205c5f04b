// The acknowledgement codec: big-endian, and encode and decode are inverse.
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
  return 0;
}
