/*
 * Follows a set of growing text files through inotify and hands each complete new line to a
 * callback. One watch on the host folder reveals new query folders, and a watch on each of those
 * reports writes. Both events and rescans end in read_new, which continues from the offset
 * remembered for that folder, so a repeated look delivers nothing twice. The object has to be
 * opened before events are read.
 */
#include "out_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>

#include "ii_messages.h"

namespace iidcc {

namespace {

// Counts the server's own entry too, which open adds before any query folder.
constexpr std::size_t kMaxFolders = 4096;
constexpr std::size_t kReadPiece = 16384;
// per file and per look, so that one busy file cannot hold up the loop
constexpr std::size_t kMaxReadPerLook = 1 << 20;
constexpr std::uint32_t kFolderEvents = IN_MODIFY | IN_CREATE | IN_MOVED_TO;

}  // namespace

// The empty name must be refused because "" is the key of the server's entry; the leading dot also
// rules out the "." and ".." that readdir returns.
bool is_query_folder(std::string_view name) {
  if (name.empty() || name.size() > kMaxNickBytes) return false;
  if (name.find_first_of("#&+!.~") == 0) return false;
  return name.find('~') == std::string_view::npos;
}

// The host folder is watched before it is scanned, so a folder made in between still raises an
// event. If the server's out file does not exist yet, offset and inode stay 0 and all of it is
// read once it appears.
int OutFiles::open(const std::string& host_dir) {
  host_dir_ = host_dir;
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) return -1;
  int watch = inotify_add_watch(inotify_, host_dir.c_str(),
                                IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ONLYDIR);
  if (watch < 0) return -1;
  by_watch_[watch] = "";
  Folder& server = folders_[""];
  struct stat status;
  if (stat(out_path("").c_str(), &status) == 0) {
    server.offset = status.st_size;
    server.inode = status.st_ino;
    server.device = status.st_dev;
  }
  look_at_folders(true);
  return 0;
}

OutFiles::~OutFiles() {
  if (inotify_ >= 0) close(inotify_);
}

unsigned OutFiles::take_dropped() {
  unsigned n = dropped_;
  dropped_ = 0;
  return n;
}

void OutFiles::look_at_folders(bool at_start) {
  DIR* dir = opendir(host_dir_.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    if (folders_.size() >= kMaxFolders) break;
    std::string name = entry->d_name;
    if (is_query_folder(name) && folders_.find(name) == folders_.end()) add_folder(name, at_start);
  }
  closedir(dir);
}

// lstat keeps a symbolic link from passing as a folder. The watch is set before the size is taken,
// so a write after that size raises an event. When the watch fails the entry stays, and rescans
// still read it.
void OutFiles::add_folder(const std::string& name, bool at_start) {
  std::string path = host_dir_ + "/" + name;
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  Folder& folder = folders_[name];
  folder.watch = inotify_add_watch(inotify_, path.c_str(), kFolderEvents | IN_ONLYDIR);
  if (folder.watch >= 0) by_watch_[folder.watch] = name;
  // a folder that appears later is a new conversation: all of it is new
  if (at_start && stat((path + "/out").c_str(), &status) == 0) {
    folder.offset = status.st_size;
    folder.inode = status.st_ino;
    folder.device = status.st_dev;
  }
}

std::string OutFiles::out_path(const std::string& name) const {
  return name.empty() ? host_dir_ + "/out" : host_dir_ + "/" + name + "/out";
}

void OutFiles::read_new(const std::string& name, Folder& folder, const OnLine& on_line) {
  // O_NONBLOCK keeps the open from hanging if out is a FIFO; the fstat check then turns away what
  // is not a regular file.
  int fd = ::open(out_path(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return;
  }
  // rotated, or cut short and written anew: what is there now is new, and a line begun in the
  // old file ends there
  const bool same_file =
      folder.inode == 0 || (status.st_ino == folder.inode && status.st_dev == folder.device);
  // Inode 0 means no file has been seen yet, which counts as the same file. With 900 bytes read
  // and a size now of 300, reading restarts at 0 with an empty line buffer.
  if (!same_file || status.st_size < folder.offset) {
    folder.offset = 0;
    folder.reader = LineReader();
  }
  folder.inode = status.st_ino;
  folder.device = status.st_dev;
  char piece[kReadPiece];
  std::size_t total = 0;
  // Full pieces of 16384 bytes reach the limit after 64 reads. The offset is kept, so the
  // remainder is picked up at the next event or rescan.
  while (total < kMaxReadPerLook) {
    ssize_t n = pread(fd, piece, sizeof piece, folder.offset);
    if (n <= 0) break;
    folder.offset += n;
    total += static_cast<std::size_t>(n);
    folder.reader.feed(std::string_view(piece, static_cast<std::size_t>(n)),
                       [&](std::string_view line) { on_line(name, line); });
  }
  dropped_ += folder.reader.take_dropped();
  close(fd);
}

// Reads until the non-blocking descriptor has nothing left. Each record is followed by a name of
// len bytes, so the step to the next one is made before any continue.
void OutFiles::on_events(const OnLine& on_line) {
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    ssize_t n = read(inotify_, buffer, sizeof buffer);
    if (n <= 0) return;
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      // Checked before the lookup because an overflow record belongs to no watch; events were
      // lost, so every folder is looked at again.
      if (event->mask & IN_Q_OVERFLOW) {
        rescan(on_line);
        continue;
      }
      auto watched = by_watch_.find(event->wd);
      if (watched == by_watch_.end()) continue;
      if (watched->second.empty()) {  // the host folder: a new conversation, or the server's
        std::string name = event->len ? event->name : "";
        if (name == "out") {
          read_new("", folders_[""], on_line);
          continue;
        }
        if (is_query_folder(name) && folders_.find(name) == folders_.end() &&
            folders_.size() < kMaxFolders)
          add_folder(name, false);
        // Read at once, since out may have been written before the folder's own watch existed, and
        // no event would tell of that.
        auto folder = folders_.find(name);
        if (folder != folders_.end()) read_new(name, folder->second, on_line);
        continue;
      }
      // The kernel has dropped this watch, as it does when the folder is deleted. The folder entry
      // goes first because its key is read from the watch entry; a folder of that name appearing
      // later starts afresh at offset 0.
      if (event->mask & IN_IGNORED) {
        folders_.erase(watched->second);
        by_watch_.erase(watched);
        continue;
      }
      auto folder = folders_.find(watched->second);
      if (folder != folders_.end()) read_new(folder->first, folder->second, on_line);
    }
  }
}

// New folders are added first, so that their lines are read in the same pass.
void OutFiles::rescan(const OnLine& on_line) {
  look_at_folders(false);
  for (auto& [name, folder] : folders_) read_new(name, folder, on_line);
}

}  // namespace iidcc
