// Lag pings: the user's "ping NICK" timed with lagclock, the peer's answer matched by its
// payload, and the peers' PINGs answered when --answer-ping is given.
#pragma once

#include <string>
#include <string_view>

#include "children.h"
#include "daemon.h"

namespace iidcc {

inline constexpr int kPingAnswerSeconds = 30;  // a ping with no answer by then is reported

void ping(Daemon& d, const std::string& nick);
void on_ping_request(Daemon& d, const std::string& sender, const std::string& payload);
void on_ping_reply(Daemon& d, const std::string& folder, const std::string& payload);
// the one line lagclock prints: the time to send, or the lag once the answer came
void on_clock_line(Daemon& d, const Job& job, std::string_view line);
// the server says there is no such nick: its ping is over
void forget_ping(Daemon& d, const std::string& nick);
void expire_pings(Daemon& d, std::int64_t now);

}  // namespace iidcc
