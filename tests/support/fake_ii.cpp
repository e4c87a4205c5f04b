/*
 * Plays ii's part towards one iidcc child: the constructor lays out the folders and the FIFO,
 * start() runs the child, and other methods append to out files, send commands or read back what
 * came. No thread works in the background: the FIFO is emptied into fifo_lines_ when a method
 * looks at it, and ~dcc/out is read anew at every look. start() marks how far both had got, so
 * status() and fifo() show the latest run alone. The wait_ methods share one polling loop,
 * wait_for().
 */
#include "fake_ii.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace testing_support {

namespace {

// Makes one level, so parents come first. A folder that exists is fine, since the methods that
// write to a query call this before every line.
void make_folder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + path);
}

// one write, as ii writes a line, so that iidcc never reads half of one
void append(const std::string& path, const std::string& line) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open " + path);
  const ssize_t n = write(fd, line.data(), line.size());
  close(fd);
  if (n != static_cast<ssize_t>(line.size())) throw std::runtime_error("write " + path);
}

std::string now_text() {
  return std::to_string(time(nullptr));
}

// without the leading "EPOCH ", and with the rate, which no test can know, as "RATE"
std::string without_time(const std::string& line) {
  // Timed means nothing but digits before the first blank: in "1700000000 #1 x" the blank and the
  // first other character are both at 10, so "#1 x" is left. In "#1 x" they are at 2 and 0, and
  // the line stays whole.
  const std::size_t blank = line.find(' ');
  const bool timed =
      blank != std::string::npos && blank > 0 && line.find_first_not_of("0123456789") == blank;
  static const std::regex rate("[0-9]+\\.[0-9]+ Kbytes/sec");
  return std::regex_replace(timed ? line.substr(blank + 1) : line, rate, "RATE Kbytes/sec");
}

std::vector<std::string> lines_without_time(const std::string& path) {
  std::vector<std::string> lines;
  for (const std::string& line : split_lines(read_file(path))) {
    if (line.back() != '\n') break;  // not written whole yet
    lines.push_back(without_time(line.substr(0, line.size() - 1)));
  }
  return lines;
}

std::string listed(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text.empty() ? "  (none)\n" : text;
}

}  // namespace

std::chrono::milliseconds scaled(std::chrono::milliseconds deadline) {
  const char* wrapper = std::getenv("DCC_PROGRAM_WRAPPER");
  // An empty variable counts as unset. With a wrapper a deadline of 10 s becomes 100 s.
  return wrapper != nullptr && *wrapper != '\0' ? deadline * 10 : deadline;
}

std::string ii_folder(const std::string& nick) {
  std::string folder = nick;
  // Works byte by byte on ASCII alone, so a letter of two bytes in UTF-8 becomes two underscores.
  for (char& c : folder) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    else if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') &&
             std::string_view(".#&+!-").find(c) == std::string_view::npos)
      c = '_';
  }
  return folder;
}

FakeIi::FakeIi() : host_dir_(dir_.path("irc/") + kHost) {
  make_folder(dir_.path("irc"));
  make_folder(host_dir_);
  make_folder(dcc_dir());
  make_folder(downloads());
  make_folder(dir_.path("files"));
  if (mkfifo(fifo_path().c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo_path());
  open_fifo();
}

void FakeIi::open_fifo() {
  if (fifo_ >= 0) return;
  // a writer of our own keeps the reader from seeing the end each time iidcc closes its own
  fifo_ = open(fifo_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Opened second, because a non-blocking open for writing fails with ENXIO while the FIFO has no
  // reader.
  fifo_writer_ = open(fifo_path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fifo_ < 0 || fifo_writer_ < 0) throw std::runtime_error("open " + fifo_path());
}

void FakeIi::shut_fifo() {
  read_fifo(std::chrono::milliseconds(0));  // what is in it is read, as ii reads it before
  close(fifo_writer_);
  close(fifo_);
  // -1 makes read_fifo() return at once and lets open_fifo() open again. A half line still pending
  // is dropped, while whole lines stay in fifo_lines_.
  fifo_ = fifo_writer_ = -1;
  fifo_pending_.clear();
}

FakeIi::~FakeIi() {
  iidcc_.reset();  // SIGKILL, reaped, if a test left it running
  close(fifo_);
  close(fifo_writer_);
}

void FakeIi::start(const std::vector<std::string>& options, const ChildOptions& child) {
  if (iidcc_) fail("start: iidcc runs already");
  // Both marks are taken before the child exists, so none of its lines can be counted as old. The
  // FIFO is drained before its mark is set, so that whole lines left by an earlier run are.
  status_mark_ = lines_without_time(dcc_dir() + "/out").size();
  read_fifo(std::chrono::milliseconds(0));
  fifo_mark_ = fifo_lines_.size();
  std::vector<std::string> args = {"-i",  dir_.path("irc"), "-s",  kHost,       "-n",
                                   kNick, "--map",          "off", "--helpers", DCC_HELPERS_DIR};
  args.insert(args.end(), options.begin(), options.end());
  ended_.reset();
  errors_.clear();
  iidcc_ = std::make_unique<ChildProcess>(IIDCC_PATH, args, child);
  wait_status(std::regex("started for alice on .*"));
}

// Shared by kill() and stop(). The result and the standard error are saved before the child object
// goes, since errors() and fail() use them later.
ExitResult FakeIi::reap(int signal_number) {
  if (!iidcc_) fail("iidcc is not running");
  ::kill(iidcc_->pid(), signal_number);
  ended_ = iidcc_->wait(scaled(std::chrono::seconds(10)));
  errors_ = iidcc_->read_stderr();
  iidcc_.reset();
  return *ended_;
}

void FakeIi::kill() {
  reap(SIGKILL);
}

ExitResult FakeIi::stop() {
  return reap(SIGTERM);
}

// More than a question: the first call that finds iidcc ended drops the child object and keeps its
// result and standard error, as reap() does.
bool FakeIi::running() {
  if (!iidcc_) return false;
  const ExitResult now = iidcc_->wait(std::chrono::milliseconds(0));
  if (!now.exited && now.signal == 0) return true;
  ended_ = now;
  errors_ = iidcc_->read_stderr();
  iidcc_.reset();
  return false;
}

void FakeIi::peer_says(const std::string& nick, const std::string& text) {
  const std::string folder = host_dir_ + "/" + ii_folder(nick);
  make_folder(folder);
  append(folder + "/out", now_text() + " <" + nick + "> " + text + "\n");
}

void FakeIi::user_writes(const std::string& nick, const std::string& text) {
  const std::string folder = host_dir_ + "/" + ii_folder(nick);
  make_folder(folder);
  append(folder + "/out", now_text() + " <" + kNick + "> " + text + "\n");
}

void FakeIi::peer_ctcp(const std::string& nick, const std::string& body) {
  peer_says(nick, "\001" + body + "\001");
}

void FakeIi::peer_ctcp_reply(const std::string& nick, const std::string& body) {
  const std::string folder = host_dir_ + "/" + ii_folder(nick);
  make_folder(folder);
  append(folder + "/out", now_text() + " -!- \"\001" + body + "\001\")\n");
}

void FakeIi::peer_offers(const std::string& nick, const std::string& name, std::uint16_t port,
                         std::uint64_t size) {
  // The name goes out unquoted, so one with blanks needs its quotes from the caller.
  peer_ctcp(nick, "DCC SEND " + name + " " + std::to_string(kLoopback) + " " +
                      std::to_string(port) + " " + std::to_string(size));
}

void FakeIi::server_says(const std::string& text) {
  append(host_dir_ + "/out", now_text() + " " + text + "\n");
}

void FakeIi::command(const std::string& line) {
  const std::string path = dcc_dir() + "/in";
  // Without O_NONBLOCK this open would hang while nobody reads the FIFO; with it the test fails at
  // once.
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("command \"" + line + "\": nobody reads " + path);
  const std::string whole = line + "\n";
  const ssize_t n = write(fd, whole.data(), whole.size());
  close(fd);
  if (n != static_cast<ssize_t>(whole.size())) fail("command \"" + line + "\" not written");
}

std::vector<std::string> FakeIi::status() {
  std::vector<std::string> lines = lines_without_time(dcc_dir() + "/out");
  lines.erase(lines.begin(),
              lines.begin() + static_cast<std::ptrdiff_t>(std::min(status_mark_, lines.size())));
  return lines;
}

std::vector<std::string> FakeIi::story(unsigned id) {
  // The blank after the number keeps "#1 " from matching the lines of transfer 12.
  const std::string head = "#" + std::to_string(id) + " ";
  std::vector<std::string> lines;
  for (const std::string& line : status())
    if (line.starts_with(head) && line.find("\" progress: ") == std::string::npos)
      lines.push_back(line);
  return lines;
}

// Covers the whole file, not just the lines since start(), so a line from an earlier run can
// satisfy wait_query().
std::vector<std::string> FakeIi::query(const std::string& nick) const {
  return lines_without_time(host_dir_ + "/" + ii_folder(nick) + "/out");
}

std::vector<std::string> FakeIi::fifo() {
  read_fifo(std::chrono::milliseconds(0));
  return {fifo_lines_.begin() + static_cast<std::ptrdiff_t>(fifo_mark_), fifo_lines_.end()};
}

FakeIi::Wanted FakeIi::exactly(const std::string& line) {
  return {[line](const std::string& seen) { return seen == line; }, "\"" + line + "\""};
}

FakeIi::Wanted FakeIi::matching(const std::regex& pattern) {
  return {[pattern](const std::string& seen) { return std::regex_match(seen, pattern); },
          "of the pattern asked for"};
}

// Lines are not used up: a second wait for the same text returns the same line at once. The look
// comes before the check that iidcc runs, so a line already there is found even after iidcc has
// ended.
std::string FakeIi::wait_for(const std::function<std::vector<std::string>()>& lines,
                             const Wanted& wanted, const std::string& where) {
  const std::string what = where + " line " + wanted.what;
  const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
  for (;;) {
    for (const std::string& line : lines())
      if (wanted.matches(line)) return line;
    check_running(what);
    if (std::chrono::steady_clock::now() > deadline) fail("no " + what + " in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void FakeIi::read_fifo(std::chrono::milliseconds within) {
  if (fifo_ < 0) return;  // shut: nothing can come
  pollfd readable{fifo_, POLLIN, 0};
  if (poll(&readable, 1, static_cast<int>(within.count())) != 1) return;
  char piece[4096];
  // Our own writer keeps the FIFO from reporting its end, so the loop stops when a read of the
  // empty FIFO fails with EAGAIN.
  for (ssize_t n; (n = read(fifo_, piece, sizeof piece)) > 0;) {
    fifo_pending_.append(piece, static_cast<std::size_t>(n));
    // A read may stop inside a line: from "ab\ncd" the line "ab" is stored and "cd" waits in
    // fifo_pending_ for the rest.
    for (std::size_t end; (end = fifo_pending_.find('\n')) != std::string::npos;) {
      fifo_lines_.push_back(fifo_pending_.substr(0, end));
      fifo_pending_.erase(0, end + 1);
    }
  }
}

// once iidcc has ended, nothing more will come
void FakeIi::check_running(const std::string& waiting_for) {
  if (running()) return;
  if (!ended_) fail("iidcc was not started, waiting for " + waiting_for);
  fail("iidcc has ended (status " + std::to_string(ended_->status) + ", signal " +
       std::to_string(ended_->signal) + "), waiting for " + waiting_for);
}

void FakeIi::fail(const std::string& why) {
  // status() and fifo() cannot lead back here, since neither calls fail(). errors_ is filled when
  // iidcc is found ended, so a plain timeout shows no standard error.
  throw std::runtime_error(why + "\nstatus since the start:\n" + listed(status()) +
                           "ii's FIFO since the start:\n" + listed(fifo()) +
                           (errors_.empty() ? "" : "iidcc's standard error:\n" + errors_));
}

std::string FakeIi::file(const std::string& name, const std::string& content) const {
  const std::string path = dir_.path("files/" + name);
  write_file(path, content);
  return path;
}

}  // namespace testing_support
