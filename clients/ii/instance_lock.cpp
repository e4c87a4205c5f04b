#include "instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "close_keeping_errno.h"

namespace iidcc {

int take_instance_lock(const std::string& path, pid_t* holder) {
  *holder = 0;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // flock, not fcntl: it belongs to the open file, so the helpers never hold it after exec
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int saved = errno;
    char text[24] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n > 0) *holder = static_cast<pid_t>(strtol(text, nullptr, 10));
    errno = saved;
    common::close_keeping_errno(fd);
    return -1;
  }
  char text[24];
  int length = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(length), 0) != length) {
    common::close_keeping_errno(fd);
    return -1;
  }
  return fd;
}

}  // namespace iidcc
