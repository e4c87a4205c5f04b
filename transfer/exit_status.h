// The exit statuses of the transfer programs, part of their interface with the status lines.
#pragma once

namespace transfer {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // xferout after any failure; xferin when it never connected
inline constexpr int kExitUsage = 2;    // a missing argument or a malformed setting

}  // namespace transfer
