/*
 * Writes and reads the small text record that ties a part file to its sender, name and size, and
 * decides whether a resume may go ahead. The functions work on their arguments alone, with no file
 * access and no daemon state. The refuse_ functions return the reason as text, or nullopt to go
 * ahead, so a value there means no.
 */
#include "resume.h"

#include "ii_messages.h"
#include "text.h"

namespace iidcc {

namespace {

constexpr std::string_view kRecordHeader = "iidcc part\n";

// Checked on writing as well as on reading. A line break in a name would end its field early and
// make the record unreadable.
bool plausible_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxOfferedNameBytes && !has_control(name);
}

// the next "KEY VALUE\n" line of text, its value in *value
bool take_field(std::string_view* text, std::string_view key, std::string_view* value) {
  // The text is advanced as it is matched, so after a failure it may be partly consumed; the
  // caller must give up on the whole record then.
  if (!consume(text, key) || !consume(text, " ")) return false;
  const auto end = text->find('\n');
  if (end == std::string_view::npos) return false;
  *value = text->substr(0, end);
  text->remove_prefix(end + 1);
  return true;
}

// a name as the peers' DCC messages carry it: quoted when it holds a blank
std::string name_field(std::string_view name) {
  if (name.find(' ') == std::string_view::npos) return std::string(name);
  return "\"" + std::string(name) + "\"";
}

// the offered name and a peer's naming of it, quotes removed by the parser: some clients answer
// with the name as the offer wrote it, quotes and all
bool same_name(std::string_view ours, std::string_view theirs) {
  // An offer of a b.txt (7 bytes) is also matched by "a b.txt" with its quotes (9 bytes). The
  // length test comes first, so front() and back() never see an empty string.
  if (ours == theirs) return true;
  return theirs.size() == ours.size() + 2 && theirs.front() == '"' && theirs.back() == '"' &&
         theirs.substr(1, ours.size()) == ours;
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
  // The length is tested before anything is parsed, so an oversized file costs no further work.
  if (text.size() > kMaxPartRecordBytes) return refused<PartRecord>("the record is too long");
  if (!consume(&text, kRecordHeader)) return refused<PartRecord>("not a record of a kept part");
  std::string_view nick, size, name;
  // The fields must come in this order, the one format_part_record writes, and nothing may follow
  // the name line.
  if (!take_field(&text, "nick", &nick) || !take_field(&text, "size", &size) ||
      !take_field(&text, "name", &name) || !text.empty())
    return refused<PartRecord>("the record is damaged");
  // Turning the number back into text catches other spellings: 007 parses as 7, which is written
  // "7" and so differs.
  const auto count = count_or_none(size);
  // written without leading zeros: anything else is no record of ours
  if (!valid_nick(nick) || !count || std::to_string(*count) != size || !plausible_name(name))
    return refused<PartRecord>("the record is damaged");
  return accepted(PartRecord{std::string(nick), std::string(name), *count});
}

bool part_matches_offer(const PartRecord& record, std::string_view nick, std::string_view name,
                        std::uint64_t size) {
  // The nick is compared through its folder name, but the offered name and the size must be equal
  // exactly, since bytes from a different file would be joined to the kept ones.
  return ii_folder_name(record.nick) == ii_folder_name(nick) && record.name == name &&
         record.size == size;
}

std::optional<std::uint64_t> resume_position(std::uint64_t kept, std::uint64_t size) {
  // With a size of 1000, a part of 400 bytes resumes at 400, while parts of 0, 1000 or 1200 bytes
  // give nullopt. An offer of size 0 is never resumed, as no kept count is below it.
  if (kept == 0 || kept >= size) return std::nullopt;
  return kept;
}

std::string dcc_resume_body(std::string_view name, std::uint16_t port, std::uint64_t position) {
  return "DCC RESUME " + name_field(name) + " " + std::to_string(port) + " " +
         std::to_string(position);
}

std::string dcc_accept_body(std::string_view name, std::uint16_t port, std::uint64_t position) {
  return "DCC ACCEPT " + name_field(name) + " " + std::to_string(port) + " " +
         std::to_string(position);
}

std::optional<std::string> refuse_accept(const Resume& accept, std::uint16_t port,
                                         std::string_view name, std::uint64_t kept) {
  if (accept.port != port)
    return "an ACCEPT for port " + std::to_string(accept.port) + ", not the offer's " +
           std::to_string(port);
  if (!same_name(name, accept.name))
    return "an ACCEPT for " + quoted_in_reason(accept.name) + ", not the offered name";
  // A position equal to kept continues right at the end of the part, and a smaller one is accepted
  // too. A larger one would leave a gap: with 400 bytes kept, starting at 500 would miss 100
  // bytes.
  if (accept.position > kept)
    return "an ACCEPT at byte " + std::to_string(accept.position) + ", past the " +
           std::to_string(kept) + " bytes kept";
  return std::nullopt;
}

std::optional<std::string> refuse_resume(const Resume& resume, std::uint16_t port,
                                         std::string_view name, std::uint64_t size, bool resumed) {
  // Port and name are judged before the position. on_resume calls this a second time with position
  // 0 to learn whether the position was the only fault, so the position must not influence the
  // other tests.
  if (resume.port != port)
    return "a RESUME for port " + std::to_string(resume.port) + ", not the offer's " +
           std::to_string(port);
  if (!same_name(name, resume.name))
    return "a RESUME for " + quoted_in_reason(resume.name) + ", not the offered name";
  if (resumed) return "a second RESUME of the same offer";
  // At least one byte must remain to be sent: for a file of 1000 bytes, position 999 passes and
  // 1000 is refused. For an empty file every position is refused, even 0.
  if (resume.position >= size)
    return "a RESUME at byte " + std::to_string(resume.position) + " of a file of " +
           std::to_string(size) + " bytes";
  return std::nullopt;
}

}  // namespace iidcc
