/*
 * Keeps each running helper in a map by PID and moves it to a queue of finished ones when its
 * output has ended and its exit has been collected. The caller's loop calls add_slots, polls, then
 * gives the same slots to read_ready; reap collects exits, and next_finished empties the queue.
 * read_ready and reap both end in finish_if_done, so it doesn't matter which event comes first.
 */
#include "children.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <utility>

#include "helper_environment.h"
#include "monotonic_clock.h"
#include "programs.h"

extern char** environ;

namespace iidcc {

namespace {

constexpr std::size_t kReadPiece = 4096;
constexpr int kGraceSeconds = 5;  // after SIGTERM, before SIGKILL, at shutdown

}  // namespace

bool Children::start(Job job, const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& settings) {
  int fd = -1;
  const std::vector<std::string> environment = helper_environment(environ, settings);
  pid_t pid = spawn_child(program, args, &fd, nullptr, &environment);
  if (pid < 0) return false;
  Child& child = children_[pid];
  child.job = std::move(job);
  child.fd = fd;
  return true;
}

void Children::add_slots(std::vector<pollfd>& fds) {
  // slots_ runs parallel to the entries appended here, so it is rebuilt for each poll; children
  // without open output get no slot.
  slots_.clear();
  for (const auto& [pid, child] : children_) {
    if (child.fd < 0) continue;
    fds.push_back({child.fd, POLLIN, 0});
    slots_.push_back(pid);
  }
}

void Children::read_ready(std::span<const pollfd> slots, const OnLine& on_line) {
  for (std::size_t i = 0; i < slots_.size() && i < slots.size(); ++i) {
    auto entry = children_.find(slots_[i]);
    // The child is looked up again by PID, since it may have been erased after its slot was added.
    if (entry == children_.end() || slots[i].revents == 0) continue;
    read(entry->second, on_line);
    finish_if_done(entry);
  }
}

void Children::read(Child& child, const OnLine& on_line) {
  char piece[kReadPiece];
  auto each_line = [&](std::string_view line) {
    bool first = child.first_line;
    child.first_line = false;
    on_line(child.job, line, first);
  };
  for (;;) {
    // Reads until nothing is waiting, which relies on a non-blocking descriptor: a blocking one
    // would hold up all other work here until the child wrote or closed.
    ssize_t n = ::read(child.fd, piece, sizeof piece);
    if (n > 0) {
      child.reader.feed(std::string_view(piece, static_cast<std::size_t>(n)), each_line);
      continue;
    }
    // Other errors count as the end of the output; otherwise the child could not finish.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    child.reader.finish(each_line);
    close(child.fd);
    child.fd = -1;
    return;
  }
}

// each child by its own PID: waitpid(-1) would also reap the gateway worker, whose PID the
// gateway then waits on when it may be another process's
void Children::reap() {
  for (auto entry = children_.begin(); entry != children_.end();) {
    // Taken first, because finish_if_done may erase entry; erasing from a map leaves the other
    // iterators valid.
    const auto next = std::next(entry);
    int status = 0;
    if (!entry->second.reaped && waitpid(entry->first, &status, WNOHANG) == entry->first) {
      entry->second.reaped = true;
      entry->second.status = status;
      finish_if_done(entry);
    }
    entry = next;
  }
}

// the one place that says a child is finished: it has exited and all it printed has been read
void Children::finish_if_done(Entry entry) {
  if (entry->second.fd >= 0 || !entry->second.reaped) return;
  finished_.push_back({std::move(entry->second.job), entry->second.status});
  children_.erase(entry);
}

std::optional<Children::Finished> Children::next_finished() {
  if (finished_.empty()) return std::nullopt;
  Finished done = std::move(finished_.front());
  finished_.pop_front();
  return done;
}

bool Children::end_child_of(unsigned transfer) {
  for (const auto& [pid, child] : children_) {
    if (child.job.transfer != transfer) continue;
    // A reaped child whose output is still open counts as found, but gets no signal.
    if (!child.reaped) kill(pid, SIGTERM);
    return true;
  }
  return false;
}

void Children::end_all() {
  // Reaped children leave the map first, so neither kill loop below can signal a PID that has
  // passed to another process.
  std::erase_if(children_, [](const auto& entry) {
    if (entry.second.reaped && entry.second.fd >= 0) close(entry.second.fd);
    return entry.second.reaped;
  });
  for (const auto& [pid, child] : children_) kill(pid, SIGTERM);
  std::int64_t give_up = common::monotonic_seconds() + kGraceSeconds;
  bool killed = false;
  while (!children_.empty()) {
    // gone once reaped, or when waitpid no longer knows it
    std::erase_if(children_, [](const auto& entry) {
      // 0 means that the child still runs.
      if (waitpid(entry.first, nullptr, WNOHANG) == 0) return false;
      if (entry.second.fd >= 0) close(entry.second.fd);
      return true;
    });
    if (children_.empty()) break;
    if (!killed && common::monotonic_seconds() >= give_up) {
      for (const auto& [pid, child] : children_) kill(pid, SIGKILL);
      killed = true;
    }
    // With no descriptors this is just a 20 ms sleep between rounds.
    poll(nullptr, 0, 20);
  }
}

}  // namespace iidcc
