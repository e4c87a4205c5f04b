// The system calls of iidcc behind a thin layer: each returns -1 (or false) and keeps errno.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace iidcc {

// starts program with args (args[0] is the name it sees), standard input on /dev/null and
// standard output on a pipe whose non-blocking read end goes to *out; the child's signal
// dispositions are the defaults, and it is killed when iidcc ends, however that happens. With in,
// standard input is a pipe whose write end goes to *in. With environment ("NAME=VALUE"), that is
// the child's environment; else iidcc's own. Returns the PID, or -1 with errno (also when the
// program could not be run).
pid_t spawn_child(const std::string& program, const std::vector<std::string>& args, int* out,
                  int* in = nullptr, const std::vector<std::string>* environment = nullptr);
// the folder of this program's own executable, or "" when it cannot be known
std::string own_folder();
// program in dir when given, else beside this executable, else the bare name (looked up in PATH)
std::string helper_path(const std::string& dir, const std::string& program);
// the local IPv4 address (host order) of a route to host: a UDP connect, no packet sent
std::optional<std::uint32_t> local_address_towards(const std::string& host);
// one write() of the whole line to the FIFO at path, opened without blocking (ii not reading: -1)
int write_fifo_line(const std::string& path, const std::string& line);
// one O_APPEND write of the whole line to the file at path, created with mode 0600 if missing
int append_line(const std::string& path, const std::string& line);
// makes a folder with mode 0700 unless there is one; -1 when path is something else
int make_folder(const std::string& path);
// makes a FIFO with mode 0600 unless there is one, and sets that mode; -1 when it is no FIFO
int make_fifo(const std::string& path);
bool exists(const std::string& path);  // lstat succeeds: a dangling link counts as taken
// creates an empty file that did not exist, mode 0600: a name reserved against other transfers
int reserve_file(const std::string& path);
// renames without replacing anything: -1 with EEXIST when to is taken
int rename_no_replace(const std::string& from, const std::string& to);

// path as it reads from the current folder: unchanged when absolute
std::string absolute_path(const std::string& path);
inline constexpr std::size_t kMaxPartFilesNamed = 100;
// the regular files in dir whose names end ".part", with their sizes; kMaxPartFilesNamed at most
std::vector<std::pair<std::string, std::uint64_t>> part_files(const std::string& dir);
// the last max_bytes of the file at path, from the first whole line in them; "" when unreadable
std::string read_tail(const std::string& path, std::size_t max_bytes);

}  // namespace iidcc
