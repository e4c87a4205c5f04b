// ii's out lines routed to what they are: a peer's offer, RESUME, ACCEPT or PING in its query, a
// PING's answer, and the server's replies in its own out file.
#pragma once

#include <string>
#include <string_view>

#include "daemon.h"

namespace iidcc {

// one new line of the out file of `folder` ("" for the server's)
void on_out_line(Daemon& d, const std::string& folder, std::string_view raw);

}  // namespace iidcc
