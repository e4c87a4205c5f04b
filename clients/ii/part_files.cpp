#include "unfinished.h"

namespace iidcc {

bool keep_part(const Unfinished& u) {
  return !u.part.empty() && u.part_exists && u.count > 0 && u.count <= u.size;
}

std::string part_outcome(const Unfinished& u) {
  if (!u.folder_exists)
    return "; nothing kept: the downloads folder " + u.downloads + " is missing";
  if (u.part.empty()) return "; nothing was stored";
  if (!u.part_exists && !u.gone_why.empty()) return "; part " + u.part + " removed: " + u.gone_why;
  if (!u.part_exists) return "; nothing kept: the part file " + u.part + " is gone";
  if (keep_part(u))
    return "; part kept: " + u.part + ", " + std::to_string(u.count) + " of " +
           std::to_string(u.size) + " bytes" + (u.record ? ", to resume" : "");
  return "; part " + u.part + " removed: " +
         (u.count == 0 ? std::string("nothing had arrived")
                       : "it holds more than the " + std::to_string(u.size) + " bytes offered");
}

}  // namespace iidcc
