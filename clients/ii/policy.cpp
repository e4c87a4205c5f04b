/*
 * Reads text from outside and builds the lines that go to ii. parse_out_line splits a line of an
 * out file, ctcp_body takes what lies between the \001 bytes, and the DCC and PING parsers read
 * that body; other parsers take commands, options and the helpers' output. A refusal comes back as
 * a reason or as nullopt, and an unknown helper line as a default HelperLine. Nothing here keeps
 * state between calls or touches a file: free_name asks its callback what is taken. The splitting
 * functions return views, which hold only as long as the text they were given.
 */
#include "policy.h"

#include <algorithm>
#include <array>
#include <limits>

namespace iidcc {

const char* const kUsage =
    "usage: iidcc [-i PREFIX] -s HOST -n NICK [-d DOWNLOADS] [--own-ip ADDRESS]\n"
    "             [--accept all|NICK[,NICK...]] [--max-size BYTES] [--offer-timeout SECONDS]\n"
    "             [--allow-private] [--answer-ping] [--helpers DIR]\n";

namespace {

template <class T>
Parsed<T> refused(std::string reason) {
  // A refusal has no value and a reason, a success a value and an empty reason, so the value may
  // be read only after the Parsed has been tested.
  return {std::nullopt, std::move(reason)};
}

template <class T>
Parsed<T> accepted(T value) {
  return {std::move(value), {}};
}

bool is_control(char c) {
  // char may be signed; without the cast, bytes from 0x80 up would be negative, fall below 0x20
  // and make UTF-8 text count as control bytes.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), is_control);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char lower(char c) {
  // Only A to Z change, whatever the locale, so bytes of UTF-8 text pass through as they are.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool starts_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_nocase(text.substr(0, prefix.size()), prefix);
}

// removes prefix from text when it is there
bool consume(std::string_view* text, std::string_view prefix) {
  // On a mismatch text stays as it was, so a caller can go on to try another prefix.
  if (!text->starts_with(prefix)) return false;
  text->remove_prefix(prefix.size());
  return true;
}

bool consume_suffix(std::string_view* text, std::string_view suffix) {
  if (!text->ends_with(suffix)) return false;
  text->remove_suffix(suffix.size());
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Text of nothing but blanks has no first character to start from and gives an empty view.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(" \t", at)) != std::string_view::npos) {
    // find_first_of gives npos for the last field; min turns that into the end of the text.
    const auto end = std::min(text.find_first_of(" \t", at), text.size());
    fields.push_back(text.substr(at, end - at));
    at = end;
  }
  return fields;
}

// the first field and the rest after the blanks that follow it
std::pair<std::string_view, std::string_view> first_word(std::string_view text) {
  text = trim_blanks(text);
  const auto end = std::min(text.find_first_of(" \t"), text.size());
  return {text.substr(0, end), trim_blanks(text.substr(end))};
}

// a decimal count: digits only, no sign, no blank; what names it in the reason
Parsed<std::uint64_t> parse_count(std::string_view text, std::string_view what) {
  const std::string the = "the " + std::string(what);
  if (text.empty()) return refused<std::uint64_t>(the + " is missing");
  if (text.front() == '-') return refused<std::uint64_t>(the + " is negative");
  // The sign has its own reason above, so this one covers the rest, a plus sign and blanks
  // included. Leading zeros pass: "007" is 7.
  if (!std::all_of(text.begin(), text.end(), is_digit))
    return refused<std::uint64_t>(the + " is not a number");
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit against kMax without computing it, since the sum itself could wrap.
    // For 18446744073709551615 the last step has value 1844674407370955161 and digit 5, and (kMax
    // - 5) / 10 is just that value, so it passes; a last digit of 6 gives a bound one lower and is
    // refused.
    if (value > (kMax - digit) / 10) return refused<std::uint64_t>(the + " is too large");
    value = value * 10 + digit;
  }
  return accepted(value);
}

std::optional<std::uint64_t> count_or_none(std::string_view text) {
  auto parsed = parse_count(text, "number");
  return parsed.value;
}

Parsed<std::uint16_t> parse_port(std::string_view text) {
  auto port = parse_count(text, "port");
  if (!port) return refused<std::uint16_t>(port.error);
  if (*port.value == 0)
    return refused<std::uint16_t>("a passive offer (port 0), which needs a reverse connection");
  // The range is tested on the 64-bit value, before the cast: 65536 would otherwise become port 0.
  if (*port.value > 65535) return refused<std::uint16_t>("the port is out of range");
  return accepted(static_cast<std::uint16_t>(*port.value));
}

Parsed<std::uint32_t> parse_offer_address(std::string_view text) {
  if (text.find(':') != std::string_view::npos)
    return refused<std::uint32_t>("an IPv6 address, which xferin cannot reach");
  // Two spellings are taken: dotted, or the whole address as one decimal number, where 16909060
  // stands for 1.2.3.4.
  if (text.find('.') != std::string_view::npos) {
    if (const auto address = parse_ipv4(text)) return accepted(*address);
    return refused<std::uint32_t>("the address is not a number");
  }
  auto number = parse_count(text, "address");
  if (!number) return refused<std::uint32_t>(number.error);
  if (*number.value > std::numeric_limits<std::uint32_t>::max())
    return refused<std::uint32_t>("the address is out of range");
  return accepted(static_cast<std::uint32_t>(*number.value));
}

// a name field as offered: "quoted" (the quotes removed) or the text as it stands
struct NameAndFields {
  // The views point into the offer's text, so they must not outlive it.
  std::string_view name;
  std::vector<std::string_view> fields;  // after the name
  bool quoted;
};

// splits "NAME F1 F2 ... Fn" where NAME may be quoted or, unquoted, hold blanks: then the last
// `trailing` fields are the numbers and the rest is the name
Parsed<NameAndFields> split_name(std::string_view rest, std::size_t trailing) {
  rest = trim_blanks(rest);
  if (rest.starts_with('"')) {
    // The first quote after the opening one ends the name, as there is no escape; offer_name
    // refuses names with a quote for the same reason.
    const auto close = rest.find('"', 1);
    if (close == std::string_view::npos)
      return refused<NameAndFields>("a quoted name without its closing quote");
    const auto after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ' ')
      return refused<NameAndFields>("text right after a quoted name");
    // The number of fields is not compared with trailing on this path, so callers must check it
    // themselves.
    return accepted(NameAndFields{rest.substr(1, close - 1), split_blanks(after), true});
  }
  auto all = split_blanks(rest);
  // One word more than trailing is needed, or nothing would be left for the name.
  if (all.size() <= trailing) return refused<NameAndFields>("missing fields");
  const auto first_number = all[all.size() - trailing];
  // The fields are views into rest, so the difference of the pointers is the offset where the
  // numbers begin. From "my file.txt 1 2 3" with trailing 3 the name is "my file.txt", its inner
  // blanks kept as they were.
  const auto name_end = static_cast<std::size_t>(first_number.data() - rest.data());
  return accepted(NameAndFields{trim_blanks(rest.substr(0, name_end)),
                                {all.end() - static_cast<std::ptrdiff_t>(trailing), all.end()},
                                false});
}

bool is_number(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// mIRC's passive form appends a token: "NAME ADDRESS 0 SIZE TOKEN"
bool ends_as_passive(std::string_view rest) {
  const auto all = split_blanks(rest);
  if (all.size() < 5) return false;
  const auto n = all.size();
  // In "a.txt 16909060 0 1000 7" the third field from the end is the port 0. Read as an ordinary
  // offer, the same text would give the name "a.txt 16909060" and the address 0, so parse_dcc_send
  // asks this for unquoted names.
  return all[n - 3] == "0" && is_number(all[n - 4]) && is_number(all[n - 2]) &&
         is_number(all[n - 1]);
}

}  // namespace

std::string masked(std::string_view text, std::size_t max_bytes) {
  std::string shown(text.substr(0, max_bytes));
  // One byte gives one '?', so the result is never longer than max_bytes.
  std::replace_if(shown.begin(), shown.end(), is_control, '?');
  return shown;
}

namespace {

// outside text quoted in a reason: short, and with no byte that could end or forge a line
std::string quoted_in_reason(std::string_view text) {
  return masked(text, 40) + (text.size() > 40 ? "..." : "");
}

}  // namespace

std::optional<OutLine> parse_out_line(std::string_view line) {
  if (line.size() > kMaxLineBytes) return std::nullopt;
  const auto space = line.find(' ');
  // At most 18 characters come before the blank, and 18 digits fit a signed 64-bit integer, so the
  // cast of the epoch below cannot overflow.
  if (space == std::string_view::npos || space == 0 || space > 18) return std::nullopt;
  const auto epoch = count_or_none(line.substr(0, space));
  if (!epoch) return std::nullopt;
  // Starts as a line without a sender whose text is everything after the time. It stays so unless
  // a well-formed "<NICK> " follows.
  OutLine out{static_cast<std::int64_t>(*epoch), {}, std::string(line.substr(space + 1))};
  std::string_view text = line.substr(space + 1);
  if (text.starts_with('<')) {
    const auto close = text.find("> ");
    // close > 1 turns down an empty nick, "<> ". From "1700000000 <ann> hi" the sender is "ann"
    // and the text "hi"; a blank between the brackets leaves the whole text as it is.
    if (close != std::string_view::npos && close > 1) {
      const auto nick = text.substr(1, close - 1);
      if (nick.find(' ') == std::string_view::npos) {
        out.sender = std::string(nick);
        out.text = std::string(text.substr(close + 2));
      }
    }
  }
  return out;
}

std::optional<std::string_view> ctcp_body(std::string_view text) {
  const auto first = text.find('\001');
  const auto last = text.rfind('\001');
  // A single \001 is found from both ends at the same place, and a body that is not closed is no
  // CTCP.
  if (first == std::string_view::npos || first == last) return std::nullopt;
  return text.substr(first + 1, last - first - 1);
}

bool is_dcc_send(std::string_view ctcp) {
  return starts_nocase(ctcp, "DCC SEND ");
}

Parsed<Offer> parse_dcc_send(std::string_view ctcp, std::uint64_t max_size) {
  if (!is_dcc_send(ctcp)) return refused<Offer>("not a DCC SEND offer");
  const auto rest = ctcp.substr(9);
  auto split = split_name(rest, 3);
  if (!split) return refused<Offer>(split.error);
  const auto& fields = split.value->fields;
  // split_name gives exactly three fields for an unquoted name, so a fourth can only follow a
  // quoted one; the unquoted form is recognised by the shape of its end.
  if (fields.size() == 4 || (!split.value->quoted && ends_as_passive(rest)))
    return refused<Offer>("a passive offer (a trailing token), which needs a reverse connection");
  if (fields.size() < 3) return refused<Offer>("missing fields");
  if (fields.size() > 3) return refused<Offer>("too many fields after the name");
  const auto name = split.value->name;
  if (name.empty()) return refused<Offer>("an empty file name");
  if (name.size() > kMaxOfferedNameBytes)
    return refused<Offer>("an overlong file name (" + std::to_string(name.size()) + " bytes)");
  // This settles only how the address is written and that it fits 32 bits. Whether a connection
  // may go there is the question of refuse_address, which needs allow_private.
  auto address = parse_offer_address(fields[0]);
  if (!address) return refused<Offer>(address.error);
  auto port = parse_port(fields[1]);
  if (!port) return refused<Offer>(port.error);
  auto size = parse_count(fields[2], "size");
  if (!size) return refused<Offer>(size.error);
  if (*size.value > max_size)
    return refused<Offer>("a size of " + std::to_string(*size.value) +
                          " bytes, over the limit of " + std::to_string(max_size));
  return accepted(Offer{std::string(name), *address.value, *port.value, *size.value});
}

std::optional<Resume> parse_dcc_resume(std::string_view ctcp) {
  if (!starts_nocase(ctcp, "DCC RESUME ")) return std::nullopt;
  auto split = split_name(ctcp.substr(11), 2);
  // A quoted name can come with another number of fields, so the count is tested before they are
  // read. parse_port refuses port 0, so a RESUME that names it gives nullopt as well.
  if (!split || split.value->fields.size() != 2) return std::nullopt;
  auto port = parse_port(split.value->fields[0]);
  const auto position = count_or_none(split.value->fields[1]);
  if (!port || !position) return std::nullopt;
  return Resume{std::string(split.value->name), *port.value, *position};
}

std::optional<std::string> parse_ping(std::string_view ctcp) {
  // A bare PING gives an empty string, which is not nullopt: it is a PING and gets an answer
  // without a payload.
  if (equal_nocase(ctcp, "PING")) return std::string();
  if (!starts_nocase(ctcp, "PING ")) return std::nullopt;
  const auto payload = ctcp.substr(5);
  // The payload goes back to the sender inside a line for ii, where a control byte would make
  // ctcp_line refuse the answer.
  if (payload.size() > kMaxPingPayloadBytes || has_control(payload)) return std::nullopt;
  return std::string(payload);
}

std::optional<std::string> refuse_address(std::uint32_t address, bool allow_private) {
  const auto top = address >> 24;
  // The ranges down to 240/4 are refused whatever allow_private says; it lifts only the loopback,
  // private and link-local refusals after it.
  if (top == 0) return "an address in 0.0.0.0/8 (this network)";
  if (top >= 224 && top < 240) return "a multicast address";
  // Asked before the 240/4 test, which would also catch this address but with the less exact
  // reason.
  if (address == 0xFFFFFFFFu) return "the broadcast address";
  if (top >= 240) return "a reserved address (240.0.0.0/4)";
  if (allow_private) return std::nullopt;
  if (top == 127) return "a loopback address";
  // The mask of 12 bits covers 172.16 to 172.31: 172.31 is 0xAC1F, which masks to 0xAC10, while
  // 172.32 is 0xAC20 and does not match.
  if (top == 10 || (address & 0xFFF00000u) == 0xAC100000u || (address & 0xFFFF0000u) == 0xC0A80000u)
    return "a private address (RFC 1918)";
  if ((address & 0xFFFF0000u) == 0xA9FE0000u) return "a link-local address";
  return std::nullopt;
}

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

Parsed<std::string> sanitise_name(std::string_view offered) {
  // Both separators count, whatever system the peer runs: "C:\docs\a.txt" and "docs/a.txt" both
  // give "a.txt". A name that ends in a separator leaves nothing and is refused.
  const auto slash = offered.find_last_of("/\\");
  const auto last = slash == std::string_view::npos ? offered : offered.substr(slash + 1);
  if (last.empty()) return refused<std::string>("an empty file name");
  if (last == "." || last == "..")
    return refused<std::string>("'" + std::string(last) + "' is not a file name");
  std::string name(last);
  std::replace_if(name.begin(), name.end(), is_control, '_');
  // Each leading dot becomes '_' until another character comes, so "..a" is stored as "__a" and no
  // received file is hidden. Dots further on, such as the one before the extension, stay.
  for (auto& c : name) {
    if (c != '.') break;
    c = '_';
  }
  if (name.size() <= kMaxNameBytes) return accepted(name);
  constexpr std::size_t kMaxKeptExtension = 16;
  auto dot = name.rfind('.');
  // The length counts the dot, so ".txt" is 4. Without a dot, or with more than 16 bytes from the
  // last one on, the name has no extension to keep and is simply cut at its end.
  if (dot == std::string::npos || name.size() - dot > kMaxKeptExtension) dot = name.size();
  const auto extension = name.substr(dot);
  auto cut = kMaxNameBytes - extension.size();
  // step back to the lead byte of a UTF-8 sequence (at most 3 bytes back), so that none is cut
  // in two; bytes that are no UTF-8 are cut where they stand
  const auto continues = [&](std::size_t at) {
    return (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80;
  };
  // name[cut] is the first byte dropped. If a two-byte character has its lead at cut - 1,
  // name[cut] continues it and name[cut - 1] does not, so cut moves back by one and the whole
  // character goes.
  for (std::size_t back = 0; back < 3 && continues(cut - back); ++back) {
    if (!continues(cut - back - 1)) {
      cut -= back + 1;
      break;
    }
  }
  return accepted(name.substr(0, cut) + extension);
}

std::optional<std::string> free_name(const std::string& name,
                                     const std::function<bool(const std::string&)>& taken) {
  for (unsigned n = 0; n < kMaxNameTries; ++n) {
    const auto candidate = n == 0 ? name : name + "." + std::to_string(n);
    // The ".part" name must be free as well, as the file is stored under it until whole. The
    // candidates for "a.txt" are "a.txt", "a.txt.1", "a.txt.2" and so on, kMaxNameTries in all.
    if (!taken(candidate) && !taken(candidate + ".part")) return candidate;
  }
  return std::nullopt;
}

Parsed<std::string> offer_name(std::string_view base_name) {
  if (base_name.empty()) return refused<std::string>("an empty file name");
  if (base_name.find('"') != std::string_view::npos)
    return refused<std::string>("a file name with a double quote cannot be offered");
  if (has_control(base_name))
    return refused<std::string>("a file name with control characters cannot be offered");
  // Only a space needs the quotes: a tab is a control character and was refused above.
  if (base_name.find(' ') == std::string_view::npos) return accepted(std::string(base_name));
  return accepted("\"" + std::string(base_name) + "\"");
}

namespace {

Parsed<std::string> ctcp_line(std::string_view command, std::string_view nick,
                              std::string_view body) {
  // A valid nick holds no blank, colon or newline, so it cannot change where the command's text
  // begins or ends.
  if (!valid_nick(nick)) return refused<std::string>("not a valid nick");
  // A newline in the body would end the line for ii and start another command, and a \001 would
  // close the CTCP early.
  if (has_control(body)) return refused<std::string>("control characters in the message");
  std::string line = "/" + std::string(command) + " " + std::string(nick) + " :\001" +
                     std::string(body) + "\001\n";
  // The size counts both \001 bytes and the newline. An overlong message is refused, not cut as
  // plain_notice does, because a shortened offer would say something else.
  if (line.size() > kMaxFifoLine)
    return refused<std::string>("the message would be " + std::to_string(line.size()) +
                                " bytes, over ii's limit of " + std::to_string(kMaxFifoLine));
  return accepted(std::move(line));
}

}  // namespace

Parsed<std::string> dcc_send_message(std::string_view nick, std::string_view offer_name,
                                     std::uint32_t address, std::uint16_t port,
                                     std::uint64_t size) {
  // The address goes out as one decimal number, a spelling parse_offer_address reads. offer_name
  // is put in as it stands, so a name with blanks must have its quotes already.
  return ctcp_message(nick, "DCC SEND " + std::string(offer_name) + " " + std::to_string(address) +
                                " " + std::to_string(port) + " " + std::to_string(size));
}

Parsed<std::string> ctcp_message(std::string_view nick, std::string_view body) {
  return ctcp_line("PRIVMSG", nick, body);
}

Parsed<std::string> ctcp_notice(std::string_view nick, std::string_view body) {
  return ctcp_line("NOTICE", nick, body);
}

bool valid_nick(std::string_view nick) {
  constexpr std::string_view kSpecial = "[]\\`_^{|}";
  if (nick.empty() || nick.size() > kMaxNickBytes) return false;
  // The first character may be a letter or one of kSpecial, but no digit or '-': "_ann" passes and
  // "9ann" does not.
  if (!is_letter(nick.front()) && kSpecial.find(nick.front()) == std::string_view::npos)
    return false;
  return std::all_of(nick.begin(), nick.end(), [&](char c) {
    return is_letter(c) || is_digit(c) || c == '-' || kSpecial.find(c) != std::string_view::npos;
  });
}

std::string ii_folder_name(std::string_view nick) {
  constexpr std::string_view kKept = ".#&+!-";
  std::string folder(nick);
  // Each byte gives one byte, so "Ann[x]" becomes "ann_x_". Different nicks can share a folder:
  // "a[" and "a{" are both "a_".
  for (auto& c : folder) {
    if (is_letter(c))
      c = lower(c);
    else if (!is_digit(c) && kKept.find(c) == std::string_view::npos)
      c = '_';
  }
  return folder;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  // a leading zero reads as octal to inet_addr: refused rather than read two ways
  const auto decimal = [](std::string_view digits,
                          std::uint64_t max) -> std::optional<std::uint64_t> {
    // Ten digits are enough for 4294967295, the largest address. An empty part passes here and is
    // refused by count_or_none.
    if (digits.size() > 10 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    const auto value = count_or_none(digits);
    if (!value || *value > max) return std::nullopt;
    return value;
  };
  if (text.find('.') == std::string_view::npos) {
    const auto value = decimal(text, std::numeric_limits<std::uint32_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
  }
  std::uint32_t address = 0;
  std::size_t parts = 0;
  // at may equal the size, so that a trailing dot yields one more, empty part: "1.2.3." is refused
  // there. After the last part at is past the end, which stops the loop.
  for (std::size_t at = 0; at <= text.size(); ++parts) {
    const auto end = std::min(text.find('.', at), text.size());
    const auto value = decimal(text.substr(at, end - at), 255);
    // parts is counted up after the body, so 4 here means that a fifth part was read.
    if (!value || parts == 4) return std::nullopt;
    address = (address << 8) | static_cast<std::uint32_t>(*value);
    at = end + 1;
  }
  if (parts != 4) return std::nullopt;
  return address;
}

namespace {

Parsed<unsigned> parse_id(std::string_view text) {
  auto id = parse_count(text, "transfer ID");
  if (!id) return refused<unsigned>(id.error);
  // IDs start at 1: passive_offer_to uses 0 for no transfer. The upper bound keeps the cast below
  // from wrapping.
  if (*id.value == 0 || *id.value > std::numeric_limits<unsigned>::max())
    return refused<unsigned>("no transfer has the ID " + std::string(text));
  return accepted(static_cast<unsigned>(*id.value));
}

}  // namespace

Parsed<Command> parse_command(std::string_view line) {
  using Kind = Command::Kind;
  if (line.size() > kMaxLineBytes)
    return refused<Command>("a command over " + std::to_string(kMaxLineBytes) + " bytes");
  // Lets a line that was written with CR LF read like any other.
  if (line.ends_with('\r')) line.remove_suffix(1);
  // A path with a NUL would end there once it is handed on as a C string, and name another file.
  if (line.find('\0') != std::string_view::npos)
    return refused<Command>("a command with a NUL byte");
  const auto [word, rest] = first_word(line);
  if (word.empty()) return refused<Command>("empty command");
  const auto [second, after_second] = first_word(rest);
  // words counts what follows the command, for those that take exactly one argument. after_second
  // keeps its inner blanks, so "send ann /tmp/my file.txt" needs no quotes.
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
    // For a ping this is empty, since the test of words above allowed nothing after the nick.
    command.path = std::string(after_second);
    return accepted(command);
  }
  const std::array<std::pair<std::string_view, Kind>, 3> with_id{
      {{"accept", Kind::kAccept}, {"decline", Kind::kDecline}, {"cancel", Kind::kCancel}}};
  for (const auto& [name, kind] : with_id) {
    if (!equal_nocase(word, name)) continue;
    const bool accept = kind == Kind::kAccept;
    // Only accept takes more than the ID: "accept 3 my file.txt" gives ID 3 and the name "my
    // file.txt". For decline and cancel the name stays empty.
    if (second.empty() || (!accept && words != 1))
      return refused<Command>("usage: " + std::string(name) + (accept ? " ID [NAME]" : " ID"));
    auto id = parse_id(second);
    if (!id) return refused<Command>(id.error);
    command.kind = kind;
    command.id = *id.value;
    command.name = std::string(after_second);
    return accepted(command);
  }
  return refused<Command>("unknown command '" + quoted_in_reason(word) +
                          "' (send, list, accept, decline, cancel, ping)");
}

namespace {

bool valid_host(std::string_view host) {
  // The host becomes a folder name under the prefix, so a slash, "." or ".." would lead to another
  // folder.
  return !host.empty() && host != "." && host != ".." && host.find('/') == std::string_view::npos &&
         !has_control(host);
}

Parsed<bool> add_accept_list(std::string_view list, Options* options) {
  std::size_t at = 0;
  // An empty entry is read as well, even after a last comma, and is no valid nick: "ann," is
  // refused.
  while (at <= list.size()) {
    const auto end = std::min(list.find(',', at), list.size());
    const auto nick = list.substr(at, end - at);
    // "all" is tested first, so in this list it never means a nick.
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

}  // namespace

Parsed<Options> parse_options(const std::vector<std::string>& args, std::string_view home) {
  Options options;
  bool prefix_given = false, downloads_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Help returns at once, before the checks for required options, though a bad option ahead of
    // it has already been refused.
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
    std::string_view option = arg, value;
    bool has_value = false;
    // Only long options can be joined to their value with '='. "-i=x" stays whole and is refused
    // as unknown, and so is "--allow-private=x", whose name is not in kWithValue.
    if (arg.starts_with("--") && arg.find('=') != std::string_view::npos) {
      option = arg.substr(0, arg.find('='));
      value = arg.substr(arg.find('=') + 1);
      has_value = true;
    }
    constexpr std::array<std::string_view, 9> kWithValue{
        "-i",       "-s", "-n", "-d", "--own-ip", "--accept", "--max-size", "--offer-timeout",
        "--helpers"};
    if (std::find(kWithValue.begin(), kWithValue.end(), option) == kWithValue.end()) {
      if (arg.starts_with('-')) return refused<Options>("unknown option " + quoted_in_reason(arg));
      return refused<Options>("unexpected argument " + quoted_in_reason(arg));
    }
    if (!has_value) {
      if (i + 1 == args.size())
        return refused<Options>("option " + std::string(option) + " needs a value");
      // Takes the next argument whatever it looks like, even one that starts with '-', and moves i
      // past it.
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
    } else if (option == "--accept") {
      // Adds to what an earlier --accept gave, where most other options given twice keep the last
      // value.
      auto added = add_accept_list(value, &options);
      if (!added) return refused<Options>(added.error);
    } else if (option == "--max-size") {
      auto size = parse_count(value, "size");
      if (!size) return refused<Options>("--max-size: " + size.error);
      if (*size.value == 0) return refused<Options>("--max-size: must be at least 1");
      options.max_size = *size.value;
    } else {
      // What remains here is --offer-timeout, the last name in kWithValue. A new option added to
      // that list needs its own branch above, or its value would be read as this time.
      auto seconds = parse_count(value, "time");
      if (!seconds) return refused<Options>("--offer-timeout: " + seconds.error);
      // The upper bound also keeps the cast to int below in range.
      if (*seconds.value == 0 || *seconds.value > static_cast<std::uint64_t>(kMaxOfferTimeout))
        return refused<Options>("--offer-timeout: from 1 to " + std::to_string(kMaxOfferTimeout) +
                                " seconds");
      options.offer_timeout = static_cast<int>(*seconds.value);
    }
  }
  if (options.host.empty()) return refused<Options>("-s HOST is required");
  if (options.nick.empty()) return refused<Options>("-n NICK is required");
  if (!prefix_given) {
    // HOME matters only without -i; a given prefix works without it.
    if (home.empty()) return refused<Options>("HOME is not set: give -i PREFIX");
    options.prefix = std::string(home) + "/irc";
  }
  // Worked out after the loop, because -i and -s may come in either order. With HOME "/home/ann"
  // and the host "server" it is "/home/ann/irc/server/~dcc/downloads".
  if (!downloads_given) options.downloads = options.prefix + "/" + options.host + "/~dcc/downloads";
  return accepted(options);
}

bool accepts_automatically(const Options& options, std::string_view nick) {
  if (options.accept_all) return true;
  // Both nicks are compared as folder names, so "Ann" in the list also accepts "ann".
  const auto folder = ii_folder_name(nick);
  return std::any_of(options.accept_nicks.begin(), options.accept_nicks.end(),
                     [&](const std::string& listed) { return ii_folder_name(listed) == folder; });
}

namespace {

using Kind = HelperLine::Kind;

std::optional<std::int64_t> signed_number(std::string_view text) {
  // Eighteen characters, the sign included, fit a signed 64-bit integer, so neither the cast nor
  // the negation can overflow.
  if (text.size() > 18) return std::nullopt;
  const bool negative = consume(&text, "-");
  const auto value = count_or_none(text);
  if (!value) return std::nullopt;
  const auto magnitude = static_cast<std::int64_t>(*value);
  return negative ? -magnitude : magnitude;
}

// "FIELD REST": the leading number and the rest
std::optional<std::pair<std::int64_t, std::string_view>> leading_number(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto number = signed_number(line.substr(0, space));
  if (!number) return std::nullopt;
  return std::pair{*number, line.substr(space + 1)};
}

bool one_word(std::string_view text) {
  return !text.empty() && text.find(' ') == std::string_view::npos;
}

// "... completed. RATE Kbytes/sec": the rate, when the line ends so
std::optional<std::string> completion_rate(std::string_view rest) {
  if (!consume_suffix(&rest, " Kbytes/sec")) return std::nullopt;
  // Searching from the end keeps a file name that itself contains " completed. " from being taken
  // for the marker. "DCC Send a.txt completed. 12.5 Kbytes/sec" gives "12.5", which stays text.
  const auto at = rest.rfind(" completed. ");
  if (at == std::string_view::npos) return std::nullopt;
  const auto rate = rest.substr(at + 12);
  if (!one_word(rate)) return std::nullopt;
  return std::string(rate);
}

// "PREFIX PEER" + suffix, the peer one word
bool peer_line(std::string_view rest, std::string_view prefix, std::string_view suffix) {
  // rest is a copy, so the caller can try another pattern on the same line after a mismatch.
  return consume(&rest, prefix) && consume_suffix(&rest, suffix) && one_word(rest);
}

// "PREFIX PEER NUMBER"
std::optional<std::int64_t> progress_figure(std::string_view rest, std::string_view prefix) {
  if (!consume(&rest, prefix)) return std::nullopt;
  // The last blank parts the peer from the number: after the prefix, "ann 5120" gives 5120. A peer
  // of two words is no such line.
  const auto space = rest.rfind(' ');
  if (space == std::string_view::npos || !one_word(rest.substr(0, space))) return std::nullopt;
  return signed_number(rest.substr(space + 1));
}

// "... NUMBER." at the end after the given words: the number
std::optional<std::int64_t> trailing_errno(std::string_view rest, std::string_view words) {
  if (!consume_suffix(&rest, ".")) return std::nullopt;
  const auto space = rest.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  // The words must stand right before the number: ": Accept error 24." gives 24 for ": Accept
  // error".
  if (!rest.substr(0, space).ends_with(words)) return std::nullopt;
  return signed_number(rest.substr(space + 1));
}

HelperLine line_of(Kind kind, std::int64_t pid, std::int64_t first = 0) {
  HelperLine line;
  line.kind = kind;
  line.pid = pid;
  line.first = first;
  return line;
}

HelperLine completion(std::int64_t pid, std::string rate) {
  auto line = line_of(Kind::kCompleted, pid);
  line.rate = std::move(rate);
  return line;
}

HelperLine failure(std::int64_t pid, std::string reason) {
  auto line = line_of(Kind::kFailed, pid);
  line.reason = std::move(reason);
  return line;
}

}  // namespace

HelperLine parse_sender_line(std::string_view line, bool first_line) {
  const auto lead = leading_number(line);
  if (!lead) return {};
  // The first line has the port in front, while later ones start with the PID: "5000 1234" gives
  // PID 1234 and first 5000.
  if (first_line) {  // "PORT PID"
    const auto announced_pid = signed_number(lead->second);
    if (!announced_pid) return {};
    return line_of(Kind::kAnnounced, *announced_pid, lead->first);
  }
  const auto [pid, rest] = *lead;
  if (rest.starts_with("DCC Send ")) {
    // The end of the line decides, so a file name in the middle can hold anything.
    if (auto rate = completion_rate(rest)) return completion(pid, std::move(*rate));
    if (rest.ends_with(": Read error.")) return line_of(Kind::kReadError, pid);
    if (peer_line(rest, "DCC Send accept to ", " established."))
      return line_of(Kind::kWaiting, pid);
    if (peer_line(rest, "DCC Send connection to ", " established."))
      return line_of(Kind::kConnected, pid);
    if (const auto value = progress_figure(rest, "DCC Send progress to ")) {
      return line_of(Kind::kProgress, pid, *value);
    }
    return {};
  }
  // A line that fits no pattern gives a default HelperLine, with neither PID nor reason set here.
  if (!rest.starts_with("DCCError Send ")) return {};
  if (rest.ends_with(": Cannot read file.")) return failure(pid, "cannot read the file");
  if (rest.ends_with(": Write error.")) return failure(pid, "the peer went away (write error)");
  if (const auto error = trailing_errno(rest, ": Accept error"))
    return failure(pid, "accept failed (errno " + std::to_string(*error) + ")");
  return {};
}

HelperLine parse_receiver_line(std::string_view line, bool first_line) {
  // The receiver listens on no port, so its first line is the PID alone.
  if (first_line) {
    const auto pid = signed_number(line);
    if (!pid) return {};
    return line_of(Kind::kAnnounced, *pid);
  }
  const auto lead = leading_number(line);
  if (!lead) return {};
  const auto [pid, rest] = *lead;
  if (rest.starts_with("DCC Get: ")) {
    if (auto rate = completion_rate(rest)) return completion(pid, std::move(*rate));
    return {};
  }
  if (peer_line(rest, "DCC Get connection to ", " established."))
    return line_of(Kind::kConnected, pid);
  if (const auto count = progress_figure(rest, "DCC Get progress to ")) {
    return line_of(Kind::kProgress, pid, *count);
  }
  // With the colon these are failures named by their last words; the form without it, further
  // down, carries an errno.
  if (rest.starts_with("DCCError Get: ")) {
    if (rest.ends_with(" Cannot create output file."))
      return failure(pid, "cannot create the output file");
    if (rest.ends_with(" Write error on output."))
      return failure(pid, "cannot write the output file (disk full or file too big)");
    if (rest.ends_with(" Write error on transfer.")) return failure(pid, "the sender went away");
    return {};
  }
  if (!rest.starts_with("DCCError Get ")) return {};
  if (const auto error = trailing_errno(rest, " connection failed")) {
    // An errno of 0 means that no system call failed, and is reported as a host that was not
    // found.
    if (*error == 0) return failure(pid, "connection failed (host not found)");
    return failure(pid, "connection failed (errno " + std::to_string(*error) + ")");
  }
  return {};
}

int progress_tenths(std::uint64_t count, std::uint64_t size) {
  // Also settles a size of 0, which counts as complete.
  if (count >= size) return 10;
  // count * 10 >= step * size, without the product: step * size / 10 rounded up, in parts
  const auto whole = size / 10, part = size % 10;
  int step = 0;
  while (step < 10) {
    const auto next = static_cast<std::uint64_t>(step + 1);
    // For a size of 25, whole is 2 and part is 5: step 1 needs 2 + 14 / 10 = 3 bytes and step 2
    // needs 4 + 19 / 10 = 5, so a count of 4 stays at step 1.
    if (count < next * whole + (next * part + 9) / 10) break;
    ++step;
  }
  return step;
}

std::uint64_t sender_progress_count(std::int64_t value, std::uint64_t size) {
  constexpr std::uint64_t kBlock = 2048;
  if (value <= 0) return 0;
  const auto lines = static_cast<std::uint64_t>(value / 10);
  // The value grows by 10 with each progress line, and a line stands for this many blocks. A size
  // of 100000 has 48 full blocks, so 48 / 10 + 1 = 5 to a line; a value of 30 is 3 lines, or 3 * 5
  // * 2048 = 30720 bytes.
  const std::uint64_t blocks_per_line = size / kBlock / 10 + 1;
  const std::uint64_t blocks_in_file = size / kBlock + 1;
  if (lines >= blocks_in_file / blocks_per_line + 1) return size;  // past the end, and no overflow
  // The last line may stand for more blocks than the file has left, so the result is held to size.
  return std::min(size, lines * blocks_per_line * kBlock);
}

}  // namespace iidcc
