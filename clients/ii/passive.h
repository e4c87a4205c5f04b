// The peers' answers to our passive offers: a DCC SEND that names where the peer listens, taken
// only from the nick the offer went to, with its token, name and size, and an address and port
// that a connection may go to.
#pragma once

#include <string>

#include "ctcp.h"
#include "daemon.h"

namespace iidcc {

// the DCC SEND is an answer rather than an offer: a port with a token is never an offer, and a
// port of 0 is one unless the token is that of our passive offer to this query
bool is_answer(const Daemon& d, const std::string& folder, const Reply& reply);
// xferout connects where the answer says, or the answer is refused with a line and the offer
// goes on as it was
void on_answer(Daemon& d, const std::string& folder, const Reply& reply);

}  // namespace iidcc
