#include "incoming.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "address_policy.h"
#include "commands.h"
#include "ctcp.h"
#include "disk_space.h"
#include "events.h"
#include "file_names.h"
#include "files.h"
#include "helper_environment.h"
#include "ii_messages.h"
#include "life.h"
#include "local_route.h"
#include "monotonic_clock.h"
#include "outgoing.h"
#include "part_files.h"
#include "programs.h"
#include "report.h"
#include "requests.h"
#include "resuming.h"
#include "status_text.h"
#include "wide_counts.h"

namespace iidcc {

namespace {

// with no --max-size, why the offer does not fit in the downloads folder's free space; nullopt
// when it fits, or when the free space cannot be known (the receive itself then says what fails)
std::optional<std::string> no_room(const Daemon& d, const Transfer& t) {
  std::uint64_t available = 0;
  if (d.options.max_size != 0 || free_bytes(d.options.downloads, &available) != 0)
    return std::nullopt;
  std::uint64_t still_to_come = 0;
  for (const auto& [id, other] : d.transfers)
    if (!other.outgoing && other.life.stage != Stage::kOfferWaiting && other.size > other.count)
      still_to_come += other.size - other.count;
  std::optional<KeptPart> kept = d.options.resume ? kept_part_of(d, t) : std::nullopt;
  const std::uint64_t room = room_for_offer(available, still_to_come);
  if (offer_fits(t.size, kept ? kept->bytes : 0, room)) return std::nullopt;
  return event_text(ev::kNoRoom, t.size, d.options.downloads, available, still_to_come,
                    kFreeSpaceMargin);
}

}  // namespace

void on_offer(Daemon& d, const std::string& folder, const std::string& sender,
              std::string_view ctcp) {
  Transfer t(d.next_id++, false);
  t.nick = sender;
  t.folder = folder;
  t.name = offered_name(ctcp).substr(0, kMaxNameBytes);  // until it is read
  const bool answerable = valid_nick(sender);
  auto refuse = [&](const std::string& reason) {
    say_transfer(d, t, event_text(ev::kRefused, reason));
    tell_partner(d, t, event_text(ev::kPartnerRefused, quoted_name(t.name), reason));
    if (answerable) tell_peer(d, t, event_text(ev::kPartnerRefused, quoted_name(t.name), reason));
  };
  if (!answerable) return refuse(event_text(ev::kSenderNotAnswerable));
  Parsed<Offer> offer =
      parse_dcc_send(ctcp, d.options.max_size != 0 ? d.options.max_size
                                                   : std::numeric_limits<std::uint64_t>::max());
  if (!offer) return refuse(offer.error);
  t.offer = *offer.value;
  t.name = t.offer.name;
  t.size = t.offer.size;
  // a passive offer's address is a placeholder that nothing connects to
  if (std::optional<std::string> why = refuse_offer_address(t.offer, d.options.allow_private);
      why && !t.offer.passive())
    // the hint only where the option would let the address through
    return refuse(event_text(ev::kPointsAt, offer_host(t.offer), *why) +
                  (refuse_offer_address(t.offer, true) ? "" : event_text(ev::kAllowPrivateHint)));
  Parsed<std::string> stored = sanitise_name(t.offer.name);
  if (!stored) return refuse(stored.error);
  if (!d.room_for_one_more()) return refuse(event_text(ev::kTooMany));
  if (std::optional<std::string> why = no_room(d, t)) return refuse(*why);
  say_transfer(d, t,
               t.offer.passive()
                   ? event_text(ev::kPassiveOffer, t.size, t.offer.token)
                   : event_text(ev::kOffer, t.size, offer_host(t.offer), t.offer.port));
  const unsigned id = t.id;
  t.deadline = common::monotonic_seconds() + d.options.offer_timeout;
  Transfer& held = d.transfers.insert_or_assign(id, t).first->second;
  ask_version(d, held);
  // only a nick on --accept, or one answering the user's request, starts a transfer unasked; an
  // offer of a kept part is never taken as a fresh copy so: it goes on from the part, or waits
  // for the user's resume or accept
  std::optional<KeptPart> kept = kept_part_of(d, t);
  const bool on_accept_list = accepts_automatically(d.options, sender);
  if ((on_accept_list || request_stands(d, folder)) && (!kept || d.options.resume)) {
    if (!on_accept_list) answer_request(d, held);
    if (!kept) return accept(d, id, "");
    if (ask_to_resume(d, id)) return;
  }
  const std::string resumable = kept ? event_text(ev::kResumable, id, kept->bytes, kept->part) : "";
  const std::string how = answers(d, t, d.options.offer_timeout) + resumable;
  say_transfer(d, t, event_text(ev::kWaiting, how));
  tell_partner(d, t, event_text(ev::kPartnerOffers, t.nick, quoted_name(t.name), t.size, how));
}

std::optional<KeptPart> kept_part_of(const Daemon& d, const Transfer& t) {
  std::optional<KeptPart> kept =
      find_kept_part(d.options.downloads, t.nick, t.offer.name, t.size, [&](const std::string& p) {
        return std::any_of(d.transfers.begin(), d.transfers.end(), [&](const auto& entry) {
          return entry.second.part == p || entry.second.kept.part == p;
        });
      });
  if (!kept || !resume_position(kept->bytes, t.size)) return std::nullopt;
  return kept;
}

void accept(Daemon& d, unsigned id, const std::string& as_name, bool ack64) {
  Transfer* t = d.find(id);
  if (t == nullptr || t->outgoing || t->life.stage != Stage::kOfferWaiting)
    return say(d, event_text(ev::kNoAcceptableOffer, id));
  t->ack64_said = t->ack64_said || ack64;
  // as WeeChat does when its user accepts: a kept part of the offer goes on, unless a name for a
  // fresh copy was given
  if (as_name.empty() && d.options.resume && kept_part_of(d, *t)) {
    ask_to_resume(d, id);
    return;
  }
  Parsed<std::string> stored = sanitise_name(as_name.empty() ? t->offer.name : as_name);
  if (!stored) return say(d, event_text(ev::kBadAcceptName, id, stored.error));
  const std::string dir = d.options.downloads + "/";
  std::optional<std::string> name;
  for (int attempt = 0; attempt < 3 && !t->part.size(); ++attempt) {
    name = free_name(*stored.value, [&](const std::string& c) { return exists(dir + c); });
    if (!name) break;
    // created here, so that no other transfer can pick the same name before xferin opens it
    std::string part = dir + *name + std::string(kPartSuffix);
    if (reserve_file(part) == 0) t->part = part;
  }
  if (t->part.empty()) {
    const std::string why = exists(d.options.downloads)
                                ? event_text(ev::kNoFreeName, d.options.downloads)
                                : event_text(ev::kCannotStore);
    say_transfer(d, *t, event_text(ev::kFailed, why + part_fate(d, *t)));
    return feed(d, *t, Event::kStartFailed);
  }
  say_transfer(d, *t, event_text(ev::kAccepted, t->part));
  start_receiver(d, *t, 0);
}

void start_receiver(Daemon& d, Transfer& t, std::uint64_t position) {
  if (t.life.stage != Stage::kVersionAwaited && awaits_version(d, t)) {
    t.resumed_at = position;
    return feed(d, t, Event::kWaitForVersion);
  }
  const AckWidth width = choose_width(d, t);
  t.path = t.part.substr(0, t.part.size() - kPartSuffix.size());
  t.resumed_at = position;
  t.count = position;
  t.tenths = progress_tenths(position, t.size);  // the steps already shown before the break
  if (position > 0) say_transfer(d, t, event_text(ev::kResumed, position, t.part));
  if (write_part_record(t.part, {t.nick, t.offer.name, t.size}) != 0)
    say_transfer(d, t,
                 event_text(ev::kNote, event_text(ev::kNoRecord, t.part, plain_error(errno))));
  tell_partner(d, t, event_text(ev::kPartnerReceiving, quoted_name(t.name), t.size));
  t.listens6 = t.offer.passive() && answers_over_ipv6(d, t);
  if (!d.children.start(
          {Job::Role::kReceiver, t.id, t.nick}, helper_path(d.options.helpers, "xferin"),
          {"xferin", offer_host(t.offer), std::to_string(t.offer.port), t.part, "x", t.nick},
          receiver_settings(position,
                            {.ipv6 = t.offer.passive() ? t.listens6 : t.offer.address6.has_value(),
                             .ack_bytes = width.bytes,
                             .listens = t.offer.passive(),
                             .ports = d.options.ports}))) {
    say_transfer(d, t,
                 event_text(ev::kFailed, event_text(ev::kCannotRun, "xferin", plain_error(errno))));
    if (position == 0) {
      unlink(t.part.c_str());
      remove_part_record(t.part);
    }
    t.part.clear();
    return feed(d, t, Event::kStartFailed);
  }
  feed(d, t, Event::kReceiverStarted);
}

std::string part_fate(Daemon& d, Transfer& t) {
  if (t.outgoing) return "";
  // xferin runs resumed even on a fresh part, so it never removes one itself: what is gone was
  // taken by someone else
  const std::string outcome =
      settle_part(look_at_part(t.part, d.options.downloads, t.size, t.count));
  t.part.clear();
  return outcome;
}

bool store_received(Daemon& d, Transfer& t) {
  const std::string dir = d.options.downloads + "/";
  const std::string reserved =
      t.part.substr(dir.size(), t.part.size() - dir.size() - kPartSuffix.size());
  for (unsigned attempt = 0; attempt < 3; ++attempt) {
    if (rename_no_replace(t.part, t.path) == 0) return true;
    if (errno != EEXIST) return false;
    std::optional<std::string> name = free_name(reserved, [&](const std::string& candidate) {
      return dir + candidate != t.part && exists(dir + candidate);
    });
    if (!name) return false;
    t.path = dir + *name;
  }
  return false;
}

}  // namespace iidcc
