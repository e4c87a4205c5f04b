// The helpers' lines turned into events of their transfer, and the end of a run worked out from
// the helper's last word and exit.
#pragma once

#include <string>
#include <string_view>

#include "children.h"
#include "daemon.h"

namespace iidcc {

void on_child_line(Daemon& d, const Job& job, std::string_view line, bool first);
// the child has exited and all it printed has been read
void on_child_finished(Daemon& d, const Children::Finished& done);
// one rule for every end: completed, or the reason in plain words and, for a file coming in,
// what became of its part file
std::string conclusion(Daemon& d, Transfer& t);

}  // namespace iidcc
