/*
 * Wraps the system calls for starting helper programs, finding the local address towards a host,
 * and handling files and FIFOs. The functions that return an int or a pid give -1 on failure with
 * the reason in errno, which is why error paths take care to keep or set it. Helpers are usually
 * located with helper_path, whose result suits spawn_child's choice between a path and a PATH
 * search.
 */
#include "system.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace iidcc {

namespace {

// for a failed step: closes what it had opened and returns -1 with the step's errno
int fail_closing(int fd) {
  // close can change errno, so the value of the failed step is kept aside and put back.
  int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

}  // namespace

// Starts program with /dev/null as its input and a pipe as its output. args becomes the whole
// argv, so its first entry must be the name the child sees. On success the caller owns the
// non-blocking read end in *out and has to reap the pid; on failure *out is left alone.
pid_t spawn_child(const std::string& program, const std::vector<std::string>& args, int* out,
                  const std::vector<std::string>& environment) {
  int ends[2];
  // Both ends close on exec, so the child keeps only the copy that dup2 places on descriptor 1.
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  // iidcc ignores SIGPIPE and catches SIGTERM, SIGINT and SIGCHLD; an ignored signal would stay
  // ignored across exec
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal_number : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD}) sigaddset(&defaults, signal_number);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  // A blocked signal would stay blocked across exec, so the child starts with an empty mask.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // the added entries first: a lookup takes the first of a name
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The spawn calls return the error number instead of setting errno, so it is copied there below.
  int failed =
      program.find('/') == std::string::npos
          ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data())
          : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // While the parent held this end open, reading the other would never reach end of file after the
  // child exits.
  close(ends[1]);
  if (failed != 0) {
    close(ends[0]);
    errno = failed;
    return -1;
  }
  // cannot fail on a descriptor just made; the child runs and is tracked either way
  fcntl(ends[0], F_SETFL, O_NONBLOCK);
  *out = ends[0];
  return pid;
}

std::string own_folder() {
  char path[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string self(path, static_cast<std::size_t>(n));
  std::size_t slash = self.rfind('/');
  return slash == std::string::npos ? "" : self.substr(0, slash);
}

// A given dir is used without a check. Otherwise an executable beside our own wins, and failing
// that the bare name is left for spawn_child to search in PATH.
std::string helper_path(const std::string& dir, const std::string& program) {
  if (!dir.empty()) return dir + "/" + program;
  std::string beside = own_folder();
  if (!beside.empty() && access((beside + "/" + program).c_str(), X_OK) == 0)
    return beside + "/" + program;
  return program;
}

// Connecting a datagram socket sends nothing; it only makes the kernel choose a route and with it
// the local address, returned in host byte order. The name lookup can block.
std::optional<std::uint32_t> local_address_towards(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), "6667", &hints, &found) != 0 || found == nullptr)
    return std::nullopt;
  std::optional<std::uint32_t> address;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0 && connect(s, found->ai_addr, found->ai_addrlen) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0)
      address = ntohl(local.sin_addr.s_addr);
  }
  if (s >= 0) close(s);
  freeaddrinfo(found);
  return address;
}

namespace {

// Takes over fd and closes it on every path. A short write is an error, not continued, because the
// rest could land after another writer's text.
int write_whole_line(int fd, const std::string& line) {
  ssize_t n = write(fd, line.data(), line.size());
  if (n < 0) return fail_closing(fd);
  if (static_cast<std::size_t>(n) != line.size()) {
    close(fd);
    errno = EIO;
    return -1;
  }
  return close(fd);
}

}  // namespace

// Without a reader, the non-blocking open fails with ENXIO instead of waiting. The type is checked
// on the open descriptor, so the path cannot be swapped between check and write.
int write_fifo_line(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status;
  if (fstat(fd, &status) != 0) return fail_closing(fd);
  if (!S_ISFIFO(status.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return write_whole_line(fd, line);
}

int append_line(const std::string& path, const std::string& line) {
  int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  return write_whole_line(fd, line);
}

// An existing folder is accepted with the mode it has, as is a symbolic link to one.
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

// An existing FIFO is reused, but lstat turns down a symbolic link to one. The final chmod sets
// the mode regardless of the umask or what the FIFO had before.
int make_fifo(const std::string& path) {
  if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return -1;
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return -1;
  if (!S_ISFIFO(status.st_mode)) {
    errno = EEXIST;
    return -1;
  }
  return chmod(path.c_str(), 0600);
}

// Only ENOENT means free: a dangling link, or a path that cannot be examined, counts as existing.
bool exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

// O_EXCL checks and creates in one step, so of two callers wanting the same name one gets EEXIST.
int reserve_file(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  return close(fd);
}

// Both names must be on one file system. If unlink fails, the result is -1 although the new name
// already exists.
int rename_no_replace(const std::string& from, const std::string& to) {
  // link fails with EEXIST instead of replacing, where rename would replace
  if (link(from.c_str(), to.c_str()) != 0) return -1;
  return unlink(from.c_str());
}

}  // namespace iidcc
