/*
 * Turns a file name offered from outside into one that can be stored in a folder, and picks a
 * variant of it that is not in use. The offered text is cut to its last component first, then its
 * bytes are replaced, then its length is capped, so the cap applies to the final bytes.
 */
#include "file_names.h"

#include <algorithm>

#include "part_files.h"
#include "text.h"

namespace iidcc {

Parsed<std::string> sanitise_name(std::string_view offered) {
  const auto slash = offered.find_last_of("/\\");
  const auto last = slash == std::string_view::npos ? offered : offered.substr(slash + 1);
  if (last.empty()) return refused<std::string>("an empty file name");
  if (last == "." || last == "..")
    return refused<std::string>(joined({"'", last, "' is not a file name"}));
  std::string name(last);
  std::replace_if(name.begin(), name.end(), is_control, '_');
  // Only the leading run of dots is replaced: "..a.b" becomes "__a.b".
  for (auto& c : name) {
    if (c != '.') break;
    c = '_';
  }
  if (name.size() <= kMaxNameBytes) return accepted(name);
  constexpr std::size_t kMaxKeptExtension = 16;
  auto dot = name.rfind('.');
  // The length counts the dot, so at most 15 bytes may follow it. A longer ending is cut like the
  // rest of the name.
  if (dot == std::string::npos || name.size() - dot > kMaxKeptExtension) dot = name.size();
  const auto extension = name.substr(dot);
  // With ".gz" kept, cut is 197. It is never below 184, so the steps back below cannot run past
  // the start.
  auto cut = kMaxNameBytes - extension.size();
  // step back to the lead byte of a UTF-8 sequence (at most 3 bytes back), so that none is cut
  // in two; bytes that are no UTF-8 are cut where they stand
  const auto continues = [&](std::size_t at) {
    return (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80;
  };
  // When the byte at cut continues a sequence, cut moves to that sequence's lead byte: with the
  // lead at 196 and cut at 197, cut becomes 196.
  for (std::size_t back = 0; back < 3 && continues(cut - back); ++back) {
    if (!continues(cut - back - 1)) {
      cut -= back + 1;
      break;
    }
  }
  return accepted(name.substr(0, cut) + extension);
}

std::optional<std::string> free_name(const std::string& name,
                                     const std::function<bool(const std::string&)>& taken) {
  // Nothing is reserved here: the result holds only for the moment when taken was asked.
  for (unsigned n = 0; n < kMaxNameTries; ++n) {
    const auto candidate = n == 0 ? name : name + "." + std::to_string(n);
    if (!taken(candidate) && !taken(candidate + std::string(kPartSuffix))) return candidate;
  }
  return std::nullopt;
}

}  // namespace iidcc
