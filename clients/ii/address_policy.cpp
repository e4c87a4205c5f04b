/*
 * Judges IPv4 addresses held as one host-order integer and converts them from and to text. Dotted
 * text is folded into that integer one part at a time, so refuse_address can test ranges with
 * shifts and masks.
 */
#include "address_policy.h"

#include <algorithm>
#include <limits>

#include "text.h"

namespace iidcc {

std::optional<std::string> refuse_address(std::uint32_t address, bool allow_private) {
  const auto top = address >> 24;
  // The ranges that stay refused are tested before allow_private is looked at; moved below it,
  // they would get through with the flag.
  if (top == 0) return "an address in 0.0.0.0/8 (this network)";
  if (top >= 224 && top < 240) return "a multicast address";
  if (address == 0xFFFFFFFFu) return "the broadcast address";
  if (top >= 240) return "a reserved address (240.0.0.0/4)";
  if (allow_private) return std::nullopt;
  if (top == 127) return "a loopback address";
  if (top == 10 || (address & 0xFFF00000u) == 0xAC100000u || (address & 0xFFFF0000u) == 0xC0A80000u)
    return "a private address (RFC 1918)";
  if ((address & 0xFFFF0000u) == 0xA9FE0000u) return "a link-local address";
  return std::nullopt;
}

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  // a leading zero reads as octal to inet_addr: refused rather than read two ways
  const auto decimal = [](std::string_view digits,
                          std::uint64_t max) -> std::optional<std::uint64_t> {
    // Ten digits are enough for 4294967295 and too few to overflow 64 bits.
    if (digits.size() > 10 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    const auto value = count_or_none(digits);
    if (!value || *value > max) return std::nullopt;
    return value;
  };
  if (text.find('.') == std::string_view::npos) {
    const auto value = decimal(text, std::numeric_limits<std::uint32_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
  }
  std::uint32_t address = 0;
  std::size_t parts = 0;
  // at may equal text.size(), so the empty part after a final dot is still examined.
  for (std::size_t at = 0; at <= text.size(); ++parts) {
    const auto end = std::min(text.find('.', at), text.size());
    const auto value = decimal(text.substr(at, end - at), 255);
    if (!value || parts == 4) return std::nullopt;
    address = (address << 8) | static_cast<std::uint32_t>(*value);
    at = end + 1;
  }
  if (parts != 4) return std::nullopt;
  return address;
}

}  // namespace iidcc
