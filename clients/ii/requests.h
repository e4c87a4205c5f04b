// The user's XDCC requests on the daemon's side: read from the user's own lines in a bot's
// query, listed, forgotten, expired, and answered by the bot's offers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "daemon.h"

namespace iidcc {

// a line that ii wrote for the user in the query of `folder`: a request or a cancel, or nothing
void on_own_line(Daemon& d, const std::string& folder, std::string_view text);
// the command "forget NICK"
void forget_requests(Daemon& d, const std::string& nick);
// one line per request that stands, for list
void list_requests(Daemon& d);
// requests whose time is up, dropped with a line each
void expire_requests(Daemon& d, std::int64_t now);
// an offer from its query would be taken by a request that stands
bool request_stands(const Daemon& d, const std::string& folder);
// the offer taken by the oldest request to its sender, counted down, and the line that says so
void answer_request(Daemon& d, const Transfer& t);

}  // namespace iidcc
