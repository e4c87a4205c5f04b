// One iidcc per ii: a lock file beside iidcc's FIFO, held for the whole run and let go by the
// kernel however the run ends, with the holder's process ID in it for the one who is refused.
#pragma once

#include <sys/types.h>

#include <string>

namespace iidcc {

// takes the lock at path (made with mode 0600) and writes our process ID into it; returns the
// descriptor to keep open, or -1 with errno (EWOULDBLOCK: held, and *holder its process ID, 0 when
// it cannot be read)
int take_instance_lock(const std::string& path, pid_t* holder);

}  // namespace iidcc
