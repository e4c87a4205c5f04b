// iidcc's folders under PREFIX/HOST: ~dcc with its lock, its command FIFO and status file, and
// the downloads folder.
#pragma once

#include "daemon.h"

namespace iidcc {

// makes the folders, takes the lock before anything else is touched, opens the command FIFO; a
// failure is told on standard error: false
bool open_folders(Daemon& d);

}  // namespace iidcc
