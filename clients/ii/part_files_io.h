// The part files in the downloads folder and the records beside them, on disk: written, read,
// removed, and looked through for a part that broken transfers left, so that the same offer can go
// on where it broke. What they hold and the rules for them are part_files'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "part_files.h"

namespace iidcc {

// writes the record beside part, mode 0600, never through a link; -1 with errno (EINVAL for a
// record that cannot be written)
int write_part_record(const std::string& part, const PartRecord& record);
// the record beside part, when there is one that reads as written
std::optional<PartRecord> read_part_record(const std::string& part);
// removes the record beside part, when there is one
void remove_part_record(const std::string& part);

struct KeptPart {
  std::string part;
  std::uint64_t bytes = 0;
};
// a part in dir, a regular file of this user's own that in_use does not claim, whose record
// matches the offer of name and size from nick
std::optional<KeptPart> find_kept_part(const std::string& dir, std::string_view nick,
                                       std::string_view name, std::uint64_t size,
                                       const std::function<bool(const std::string&)>& in_use);

// what is on disk of the part of a file of `size` bytes that did not arrive whole ("" for none):
// the part and its record, and the bytes stored in it; `arrived`: what its helper reported
UnfinishedPart look_at_part(const std::string& part, const std::string& downloads,
                            std::uint64_t size, std::uint64_t arrived);
// keeps the part and its record, or removes both, by keep_part; the words for the line, as
// part_outcome gives them
std::string settle_part(const UnfinishedPart& u);

inline constexpr std::size_t kMaxPartFilesNamed = 100;
// the regular files in dir whose names end ".part", with their sizes; kMaxPartFilesNamed at most
std::vector<std::pair<std::string, std::uint64_t>> part_files(const std::string& dir);

}  // namespace iidcc
