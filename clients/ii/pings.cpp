/*
 * Measures the lag to a peer in two runs of lagclock. ping starts the first, whose printed time
 * on_clock_line sends as the payload and stores in d.pings; on_ping_reply hands a matching payload
 * to the second, whose output is the lag. The role of the job tells on_clock_line which run a line
 * is from. Entries are keyed by ii's folder name and leave by an answer, an unknown nick or the
 * deadline.
 */
#include "pings.h"

#include <errno.h>

#include <vector>

#include "events.h"
#include "files.h"
#include "ii_messages.h"
#include "local_route.h"
#include "monotonic_clock.h"
#include "programs.h"
#include "report.h"
#include "status_text.h"

namespace iidcc {

namespace {

void run_lagclock(Daemon& d, Job::Role role, const std::string& nick,
                  const std::vector<std::string>& args) {
  if (!d.children.start({role, 0, nick}, helper_path(d.options.helpers, "lagclock"), args))
    say(d, event_text(ev::kCannotRunClock, plain_error(errno)));
}

}  // namespace

void ping(Daemon& d, const std::string& nick) {
  if (!valid_nick(nick)) return say(d, event_text(ev::kPingNotANick));
  run_lagclock(d, Job::Role::kClockForPing, nick, {"lagclock"});
}

void on_ping_request(Daemon& d, const std::string& sender, const std::string& payload) {
  if (!d.options.answer_ping || !valid_nick(sender)) return;
  // one answer a second at most: a flood of PINGs must not get ii thrown off the server
  std::int64_t now = common::monotonic_seconds();
  if (now == d.last_ping_answer) return;
  // The second is spent before the answer is sent, so a failed write is not tried again within it.
  d.last_ping_answer = now;
  tell_ii(d, ctcp_notice(sender, payload.empty() ? "PING" : "PING " + payload), "answer a PING");
}

void on_ping_reply(Daemon& d, const std::string& folder, const std::string& payload) {
  auto ping = d.pings.find(folder);
  // A late answer to an earlier ping carries another payload and is ignored; the erase makes a
  // repeated answer count for nothing.
  if (ping == d.pings.end() || ping->second.payload != payload) return;
  std::string nick = ping->second.nick;
  d.pings.erase(ping);
  run_lagclock(d, Job::Role::kClockForLag, nick, {"lagclock", payload});
}

void on_clock_line(Daemon& d, const Job& job, std::string_view line) {
  // Keeps the leading digits and minus signs; a line without them gives an empty value.
  std::string value(line.substr(0, line.find_first_not_of("-0123456789")));
  if (value.empty()) return;
  if (job.role == Job::Role::kClockForLag) return say(d, event_text(ev::kLag, job.nick, value));
  if (tell_ii(d, ctcp_message(job.nick, "PING " + value), "send the PING")) {
    // Stored only once the PING went out. A second ping to the same nick replaces the first and
    // its deadline.
    d.pings[ii_folder_name(job.nick)] =
        Daemon::Ping{job.nick, value, common::monotonic_seconds() + kPingAnswerSeconds};
    say(d, event_text(ev::kPingSent, job.nick));
  }
}

void forget_ping(Daemon& d, const std::string& nick) {
  if (d.pings.erase(ii_folder_name(nick)) > 0) say(d, event_text(ev::kPingNoSuchNick, nick));
}

void expire_pings(Daemon& d, std::int64_t now) {
  std::erase_if(d.pings, [&](const auto& entry) {
    if (now < entry.second.deadline) return false;
    say(d, event_text(ev::kPingUnanswered, entry.second.nick, kPingAnswerSeconds));
    return true;
  });
}

}  // namespace iidcc
