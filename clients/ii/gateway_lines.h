// Port mapping as iidcc and its gateway worker both speak of it: how the router is asked (--map),
// what it has done so far, and the lines between the two, one request or answer a line ending
// "\n". The worker's answers repeat what a gateway said, so iidcc reads them as outside input.
//   requests: "map PORT LEASE" (seconds), "pinhole PORT LEASE IPV6-ADDRESS" (an IPv6 firewall
//             pinhole to this machine's address), "unmap PORT" (a mapping or a pinhole),
//             "clean" (the mappings of an earlier run)
//   answers:  "mapped PORT ADDRESS EXTERNAL_PORT upnp|natpmp", "pinholed PORT", "unmapped PORT",
//             "failed PORT REASON" (no gateway to be had), "failed-for-now PORT REASON" (one
//             that may answer soon), "left-removed PORT" (an earlier run's), "cleaned"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ipv6_address.h"

namespace iidcc {

inline constexpr std::size_t kMaxGatewayLine = 200;  // a longer answer is not the worker's

enum class MapMode { kAuto, kUpnp, kNatpmp, kOff };
// "auto", "upnp", "natpmp", "off"; nullopt for anything else
std::optional<MapMode> parse_map_mode(std::string_view text);
const char* map_mode_name(MapMode mode);

// what the gateway has done so far
enum class GatewayState { kOff, kNotAsked, kMaps, kNone };

struct GatewayRequest {
  enum class Kind { kMap, kUnmap, kClean, kPinhole } kind = Kind::kMap;
  std::uint16_t port = 0;
  std::uint32_t lease = 0;  // map, pinhole: seconds
  Ipv6 address6{};          // pinhole: the address peers connect to, this machine's own
};
std::string gateway_request_line(const GatewayRequest& request);
std::optional<GatewayRequest> parse_gateway_request(std::string_view line);

struct GatewayAnswer {
  enum class Kind {
    kMapped,
    kUnmapped,
    kFailed,
    kLeftRemoved,
    kCleaned,
    kPinholed
  } kind = Kind::kFailed;
  std::uint16_t port = 0;           // the local port the answer is about; cleaned: 0
  std::uint32_t address = 0;        // mapped: the external address the gateway reported, host order
  std::uint16_t external_port = 0;  // mapped
  std::string method;               // mapped: "upnp" or "natpmp"
  std::string reason;               // failed: printable ASCII, at most kMaxGatewayReason bytes
  bool passing = false;             // failed: a timeout, a refused connection, a busy gateway
};
inline constexpr std::size_t kMaxGatewayReason = 120;
std::string gateway_answer_line(const GatewayAnswer& answer);
// nullopt for a line that is not one of the answers, has a field out of range, or is longer than
// kMaxGatewayLine
std::optional<GatewayAnswer> parse_gateway_answer(std::string_view line);
// a gateway's text made safe for a reason: control and non-ASCII bytes to '?', capped
std::string printable_reason(std::string_view text);

// How long offers go out without asking the router after `failures` failures in a row: soon
// after one that may pass, doubling while they go on, and never more than a minute, so that a
// router that is back, or was slow to start, is found again within a minute.
std::int64_t map_retry_seconds(unsigned failures, bool passing);
// when a removal that failed `attempts` times is asked for again
std::int64_t unmap_retry_seconds(unsigned attempts);
// the mappings' description, which tells an earlier run's at the next start: TAG names the ii
// that this iidcc serves; printable ASCII with no blank, at most kMaxGatewayTag bytes, else none
inline constexpr std::size_t kMaxGatewayTag = 16;
std::string mapping_description(std::string_view tag);

}  // namespace iidcc
