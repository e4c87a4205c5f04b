// How large an offer the downloads folder takes when no --max-size is given: what its file
// system has free for us, less what the receives already running still have to write, less a
// margin that leaves the system room for its own writes (ii's out files, logs).
#pragma once

#include <cstdint>

namespace iidcc {

inline constexpr std::uint64_t kFreeSpaceMargin = 64 * 1024 * 1024;

// the bytes a new receive may take; 0 when the margin and the running receives take all
std::uint64_t room_for_offer(std::uint64_t available, std::uint64_t still_to_come);
// an offer of `size` bytes, of which `kept` are on disk already in a part it resumes, fits
bool offer_fits(std::uint64_t size, std::uint64_t kept, std::uint64_t room);

}  // namespace iidcc
