// The daemon's side of the transfer table: an event fed to a transfer moves it as the table says,
// and the actions of that step are carried out here, in the table's order.
#pragma once

#include <string>

#include "daemon.h"
#include "transfer_life.h"

namespace iidcc {

// Moves `t` by `event`; `words` are the end's words (kEnd, kStartFailed, kStop). The transfer may
// be forgotten: `t` is not to be used after a step that can end it.
void feed(Daemon& d, Transfer& t, Event event, const std::string& words = "");
// our side ends the transfer: at once, or once its helper is gone
inline void end_transfer(Daemon& d, Transfer& t, const std::string& words) {
  feed(d, t, Event::kEnd, words);
}

}  // namespace iidcc
