/*
 * Turns command lines into a Command and program arguments into Options, checking each value
 * before it is stored. Two tables drive this: parse_command finds a word in kCommands and
 * parse_arguments takes the rest apart by that entry's argument kind, while parse_options finds a
 * name in kOptions and calls the entry's apply. An apply function returns an empty string when it
 * has stored the value, else the reason, which parse_options puts behind the option's name. Usage
 * and error texts are built from the same tables, so a new entry shows up in them by itself.
 */
#include "commands.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "address_policy.h"
#include "auto_accept.h"
#include "ii_messages.h"
#include "settings.h"
#include "text.h"

namespace iidcc {

namespace {

using Arguments = CommandArguments;

// in the order that the unknown-command error lists them
constexpr CommandForm kCommands[] = {
    {.word = "send",
     .kind = Command::Kind::kSend,
     .arguments = Arguments::kNickAndPath,
     .usage = "[-4|-6] [-p] NICK PATH"},
    {.word = "list", .kind = Command::Kind::kList, .arguments = Arguments::kNone},
    {.word = "accept",
     .kind = Command::Kind::kAccept,
     .arguments = Arguments::kIdAndName,
     .usage = "ID [NAME] [ack64]"},
    {.word = "resume", .kind = Command::Kind::kResume, .arguments = Arguments::kId, .usage = "ID"},
    {.word = "decline",
     .kind = Command::Kind::kDecline,
     .arguments = Arguments::kId,
     .usage = "ID"},
    {.word = "cancel", .kind = Command::Kind::kCancel, .arguments = Arguments::kId, .usage = "ID"},
    {.word = "ping", .kind = Command::Kind::kPing, .arguments = Arguments::kNick, .usage = "NICK"},
    {.word = "autoaccept",
     .kind = Command::Kind::kAutoAccept,
     .arguments = Arguments::kAcceptChange,
     .usage = "NICK|-NICK|all|none"},
    {.word = "forget",
     .kind = Command::Kind::kForget,
     .arguments = Arguments::kNick,
     .usage = "NICK"},
};

// "accept ID ack64": the last word of an accept, which no stored name can then end with
constexpr std::string_view kAck64Word = "ack64";

Parsed<unsigned> parse_id(std::string_view text) {
  auto id = parse_count(text, "transfer ID");
  if (!id) return refused<unsigned>(id.error);
  // The range is tested before the cast: with a 32-bit unsigned, 4294967297 would otherwise narrow
  // to 1 and name another transfer.
  if (*id.value == 0 || *id.value > std::numeric_limits<unsigned>::max())
    return refused<unsigned>("no transfer has the ID " + std::string(text));
  return accepted(static_cast<unsigned>(*id.value));
}

// the words of a command's line after its own, as many as its form takes
bool fits(Arguments arguments, std::string_view rest) {
  const auto words = split_blanks(rest).size();
  switch (arguments) {
    case Arguments::kNone:
      return words == 0;
    case Arguments::kNickAndPath:
      // A path may contain blanks and then counts as several words, so there is no upper limit.
      return words >= 2;
    case Arguments::kNick:
    case Arguments::kId:
    case Arguments::kAcceptChange:
      return words == 1;
    case Arguments::kIdAndName:
      return words >= 1;
  }
  return false;
}

std::string usage_error(const CommandForm& form) {
  // An empty usage marks a command without arguments: "list now" is answered with "list takes
  // nothing after it".
  if (form.usage.empty()) return std::string(form.word) + " takes nothing after it";
  return "usage: " + std::string(form.word) + " " + std::string(form.usage);
}

// send's -4 or -6, taken off the rest of its line
Family take_family(std::string_view* rest) {
  // Without a flag *rest stays untouched, so the caller can go on reading at the same place.
  const auto [flag, after] = first_word(*rest);
  if (flag != "-4" && flag != "-6") return Family::kAuto;
  *rest = after;
  return flag == "-4" ? Family::kIpv4 : Family::kIpv6;
}

Parsed<Command> parse_arguments(const CommandForm& form, std::string_view rest) {
  Command command{};
  command.kind = form.kind;
  // send's flags come before the nick, so that a path may be anything: -4 or -6, then -p
  if (form.arguments == Arguments::kNickAndPath) {
    // "-6 -p bob a b.txt" gives kIpv6, passive, the nick bob and the path "a b.txt". The order is
    // fixed: in "-p -4 bob x" the word after -p is read as the nick.
    command.family = take_family(&rest);
    if (first_word(rest).first == "-p") {
      command.passive = true;
      rest = first_word(rest).second;
    }
  }
  // Counted only once the flags are off: "send -p bob" leaves one word and gets the usage text.
  // From here on the cases below can rely on having the words they need.
  if (!fits(form.arguments, rest)) return refused<Command>(usage_error(form));
  const auto [second, after_second] = first_word(rest);
  switch (form.arguments) {
    case Arguments::kNone:
      break;
    case Arguments::kNickAndPath:
    case Arguments::kNick:
      if (!valid_nick(second)) return refused<Command>(invalid_nick_reason(second));
      command.nick = std::string(second);
      // For kNick this is empty, as fits let just one word through.
      command.path = std::string(after_second);
      break;
    case Arguments::kId:
    case Arguments::kIdAndName: {
      auto id = parse_id(second);
      if (!id) return refused<Command>(id.error);
      command.id = *id.value;
      std::string_view name = after_second;
      // The name may contain blanks, so the word after its last blank is the one tested. "7 my
      // file ack64" gives the name "my file" with ack64 set, and "7 ack64" gives an empty name. To
      // store under the name ack64 itself, the word is given twice: "7 ack64 ack64".
      const std::size_t last = name.find_last_of(" \t");
      const std::string_view last_word =
          last == std::string_view::npos ? name : name.substr(last + 1);
      if (form.arguments == Arguments::kIdAndName && equal_nocase(last_word, kAck64Word)) {
        command.ack64 = true;
        name = trim_blanks(name.substr(0, name.size() - last_word.size()));
      }
      command.name = std::string(name);
      break;
    }
    case Arguments::kAcceptChange: {
      auto change = parse_accept_change(rest);
      if (!change) return refused<Command>(change.error);
      // name carries the change here, with its "-" if it has one, in the form that
      // change_accept_list takes.
      command.name = *change.value;
      break;
    }
  }
  return accepted(command);
}

std::string command_words() {
  std::string words;
  for (const CommandForm& form : kCommands) {
    if (!words.empty()) words += ", ";
    words += form.word;
  }
  return words;
}

}  // namespace

std::span<const CommandForm> command_forms() {
  return kCommands;
}

Parsed<Command> parse_command(std::string_view line) {
  // The limit is tested before the '\r' is taken off, so that byte counts towards it.
  if (line.size() > kMaxLineBytes)
    return refused<Command>("a command over " + std::to_string(kMaxLineBytes) + " bytes");
  if (line.ends_with('\r')) line.remove_suffix(1);
  // A NUL would cut a path or name short wherever it is later passed on as a C string.
  if (line.find('\0') != std::string_view::npos)
    return refused<Command>("a command with a NUL byte");
  const auto [word, rest] = first_word(line);
  if (word.empty()) return refused<Command>("empty command");
  for (const CommandForm& form : kCommands) {
    if (equal_nocase(word, form.word)) return parse_arguments(form, rest);
  }
  return refused<Command>("unknown command '" + quoted_in_reason(word) + "' (" + command_words() +
                          ")");
}

namespace {

bool valid_host(std::string_view host) {
  // The host becomes one folder in the default downloads path, so a slash, "." or ".." would lead
  // that path somewhere else.
  return !host.empty() && host != "." && host != ".." && host.find('/') == std::string_view::npos &&
         !has_control(host);
}

// NICK[,NICK...] into `nicks`; "all" sets `all` where there is one
std::string add_nick_list(std::string_view list, bool* all, std::vector<std::string>* nicks) {
  std::size_t at = 0;
  // "bob,al" yields 0 to 3, then 4 to 6, and stops with at at 7. Because at may equal the size, an
  // empty list or a final comma also hands an empty nick to the check. Nicks before a bad one are
  // already stored by then; parse_options discards the whole Options on a refusal.
  while (at <= list.size()) {
    const auto end = std::min(list.find(',', at), list.size());
    const auto nick = list.substr(at, end - at);
    // Must stay ahead of the next test, which writes through all.
    if (nick == "all" && all == nullptr) return "name the nicks: \"all\" is not taken here";
    if (nick == "all")
      *all = true;
    else if (valid_nick(nick))
      nicks->emplace_back(nick);
    else
      return invalid_nick_reason(nick);
    at = end + 1;
  }
  return {};
}

std::string add_accept_list(std::string_view list, Options* options) {
  // Nicks are appended, so giving the option again adds to the list instead of replacing it.
  return add_nick_list(list, &options->accept_all, &options->accept_nicks);
}

std::string add_ack64_list(std::string_view list, Options* options) {
  return add_nick_list(list, nullptr, &options->ack64_nicks);
}

// xferout's own reading of XFEROUT_PORTS decides, so that iidcc never passes a range it refuses
bool xferout_takes_ports(const std::string& text) {
  // The parser takes a plain function pointer, and a lambda with captures can't become one; the
  // text therefore reaches it through this static. Two calls must not overlap, and the pointer is
  // good only while text lives.
  static const char* candidate = nullptr;
  candidate = text.c_str();
  transfer::SenderSettings settings;
  const char* refusal = transfer::parse_sender_settings(
      [](const char* name) {
        // All other settings read as unset, so that the ports alone decide the result.
        return std::string_view(name) == "XFEROUT_PORTS" ? candidate : nullptr;
      },
      &settings);
  // A low port of 0 is turned down here even if the parser raised no objection.
  return refusal == nullptr && settings.ports.low != 0;
}

std::string take_max_size(std::string_view value, Options* options) {
  auto size = parse_count(value, "size");
  if (!size) return size.error;
  if (*size.value == 0) return "must be at least 1";
  options->max_size = *size.value;
  return {};
}

// a time in seconds from `least` to kMaxOfferTimeout
template <int Options::*field, std::uint64_t least>
std::string take_seconds(std::string_view value, Options* options) {
  auto seconds = parse_count(value, "time");
  if (!seconds) return seconds.error;
  // Compared before the cast to int, so that a huge number is refused and not cut down to a valid
  // one. "0" fails where least is 1 and passes for the stall timeout, where least is 0.
  if (*seconds.value < least || *seconds.value > static_cast<std::uint64_t>(kMaxOfferTimeout))
    return "from " + std::to_string(least) + " to " + std::to_string(kMaxOfferTimeout) + " seconds";
  options->*field = static_cast<int>(*seconds.value);
  return {};
}
constexpr auto take_offer_timeout = take_seconds<&Options::offer_timeout, 1>;
constexpr auto take_stall_timeout = take_seconds<&Options::stall_timeout, 0>;
constexpr auto take_request_timeout = take_seconds<&Options::request_timeout, 1>;

std::string take_send_ahead(std::string_view value, Options* options) {
  auto bytes = parse_count(value, "size");
  if (!bytes) return bytes.error;
  if (*bytes.value > transfer::kMaxSendAhead)
    return "at most " + std::to_string(transfer::kMaxSendAhead) + " bytes";
  options->send_ahead = *bytes.value;
  return {};
}

// The field and the value to store are template arguments, which gives each option a plain
// function for the table. --resume and --no-resume write the same field, so the later one on the
// command line wins.
template <bool Options::*flag, bool value>
std::string set_flag(std::string_view, Options* options) {
  options->*flag = value;
  return {};
}

template <std::string Options::*folder>
std::string take_folder(std::string_view value, Options* options) {
  if (value.empty()) return "an empty folder name";
  options->*folder = value;
  return {};
}

// an IPv4 address or an IPv6 one, each at most once: offers of either family name their own
std::string take_own_ip(std::string_view value, Options* options) {
  // IPv4 text has no colon and IPv6 text has at least one, so this alone picks the parser.
  if (value.find(':') == std::string_view::npos) {
    if (options->own_ip) return "an IPv4 address is given already";
    // A failed parse stores nullopt, which leaves own_ip unset as before.
    options->own_ip = parse_ipv4(value);
    if (!options->own_ip) return "not an IPv4 or IPv6 address";
    return {};
  }
  if (options->own_ip6) return "an IPv6 address is given already";
  Parsed<Ipv6> address = parse_ipv6(value);
  if (!address) return address.error;
  // The two tests are separate because refuse_ipv6 may give no reason for a mapped address;
  // value_or then supplies one.
  if (mapped_ipv4(*address.value) || refuse_ipv6(*address.value, true))
    return "not an address a peer can reach (" +
           refuse_ipv6(*address.value, true).value_or("an IPv4-mapped address") + ")";
  options->own_ip6 = address.value;
  return {};
}

using Shown = OptionShown;

// in the order of the usage text
constexpr OptionForm kOptions[] = {
    {.name = "-i",
     .value = "PREFIX",
     .apply = [](std::string_view value, Options* options) -> std::string {
       if (value.empty()) return "an empty prefix";
       options->prefix = value;
       return {};
     }},
    {.name = "-s",
     .value = "HOST",
     .shown = Shown::kRequired,
     .apply = [](std::string_view value, Options* options) -> std::string {
       if (!valid_host(value)) return "not a usable host name";
       options->host = value;
       return {};
     }},
    {.name = "-n",
     .value = "NICK",
     .shown = Shown::kRequired,
     .apply = [](std::string_view value, Options* options) -> std::string {
       if (!valid_nick(value)) return invalid_nick_reason(value);
       options->nick = value;
       return {};
     }},
    {.name = "-d", .value = "DOWNLOADS", .apply = take_folder<&Options::downloads>},
    {.name = "--own-ip", .value = "ADDRESS", .apply = take_own_ip},
    {.name = "--family",
     .value = "4|6|auto",
     .apply = [](std::string_view value, Options* options) -> std::string {
       if (value == "4")
         options->family = Family::kIpv4;
       else if (value == "6")
         options->family = Family::kIpv6;
       else if (value == "auto")
         options->family = Family::kAuto;
       else
         return "4, 6 or auto";
       return {};
     }},
    {.name = "--accept", .value = "all|NICK[,NICK...]", .apply = add_accept_list},
    {.name = "--max-size", .value = "BYTES", .apply = take_max_size},
    {.name = "--offer-timeout", .value = "SECONDS", .apply = take_offer_timeout},
    {.name = "--stall-timeout", .value = "SECONDS", .apply = take_stall_timeout},
    {.name = "--request-timeout", .value = "SECONDS", .apply = take_request_timeout},
    {.name = "--ack64", .value = "NICK[,NICK...]", .apply = add_ack64_list},
    {.name = "--allow-private", .apply = set_flag<&Options::allow_private, true>},
    {.name = "--answer-ping", .apply = set_flag<&Options::answer_ping, true>},
    {.name = "--passive", .apply = set_flag<&Options::passive, true>},
    {.name = "--no-notices", .apply = set_flag<&Options::notices, false>},
    {.name = "--resume", .apply = set_flag<&Options::resume, true>},
    {.name = "--no-resume",
     .shown = Shown::kWithPrevious,
     .apply = set_flag<&Options::resume, false>},
    {.name = "--helpers", .value = "DIR", .apply = take_folder<&Options::helpers>},
    {.name = "--send-ahead", .value = "BYTES", .apply = take_send_ahead},
    {.name = "--map",
     .value = "auto|upnp|natpmp|off",
     .apply = [](std::string_view value, Options* options) -> std::string {
       const auto mode = parse_map_mode(value);
       if (!mode) return "auto, upnp, natpmp or off";
       options->map = *mode;
       return {};
     }},
    {.name = "--ports",
     .value = "LO-HI",
     .apply = [](std::string_view value, Options* options) -> std::string {
       if (!xferout_takes_ports(std::string(value)))
         return "LO-HI, two ports from 1 to 65535 with LO <= HI";
       options->ports = value;
       return {};
     }},
    {.name = "-h",
     .other_name = "--help",
     .shown = Shown::kApart,
     .apply = set_flag<&Options::help, true>},
};

const OptionForm* find_option(std::string_view name) {
  for (const OptionForm& form : kOptions) {
    // Without the test for an empty other_name, an empty argument would match the first option
    // that has no second name. The result points into kOptions itself, and parse_options depends
    // on that to work out the option's position.
    if (name == form.name || (!form.other_name.empty() && name == form.other_name)) return &form;
  }
  return nullptr;
}

// the usage text is filled up to this width
constexpr std::size_t kUsageWidth = 90;

std::string usage_text() {
  // Pieces are collected before any line is filled, since an option shown with its predecessor
  // still changes the piece before it.
  std::vector<std::string> pieces;
  for (const OptionForm& form : kOptions) {
    std::string piece(form.name);
    if (!form.value.empty()) piece += joined({" ", form.value});
    switch (form.shown) {
      case Shown::kOptional:
        pieces.push_back("[" + piece + "]");
        break;
      case Shown::kRequired:
        pieces.push_back(piece);
        break;
      case Shown::kWithPrevious:
        // Goes in just before the closing bracket: "[--resume]" becomes "[--resume|--no-resume]".
        // The entry before it in the table must therefore be an optional one; a required one has
        // no bracket, and its last letter would be split off.
        pieces.back().insert(pieces.back().size() - 1, "|" + piece);
        break;
      case Shown::kApart:
        break;
    }
  }
  const std::string_view start = "usage: iidcc";
  std::string text(start);
  std::size_t line_start = 0;
  for (const std::string& piece : pieces) {
    // The sum is the current line's length, a blank and the piece: after "usage: iidcc", "[-i
    // PREFIX]" makes 12 + 1 + 11 = 24. Pieces are never split, so one wider than the limit would
    // get an overlong line to itself.
    if (text.size() - line_start + 1 + piece.size() > kUsageWidth) {
      text += '\n';
      line_start = text.size();
      // Indents by the length of the start text, so that the pieces line up below the first one.
      text.append(start.size(), ' ');
    }
    text += ' ' + piece;
  }
  return text + '\n';
}

}  // namespace

const char* const kUsage = [] {
  // Static, so that the pointer stays valid after the lambda returns. kUsage is filled in during
  // start-up; an initialiser in another source file could still find it null.
  static const std::string text = usage_text();
  return text.c_str();
}();

std::span<const OptionForm> option_forms() {
  return kOptions;
}

// Arguments are taken from left to right and the first refusal ends the parse. Defaults that
// depend on other options are filled in last, when their sources are known.
Parsed<Options> parse_options(const std::vector<std::string>& args, std::string_view home) {
  Options options;
  // Indexed like kOptions, so the check for required options needs no knowledge of the fields they
  // fill.
  std::vector<bool> given(std::size(kOptions));
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    std::string_view name = arg, value;
    // Only long options take "=": "--max-size=5000" splits into name and value, while "-n=bob" is
    // looked up whole and refused. The split is at the first "=", so a value may contain more of
    // them.
    const bool joined = arg.starts_with("--") && arg.find('=') != std::string_view::npos;
    if (joined) {
      name = arg.substr(0, arg.find('='));
      value = arg.substr(arg.find('=') + 1);
    }
    const OptionForm* form = find_option(name);
    // A flag with a value, such as "--resume=yes", is refused as unknown, not accepted with the
    // value dropped.
    if (form == nullptr || (joined && form->value.empty())) {
      if (arg.starts_with('-')) return refused<Options>("unknown option " + quoted_in_reason(arg));
      return refused<Options>("unexpected argument " + quoted_in_reason(arg));
    }
    if (!form->value.empty() && !joined) {
      if (i + 1 == args.size())
        return refused<Options>("option " + std::string(name) + " needs a value");
      // The next argument is the value whatever it looks like: in "-n --passive" the second word
      // is checked as a nick and does not switch on passive.
      value = args[++i];
    }
    const std::string refusal = form->apply(value, &options);
    if (!refusal.empty()) return refused<Options>(std::string(name) + ": " + refusal);
    // Returns before the required options are checked, so -h works alone. Arguments ahead of it
    // have been checked already; those after it are not read.
    if (options.help) return accepted(options);
    // form points into kOptions, so the difference is its index there.
    given[static_cast<std::size_t>(form - kOptions)] = true;
  }
  for (std::size_t i = 0; i < std::size(kOptions); ++i) {
    const OptionForm& form = kOptions[i];
    if (form.shown == Shown::kRequired && !given[i])
      return refused<Options>(std::string(form.name) + " " + std::string(form.value) +
                              " is required");
  }
  // -i and -d take no empty value: empty, they were not given
  if (options.prefix.empty()) {
    // HOME matters only without -i; with a prefix given, an empty home does no harm.
    if (home.empty()) return refused<Options>("HOME is not set: give -i PREFIX");
    options.prefix = std::string(home) + "/irc";
  }
  // Comes after the default prefix and the required host, as it is built from both: with home
  // "/home/bob" and host "net" it gives "/home/bob/irc/net/~dcc/downloads".
  if (options.downloads.empty())
    options.downloads = options.prefix + "/" + options.host + "/~dcc/downloads";
  return accepted(options);
}

namespace {

bool listed(const std::vector<std::string>& nicks, std::string_view nick) {
  // Nicks are compared by folder name, as in change_accept_list, so two spellings that share a
  // folder count as the same nick. An empty list matches nobody.
  const auto folder = ii_folder_name(nick);
  return std::any_of(nicks.begin(), nicks.end(),
                     [&](const std::string& one) { return ii_folder_name(one) == folder; });
}

}  // namespace

bool accepts_automatically(const Options& options, std::string_view nick) {
  return options.accept_all || listed(options.accept_nicks, nick);
}

bool expects_wide_counts(const Options& options, std::string_view nick) {
  // There is no "all" here: add_ack64_list refuses that word, so each such sender has to be
  // listed.
  return listed(options.ack64_nicks, nick);
}

}  // namespace iidcc
