// Starts a program as a chat client does: arguments on the command line, standard output and
// standard error on pipes, and reaps it by PID. Every wait has a deadline.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;

struct ChildOptions {
  rlim_t file_size_limit = RLIM_INFINITY;  // RLIMIT_FSIZE in the child
  bool ignore_sigxfsz = false;             // so a write past the limit fails instead of killing
  int lowest_free_descriptor = 0;          // when set, descriptors below it are held open
  int stdout_pipe_size = 0;                // when set, the capacity of the standard output pipe
  int user_id = -1;                        // when set (and the test is root), run as this user
  std::vector<std::string> environment;    // "NAME=VALUE" entries added to the inherited ones
};

struct ExitResult {
  bool exited = false;  // false: killed by a signal, or still running at the deadline
  int status = -1;
  int signal = 0;
};

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // One line of standard output with its line end, or what is left before the end of output.
  std::string read_line(std::chrono::milliseconds timeout = 30s);
  // Standard output up to its end.
  std::string read_to_end(std::chrono::milliseconds timeout = 60s);
  ExitResult wait(std::chrono::milliseconds timeout = 30s);
  // Ends the child as its parent would, with SIGTERM, and reaps it.
  ExitResult terminate();
  std::string read_stderr();
  pid_t pid() const { return pid_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string pending_;
  bool stdout_ended_ = false;
};

// "a\r\nb" -> {"a\r\n", "b"}: line ends are kept so that they are compared too.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace testing_support
