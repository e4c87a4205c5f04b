#include "routing.h"

#include <optional>
#include <vector>

#include "ctcp.h"
#include "events.h"
#include "ii_messages.h"
#include "incoming.h"
#include "life.h"
#include "passive.h"
#include "peer_talk.h"
#include "pings.h"
#include "requests.h"
#include "resuming.h"
#include "wide_counts.h"

namespace iidcc {

namespace {

bool same_nick(std::string_view a, std::string_view b) {
  return ii_folder_name(a) == ii_folder_name(b);
}

// ii writes the server's replies without their numbers: "NICK No such nick/channel" is a 401
void on_server_line(Daemon& d, std::string_view text) {
  std::optional<std::string> nick = no_such_nick(text);
  if (!nick) return;
  std::vector<unsigned> offered;
  for (const auto& [id, t] : d.transfers) {
    const Stage stage = t.life.stage;
    if (t.outgoing && same_nick(t.nick, *nick) && stage != Stage::kSending &&
        stage != Stage::kEnding)
      offered.push_back(id);
  }
  for (unsigned id : offered)
    end_transfer(d, d.transfers.at(id),
                 event_text(ev::kWithdrawn, event_text(ev::kWithdrawnNoNick, *nick)));
  forget_ping(d, *nick);
}

}  // namespace

void on_out_line(Daemon& d, const std::string& folder, std::string_view raw) {
  std::optional<OutLine> line = parse_out_line(raw);
  if (!line) return;
  if (folder.empty()) return on_server_line(d, line->text);
  // what the user wrote into the query's FIFO, or iidcc's own words sent through ii
  if (same_nick(line->sender, d.options.nick)) return on_own_line(d, folder, line->text);
  std::optional<std::string_view> ctcp = ctcp_body(line->text);
  if (!ctcp) return;
  if (line->sender.empty()) {  // a NOTICE: only the folder says who sent it
    if (std::optional<std::string> payload = parse_ping(*ctcp)) on_ping_reply(d, folder, *payload);
    if (std::optional<std::string> version = parse_version_reply(*ctcp))
      on_version_reply(d, folder, *version);
    return;
  }
  if (ii_folder_name(line->sender) != folder) return;  // a query is only its partner's
  if (is_dcc_send(*ctcp)) {
    const std::optional<Reply> reply = parse_dcc_reply(*ctcp);
    if (reply && is_answer(d, *reply)) return on_answer(d, folder, *reply);
    on_offer(d, folder, line->sender, *ctcp);
  } else if (std::optional<Resume> resume = parse_dcc_resume(*ctcp)) {
    on_resume(d, folder, *resume);
  } else if (std::optional<Resume> accepted = parse_dcc_accept(*ctcp)) {
    on_accept(d, folder, *accepted);
  } else if (std::optional<std::string> payload = parse_ping(*ctcp)) {
    on_ping_request(d, line->sender, *payload);
  }
}

}  // namespace iidcc
