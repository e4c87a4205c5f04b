#include "resuming.h"

#include "ctcp.h"
#include "events.h"
#include "ii_messages.h"
#include "incoming.h"
#include "life.h"
#include "part_files.h"
#include "report.h"
#include "status_text.h"

namespace iidcc {

bool ask_to_resume(Daemon& d, unsigned id) {
  Transfer* t = d.find(id);
  if (t == nullptr || t->outgoing || t->life.stage != Stage::kOfferWaiting) {
    say(d, event_text(ev::kNoResumableOffer, id));
    return false;
  }
  std::optional<KeptPart> kept = kept_part_of(d, *t);
  if (!kept) {
    say(d, event_text(ev::kNoKeptPart, id, quoted_name(t->name), t->nick, d.options.downloads));
    return false;
  }
  if (!tell_ii(d,
               ctcp_message(t->nick, dcc_resume_body(t->offer.name, t->offer.port, kept->bytes,
                                                     t->offer.token)),
               "ask to resume"))
    return false;
  t->kept = *kept;
  feed(d, *t, Event::kResumeRequested);
  say_transfer(d, *t, event_text(ev::kResumingAsked, kept->bytes, kept->part));
  return true;
}

void on_accept(Daemon& d, const std::string& folder, const Resume& accept) {
  Transfer* asked = nullptr;
  for (auto& [id, t] : d.transfers) {
    if (t.outgoing || t.folder != folder || t.life.stage != Stage::kResumeAsked) continue;
    // a passive offer's ACCEPT names it by its token, any other by its port
    if (asked == nullptr || (t.offer.port == accept.port && t.offer.token == accept.token))
      asked = &t;
  }
  if (asked == nullptr) return say(d, event_text(ev::kAcceptUnasked, folder, accept.port));
  Transfer& t = *asked;
  const bool named = accept.port == t.offer.port && accept.token == t.offer.token;
  std::optional<std::string> why =
      named ? refuse_accept(accept, t.offer.port, t.offer.name, t.kept.bytes)
            : "an ACCEPT for port " + std::to_string(accept.port) + " token " +
                  (accept.token.empty() ? "none" : accept.token) + ", not the offer's";
  if (why) {
    say_transfer(d, t, event_text(ev::kRefused, event_text(ev::kRefusedKept, *why, t.kept.part)));
    if (!named) return;  // the right answer may still come
    t.kept = {};
    feed(d, t, Event::kAcceptRefused);
    return say_transfer(d, t, event_text(ev::kWaitingAfresh));
  }
  t.part = t.kept.part;
  t.kept = {};
  start_receiver(d, t, accept.position);
}

void on_resume(Daemon& d, const std::string& folder, const Resume& resume) {
  // matched against the port the offer named, which a mapping may have made other than ours
  // a passive offer's RESUME names it by its token instead
  Transfer* offered = nullptr;
  for (auto& [id, t] : d.transfers) {
    const bool passive = !resume.token.empty();
    if (!t.outgoing || t.folder != folder || t.offer.passive() != passive ||
        (!passive && t.offered_port == 0))
      continue;
    if (offered == nullptr ||
        (passive ? t.offer.token == resume.token : t.offered_port == resume.port))
      offered = &t;
  }
  if (offered == nullptr) return say(d, event_text(ev::kResumeUnknown, folder, resume.port));
  Transfer& t = *offered;
  const bool waiting = t.life.stage == Stage::kOffered || t.life.stage == Stage::kPassiveOffered;
  // a RESUME was taken already: one from a position goes on, or its xferout runs
  const Stage listed = t.life.listed;
  const bool resumed = listed == Stage::kRestarting || listed == Stage::kResumeStarting ||
                       listed == Stage::kResumeOffered ||
                       ((listed == Stage::kSending || t.offer.passive()) && t.resumed_at > 0);
  const bool named = resume.token == t.offer.token;
  std::optional<std::string> why =
      named ? refuse_resume(resume, t.offered_port, t.name, t.size, resumed)
            : "a RESUME with token " + resume.token + ", not the offer's";
  if (!why && !waiting) why = event_text(ev::kResumeOfTakenOffer);
  if (why) {
    // the peer holds the whole file already (the RESUME right but for its position): nothing can
    // be sent from there, and that offer is over
    if (waiting && named &&
        !refuse_resume({resume.name, resume.port, 0}, t.offered_port, t.name, t.size, resumed)) {
      tell_peer(d, t, event_text(ev::kPeerHoldsAll, quoted_name(t.name), t.size));
      return end_transfer(d, t,
                          event_text(ev::kWithdrawn, event_text(ev::kWithdrawnHeldAll, t.nick,
                                                                resume.position, t.size)));
    }
    // the peer waits for an ACCEPT that will not come unless told, but not once one of its
    // RESUMEs is taken; told once an offer: a peer that keeps asking must not spend the budget
    // that the ends of offers need
    const std::string stands = event_text(ev::kRefusedStands, *why);
    say_transfer(d, t, event_text(ev::kRefused, stands));
    const std::string told = event_text(ev::kPartnerRefusedResume, quoted_name(t.name), stands);
    tell_partner(d, t, told);
    if (waiting && !t.told_resume_refused) t.told_resume_refused = tell_peer(d, t, told);
    return;
  }
  // the mapping stays: the new xferout listens on the same port, which the router forwards to
  t.resumed_at = resume.position;
  feed(d, t, Event::kResumeTaken);
}

}  // namespace iidcc
