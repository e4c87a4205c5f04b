// ii's side of one iidcc, for process tests without ii, an IRC server or a chat client: the
// folders ii keeps under a temporary PREFIX, ii's FIFO PREFIX/HOST/in read back line by line, the
// out files that ii appends the peers' and the server's lines to, and iidcc itself as a child,
// driven through ~dcc/in and watched through ~dcc/out. Every wait has a deadline, which grows
// when DCC_PROGRAM_WRAPPER runs iidcc under a slow tool such as valgrind; a wait that runs out,
// or finds iidcc gone, throws with what iidcc said so far.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_peer.h"

namespace testing_support {

// a deadline of the tests, longer under DCC_PROGRAM_WRAPPER
std::chrono::milliseconds scaled(std::chrono::milliseconds deadline);

// ii's folder name for a nick: "B[ob]|x" is "b_ob__x"
std::string ii_folder(const std::string& nick);

class FakeIi {
 public:
  static constexpr const char* kHost = "127.0.0.1";  // the server as ii names its folder
  static constexpr const char* kNick = "alice";      // the user's own nick
  static constexpr std::uint32_t kLoopback = 0x7F000001;

  FakeIi();  // PREFIX/HOST with ii's FIFO in it, open for reading; ~dcc/downloads, mode 0700
  ~FakeIi();
  FakeIi(const FakeIi&) = delete;
  FakeIi& operator=(const FakeIi&) = delete;

  // iidcc -i PREFIX -s HOST -n NICK --map off --helpers DIR OPTIONS..., once it has said that it
  // started; the status and the FIFO are read from here on. `child`: limits for iidcc and the
  // helpers it runs
  void start(const std::vector<std::string>& options = {}, const ChildOptions& child = {});
  // SIGKILL, reaped
  void kill();
  // SIGTERM, reaped: how it ended (memcheck's errors show as its exit status)
  ExitResult stop();
  bool running();

  // a line of the peer's in its query, "<NICK> TEXT", in HOST/ii_folder(NICK)/out
  void peer_says(const std::string& nick, const std::string& text);
  void peer_ctcp(const std::string& nick, const std::string& body);
  // what ii records of a line that the user wrote into the query FIFO of nick: "<NICK> TEXT"
  // with the user's own nick, in that query's out file
  void user_writes(const std::string& nick, const std::string& text);
  // a CTCP reply, which ii writes as a notice without the sender: only the folder names it
  void peer_ctcp_reply(const std::string& nick, const std::string& body);
  // an offer from 127.0.0.1, "DCC SEND NAME 2130706433 PORT SIZE"; name as the peer writes it
  void peer_offers(const std::string& nick, const std::string& name, std::uint16_t port,
                   std::uint64_t size);
  // a line of the server's in HOST/out, as ii writes its numeric replies: "EPOCH TEXT"
  void server_says(const std::string& text);

  // a line to iidcc's command FIFO
  void command(const std::string& line);

  // the first status line since start() that is `line`, or that matches `pattern` whole; lines
  // are compared without their time, and a rate reads "RATE Kbytes/sec"
  std::string wait_status(const std::string& line) {
    return wait_for([this] { return status(); }, exactly(line), "a status");
  }
  std::string wait_status(const std::regex& pattern) {
    return wait_for([this] { return status(); }, matching(pattern), "a status");
  }
  // the status lines since start()
  std::vector<std::string> status();
  // the lines of transfer ID since start(), without its progress steps, whose number depends on
  // how the reads fall
  std::vector<std::string> story(unsigned id);
  // the lines of a query's out file, without their time, and the first that is `line`
  std::vector<std::string> query(const std::string& nick) const;
  std::string wait_query(const std::string& nick, const std::string& line) {
    return wait_for([this, nick] { return query(nick); }, exactly(line), "a query");
  }

  // the first line that iidcc wrote into ii's FIFO since start() that is `line` or matches
  // `pattern` whole, without its "\n"
  std::string wait_fifo(const std::string& line) {
    return wait_for([this] { return fifo(); }, exactly(line), "a FIFO");
  }
  std::string wait_fifo(const std::regex& pattern) {
    return wait_for([this] { return fifo(); }, matching(pattern), "a FIFO");
  }
  // the FIFO's lines since start()
  std::vector<std::string> fifo();
  // ii's FIFO without a reader, as between ii closing it after a writer and opening it again:
  // a write fails with ENXIO until open_fifo()
  void shut_fifo();
  void open_fifo();

  // a file to send, outside PREFIX
  std::string file(const std::string& name, const std::string& content) const;
  const std::string& host_dir() const { return host_dir_; }
  std::string dcc_dir() const { return host_dir_ + "/~dcc"; }
  std::string downloads() const { return dcc_dir() + "/downloads"; }
  // what iidcc wrote to its standard error, once it has ended
  std::string errors() const { return errors_; }

 private:
  struct Wanted {
    std::function<bool(const std::string&)> matches;
    std::string what;  // for the failure
  };
  static Wanted exactly(const std::string& line);
  static Wanted matching(const std::regex& pattern);
  std::string wait_for(const std::function<std::vector<std::string>()>& lines, const Wanted& wanted,
                       const std::string& where);
  void read_fifo(std::chrono::milliseconds within);
  std::string fifo_path() const { return host_dir_ + "/in"; }
  void check_running(const std::string& waiting_for);
  [[noreturn]] void fail(const std::string& why);
  ExitResult reap(int signal_number);

  ScopedTempDir dir_;
  std::string host_dir_;
  int fifo_ = -1, fifo_writer_ = -1;
  std::string fifo_pending_;
  std::vector<std::string> fifo_lines_;
  std::size_t fifo_mark_ = 0, status_mark_ = 0;
  std::unique_ptr<ChildProcess> iidcc_;
  std::optional<ExitResult> ended_;
  std::string errors_;
};

}  // namespace testing_support
