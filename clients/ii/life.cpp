/*
 * Moves a transfer by one event: the table's step gives the new state and a set of action bits,
 * and feed stores the state before it acts on the bits. Timers, helper and reports come first,
 * then forgetting the transfer, and last a single follow-up that may call feed again.
 */
#include "life.h"

#include <stdio.h>

#include <algorithm>

#include "events.h"
#include "helper_runs.h"
#include "monotonic_clock.h"
#include "outgoing.h"
#include "report.h"
#include "status_text.h"

namespace iidcc {

namespace {

// Reads the stage, so feed must have stored the new one already. With 600 seconds of offer_timeout
// but a lease ending in 200, a resume offer through a mapping expires at 200.
void set_deadline(Daemon& d, Transfer& t) {
  t.deadline = common::monotonic_seconds() + d.options.offer_timeout;
  // no longer than the router keeps the mapping or pinhole that the peer comes through
  if (t.life.stage == Stage::kResumeOffered && (t.mapped_address || t.pinholed))
    t.deadline = std::min(t.deadline, t.lease_end);
}

void report_end(Daemon& d, const Transfer& t, const std::string& words) {
  say_transfer(d, t, words);
  tell_partner(d, t, event_text(ev::kPartnerEnded, quoted_name(t.name), words));
}

}  // namespace

void feed(Daemon& d, Transfer& t, Event event, const std::string& words) {
  const Step step = next_step(t.life, event);
  if (!step.taken) {
    fprintf(stderr, "iidcc: #%u: %s while %s changes nothing\n", t.id,
            std::string(event_name(event)).c_str(), std::string(stage_name(t.life.stage)).c_str());
    return;
  }
  t.life = step.next;
  const Actions actions = step.actions;
  if (actions & kReleaseMapping) release_mapping(d, t);
  if (actions & kClearDeadline) t.deadline = 0;
  if (actions & kSetDeadline) set_deadline(d, t);
  if (actions & kEndChild) d.children.end_child_of(t.id);
  if (actions & kHoldEnd) t.end_words = words;
  if (actions & kReport) report_end(d, t, words);
  if (actions & kConclude) report_end(d, t, conclusion(d, t));
  // The erase destroys the entry that t refers to, so nothing may touch t afterwards.
  if (actions & kForget) {
    d.transfers.erase(t.id);
    return;
  }
  // each of these may feed the transfer again, and end it: nothing follows them
  if (actions & kOfferOrMap) return offer_or_map(d, t);
  if (actions & kSendOffer) return send_offer(d, t);
  if (actions & kSendAccept) return send_accept(d, t);
  if (actions & kStartSender) return start_sender(d, t);
}

}  // namespace iidcc
