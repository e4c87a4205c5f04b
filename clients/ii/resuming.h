// Resume both ways: our RESUME of an offer whose part is kept and the peer's ACCEPT of it, and
// the peer's RESUME of our offer, answered by an xferout that sends from its position.
#pragma once

#include <string>

#include "ctcp.h"
#include "daemon.h"

namespace iidcc {

// the user's "resume ID", or an offer of a kept part taken up by itself; false, with a line that
// says why, when the RESUME did not go out and the offer waits as it was
bool ask_to_resume(Daemon& d, unsigned id);
// the peer's answer to our RESUME; a position below the part's size cuts the part there
void on_accept(Daemon& d, const std::string& folder, const Resume& accept);
// a peer asks to resume one of our offers: the waiting xferout ends, and one that sends from the
// position listens on the same port; the ACCEPT goes out once it listens
void on_resume(Daemon& d, const std::string& folder, const Resume& resume);

}  // namespace iidcc
