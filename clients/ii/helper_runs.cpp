#include "helper_runs.h"

#include <string.h>
#include <sys/wait.h>

#include <algorithm>

#include "events.h"
#include "helper_lines.h"
#include "incoming.h"
#include "life.h"
#include "monotonic_clock.h"
#include "part_files_io.h"
#include "pings.h"
#include "report.h"
#include "status_text.h"

namespace iidcc {

namespace {

using Kind = HelperLine::Kind;

// in 10 % steps of the bytes moved, each step once; completion has its own line
void say_progress(Daemon& d, Transfer& t) {
  int tenths = progress_tenths(t.count, t.size);
  if (tenths > t.tenths && tenths < 10) say_transfer(d, t, event_text(ev::kProgress, tenths * 10));
  t.tenths = std::max(t.tenths, tenths);
}

// the rate is timed from here, by iidcc's own clock, and a stall too
void connected(Daemon& d, Transfer& t, const std::string& event) {
  feed(d, t, Event::kConnected);
  t.connected_ms = common::monotonic_milliseconds();
  t.moved_ms = t.connected_ms;
  say_transfer(d, t, event);
}

// a progress line's figure, as the acknowledged or received count
void count_moved_to(Transfer& t, std::int64_t figure) {
  const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(figure, 0));
  if (count != t.count) t.moved_ms = common::monotonic_milliseconds();
  t.count = count;
}

void on_sender_line(Daemon& d, Transfer& t, const HelperLine& line) {
  switch (line.kind) {
    case Kind::kAnnounced:
      // after a RESUME the port must stay: the peer connects to the one it named
      if (t.life.stage == Stage::kResumeStarting && line.first != t.port)
        end_transfer(d, t, event_text(ev::kFailed, event_text(ev::kListenAgain, t.port)));
      t.port = static_cast<std::uint16_t>(line.first);
      break;
    case Kind::kWaiting:
      // an xferout that connects to the peer listens for nobody
      if (t.offer.passive()) break;
      return feed(d, t, Event::kListening);
    case Kind::kConnected:
      return connected(d, t, event_text(ev::kConnectedSending));
    case Kind::kProgress:
      // XFEROUT_PROGRESS is set: the figure is the position in the file the peer acknowledged
      count_moved_to(t, line.first);
      t.count = std::min(t.count, t.size);
      say_progress(d, t);
      break;
    case Kind::kCompleted:
    case Kind::kFailed:
      t.result = line;
      // connecting to a passive offer's answer, no accept was ever made: the connect failed
      if (t.life.stage == Stage::kConnecting && line.reason.starts_with(kAcceptFailedWords))
        t.result->reason.replace(0, std::string_view(kAcceptFailedWords).size(),
                                 event_text(ev::kConnectFailed));
      break;
    case Kind::kUnknown:
      break;
  }
}

void on_receiver_line(Daemon& d, Transfer& t, const HelperLine& line) {
  switch (line.kind) {
    case Kind::kAnnounced:
      // a listening xferin's first line: the port the peer's passive offer is answered with
      if (!t.offer.passive() || line.first <= 0 || line.first > 65535) break;
      t.port = static_cast<std::uint16_t>(line.first);
      return feed(d, t, Event::kListening);
    case Kind::kConnected:
      return connected(d, t, event_text(ev::kConnectedReceiving));
    case Kind::kProgress:
      count_moved_to(t, line.first);
      if (t.count > t.size)
        return end_transfer(d, t, event_text(ev::kFailed, event_text(ev::kSentMore, t.size)));
      say_progress(d, t);
      break;
    case Kind::kCompleted:
    case Kind::kFailed:
      t.result = line;
      break;
    default:
      break;
  }
}

}  // namespace

void on_child_line(Daemon& d, const Job& job, std::string_view line, bool first) {
  Transfer* t = d.find(job.transfer);
  switch (job.role) {
    case Job::Role::kSender:
      if (t) on_sender_line(d, *t, parse_sender_line(line, first));
      break;
    case Job::Role::kReceiver:
      // listening, xferin announces itself as xferout does
      if (t)
        on_receiver_line(d, *t,
                         t->offer.passive() && first ? parse_sender_line(line, true)
                                                     : parse_receiver_line(line, first));
      break;
    default:
      if (first) on_clock_line(d, job, line);
  }
}

void on_child_finished(Daemon& d, const Children::Finished& done) {
  Transfer* t = d.find(done.job.transfer);
  if (t == nullptr) return;
  t->exit_status = done.status;
  feed(d, *t, Event::kChildGone);
}

std::string conclusion(Daemon& d, Transfer& t) {
  const int status = t.exit_status;
  const std::string helper = t.outgoing ? "xferout" : "xferin";
  const bool ended_by_us = !t.end_words.empty();
  const bool completed = !ended_by_us && t.result && t.result->kind == Kind::kCompleted;
  std::string event;
  if (completed && (t.outgoing || t.count >= t.size)) {
    const std::string part = t.part;
    if (t.outgoing || store_received(d, t)) {
      if (!part.empty()) remove_part_record(part);
      t.part.clear();
      // the rate of what moved in this run: a resumed one began at resumed_at
      const std::int64_t took = common::monotonic_milliseconds() - t.connected_ms;
      return event_text(ev::kCompleted, t.size,
                        rate_text(t.size - t.resumed_at, t.connected_ms == 0 ? 0 : took), t.path);
    }
    event = event_text(ev::kFailed, event_text(ev::kNotRenamed, t.path, plain_error(errno)));
  } else if (ended_by_us) {
    event = t.end_words;
  } else if (completed) {
    event = event_text(ev::kFailed, event_text(ev::kClosedEarly));
  } else if (t.result) {
    event = event_text(ev::kFailed, t.result->reason);
  } else if (!t.outgoing && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // xferin's way of telling a connection reset: it stops, with nothing more to say
    event = event_text(ev::kFailed, event_text(ev::kBrokeOff));
  } else if (t.outgoing != t.offer.passive() && t.port == 0 && !d.options.ports.empty() &&
             WIFEXITED(status) && WEXITSTATUS(status) == 1) {
    // the way of a helper that listens to tell that every port of its range is taken: no line,
    // exit status 1
    event = event_text(ev::kFailed, event_text(ev::kNoFreePort, d.options.ports));
  } else if (WIFSIGNALED(status)) {
    event = event_text(ev::kFailed, event_text(ev::kEndedBySignal, helper, WTERMSIG(status),
                                               std::string(strsignal(WTERMSIG(status)))));
  } else {
    event = event_text(ev::kFailed, event_text(ev::kNoResult, helper));
  }
  if (t.outgoing && t.connected_ms != 0) event += event_text(ev::kAcknowledged, t.count, t.size);
  return event + part_fate(d, t);
}

}  // namespace iidcc
