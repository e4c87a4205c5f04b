#include "previous_run.h"

#include <algorithm>
#include <map>
#include <optional>

#include "address_policy.h"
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
  if (!id || *id == 0 || *id > 0xFFFFFFFFu) return std::nullopt;
  const auto [nick, after_nick] = first_word(after_id);
  if (nick.empty() || !after_nick.starts_with('"')) return std::nullopt;
  std::size_t at = 1;
  while (at < after_nick.size() && after_nick[at] != '"') at += after_nick[at] == '\\' ? 2u : 1u;
  if (at >= after_nick.size()) return std::nullopt;
  return TransferLine{static_cast<std::int64_t>(*count_or_none(epoch)), static_cast<unsigned>(*id),
                      std::string(nick), std::string(after_nick.substr(0, at + 1)),
                      std::string(trim_blanks(after_nick.substr(at + 1)))};
}

// "offer: SIZE bytes from A.B.C.D port PORT": where the offer points
void read_offer(std::string_view event, LeftOpen* left) {
  const auto fields = split_blanks(event);
  if (fields.size() != 7 || fields[2] != "bytes" || fields[3] != "from" || fields[5] != "port")
    return;
  const auto address = parse_ipv4(fields[4]);
  const auto port = count_or_none(fields[6]);
  if (!address || !port || *port == 0 || *port > 65535) return;
  left->address = *address;
  left->port = static_cast<std::uint16_t>(*port);
}

// the size in "offer: SIZE bytes ..." and "offered: SIZE bytes ..."
std::uint64_t size_in(std::string_view event) {
  const auto fields = split_blanks(event);
  if (fields.size() < 2) return 0;
  return count_or_none(fields[1]).value_or(0);
}

}  // namespace

PreviousRun read_previous_run(std::string_view status_lines) {
  PreviousRun run;
  std::map<unsigned, LeftOpen> open;
  while (!status_lines.empty()) {
    const auto end = std::min(status_lines.find('\n'), status_lines.size());
    const auto parsed = parse_transfer_line(status_lines.substr(0, end));
    status_lines.remove_prefix(std::min(end + 1, status_lines.size()));
    if (!parsed) continue;
    run.last_id = std::max(run.last_id, parsed->id);
    std::string_view event = parsed->event;
    // an offer refused never opened; a RESUME or ACCEPT refused leaves its transfer as it was
    if (event.starts_with("refused: ")) continue;
    LeftOpen& left = open[parsed->id];
    left.id = parsed->id;
    left.nick = parsed->nick;
    left.name = parsed->name;
    if (event.starts_with("offer: ") || event.starts_with("waiting")) {
      left.stage = LeftOpen::Stage::kWaiting;
      left.incoming = true;
      if (event.starts_with("offer: ")) {
        left.size = size_in(event);
        left.offered_at = parsed->epoch;
        read_offer(event, &left);
      }
    } else if (event.starts_with("resuming: asked ")) {
      left.stage = LeftOpen::Stage::kWaiting;  // our RESUME unanswered: the offer still waits
    } else if (consume(&event, "resumed: going on from byte ")) {
      left.stage = LeftOpen::Stage::kRunning;
      left.incoming = true;
      const auto of = event.find(" of ");
      if (of != std::string_view::npos) left.part = std::string(event.substr(of + 4));
    } else if (event.starts_with("offered: ") || event.starts_with("resuming: sending ")) {
      left.stage = LeftOpen::Stage::kOffered;
      left.incoming = false;
      if (event.starts_with("offered: ")) left.size = size_in(event);
    } else if (consume(&event, "accepted: storing as ")) {
      left.stage = LeftOpen::Stage::kRunning;
      left.incoming = true;
      left.part = std::string(event);
    } else if (event.starts_with("connected: ") || event.starts_with("progress: ") ||
               event.starts_with("note: ")) {
      left.stage = LeftOpen::Stage::kRunning;
      if (event == "connected: sending") left.incoming = false;
    } else {
      open.erase(parsed->id);
    }
  }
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
