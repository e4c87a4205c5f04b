/*
 * Runs a program under test with its output on pipes and collects what it prints and how it ends.
 * The constructor prepares everything before the fork; afterwards standard output passes through
 * fill into pending_, from which read_line and read_to_end take their text, while standard error
 * is read straight from its pipe. reaped_ records that the PID has been collected, after which it
 * must not be signalled. A child with more output than its pipe holds blocks until it is read, so
 * read before calling wait.
 */
#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

// Clamped at 0 because poll takes a negative timeout as waiting forever.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these descriptors out of this and later children; the dup2 copies on 1 and
  // 2 lack the flag and survive the exec.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options.stdout_pipe_size > 0) fcntl(out[0], F_SETPIPE_SZ, options.stdout_pipe_size);
  // DCC_PROGRAM_WRAPPER runs every program under a tool, e.g. valgrind; the PID stays the same
  std::vector<std::string> wrapper;
  if (const char* words = std::getenv("DCC_PROGRAM_WRAPPER")) {
    std::istringstream split(words);
    for (std::string word; split >> word;) wrapper.push_back(word);
  }
  std::vector<char*> argv;
  // Pointers are taken only once wrapper is complete, since growing the vector could move its
  // strings.
  for (std::string& word : wrapper) argv.push_back(word.data());
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // the added entries first: a lookup takes the first of a name
  std::vector<char*> envp;
  for (const std::string& entry : options.environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // only async-signal-safe calls between fork and exec
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    if (options.lowest_free_descriptor > 0) {
      rlimit files{};
      getrlimit(RLIMIT_NOFILE, &files);
      // The limit is raised first, as dup2 fails for a number at or above it. For 1100 the limit
      // becomes at least 1164 and 3 to 1099 are filled, leaving room above for the program.
      const rlim_t wanted = static_cast<rlim_t>(options.lowest_free_descriptor) + 64;
      if (files.rlim_cur < wanted) files.rlim_cur = wanted;
      if (files.rlim_max < wanted) files.rlim_max = wanted;
      setrlimit(RLIMIT_NOFILE, &files);
      for (int fd = 3; fd < options.lowest_free_descriptor; ++fd) dup2(null, fd);
    }
    if (options.file_size_limit != RLIM_INFINITY) {
      const rlimit limit{options.file_size_limit, options.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // An ignored signal stays ignored across exec.
    if (options.ignore_sigxfsz) signal(SIGXFSZ, SIG_IGN);
    if (options.user_id >= 0) {
      const auto id = static_cast<uid_t>(options.user_id);
      // Groups go before the user, because setuid gives up the right to change them; the limits
      // above are set earlier for the same reason.
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(126);
    }
    execvpe(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and buffered output copied from the parent.
    _exit(127);
  }
  // While the parent held a write end, its reads would never see the end of output.
  close(out[1]);
  close(err[1]);
  stdout_ = out[0];
  stderr_ = err[0];
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdout_ >= 0) close(stdout_);
  if (stderr_ >= 0) close(stderr_);
}

// Does at most one read. False means end, error or timeout, but only the first two set
// stdout_ended_, so reading can resume after a timeout.
bool ChildProcess::fill(std::chrono::steady_clock::time_point deadline) {
  if (stdout_ended_) return false;
  pollfd readable{stdout_, POLLIN, 0};
  if (poll(&readable, 1, remaining_ms(deadline)) != 1) return false;
  char chunk[65536];
  const ssize_t n = read(stdout_, chunk, sizeof chunk);
  if (n <= 0) {
    stdout_ended_ = true;
    return false;
  }
  pending_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end + 1);
      pending_.erase(0, end + 1);
      return line;
    }
    // A result without a line end therefore means that output ended or time ran out.
    if (!fill(deadline)) {
      std::string rest;
      rest.swap(pending_);
      return rest;
    }
  }
}

std::string ChildProcess::read_to_end(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  std::string all;
  all.swap(pending_);
  return all;
}

// Checks every 5 ms without blocking. The status is handed out once: after reaping, a further call
// returns a default ExitResult.
ExitResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ExitResult result;
  while (!reaped_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      result.exited = WIFEXITED(status);
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) return result;
    std::this_thread::sleep_for(5ms);
  }
  return result;
}

ExitResult ChildProcess::terminate() {
  if (!reaped_) kill(pid_, SIGTERM);
  return wait();
}

std::string ChildProcess::read_stderr() {
  std::string all;
  char chunk[4096];
  for (;;) {
    pollfd readable{stderr_, POLLIN, 0};
    // The 2 seconds apply to each silence, not to the whole read.
    if (poll(&readable, 1, 2000) != 1) break;
    const ssize_t n = read(stderr_, chunk, sizeof chunk);
    if (n <= 0) break;
    all.append(chunk, static_cast<std::size_t>(n));
  }
  return all;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // The last piece may lack a line end: "a\r\nb" is cut at 3 and then at its size, 4.
    const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, stop - start));
    start = stop;
  }
  return lines;
}

}  // namespace testing_support
