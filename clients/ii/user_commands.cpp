/*
 * Drains the command FIFO, parses each line that the daemon's command reader cuts from it, and
 * carries the command out at once. List, decline, cancel and changes to the accept list are worked
 * out here; the other kinds go on to the functions for sending, accepting, resuming, pings and
 * requests. All of them work on the one Daemon, whose transfers they look up by id and whose
 * options they read or change. Errors and answers reach the user through say, or say_transfer
 * where they concern one transfer.
 */
#include "user_commands.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "auto_accept.h"
#include "commands.h"
#include "events.h"
#include "incoming.h"
#include "life.h"
#include "monotonic_clock.h"
#include "outgoing.h"
#include "pings.h"
#include "report.h"
#include "requests.h"
#include "resuming.h"
#include "status_text.h"

namespace iidcc {

namespace {

constexpr std::size_t kReadPiece = 4096;

// what list says of a transfer that does not move yet; one being ended is listed as what it
// was: its end is told once its child is gone
std::string listed_stage(Stage stage, std::uint64_t size) {
  // The default takes the stages that come before any connection or offer: kVersionAwaited,
  // kReceiverStarting, kSenderStarting and kMapping. A waiting offer and the two stages that move
  // data do not get here, since list words them itself.
  switch (stage) {
    case Stage::kResumeAsked:
      return event_text(ev::kListedResumeAsked, size);
    case Stage::kOffered:
    case Stage::kRestarting:
    case Stage::kResumeStarting:
    case Stage::kResumeOffered:
      return event_text(ev::kListedOffered, size);
    case Stage::kPassiveOffered:
    case Stage::kTurningPassive:
      return event_text(ev::kListedPassiveOffered, size);
    case Stage::kAnswerMapping:
    case Stage::kAnswered:
      return event_text(ev::kListedAnswered, size);
    case Stage::kConnecting:
      return event_text(ev::kListedConnecting, size);
    default:
      return event_text(ev::kListedStarting, size);
  }
}

void list(Daemon& d) {
  say(d, accept_list_text(d.options.accept_all, d.options.accept_nicks));
  list_requests(d);
  if (d.transfers.empty()) return say(d, event_text(ev::kNoTransfers));
  const std::int64_t now = common::monotonic_milliseconds();
  for (const auto& [id, t] : d.transfers) {
    // The text follows the listed stage, but the withdrawal test below reads life.stage: a
    // transfer being ended still shows as what it was, without a countdown.
    const Stage stage = t.life.listed;
    const bool over_ipv6 = t.listens6 || t.answer_address6.has_value();
    const std::string passive = !t.offer.passive() ? ""
                                : over_ipv6        ? event_text(ev::kListedPassive6)
                                                   : event_text(ev::kListedPassive);
    if (stage == Stage::kOfferWaiting) {
      say_transfer(d, t, event_text(ev::kListedOffer, t.size) + passive);
      continue;
    }
    const bool running = stage == Stage::kReceiving || stage == Stage::kSending;
    // A connected_ms or moved_ms of 0 means that it has not happened yet, and gives 0 instead of
    // the whole clock reading. Connected at 60000 with now at 90000 gives 30000 ms.
    std::string how =
        running ? progress_text(t.count, t.size, t.connected_ms == 0 ? 0 : now - t.connected_ms,
                                t.resumed_at, t.moved_ms == 0 ? 0 : now - t.moved_ms)
                : listed_stage(stage, t.size);
    // The deadline is in monotonic seconds while now is in milliseconds, so the clock is read
    // again in the other unit. A deadline of 130 at second 100 shows 30; one already past, but not
    // yet acted on, shows 0 and no negative number.
    if ((t.outgoing || t.offer.passive()) && t.deadline != 0 && !running &&
        t.life.stage != Stage::kEnding)
      how += event_text(ev::kListedWithdrawnIn,
                        std::max<std::int64_t>(t.deadline - common::monotonic_seconds(), 0));
    how += passive;
    say_transfer(d, t, event_text(t.outgoing ? ev::kListedSending : ev::kListedReceiving, how));
  }
}

void decline_or_cancel(Daemon& d, unsigned id, bool decline) {
  Transfer* t = d.find(id);
  if (t == nullptr) return say(d, event_text(ev::kNoTransfer, id));
  const Stage stage = t->life.stage;
  // Only a peer's offer that is not yet taken can be declined. Once a receive has gone beyond
  // kResumeAsked, or when the offer is ours, the user has to cancel.
  if (decline && (t->outgoing || (stage != Stage::kOfferWaiting && stage != Stage::kResumeAsked)))
    return say(d, event_text(ev::kNotAnOffer, id, id));
  if (decline) tell_peer(d, *t, event_text(ev::kPeerDeclined, quoted_name(t->name)));
  if (!decline && t->outgoing && stage != Stage::kSending)
    tell_peer(d, *t, event_text(ev::kPeerWithdrew, quoted_name(t->name)));
  // a receive that waits for the sender's VERSION holds its part, which no helper will settle
  const std::string fate = stage == Stage::kVersionAwaited ? part_fate(d, *t) : "";
  end_transfer(d, *t, event_text(decline ? ev::kDeclined : ev::kCancelled) + fate);
}

void on_command(Daemon& d, std::string_view line) {
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  Parsed<Command> parsed = parse_command(line);
  if (!parsed) return say(d, event_text(ev::kError, parsed.error));
  const Command& command = *parsed.value;
  switch (command.kind) {
    case Command::Kind::kSend:
      return send_file(d, command.nick, command.path, command.family, command.passive);
    case Command::Kind::kList:
      return list(d);
    case Command::Kind::kAccept:
      return accept(d, command.id, command.name, command.ack64);
    case Command::Kind::kDecline:
      return decline_or_cancel(d, command.id, true);
    case Command::Kind::kCancel:
      return decline_or_cancel(d, command.id, false);
    case Command::Kind::kPing:
      return ping(d, command.nick);
    case Command::Kind::kAutoAccept:
      // Changed in place in the daemon's options, so the answer shows the list as it stands after
      // the change, in the words that list opens with.
      change_accept_list(command.name, &d.options.accept_all, &d.options.accept_nicks);
      return say(d, accept_list_text(d.options.accept_all, d.options.accept_nicks));
    case Command::Kind::kResume:
      ask_to_resume(d, command.id);
      return;
    case Command::Kind::kForget:
      return forget_requests(d, command.nick);
  }
}

}  // namespace

void read_commands(Daemon& d) {
  char piece[kReadPiece];
  for (;;) {
    // Reads until nothing is left, so the descriptor has to be non-blocking: on a blocking one
    // with a writer still open, the last read would hold up the whole daemon. End of file and
    // errors leave the loop the same way.
    ssize_t n = read(d.commands, piece, sizeof piece);
    if (n <= 0) break;
    d.command_reader.feed(std::string_view(piece, static_cast<std::size_t>(n)),
                          [&](std::string_view line) { on_command(d, line); });
  }
  if (unsigned dropped = d.command_reader.take_dropped())
    say(d, event_text(ev::kLongCommands, dropped, kMaxLineBytes));
}

}  // namespace iidcc
