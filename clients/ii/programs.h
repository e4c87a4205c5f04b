// The programs iidcc runs: where each is found, and how one is started as a child. Each call
// returns -1 (or "") and keeps errno.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace iidcc {

// starts program with args (args[0] is the name it sees), standard input on /dev/null and
// standard output on a pipe whose non-blocking read end goes to *out; the child's signal
// dispositions are the defaults, and it is killed when iidcc ends, however that happens. With in,
// standard input is a pipe whose write end goes to *in. With environment ("NAME=VALUE"), that is
// the child's environment; else iidcc's own. Returns the PID, or -1 with errno (also when the
// program could not be run). The caller owns the PID: it alone waits on it.
pid_t spawn_child(const std::string& program, const std::vector<std::string>& args, int* out,
                  int* in = nullptr, const std::vector<std::string>* environment = nullptr);
// the folder of this program's own executable, or "" when it cannot be known
std::string own_folder();
// program in dir when given, else beside this executable, else the bare name (looked up in PATH)
std::string helper_path(const std::string& dir, const std::string& program);

}  // namespace iidcc
