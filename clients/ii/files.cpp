#include "system.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "close_keeping_errno.h"

extern char** environ;

namespace iidcc {

namespace {

// for a failed step: closes what it had opened and returns -1 with the step's errno
int fail_closing(int fd) {
  common::close_keeping_errno(fd);
  return -1;
}

}  // namespace

// fork and exec rather than posix_spawn: the parent-death signal must be set in the child, before
// it runs the helper, so that no helper outlives iidcc however iidcc ends (kill -9 too)
pid_t spawn_child(const std::string& program, const std::vector<std::string>& args, int* out,
                  int* in, const std::vector<std::string>* environment) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment != nullptr) {
    for (const std::string& variable : *environment)
      envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
  }
  char* const* child_environment = environment != nullptr ? envp.data() : environ;
  int ends[2], report[2];
  int input[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  if (in != nullptr && pipe2(input, O_CLOEXEC) != 0) {
    close(ends[0]);
    return fail_closing(ends[1]);
  }
  // the child writes its errno here when exec fails; a successful exec closes it empty
  if (pipe2(report, O_CLOEXEC) != 0) {
    if (in != nullptr) {
      close(input[0]);
      close(input[1]);
    }
    close(ends[0]);
    return fail_closing(ends[1]);
  }
  // a child that reads our pipe ends by itself at its end of input, which our death brings, and
  // may need that moment (the gateway worker removes its mappings, and ignores SIGTERM)
  const int death_signal = in != nullptr ? SIGTERM : SIGKILL;
  const pid_t parent = getpid();
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // blocked until the child has its own dispositions: iidcc's handler would write into iidcc's
  // signal pipe from the child
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &before);
  pid_t pid = null < 0 ? -1 : fork();
  if (pid == 0) {
    // only async-signal-safe calls from here to exec
    prctl(PR_SET_PDEATHSIG, death_signal);
    if (getppid() != parent) _exit(127);  // iidcc died before the signal was set
    // a descriptor already in its place keeps its close-on-exec flag through dup2: clear it
    const auto place = [](int fd, int at) {
      if (fd == at)
        fcntl(at, F_SETFD, 0);
      else
        dup2(fd, at);
    };
    place(in != nullptr ? input[0] : null, 0);
    place(ends[1], 1);
    // iidcc ignores SIGPIPE and catches SIGTERM, SIGINT and SIGCHLD; an ignored signal would stay
    // ignored across exec
    for (int signal_number : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD}) signal(signal_number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (program.find('/') == std::string::npos)
      execvpe(program.c_str(), argv.data(), child_environment);
    else
      execve(program.c_str(), argv.data(), child_environment);
    int error = errno;
    ssize_t ignored = write(report[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  int saved = errno;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (null >= 0) close(null);
  close(ends[1]);
  close(report[1]);
  if (in != nullptr) close(input[0]);
  if (pid < 0) {
    close(report[0]);
    close(ends[0]);
    if (in != nullptr) close(input[1]);
    errno = saved;
    return -1;
  }
  int error = 0;
  ssize_t n;
  do n = read(report[0], &error, sizeof error);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    waitpid(pid, nullptr, 0);
    close(ends[0]);
    if (in != nullptr) close(input[1]);
    errno = error;
    return -1;
  }
  if (in != nullptr) *in = input[1];
  fcntl(ends[0], F_SETFL, O_NONBLOCK);
  *out = ends[0];
  return pid;
}

std::string own_folder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string self(path, static_cast<std::size_t>(n));
  std::size_t slash = self.rfind('/');
  return slash == std::string::npos ? "" : self.substr(0, slash);
}

std::string helper_path(const std::string& dir, const std::string& program) {
  if (!dir.empty()) return dir + "/" + program;
  std::string beside = own_folder();
  if (!beside.empty() && access((beside + "/" + program).c_str(), X_OK) == 0)
    return beside + "/" + program;
  return program;
}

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
  if (lstat(path.c_str(), &status) != 0) return -1;
  if (!S_ISFIFO(status.st_mode)) {
    errno = EEXIST;
    return -1;
  }
  return chmod(path.c_str(), 0600);
}

bool exists(const std::string& path) {
  struct stat status;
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
  return unlink(from.c_str());
}

std::string absolute_path(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr) return path;
  return std::string(here) + "/" + path;
}

std::vector<std::pair<std::string, std::uint64_t>> part_files(const std::string& dir) {
  std::vector<std::pair<std::string, std::uint64_t>> found;
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) return found;
  while (dirent* entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (name.size() <= 5 || !name.ends_with(".part")) continue;
    struct stat status;
    std::string path = dir + "/" + name;
    if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
      found.emplace_back(path, static_cast<std::uint64_t>(status.st_size));
    if (found.size() == kMaxPartFilesNamed) break;
  }
  closedir(folder);
  return found;
}

std::string read_tail(const std::string& path, std::size_t max_bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat status;
  std::string text;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    const off_t size = status.st_size;
    const off_t from =
        size > static_cast<off_t>(max_bytes) ? size - static_cast<off_t>(max_bytes) : 0;
    text.resize(static_cast<std::size_t>(size - from));
    ssize_t n = pread(fd, text.data(), text.size(), from);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // a line cut at the start of the window is no line
    if (from > 0) text.erase(0, std::min(text.size(), text.find('\n') + 1));
  }
  close(fd);
  return text;
}

}  // namespace iidcc
