#include "gateway.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "monotonic_clock.h"
#include "programs.h"

namespace iidcc {

namespace {

// a UPnP discovery and a NAT-PMP request after it, each bounded at about 2 s by the worker
constexpr std::int64_t kAnswerSeconds = 6;
// after a failure to find a gateway, offers go out without asking for this long
constexpr std::int64_t kRetrySeconds = 300;
// how long iidcc's exit waits for the worker to remove its mappings
constexpr int kCloseMilliseconds = 3000;

// nothing but this reaps the worker, so its PID stays ours until the waitpid here: the SIGKILL
// reaches the worker, or the zombie of one that has exited, never another process
void end_worker(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

bool Gateway::worth_asking(std::int64_t now) const {
  return mode_ != MapMode::kOff && now >= retry_after_;
}

bool Gateway::start(std::string* reason) {
  if (pid_ > 0) return true;
  pid_ = spawn_child(program_, {"iidcc-gateway", map_mode_name(mode_)}, &out_, &in_);
  if (pid_ < 0) {
    *reason = "cannot run " + program_ + ": " + std::string(strerror(errno));
    return false;
  }
  fcntl(in_, F_SETFL, O_NONBLOCK);  // a stuck worker must never stop the loop
  return true;
}

bool Gateway::send(const std::string& line) {
  return in_ >= 0 && write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

bool Gateway::map(std::uint16_t port, std::uint32_t lease, std::string* reason) {
  if (!start(reason)) return false;
  if (!send(gateway_request_line({GatewayRequest::Kind::kMap, port, lease}))) {
    *reason = "the gateway worker takes no requests";
    return false;
  }
  asked_[port] = common::monotonic_seconds() + kAnswerSeconds;
  return true;
}

void Gateway::unmap(std::uint16_t port) {
  send(gateway_request_line({GatewayRequest::Kind::kUnmap, port, 0}));
}

void Gateway::on_ready(std::int64_t now, const OnAnswer& on_answer) {
  if (out_ < 0) return;
  char piece[1024];
  for (;;) {
    const ssize_t n = read(out_, piece, sizeof piece);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
      return stop_worker("the gateway worker ended", on_answer);
    if (n < 0) break;
    reader_.feed(std::string_view(piece, static_cast<std::size_t>(n)), [&](std::string_view line) {
      std::optional<GatewayAnswer> answer = parse_gateway_answer(line);
      if (!answer) return;
      if (answer->kind == GatewayAnswer::Kind::kUnmapped) return on_answer(*answer);
      if (asked_.erase(answer->port) == 0) return;  // late, after its offer went out
      if (answer->kind == GatewayAnswer::Kind::kMapped) {
        state_ = GatewayState::kMaps;
        method_ = answer->method;
      } else {
        state_ = GatewayState::kNone;
        retry_after_ = now + kRetrySeconds;
      }
      on_answer(*answer);
    });
  }
  for (const auto& [port, deadline] : asked_) {
    if (now >= deadline) return stop_worker("the gateway did not answer in time", on_answer);
  }
}

// every request still open fails; the worker is ended by its PID
void Gateway::stop_worker(const std::string& why, const OnAnswer& on_answer) {
  if (pid_ > 0) end_worker(pid_);
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  pid_ = -1;
  in_ = out_ = -1;
  reader_ = LineReader();
  state_ = GatewayState::kNone;
  retry_after_ = common::monotonic_seconds() + kRetrySeconds;
  std::map<std::uint16_t, std::int64_t> open;
  open.swap(asked_);
  for (const auto& [port, deadline] : open) {
    GatewayAnswer answer;
    answer.port = port;
    answer.reason = why;
    on_answer(answer);
  }
}

void Gateway::close() {
  if (pid_ < 0) return;
  ::close(in_);
  in_ = -1;
  // its output ends when it has removed what it holds and exited
  const std::int64_t give_up = common::monotonic_milliseconds() + kCloseMilliseconds;
  for (;;) {
    const std::int64_t left = give_up - common::monotonic_milliseconds();
    pollfd readable{out_, POLLIN, 0};
    if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0) break;
    char piece[256];
    if (read(out_, piece, sizeof piece) <= 0) break;
  }
  end_worker(pid_);
  ::close(out_);
  out_ = -1;
  pid_ = -1;
}

}  // namespace iidcc
