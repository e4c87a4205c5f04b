/*
 * Matches a peer's answer to the passive offer it belongs to: folder and token together pick the
 * transfer, refuse_reply tests the answer, and only then are its address and port stored and the
 * event fed to the transfer.
 */
#include "passive.h"

#include "address_policy.h"
#include "events.h"
#include "life.h"
#include "report.h"

namespace iidcc {

namespace {

// the ID of our passive offer to the query with the token; 0: none
unsigned passive_offer_to(const Daemon& d, const std::string& folder, const std::string& token) {
  for (const auto& [id, t] : d.transfers) {
    if (t.outgoing && t.folder == folder && t.offer.passive() && t.offer.token == token) return id;
  }
  return 0;
}

}  // namespace

bool is_answer(const Daemon& d, const Reply& reply) {
  return d.tokens.given(reply.token) || (reply.quoted && reply.port != 0);
}

void on_answer(Daemon& d, const std::string& folder, const Reply& reply) {
  Transfer* offered = d.find(passive_offer_to(d, folder, reply.token));
  if (offered == nullptr) return say(d, event_text(ev::kReplyUnasked, folder, reply.token));
  Transfer& t = *offered;
  std::optional<std::string> why = refuse_reply(reply, t.name, t.size, d.options.allow_private);
  // Only a transfer still at kPassiveOffered takes an answer, so a later one cannot redirect it. A
  // refusal returns before any field of t is written, which is what leaves the offer standing.
  if (!why && t.life.stage != Stage::kPassiveOffered) why = event_text(ev::kSecondReply);
  if (why)
    return say_transfer(d, t, event_text(ev::kRefused, event_text(ev::kRefusedStands, *why)));
  t.answer_address = reply.address;
  t.answer_address6 = reply.address6;
  t.answer_port = static_cast<std::uint16_t>(reply.port);
  say_transfer(d, t, event_text(ev::kReplyTaken, reply_host(reply), t.answer_port));
  feed(d, t, Event::kReplyTaken);
}

}  // namespace iidcc
