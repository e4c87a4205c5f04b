/*
 * Plain system calls that point standard descriptors at /dev/null, and a usage exit that still
 * writes to descriptor 2.
 */
#include "process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "exit_status.h"

namespace transfer {

void reserve_standard_descriptors() {
  const int saved = errno;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open returns the lowest free number, so with only 1 closed it returns 1 itself, and closing
    // that would empty the slot again.
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      ::close(opened);
    }
  }
  errno = saved;
}

void silence_standard_error() {
  const int saved = errno;
  const int null = open("/dev/null", O_WRONLY);
  if (null < 0) {
    ::close(STDERR_FILENO);
  } else if (null != STDERR_FILENO) {
    dup2(null, STDERR_FILENO);
    ::close(null);
  }
  errno = saved;
}

void exit_with_usage(const char* usage) {
  const ssize_t ignored = ::write(STDERR_FILENO, usage, std::strlen(usage));
  (void)ignored;
  std::exit(kExitUsage);
}

}  // namespace transfer
