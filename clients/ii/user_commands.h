// The user's commands from ~dcc/in, read line by line and carried out.
#pragma once

#include "daemon.h"

namespace iidcc {

// after the command FIFO polled readable: every whole line that has come
void read_commands(Daemon& d);

}  // namespace iidcc
