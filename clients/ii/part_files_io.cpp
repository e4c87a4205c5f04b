/*
 * Puts part files and their records on disk, finds them again and removes them. write_part_record
 * leaves a record beside a part; find_kept_part later scans the folder for a record that fits a
 * new offer and returns the part it belongs to. For a transfer that broke, look_at_part takes a
 * snapshot of the disk and settle_part acts on that snapshot, so the look must come first and be
 * fresh.
 */
#include "part_files_io.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "close_keeping_errno.h"
#include "files.h"

namespace iidcc {

namespace {

// a downloads folder holds what the user keeps there: look at this many entries at most
constexpr unsigned kMaxEntriesScanned = 10000;

// the record file's text, read without following a link; nullopt unless it is a small regular
// file
std::optional<std::string> read_record(const std::string& path) {
  // O_NONBLOCK keeps open from hanging on a FIFO put under this name; fstat then turns down
  // whatever is not a regular file.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat status;
  // The extra byte shows a file that grew after fstat: it reads as longer than
  // kMaxPartRecordBytes, and parse_part_record refuses it.
  char text[kMaxPartRecordBytes + 1];
  ssize_t n = -1;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      status.st_size <= static_cast<off_t>(kMaxPartRecordBytes))
    n = read(fd, text, sizeof text);
  close(fd);
  if (n < 0) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace

int write_part_record(const std::string& part, const PartRecord& record) {
  const Parsed<std::string> text = format_part_record(record);
  if (!text) {
    errno = EINVAL;
    return -1;
  }
  const std::string path = part_record_path(part);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const ssize_t n = write(fd, text.value->data(), text.value->size());
  // The mode given to open counts only for a file it creates, so fchmod also narrows a record that
  // was there already.
  const bool failed = fchmod(fd, 0600) != 0 || n != static_cast<ssize_t>(text.value->size());
  common::close_keeping_errno(fd);
  if (!failed) return 0;
  // unlink may change errno, and the caller is to see why the write failed. The incomplete record
  // is removed.
  const int saved = errno;
  unlink(path.c_str());
  errno = saved;
  return -1;
}

std::optional<PartRecord> read_part_record(const std::string& part) {
  const std::optional<std::string> text = read_record(part_record_path(part));
  if (!text) return std::nullopt;
  Parsed<PartRecord> record = parse_part_record(*text);
  if (!record) return std::nullopt;
  return *record.value;
}

void remove_part_record(const std::string& part) {
  unlink(part_record_path(part).c_str());
}

std::optional<KeptPart> find_kept_part(const std::string& dir, std::string_view nick,
                                       std::string_view name, std::uint64_t size,
                                       const std::function<bool(const std::string&)>& in_use) {
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) return std::nullopt;
  std::optional<KeptPart> found;
  const std::string suffix = std::string(kPartSuffix) + std::string(kPartRecordSuffix);
  unsigned scanned = 0;
  while (const dirent* entry = readdir(folder)) {
    if (++scanned > kMaxEntriesScanned) break;
    const std::string_view entry_name = entry->d_name;
    // The name must be longer than the suffix: a bare ".part.from" belongs to no file.
    if (entry_name.size() <= suffix.size() || !entry_name.ends_with(suffix)) continue;
    const std::string record_path = dir + "/" + std::string(entry_name);
    // Only ".from" is cut off, so "a.txt.part.from" leads to the part "a.txt.part".
    const std::string part = record_path.substr(0, record_path.size() - kPartRecordSuffix.size());
    const std::optional<PartRecord> record = read_part_record(part);
    if (!record || !part_matches_offer(*record, nick, name, size) || in_use(part)) continue;
    struct stat status;
    // lstat does not follow a link, so a link named like a part is passed over, and the scan goes
    // on to the next record.
    if (lstat(part.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid())
      continue;
    found = KeptPart{part, static_cast<std::uint64_t>(status.st_size)};
    break;
  }
  closedir(folder);
  return found;
}

UnfinishedPart look_at_part(const std::string& part, const std::string& downloads,
                            std::uint64_t size, std::uint64_t arrived) {
  UnfinishedPart u;
  u.part = part;
  u.downloads = downloads;
  u.size = size;
  u.arrived = arrived;
  u.folder_exists = exists(downloads);
  struct stat status;
  // what counts is what the disk holds: a write that failed was reported, not stored
  u.part_exists = !part.empty() && lstat(part.c_str(), &status) == 0;
  // Anything but a regular file keeps count at 0, so keep_part turns it down.
  if (u.part_exists && S_ISREG(status.st_mode))
    u.count = static_cast<std::uint64_t>(status.st_size);
  u.record = !part.empty() && read_part_record(part).has_value();
  return u;
}

std::string settle_part(const UnfinishedPart& u) {
  if (!keep_part(u)) {
    if (u.part_exists) unlink(u.part.c_str());
    // With an empty part the record path would be a bare ".from" in the working directory, hence
    // the test.
    if (!u.part.empty()) remove_part_record(u.part);
  }
  return part_outcome(u);
}

std::vector<std::pair<std::string, std::uint64_t>> part_files(const std::string& dir) {
  std::vector<std::pair<std::string, std::uint64_t>> found;
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) return found;
  while (dirent* entry = readdir(folder)) {
    std::string name = entry->d_name;
    // Records end in ".from", so they do not pass as parts here.
    if (name.size() <= kPartSuffix.size() || !name.ends_with(kPartSuffix)) continue;
    struct stat status;
    std::string path = dir + "/" + name;
    if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
      found.emplace_back(path, static_cast<std::uint64_t>(status.st_size));
    if (found.size() == kMaxPartFilesNamed) break;
  }
  closedir(folder);
  return found;
}

}  // namespace iidcc
