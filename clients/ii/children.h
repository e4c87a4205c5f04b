// The helper programs that iidcc runs as its children, kept together the way a build tool keeps
// its subprocesses: started, their output read line by line, reaped, and ended at shutdown. A
// child is finished once its output has ended and it has been reaped, in either order; only then
// is it handed back, with what it was started for.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lines.h"

namespace iidcc {

// what a child was started for: handed back with each of its lines and once it has finished
struct Job {
  enum class Role { kSender, kReceiver, kClockForPing, kClockForLag } role;
  unsigned transfer = 0;  // sender and receiver: the transfer's ID (IDs start at 1)
  std::string nick;       // ping and lag
};

class Children {
 public:
  using OnLine = std::function<void(const Job& job, std::string_view line, bool first_line)>;
  struct Finished {
    Job job;
    int status;  // as waitpid gives it
  };

  // runs program with args (args[0] is the name it sees) for job, in iidcc's environment with
  // settings as helper_environment gives it; false with errno
  bool start(Job job, const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& settings = {});
  // appends one poll slot per child whose output is still open
  void add_slots(std::vector<pollfd>& fds);
  // reads every child whose slot polled ready; slots are those add_slots appended, in order
  void read_ready(std::span<const pollfd> slots, const OnLine& on_line);
  // collects the children that have exited, without waiting; only those started here
  void reap();
  // the next child that has finished, oldest first
  std::optional<Finished> next_finished();
  // SIGTERM to the child of transfer unless it has exited (its PID may be another's by now);
  // false when transfer has no child that is not finished
  bool end_child_of(unsigned transfer);
  // at shutdown: SIGTERM to every child, SIGKILL to those left after a grace period, all reaped
  void end_all();

 private:
  struct Child {
    Job job;
    int fd = -1;  // -1 once the output has ended
    LineReader reader;
    bool first_line = true, reaped = false;
    int status = 0;
  };
  using Entry = std::map<pid_t, Child>::iterator;
  void read(Child& child, const OnLine& on_line);
  void finish_if_done(Entry entry);

  std::map<pid_t, Child> children_;
  std::vector<pid_t> slots_;  // the child of each slot that add_slots appended
  std::deque<Finished> finished_;
};

}  // namespace iidcc
