// The life of one transfer as a table: every stage it can be in, every event that reaches it, and
// for each pair the next stage and what the daemon must do. Read this first: the daemon carries
// out the actions and decides nothing about stages itself.
//
// An offer to us:  offer-waiting -> (resume-asked) -> (version-awaited) -> receiver-starting
//                  -> receiving -> gone
//   passive:       receiver-starting -> (answer-mapping) -> answered -> receiving
// Our offer:       sender-starting -> (mapping) -> offered -> sending -> gone
//                  offered -> restarting -> resume-starting -> resume-offered -> sending
//   passive:       passive-offered -> connecting -> sending, or, when no mapping is to be had,
//                  sender-starting -> (mapping) -> turning-passive -> passive-offered
// Any stage with a child ends through `ending`, until the child is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace iidcc {

enum class Stage : std::uint8_t {
  kOfferWaiting,      // a peer's offer waits for accept, resume or decline
  kResumeAsked,       // our RESUME is out; the peer's ACCEPT is awaited
  kVersionAwaited,    // taken; xferin waits for the sender's VERSION, which sets its count width
  kReceiverStarting,  // xferin runs and connects
  kReceiving,         // xferin is connected
  kAnswerMapping,     // xferin listens for a passive offer's sender; the router is asked to map
  kAnswered,          // our answer to a passive offer is out; xferin waits for the peer
  kSenderStarting,    // xferout runs and is not yet listening
  kMapping,           // xferout listens; the router is asked to forward its port
  kOffered,           // our offer is out; xferout waits for the peer
  kRestarting,        // the peer's RESUME is taken: the waiting xferout is ending
  kResumeStarting,    // xferout from the peer's position runs and is not yet listening
  kResumeOffered,     // our ACCEPT of the RESUME is out; xferout waits for the peer
  kSending,           // xferout is connected
  kPassiveOffered,    // our passive offer is out; the peer's answer, where it listens, is awaited
  kTurningPassive,    // no mapping is to be had: the listening xferout ends, the offer goes passive
  kConnecting,        // xferout connects to where the peer's answer to our passive offer said
  kEnding,            // our side ended it: the child is told to stop, and the end told once gone
  kGone,              // over: the transfer is forgotten
};
inline constexpr std::size_t kStageCount = 19;

enum class Event : std::uint8_t {
  kResumeRequested,  // our RESUME went out through ii
  kAcceptRefused,    // the peer's ACCEPT for the asked port does not fit: the offer waits again
  kWaitForVersion,   // taken, but the sender's VERSION is not in and not yet overdue
  kReceiverStarted,  // xferin was started
  kStartFailed,      // the helper could not be started
  kListening,        // xferout's waiting line, or a listening xferin's port
  kMappingAsked,     // the router was asked to map the port
  kMappingAnswered,  // the router's answer (a mapping or none)
  kOfferSent,        // our offer, or our ACCEPT of a RESUME, went out through ii
  kResumeTaken,      // the peer's RESUME of our waiting offer is taken
  kReplyTaken,       // the peer's answer to our passive offer is taken: xferout connects there
  kGoPassive,        // nobody outside can reach our offer: it goes out passive instead
  kConnected,        // the helper's connection line
  kChildGone,        // the helper has exited and all it printed is read
  kEnd,              // our side ends it: a command, a time-out, a failure found, a withdrawal
  kStop,             // iidcc stops: every transfer is told and dropped
};
inline constexpr std::size_t kEventCount = 16;

// What the daemon carries out, in this order.
enum Action : std::uint16_t {
  kNoAction = 0,
  kReleaseMapping = 1 << 0,  // the router stops forwarding the port, if it does
  kClearDeadline = 1 << 1,   // no time-out any more
  kSetDeadline = 1 << 2,     // the offer's time-out starts
  kEndChild = 1 << 3,        // SIGTERM to the helper
  kHoldEnd = 1 << 4,         // keep the end's words until the helper is gone
  kOfferOrMap = 1 << 5,      // ask the router for a mapping where one is needed, else offer
  kSendOffer = 1 << 6,       // our offer, or our answer to a passive one, through ii
  kSendAccept = 1 << 7,      // our ACCEPT of the peer's RESUME through ii
  kStartSender = 1 << 8,     // xferout from the peer's position, on the offer's port or to the
                             // peer's answer
  kConclude = 1 << 9,        // work out and report how the helper's run ended
  kReport = 1 << 10,         // report the end's words now
  kForget = 1 << 11,         // the transfer is over
};
using Actions = std::uint16_t;

// Where a transfer is: `listed` is what `list` shows, the stage itself but while ending, when it
// is the stage the transfer was in, moved on by its helper's connection line.
struct Life {
  Stage stage;
  Stage listed;
  static constexpr Life at(Stage stage) { return {stage, stage}; }
  bool operator==(const Life&) const = default;
};

struct Step {
  Life next;
  Actions actions = kNoAction;
  bool taken = true;  // false: the stage does not take the event; nothing changes
};

Step next_step(Life life, Event event);
// where a transfer begins: a peer's offer, or ours, which a passive one makes before any helper
constexpr Stage first_stage(bool outgoing, bool passive = false) {
  if (!outgoing) return Stage::kOfferWaiting;
  return passive ? Stage::kPassiveOffered : Stage::kSenderStarting;
}

std::string_view stage_name(Stage stage);
std::string_view event_name(Event event);
// a helper runs for the transfer in this stage (until its kChildGone)
bool has_child(Stage stage);
// an offer that nobody has taken yet, either way: no data moves and none is on its way
bool is_untaken_offer(Stage stage);

}  // namespace iidcc
