// The peers' answers to our passive offers: a DCC SEND that names where the peer listens, taken
// only from the nick the offer went to, with its token, name and size, and an address and port
// that a connection may go to.
#pragma once

#include <string>

#include "ctcp.h"
#include "daemon.h"

namespace iidcc {

// the DCC SEND is an answer rather than an offer: it carries a token of ours (unpredictable: an
// offer's last number is not one by chance), or a quoted name, a port and a token, which no offer
// is; an unquoted name with a number for its last word is still read as an offer
bool is_answer(const Daemon& d, const Reply& reply);
// xferout connects where the answer says, or the answer is refused with a line and the offer
// goes on as it was
void on_answer(Daemon& d, const std::string& folder, const Reply& reply);

}  // namespace iidcc
