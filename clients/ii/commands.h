// The user's commands from ~dcc/in and iidcc's own command line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gateway_lines.h"
#include "ipv6_address.h"
#include "outside_text.h"

namespace iidcc {

inline constexpr int kDefaultOfferTimeout = 300;
inline constexpr int kMaxOfferTimeout = 7 * 24 * 3600;
inline constexpr int kDefaultStallTimeout = 120;
inline constexpr int kDefaultRequestTimeout = 3 * 3600;  // XDCC bots queue for hours
// enough for 400 Mbit/s at a 150 ms round trip
inline constexpr std::uint64_t kDefaultSendAhead = 8388608;

// user commands from ~dcc/in, one per line (command words case-insensitive)
struct Command {
  enum class Kind {
    kSend,
    kList,
    kAccept,
    kDecline,
    kCancel,
    kPing,
    kAutoAccept,
    kResume,
    kForget
  } kind;
  std::string nick;      // send, ping, forget
  std::string path;      // send: the rest of the line (may hold blanks)
  bool passive = false;  // send -p: a passive offer, whether or not the peer could reach us
  unsigned id = 0;       // accept, decline, cancel, resume
  std::string name;      // accept: optional name to store as (sanitised by the caller); autoaccept:
                         // its argument, checked
  bool ack64 = false;    // accept: the last word "ack64", 8-byte counts for a file of 4 GiB or more
  Family family = Family::kAuto;  // send: -4 or -6
};
// a blank line is an error too ("empty command"): the caller may choose to skip those quietly
Parsed<Command> parse_command(std::string_view line);

// what follows a command's word, and so how the rest of its line is read
enum class CommandArguments {
  kNone,          // list
  kNickAndPath,   // send: [-4|-6] [-p] NICK, then the path is the rest of the line, blanks and all
  kNick,          // ping, forget
  kId,            // decline, cancel, resume
  kIdAndName,     // accept: the name, optional, is the rest of the line but a last "ack64"
  kAcceptChange,  // autoaccept: one word, as parse_accept_change reads it
};
// One command of ~dcc/in. parse_command, its usage errors, the words its unknown-command error
// lists and the check of the manual page all walk the one table of these.
struct CommandForm {
  std::string_view word;  // matched regardless of case
  Command::Kind kind;
  CommandArguments arguments;
  std::string_view usage = {};  // what follows the word in "usage: WORD ..."; empty for kNone
};
std::span<const CommandForm> command_forms();

// command line of iidcc (args without the program name); usage text
struct Options {
  std::string prefix, host, nick, downloads, helpers;  // helpers empty: not given
  std::optional<std::uint32_t> own_ip;  // --own-ip, given once for each family at most
  std::optional<Ipv6> own_ip6;
  Family family = Family::kAuto;  // --family: of every offer of ours
  bool accept_all = false;
  std::vector<std::string> accept_nicks;  // compared as ii folders are
  std::vector<std::string> ack64_nicks;   // --ack64: senders that expect 8-byte counts
  std::uint64_t max_size = 0;  // 0: none given, the downloads folder's free space decides
  int request_timeout = kDefaultRequestTimeout;  // how long an XDCC request stands
  int offer_timeout = kDefaultOfferTimeout;
  int stall_timeout = kDefaultStallTimeout;  // seconds a connected transfer may not move; 0: any
  std::uint64_t send_ahead = kDefaultSendAhead;  // bytes xferout keeps in flight; 0: stop-and-wait
  bool allow_private = false, answer_ping = false, help = false;
  bool passive = false;          // --passive: every offer of ours goes out passive
  MapMode map = MapMode::kAuto;  // --map: how the router is asked for port mappings
  std::string ports;             // --ports LO-HI, checked; given to xferout as XFEROUT_PORTS
  bool notices = true;           // tell a peer of a refusal, a decline or a withdrawal
  // an offer of a file whose part is kept, from the nick it came from, goes on from the part
  // when taken (by the user's accept, --accept or a request): every client people use resumes so
  bool resume = true;
};
// home is $HOME (for the default prefix); a bad option gives an error (the program prints usage to
// stderr and exits 2); with -h the rest is not checked
Parsed<Options> parse_options(const std::vector<std::string>& args, std::string_view home);
// built from the table of options below
extern const char* const kUsage;

// where an option stands in the usage text
enum class OptionShown {
  kOptional,      // [NAME VALUE]
  kRequired,      // NAME VALUE, and a command line without it is refused
  kWithPrevious,  // one more choice in the brackets of the option before: [--resume|--no-resume]
  kApart,         // not in it: the option is a form of the command of its own (-h)
};
// One option of iidcc's command line. parse_options, kUsage and the check of the manual page all
// walk the one table of these.
struct OptionForm {
  std::string_view name;             // as the usage text shows it
  std::string_view other_name = {};  // the same option under a second name; empty: none
  std::string_view value = {};       // the value's name in the usage text; empty: takes none
  OptionShown shown = OptionShown::kOptional;
  // checks the value and stores it in the options; the reason for a refusal, which the option's
  // name is put before, or empty when it is taken
  std::string (*apply)(std::string_view value, Options* options);
};
std::span<const OptionForm> option_forms();
bool accepts_automatically(const Options& options, std::string_view nick);
// the nick is on --ack64
bool expects_wide_counts(const Options& options, std::string_view nick);

}  // namespace iidcc
