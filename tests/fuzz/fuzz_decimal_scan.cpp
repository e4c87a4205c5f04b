// The number scans of lagclock (earlier value) and xferin (port), checked against a model of the
// rules written here from scratch, and against the C library's own sscanf and atoi where those
// are defined (no overflow).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lag_arithmetic.h"
#include "peer_address.h"

namespace {

struct Model {
  bool has_value = false;
  std::size_t digits = 0;
  std::uint64_t value = 0;  // modulo 2^64
};

Model model_scan(std::string_view text) {
  Model model;
  const std::size_t start = text.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string_view::npos) return model;
  text.remove_prefix(start);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::size_t end = text.find_first_not_of("0123456789");
  const std::string_view digits = text.substr(0, end);
  unsigned __int128 value = 0;
  for (const char digit : digits) {
    value = (value * 10 + static_cast<unsigned>(digit - '0')) & 0xFFFFFFFFFFFFFFFFull;
  }
  model.has_value = !digits.empty();
  model.digits = digits.size();
  model.value = static_cast<std::uint64_t>(value);
  if (negative) model.value = ~model.value + 1;
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // stops at a NUL as argv does
  const char* c_text = text.c_str();
  const Model model = model_scan(std::string_view(c_text));

  const common::DecimalScan scan = common::scan_decimal(c_text);
  if (scan.has_value != model.has_value || scan.value != model.value) std::abort();
  if (lagclock::earlier_value(c_text) !=
      static_cast<std::int32_t>(static_cast<std::uint32_t>(model.value))) {
    std::abort();
  }
  if (receiver::port_from_text(c_text) != static_cast<std::uint16_t>(model.value)) std::abort();

  if (model.digits <= 9) {  // in range for int and long: the C library must agree
    long scanned = 0;
    const int converted = std::sscanf(c_text, "%ld", &scanned);
    if ((converted == 1) != model.has_value) std::abort();
    if (converted == 1 && static_cast<std::uint64_t>(scanned) != model.value) std::abort();
    if (receiver::port_from_text(c_text) != static_cast<std::uint16_t>(std::atoi(c_text))) {
      std::abort();
    }
  }
  return 0;
}
