// Part files: a received file is stored as NAME.part until it is whole, with a record beside it
// (NAME.part.from) of whom it came from and what was offered. The rules here say when the same
// offer again goes on from a kept part, and, for a file that did not arrive whole, whatever ended
// it, whether its part is kept or removed and what the line says of it. Pure: the files
// themselves are part_files_io's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "outside_text.h"

namespace iidcc {

inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kPartRecordSuffix = ".from";  // beside NAME.part
inline constexpr std::size_t kMaxPartRecordBytes = 1024;

// whom a kept part came from and what was offered: enough to know the same file offered again
struct PartRecord {
  std::string nick, name;  // the name as offered, not as stored
  std::uint64_t size = 0;
};
// "iidcc part\nnick NICK\nsize SIZE\nname NAME\n"; refused for a nick or name that could not have
// come in an offer (control bytes, an empty or overlong name)
Parsed<std::string> format_part_record(const PartRecord& record);
// the text of a record file, refused unless it is exactly what format_part_record writes, at
// most kMaxPartRecordBytes
Parsed<PartRecord> parse_part_record(std::string_view text);
// the record's path beside a part file
std::string part_record_path(const std::string& part);

// the same file offered again: the nick as ii folders compare it, the very name and size
bool part_matches_offer(const PartRecord& record, std::string_view nick, std::string_view name,
                        std::uint64_t size);
// where to ask a peer to resume a part holding `kept` bytes of `size`: nothing to resume for an
// empty part, nor for one that holds the whole size or more (the offer starts afresh then)
std::optional<std::uint64_t> resume_position(std::uint64_t kept, std::uint64_t size);

// what is known of the part of a received file that did not arrive whole
struct UnfinishedPart {
  std::string part;  // the part file's path; "" when none was made
  bool part_exists = false;
  bool folder_exists = true;  // the downloads folder
  std::string downloads;
  std::uint64_t count = 0, size = 0;  // bytes stored in the part file, and offered
  bool record = false;  // the record beside it, with which the same offer again resumes it
  // bytes the helper reported, which a failed write (a full disk) leaves above count
  std::uint64_t arrived = 0;
};
// kept when there is something to resume from: bytes stored, no more than offered arrived, and
// the part file is still where it was
bool keep_part(const UnfinishedPart& u);
// what follows the reason on the line, starting "; ": "; part kept: PATH, N of S bytes" (and ", to
// resume" with its record), "; part PATH removed: WHY", or why there is none (the downloads
// folder missing, the part file gone, ...)
std::string part_outcome(const UnfinishedPart& u);

}  // namespace iidcc
