// iidcc: file transfer and lag pings for ii users. It watches ii's out files for offers, takes
// the user's commands from PREFIX/HOST/~dcc/in, reports to PREFIX/HOST/~dcc/out, and runs
// xferout, xferin and lagclock as children, talking to the peers through ii's own FIFO.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <span>
#include <string>
#include <vector>

#include "commands.h"
#include "daemon.h"
#include "events.h"
#include "files.h"
#include "folders.h"
#include "helper_runs.h"
#include "incoming.h"
#include "life.h"
#include "local_route.h"
#include "monotonic_clock.h"
#include "out_files.h"
#include "outgoing.h"
#include "pings.h"
#include "programs.h"
#include "recovery.h"
#include "report.h"
#include "requests.h"
#include "routing.h"
#include "status_text.h"
#include "user_commands.h"
#include "wide_counts.h"

namespace iidcc {

Daemon::Daemon(Options given)
    : options(std::move(given)),
      gateway(options.map, gateway_program(options.helpers),
              gateway_tag(options.prefix, options.host)),
      server(options.prefix + "/" + options.host + "/out", options.nick) {}

Transfer* Daemon::find(unsigned id) {
  auto t = transfers.find(id);
  return t == transfers.end() ? nullptr : &t->second;
}

namespace {

constexpr int kRescanMilliseconds = 1000;

// the poll set: these fixed slots, then one per child whose output is open
enum Slot : std::size_t {
  kSignalSlot,
  kOutFilesSlot,
  kCommandsSlot,
  kGatewaySlot,
  kFirstChildSlot
};

int signal_pipe[2] = {-1, -1};

void on_signal(int signal_number) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal_number);
  ssize_t ignored = write(signal_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

bool catch_signals() {
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  for (int signal_number : {SIGTERM, SIGINT, SIGCHLD})
    if (sigaction(signal_number, &action, nullptr) != 0) return false;
  // a peer or ii going away shows as an error return, not as the end of iidcc
  signal(SIGPIPE, SIG_IGN);
  return true;
}

// the signal that stops iidcc, 0 for none: SIGCHLD only wakes the loop
int read_signals() {
  int stop = 0;
  unsigned char signals[64];
  ssize_t n = read(signal_pipe[0], signals, sizeof signals);
  for (ssize_t i = 0; i < n; ++i)
    if (signals[i] != SIGCHLD) stop = signals[i];
  return stop;
}

Options read_options(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // ii takes the home folder from the password database, not from HOME: so must its neighbour
  const passwd* user = getpwuid(getuid());
  const char* home = user != nullptr && user->pw_dir != nullptr ? user->pw_dir : getenv("HOME");
  Parsed<Options> options = parse_options(args, home ? home : "");
  if (!options) {
    fprintf(stderr, "iidcc: %s\n%s", options.error.c_str(), kUsage);
    exit(2);
  }
  if (options.value->help) {
    fputs(kUsage, stdout);
    exit(0);
  }
  return *options.value;
}

void say_started(Daemon& d) {
  say(d, event_text(ev::kStarted, d.options.nick, d.options.host, d.paths.dcc_dir,
                    d.options.downloads));
  // a -s or -i other than ii's own would see no offer ever: say so now, not at the first send
  if (!exists(d.paths.ii_fifo)) say(d, event_text(ev::kNoIiFifo, d.paths.ii_fifo));
  ask_server_address(d);
  d.server.update();
  look_up_route(d);
  say_reach(d);
}

// Connected transfers whose count has not moved for --stall-timeout: a peer that never reads or
// a sender that stops sending would hold a slot for as long as its TCP connection lives.
void end_stalled(Daemon& d) {
  if (d.options.stall_timeout == 0) return;
  const std::int64_t now = common::monotonic_milliseconds();
  std::vector<unsigned> stalled;
  for (const auto& [id, t] : d.transfers) {
    const Stage stage = t.life.stage;
    if ((stage == Stage::kSending || stage == Stage::kReceiving) && t.moved_ms != 0 &&
        now - t.moved_ms >= std::int64_t{d.options.stall_timeout} * 1000)
      stalled.push_back(id);
  }
  for (unsigned id : stalled)
    end_transfer(d, d.transfers.at(id), event_text(ev::kStalled, d.options.stall_timeout));
}

// offers and RESUMEs whose time is up, pings with no answer, requests, the receives that wait
// for a VERSION, and transfers that stalled
void check_deadlines(Daemon& d) {
  const std::int64_t now = common::monotonic_seconds();
  std::vector<unsigned> expired;
  for (const auto& [id, t] : d.transfers)
    if (t.deadline != 0 && now >= t.deadline && t.life.stage != Stage::kEnding)
      expired.push_back(id);
  for (unsigned id : expired) {
    Transfer& t = d.transfers.at(id);
    const int seconds = d.options.offer_timeout;
    if (t.outgoing)
      tell_peer(d, t, event_text(ev::kPeerWithdrewNotTaken, quoted_name(t.name), seconds));
    const std::string why = t.outgoing ? event_text(ev::kNobodyTook, seconds)
                            : t.life.stage == Stage::kResumeAsked
                                ? event_text(ev::kNoAcceptOfResume, seconds, t.kept.part)
                            : t.life.stage == Stage::kAnswered
                                ? event_text(ev::kNotConnected, seconds)
                                : event_text(ev::kNotAccepted, seconds);
    end_transfer(d, t, event_text(ev::kExpired, why));
  }
  expire_pings(d, now);
  expire_requests(d, now);
  settle_version_waits(d, now);
  end_stalled(d);
}

// The loop: wait for one ready descriptor at most a second, then in this order: the signals,
// the children's lines and exits, ii's out files (and once a second their rescan and the
// server's address), the gateway's answers, the user's commands, and last the deadlines.
int run(Daemon& d, OutFiles& out_files) {
  auto on_out = [&d](const std::string& folder, std::string_view line) {
    on_out_line(d, folder, line);
  };
  const Gateway::OnAnswer on_answer = [&d](const GatewayAnswer& answer) {
    on_gateway_answer(d, answer);
    say_reach(d);
  };
  const Gateway::OnRemoval on_removal = [&d](const RemovalNews& news) { on_removal_news(d, news); };
  const Children::OnLine on_line = [&d](const Job& job, std::string_view line, bool first) {
    on_child_line(d, job, line, first);
  };
  std::int64_t last_rescan = 0;
  for (;;) {
    std::vector<pollfd> fds(kFirstChildSlot);
    fds[kSignalSlot] = {signal_pipe[0], POLLIN, 0};
    fds[kOutFilesSlot] = {out_files.fd(), POLLIN, 0};
    fds[kCommandsSlot] = {d.commands, POLLIN, 0};
    fds[kGatewaySlot] = {d.gateway.fd(), POLLIN, 0};
    d.children.add_slots(fds);
    if (poll(fds.data(), fds.size(), kRescanMilliseconds) < 0 && errno != EINTR) {
      say(d, event_text(ev::kPollFailed, std::string(strerror(errno))));
      return 0;
    }
    const int stop = fds[kSignalSlot].revents & POLLIN ? read_signals() : 0;
    // what the children printed before a signal is still theirs to tell
    d.children.read_ready(std::span(fds).subspan(kFirstChildSlot), on_line);
    d.children.reap();
    while (std::optional<Children::Finished> done = d.children.next_finished())
      on_child_finished(d, *done);
    if (stop != 0) return stop;
    if (fds[kOutFilesSlot].revents & POLLIN) out_files.on_events(on_out);
    if (std::int64_t now = common::monotonic_seconds(); now != last_rescan) {
      last_rescan = now;
      out_files.rescan(on_out);
      if (d.server.update()) say_reach(d);
    }
    // its time-outs and removals due are checked on every pass, whether it answered or not
    d.gateway.on_ready(common::monotonic_seconds(), on_answer, on_removal);
    if (unsigned dropped = out_files.take_dropped())
      say(d, event_text(ev::kLongOutLines, dropped, kMaxLineBytes));
    if (fds[kCommandsSlot].revents & POLLIN) read_commands(d);
    check_deadlines(d);
  }
}

// on SIGTERM or SIGINT: every child ended by its PID, and each transfer gets its line by the one
// rule. An offer to us is left without one, open for the next start as after a SIGKILL: the peer
// offers it still. A peer whose offer from us was not yet taken is told it is withdrawn.
void end_all(Daemon& d, int stop_signal) {
  d.children.end_all();
  d.gateway.close();  // the worker removes every mapping it still holds
  unsigned ended = 0, withdrawn = 0, kept = 0;
  while (!d.transfers.empty()) {
    Transfer& t = d.transfers.begin()->second;
    const Stage stage = t.life.stage;
    // an offer to us waits on in the status, for the next start to list again
    if (stage == Stage::kOfferWaiting || stage == Stage::kResumeAsked) {
      ++kept;
      feed(d, t, Event::kStop);
      continue;
    }
    // a receive that waits for its sender's VERSION is ours to end: nothing to withdraw
    const bool untaken = t.outgoing && is_untaken_offer(t.life.listed);
    ++(untaken ? withdrawn : ended);
    const std::string event =
        event_text(ev::kStopped, event_text(ev::kStoppedEnded) + part_fate(d, t));
    say_transfer(d, t, event);
    tell_partner(d, t, event_text(ev::kPartnerEnded, quoted_name(t.name), event));
    if (untaken) tell_peer(d, t, event_text(ev::kPeerWithdrew, quoted_name(t.name)));
    feed(d, t, Event::kStop);
  }
  say(d, event_text(ev::kStoppedBySignal, stop_signal, ended, withdrawn, kept));
}

}  // namespace
}  // namespace iidcc

int main(int argc, char** argv) {
  using namespace iidcc;
  Daemon daemon(read_options(argc, argv));
  if (!catch_signals()) {
    perror("iidcc: signals");
    return 1;
  }
  if (!open_folders(daemon)) return 1;
  OutFiles out_files;
  if (out_files.open(daemon.paths.host_dir) != 0) {
    perror("iidcc: inotify");
    return 1;
  }
  say_started(daemon);
  recall_previous_run(daemon);
  clean_left_mappings(daemon);
  const int stop_signal = run(daemon, out_files);
  end_all(daemon, stop_signal);
  return 0;
}
