// The files, folders and FIFOs that iidcc makes, writes and reads, behind a thin layer: each call
// returns -1 (or false, or "") and keeps errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace iidcc {

inline constexpr int kFifoRetryMs = 1000, kFifoRetryPauseMs = 10;
// one write() of the whole line to the FIFO at path, opened without blocking; tried again for
// retry_ms while the FIFO has no reader or no room (ii reopens it after each writer), then -1
int write_fifo_line(const std::string& path, const std::string& line, int retry_ms = kFifoRetryMs);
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

// the bytes that an unprivileged writer may still store on the file system of path (statvfs)
int free_bytes(const std::string& path, std::uint64_t* bytes);

// path as it reads from the current folder: unchanged when absolute
std::string absolute_path(const std::string& path);
// the last max_bytes of the file at path, from the first whole line in them; "" when unreadable
std::string read_tail(const std::string& path, std::size_t max_bytes);

}  // namespace iidcc
