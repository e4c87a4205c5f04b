/*
 * Turns the record of a part into text and back, compares it with a new offer, and decides from
 * plain values whether an unfinished part stays. Writing and reading keep the same strict rules,
 * so a record that parses would format to the same bytes again. part_outcome asks keep_part
 * instead of testing for itself, so its words agree with what settle_part, which asks it too, does
 * on disk.
 */
#include "part_files.h"

#include "ctcp.h"
#include "ii_messages.h"
#include "text.h"

namespace iidcc {

namespace {

constexpr std::string_view kRecordHeader = "iidcc part\n";

bool plausible_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxOfferedNameBytes && !has_control(name);
}

// the next "KEY VALUE\n" line of text, its value in *value
bool take_field(std::string_view* text, std::string_view key, std::string_view* value) {
  // Fields are read in a fixed order, so a missing or swapped line fails here. A failure can leave
  // text partly consumed, which is harmless while the caller gives up at once.
  if (!consume(text, key) || !consume(text, " ")) return false;
  const auto end = text->find('\n');
  if (end == std::string_view::npos) return false;
  *value = text->substr(0, end);
  text->remove_prefix(end + 1);
  return true;
}

}  // namespace

Parsed<std::string> format_part_record(const PartRecord& record) {
  if (!valid_nick(record.nick)) return refused<std::string>("the sender's nick is not one to keep");
  if (!plausible_name(record.name))
    return refused<std::string>("the offered name cannot be kept in a record");
  return accepted(std::string(kRecordHeader) + "nick " + record.nick + "\nsize " +
                  std::to_string(record.size) + "\nname " + record.name + "\n");
}

Parsed<PartRecord> parse_part_record(std::string_view text) {
  if (text.size() > kMaxPartRecordBytes) return refused<PartRecord>("the record is too long");
  if (!consume(&text, kRecordHeader)) return refused<PartRecord>("not a record of a kept part");
  std::string_view nick, size, name;
  if (!take_field(&text, "nick", &nick) || !take_field(&text, "size", &size) ||
      !take_field(&text, "name", &name) || !text.empty())
    return refused<PartRecord>("the record is damaged");
  // A size of "007" counts as 7, which prints as "7" and so does not match the text.
  const auto count = count_or_none(size);
  // written without leading zeros: anything else is no record of ours
  if (!valid_nick(nick) || !count || std::to_string(*count) != size || !plausible_name(name))
    return refused<PartRecord>("the record is damaged");
  return accepted(PartRecord{std::string(nick), std::string(name), *count});
}

std::string part_record_path(const std::string& part) {
  return part + std::string(kPartRecordSuffix);
}

bool part_matches_offer(const PartRecord& record, std::string_view nick, std::string_view name,
                        std::uint64_t size) {
  // Nicks match when ii would give them the same folder, so case does not matter; the name must
  // match byte for byte.
  return ii_folder_name(record.nick) == ii_folder_name(nick) && record.name == name &&
         record.size == size;
}

std::optional<std::uint64_t> resume_position(std::uint64_t kept, std::uint64_t size) {
  // Of 100 bytes offered, a part of 40 resumes at 40, while 0 or 100 kept gives nullopt.
  if (kept == 0 || kept >= size) return std::nullopt;
  return kept;
}

bool keep_part(const UnfinishedPart& u) {
  // A part with count equal to size is kept too, although resume_position has nothing to ask for
  // then.
  return !u.part.empty() && u.part_exists && u.count > 0 && u.count <= u.size &&
         u.arrived <= u.size;
}

std::string part_outcome(const UnfinishedPart& u) {
  if (!u.folder_exists)
    return "; nothing kept: the downloads folder " + u.downloads + " is missing";
  if (u.part.empty()) return "; nothing was stored";
  if (!u.part_exists) return "; nothing kept: the part file " + u.part + " is gone";
  if (keep_part(u))
    return "; part kept: " + u.part + ", " + std::to_string(u.count) + " of " +
           std::to_string(u.size) + " bytes" + (u.record ? ", to resume" : "");
  const std::string offered = std::to_string(u.size) + " bytes offered";
  // Reached only when one of the count or arrived tests of keep_part failed. In the last two cases
  // count is 0, and arrived tells a failed write from silence.
  return "; part " + u.part + " removed: " +
         (u.count > u.size      ? "it holds more than the " + offered
          : u.arrived > u.size  ? "the peer sent more than the " + offered
          : u.arrived > u.count ? std::string("nothing of it was stored")
                                : std::string("nothing had arrived"));
}

}  // namespace iidcc
