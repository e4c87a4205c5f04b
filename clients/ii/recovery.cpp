#include "recovery.h"

#include <stdint.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ctcp.h"
#include "events.h"
#include "file_names.h"
#include "files.h"
#include "ii_messages.h"
#include "incoming.h"
#include "local_route.h"
#include "monotonic_clock.h"
#include "part_files.h"
#include "part_files_io.h"
#include "previous_run.h"
#include "programs.h"
#include "report.h"
#include "status_text.h"

namespace iidcc {

namespace {

// how much of the last run's status is read at start: its last IDs and what it left open
constexpr std::size_t kPreviousRunBytes = 1 << 20;

// an offer that the last run left waiting and whose time is not up: waiting again under its ID,
// checked as a new one would be, and never taken automatically
bool wait_again(Daemon& d, const LeftOpen& left) {
  const std::int64_t seconds = left.offered_at + d.options.offer_timeout - time(nullptr);
  const std::optional<std::string> name = unquoted_name(left.name);
  const Offer offer{name.value_or(""), left.address, left.port, left.size, {}, left.address6};
  if (seconds <= 0 || left.port == 0 || !name || !valid_nick(left.nick) ||
      (d.options.max_size != 0 && left.size > d.options.max_size) ||
      refuse_offer_address(offer, d.options.allow_private) || !sanitise_name(*name) ||
      !d.room_for_one_more())
    return false;
  Transfer t(left.id, false);
  t.nick = left.nick;
  t.folder = ii_folder_name(left.nick);
  t.name = *name;
  t.offer = offer;
  t.size = left.size;
  t.deadline = common::monotonic_seconds() + seconds;
  d.transfers.insert_or_assign(t.id, t);
  say_transfer(d, t, event_text(ev::kWaitingAgain, answers(d, t, seconds)));
  tell_partner(
      d, t,
      event_text(ev::kPartnerWaitsAgain, t.nick, quoted_name(t.name), answers(d, t, seconds)));
  return true;
}

// the part of a transfer that was receiving when the last run stopped, kept or removed by the
// rule for every unfinished part; the words for its line
std::string settle_left_part(Daemon& d, const LeftOpen& left, std::vector<std::string>* owned) {
  // a path read back from a file: taken for a part of ours only where one can be
  const std::string dir = d.options.downloads + "/";
  const std::string part = left.part.starts_with(dir) && left.part.ends_with(kPartSuffix) &&
                                   left.part.find('/', dir.size()) == std::string::npos
                               ? left.part
                               : "";
  owned->push_back(part);
  // what the helper reported died with the last run: the disk says what arrived
  return settle_part(
      look_at_part(part, d.options.downloads, left.size == 0 ? UINT64_MAX : left.size, 0));
}

}  // namespace

void recall_previous_run(Daemon& d) {
  const PreviousRun previous = read_previous_run(read_tail(d.paths.status, kPreviousRunBytes));
  d.next_id = previous.last_id + 1;
  std::vector<std::string> owned;
  for (const LeftOpen& left : previous.left_open) {
    if (left.stage == LeftOpen::Stage::kWaiting && wait_again(d, left)) continue;
    std::string line =
        event_text(ev::kTransferLine, left.id, left.nick, left.name, left_open_event(left));
    if (left.stage == LeftOpen::Stage::kRunning && left.incoming)
      line += settle_left_part(d, left, &owned);
    say(d, line);
  }
  for (const auto& [path, size] : part_files(d.options.downloads)) {
    if (std::find(owned.begin(), owned.end(), path) != owned.end()) continue;
    const std::optional<PartRecord> record = read_part_record(path);
    say(d, event_text(ev::kUnownedPart, path, size) +
               (record ? event_text(
                             // taken by itself only from a nick on --accept
                             d.options.resume && accepts_automatically(d.options, record->nick)
                                 ? ev::kUnownedResumable
                                 : ev::kUnownedResumableAsked,
                             record->nick, quoted_name(record->name), record->size)
                       : ""));
  }
}

}  // namespace iidcc
