/*
 * Finds out how wide the receiver's counts must be, by asking the sender for its VERSION and
 * holding the receive back for a short time. ask_version stamps version_asked, where 0 means never
 * asked, and the other functions judge the wait by that stamp. A reply or the end of the wait
 * sends the held receives on through go_on, and choose_width gives the width and tells the user
 * why.
 */
#include "wide_counts.h"

#include <vector>

#include "ctcp.h"
#include "events.h"
#include "incoming.h"
#include "monotonic_clock.h"
#include "report.h"
#include "status_text.h"

namespace iidcc {

namespace {

bool user_or_option(const Daemon& d, const Transfer& t) {
  return t.ack64_said || expects_wide_counts(d.options, t.nick);
}

// The last second is already overdue, so awaits_version stops holding a receive at the same moment
// as settle_version_waits releases it.
bool overdue(const Transfer& t, std::int64_t now) {
  return now >= t.version_asked + kVersionWaitSeconds;
}

// the receives that wait for the VERSION and may go on now
void go_on(Daemon& d, const std::vector<unsigned>& ids) {
  // Each id is looked up again and its stage tested, so a transfer that is gone or has moved on is
  // passed over.
  for (unsigned id : ids) {
    Transfer* t = d.find(id);
    if (t != nullptr && t->life.stage == Stage::kVersionAwaited)
      start_receiver(d, *t, t->resumed_at);
  }
}

std::string width_reason(const Transfer& t, const AckWidth& width) {
  switch (width.by) {
    case WidthBy::kUser:
      return event_text(ev::kWidthByUser, t.id);
    case WidthBy::kOption:
      return event_text(ev::kWidthByOption, t.nick);
    case WidthBy::kMircVersion:
      // This reason and the next read t.version, so ack_width may give them only when a version is
      // there.
      return event_text(ev::kWidthByMirc, masked(*t.version, kMaxVersionBytes));
    case WidthBy::kOtherVersion:
      return event_text(ev::kWidthByOther, masked(*t.version, kMaxVersionBytes));
    case WidthBy::kNoVersion:
    case WidthBy::kSmallFile:
      break;
  }
  return event_text(ev::kWidthByNoVersion, kVersionWaitSeconds);
}

}  // namespace

void ask_version(Daemon& d, Transfer& t) {
  if (!needs_version(t.size, t.ack64_said, expects_wide_counts(d.options, t.nick))) return;
  const std::int64_t now = common::monotonic_seconds();
  // one question to a sender at a time, however many offers it makes
  for (const auto& [id, other] : d.transfers) {
    if (id != t.id && !other.outgoing && other.folder == t.folder && other.version_asked != 0 &&
        !other.version && !overdue(other, now)) {
      // The older question's time is taken over: asked at 100, a second offer at 103 also counts
      // its wait from 100.
      t.version_asked = other.version_asked;
      return;
    }
  }
  // When the question cannot be sent, version_asked is not stamped, and the receive will not wait
  // for an answer that cannot come.
  if (!tell_ii(d, ctcp_message(t.nick, "VERSION"), "ask " + t.nick + " for its VERSION")) return;
  t.version_asked = now;
  say_transfer(d, t, event_text(ev::kVersionAsked, kVersionWaitSeconds));
}

bool awaits_version(const Daemon& d, const Transfer& t) {
  return t.version_asked != 0 && !t.version && !user_or_option(d, t) &&
         !overdue(t, common::monotonic_seconds());
}

void on_version_reply(Daemon& d, const std::string& folder, const std::string& version) {
  std::vector<unsigned> waiting;
  for (auto& [id, t] : d.transfers) {
    if (t.outgoing || t.folder != folder || t.version_asked == 0 || t.version) continue;
    // Offers the user has not accepted yet keep the version too, for choose_width later; go_on
    // starts only those in kVersionAwaited.
    t.version = version;
    waiting.push_back(id);
  }
  go_on(d, waiting);
}

void settle_version_waits(Daemon& d, std::int64_t now) {
  // Collected first, so that no receive is started while d.transfers is being walked.
  std::vector<unsigned> overdue_ids;
  for (const auto& [id, t] : d.transfers)
    if (t.life.stage == Stage::kVersionAwaited && overdue(t, now)) overdue_ids.push_back(id);
  go_on(d, overdue_ids);
}

AckWidth choose_width(Daemon& d, const Transfer& t) {
  const AckWidth width =
      ack_width(t.size, t.ack64_said, expects_wide_counts(d.options, t.nick), t.version);
  if (width.by != WidthBy::kSmallFile)
    say_transfer(d, t, event_text(ev::kAckWidth, width.bytes, width_reason(t, width)));
  return width;
}

}  // namespace iidcc
