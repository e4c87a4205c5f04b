#include "commands.h"

#include <algorithm>
#include <array>
#include <limits>

#include "address_policy.h"
#include "auto_accept.h"
#include "ii_messages.h"
#include "settings.h"
#include "text.h"

namespace iidcc {

const char* const kUsage =
    "usage: iidcc [-i PREFIX] -s HOST -n NICK [-d DOWNLOADS] [--own-ip ADDRESS]\n"
    "             [--accept all|NICK[,NICK...]] [--max-size BYTES] [--offer-timeout SECONDS]\n"
    "             [--allow-private] [--answer-ping] [--no-notices] [--resume|--no-resume]\n"
    "             [--helpers DIR] [--send-ahead BYTES] [--map auto|upnp|natpmp|off]\n"
    "             [--ports LO-HI]\n";

namespace {
Parsed<unsigned> parse_id(std::string_view text) {
  auto id = parse_count(text, "transfer ID");
  if (!id) return refused<unsigned>(id.error);
  if (*id.value == 0 || *id.value > std::numeric_limits<unsigned>::max())
    return refused<unsigned>("no transfer has the ID " + std::string(text));
  return accepted(static_cast<unsigned>(*id.value));
}

}  // namespace

Parsed<Command> parse_command(std::string_view line) {
  using Kind = Command::Kind;
  if (line.size() > kMaxLineBytes)
    return refused<Command>("a command over " + std::to_string(kMaxLineBytes) + " bytes");
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.find('\0') != std::string_view::npos)
    return refused<Command>("a command with a NUL byte");
  const auto [word, rest] = first_word(line);
  if (word.empty()) return refused<Command>("empty command");
  const auto [second, after_second] = first_word(rest);
  const auto words = split_blanks(rest).size();
  Command command{};
  if (equal_nocase(word, "list")) {
    if (!rest.empty()) return refused<Command>("list takes nothing after it");
    command.kind = Kind::kList;
    return accepted(command);
  }
  if (equal_nocase(word, "send") || equal_nocase(word, "ping")) {
    const bool send = equal_nocase(word, "send");
    if (send && (second.empty() || after_second.empty()))
      return refused<Command>("usage: send NICK PATH");
    if (!send && words != 1) return refused<Command>("usage: ping NICK");
    if (!valid_nick(second))
      return refused<Command>("'" + quoted_in_reason(second) + "' is not a valid nick");
    command.kind = send ? Kind::kSend : Kind::kPing;
    command.nick = std::string(second);
    command.path = std::string(after_second);
    return accepted(command);
  }
  const std::array<std::pair<std::string_view, Kind>, 4> with_id{{{"accept", Kind::kAccept},
                                                                  {"decline", Kind::kDecline},
                                                                  {"cancel", Kind::kCancel},
                                                                  {"resume", Kind::kResume}}};
  for (const auto& [name, kind] : with_id) {
    if (!equal_nocase(word, name)) continue;
    const bool accept = kind == Kind::kAccept;
    if (second.empty() || (!accept && words != 1))
      return refused<Command>("usage: " + std::string(name) + (accept ? " ID [NAME]" : " ID"));
    auto id = parse_id(second);
    if (!id) return refused<Command>(id.error);
    command.kind = kind;
    command.id = *id.value;
    command.name = std::string(after_second);
    return accepted(command);
  }
  if (equal_nocase(word, "autoaccept")) {
    auto change = parse_accept_change(rest);
    if (!change) return refused<Command>(change.error);
    command.kind = Kind::kAutoAccept;
    command.name = *change.value;
    return accepted(command);
  }
  return refused<Command>("unknown command '" + quoted_in_reason(word) +
                          "' (send, list, accept, resume, decline, cancel, ping, autoaccept)");
}

namespace {

bool valid_host(std::string_view host) {
  return !host.empty() && host != "." && host != ".." && host.find('/') == std::string_view::npos &&
         !has_control(host);
}

Parsed<bool> add_accept_list(std::string_view list, Options* options) {
  std::size_t at = 0;
  while (at <= list.size()) {
    const auto end = std::min(list.find(',', at), list.size());
    const auto nick = list.substr(at, end - at);
    if (nick == "all")
      options->accept_all = true;
    else if (valid_nick(nick))
      options->accept_nicks.emplace_back(nick);
    else
      return refused<bool>("--accept: '" + quoted_in_reason(nick) + "' is not a valid nick");
    at = end + 1;
  }
  return accepted(true);
}

// xferout's own reading of XFEROUT_PORTS decides, so that iidcc never passes a range it refuses
bool xferout_takes_ports(const std::string& text) {
  static const char* candidate = nullptr;
  candidate = text.c_str();
  transfer::SenderSettings settings;
  const char* refusal = transfer::parse_sender_settings(
      [](const char* name) {
        return std::string_view(name) == "XFEROUT_PORTS" ? candidate : nullptr;
      },
      &settings);
  return refusal == nullptr && settings.ports.low != 0;
}

}  // namespace

Parsed<Options> parse_options(const std::vector<std::string>& args, std::string_view home) {
  Options options;
  bool prefix_given = false, downloads_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      return accepted(options);
    }
    if (arg == "--allow-private") {
      options.allow_private = true;
      continue;
    }
    if (arg == "--answer-ping") {
      options.answer_ping = true;
      continue;
    }
    if (arg == "--no-notices") {
      options.notices = false;
      continue;
    }
    if (arg == "--resume" || arg == "--no-resume") {
      options.resume = arg == "--resume";
      continue;
    }
    std::string_view option = arg, value;
    bool has_value = false;
    if (arg.starts_with("--") && arg.find('=') != std::string_view::npos) {
      option = arg.substr(0, arg.find('='));
      value = arg.substr(arg.find('=') + 1);
      has_value = true;
    }
    constexpr std::array<std::string_view, 12> kWithValue{
        "-i",        "-s",       "-n",         "-d",
        "--own-ip",  "--accept", "--max-size", "--offer-timeout",
        "--helpers", "--map",    "--ports",    "--send-ahead"};
    if (std::find(kWithValue.begin(), kWithValue.end(), option) == kWithValue.end()) {
      if (arg.starts_with('-')) return refused<Options>("unknown option " + quoted_in_reason(arg));
      return refused<Options>("unexpected argument " + quoted_in_reason(arg));
    }
    if (!has_value) {
      if (i + 1 == args.size())
        return refused<Options>("option " + std::string(option) + " needs a value");
      value = args[++i];
    }
    const std::string text(value);
    if (option == "-i") {
      if (text.empty()) return refused<Options>("-i: an empty prefix");
      options.prefix = text;
      prefix_given = true;
    } else if (option == "-s") {
      if (!valid_host(text)) return refused<Options>("-s: not a usable host name");
      options.host = text;
    } else if (option == "-n") {
      if (!valid_nick(text))
        return refused<Options>("-n: '" + quoted_in_reason(text) + "' is not a valid nick");
      options.nick = text;
    } else if (option == "-d") {
      if (text.empty()) return refused<Options>("-d: an empty folder name");
      options.downloads = text;
      downloads_given = true;
    } else if (option == "--helpers") {
      if (text.empty()) return refused<Options>("--helpers: an empty folder name");
      options.helpers = text;
    } else if (option == "--own-ip") {
      options.own_ip = parse_ipv4(value);
      if (!options.own_ip) return refused<Options>("--own-ip: not an IPv4 address");
    } else if (option == "--map") {
      const auto mode = parse_map_mode(value);
      if (!mode) return refused<Options>("--map: auto, upnp, natpmp or off");
      options.map = *mode;
    } else if (option == "--ports") {
      if (!xferout_takes_ports(text))
        return refused<Options>("--ports: LO-HI, two ports from 1 to 65535 with LO <= HI");
      options.ports = text;
    } else if (option == "--accept") {
      auto added = add_accept_list(value, &options);
      if (!added) return refused<Options>(added.error);
    } else if (option == "--max-size") {
      auto size = parse_count(value, "size");
      if (!size) return refused<Options>("--max-size: " + size.error);
      if (*size.value == 0) return refused<Options>("--max-size: must be at least 1");
      options.max_size = *size.value;
    } else if (option == "--send-ahead") {
      auto bytes = parse_count(value, "size");
      if (!bytes) return refused<Options>("--send-ahead: " + bytes.error);
      if (*bytes.value > transfer::kMaxSendAhead)
        return refused<Options>("--send-ahead: at most " + std::to_string(transfer::kMaxSendAhead) +
                                " bytes");
      options.send_ahead = *bytes.value;
    } else {
      auto seconds = parse_count(value, "time");
      if (!seconds) return refused<Options>("--offer-timeout: " + seconds.error);
      if (*seconds.value == 0 || *seconds.value > static_cast<std::uint64_t>(kMaxOfferTimeout))
        return refused<Options>("--offer-timeout: from 1 to " + std::to_string(kMaxOfferTimeout) +
                                " seconds");
      options.offer_timeout = static_cast<int>(*seconds.value);
    }
  }
  if (options.host.empty()) return refused<Options>("-s HOST is required");
  if (options.nick.empty()) return refused<Options>("-n NICK is required");
  if (!prefix_given) {
    if (home.empty()) return refused<Options>("HOME is not set: give -i PREFIX");
    options.prefix = std::string(home) + "/irc";
  }
  if (!downloads_given) options.downloads = options.prefix + "/" + options.host + "/~dcc/downloads";
  return accepted(options);
}

bool accepts_automatically(const Options& options, std::string_view nick) {
  if (options.accept_all) return true;
  const auto folder = ii_folder_name(nick);
  return std::any_of(options.accept_nicks.begin(), options.accept_nicks.end(),
                     [&](const std::string& listed) { return ii_folder_name(listed) == folder; });
}

}  // namespace iidcc
