#include "gateway.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "monotonic_clock.h"
#include "programs.h"

namespace iidcc {

namespace {

// a UPnP discovery and a NAT-PMP request after it, each bounded at about 2 s by the worker
constexpr std::int64_t kAnswerSeconds = 6;
// the clean request at the start: a discovery and a walk of the router's table
constexpr std::int64_t kCleanSeconds = 20;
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
  pid_ = spawn_child(program_, {"iidcc-gateway", map_mode_name(mode_), tag_}, &out_, &in_);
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
  return ask({GatewayRequest::Kind::kMap, port, lease}, reason);
}

bool Gateway::worth_opening(std::int64_t now) const {
  return mode_ != MapMode::kOff && mode_ != MapMode::kNatpmp && now >= pinhole_retry_after_;
}

bool Gateway::open_pinhole(std::uint16_t port, std::uint32_t lease, const Ipv6& address,
                           std::string* reason) {
  if (!ask({GatewayRequest::Kind::kPinhole, port, lease, address}, reason)) return false;
  pinholes_asked_.insert(port);
  return true;
}

bool Gateway::ask(const GatewayRequest& request, std::string* reason) {
  const std::uint16_t port = request.port;
  const std::uint32_t lease = request.lease;
  if (!start(reason)) return false;
  if (!send(gateway_request_line(request))) {
    *reason = "the gateway worker takes no requests";
    return false;
  }
  const std::int64_t now = common::monotonic_seconds();
  // the worker answers in turn: a map asked behind the start's cleaning waits for it
  asked_[port] = std::max(now, cleaning_until_) + kAnswerSeconds;
  leases_[port] = now + lease;
  // the port is ours again: a removal still owed for it would take the new mapping away
  removing_.erase(port);
  pinholes_asked_.erase(port);
  return true;
}

void Gateway::unmap(std::uint16_t port) {
  const auto lease = leases_.find(port);
  if (lease == leases_.end()) return;  // never asked for here
  Removal& removal = removing_[port];
  removal.lease_end = lease->second;
  leases_.erase(lease);
  ask_removal(port, removal);
}

void Gateway::ask_removal(std::uint16_t port, Removal& removal) {
  std::string ignored;
  removal.next_try = 0;
  // a worker that cannot be asked counts as a failure, seen by on_ready when next_try is due
  if (!start(&ignored) || !send(gateway_request_line({GatewayRequest::Kind::kUnmap, port, 0})))
    removal.next_try = common::monotonic_seconds() + unmap_retry_seconds(++removal.attempts);
}

void Gateway::clean() {
  std::string ignored;
  if (mode_ == MapMode::kOff || !start(&ignored)) return;
  if (send(gateway_request_line({GatewayRequest::Kind::kClean, 0, 0})))
    cleaning_until_ = common::monotonic_seconds() + kCleanSeconds;
}

void Gateway::failed_to_map(std::int64_t now, const std::string& reason, bool passing) {
  // a router that mapped a moment ago and then fails is one that may be back soon
  passing = passing || state_ == GatewayState::kMaps;
  state_ = GatewayState::kNone;
  last_failure_ = reason;
  retry_after_ = now + map_retry_seconds(++failures_, passing);
}

void Gateway::pinhole_answered(std::int64_t now, const GatewayAnswer& answer) {
  if (answer.kind == GatewayAnswer::Kind::kPinholed) {
    pinhole_state_ = GatewayState::kMaps;
    pinhole_failures_ = 0;
    return;
  }
  leases_.erase(answer.port);
  pinhole_failed(now, answer.reason, answer.passing);
}

void Gateway::pinhole_failed(std::int64_t now, const std::string& reason, bool passing) {
  pinhole_state_ = GatewayState::kNone;
  last_pinhole_failure_ = reason;
  pinhole_retry_after_ = now + map_retry_seconds(++pinhole_failures_, passing);
}

void Gateway::removal_failed(std::int64_t now, std::uint16_t port, const std::string& reason,
                             const OnRemoval& on_removal) {
  const auto found = removing_.find(port);
  if (found == removing_.end()) return;
  Removal& removal = found->second;
  const std::int64_t wait = unmap_retry_seconds(++removal.attempts);
  if (now + wait >= removal.lease_end) {
    on_removal({RemovalNews::Kind::kLapsed, port, reason, 0, 0});
    removing_.erase(found);
    return;
  }
  removal.next_try = now + wait;
  // the first failure is news; the tries after it are said once they end
  if (removal.attempts == 1)
    on_removal({RemovalNews::Kind::kFailed, port, reason, wait, removal.lease_end - now});
}

void Gateway::on_ready(std::int64_t now, const OnAnswer& on_answer, const OnRemoval& on_removal) {
  char piece[1024];
  while (out_ >= 0) {
    const ssize_t n = read(out_, piece, sizeof piece);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      stop_worker("the gateway worker ended", on_answer);
      break;
    }
    if (n < 0) break;
    reader_.feed(std::string_view(piece, static_cast<std::size_t>(n)), [&](std::string_view line) {
      std::optional<GatewayAnswer> answer = parse_gateway_answer(line);
      if (!answer) return;
      switch (answer->kind) {
        case GatewayAnswer::Kind::kCleaned:
          cleaning_until_ = 0;
          return;
        case GatewayAnswer::Kind::kLeftRemoved:
          return on_removal({RemovalNews::Kind::kLeft, answer->port, "", 0, 0});
        case GatewayAnswer::Kind::kUnmapped:
          if (const auto found = removing_.find(answer->port); found != removing_.end()) {
            if (found->second.attempts > 0)
              on_removal({RemovalNews::Kind::kRemoved, answer->port, "", 0, 0});
            removing_.erase(found);
          }
          return;
        case GatewayAnswer::Kind::kFailed:
          if (asked_.count(answer->port) == 0)
            return removal_failed(now, answer->port, answer->reason, on_removal);
          break;
        case GatewayAnswer::Kind::kMapped:
        case GatewayAnswer::Kind::kPinholed:
          break;
      }
      if (asked_.erase(answer->port) == 0) return;  // late, after its offer went out
      if (pinholes_asked_.erase(answer->port) != 0) {
        pinhole_answered(now, *answer);
      } else if (answer->kind == GatewayAnswer::Kind::kMapped) {
        state_ = GatewayState::kMaps;
        method_ = answer->method;
        failures_ = 0;
      } else {
        leases_.erase(answer->port);
        failed_to_map(now, answer->reason, answer->passing);
      }
      on_answer(*answer);
    });
  }
  if (cleaning_until_ != 0 && now >= cleaning_until_) {
    cleaning_until_ = 0;
    stop_worker("the gateway did not answer in time", on_answer);
  }
  for (const auto& [port, deadline] : asked_) {
    if (now >= deadline) {
      stop_worker("the gateway did not answer in time", on_answer);
      break;
    }
  }
  for (auto& [port, removal] : removing_) {
    if (removal.next_try != 0 && now >= removal.next_try) ask_removal(port, removal);
  }
}

// every request still open fails; the worker is ended by its PID. Removals it had not answered
// are asked again of the next one.
void Gateway::stop_worker(const std::string& why, const OnAnswer& on_answer) {
  if (pid_ > 0) end_worker(pid_);
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  pid_ = -1;
  in_ = out_ = -1;
  reader_ = LineReader();
  cleaning_until_ = 0;
  const std::int64_t now = common::monotonic_seconds();
  for (auto& [port, removal] : removing_) {
    if (removal.next_try == 0) removal.next_try = now + unmap_retry_seconds(++removal.attempts);
  }
  std::map<std::uint16_t, std::int64_t> open;
  open.swap(asked_);
  std::set<std::uint16_t> pinholes;
  pinholes.swap(pinholes_asked_);
  if (open.size() > pinholes.size()) failed_to_map(now, why, true);  // a timeout may pass
  if (!pinholes.empty()) pinhole_failed(now, why, true);
  for (const auto& [port, deadline] : open) {
    // ended in the middle of it, the worker may have made the mapping: removed to be sure
    if (const auto lease = leases_.find(port); lease != leases_.end()) {
      removing_[port] = {lease->second, now + unmap_retry_seconds(1), 0};
      leases_.erase(lease);
    }
    GatewayAnswer answer;
    answer.port = port;
    answer.reason = why;
    answer.passing = true;
    on_answer(answer);
  }
}

void Gateway::close() {
  // removals still owed go to the worker, which tries each once more before it exits
  for (const auto& [port, removal] : removing_) {
    std::string ignored;
    if (start(&ignored)) send(gateway_request_line({GatewayRequest::Kind::kUnmap, port, 0}));
  }
  removing_.clear();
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
