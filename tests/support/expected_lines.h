// The status lines of xferout and xferin as a chat client reads them, one builder per line, made
// from the programs' own format table (transfer/status_lines.h) with CR LF line ends. The
// wording itself is pinned letter by letter once, in transfer_unit_test, so that a test built on
// these still fails when a line changes.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

namespace xferout_line {
std::string announcement(const std::string& port, const std::string& pid);
std::string waiting(const std::string& pid, const std::string& peer);
std::string accept_failed(const std::string& pid, const std::string& path, const std::string& peer,
                          int error);
std::string connected(const std::string& pid, const std::string& peer);
std::string cannot_read_file(const std::string& pid, const std::string& path,
                             const std::string& peer);
std::string progress(const std::string& pid, const std::string& peer, int percent);
std::string write_error(const std::string& pid, const std::string& path, const std::string& peer);
std::string read_error(const std::string& pid, const std::string& path, const std::string& peer);
// the last line, without a line end
std::string completed(const std::string& pid, const std::string& path, const std::string& peer,
                      double kbytes_per_second);
}  // namespace xferout_line

namespace xferin_line {
std::string announcement(const std::string& pid);
// with XFERIN_LISTEN: xferout's form, the port first
std::string listening(const std::string& port, const std::string& pid);
std::string connection_failed(const std::string& pid, const std::string& path,
                              const std::string& peer, int error);
std::string connected(const std::string& pid, const std::string& peer);
std::string progress(const std::string& pid, const std::string& peer, std::uint64_t count);
std::string cannot_create(const std::string& pid, const std::string& path, const std::string& peer);
std::string write_error_on_output(const std::string& pid, const std::string& path,
                                  const std::string& peer);
std::string write_error_on_transfer(const std::string& pid, const std::string& path,
                                    const std::string& peer);
std::string completed(const std::string& pid, const std::string& path, const std::string& peer,
                      double kbytes_per_second);
}  // namespace xferin_line

}  // namespace testing_support
