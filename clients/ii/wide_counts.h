// The width of xferin's counts for an offer of 4 GiB or more, on the daemon's side: the CTCP
// VERSION asked of the sender, its answer, and the receive that waits for it a short time.
#pragma once

#include <cstdint>
#include <string>

#include "ack_width.h"
#include "daemon.h"

namespace iidcc {

// a new offer of 4 GiB or more whose width the user has not set: its sender asked for VERSION
void ask_version(Daemon& d, Transfer& t);
// the receive must wait for the sender's VERSION: asked, not in, and not yet overdue
bool awaits_version(const Daemon& d, const Transfer& t);
// a VERSION reply in the query of `folder` (hostile text, read by parse_version_reply)
void on_version_reply(Daemon& d, const std::string& folder, const std::string& version);
// receives whose VERSION did not come in time start with 4-byte counts
void settle_version_waits(Daemon& d, std::int64_t now);
// the width for the transfer's receive, and the line that says why (none under 4 GiB)
AckWidth choose_width(Daemon& d, const Transfer& t);

}  // namespace iidcc
