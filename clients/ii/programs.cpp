#include "programs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "close_keeping_errno.h"

extern char** environ;

namespace iidcc {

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
    common::close_keeping_errno(ends[1]);
    return -1;
  }
  // the child writes its errno here when exec fails; a successful exec closes it empty
  if (pipe2(report, O_CLOEXEC) != 0) {
    if (in != nullptr) {
      close(input[0]);
      close(input[1]);
    }
    close(ends[0]);
    common::close_keeping_errno(ends[1]);
    return -1;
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

}  // namespace iidcc
