/*
 * Wraps the POSIX calls for FIFOs, folders and files so that a caller sees a plain result and, on
 * failure, errno. Both line writers open their own target and hand the descriptor to one shared
 * helper, which writes once and closes it. The FIFO writer adds a retry loop with a deadline
 * around that, for errors that pass by themselves. Descriptors are opened with close-on-exec and
 * do not outlive the call that opened them.
 */
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "close_keeping_errno.h"
#include "monotonic_clock.h"

namespace iidcc {

namespace {

// for a failed step: closes what it had opened and returns -1 with the step's errno
int fail_closing(int fd) {
  common::close_keeping_errno(fd);
  return -1;
}

// Takes over fd and closes it on every path. A short write is not continued, since another
// writer's bytes could land between the two parts; it becomes EIO.
int write_whole_line(int fd, const std::string& line) {
  ssize_t n = write(fd, line.data(), line.size());
  if (n < 0) return fail_closing(fd);
  if (static_cast<std::size_t>(n) != line.size()) {
    close(fd);
    // Set after close, which may change errno itself.
    errno = EIO;
    return -1;
  }
  return close(fd);
}

int write_fifo_once(const std::string& path, const std::string& line) {
  // Without O_NONBLOCK the open would wait for a reader; with it, a FIFO nobody reads gives ENXIO
  // at once.
  int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status;
  // Checks the opened object rather than the path, which could name something else by now.
  if (fstat(fd, &status) != 0) return fail_closing(fd);
  if (!S_ISFIFO(status.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return write_whole_line(fd, line);
}

// ii closes its FIFO after each writer and opens it again: a write in between finds no reader
// (ENXIO) or loses it (EPIPE), and a full FIFO (EAGAIN) is ii busy; each passes
bool passes(int error) {
  // EPIPE arrives as an error only where SIGPIPE does not end the process.
  return error == ENXIO || error == EPIPE || error == EAGAIN;
}

}  // namespace

int write_fifo_line(const std::string& path, const std::string& line, int retry_ms) {
  const std::int64_t give_up = common::monotonic_milliseconds() + retry_ms;
  for (;;) {
    if (write_fifo_once(path, line) == 0) return 0;
    const int error = errno;
    // The deadline is tested after a try, so even a retry_ms of 0 makes one attempt.
    if (!passes(error) || common::monotonic_milliseconds() >= give_up) return -1;
    // With no descriptors, poll is just a pause in milliseconds.
    poll(nullptr, 0, kFifoRetryPauseMs);
  }
}

int append_line(const std::string& path, const std::string& line) {
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
  // hanging on a FIFO without a reader.
  int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  return write_whole_line(fd, line);
}

// Makes one level only, so the parent must exist. A folder already there keeps its mode, and a
// link to a folder is accepted because stat follows it.
int make_folder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return 0;
  if (errno != EEXIST) return -1;
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return -1;
  if (!S_ISDIR(status.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

int make_fifo(const std::string& path) {
  if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return -1;
  struct stat status;
  // lstat, so that a link to a FIFO is refused too.
  if (lstat(path.c_str(), &status) != 0) return -1;
  if (!S_ISFIFO(status.st_mode)) {
    errno = EEXIST;
    return -1;
  }
  // Needed for a FIFO that was already there with another mode.
  return chmod(path.c_str(), 0600);
}

bool exists(const std::string& path) {
  struct stat status;
  // Any error but ENOENT counts as existing: a path that cannot be looked at is not reported as
  // free.
  return lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

int reserve_file(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  return close(fd);
}

int rename_no_replace(const std::string& from, const std::string& to) {
  // link fails with EEXIST instead of replacing, where rename would replace
  if (link(from.c_str(), to.c_str()) != 0) return -1;
  // If this fails, the file stays reachable under both names although -1 is returned.
  return unlink(from.c_str());
}

int free_bytes(const std::string& path, std::uint64_t* bytes) {
  struct statvfs fs {};
  // On failure *bytes is left as it was.
  if (statvfs(path.c_str(), &fs) != 0) return -1;
  *bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  return 0;
}

std::string absolute_path(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  char here[PATH_MAX];
  // Without a current folder the path comes back relative. The join is textual: ".." and links
  // stay in it.
  if (getcwd(here, sizeof here) == nullptr) return path;
  return std::string(here) + "/" + path;
}

std::string read_tail(const std::string& path, std::size_t max_bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat status;
  std::string text;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    const off_t size = status.st_size;
    // A 10000-byte file with max_bytes 4096 is read from offset 5904.
    const off_t from =
        size > static_cast<off_t>(max_bytes) ? size - static_cast<off_t>(max_bytes) : 0;
    text.resize(static_cast<std::size_t>(size - from));
    ssize_t n = pread(fd, text.data(), text.size(), from);
    // The file may have shrunk since fstat, so only the bytes really read are kept.
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // a line cut at the start of the window is no line
    if (from > 0) text.erase(0, std::min(text.size(), text.find('\n') + 1));
  }
  close(fd);
  return text;
}

}  // namespace iidcc
