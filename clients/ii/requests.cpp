/*
 * Keeps the book of standing requests in d.requests in step with what the user types and what bots
 * offer. A line from the user adds a request or drops those of its folder; later an offer answers
 * one, or its time runs out. Requests are keyed by ii folder name, not by nick, and their times
 * are on the monotonic clock, so a change of the wall clock does not shift them.
 */
#include "requests.h"

#include <algorithm>

#include "events.h"
#include "ii_messages.h"
#include "monotonic_clock.h"
#include "report.h"
#include "xdcc_requests.h"

namespace iidcc {

namespace {

void say_cancelled(Daemon& d, const std::vector<Request>& dropped, const std::string& by) {
  for (const Request& r : dropped) say(d, event_text(ev::kRequestCancelled, r.packs, r.folder, by));
}

}  // namespace

void on_own_line(Daemon& d, const std::string& folder, std::string_view text) {
  if (!is_xdcc_line(text)) return;
  Parsed<XdccLine> line = parse_xdcc_line(text);
  // A failed parse with an empty error is dropped silently; one with a reason is reported, its
  // text masked to 64 bytes. No request is recorded either way.
  if (!line) {
    // a line that only looks like one is the bot's to answer
    if (!line.error.empty())
      say(d, event_text(ev::kRequestNotStanding, masked(text, 64), folder, line.error));
    return;
  }
  if (line.value->kind == XdccLine::Kind::kCancel)
    return say_cancelled(d, d.requests.forget(folder),
                         "the user's \"xdcc remove\" or \"xdcc cancel\"");
  const XdccLine& asked = *line.value;
  // The expiry is an absolute time: a line read at second 1000 with a timeout of 600 stands until
  // 1600.
  const Request request{folder, asked.packs, asked.offers,
                        common::monotonic_seconds() + d.options.request_timeout};
  // A full book leaves the new request out and says so; other results of add() are reported as
  // standing.
  if (d.requests.add(request) == RequestBook::Added::kFull)
    return say(d, event_text(ev::kRequestNotStanding, asked.packs, folder,
                             event_text(ev::kTooManyRequests, kMaxRequests)));
  say(d,
      event_text(ev::kRequestStands, asked.packs, folder, asked.offers, d.options.request_timeout));
}

void forget_requests(Daemon& d, const std::string& nick) {
  // Requests are stored under the folder name, so the nick must be converted the same way or
  // nothing would match.
  const std::string folder = ii_folder_name(nick);
  const std::vector<Request> dropped = d.requests.forget(folder);
  if (dropped.empty()) return say(d, event_text(ev::kNoRequests, folder));
  say_cancelled(d, dropped, "forget");
}

void list_requests(Daemon& d) {
  // One reading of the clock serves the whole list. A request past its time but not yet dropped by
  // expire_requests shows 0 seconds, not a negative number.
  const std::int64_t now = common::monotonic_seconds();
  for (const Request& r : d.requests.standing())
    say(d, event_text(ev::kListedRequest, r.packs, r.folder, r.offers,
                      std::max<std::int64_t>(r.expires - now, 0)));
}

void expire_requests(Daemon& d, std::int64_t now) {
  for (const Request& r : d.requests.expire(now))
    say(d, event_text(ev::kRequestExpired, r.packs, r.folder, d.options.request_timeout));
}

bool request_stands(const Daemon& d, const std::string& folder) {
  return d.requests.stands_for(folder, common::monotonic_seconds());
}

void answer_request(Daemon& d, const Transfer& t) {
  // Matched by the transfer's folder at the present time; when nothing is answered, no line is
  // written.
  std::optional<Request> answered = d.requests.answer(t.folder, common::monotonic_seconds());
  if (answered)
    say_transfer(d, t, event_text(ev::kAnswersRequest, answered->packs, answered->offers));
}

}  // namespace iidcc
