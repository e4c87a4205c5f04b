// The part files that broken transfers leave in the downloads folder, each with the record beside
// it of whom it came from and what was offered, so that the same offer can go on where it broke.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "resume.h"

namespace iidcc {

// the record's path beside a part file
std::string part_record_path(const std::string& part);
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

}  // namespace iidcc
