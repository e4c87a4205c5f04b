// iidcc's children beside a process of another owner's (the gateway worker): Children reaps and
// ends only what it started, so that the other owner's wait finds its own process.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "children.h"
#include "programs.h"

namespace {

using iidcc::Children;
using iidcc::Job;

// polls, reads and reaps until a child has finished, for at most a few seconds
std::optional<Children::Finished> next_finished(Children& children) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    std::vector<pollfd> fds;
    children.add_slots(fds);
    poll(fds.data(), fds.size(), 50);
    children.read_ready(fds, [](const Job&, std::string_view, bool) {});
    children.reap();
    if (std::optional<Children::Finished> done = children.next_finished()) return done;
  }
  return std::nullopt;
}

TEST(Children, ReapsAndEndsOnlyTheChildrenItStarted) {
  int other_out = -1;
  const pid_t other = iidcc::spawn_child("true", {"true"}, &other_out);
  ASSERT_GT(other, 0);
  // exited, and left for its owner to reap
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);

  Children children;
  ASSERT_TRUE(children.start({Job::Role::kClockForPing, 0, "bob"}, "true", {"true"}));
  ASSERT_TRUE(children.start({Job::Role::kReceiver, 7, "bob"}, "sleep", {"sleep", "30"}));
  const std::optional<Children::Finished> done = next_finished(children);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->job.role, Job::Role::kClockForPing);
  EXPECT_TRUE(WIFEXITED(done->status) && WEXITSTATUS(done->status) == 0);
  children.end_all();  // the sleep, ended and reaped

  int status = -1;
  EXPECT_EQ(waitpid(other, &status, WNOHANG), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(other_out);
}

}  // namespace
