#include "incoming.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "address_policy.h"
#include "commands.h"
#include "ctcp.h"
#include "events.h"
#include "file_names.h"
#include "files.h"
#include "helper_environment.h"
#include "ii_messages.h"
#include "life.h"
#include "local_route.h"
#include "monotonic_clock.h"
#include "part_files.h"
#include "programs.h"
#include "report.h"
#include "resuming.h"
#include "status_text.h"

namespace iidcc {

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
  Parsed<Offer> offer = parse_dcc_send(ctcp, d.options.max_size);
  if (!offer) return refuse(offer.error);
  t.offer = *offer.value;
  t.name = t.offer.name;
  t.size = t.offer.size;
  // a passive offer's address is a placeholder that nothing connects to
  if (std::optional<std::string> why = refuse_address(t.offer.address, d.options.allow_private);
      why && !t.offer.passive())
    // the hint only where the option would let the address through
    return refuse(event_text(ev::kPointsAt, dotted(t.offer.address), *why) +
                  (refuse_address(t.offer.address, true) ? "" : event_text(ev::kAllowPrivateHint)));
  Parsed<std::string> stored = sanitise_name(t.offer.name);
  if (!stored) return refuse(stored.error);
  if (!d.room_for_one_more()) return refuse(event_text(ev::kTooMany));
  say_transfer(d, t,
               t.offer.passive()
                   ? event_text(ev::kPassiveOffer, t.size, t.offer.token)
                   : event_text(ev::kOffer, t.size, dotted(t.offer.address), t.offer.port));
  const unsigned id = t.id;
  t.deadline = common::monotonic_seconds() + d.options.offer_timeout;
  d.transfers.insert_or_assign(id, t);
  // an offer of a kept part is never taken as a fresh copy unasked, whoever sent it: it goes on
  // from the part, or waits for the user's resume or accept
  std::optional<KeptPart> kept = kept_part_of(d, t);
  if (kept && d.options.resume && ask_to_resume(d, id)) return;
  if (!kept && accepts_automatically(d.options, sender)) return accept(d, id, "");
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

void accept(Daemon& d, unsigned id, const std::string& as_name) {
  Transfer* t = d.find(id);
  if (t == nullptr || t->outgoing || t->life.stage != Stage::kOfferWaiting)
    return say(d, event_text(ev::kNoAcceptableOffer, id));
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
  t.path = t.part.substr(0, t.part.size() - kPartSuffix.size());
  t.resumed_at = position;
  t.count = position;
  t.tenths = progress_tenths(position, t.size);  // the steps already shown before the break
  if (position > 0) say_transfer(d, t, event_text(ev::kResumed, position, t.part));
  if (write_part_record(t.part, {t.nick, t.offer.name, t.size}) != 0)
    say_transfer(d, t,
                 event_text(ev::kNote, event_text(ev::kNoRecord, t.part, plain_error(errno))));
  tell_partner(d, t, event_text(ev::kPartnerReceiving, quoted_name(t.name), t.size));
  if (!d.children.start(
          {Job::Role::kReceiver, t.id, t.nick}, helper_path(d.options.helpers, "xferin"),
          {"xferin", dotted(t.offer.address), std::to_string(t.offer.port), t.part, "x", t.nick},
          receiver_settings(position, t.offer.passive(), d.options.ports))) {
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
