/* peak_rss PROGRAM ARGS...: runs PROGRAM and writes its peak resident set (KiB) and CPU seconds
 * to standard error. Static and tiny, because a child's peak counts the memory of whatever
 * process it was forked from: started from Python, every program would read as Python's size. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const pid_t child = vfork();
  if (child == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) return 126;
  const long micros = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L +
                      usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  const long system_micros = usage.ru_stime.tv_sec * 1000000L + usage.ru_stime.tv_usec;
  fprintf(stderr, "peak_rss_kib %ld cpu_us %ld system_us %ld\n", usage.ru_maxrss, micros,
          system_micros);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
