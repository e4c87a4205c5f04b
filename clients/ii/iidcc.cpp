// iidcc: file transfer and lag pings for ii users. It watches ii's out files for offers, takes
// the user's commands from PREFIX/HOST/~dcc/in, reports to PREFIX/HOST/~dcc/out, and runs
// xferout, xferin and lagclock as children, talking to the peers through ii's own FIFO.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "children.h"
#include "gateway.h"
#include "helper_environment.h"
#include "instance_lock.h"
#include "kept_parts.h"
#include "lines.h"
#include "monotonic_clock.h"
#include "out_files.h"
#include "policy.h"
#include "server_address.h"
#include "system.h"

namespace iidcc {
namespace {

constexpr int kRescanMilliseconds = 1000;
constexpr std::size_t kMaxTransfers = 64;  // live transfers and offers waiting, together
constexpr std::size_t kReadPiece = 4096;
constexpr std::string_view kPartSuffix = ".part";
constexpr std::int64_t kAskAgainSeconds = 30;  // USERHOST, while the server's answer is unknown
constexpr int kLeaseSlackSeconds = 60;         // a mapping outlives its offer by at most this
constexpr int kPingAnswerSeconds = 30;         // a ping with no answer by then is reported as such
// how much of the last run's status is read at start: its last IDs and what it left open
constexpr std::size_t kPreviousRunBytes = 1 << 20;

using Kind = HelperLine::Kind;

// kEnding: we have told the child to stop, and the transfer ends once the child is gone
enum class State { kAwaitingAccept, kAwaitingResume, kStarting, kWaiting, kRunning, kEnding };

std::string_view state_name(State state) {
  switch (state) {
    case State::kAwaitingAccept:
      return "offer waiting for accept";
    case State::kAwaitingResume:
      return "asked to resume, waiting for the peer's ACCEPT";
    case State::kStarting:
      return "starting";
    case State::kWaiting:
      return "offered, not yet taken";
    case State::kRunning:
      return "running";
    case State::kEnding:
      return "ending";
  }
  return "";
}

struct Transfer {
  unsigned id = 0;
  bool outgoing = false;
  State state = State::kStarting;
  std::string nick, folder;      // the peer, and ii's folder of it
  std::string name;              // as offered (the peer's, or ours)
  std::string path;              // outgoing: the file; incoming: the final path once stored
  std::string part;              // incoming: DOWNLOADS/NAME.part while this transfer owns it
  KeptPart kept;                 // incoming: the part of this offer that a broken transfer left
  std::uint64_t resumed_at = 0;  // incoming: the position xferin went on from; outgoing: xferout
  bool resume_taken = false;     // outgoing: a peer's RESUME was answered; no second one is
  bool restarting = false;       // outgoing: the waiting xferout ends, one from the offset follows
  Offer offer{};
  std::uint64_t size = 0, count = 0;
  int tenths = 0;
  std::uint16_t port = 0;
  std::int64_t deadline = 0;         // monotonic; 0: none
  bool mapping = false;              // outgoing: the offer waits for the router's port mapping
  bool mapped = false;               // outgoing: the router forwards offered_port to port
  std::uint32_t mapped_address = 0;  // the router's outside address, with the mapping
  std::uint16_t offered_port = 0;    // outgoing: the port the offer names (a RESUME names it too)
  std::int64_t lease_end = 0;        // monotonic: when the router may drop the mapping
  std::int64_t connected_ms = 0;     // monotonic, when the data connection was made; 0: not yet
  std::optional<HelperLine> result;  // the helper's last word
  struct {
    std::string event;              // to report once the child is gone
    State left = State::kStarting;  // what list goes on showing, as the child's last lines move it
  } ending;
};

// the state a transfer moves to on a line of its child; one being ended stays ending
void move_to(Transfer& t, State next) {
  (t.state == State::kEnding ? t.ending.left : t.state) = next;
}

using Role = Job::Role;

// the poll set: these fixed slots, then one per child whose output is open
enum Slot : std::size_t {
  kSignalSlot,
  kOutFilesSlot,
  kCommandsSlot,
  kGatewaySlot,
  kFirstChildSlot
};

struct Ping {
  std::string nick, payload;
  std::int64_t deadline = 0;  // monotonic
};

int signal_pipe[2] = {-1, -1};

void on_signal(int signal_number) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal_number);
  ssize_t ignored = write(signal_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

// one line of ii's form, "EPOCH LEAD TEXT", appended to the file at path: the one place where
// text from outside is made safe, wherever in text it came
int append_ii_line(const std::string& path, std::string_view lead, std::string_view text) {
  return append_line(path, std::to_string(time(nullptr)) + " " + std::string(lead) +
                               masked(text, kMaxLineBytes) + "\n");
}

std::string quoted(std::string_view name) {
  return quoted_name(name);
}

bool same_nick(std::string_view a, std::string_view b) {
  return ii_folder_name(a) == ii_folder_name(b);
}

std::string base_name(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// the worker is no command for a user: it is installed under libexec, or sits beside the helpers
std::string gateway_program(const std::string& helpers) {
  if (helpers.empty()) {
    const std::string folder = own_folder();
    const std::string installed = folder + "/../libexec/iidcc/iidcc-gateway";
    if (!folder.empty() && exists(installed)) return installed;
  }
  return helper_path(helpers, "iidcc-gateway");
}

class Iidcc {
 public:
  explicit Iidcc(Options options)
      : options_(std::move(options)),
        gateway_(options_.map, gateway_program(options_.helpers)),
        server_(options_.prefix + "/" + options_.host + "/out", options_.nick) {}
  bool open_folders();
  bool watch_out_files() { return out_files_.open(host_dir_) == 0; }
  void say_started() {
    say("started for " + options_.nick + " on " + options_.host + "; commands to " + dcc_dir_ +
        "/in, downloads in " + options_.downloads);
    // a -s or -i other than ii's own would see no offer ever: say so now, not at the first send
    if (!exists(ii_fifo_))
      say("note: no ii FIFO at " + ii_fifo_ + " yet: is ii running with the same -i and -s?");
    ask_server_address();
    server_.update();
    look_up_route();
    say_reach();
  }
  bool take_lock();
  void recall_previous_run();
  bool wait_again(const LeftOpen& left);
  void run();
  void end_all();

 private:
  void say(const std::string& text);
  void say_transfer(const Transfer& t, const std::string& event);
  void say_progress(Transfer& t);
  void say_reach();
  void ask_server_address();
  std::optional<std::uint32_t> look_up_route();
  void offer_or_map(Transfer& t);
  void send_offer(Transfer& t);
  void on_gateway_answer(const GatewayAnswer& answer);
  void release_mapping(Transfer& t);
  std::string answers(const Transfer& t, std::int64_t seconds) const;
  void tell_partner(const Transfer& t, const std::string& text);
  void tell_peer(const Transfer& t, const std::string& text);
  std::string part_fate(Transfer& t);
  bool tell_ii(const Parsed<std::string>& line, const std::string& what);

  void on_out_line(const std::string& folder, std::string_view raw);
  void on_offer(const std::string& folder, const std::string& sender, std::string_view ctcp);
  void on_resume(const std::string& folder, const Resume& resume);
  void on_accept(const std::string& folder, const Resume& accept);
  void on_ping_request(const std::string& sender, const std::string& payload);
  void on_ping_reply(const std::string& folder, const std::string& payload);
  void on_server_line(std::string_view text);

  void read_commands();
  void on_command(std::string_view line);
  void send_file(const std::string& nick, std::string path);
  void list();
  void start_sender(Transfer& t);
  void accept(unsigned id, const std::string& name);
  void ask_to_resume(unsigned id);
  void start_receiver(Transfer& t, std::uint64_t position);
  std::optional<KeptPart> kept_part_of(const Transfer& t);
  void drop_part(Transfer& t);
  void decline_or_cancel(unsigned id, bool decline);
  void ping(const std::string& nick);
  void change_auto_accept(const std::string& argument);
  void run_lagclock(Role role, const std::string& nick, const std::vector<std::string>& args);

  void on_child_line(const Job& job, std::string_view line, bool first);
  void on_sender_line(Transfer& t, const HelperLine& line);
  void on_receiver_line(Transfer& t, const HelperLine& line);
  void on_clock_line(const Job& job, std::string_view line);
  void on_child_finished(const Children::Finished& done);
  void finish_transfer(Transfer& t, int status);
  void end_transfer(Transfer& t, const std::string& event);
  bool store_received(Transfer& t);
  void check_deadlines();
  Transfer* find(unsigned id);
  bool room_for_one_more();

  Options options_;
  std::string host_dir_, dcc_dir_, status_path_, ii_fifo_;
  int commands_ = -1, commands_writer_ = -1, lock_ = -1;
  LineReader command_reader_;
  OutFiles out_files_;
  std::map<unsigned, Transfer> transfers_;
  Children children_;
  Gateway gateway_;
  ServerAddress server_;
  std::string reach_;  // the last line said about how peers reach the user
  std::optional<std::uint32_t> last_mapped_address_;
  std::optional<std::uint32_t> route_;  // this machine's address towards the server
  std::int64_t last_asked_ = 0;         // when USERHOST last went to the server
  std::map<std::string, Ping> pings_;   // by ii folder: the payload we are waiting to see back
  unsigned next_id_ = 1;
  std::int64_t last_ping_answer_ = 0, last_rescan_ = 0;
  SpeakingBudget notices_;
  int stop_signal_ = 0;
};

bool Iidcc::open_folders() {
  // the lines tell where to write and where files are: from any folder, not just this one
  options_.prefix = absolute_path(options_.prefix);
  if (!options_.downloads.empty()) options_.downloads = absolute_path(options_.downloads);
  host_dir_ = options_.prefix + "/" + options_.host;
  dcc_dir_ = host_dir_ + "/~dcc";
  status_path_ = dcc_dir_ + "/out";
  ii_fifo_ = host_dir_ + "/in";
  if (options_.downloads.empty()) options_.downloads = dcc_dir_ + "/downloads";
  for (const std::string& dir : {options_.prefix, host_dir_, dcc_dir_}) {
    if (make_folder(dir) != 0) {
      fprintf(stderr, "iidcc: %s: %s\n", dir.c_str(), strerror(errno));
      return false;
    }
  }
  if (!take_lock()) return false;
  if (chmod(dcc_dir_.c_str(), 0700) != 0 || make_fifo(dcc_dir_ + "/in") != 0) {
    fprintf(stderr, "iidcc: %s/in: %s\n", dcc_dir_.c_str(), strerror(errno));
    return false;
  }
  bool made = !exists(options_.downloads);
  if (make_folder(options_.downloads) != 0) {
    fprintf(stderr, "iidcc: %s: %s\n", options_.downloads.c_str(), strerror(errno));
    return false;
  }
  int status =
      open(status_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (status < 0 || fchmod(status, 0600) != 0) {
    fprintf(stderr, "iidcc: %s: %s\n", status_path_.c_str(), strerror(errno));
    return false;
  }
  close(status);
  // the read end alone would see end of file whenever the user's writer closes: keep a writer
  commands_ = open((dcc_dir_ + "/in").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  commands_writer_ = open((dcc_dir_ + "/in").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (commands_ < 0 || commands_writer_ < 0) {
    fprintf(stderr, "iidcc: %s/in: %s\n", dcc_dir_.c_str(), strerror(errno));
    return false;
  }
  struct stat downloads;
  if (!made && stat(options_.downloads.c_str(), &downloads) == 0 && (downloads.st_mode & 077)) {
    char mode[8];
    snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(downloads.st_mode & 0777));
    say("note: " + options_.downloads + " has mode " + mode +
        ": others may read what arrives there (chmod 700 it)");
  }
  return true;
}

// before anything else is touched: two of us would both act on every offer
bool Iidcc::take_lock() {
  const std::string path = dcc_dir_ + "/lock";
  pid_t holder = 0;
  lock_ = take_instance_lock(path, &holder);
  if (lock_ >= 0) return true;
  if (errno != EWOULDBLOCK) {
    fprintf(stderr, "iidcc: %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  std::string who = holder > 0 ? "process " + std::to_string(holder) : "another process";
  fprintf(stderr, "iidcc: %s is held by %s: an iidcc already runs for this ii\n", path.c_str(),
          who.c_str());
  say("note: a second iidcc (process " + std::to_string(getpid()) +
      ") was started for this ii and refused: this one goes on");
  return false;
}

// IDs go on from the last one written, so that no "#N" in this status file means two transfers;
// what the last run left open is named, and so is every part file that no transfer owns
void Iidcc::recall_previous_run() {
  const PreviousRun previous = read_previous_run(read_tail(status_path_, kPreviousRunBytes));
  next_id_ = previous.last_id + 1;
  std::vector<std::string> owned;
  for (const LeftOpen& left : previous.left_open) {
    if (left.stage == LeftOpen::Stage::kWaiting && wait_again(left)) continue;
    std::string line = "#" + std::to_string(left.id) + " " + left.nick + " " + left.name + " " +
                       left_open_event(left);
    if (left.stage == LeftOpen::Stage::kRunning && left.incoming) {
      // a path read back from a file: taken for a part of ours only where one can be
      const std::string dir = options_.downloads + "/";
      const std::string part = left.part.starts_with(dir) && left.part.ends_with(kPartSuffix) &&
                                       left.part.find('/', dir.size()) == std::string::npos
                                   ? left.part
                                   : "";
      Unfinished u{part,
                   !part.empty() && exists(part),
                   exists(options_.downloads),
                   options_.downloads,
                   0,
                   left.size == 0 ? UINT64_MAX : left.size,
                   "",
                   !part.empty() && read_part_record(part).has_value()};
      struct stat status;
      if (u.part_exists && stat(part.c_str(), &status) == 0)
        u.count = static_cast<std::uint64_t>(status.st_size);
      line += part_outcome(u);
      if (u.part_exists && !keep_part(u)) unlink(part.c_str());
      if (!part.empty() && !keep_part(u)) remove_part_record(part);
      owned.push_back(part);
    }
    say(line);
  }
  for (const auto& [path, size] : part_files(options_.downloads)) {
    if (std::find(owned.begin(), owned.end(), path) != owned.end()) continue;
    const std::optional<PartRecord> record = read_part_record(path);
    say("note: " + path + " (" + std::to_string(size) + " bytes) is a part file that no transfer " +
        "owns" +
        (record ? "; it can be resumed: " + record->nick + "'s offer of " + quoted(record->name) +
                      " (" + std::to_string(record->size) + " bytes) goes on from it"
                : ""));
  }
}

// an offer that the last run left waiting and whose time is not up: waiting again under its ID,
// checked as a new one would be, and never taken automatically
bool Iidcc::wait_again(const LeftOpen& left) {
  const std::int64_t seconds = left.offered_at + options_.offer_timeout - time(nullptr);
  const std::optional<std::string> name = unquoted_name(left.name);
  if (seconds <= 0 || left.port == 0 || !name || !valid_nick(left.nick) ||
      left.size > options_.max_size || refuse_address(left.address, options_.allow_private) ||
      !sanitise_name(*name) || !room_for_one_more())
    return false;
  Transfer t;
  t.id = left.id;
  t.nick = left.nick;
  t.folder = ii_folder_name(left.nick);
  t.name = *name;
  t.offer = {*name, left.address, left.port, left.size};
  t.size = left.size;
  t.state = State::kAwaitingAccept;
  t.deadline = common::monotonic_seconds() + seconds;
  transfers_[t.id] = t;
  say_transfer(t, "waiting again: iidcc was restarted; " + answers(t, seconds));
  tell_partner(t, "iidcc was restarted; " + t.nick + "'s offer of " + quoted(t.name) +
                      " waits again: " + answers(t, seconds));
  return true;
}

void Iidcc::say(const std::string& text) {
  if (append_ii_line(status_path_, "", text) != 0)
    fprintf(stderr, "iidcc: %s: %s\n", status_path_.c_str(), strerror(errno));
}

void Iidcc::say_transfer(const Transfer& t, const std::string& event) {
  say("#" + std::to_string(t.id) + " " + t.nick + " " + quoted(t.name) + " " + event);
}

// the commands that answer an offer, and where to write them
std::string Iidcc::answers(const Transfer& t, std::int64_t seconds) const {
  const std::string id = std::to_string(t.id);
  return "write \"accept " + id + "\" or \"decline " + id + "\" to " + dcc_dir_ + "/in within " +
         std::to_string(seconds) + " s";
}

// in 10 % steps of the bytes moved, each step once; completion has its own line
void Iidcc::say_progress(Transfer& t) {
  int tenths = progress_tenths(t.count, t.size);
  if (tenths > t.tenths && tenths < 10)
    say_transfer(t, "progress: " + std::to_string(tenths * 10) + " %");
  t.tenths = std::max(t.tenths, tenths);
}

// once at the start and whenever the answer changes
void Iidcc::say_reach() {
  const std::optional<AddressChoice> choice = choose_offer_address(
      options_.own_ip,
      gateway_.state() == GatewayState::kMaps ? last_mapped_address_ : std::nullopt,
      server_.address(), route_);
  if (!choice) return;
  const GatewayState gateway =
      options_.map == MapMode::kOff ? GatewayState::kOff : gateway_.state();
  const std::string line = reach_line(*choice, gateway, gateway_.method(), !options_.ports.empty());
  if (line == reach_) return;
  reach_ = line;
  say(line);
}

// ii sends a command it does not know to the server as it is
void Iidcc::ask_server_address() {
  const std::int64_t now = common::monotonic_seconds();
  if (last_asked_ != 0 && now - last_asked_ < kAskAgainSeconds) return;
  last_asked_ = now;
  write_fifo_line(ii_fifo_, "/USERHOST " + options_.nick + "\n");
}

// a host name given with -s is looked up here, once at the start and at each send as before;
// everything else takes the address found then
std::optional<std::uint32_t> Iidcc::look_up_route() {
  route_ = local_address_towards(options_.host);
  return route_;
}

// a router asked for a mapping only where the offer would name an address outside cannot reach;
// a server on this machine (loopback) has no router between it and the peers
void Iidcc::offer_or_map(Transfer& t) {
  const std::optional<std::uint32_t>& route = route_;
  if (options_.own_ip || !route || is_public(*route) || (*route >> 24) == 127 ||
      !gateway_.worth_asking(common::monotonic_seconds()))
    return send_offer(t);
  std::string why;
  const auto lease = static_cast<std::uint32_t>(options_.offer_timeout + kLeaseSlackSeconds);
  if (!gateway_.map(t.port, lease, &why)) {
    say_transfer(t, "note: no port mapping: " + why);
    return send_offer(t);
  }
  t.mapping = true;
  t.lease_end = common::monotonic_seconds() + lease;
}

void Iidcc::on_gateway_answer(const GatewayAnswer& answer) {
  Transfer* found = nullptr;
  for (auto& [id, t] : transfers_) {
    if (t.outgoing && t.mapping && t.port == answer.port) found = &t;
  }
  if (answer.kind == GatewayAnswer::Kind::kUnmapped) return;
  if (found == nullptr) {
    if (answer.kind == GatewayAnswer::Kind::kMapped) gateway_.unmap(answer.port);
    return;
  }
  Transfer& t = *found;
  t.mapping = false;
  if (answer.kind == GatewayAnswer::Kind::kMapped && !is_public(answer.address)) {
    gateway_.unmap(answer.port);
    say_transfer(t, "note: the router reported " + dotted(answer.address) + " as its outside " +
                        "address, which peers cannot reach; offered without the mapping");
  } else if (answer.kind == GatewayAnswer::Kind::kMapped) {
    t.mapped = true;
    t.mapped_address = answer.address;
    t.offered_port = answer.external_port;
    last_mapped_address_ = answer.address;
    say_transfer(t, "mapped: the router (" + answer.method + ") forwards " +
                        dotted(answer.address) + " port " + std::to_string(answer.external_port) +
                        " to port " + std::to_string(t.port));
  } else {
    say_transfer(t, "note: no port mapping: " + answer.reason);
  }
  if (t.state == State::kEnding) {
    release_mapping(t);
    return;
  }
  send_offer(t);
}

void Iidcc::release_mapping(Transfer& t) {
  if (!t.mapped) return;
  t.mapped = false;
  gateway_.unmap(t.port);
}

// into the conversation with the peer, the way ii shows its own notices there
void Iidcc::tell_partner(const Transfer& t, const std::string& text) {
  std::string folder = host_dir_ + "/" + t.folder;
  if (make_folder(folder) != 0) return;
  append_ii_line(folder + "/out", "-!- iidcc: ", text);
}

// the peer itself, in a plain NOTICE that no client acts on; unless --no-notices, and never so
// often that ii is thrown off the server
void Iidcc::tell_peer(const Transfer& t, const std::string& text) {
  if (!options_.notices || !notices_.take(common::monotonic_seconds())) return;
  tell_ii(plain_notice(t.nick, masked(text, kMaxLineBytes)), "tell " + t.nick);
}

bool Iidcc::tell_ii(const Parsed<std::string>& line, const std::string& what) {
  if (!line) {
    say("error: cannot " + what + ": " + line.error);
    return false;
  }
  if (write_fifo_line(ii_fifo_, *line.value) != 0) {
    say("error: cannot " + what + ": " + ii_fifo_ + ": " + strerror(errno) +
        (errno == ENXIO || errno == ENOENT ? " (is ii running?)" : ""));
    return false;
  }
  return true;
}

void Iidcc::on_out_line(const std::string& folder, std::string_view raw) {
  std::optional<OutLine> line = parse_out_line(raw);
  if (!line) return;
  if (folder.empty()) return on_server_line(line->text);
  std::optional<std::string_view> ctcp = ctcp_body(line->text);
  if (!ctcp) return;
  if (line->sender.empty()) {  // a NOTICE: only the folder says who sent it
    if (std::optional<std::string> payload = parse_ping(*ctcp)) on_ping_reply(folder, *payload);
    return;
  }
  if (same_nick(line->sender, options_.nick)) return;  // ii's echo of what we sent
  if (ii_folder_name(line->sender) != folder) return;  // a query is only its partner's
  if (is_dcc_send(*ctcp)) {
    on_offer(folder, line->sender, *ctcp);
  } else if (std::optional<Resume> resume = parse_dcc_resume(*ctcp)) {
    on_resume(folder, *resume);
  } else if (std::optional<Resume> accepted = parse_dcc_accept(*ctcp)) {
    on_accept(folder, *accepted);
  } else if (std::optional<std::string> payload = parse_ping(*ctcp)) {
    on_ping_request(line->sender, *payload);
  }
}

void Iidcc::on_offer(const std::string& folder, const std::string& sender, std::string_view ctcp) {
  Transfer t;
  t.id = next_id_++;
  t.nick = sender;
  t.folder = folder;
  t.name = offered_name(ctcp).substr(0, kMaxNameBytes);  // until it is read
  t.state = State::kAwaitingAccept;
  const bool answerable = valid_nick(sender);
  auto refuse = [&](const std::string& reason) {
    say_transfer(t, "refused: " + reason);
    tell_partner(t, "refused " + quoted(t.name) + ": " + reason);
    if (answerable) tell_peer(t, "refused " + quoted(t.name) + ": " + reason);
  };
  if (!answerable) return refuse("the sender's nick is not one to answer");
  Parsed<Offer> offer = parse_dcc_send(ctcp, options_.max_size);
  if (!offer) return refuse(offer.error);
  t.offer = *offer.value;
  t.name = t.offer.name;
  t.size = t.offer.size;
  if (std::optional<std::string> why = refuse_address(t.offer.address, options_.allow_private))
    return refuse("the offer points at " + dotted(t.offer.address) + ", " + *why +
                  " (--allow-private lets it through)");
  Parsed<std::string> stored = sanitise_name(t.offer.name);
  if (!stored) return refuse(stored.error);
  if (!room_for_one_more()) return refuse("too many transfers at once");
  say_transfer(t, "offer: " + std::to_string(t.size) + " bytes from " + dotted(t.offer.address) +
                      " port " + std::to_string(t.offer.port));
  unsigned id = t.id;
  t.deadline = common::monotonic_seconds() + options_.offer_timeout;
  transfers_[id] = t;
  std::optional<KeptPart> kept = kept_part_of(t);
  if (kept && options_.resume) return ask_to_resume(id);
  if (accepts_automatically(options_, sender)) return accept(id, "");
  const std::string resumable = kept ? "; \"resume " + std::to_string(id) + "\" goes on from the " +
                                           std::to_string(kept->bytes) + " bytes kept in " +
                                           kept->part
                                     : "";
  say_transfer(t, "waiting: " + answers(t, options_.offer_timeout) + resumable);
  tell_partner(t, t.nick + " offers " + quoted(t.name) + " (" + std::to_string(t.size) +
                      " bytes): " + answers(t, options_.offer_timeout) + resumable);
}

// a kept part of this waiting offer that can be resumed, and that no other transfer holds
std::optional<KeptPart> Iidcc::kept_part_of(const Transfer& t) {
  std::optional<KeptPart> kept =
      find_kept_part(options_.downloads, t.nick, t.offer.name, t.size, [&](const std::string& p) {
        return std::any_of(transfers_.begin(), transfers_.end(), [&](const auto& entry) {
          return entry.second.part == p || entry.second.kept.part == p;
        });
      });
  if (!kept || !resume_position(kept->bytes, t.size)) return std::nullopt;
  return kept;
}

void Iidcc::ask_to_resume(unsigned id) {
  Transfer* t = find(id);
  if (t == nullptr || t->outgoing || t->state != State::kAwaitingAccept)
    return say("error: no offer #" + std::to_string(id) + " is waiting to be resumed");
  std::optional<KeptPart> kept = kept_part_of(*t);
  if (!kept)
    return say("error: resume " + std::to_string(id) + ": no part of " + quoted(t->name) +
               " from " + t->nick + " is kept in " + options_.downloads);
  if (!tell_ii(ctcp_message(t->nick, dcc_resume_body(t->offer.name, t->offer.port, kept->bytes)),
               "ask to resume"))
    return;
  t->kept = *kept;
  t->state = State::kAwaitingResume;
  say_transfer(*t, "resuming: asked for the rest from byte " + std::to_string(kept->bytes) +
                       ", onto " + kept->part);
}

// the peer's answer to our RESUME; a position below the part's size cuts the part there
void Iidcc::on_accept(const std::string& folder, const Resume& accept) {
  Transfer* asked = nullptr;
  for (auto& [id, t] : transfers_) {
    if (t.outgoing || t.folder != folder || t.state != State::kAwaitingResume) continue;
    if (asked == nullptr || t.offer.port == accept.port) asked = &t;
  }
  if (asked == nullptr)
    return say("refused: a DCC ACCEPT from " + folder + " for port " + std::to_string(accept.port) +
               " that no RESUME of ours asked for");
  Transfer& t = *asked;
  if (std::optional<std::string> why =
          refuse_accept(accept, t.offer.port, t.offer.name, t.kept.bytes)) {
    say_transfer(t, "refused: " + *why + "; " + t.kept.part + " is kept");
    if (accept.port != t.offer.port) return;  // the right answer may still come
    t.kept = {};
    t.state = State::kAwaitingAccept;
    return say_transfer(t, "waiting: the offer may still be accepted afresh or declined");
  }
  t.part = t.kept.part;
  t.kept = {};
  start_receiver(t, accept.position);
}

// a peer asks to resume one of our offers: the waiting xferout ends, and one that sends from the
// position listens on the same port; the ACCEPT goes out once it listens
void Iidcc::on_resume(const std::string& folder, const Resume& resume) {
  // matched against the port the offer named, which a mapping may have made other than ours
  Transfer* offered = nullptr;
  for (auto& [id, t] : transfers_) {
    if (!t.outgoing || t.folder != folder || t.offered_port == 0) continue;
    if (offered == nullptr || t.offered_port == resume.port) offered = &t;
  }
  if (offered == nullptr)
    return say("refused: a DCC RESUME from " + folder + " for port " + std::to_string(resume.port) +
               " that no offer of ours has");
  Transfer& t = *offered;
  const bool waiting = t.state == State::kWaiting && !t.restarting;
  std::optional<std::string> why =
      refuse_resume(resume, t.offered_port, t.name, t.size, t.resume_taken);
  if (!why && !waiting) why = "a RESUME of an offer the peer has taken already";
  if (why) {
    // the peer holds the whole file already (the RESUME right but for its position): nothing can
    // be sent from there, and that offer is over
    if (waiting && !refuse_resume({resume.name, resume.port, 0}, t.offered_port, t.name, t.size,
                                  t.resume_taken)) {
      tell_peer(t, "withdrew the offer of " + quoted(t.name) + ": you hold all " +
                       std::to_string(t.size) + " bytes already");
      return end_transfer(t, "withdrawn: " + t.nick + " asked to resume at byte " +
                                 std::to_string(resume.position) + " of " + std::to_string(t.size) +
                                 "; the peer must remove its copy or turn auto-resume off, then "
                                 "be sent the file again");
    }
    // no NOTICE: the offer stands as it was, and a peer that keeps asking must not spend the
    // budget that the ends of offers need
    return say_transfer(t, "refused: " + *why + "; the offer goes on as it was");
  }
  // the mapping stays: the new xferout listens on the same port, which the router forwards to
  // the new xferout starts once the waiting one is gone, in finish_transfer
  if (!children_.end_child_of(t.id))
    return say_transfer(t, "refused: a RESUME of an offer whose xferout has ended");
  t.resume_taken = t.restarting = true;
  t.resumed_at = resume.position;
}

void Iidcc::on_ping_request(const std::string& sender, const std::string& payload) {
  if (!options_.answer_ping || !valid_nick(sender)) return;
  // one answer a second at most: a flood of PINGs must not get ii thrown off the server
  std::int64_t now = common::monotonic_seconds();
  if (now == last_ping_answer_) return;
  last_ping_answer_ = now;
  tell_ii(ctcp_notice(sender, payload.empty() ? "PING" : "PING " + payload), "answer a PING");
}

void Iidcc::on_ping_reply(const std::string& folder, const std::string& payload) {
  auto ping = pings_.find(folder);
  if (ping == pings_.end() || ping->second.payload != payload) return;
  std::string nick = ping->second.nick;
  pings_.erase(ping);
  run_lagclock(Role::kClockForLag, nick, {"lagclock", payload});
}

// ii writes the server's replies without their numbers: "NICK No such nick/channel" is a 401
void Iidcc::on_server_line(std::string_view text) {
  std::optional<std::string> nick = no_such_nick(text);
  if (!nick) return;
  std::vector<unsigned> offered;
  for (const auto& [id, t] : transfers_)
    if (t.outgoing && same_nick(t.nick, *nick) &&
        (t.state == State::kStarting || t.state == State::kWaiting))
      offered.push_back(id);
  for (unsigned id : offered)
    end_transfer(transfers_.at(id), "withdrawn: the server says there is no nick " + *nick);
  if (pings_.erase(ii_folder_name(*nick)) > 0)
    say("ping to " + *nick + ": the server says there is no such nick");
}

void Iidcc::read_commands() {
  char piece[kReadPiece];
  for (;;) {
    ssize_t n = read(commands_, piece, sizeof piece);
    if (n <= 0) break;
    command_reader_.feed(std::string_view(piece, static_cast<std::size_t>(n)),
                         [&](std::string_view line) { on_command(line); });
  }
  if (unsigned dropped = command_reader_.take_dropped())
    say("error: ignored " + std::to_string(dropped) + " command line(s) longer than " +
        std::to_string(kMaxLineBytes) + " bytes");
}

void Iidcc::on_command(std::string_view line) {
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  Parsed<Command> parsed = parse_command(line);
  if (!parsed) return say("error: " + parsed.error);
  const Command& command = *parsed.value;
  switch (command.kind) {
    case Command::Kind::kSend:
      return send_file(command.nick, command.path);
    case Command::Kind::kList:
      return list();
    case Command::Kind::kAccept:
      return accept(command.id, command.name);
    case Command::Kind::kDecline:
      return decline_or_cancel(command.id, true);
    case Command::Kind::kCancel:
      return decline_or_cancel(command.id, false);
    case Command::Kind::kPing:
      return ping(command.nick);
    case Command::Kind::kAutoAccept:
      return change_auto_accept(command.name);
    case Command::Kind::kResume:
      return ask_to_resume(command.id);
  }
}

void Iidcc::send_file(const std::string& nick, std::string path) {
  if (path.rfind("~/", 0) == 0) {
    const char* home = getenv("HOME");
    if (home != nullptr) path = home + path.substr(1);
  }
  path = absolute_path(path);
  Transfer t;
  t.id = next_id_++;
  t.outgoing = true;
  t.nick = nick;
  t.folder = ii_folder_name(nick);
  t.path = path;
  t.name = base_name(path);
  auto refuse = [&](const std::string& reason) { say_transfer(t, "not offered: " + reason); };
  if (!valid_nick(nick)) return refuse("that is not a nick");
  if (same_nick(nick, options_.nick)) return refuse(nick + " is your own nick");
  struct stat status;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return refuse(path + ": " + plain_error(errno));
  int failed = fstat(fd, &status);
  close(fd);
  if (failed != 0 || !S_ISREG(status.st_mode)) return refuse(path + " is not a regular file");
  if (status.st_size == 0)
    return refuse(
        "the file is empty; several clients refuse an offer of 0 bytes and it would "
        "wait forever");
  t.size = static_cast<std::uint64_t>(status.st_size);
  Parsed<std::string> name = offer_name(t.name);
  if (!name) return refuse(name.error);
  std::optional<std::uint32_t> address = options_.own_ip;
  if (!address) address = look_up_route();
  if (!address) return refuse("no IPv4 route to " + options_.host + "; give --own-ip");
  if (!server_.address()) ask_server_address();
  t.offer.name = *name.value;
  t.offer.address = *address;
  // refused now rather than once xferout listens: the longest port it could get
  Parsed<std::string> offer = dcc_send_message(nick, t.offer.name, t.offer.address, 65535, t.size);
  if (!offer) return refuse(offer.error);
  if (!room_for_one_more()) return refuse("too many transfers at once");
  unsigned id = t.id;
  transfers_[id] = t;
  start_sender(transfers_[id]);
}

// xferout for the offer; after a peer's RESUME, from its position on the offer's own port
void Iidcc::start_sender(Transfer& t) {
  t.result.reset();  // a waiting xferout that was ended has no say in how this one ends
  const std::vector<std::string> settings =
      t.resume_taken ? resumed_sender_settings(options_, t.resumed_at, t.port)
                     : sender_settings(options_);
  if (!children_.start({Role::kSender, t.id, t.nick}, helper_path(options_.helpers, "xferout"),
                       {"xferout", t.path, "x", t.nick}, settings)) {
    const std::string event = "failed: cannot run xferout: " + plain_error(errno);
    if (t.resume_taken) return end_transfer(t, event);
    say_transfer(t, event);
    transfers_.erase(t.id);
  }
}

void Iidcc::list() {
  say(accept_list_text(options_.accept_all, options_.accept_nicks));
  if (transfers_.empty()) return say("no transfers");
  const std::int64_t now = common::monotonic_milliseconds();
  for (const auto& [id, t] : transfers_) {
    // one being ended is listed as what it was: its end is told once its child is gone
    const State state = t.state == State::kEnding ? t.ending.left : t.state;
    std::string line = state == State::kRunning ? "" : std::string(state_name(state)) + ", ";
    if (state != State::kAwaitingAccept) line = (t.outgoing ? "sending: " : "receiving: ") + line;
    if (state == State::kRunning)
      line += progress_text(t.count, t.size, t.connected_ms == 0 ? 0 : now - t.connected_ms,
                            t.resumed_at);
    else
      line += std::to_string(t.size) + " bytes";
    say_transfer(t, line);
  }
}

void Iidcc::accept(unsigned id, const std::string& as_name) {
  Transfer* t = find(id);
  if (t == nullptr || t->outgoing || t->state != State::kAwaitingAccept)
    return say("error: no offer #" + std::to_string(id) + " is waiting to be accepted");
  Parsed<std::string> stored = sanitise_name(as_name.empty() ? t->offer.name : as_name);
  if (!stored) return say("error: accept " + std::to_string(id) + ": " + stored.error);
  const std::string dir = options_.downloads + "/";
  std::optional<std::string> name;
  for (int attempt = 0; attempt < 3 && !t->part.size(); ++attempt) {
    name = free_name(*stored.value, [&](const std::string& c) { return exists(dir + c); });
    if (!name) break;
    // created here, so that no other transfer can pick the same name before xferin opens it
    std::string part = dir + *name + std::string(kPartSuffix);
    if (reserve_file(part) == 0) t->part = part;
  }
  if (t->part.empty()) {
    const std::string why = exists(options_.downloads)
                                ? "no free name for it in " + options_.downloads
                                : "cannot store it";
    say_transfer(*t, "failed: " + why + part_fate(*t));
    transfers_.erase(id);
    return;
  }
  say_transfer(*t, "accepted: storing as " + t->part);
  start_receiver(*t, 0);
}

// xferin on the transfer's part from position on; a fresh part too is resumed, at 0, so that
// xferin leaves it for us to keep or remove once we know how the transfer ended
void Iidcc::start_receiver(Transfer& t, std::uint64_t position) {
  t.path = t.part.substr(0, t.part.size() - kPartSuffix.size());
  t.state = State::kStarting;
  t.deadline = 0;
  t.resumed_at = position;
  t.count = position;
  t.tenths = progress_tenths(position, t.size);  // the steps already shown before the break
  if (position > 0)
    say_transfer(t, "resumed: going on from byte " + std::to_string(position) + " of " + t.part);
  if (write_part_record(t.part, {t.nick, t.offer.name, t.size}) != 0)
    say_transfer(t, "note: no record of it beside " + t.part + " (" + plain_error(errno) +
                        "): a broken transfer of it cannot be resumed");
  tell_partner(t, "receiving " + quoted(t.name) + " (" + std::to_string(t.size) + " bytes)");
  if (!children_.start(
          {Role::kReceiver, t.id, t.nick}, helper_path(options_.helpers, "xferin"),
          {"xferin", dotted(t.offer.address), std::to_string(t.offer.port), t.part, "x", t.nick},
          {"XFERIN_RESUME=" + std::to_string(position)})) {
    say_transfer(t, "failed: cannot run xferin: " + plain_error(errno));
    if (position == 0) drop_part(t);
    t.part.clear();
    transfers_.erase(t.id);
  }
}

// the part and its record removed: the transfer will not go on
void Iidcc::drop_part(Transfer& t) {
  if (t.part.empty()) return;
  unlink(t.part.c_str());
  remove_part_record(t.part);
  t.part.clear();
}

void Iidcc::decline_or_cancel(unsigned id, bool decline) {
  Transfer* t = find(id);
  if (t == nullptr) return say("error: no transfer #" + std::to_string(id));
  if (decline &&
      (t->outgoing || (t->state != State::kAwaitingAccept && t->state != State::kAwaitingResume)))
    return say("error: #" + std::to_string(id) + " is no offer waiting; \"cancel " +
               std::to_string(id) + "\" ends a transfer");
  if (decline) tell_peer(*t, "declined " + quoted(t->name));
  if (!decline && t->outgoing && t->state != State::kRunning)
    tell_peer(*t, "withdrew the offer of " + quoted(t->name));
  end_transfer(*t, decline ? "declined" : "cancelled");
}

void Iidcc::change_auto_accept(const std::string& argument) {
  change_accept_list(argument, &options_.accept_all, &options_.accept_nicks);
  say(accept_list_text(options_.accept_all, options_.accept_nicks));
}

void Iidcc::ping(const std::string& nick) {
  if (!valid_nick(nick)) return say("error: ping: that is not a nick");
  run_lagclock(Role::kClockForPing, nick, {"lagclock"});
}

void Iidcc::run_lagclock(Role role, const std::string& nick, const std::vector<std::string>& args) {
  if (!children_.start({role, 0, nick}, helper_path(options_.helpers, "lagclock"), args))
    say("error: cannot run lagclock: " + plain_error(errno));
}

// ends a transfer on our side: a child is ended by its PID and the event reported once it is gone
void Iidcc::end_transfer(Transfer& t, const std::string& event) {
  release_mapping(t);
  if (children_.end_child_of(t.id)) {
    if (t.state != State::kEnding) {
      t.ending = {event, t.state};
      t.state = State::kEnding;
    }
    return;
  }
  say_transfer(t, event);
  tell_partner(t, quoted(t.name) + ": " + event);
  transfers_.erase(t.id);
}

void Iidcc::on_child_line(const Job& job, std::string_view line, bool first) {
  Transfer* t = find(job.transfer);
  switch (job.role) {
    case Role::kSender:
      if (t) on_sender_line(*t, parse_sender_line(line, first));
      break;
    case Role::kReceiver:
      if (t) on_receiver_line(*t, parse_receiver_line(line, first));
      break;
    default:
      if (first) on_clock_line(job, line);
  }
}

void Iidcc::on_sender_line(Transfer& t, const HelperLine& line) {
  switch (line.kind) {
    case Kind::kAnnounced:
      // after a RESUME the port must stay: the peer connects to the one it named
      if (t.resume_taken && line.first != t.port)
        end_transfer(t, "failed: xferout could not listen on port " + std::to_string(t.port) +
                            " again to resume");
      t.port = static_cast<std::uint16_t>(line.first);
      break;
    case Kind::kWaiting:
      if (t.state == State::kEnding) break;
      if (t.resume_taken) {
        // the port the peer named in its RESUME: the one the offer named, which a mapping may
        // have made other than ours
        if (!tell_ii(ctcp_message(t.nick, dcc_accept_body(t.name, t.offered_port, t.resumed_at)),
                     "answer the RESUME")) {
          end_transfer(t, "failed: the ACCEPT could not be sent through ii");
          break;
        }
        // no longer than the router keeps the mapping that the peer comes through
        t.deadline = common::monotonic_seconds() + options_.offer_timeout;
        if (t.mapped) t.deadline = std::min(t.deadline, t.lease_end);
        say_transfer(t, "resuming: sending from byte " + std::to_string(t.resumed_at) +
                            ", as the peer asked");
        break;
      }
      t.offered_port = t.port;
      offer_or_map(t);
      break;
    case Kind::kConnected:
      release_mapping(t);  // the peer is in: nobody else may come through
      move_to(t, State::kRunning);
      t.deadline = 0;
      t.connected_ms = common::monotonic_milliseconds();
      say_transfer(t, "connected: sending");
      break;
    case Kind::kProgress:
      t.count = sender_progress_count(line.first, t.size);
      say_progress(t);
      break;
    case Kind::kCompleted:
    case Kind::kFailed:
      t.result = line;
      break;
    case Kind::kUnknown:
      break;
  }
}

// the offer through ii, naming the best address known now
void Iidcc::send_offer(Transfer& t) {
  const std::optional<AddressChoice> choice = choose_offer_address(
      options_.own_ip, t.mapped ? std::optional(t.mapped_address) : std::nullopt, server_.address(),
      route_);
  if (choice) t.offer.address = choice->address;
  say_reach();
  if (!tell_ii(dcc_send_message(t.nick, t.offer.name, t.offer.address, t.offered_port, t.size),
               "send the offer")) {
    end_transfer(t, "failed: the offer could not be sent through ii");
    return;
  }
  move_to(t, State::kWaiting);
  t.deadline = common::monotonic_seconds() + options_.offer_timeout;
  say_transfer(t, "offered: " + std::to_string(t.size) + " bytes from " + dotted(t.offer.address) +
                      " port " + std::to_string(t.offered_port) +
                      ", withdrawn if not taken within " + std::to_string(options_.offer_timeout) +
                      " s");
  tell_partner(t, "offering " + quoted(t.name) + " (" + std::to_string(t.size) + " bytes)");
}

void Iidcc::on_receiver_line(Transfer& t, const HelperLine& line) {
  switch (line.kind) {
    case Kind::kConnected:
      move_to(t, State::kRunning);
      t.connected_ms = common::monotonic_milliseconds();
      say_transfer(t, "connected: receiving");
      break;
    case Kind::kProgress: {
      t.count = static_cast<std::uint64_t>(std::max<std::int64_t>(line.first, 0));
      if (t.count > t.size) {
        end_transfer(t, "failed: the peer sent more than the " + std::to_string(t.size) +
                            " bytes it offered; stopped");
        break;
      }
      say_progress(t);
      break;
    }
    case Kind::kCompleted:
    case Kind::kFailed:
      t.result = line;
      break;
    default:
      break;
  }
}

void Iidcc::on_clock_line(const Job& job, std::string_view line) {
  std::string value(line.substr(0, line.find_first_not_of("-0123456789")));
  if (value.empty()) return;
  if (job.role == Role::kClockForLag) {
    say("lag to " + job.nick + ": " + value + " s");
    return;
  }
  if (tell_ii(ctcp_message(job.nick, "PING " + value), "send the PING")) {
    pings_[ii_folder_name(job.nick)] =
        Ping{job.nick, value, common::monotonic_seconds() + kPingAnswerSeconds};
    say("ping sent to " + job.nick);
  }
}

// the child has exited and all it printed has been read
void Iidcc::on_child_finished(const Children::Finished& done) {
  if (Transfer* t = find(done.job.transfer)) finish_transfer(*t, done.status);
}

// one rule for every end: completed, or the reason in plain words and, for a file coming in, what
// became of its part file
void Iidcc::finish_transfer(Transfer& t, int status) {
  if (t.restarting && t.state != State::kEnding) {
    t.restarting = false;
    return start_sender(t);
  }
  const std::string helper = t.outgoing ? "xferout" : "xferin";
  const bool completed =
      t.state != State::kEnding && t.result && t.result->kind == Kind::kCompleted;
  std::string event;
  if (completed && (t.outgoing || t.count >= t.size)) {
    const std::string part = t.part;
    if (t.outgoing || store_received(t)) {
      if (!part.empty()) remove_part_record(part);
      t.part.clear();
      // the rate of what moved in this run: a resumed one began at resumed_at
      const std::int64_t took = common::monotonic_milliseconds() - t.connected_ms;
      return end_transfer(t, "completed: " + std::to_string(t.size) + " bytes, " +
                                 rate_text(t.size - t.resumed_at, t.connected_ms == 0 ? 0 : took) +
                                 ", " + t.path);
    }
    event = "failed: could not be renamed to " + t.path + ": " + plain_error(errno);
  } else if (t.state == State::kEnding) {
    event = t.ending.event;
  } else if (completed) {
    event = "failed: the sender closed the connection early";
  } else if (t.result) {
    event = "failed: " + t.result->reason;
  } else if (!t.outgoing && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // xferin's way of telling a connection reset: it stops, with nothing more to say
    event = "failed: the connection to the sender broke off";
  } else if (WIFSIGNALED(status)) {
    event = "failed: " + helper + " was ended by signal " + std::to_string(WTERMSIG(status)) +
            " (" + strsignal(WTERMSIG(status)) + ")";
  } else {
    event = "failed: " + helper + " ended without a result";
  }
  if (t.outgoing && t.connected_ms != 0)
    event +=
        "; " + std::to_string(t.count) + " of " + std::to_string(t.size) + " bytes acknowledged";
  end_transfer(t, event + part_fate(t));
}

// the one rule for a part file of a transfer that did not complete: kept when it can be resumed,
// else removed, with its record; the words for the line. xferin runs resumed even on a fresh
// part, so it never removes one itself: what is gone was taken by someone else
std::string Iidcc::part_fate(Transfer& t) {
  if (t.outgoing) return "";
  Unfinished u{t.part,
               !t.part.empty() && exists(t.part),
               exists(options_.downloads),
               options_.downloads,
               t.count,
               t.size,
               "",
               !t.part.empty() && exists(part_record_path(t.part))};
  if (u.part_exists && !keep_part(u)) unlink(t.part.c_str());
  if (!t.part.empty() && !keep_part(u)) remove_part_record(t.part);
  t.part.clear();
  return part_outcome(u);
}

// the part file renamed to its final name, or to the next free one if that has been taken since
bool Iidcc::store_received(Transfer& t) {
  const std::string dir = options_.downloads + "/";
  const std::string reserved =
      t.part.substr(dir.size(), t.part.size() - dir.size() - kPartSuffix.size());
  for (unsigned attempt = 0; attempt < 3; ++attempt) {
    if (rename_no_replace(t.part, t.path) == 0) return true;
    if (errno != EEXIST) return false;
    std::optional<std::string> name = free_name(reserved, [&](const std::string& candidate) {
      return dir + candidate != t.part && exists(dir + candidate);
    });
    if (!name) return false;
    t.path = dir + *name;
  }
  return false;
}

void Iidcc::check_deadlines() {
  std::int64_t now = common::monotonic_seconds();
  std::vector<unsigned> expired;
  for (const auto& [id, t] : transfers_)
    if (t.deadline != 0 && now >= t.deadline && t.state != State::kEnding) expired.push_back(id);
  for (unsigned id : expired) {
    Transfer* t = find(id);
    const std::string within = " within " + std::to_string(options_.offer_timeout) + " s";
    if (t->outgoing)
      tell_peer(*t, "withdrew the offer of " + quoted(t->name) + ": not taken" + within);
    end_transfer(
        *t, t->outgoing ? "expired: nobody took the offer" + within + "; withdrawn"
            : t->state == State::kAwaitingResume
                ? "expired: no ACCEPT of our RESUME" + within + "; " + t->kept.part + " is kept"
                : "expired: not accepted" + within);
  }
  std::erase_if(pings_, [&](const auto& entry) {
    if (now < entry.second.deadline) return false;
    say("ping to " + entry.second.nick + ": no answer within " +
        std::to_string(kPingAnswerSeconds) + " s");
    return true;
  });
}

Transfer* Iidcc::find(unsigned id) {
  auto t = transfers_.find(id);
  return t == transfers_.end() ? nullptr : &t->second;
}

bool Iidcc::room_for_one_more() {
  return transfers_.size() < kMaxTransfers;
}

void Iidcc::run() {
  auto on_out_line = [this](const std::string& folder, std::string_view line) {
    this->on_out_line(folder, line);
  };
  const Gateway::OnAnswer on_gateway_answer = [this](const GatewayAnswer& answer) {
    this->on_gateway_answer(answer);
    say_reach();
  };
  const Children::OnLine on_child_line = [this](const Job& job, std::string_view line, bool first) {
    this->on_child_line(job, line, first);
  };
  for (;;) {
    std::vector<pollfd> fds(kFirstChildSlot);
    fds[kSignalSlot] = {signal_pipe[0], POLLIN, 0};
    fds[kOutFilesSlot] = {out_files_.fd(), POLLIN, 0};
    fds[kCommandsSlot] = {commands_, POLLIN, 0};
    fds[kGatewaySlot] = {gateway_.fd(), POLLIN, 0};
    children_.add_slots(fds);
    int ready = poll(fds.data(), fds.size(), kRescanMilliseconds);
    if (ready < 0 && errno != EINTR) {
      say("error: poll: " + std::string(strerror(errno)));
      return;
    }
    if (fds[kSignalSlot].revents & POLLIN) {
      unsigned char signals[64];
      ssize_t n = read(signal_pipe[0], signals, sizeof signals);
      for (ssize_t i = 0; i < n; ++i)
        if (signals[i] != SIGCHLD) stop_signal_ = signals[i];
    }
    children_.read_ready(std::span(fds).subspan(kFirstChildSlot), on_child_line);
    children_.reap();
    while (std::optional<Children::Finished> done = children_.next_finished())
      on_child_finished(*done);
    if (stop_signal_ != 0) return;
    if (fds[kOutFilesSlot].revents & POLLIN) out_files_.on_events(on_out_line);
    if (std::int64_t now = common::monotonic_seconds(); now != last_rescan_) {
      last_rescan_ = now;
      out_files_.rescan(on_out_line);
      if (server_.update()) say_reach();
    }
    if ((fds[kGatewaySlot].revents & (POLLIN | POLLHUP)) || gateway_.fd() >= 0)
      gateway_.on_ready(common::monotonic_seconds(), on_gateway_answer);
    if (unsigned dropped = out_files_.take_dropped())
      say("note: ignored " + std::to_string(dropped) + " line(s) of ii's out files longer than " +
          std::to_string(kMaxLineBytes) + " bytes");
    if (fds[kCommandsSlot].revents & POLLIN) read_commands();
    check_deadlines();
  }
}

// on SIGTERM or SIGINT: every child ended by its PID, and each transfer and offer gets its line
// by the one rule, so that the next start finds nothing left open
void Iidcc::end_all() {
  children_.end_all();
  gateway_.close();  // the worker removes every mapping it still holds
  unsigned ended = 0;
  for (auto& [id, t] : transfers_) {
    ++ended;
    const std::string event = t.state == State::kAwaitingAccept
                                  ? "dropped: iidcc was stopped before it was answered"
                              : t.state == State::kAwaitingResume
                                  ? "dropped: iidcc was stopped before the peer's ACCEPT came; " +
                                        t.kept.part + " is kept"
                                  : "stopped: iidcc was ended" + part_fate(t);
    say_transfer(t, event);
    tell_partner(t, quoted(t.name) + ": " + event);
  }
  transfers_.clear();
  say("stopped by signal " + std::to_string(stop_signal_) + ": ended " + std::to_string(ended) +
      " transfer(s)");
}

Options read_options(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // ii takes the home folder from the password database, not from HOME: so must its neighbour
  const passwd* user = getpwuid(getuid());
  const char* home = user != nullptr && user->pw_dir != nullptr ? user->pw_dir : getenv("HOME");
  Parsed<Options> options = parse_options(args, home ? home : "");
  if (!options) {
    fprintf(stderr, "iidcc: %s\n%s", options.error.c_str(), kUsage);
    exit(2);
  }
  if (options.value->help) {
    fputs(kUsage, stdout);
    exit(0);
  }
  return *options.value;
}

bool catch_signals() {
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  for (int signal_number : {SIGTERM, SIGINT, SIGCHLD})
    if (sigaction(signal_number, &action, nullptr) != 0) return false;
  // a peer or ii going away shows as an error return, not as the end of iidcc
  signal(SIGPIPE, SIG_IGN);
  return true;
}

}  // namespace
}  // namespace iidcc

int main(int argc, char** argv) {
  using namespace iidcc;
  const Options options = read_options(argc, argv);
  Iidcc iidcc(options);
  if (!catch_signals()) {
    perror("iidcc: signals");
    return 1;
  }
  if (!iidcc.open_folders()) return 1;
  if (!iidcc.watch_out_files()) {
    perror("iidcc: inotify");
    return 1;
  }
  iidcc.say_started();
  iidcc.recall_previous_run();
  iidcc.run();
  iidcc.end_all();
  return 0;
}
