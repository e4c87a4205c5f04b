// The status lines of the helper programs xferout and xferin, read back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace iidcc {

// what the helper programs print (CR LF already stripped by the caller)
struct HelperLine {
  enum class Kind {
    kAnnounced,
    kWaiting,
    kConnected,
    kProgress,
    kCompleted,
    kFailed,
    kUnknown
  } kind = Kind::kUnknown;
  // sender announcement: port; progress: the figure as printed, the byte count (xferin, and
  // xferout with XFEROUT_PROGRESS)
  std::int64_t first = 0;
  std::string reason;  // failed: plain words ("connection failed (errno 111)", "write error", ...)
};
// how a failed accept's reason begins; a connecting xferout tells a failed connect so too
inline constexpr const char* kAcceptFailedWords = "accept failed";
HelperLine parse_sender_line(std::string_view line, bool first_line);    // xferout
HelperLine parse_receiver_line(std::string_view line, bool first_line);  // xferin
// 10 % steps: the step (0..10) that count of size has reached; an empty file is complete
int progress_tenths(std::uint64_t count, std::uint64_t size);

}  // namespace iidcc
