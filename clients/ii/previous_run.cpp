/*
 * Rebuilds, from the status lines of an earlier run, the transfers that no line shows as ended,
 * and words the closing event for such a transfer. Each line is split into id, nick, name and
 * event, and the event's entry in kEventMeanings decides whether the transfer's record is updated,
 * erased or left alone. Lines are applied in order, so later ones override earlier ones and the
 * text must be oldest first.
 */
#include "previous_run.h"

#include <algorithm>
#include <map>
#include <optional>

#include "address_policy.h"
#include "events.h"
#include "ipv6_address.h"
#include "status_format.h"
#include "text.h"

namespace iidcc {

namespace {

struct TransferLine {
  std::int64_t epoch;
  unsigned id;
  std::string nick, name, event;
};

// "EPOCH #ID NICK "NAME" EVENT", the name with '\' escapes
std::optional<TransferLine> parse_transfer_line(std::string_view line) {
  const auto [epoch, after_epoch] = first_word(line);
  if (!count_or_none(epoch) || !after_epoch.starts_with('#')) return std::nullopt;
  const auto [id_text, after_id] = first_word(after_epoch.substr(1));
  const auto id = count_or_none(id_text);
  // The upper bound keeps the cast to unsigned below from wrapping: 4294967297 would become 1 and
  // change another transfer's record.
  if (!id || *id == 0 || *id > 0xFFFFFFFFu) return std::nullopt;
  const auto [nick, after_nick] = first_word(after_id);
  if (nick.empty() || !after_nick.starts_with('"')) return std::nullopt;
  // Starts past the opening quote and steps over a backslash together with the character after it,
  // so an escaped quote does not end the name: in "a\"b" it visits 1, 2, 4 and stops at 5.
  std::size_t at = 1;
  while (at < after_nick.size() && after_nick[at] != '"') at += after_nick[at] == '\\' ? 2u : 1u;
  if (at >= after_nick.size()) return std::nullopt;
  return TransferLine{static_cast<std::int64_t>(*count_or_none(epoch)), static_cast<unsigned>(*id),
                      std::string(nick), std::string(after_nick.substr(0, at + 1)),
                      std::string(trim_blanks(after_nick.substr(at + 1)))};
}

// "offer: SIZE bytes from ADDRESS port PORT", the address dotted or IPv6 text: what was offered
// and where it points
void read_offer(const std::string_view* fields, LeftOpen* left) {
  left->size = count_or_none(fields[0]).value_or(0);
  const auto address = parse_ipv4(fields[1]);
  const Parsed<Ipv6> address6 = parse_ipv6(fields[1]);
  const auto port = count_or_none(fields[2]);
  // Returns before any of the three is written, so the address and port change together or not at
  // all; the size above is kept either way.
  if ((!address && !address6) || !port || *port == 0 || *port > 65535) return;
  left->address = address.value_or(0);
  left->address6 = address6.value;
  left->port = static_cast<std::uint16_t>(*port);
}

}  // namespace

PreviousRun read_previous_run(std::string_view status_lines) {
  PreviousRun run;
  std::map<unsigned, LeftOpen> open;
  while (!status_lines.empty()) {
    const auto end = std::min(status_lines.find('\n'), status_lines.size());
    const auto parsed = parse_transfer_line(status_lines.substr(0, end));
    // A last line without a newline has end equal to the size, so the clamp keeps remove_prefix
    // within the view.
    status_lines.remove_prefix(std::min(end + 1, status_lines.size()));
    if (!parsed) continue;
    // Counted before the event is looked up, so ids of refused and ended transfers raise last_id
    // too.
    run.last_id = std::max(run.last_id, parsed->id);
    std::string_view fields[transfer::kMaxFields];
    const EventMeaning* meaning = nullptr;
    // The first format that matches wins, so table order matters where two fit the same event.
    for (const EventMeaning& candidate : kEventMeanings) {
      if (transfer::match_status(candidate.format, parsed->event, fields) >= 0) {
        meaning = &candidate;
        break;
      }
    }
    // a refusal, a listing or an event unknown here leaves its transfer as it was
    if (meaning == nullptr || meaning->left == Left::kNothing) continue;
    if (meaning->left == Left::kEnded) {
      open.erase(parsed->id);
      continue;
    }
    // Creates the record at the id's first sight, otherwise keeps what this event does not
    // mention, such as the size from an earlier offer.
    LeftOpen& left = open[parsed->id];
    left.id = parsed->id;
    left.nick = parsed->nick;
    left.name = parsed->name;
    const std::string_view format = meaning->format;
    switch (meaning->left) {
      case Left::kWaiting:
        left.stage = LeftOpen::Stage::kWaiting;
        left.incoming = true;
        if (format == ev::kOffer.text) {
          left.offered_at = parsed->epoch;
          read_offer(fields, &left);
        }
        break;
      case Left::kAskedResume:  // our RESUME unanswered: the offer still waits
        left.stage = LeftOpen::Stage::kWaiting;
        break;
      case Left::kResumedOnto:
      case Left::kStoringOnto:
        left.stage = LeftOpen::Stage::kRunning;
        left.incoming = true;
        // The part is the second field of a resumed event but the first of a storing one.
        left.part = std::string(fields[meaning->left == Left::kResumedOnto ? 1 : 0]);
        break;
      case Left::kOffered:
        left.stage = LeftOpen::Stage::kOffered;
        left.incoming = false;
        if (format == ev::kOffered.text || format == ev::kOfferedFrom.text)
          left.size = count_or_none(fields[0]).value_or(0);
        break;
      case Left::kSending:
        left.stage = LeftOpen::Stage::kRunning;
        left.incoming = false;
        break;
      case Left::kRunning:
        left.stage = LeftOpen::Stage::kRunning;
        break;
      case Left::kNothing:
      case Left::kEnded:
        break;
    }
  }
  // The map yields the records in ascending id order.
  for (auto& [id, left] : open) run.left_open.push_back(std::move(left));
  return run;
}

std::string left_open_event(const LeftOpen& left) {
  switch (left.stage) {
    case LeftOpen::Stage::kWaiting:
      return "dropped: the offer was waiting when iidcc last stopped; " + left.nick +
             " must offer it again";
    case LeftOpen::Stage::kOffered:
      return "dropped: our offer was open when iidcc last stopped; send it again";
    case LeftOpen::Stage::kRunning:
      break;
  }
  return "failed: iidcc stopped while it ran";
}

}  // namespace iidcc
