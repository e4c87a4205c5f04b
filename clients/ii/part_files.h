// The one rule for a received file that did not arrive whole, whatever ended it: its part file is
// kept when it could be resumed and removed otherwise, and the line says which, where and why.
#pragma once

#include <cstdint>
#include <string>

namespace iidcc {

struct Unfinished {
  std::string part;  // the part file's path; "" when none was made
  bool part_exists = false;
  bool folder_exists = true;  // the downloads folder
  std::string downloads;
  std::uint64_t count = 0, size = 0;  // bytes acknowledged, and offered
  std::string gone_why;               // why the part file is gone, when that is known
  bool record = false;  // the record beside it, with which the same offer again resumes it
};
// kept when there is something to resume from: bytes arrived, no more than offered, and the part
// file is still where it was
bool keep_part(const Unfinished& u);
// what follows the reason on the line, starting "; ": "; part kept: PATH, N of S bytes" (and ", to
// resume" with its record),
// "; part PATH removed: WHY", or why there is none (the downloads folder missing, the helper
// removed it, ...)
std::string part_outcome(const Unfinished& u);

}  // namespace iidcc
