/*
 * Turns requests and answers into single lines of text and back, and works out the retry delays
 * and the mapping description that go with them. Both parsers cut a line with words() and check
 * its fields one by one, so a line is taken whole or gives nullopt. The writers end a line with
 * "\n", but the parsers expect it already taken off, since it would spoil the last word. Nothing
 * is kept between calls.
 */
#include "gateway_lines.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "address_policy.h"

namespace iidcc {

namespace {

// the words between single blanks, the last of at_most taking the rest of the line; a doubled or
// trailing blank gives an empty word, which no field accepts
std::vector<std::string_view> words(std::string_view line, std::size_t at_most) {
  // With at_most 3, "failed 5000 no default gateway" gives "failed", "5000" and "no default
  // gateway". The views point into the caller's line, which must outlive them.
  std::vector<std::string_view> found;
  for (;;) {
    const std::size_t end = found.size() + 1 == at_most ? std::string_view::npos : line.find(' ');
    found.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return found;
    line = line.substr(end + 1);
  }
}

template <class T>
bool parse_number(std::string_view text, T low, T high, T* value) {
  // Ten characters hold the largest 32-bit value, 4294967295, and cannot overflow the 64-bit
  // parsed.
  if (text.empty() || text.size() > 10 || text[0] == '+' || text[0] == '-') return false;
  std::uint64_t parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // from_chars stops at the first non-digit without an error: "80x" is refused only because end
  // falls short of the text's end.
  if (error != std::errc() || end != text.data() + text.size()) return false;
  // The range is checked in 64 bits, before the cast: 65616 cast to a port first would pass as 80.
  if (parsed < low || parsed > high) return false;
  *value = static_cast<T>(parsed);
  return true;
}

bool parse_port(std::string_view text, std::uint16_t* port) {
  return parse_number<std::uint16_t>(text, 1, 65535, port);
}

}  // namespace

std::optional<MapMode> parse_map_mode(std::string_view text) {
  // Names are matched through map_mode_name, so a new mode needs an entry in this list and a case
  // there, or it reads as "off".
  for (MapMode mode : {MapMode::kAuto, MapMode::kUpnp, MapMode::kNatpmp, MapMode::kOff}) {
    if (text == map_mode_name(mode)) return mode;
  }
  return std::nullopt;
}

const char* map_mode_name(MapMode mode) {
  switch (mode) {
    case MapMode::kAuto:
      return "auto";
    case MapMode::kUpnp:
      return "upnp";
    case MapMode::kNatpmp:
      return "natpmp";
    case MapMode::kOff:
      break;
  }
  return "off";
}

std::string gateway_request_line(const GatewayRequest& request) {
  if (request.kind == GatewayRequest::Kind::kClean) return "clean\n";
  if (request.kind == GatewayRequest::Kind::kUnmap)
    return "unmap " + std::to_string(request.port) + "\n";
  if (request.kind == GatewayRequest::Kind::kPinhole)
    return "pinhole " + std::to_string(request.port) + " " + std::to_string(request.lease) + " " +
           ipv6_text(request.address6) + "\n";
  return "map " + std::to_string(request.port) + " " + std::to_string(request.lease) + "\n";
}

std::optional<GatewayRequest> parse_gateway_request(std::string_view line) {
  if (line.size() > kMaxGatewayLine) return std::nullopt;
  // One word more than "map" takes, so that "map 5000 3600 x" comes out as four words and is
  // refused by its count.
  const auto w = words(line, 4);
  GatewayRequest request;
  if (w.size() == 3 && w[0] == "map") {
    request.kind = GatewayRequest::Kind::kMap;
    // The lease may be up to 604800 seconds, a week; a pinhole's only up to a day. Zero is refused
    // because the worker hands the lease on, and to NAT-PMP a lifetime of 0 means removal.
    if (!parse_port(w[1], &request.port) ||
        !parse_number<std::uint32_t>(w[2], 1, 604800, &request.lease))
      return std::nullopt;
    return request;
  }
  if (w.size() == 4 && w[0] == "pinhole") {
    request.kind = GatewayRequest::Kind::kPinhole;
    const Parsed<Ipv6> address = parse_ipv6(w[3]);
    if (!parse_port(w[1], &request.port) ||
        !parse_number<std::uint32_t>(w[2], 1, 86400, &request.lease) || !address)
      return std::nullopt;
    request.address6 = *address.value;
    return request;
  }
  if (w.size() == 1 && w[0] == "clean") {
    request.kind = GatewayRequest::Kind::kClean;
    return request;
  }
  if (w.size() == 2 && w[0] == "unmap") {
    request.kind = GatewayRequest::Kind::kUnmap;
    if (!parse_port(w[1], &request.port)) return std::nullopt;
    return request;
  }
  return std::nullopt;
}

std::string gateway_answer_line(const GatewayAnswer& answer) {
  const std::string port = std::to_string(answer.port);
  switch (answer.kind) {
    case GatewayAnswer::Kind::kMapped:
      return "mapped " + port + " " + dotted(answer.address) + " " +
             std::to_string(answer.external_port) + " " + answer.method + "\n";
    case GatewayAnswer::Kind::kUnmapped:
      return "unmapped " + port + "\n";
    case GatewayAnswer::Kind::kPinholed:
      return "pinholed " + port + "\n";
    case GatewayAnswer::Kind::kLeftRemoved:
      return "left-removed " + port + "\n";
    case GatewayAnswer::Kind::kCleaned:
      return "cleaned\n";
    case GatewayAnswer::Kind::kFailed:
      break;
  }
  // The reason is cleaned before it is written, so a line break in a gateway's text cannot begin a
  // second answer.
  return (answer.passing ? "failed-for-now " : "failed ") + port + " " +
         printable_reason(answer.reason) + "\n";
}

std::optional<GatewayAnswer> parse_gateway_answer(std::string_view line) {
  if (line.size() > kMaxGatewayLine) return std::nullopt;
  GatewayAnswer answer;
  // Failures are read first, with a limit of three words, because their reason has blanks of its
  // own.
  if (line.starts_with("failed ") || line.starts_with("failed-for-now ")) {
    const auto w = words(line, 3);
    if (w.size() != 3 || !parse_port(w[1], &answer.port)) return std::nullopt;
    answer.kind = GatewayAnswer::Kind::kFailed;
    answer.reason = printable_reason(w[2]);
    answer.passing = w[0] == "failed-for-now";
    return answer;
  }
  const auto w = words(line, 6);
  if (w.size() == 1 && w[0] == "cleaned") {
    answer.kind = GatewayAnswer::Kind::kCleaned;
    return answer;
  }
  if (w.size() == 2 && (w[0] == "unmapped" || w[0] == "left-removed" || w[0] == "pinholed") &&
      parse_port(w[1], &answer.port)) {
    answer.kind = w[0] == "unmapped"   ? GatewayAnswer::Kind::kUnmapped
                  : w[0] == "pinholed" ? GatewayAnswer::Kind::kPinholed
                                       : GatewayAnswer::Kind::kLeftRemoved;
    return answer;
  }
  // The dot is asked for apart from parse_ipv4, so a bare number is no address here whatever
  // parse_ipv4 makes of it.
  if (w.size() == 5 && w[0] == "mapped" && parse_port(w[1], &answer.port) &&
      w[2].find('.') != std::string_view::npos && parse_ipv4(w[2]) &&
      parse_port(w[3], &answer.external_port) && (w[4] == "upnp" || w[4] == "natpmp")) {
    answer.kind = GatewayAnswer::Kind::kMapped;
    answer.address = *parse_ipv4(w[2]);
    answer.method = std::string(w[4]);
    return answer;
  }
  return std::nullopt;
}

std::string printable_reason(std::string_view text) {
  std::string safe(text.substr(0, kMaxGatewayReason));
  for (char& c : safe) {
    // Where char is signed, bytes from 0x80 up are negative and caught by the first test; where it
    // is unsigned, by the second.
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return safe;
}

std::int64_t map_retry_seconds(unsigned failures, bool passing) {
  constexpr std::int64_t kFirst = 5, kLongest = 60;
  if (!passing) return kLongest;
  // Failures 1 to 5 give 5, 10, 20, 40 and 80 seconds, the last cut to 60. The limit of 4
  // doublings keeps the shift small however long the failures go on.
  const unsigned doublings = failures == 0 ? 0 : std::min(failures - 1, 4u);
  return std::min(kFirst << doublings, kLongest);
}

std::int64_t unmap_retry_seconds(unsigned attempts) {
  constexpr std::int64_t kFirst = 2, kLongest = 30;
  const unsigned doublings = attempts == 0 ? 0 : std::min(attempts - 1, 4u);
  // Attempts 1 to 5 give 2, 4, 8, 16 and 32 seconds, the last cut to 30.
  return std::min(kFirst << doublings, kLongest);
}

std::string mapping_description(std::string_view tag) {
  const std::string plain = "iidcc DCC";
  // An unfit tag is dropped whole, never shortened. The worker's cleaning compares the entire
  // description, so mappings made under another wording are not recognised as its own.
  if (tag.empty() || tag.size() > kMaxGatewayTag) return plain;
  for (char c : tag) {
    if (c <= 0x20 || c > 0x7e) return plain;
  }
  return plain + " " + std::string(tag);
}

}  // namespace iidcc
