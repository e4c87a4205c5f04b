// The width of the running counts that xferin sends back. The classic count is 4 bytes and wraps
// at 4 GiB; mIRC expects 8-byte counts for a file of 4 GiB or more and stops at the end without
// them, while most other senders read 4 bytes only. So for such a file the width follows the
// sender: the user's word, or its answer to a CTCP VERSION, else 4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace iidcc {

inline constexpr std::uint64_t kWideCountsFrom = std::uint64_t{1} << 32;
inline constexpr int kVersionWaitSeconds = 5;  // then 4 bytes
inline constexpr std::size_t kMaxVersionBytes = 256;

// the text of a CTCP VERSION reply ("VERSION TEXT"); nullopt for anything else, and for a text
// over kMaxVersionBytes or with control bytes
std::optional<std::string> parse_version_reply(std::string_view ctcp);
// the reply names mIRC as the client that answers: its first word is "mIRC" in any case, alone
// or followed by no letter ("mIRC32", "mIRC/7.72"); another client that only mentions it does not
// count
bool names_mirc(std::string_view version);

enum class WidthBy {
  kSmallFile,     // under 4 GiB: 4 bytes, which every sender reads
  kUser,          // "accept ID ack64"
  kOption,        // the nick is on --ack64
  kMircVersion,   // its VERSION names mIRC
  kOtherVersion,  // its VERSION names another client
  kNoVersion,     // no answer in time
};
struct AckWidth {
  unsigned bytes;
  WidthBy by;
};
// the width for an offer of `size` bytes; version: the sender's VERSION text, if it answered
AckWidth ack_width(std::uint64_t size, bool user_said, bool on_option,
                   const std::optional<std::string>& version);
// the width must wait for the sender's VERSION: a file of 4 GiB or more whose width neither the
// user nor --ack64 has set
bool needs_version(std::uint64_t size, bool user_said, bool on_option);

}  // namespace iidcc
