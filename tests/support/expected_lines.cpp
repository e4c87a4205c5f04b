/*
 * Produces the exact text that a run of either program should print, for tests to compare with its
 * output. Each function turns its numbers into text and passes the fields to filled, which puts
 * them into a format from status_lines.h. As the wording comes from those formats, changing one
 * changes the expectation too; the comparison covers which lines appear, their order and their
 * fields.
 */
#include "expected_lines.h"

#include <cstdio>
#include <initializer_list>
#include <stdexcept>

#include "status_lines.h"

namespace testing_support {

namespace {

namespace out = transfer::sender_lines;
namespace in = transfer::receiver_lines;

// the format with its conversions replaced by the fields in turn, each "\n" as the CR LF that
// leaves the program; the fields' own '%' and line ends stay as they are
std::string filled(const char* format, std::initializer_list<std::string> fields) {
  // For example "%d %s 100%%\n" with the fields 7 and bob gives "7 bob 100%\r\n".
  std::string line;
  auto field = fields.begin();
  for (const char* at = format; *at != '\0'; ++at) {
    if (*at == '\n') {
      line += "\r\n";
    } else if (*at != '%') {
      line += *at;
    } else if (*++at == '%') {
      line += '%';
    } else {
      // Understands one conversion letter with at most one l before it. In "%ld" the l is skipped
      // here and the loop steps past the d; a width, as in "%02d", would leave "2d" in the line.
      if (*at == 'l') ++at;
      if (field == fields.end()) throw std::logic_error(std::string("too few fields: ") + format);
      line += *field++;
    }
  }
  // Too few or too many fields throw, so a format that gains or loses a conversion stops the test
  // instead of yielding a wrong expectation.
  if (field != fields.end()) throw std::logic_error(std::string("too many fields: ") + format);
  return line;
}

// Six decimals, as %f gives: 10 becomes "10.000000" and 0.004 becomes "0.004000".
std::string real(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

}  // namespace

namespace xferout_line {

// The port comes first here, while the other sender lines start with the PID. filled checks only
// the number of fields, so swapped ones would go unnoticed.
std::string announcement(const std::string& port, const std::string& pid) {
  return filled(out::kAnnouncement.text, {port, pid});
}
std::string waiting(const std::string& pid, const std::string& peer) {
  return filled(out::kWaiting.text, {pid, peer});
}
std::string accept_failed(const std::string& pid, const std::string& path, const std::string& peer,
                          int error) {
  return filled(out::kAcceptFailed.text, {pid, path, peer, std::to_string(error)});
}
std::string connected(const std::string& pid, const std::string& peer) {
  return filled(out::kConnected.text, {pid, peer});
}
std::string cannot_read_file(const std::string& pid, const std::string& path,
                             const std::string& peer) {
  return filled(out::kCannotReadFile.text, {pid, path, peer});
}
// The number is printed as given, without a range check.
std::string progress(const std::string& pid, const std::string& peer, int percent) {
  return filled(out::kProgress.text, {pid, peer, std::to_string(percent)});
}
std::string write_error(const std::string& pid, const std::string& path, const std::string& peer) {
  return filled(out::kWriteError.text, {pid, path, peer});
}
std::string read_error(const std::string& pid, const std::string& path, const std::string& peer) {
  return filled(out::kReadError.text, {pid, path, peer});
}
std::string completed(const std::string& pid, const std::string& path, const std::string& peer,
                      double kbytes_per_second) {
  return filled(out::kCompleted.text, {pid, path, peer, real(kbytes_per_second)});
}

}  // namespace xferout_line

namespace xferin_line {

std::string announcement(const std::string& pid) {
  return filled(in::kAnnouncement.text, {pid});
}
// Port before PID, as in the sender's announcement; the receiver's own announcement has no port.
std::string listening(const std::string& port, const std::string& pid) {
  return filled(in::kListening.text, {port, pid});
}
std::string connection_failed(const std::string& pid, const std::string& path,
                              const std::string& peer, int error) {
  return filled(in::kConnectionFailed.text, {pid, path, peer, std::to_string(error)});
}
std::string connected(const std::string& pid, const std::string& peer) {
  return filled(in::kConnected.text, {pid, peer});
}
// The count is 64 bits wide, unlike the int of the sender's progress line.
std::string progress(const std::string& pid, const std::string& peer, std::uint64_t count) {
  return filled(in::kProgress.text, {pid, peer, std::to_string(count)});
}
std::string cannot_create(const std::string& pid, const std::string& path,
                          const std::string& peer) {
  return filled(in::kCannotCreate.text, {pid, path, peer});
}
std::string write_error_on_output(const std::string& pid, const std::string& path,
                                  const std::string& peer) {
  return filled(in::kWriteErrorOnOutput.text, {pid, path, peer});
}
std::string write_error_on_transfer(const std::string& pid, const std::string& path,
                                    const std::string& peer) {
  return filled(in::kWriteErrorOnTransfer.text, {pid, path, peer});
}
// The rate goes through real, so a test must pass a value that matches to six decimals.
std::string completed(const std::string& pid, const std::string& path, const std::string& peer,
                      double kbytes_per_second) {
  return filled(in::kCompleted.text, {pid, path, peer, real(kbytes_per_second)});
}

}  // namespace xferin_line

}  // namespace testing_support
