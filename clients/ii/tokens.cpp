/*
 * Draws random 31-bit tokens and remembers them in given_, so that fresh avoids repeats and given
 * can recognise a token that comes back.
 */
#include "tokens.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace iidcc {

namespace {

// a guessed token would let a third party's answer through to our connect: unpredictable bytes
bool random_bytes(void* buffer, std::size_t size) {
  // A failed or short getrandom falls back to the device.
  if (getrandom(buffer, size, 0) == static_cast<ssize_t>(size)) return true;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read_all = read(fd, buffer, size) == static_cast<ssize_t>(size);
  close(fd);
  return read_all;
}

}  // namespace

std::optional<std::string> Tokens::fresh() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint32_t value = 0;
    if (!random_bytes(&value, sizeof value)) return std::nullopt;
    value &= 0x7FFFFFFFu;
    // Zero and repeats are drawn again, up to 16 draws in all.
    if (value == 0 || !given_.insert(value).second) continue;
    return std::to_string(value);
  }
  return std::nullopt;
}

bool Tokens::given(const std::string& token) const {
  // Ten digits hold the largest token, 2147483647, and keep stoull in range. fresh writes no
  // leading zero, so "0123" does not pass for 123.
  if (token.empty() || token.size() > 10 || token.front() == '0') return false;
  const unsigned long long value = std::stoull(token);
  return value <= 0x7FFFFFFFu && given_.count(static_cast<std::uint32_t>(value)) != 0;
}

}  // namespace iidcc
