// The environment iidcc gives its helper programs: its own, with the helpers' settings as iidcc
// chooses them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "ipv6_address.h"

namespace iidcc {

// `inherited` (an environ-style list) without any XFEROUT_ or XFERIN_ variable, which would change
// a helper's run behind iidcc's back, followed by `settings` ("NAME=VALUE").
std::vector<std::string> helper_environment(const char* const* inherited,
                                            const std::vector<std::string>& settings);

// xferout's settings for the options: send-ahead unless it is 0, and the ports of --ports; an
// IPv6 offer's with XFEROUT_IPV6, whose one socket takes IPv6 and IPv4 peers alike
std::vector<std::string> sender_settings(const Options& options, bool ipv6);
// after a peer's RESUME: the same send-ahead, from position, and on the offer's own port alone,
// whatever --ports says
std::vector<std::string> resumed_sender_settings(const Options& options, std::uint64_t position,
                                                 std::uint16_t port, bool ipv6);
// to a peer's answer to our passive offer: the same send-ahead, connecting to address:port (to
// [address6]:port with XFEROUT_IPV6 when the answer named IPv6), from position when a RESUME
// asked for it
std::vector<std::string> connecting_sender_settings(const Options& options, std::uint32_t address,
                                                    const std::optional<Ipv6>& address6,
                                                    std::uint16_t port, std::uint64_t position);
// The read size of every receive. Each read costs xferin a progress line, a file write and an
// acknowledgement whatever its size: bench/fastlink.py measures the sizes (and reads this one).
inline constexpr std::uint64_t kReceiveReadBytes = 1048576;

// xferin's settings: it resumes from position, a fresh part at 0 too, so that it leaves the part
// for iidcc to keep or remove once iidcc knows how the transfer ended; it reads kReceiveReadBytes
// at a time, and as the offer asks:
struct ReceiveWay {
  bool ipv6 = false;       // an IPv6 offer's address: XFERIN_IPV6
  unsigned ack_bytes = 4;  // the width of its counts: 4, today's, or 8 (XFERIN_ACK_BYTES)
  bool listens = false;    // a passive offer: xferin listens, on a port of --ports when given
  std::string ports = {};
};
std::vector<std::string> receiver_settings(std::uint64_t position, const ReceiveWay& way = {});

}  // namespace iidcc
