/*
 * Prepares everything on disk that the daemon needs before it runs, and leaves the paths and the
 * open command descriptors in the Daemon. The order matters: paths are made absolute first,
 * folders are made from the outermost in, and the lock is taken before the FIFO and the status
 * file are touched. The first step that fails ends the sequence with a message on standard error.
 */
#include "folders.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "events.h"
#include "files.h"
#include "instance_lock.h"
#include "local_route.h"
#include "programs.h"
#include "report.h"

namespace iidcc {

namespace {

// Reads errno, so it must come straight after the failed call. It returns false so that callers
// can return its result directly.
bool fail(const std::string& what) {
  fprintf(stderr, "iidcc: %s: %s\n", what.c_str(), strerror(errno));
  return false;
}

// two of us would both act on every offer
bool take_lock(Daemon& d) {
  const std::string path = d.paths.dcc_dir + "/lock";
  pid_t holder = 0;
  d.lock = take_instance_lock(path, &holder);
  if (d.lock >= 0) return true;
  // EWOULDBLOCK means that the lock is held; any other error is a failure to take it at all.
  if (errno != EWOULDBLOCK) return fail(path);
  std::string who = holder > 0 ? "process " + std::to_string(holder) : "another process";
  fprintf(stderr, "iidcc: %s is held by %s: an iidcc already runs for this ii\n", path.c_str(),
          who.c_str());
  say(d, event_text(ev::kSecondRefused, getpid()));
  return false;
}

}  // namespace

bool open_folders(Daemon& d) {
  Options& options = d.options;
  // the lines tell where to write and where files are: from any folder, not just this one
  options.prefix = absolute_path(options.prefix);
  d.paths.host_dir = options.prefix + "/" + options.host;
  d.paths.dcc_dir = d.paths.host_dir + "/~dcc";
  d.paths.status = d.paths.dcc_dir + "/out";
  d.paths.ii_fifo = d.paths.host_dir + "/in";
  d.paths.commands = d.paths.dcc_dir + "/in";
  options.downloads = absolute_path(options.downloads);
  // Each folder is the parent of the next, and make_folder makes one level at a time.
  for (const std::string& dir : {options.prefix, d.paths.host_dir, d.paths.dcc_dir}) {
    if (make_folder(dir) != 0) return fail(dir);
  }
  if (!take_lock(d)) return false;
  // make_folder leaves an existing folder's mode alone, so it is set here.
  if (chmod(d.paths.dcc_dir.c_str(), 0700) != 0 || make_fifo(d.paths.commands) != 0)
    return fail(d.paths.commands);
  // Asked before make_folder, after which the folder would exist either way.
  bool made = !exists(options.downloads);
  if (make_folder(options.downloads) != 0) return fail(options.downloads);
  int status =
      open(d.paths.status.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The mode given to open applies only to a file it creates; fchmod covers an older one.
  if (status < 0 || fchmod(status, 0600) != 0) return fail(d.paths.status);
  close(status);
  // the read end alone would see end of file whenever the user's writer closes: keep a writer
  d.commands = open(d.paths.commands.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Must follow the read end: a non-blocking open for writing fails with ENXIO while the FIFO has
  // no reader.
  d.commands_writer = open(d.paths.commands.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (d.commands < 0 || d.commands_writer < 0) return fail(d.paths.commands);
  struct stat downloads;
  // 077 selects the group and other bits: a folder with mode 0755 leaves 055 and is reported as
  // "755", one with 0700 is not.
  if (!made && stat(options.downloads.c_str(), &downloads) == 0 && (downloads.st_mode & 077)) {
    char mode[8];
    snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(downloads.st_mode & 0777));
    say(d, event_text(ev::kOpenDownloads, options.downloads, std::string(mode)));
  }
  return true;
}

}  // namespace iidcc
