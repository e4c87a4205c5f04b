// Where iidcc's words go: its status file, the peer's query as ii shows it, the peer itself in a
// NOTICE, and ii's FIFO for what goes to the server.
#pragma once

#include <cstdint>
#include <string>

#include "daemon.h"
#include "outside_text.h"

namespace iidcc {

// one line into ~dcc/out
void say(Daemon& d, const std::string& text);
// "#ID NICK "NAME" EVENT"
void say_transfer(Daemon& d, const Transfer& t, const std::string& event);
// into the conversation with the peer, the way ii shows its own notices there
void tell_partner(Daemon& d, const Transfer& t, const std::string& text);
// the peer itself, in a plain NOTICE that no client acts on; unless --no-notices, and never so
// often that ii is thrown off the server; false when it did not go out
bool tell_peer(Daemon& d, const Transfer& t, const std::string& text);
// a line through ii's FIFO; false, with an error line naming `what`, when it cannot go
bool tell_ii(Daemon& d, const Parsed<std::string>& line, const std::string& what);
// the commands that answer an offer, and where to write them
std::string answers(const Daemon& d, const Transfer& t, std::int64_t seconds);

}  // namespace iidcc
