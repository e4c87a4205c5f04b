// Everything iidcc reads from outside (ii's out lines, peers' offers, the user's commands, its own
// command line, the helper programs' status lines) and every policy it applies to that text.
// Pure: no I/O, no clock, no globals, so that tables of cases can test it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace iidcc {

// longer lines (ii out, command FIFO, helper output) are refused whole, never split
inline constexpr std::size_t kMaxLineBytes = 4096;
inline constexpr std::size_t kMaxNameBytes = 200;  // stored file name, before ".part"/".N"
// an offered name longer than this cannot have come through an IRC server's 512-byte line
inline constexpr std::size_t kMaxOfferedNameBytes = 512;
inline constexpr std::size_t kMaxNickBytes = 64;
inline constexpr std::size_t kMaxFifoLine = 512;  // ii reads its FIFO in 512-byte pieces
inline constexpr std::size_t kMaxPingPayloadBytes = 64;
inline constexpr unsigned kMaxNameTries = 1000;  // name, name.1, ... name.999
inline constexpr std::uint64_t kDefaultMaxSize = 4294967295;
inline constexpr int kDefaultOfferTimeout = 300;
inline constexpr int kMaxOfferTimeout = 7 * 24 * 3600;

// either a value or a reason in plain words
template <class T>
struct Parsed {
  std::optional<T> value;
  std::string error;  // empty when value is set
  explicit operator bool() const { return value.has_value(); }
};

// one line of an ii "out" file, "EPOCH TEXT"; sender is the nick inside "<nick> " and text what
// follows it; for other lines (e.g. "-!- ..." notices and server lines) sender is empty and text
// is everything after the epoch
struct OutLine {
  std::int64_t epoch;
  std::string sender;
  std::string text;
};
std::optional<OutLine> parse_out_line(std::string_view line);

// outside text made safe for one status line: cut at max_bytes, control bytes shown as '?'
std::string masked(std::string_view text, std::size_t max_bytes);

// the CTCP inside a message text: bytes between the first and the last \001 (nullopt unless the
// text holds two)
std::optional<std::string_view> ctcp_body(std::string_view text);

// "DCC SEND name address port size" (the CTCP body): quoted names ("my file.txt"), unquoted names
// with blanks (the last three fields are address, port, size). The address is one decimal integer
// or dotted text. Refuses with a reason: passive offers (port 0, or a trailing token), non-numeric,
// overflowing or negative numbers, address or port out of range, size over max_size, empty or
// overlong (kMaxOfferedNameBytes) names. The name is returned as offered: see sanitise_name.
struct Offer {
  std::string name;
  std::uint32_t address;  // host order
  std::uint16_t port;
  std::uint64_t size;
};
Parsed<Offer> parse_dcc_send(std::string_view ctcp, std::uint64_t max_size);
// starts with "DCC SEND " (both words case-insensitive)
bool is_dcc_send(std::string_view ctcp);
// "DCC RESUME name port position" (a peer answering our offer); the name may be quoted or hold
// blanks, the last two fields are port and position
struct Resume {
  std::string name;
  std::uint16_t port;
  std::uint64_t position;
};
std::optional<Resume> parse_dcc_resume(std::string_view ctcp);
// "PING payload" (or a bare "PING": empty payload); nullopt for anything else, and for a payload
// that is longer than kMaxPingPayloadBytes or holds control bytes, so that it can be echoed safely
std::optional<std::string> parse_ping(std::string_view ctcp);

// nullopt when xferin may connect there; otherwise the reason: loopback 127/8, private (RFC 1918)
// 10/8 172.16/12 192.168/16, link-local 169.254/16, "this network" 0/8, multicast 224/4,
// reserved 240/4 with broadcast 255.255.255.255. allow_private lets loopback, private and
// link-local through; 0/8, multicast and 240/4 are never a peer's address and stay refused.
// address is in host order (the offer's decimal integer).
std::optional<std::string> refuse_address(std::uint32_t address, bool allow_private);
std::string dotted(std::uint32_t address);  // host order -> "a.b.c.d"

// the name to store: last component after '/' and '\', control bytes and leading dots -> '_';
// "", "." and ".." refused with a reason; capped at kMaxNameBytes (keeping a short extension and
// never cutting a UTF-8 sequence)
Parsed<std::string> sanitise_name(std::string_view offered);
// first of name, name.1, name.2, ... for which taken(candidate) is false; taken is asked for both
// the final name and its ".part"; nullopt after kMaxNameTries tries
std::optional<std::string> free_name(const std::string& name,
                                     const std::function<bool(const std::string&)>& taken);

// the NAME field of an outgoing offer from a local path's base name: quoted when it holds blanks;
// refused when it holds '"' or control bytes or is empty
Parsed<std::string> offer_name(std::string_view base_name);
// the line for ii's FIFO, ending "\n": "/PRIVMSG NICK :\001DCC SEND NAME ADDRESS PORT SIZE\001";
// refused for an invalid nick, or when longer than kMaxFifoLine with its "\n"
Parsed<std::string> dcc_send_message(std::string_view nick, std::string_view offer_name,
                                     std::uint32_t address, std::uint16_t port, std::uint64_t size);
// "/PRIVMSG NICK :\001BODY\001\n" and "/NOTICE NICK :\001BODY\001\n"; refused for an invalid
// nick, a body with control bytes, or a line longer than kMaxFifoLine
Parsed<std::string> ctcp_message(std::string_view nick, std::string_view body);
Parsed<std::string> ctcp_notice(std::string_view nick, std::string_view body);
// nick as IRC allows it (letters, digits, []\`_^{|}-, no leading digit or '-', 1 to kMaxNickBytes
// bytes): nothing that could inject into ii's FIFO or name a folder outside ii's
bool valid_nick(std::string_view nick);
// ii's folder name for a nick: letters to lower case, anything but letters, digits and .#&+!- to
// '_'
std::string ii_folder_name(std::string_view nick);
// an address given as dotted text (four decimal parts, 0..255) or one decimal integer -> host order
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// user commands from ~dcc/in, one per line (command words case-insensitive)
struct Command {
  enum class Kind { kSend, kList, kAccept, kDecline, kCancel, kPing } kind;
  std::string nick;  // send, ping
  std::string path;  // send: the rest of the line (may hold blanks)
  unsigned id = 0;   // accept, decline, cancel
  std::string name;  // accept: optional name to store as (sanitised by the caller)
};
// a blank line is an error too ("empty command"): the caller may choose to skip those quietly
Parsed<Command> parse_command(std::string_view line);

// command line of iidcc (args without the program name); usage text
struct Options {
  std::string prefix, host, nick, downloads, helpers;  // helpers empty: not given
  std::optional<std::uint32_t> own_ip;
  bool accept_all = false;
  std::vector<std::string> accept_nicks;  // compared as ii folders are
  std::uint64_t max_size = kDefaultMaxSize;
  int offer_timeout = kDefaultOfferTimeout;
  bool allow_private = false, answer_ping = false, help = false;
};
// home is $HOME (for the default prefix); a bad option gives an error (the program prints usage to
// stderr and exits 2); with -h the rest is not checked
Parsed<Options> parse_options(const std::vector<std::string>& args, std::string_view home);
extern const char* const kUsage;
bool accepts_automatically(const Options& options, std::string_view nick);

// what the helper programs print (CR LF already stripped by the caller)
struct HelperLine {
  enum class Kind {
    kAnnounced,
    kWaiting,
    kConnected,
    kProgress,
    kCompleted,
    kReadError,
    kFailed,
    kUnknown
  } kind = Kind::kUnknown;
  // sender announcement: port; progress: the figure as printed, 10..90 (xferout) or the byte
  // count (xferin)
  std::int64_t first = 0;
  // the leading field; in progress lines (and xferout's connected line) it may be the data
  // connection's descriptor rather than the process ID
  std::int64_t pid = 0;
  std::string rate;    // completed: the Kbytes/sec figure as printed
  std::string reason;  // failed: plain words ("connection failed (errno 111)", "write error", ...)
};
HelperLine parse_sender_line(std::string_view line, bool first_line);    // xferout
HelperLine parse_receiver_line(std::string_view line, bool first_line);  // xferin
// 10 % steps: the step (0..10) that count of size has reached; an empty file is complete
int progress_tenths(std::uint64_t count, std::uint64_t size);
// the bytes xferout has sent of a file of size when it prints the progress value 10 * k: it prints
// one every (size / 2048 / 10 + 1) blocks of 2048 bytes, so for a small file the value is no
// percentage (a 10000-byte file ends at 50)
std::uint64_t sender_progress_count(std::int64_t value, std::uint64_t size);

}  // namespace iidcc
