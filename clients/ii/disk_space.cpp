/*
 * Each subtraction comes after a comparison, so the unsigned arithmetic cannot wrap and a
 * shortfall counts as 0.
 */
#include "disk_space.h"

namespace iidcc {

std::uint64_t room_for_offer(std::uint64_t available, std::uint64_t still_to_come) {
  if (still_to_come >= available) return 0;
  const std::uint64_t rest = available - still_to_come;
  return rest > kFreeSpaceMargin ? rest - kFreeSpaceMargin : 0;
}

bool offer_fits(std::uint64_t size, std::uint64_t kept, std::uint64_t room) {
  return (kept >= size ? 0 : size - kept) <= room;
}

}  // namespace iidcc
