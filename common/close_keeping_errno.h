// Closing a descriptor on the way out of a failed step, so that the caller reports the step's
// error and not close's. Header-only, so that programs share it without linking each other.
#pragma once

#include <errno.h>
#include <unistd.h>

namespace common {

// closes fd when it is open (below 0: nothing); keeps errno
inline void close_keeping_errno(int fd) {
  if (fd < 0) return;
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace common
