/*
 * Holds the life of a transfer as a table of stages and events. next_step finds the row for a pair
 * and returns the next stage with the actions the caller has to carry out; it performs none itself
 * and keeps no state. A pair without a row changes nothing, so a late or stray event is harmless
 * to the stage. The table also answers has_child, so editing a row can change more than one
 * transition.
 */
#include "transfer_life.h"

namespace iidcc {

namespace {

using enum Stage;
using enum Event;

// One transition: when event arrives in stage, the transfer moves to next and the caller owes
// actions.
struct Row {
  Stage stage;
  Event event;
  // May equal stage, when the event matters for its actions alone: kListening in kSenderStarting
  // stays there and asks for kOfferOrMap.
  Stage next;
  // Flags joined with |. kNoAction in a row still means the event was taken, unlike a pair that
  // has no row.
  Actions actions;
};

// a helper runs in these: iidcc's side ends it through `ending`, and its exit concludes the run
constexpr Actions kEndHelper = kReleaseMapping | kEndChild | kHoldEnd;
// For a helper that has already exited, so unlike kEndHelper it ends no child. Two stages answer
// kChildGone differently, because there the exit was awaited: kRestarting starts the next sender
// and kTurningPassive sends the passive offer.
constexpr Actions kHelperEnded = kReleaseMapping | kConclude | kForget;
// For a peer that connects to our listening helper. kConnecting has no deadline left to clear,
// since kReplyTaken cleared it on the way in.
constexpr Actions kPeerIn = kReleaseMapping | kClearDeadline;  // nobody else may come through

// Every pair a stage takes. What is not here is not taken: no change.
constexpr Row kRows[] = {
    // a peer's offer to us
    {kOfferWaiting, kResumeRequested, kResumeAsked, kNoAction},
    {kOfferWaiting, kReceiverStarted, kReceiverStarting, kClearDeadline},
    {kOfferWaiting, kStartFailed, kGone, kForget},
    {kOfferWaiting, kEnd, kGone, kReport | kForget},
    {kOfferWaiting, kStop, kGone, kForget},
    {kResumeAsked, kAcceptRefused, kOfferWaiting, kNoAction},
    {kResumeAsked, kReceiverStarted, kReceiverStarting, kClearDeadline},
    {kResumeAsked, kStartFailed, kGone, kForget},
    {kResumeAsked, kEnd, kGone, kReport | kForget},
    {kResumeAsked, kStop, kGone, kForget},
    {kOfferWaiting, kWaitForVersion, kVersionAwaited, kClearDeadline},
    {kResumeAsked, kWaitForVersion, kVersionAwaited, kClearDeadline},
    {kVersionAwaited, kReceiverStarted, kReceiverStarting, kNoAction},
    {kVersionAwaited, kStartFailed, kGone, kForget},
    {kVersionAwaited, kEnd, kGone, kReport | kForget},
    {kVersionAwaited, kStop, kGone, kForget},
    {kReceiverStarting, kConnected, kReceiving, kNoAction},
    {kReceiverStarting, kChildGone, kGone, kHelperEnded},
    {kReceiverStarting, kEnd, kEnding, kEndHelper},
    {kReceiverStarting, kStop, kGone, kForget},
    {kReceiving, kChildGone, kGone, kHelperEnded},
    {kReceiving, kEnd, kEnding, kEndHelper},
    {kReceiving, kStop, kGone, kForget},
    // a peer's passive offer: xferin listens, and our answer names where
    {kReceiverStarting, kListening, kReceiverStarting, kOfferOrMap},
    {kReceiverStarting, kMappingAsked, kAnswerMapping, kNoAction},
    {kReceiverStarting, kOfferSent, kAnswered, kSetDeadline},
    {kAnswerMapping, kMappingAnswered, kAnswerMapping, kSendOffer},
    {kAnswerMapping, kOfferSent, kAnswered, kSetDeadline},
    {kAnswerMapping, kChildGone, kGone, kHelperEnded},
    {kAnswerMapping, kEnd, kEnding, kEndHelper},
    {kAnswerMapping, kStop, kGone, kForget},
    {kAnswered, kConnected, kReceiving, kPeerIn},
    {kAnswered, kChildGone, kGone, kHelperEnded},
    {kAnswered, kEnd, kEnding, kEndHelper},
    {kAnswered, kStop, kGone, kForget},

    // our offer
    {kSenderStarting, kStartFailed, kGone, kForget},
    {kSenderStarting, kListening, kSenderStarting, kOfferOrMap},
    {kSenderStarting, kMappingAsked, kMapping, kNoAction},
    {kSenderStarting, kOfferSent, kOffered, kSetDeadline},
    {kSenderStarting, kConnected, kSending, kPeerIn},
    {kSenderStarting, kChildGone, kGone, kHelperEnded},
    {kSenderStarting, kEnd, kEnding, kEndHelper},
    {kSenderStarting, kStop, kGone, kForget},
    {kMapping, kMappingAnswered, kMapping, kSendOffer},
    {kMapping, kOfferSent, kOffered, kSetDeadline},
    {kMapping, kConnected, kSending, kPeerIn},
    {kMapping, kChildGone, kGone, kHelperEnded},
    {kMapping, kEnd, kEnding, kEndHelper},
    {kMapping, kStop, kGone, kForget},
    {kOffered, kResumeTaken, kRestarting, kEndChild},  // the mapping stays for the next xferout
    {kOffered, kConnected, kSending, kPeerIn},
    {kOffered, kChildGone, kGone, kHelperEnded},
    {kOffered, kEnd, kEnding, kEndHelper},
    {kOffered, kStop, kGone, kForget},
    // the old xferout may take a peer before it ends: that connection goes with it
    {kRestarting, kConnected, kRestarting, kNoAction},
    {kRestarting, kChildGone, kResumeStarting, kStartSender},
    {kRestarting, kEnd, kEnding, kEndHelper},
    {kRestarting, kStop, kGone, kForget},
    {kResumeStarting, kStartFailed, kGone, kReleaseMapping | kReport | kForget},
    {kResumeStarting, kListening, kResumeStarting, kSendAccept},
    {kResumeStarting, kOfferSent, kResumeOffered, kSetDeadline},
    {kResumeStarting, kConnected, kSending, kPeerIn},
    {kResumeStarting, kChildGone, kGone, kHelperEnded},
    {kResumeStarting, kEnd, kEnding, kEndHelper},
    {kResumeStarting, kStop, kGone, kForget},
    {kResumeOffered, kConnected, kSending, kPeerIn},
    {kResumeOffered, kChildGone, kGone, kHelperEnded},
    {kResumeOffered, kEnd, kEnding, kEndHelper},
    {kResumeOffered, kStop, kGone, kForget},
    {kSending, kChildGone, kGone, kHelperEnded},
    {kSending, kEnd, kEnding, kEndHelper},
    {kSending, kStop, kGone, kForget},

    // our passive offer: no helper until the peer's answer says where to connect
    {kSenderStarting, kGoPassive, kTurningPassive, kEndChild},
    {kMapping, kGoPassive, kTurningPassive, kEndChild},
    // nobody was told the port of that xferout: a peer it takes goes with it
    {kTurningPassive, kConnected, kTurningPassive, kNoAction},
    {kTurningPassive, kChildGone, kPassiveOffered, kSendOffer},
    {kTurningPassive, kEnd, kEnding, kEndHelper},
    {kTurningPassive, kStop, kGone, kForget},
    {kPassiveOffered, kOfferSent, kPassiveOffered, kSetDeadline},
    {kPassiveOffered, kResumeTaken, kPassiveOffered, kSendAccept},
    {kPassiveOffered, kReplyTaken, kConnecting, kClearDeadline | kStartSender},
    {kPassiveOffered, kEnd, kGone, kReport | kForget},
    {kPassiveOffered, kStop, kGone, kForget},
    {kConnecting, kStartFailed, kGone, kReport | kForget},
    {kConnecting, kConnected, kSending, kNoAction},
    {kConnecting, kChildGone, kGone, kHelperEnded},
    {kConnecting, kEnd, kEnding, kEndHelper},
    {kConnecting, kStop, kGone, kForget},

    // ended by our side: the helper's last lines change only what `list` shows
    {kEnding, kConnected, kEnding, kNoAction},
    {kEnding, kListening, kEnding, kNoAction},
    {kEnding, kMappingAnswered, kEnding, kReleaseMapping},
    {kEnding, kEnd, kEnding, kNoAction},  // the first reason stands
    {kEnding, kChildGone, kGone, kHelperEnded},
    {kEnding, kStop, kGone, kForget},
};

// Returns the first row that matches, or nullptr when the stage does not take the event. It is
// constexpr so that the check below can run it while compiling.
constexpr const Row* find_row(Stage stage, Event event) {
  for (const Row& row : kRows) {
    if (row.stage == stage && row.event == event) return &row;
  }
  return nullptr;
}

// find_row stops at the first match, so a second row for the same pair gets back the address of
// the earlier one and the comparison fails.
constexpr bool no_pair_twice() {
  for (const Row& row : kRows) {
    if (find_row(row.stage, row.event) != &row) return false;
  }
  return true;
}
// Without this, a duplicate row further down would be ignored silently; a second row for kOffered
// and kEnd stops the build instead.
static_assert(no_pair_twice(), "a stage takes each event in one row");

}  // namespace

// A resume of our offer shows the chain: kOffered takes kResumeTaken, moves to kRestarting and
// asks for kEndChild. kChildGone then leads to kResumeStarting with kStartSender, kListening asks
// for kSendAccept, and kOfferSent leads to kResumeOffered with kSetDeadline. Had the peer
// connected first, the stage would be kSending, which has no row for kResumeTaken, and the request
// would change nothing.
Step next_step(Life life, Event event) {
  const Row* row = find_row(life.stage, event);
  // The life goes back whole, listed included, and the false tells the caller that the event was
  // not taken.
  if (row == nullptr) return {life, kNoAction, false};
  Life next = Life::at(row->next);
  if (row->next == kEnding) {
    // On entering kEnding, listed keeps the stage being left; later events there carry it along,
    // as a fresh Life would otherwise lose it.
    next.listed = life.stage == kEnding ? life.listed : life.stage;
    // A peer can still connect while the helper is being ended. The listed stage then moves as it
    // would have without the end: kOffered becomes kSending, while kRestarting stays. The
    // recursion goes one level deep, because the stage stored above is never kEnding.
    if (life.stage == kEnding && event == kConnected)
      next.listed = next_step(Life::at(life.listed), kConnected).next.stage;
  }
  return {next, row->actions, true};
}

// The switch has no default, so compilers that warn about unhandled enumerators point out a new
// stage here. The empty result is left for a value outside the enum.
std::string_view stage_name(Stage stage) {
  switch (stage) {
    case kOfferWaiting:
      return "offer-waiting";
    case kResumeAsked:
      return "resume-asked";
    case kVersionAwaited:
      return "version-awaited";
    case kReceiverStarting:
      return "receiver-starting";
    case kReceiving:
      return "receiving";
    case kSenderStarting:
      return "sender-starting";
    case kMapping:
      return "mapping";
    case kOffered:
      return "offered";
    case kRestarting:
      return "restarting";
    case kResumeStarting:
      return "resume-starting";
    case kResumeOffered:
      return "resume-offered";
    case kSending:
      return "sending";
    case kAnswerMapping:
      return "answer-mapping";
    case kAnswered:
      return "answered";
    case kPassiveOffered:
      return "passive-offered";
    case kTurningPassive:
      return "turning-passive";
    case kConnecting:
      return "connecting";
    case kEnding:
      return "ending";
    case kGone:
      return "gone";
  }
  return "";
}

// Built like stage_name, so a new event needs its case here too.
std::string_view event_name(Event event) {
  switch (event) {
    case kResumeRequested:
      return "resume-requested";
    case kAcceptRefused:
      return "accept-refused";
    case kWaitForVersion:
      return "wait-for-version";
    case kReceiverStarted:
      return "receiver-started";
    case kStartFailed:
      return "start-failed";
    case kListening:
      return "listening";
    case kMappingAsked:
      return "mapping-asked";
    case kMappingAnswered:
      return "mapping-answered";
    case kOfferSent:
      return "offer-sent";
    case kResumeTaken:
      return "resume-taken";
    case kReplyTaken:
      return "reply-taken";
    case kGoPassive:
      return "go-passive";
    case kConnected:
      return "connected";
    case kChildGone:
      return "child-gone";
    case kEnd:
      return "end";
    case kStop:
      return "stop";
  }
  return "";
}

// A stage has a helper exactly when the table lets it take kChildGone. kTurningPassive therefore
// has one, as its old xferout is still ending, and kPassiveOffered has none. A new stage that runs
// a helper needs that row, or its exit would go unnoticed.
bool has_child(Stage stage) {
  return find_row(stage, kChildGone) != nullptr;
}

// Tells whether the offer, ours or the peer's, is still open. Every stage is named, so a new one
// has to be sorted deliberately to one side.
bool is_untaken_offer(Stage stage) {
  switch (stage) {
    case kOfferWaiting:
    case kResumeAsked:
    case kVersionAwaited:
    case kSenderStarting:
    case kMapping:
    case kOffered:
    // A resume request alone does not take the offer: it stays open through the restart until a
    // peer connects.
    case kRestarting:
    case kResumeStarting:
    case kResumeOffered:
    case kPassiveOffered:
    case kTurningPassive:
      return true;
    // A peer's offer counts as taken once our receiver starts, before any connection. Our passive
    // offer does so once the reply moves it to kConnecting.
    case kReceiverStarting:
    case kAnswerMapping:
    case kAnswered:
    case kConnecting:
    case kReceiving:
    case kSending:
    // False whatever stage is listed, even if the offer was still open when it was ended.
    case kEnding:
    case kGone:
      break;
  }
  return false;
}

}  // namespace iidcc
