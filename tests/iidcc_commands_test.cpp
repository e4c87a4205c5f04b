/*
 * Checks how typed commands and command-line arguments become Command and Options values, and how
 * Options in turn become the environment that the xferout and xferin helpers read. The parsing
 * tests are tables of input and expected fields, or of input and a part of the error text. The
 * helper tests build an environment, store it in the shared variable handed, and let the helpers'
 * own settings parsers read it back through handed_value, so both sides must agree on names and
 * ranges. The last tests reduce the manual page and the program's own tables to text without
 * blanks and compare them, so a command or option changed in one place fails until the other
 * follows.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "commands.h"
#include "helper_environment.h"
#include "settings.h"
#include "text.h"

namespace {

using namespace iidcc;

// With "send bob " in front the whole line is 9 + 4096 = 4105 bytes, which must be refused as over
// 4096.
const std::string kLong4096(4096, 'x');

// The command word is matched in any case and blanks around the words are skipped, but blanks
// inside a path stay: "  SEND   bob   a  b  \r" gives the path "a  b", without the trailing blanks
// and CR.
TEST(Command, ParsesEachCommand) {
  using Kind = Command::Kind;
  // Fields that a command does not use must come back empty, 0 or false. For accept, a last word
  // ack64 in any case is a switch and not part of the name: "my file ACK64" gives the name "my
  // file", while "ack64.bin" is a name.
  struct Case {
    std::string line;
    Kind kind;
    std::string nick, path;
    unsigned id;
    std::string name;
    bool ack64 = false;
    bool passive = false;
  } const cases[] = {
      {"send bob /tmp/x", Kind::kSend, "bob", "/tmp/x", 0, ""},
      {"send -p bob /tmp/x", Kind::kSend, "bob", "/tmp/x", 0, "", false, true},
      {"send bob -p", Kind::kSend, "bob", "-p", 0, ""},  // a path may be anything
      {"send bob /tmp/my file.txt", Kind::kSend, "bob", "/tmp/my file.txt", 0, ""},
      {"  SEND   bob   a  b  \r", Kind::kSend, "bob", "a  b", 0, ""},
      {"list", Kind::kList, "", "", 0, ""},
      {"list  ", Kind::kList, "", "", 0, ""},
      {"accept 3", Kind::kAccept, "", "", 3, ""},
      {"accept 3 other name.txt", Kind::kAccept, "", "", 3, "other name.txt"},
      {"decline 4294967295", Kind::kDecline, "", "", 4294967295u, ""},
      {"cancel 12", Kind::kCancel, "", "", 12, ""},
      {"ping [bob]", Kind::kPing, "[bob]", "", 0, ""},
      {"autoaccept -Bob", Kind::kAutoAccept, "", "", 0, "-Bob"},
      {"AUTOACCEPT all", Kind::kAutoAccept, "", "", 0, "all"},
      {"Resume 7", Kind::kResume, "", "", 7, ""},
      {"accept 3 ack64", Kind::kAccept, "", "", 3, "", true},
      {"accept 3 my file ACK64", Kind::kAccept, "", "", 3, "my file", true},
      {"accept 3 ack64.bin", Kind::kAccept, "", "", 3, "ack64.bin"},
      {"forget XBot", Kind::kForget, "XBot", "", 0, ""},
  };
  for (const Case& c : cases) {
    const auto command = parse_command(c.line);
    // Stops the test at a failed parse, as the lines below look into the value.
    ASSERT_TRUE(command) << c.line << ": " << command.error;
    EXPECT_EQ(command.value->kind, c.kind) << c.line;
    EXPECT_EQ(command.value->nick, c.nick) << c.line;
    EXPECT_EQ(command.value->path, c.path) << c.line;
    EXPECT_EQ(command.value->id, c.id) << c.line;
    EXPECT_EQ(command.value->name, c.name) << c.line;
    EXPECT_EQ(command.value->ack64, c.ack64) << c.line;
    EXPECT_EQ(command.value->family, Family::kAuto) << c.line;
    EXPECT_EQ(command.value->passive, c.passive) << c.line;
  }
  // send's family, then -p, come before the nick; after it, "-4" is a path
  for (const auto& [line, family, path, passive] :
       {std::tuple{"send -4 bob /x", Family::kIpv4, "/x", false},
        std::tuple{"send -6 bob /my -4", Family::kIpv6, "/my -4", false},
        std::tuple{"send -4 -p bob /x", Family::kIpv4, "/x", true},
        std::tuple{"send bob -4", Family::kAuto, "-4", false}}) {
    const auto command = parse_command(line);
    ASSERT_TRUE(command) << line << ": " << command.error;
    EXPECT_EQ(command.value->nick, "bob") << line;
    EXPECT_EQ(command.value->passive, passive) << line;
    EXPECT_EQ(command.value->family, family) << line;
    EXPECT_EQ(command.value->path, path) << line;
  }
}

// Reasons must stay on one line even when the input holds a line break. In "send bob\n/QUIT x" the
// LF is not a blank that splits words, so it becomes part of a nick that is refused, and the
// message must not repeat it raw.
TEST(Command, RefusesWithOneLineOfReason) {
  // IDs are bounded by 32 bits: 4294967295 is accepted in the test above, and 4294967296 here
  // names no transfer. In "send -p -p x" the second -p stands where the nick belongs. The row with
  // a NUL gives its length, 12, because the string would otherwise end at that byte.
  struct Case {
    std::string line, reason;  // a part of it
  } const cases[] = {
      {"", "empty command"},
      {"   \r", "empty command"},
      {"get bob x", "unknown command 'get'"},
      // every word of the table, in its order
      {"GET",
       "unknown command 'GET' (send, list, accept, resume, decline, cancel, ping, autoaccept, "
       "forget)"},
      {"send", "usage: send [-4|-6] [-p] NICK PATH"},
      {"send bob", "usage: send [-4|-6] [-p] NICK PATH"},
      {"send -6 bob", "usage: send [-4|-6] [-p] NICK PATH"},
      {"send -p bob", "usage: send [-4|-6] [-p] NICK PATH"},
      {"send -p -p x", "not a valid nick"},
      {"send bob\n/QUIT x", "not a valid nick"},
      {"send 1bob x", "not a valid nick"},
      {"ping", "usage: ping NICK"},
      {"ping bob extra", "usage: ping NICK"},
      {"list all", "nothing after"},
      {"accept", "usage: accept ID"},
      {"accept x", "the transfer ID is not a number"},
      {"accept -1", "the transfer ID is negative"},
      {"accept 0", "no transfer has the ID 0"},
      {"accept 4294967296", "no transfer has the ID"},
      {"decline 99999999999999999999999", "too large"},
      {"decline", "usage: decline ID"},
      {"cancel 1 2", "usage: cancel ID"},
      {"autoaccept", "usage: autoaccept"},
      {"autoaccept bob carol", "usage: autoaccept"},
      {"autoaccept -1bob", "not a valid nick"},
      {"resume", "usage: resume ID"},
      {"resume 1 as.txt", "usage: resume ID"},
      {std::string("send bob a\0b", 12), "NUL"},
      {"send bob " + kLong4096, "over 4096 bytes"},
  };
  for (const Case& c : cases) {
    const auto command = parse_command(c.line);
    EXPECT_FALSE(command) << c.line;
    EXPECT_NE(command.error.find(c.reason), std::string::npos) << c.line << " -> " << command.error;
    EXPECT_EQ(command.error.find('\n'), std::string::npos) << c.line;
  }
}

// Only the host and the nick are given, so the other values come from defaults or are derived: the
// prefix is the home folder plus "/irc", and the downloads folder is the prefix, the host and
// "~dcc/downloads".
TEST(Options, FillsTheDefaults) {
  const auto options = parse_options({"-s", "irc.example", "-n", "me"}, "/home/u");
  ASSERT_TRUE(options) << options.error;
  const Options& o = *options.value;
  EXPECT_EQ(o.prefix, "/home/u/irc");
  EXPECT_EQ(o.host, "irc.example");
  EXPECT_EQ(o.nick, "me");
  EXPECT_EQ(o.downloads, "/home/u/irc/irc.example/~dcc/downloads");
  EXPECT_EQ(o.helpers, "");
  EXPECT_FALSE(o.own_ip);
  EXPECT_FALSE(o.own_ip6);
  EXPECT_EQ(o.family, Family::kAuto);
  EXPECT_FALSE(o.accept_all);
  EXPECT_TRUE(o.accept_nicks.empty());
  EXPECT_EQ(o.max_size, 0u);  // by the free space
  // Timeouts are in seconds, so 10800 is three hours.
  EXPECT_EQ(o.request_timeout, 10800);
  EXPECT_TRUE(o.ack64_nicks.empty());
  EXPECT_EQ(o.offer_timeout, 300);
  EXPECT_EQ(o.stall_timeout, 120);
  // 8388608 bytes is 8 * 1024 * 1024. The helper tests below expect this number in
  // XFEROUT_SEND_AHEAD when nothing else is chosen.
  EXPECT_EQ(o.send_ahead, 8388608u);
  EXPECT_FALSE(o.allow_private || o.answer_ping || o.help);
  EXPECT_EQ(o.map, iidcc::MapMode::kAuto);
  EXPECT_EQ(o.ports, "");
  EXPECT_TRUE(o.notices);
  EXPECT_TRUE(o.resume);
}

// Long options take their value either as the next argument or after "=", and both ways appear
// here. The home folder is empty, which is accepted because -i supplies the prefix.
TEST(Options, TakesEveryOption) {
  const auto options = parse_options({"-i",
                                      "/p",
                                      "-s",
                                      "h",
                                      "-n",
                                      "me",
                                      "-d",
                                      "/dl",
                                      "--own-ip",
                                      "192.0.2.7",
                                      "--own-ip=2A0E:B107:1::100",
                                      "--family",
                                      "6",
                                      "--accept",
                                      "bob,[Al]",
                                      "--accept=carol",
                                      "--max-size",
                                      "1000",
                                      "--offer-timeout=60",
                                      "--stall-timeout",
                                      "0",
                                      "--allow-private",
                                      "--answer-ping",
                                      "--passive",
                                      "--no-notices",
                                      "--helpers",
                                      "/opt/bin",
                                      "--map=natpmp",
                                      "--ports",
                                      "40100-40109",
                                      "--send-ahead=0",
                                      "--request-timeout",
                                      "600",
                                      "--ack64=MircUser,[m]"},
                                     "");
  ASSERT_TRUE(options) << options.error;
  const Options& o = *options.value;
  EXPECT_EQ(o.prefix, "/p");
  EXPECT_EQ(o.downloads, "/dl");
  EXPECT_EQ(o.own_ip, 3221225991u);
  // --own-ip may be given once for each family, so the IPv6 address is kept beside the IPv4 one
  // and does not replace it.
  ASSERT_TRUE(o.own_ip6);
  EXPECT_EQ(ipv6_text(*o.own_ip6), "2a0e:b107:1::100");
  EXPECT_EQ(o.family, Family::kIpv6);
  // A repeated --accept adds to the list: "bob,[Al]" and then "carol" give three nicks, spelled as
  // they were typed. Folding happens when a nick is compared.
  EXPECT_EQ(o.accept_nicks, (std::vector<std::string>{"bob", "[Al]", "carol"}));
  EXPECT_FALSE(o.accept_all);
  EXPECT_EQ(o.max_size, 1000u);
  EXPECT_EQ(o.offer_timeout, 60);
  EXPECT_EQ(o.stall_timeout, 0);
  EXPECT_TRUE(o.allow_private && o.answer_ping && o.passive);
  EXPECT_FALSE(o.notices);
  EXPECT_EQ(o.helpers, "/opt/bin");
  EXPECT_EQ(o.map, iidcc::MapMode::kNatpmp);
  EXPECT_EQ(o.ports, "40100-40109");
  EXPECT_EQ(o.send_ahead, 0u);
  EXPECT_EQ(o.request_timeout, 600);
  EXPECT_EQ(o.ack64_nicks, (std::vector<std::string>{"MircUser", "[m]"}));
  // The list holds "MircUser", so this lookup has to ignore case.
  EXPECT_TRUE(expects_wide_counts(o, "mircuser"));
  EXPECT_FALSE(expects_wide_counts(o, "bob"));
  EXPECT_EQ(parse_options({"-i", "/p", "-s", "h", "-n", "me"}, "").value->downloads,
            "/p/h/~dcc/downloads");
  // Here "all" is a keyword that sets accept_all, whereas --ack64 refuses the same word.
  EXPECT_TRUE(parse_options({"--accept", "all", "-s", "h", "-n", "me"}, "/h").value->accept_all);
  // the last of the two wins
  EXPECT_FALSE(
      parse_options({"--resume", "--no-resume", "-s", "h", "-n", "me"}, "/h").value->resume);
  EXPECT_TRUE(
      parse_options({"--no-resume", "--resume", "-s", "h", "-n", "me"}, "/h").value->resume);
  // Arguments are taken from left to right. An unknown option before -h is an error, while -h ends
  // the checks, so that neither the -x after it nor the absent host and nick matter.
  EXPECT_FALSE(parse_options({"-x", "-h"}, ""));
  EXPECT_TRUE(parse_options({"-h", "-x"}, "").value->help);
  EXPECT_TRUE(parse_options({"--help"}, "").value->help);
}

// Each row is built to reach the error it names. The home folder passed in is empty, so rows
// without -i end in "HOME is not set" unless something else is refused first, and rows about a
// later option's value give -i /p to get past that. Limits are tried one step outside: 1073741825
// for --send-ahead and 604801 for --stall-timeout.
TEST(Options, RefusesBadOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;  // a part of it
  } const cases[] = {
      {{}, "-s HOST is required"},
      {{"-s", "h"}, "-n NICK is required"},
      {{"-n", "me"}, "-s HOST is required"},
      {{"-s", "h", "-n"}, "needs a value"},
      {{"-s", "h", "-n", "1me"}, "not a valid nick"},
      {{"-s", "../x", "-n", "me"}, "host"},
      {{"-s", "..", "-n", "me"}, "host"},
      {{"-s", "", "-n", "me"}, "host"},
      {{"-s", "h", "-n", "me", "-x"}, "unknown option -x"},
      {{"-s", "h", "-n", "me", "--allow-private=yes"}, "unknown option"},
      {{"-s", "h", "-n", "me", "extra"}, "unexpected argument extra"},
      {{"-s", "h", "-n", "me"}, "HOME is not set"},
      {{"-s", "h", "-n", "me", "-i", ""}, "empty prefix"},
      {{"-s", "h", "-n", "me", "-i", "/p", "-d", ""}, "-d: an empty folder name"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--helpers="}, "--helpers: an empty folder name"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--own-ip", "example.org"},
       "not an IPv4 or IPv6 address"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--own-ip", "1.2.3.4", "--own-ip", "5.6.7.8"},
       "--own-ip: an IPv4 address is given already"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--own-ip", "2a0e::1", "--own-ip", "2a0e::2"},
       "--own-ip: an IPv6 address is given already"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--own-ip", "fe80::1%eth0"}, "with a zone"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--own-ip", "ff02::1"}, "a multicast address"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--own-ip", "::ffff:1.2.3.4"}, "IPv4-mapped"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--family", "ipv6"}, "--family: 4, 6 or auto"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--accept", "bob,,al"}, "not a valid nick"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--accept", ""}, "not a valid nick"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--max-size", "0"}, "at least 1"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--max-size", "-5"}, "negative"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--max-size", "1k"}, "not a number"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--offer-timeout", "0"}, "from 1 to"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--send-ahead", "1073741825"}, "at most 1073741824"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--send-ahead", "8M"}, "not a number"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--send-ahead"}, "needs a value"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--offer-timeout", "99999999999"}, "from 1 to"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--stall-timeout", "604801"},
       "--stall-timeout: from 0 to 604800 seconds"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--stall-timeout", "2m"}, "not a number"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--map", "pcp"}, "--map: auto, upnp, natpmp or off"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--request-timeout", "0"}, "from 1 to"},
      // "all" is no nick here: every sender on --ack64 would break the classic ones
      {{"-s", "h", "-n", "me", "-i", "/p", "--ack64", "all"}, "--ack64: "},
      {{"-s", "h", "-n", "me", "-i", "/p", "--ack64", "a,,b"}, "not a valid nick"},
      // the range as xferout itself reads it: what it would refuse is refused here
      {{"-s", "h", "-n", "me", "-i", "/p", "--ports", "40100"}, "--ports: LO-HI"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--ports", "0-10"}, "--ports: LO-HI"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--ports", "9-8"}, "--ports: LO-HI"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--ports", "1-65536"}, "--ports: LO-HI"},
      {{"-s", "h", "-n", "me", "-i", "/p", "--ports", ""}, "--ports: LO-HI"},
  };
  for (const Case& c : cases) {
    const auto options = parse_options(c.args, "");
    EXPECT_FALSE(options) << c.reason;
    // The reason is searched for within the error, so the wording around it may change without
    // breaking the row.
    EXPECT_NE(options.error.find(c.reason), std::string::npos)
        << c.reason << " -> " << options.error;
  }
  EXPECT_NE(std::string(kUsage).find("usage: iidcc"), std::string::npos);
}

// Folding covers more than letter case: "_al_" and "{al}" both match the listed "[al]", since
// brackets, braces and underscores count as the same characters here. A match needs the whole
// nick, so "bobby" is not accepted for "Bob".
TEST(Options, AcceptsListedNicksAsIiFoldsThem) {
  Options listed;
  listed.accept_nicks = {"Bob", "[al]"};
  Options all;
  all.accept_all = true;
  // The options member is a reference. The temporary Options{} in one row still lives as long as
  // cases, because brace initialization of an aggregate extends it.
  struct Case {
    const Options& options;
    const char* nick;
    bool accepted;
  } const cases[] = {
      {listed, "bob", true},     {listed, "BOB", true},    {listed, "_al_", true},
      {listed, "{al}", true},    {listed, "bobby", false}, {listed, "carol", false},
      {Options{}, "bob", false}, {all, "anyone", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(accepts_automatically(c.options, c.nick), c.accepted) << c.nick;
}

TEST(HelperEnvironment, DropsInheritedHelperSettingsAndAddsIidccsOwn) {
  // The array ends with nullptr, as environ does. XFEROUTX shows that a variable is dropped by the
  // prefix with its underscore and not by the first seven letters.
  const char* const inherited[] = {"HOME=/h",       "XFEROUT_OFFSET=5", "XFERIN_RESUME=1",
                                   "XFEROUTX=kept", "PATH=/bin",        nullptr};
  EXPECT_EQ(
      helper_environment(inherited, {"XFEROUT_SEND_AHEAD=8"}),
      (std::vector<std::string>{"HOME=/h", "XFEROUTX=kept", "PATH=/bin", "XFEROUT_SEND_AHEAD=8"}));
  // every send gives its progress by the second, as the acknowledged count
  Options options;
  // The flag says whether the offer is an IPv6 one. Settings are compared as ordered lists, so
  // their order counts here although a lookup by name would not depend on it.
  EXPECT_EQ(sender_settings(options, false),
            (std::vector<std::string>{"XFEROUT_PROGRESS=1", "XFEROUT_SEND_AHEAD=8388608"}));
  // A send-ahead of 0 is expressed by leaving the variable out. The xferout test below confirms
  // that its parser then reads 0.
  options.send_ahead = 0;
  EXPECT_EQ(sender_settings(options, false), (std::vector<std::string>{"XFEROUT_PROGRESS=1"}));
  options.ports = "40100-40109";
  EXPECT_EQ(sender_settings(options, false),
            (std::vector<std::string>{"XFEROUT_PROGRESS=1", "XFEROUT_PORTS=40100-40109"}));
  // after a RESUME: from the position, on the offer's own port whatever --ports says
  options.send_ahead = 8388608;
  // options.ports is still 40100-40109 at this point, yet the result names the single port 40105
  // as a range with equal ends.
  EXPECT_EQ(resumed_sender_settings(options, 20000, 40105, false),
            (std::vector<std::string>{"XFEROUT_PROGRESS=1", "XFEROUT_SEND_AHEAD=8388608",
                                      "XFEROUT_OFFSET=20000", "XFEROUT_PORTS=40105-40105"}));
  // an IPv6 offer's xferout listens for both families, fresh or resumed; xferin connects to IPv6
  EXPECT_EQ(sender_settings(options, true),
            (std::vector<std::string>{"XFEROUT_PROGRESS=1", "XFEROUT_SEND_AHEAD=8388608",
                                      "XFEROUT_IPV6=1", "XFEROUT_PORTS=40100-40109"}));
  EXPECT_EQ(resumed_sender_settings(options, 1, 2, true),
            (std::vector<std::string>{"XFEROUT_PROGRESS=1", "XFEROUT_SEND_AHEAD=8388608",
                                      "XFEROUT_IPV6=1", "XFEROUT_OFFSET=1", "XFEROUT_PORTS=2-2"}));
  // Only what differs from the helper's default is written: no XFERIN_ACK_BYTES without ack_bytes,
  // and no XFERIN_LISTEN unless the receiver listens.
  EXPECT_EQ(
      receiver_settings(7, {.ipv6 = true}),
      (std::vector<std::string>{"XFERIN_RESUME=7", "XFERIN_READ_BYTES=1048576", "XFERIN_IPV6=1"}));
  // a large file's counts in 8 bytes; a passive offer's xferin listens, on --ports when given
  EXPECT_EQ(receiver_settings(0, {.ack_bytes = 8, .listens = true, .ports = "40100-40109"}),
            (std::vector<std::string>{"XFERIN_RESUME=0", "XFERIN_READ_BYTES=1048576",
                                      "XFERIN_ACK_BYTES=8", "XFERIN_LISTEN=40100-40109"}));
  // Listening without a range still writes XFERIN_LISTEN, with the value 0.
  EXPECT_EQ(receiver_settings(0, {.listens = true}),
            (std::vector<std::string>{"XFERIN_RESUME=0", "XFERIN_READ_BYTES=1048576",
                                      "XFERIN_LISTEN=0"}));
}

// what a helper reads, by its own reader, from the environment that iidcc gives it
std::vector<std::string> handed;
// Stands in for the helpers' environment lookup by searching handed, so a test must fill handed
// before it calls a parser. The result points into a string of handed and is valid only until
// handed is next assigned.
const char* handed_value(const char* name) {
  // The "=" makes the whole name match, so asking for a name that is the start of a longer one
  // does not find the longer one.
  const std::string prefix = std::string(name) + "=";
  for (const std::string& variable : handed) {
    // The first match wins. Inherited variables stand before iidcc's own, so a stale helper
    // setting that was not dropped would hide the new one and fail the tests.
    if (variable.starts_with(prefix)) return variable.c_str() + prefix.size();
  }
  return nullptr;
}

// settings of the user's own environment, stale ones of an earlier run say: iidcc's win
const char* const kInherited[] = {
    "HOME=/h",          "XFEROUT_SEND_AHEAD=1", "XFEROUT_PORTS=9-9",
    "XFEROUT_OFFSET=7", "XFERIN_RESUME=5",      "XFERIN_READ_BYTES=4096",
    "XFEROUT_IPV6=1",   "XFERIN_IPV6=1",        nullptr};

// Sends the output of sender_settings and resumed_sender_settings through xferout's own parser,
// with stale settings in the inherited environment. A change of a name, format or limit on either
// side shows up here, where comparing strings alone would miss it.
TEST(HelperEnvironment, XferoutReadsItsSettingsAsIidccMeansThem) {
  // the last offset that xferout takes
  constexpr std::uint64_t kLast = std::numeric_limits<std::int64_t>::max();
  // Three kinds of options are tried: the defaults, no send-ahead with a narrow port range, and
  // the largest send-ahead with the widest range.
  Options stop_and_wait;
  stop_and_wait.send_ahead = 0;
  stop_and_wait.ports = "40100-40109";
  Options widest;
  widest.send_ahead = transfer::kMaxSendAhead;
  widest.ports = "1-65535";
  // Low and high are both 0 when no range is set. from_offset is kept apart from offset because a
  // resume at position 0 is still a resume: the row with position 0 and port 1 expects true and 0.
  struct Case {
    std::vector<std::string> settings;
    std::uint64_t send_ahead;
    std::uint16_t low, high;
    bool from_offset;
    std::uint64_t offset;
    bool ipv6 = false;
  } const cases[] = {
      {sender_settings(Options{}, false), kDefaultSendAhead, 0, 0, false, 0},
      {sender_settings(stop_and_wait, false), 0, 40100, 40109, false, 0},
      {sender_settings(widest, false), transfer::kMaxSendAhead, 1, 65535, false, 0},
      // after a RESUME: on the offer's own port alone, whatever --ports says
      {resumed_sender_settings(stop_and_wait, 20000, 40105, false), 0, 40105, 40105, true, 20000},
      {resumed_sender_settings(Options{}, 0, 1, false), kDefaultSendAhead, 1, 1, true, 0},
      {resumed_sender_settings(widest, kLast, 65535, false), transfer::kMaxSendAhead, 65535, 65535,
       true, kLast},
      // an IPv6 offer's xferout, fresh or resumed, on both families
      {sender_settings(stop_and_wait, true), 0, 40100, 40109, false, 0, true},
      {resumed_sender_settings(Options{}, 7, 9, true), kDefaultSendAhead, 9, 9, true, 7, true},
  };
  for (const Case& c : cases) {
    // Must come before the parse, since handed_value reads this variable.
    handed = helper_environment(kInherited, c.settings);
    const std::string what = testing::PrintToString(c.settings);
    transfer::SenderSettings got;
    // The parser returns nullptr when it accepts the settings.
    EXPECT_EQ(transfer::parse_sender_settings(handed_value, &got), nullptr) << what;
    EXPECT_EQ(got.send_ahead, c.send_ahead) << what;
    EXPECT_EQ(got.ports.low, c.low) << what;
    EXPECT_EQ(got.ports.high, c.high) << what;
    EXPECT_EQ(got.sends_from_offset, c.from_offset) << what;
    EXPECT_EQ(got.offset, c.offset) << what;
    EXPECT_EQ(got.progress_seconds, 1u) << what;
    // The inherited environment holds XFEROUT_IPV6=1, so rows that expect false also prove that
    // the stale value is gone.
    EXPECT_EQ(got.ipv6, c.ipv6) << what;
  }
}

// to an answer of our passive offer: xferout connects to the address the answer named, IPv4 or
// (bracketed, with XFEROUT_IPV6) IPv6, from the RESUME's position when there was one
TEST(HelperEnvironment, XferoutConnectsWhereThePassiveAnswerSaid) {
  // The 16 address bytes in network order, compared directly with the parsed socket address below.
  const Ipv6 peer6 = *parse_ipv6("2a0e:b107:1::100").value;
  // The address arguments are an IPv4 number and an optional IPv6 address, and the IPv6 one is
  // used when present, with 0 in the other place. A position of 0 here means no resume, so
  // from_offset is false, unlike resumed_sender_settings, where 0 still sets an offset.
  struct Case {
    std::vector<std::string> settings;
    int family;
    std::uint16_t port;
    bool from_offset;
  } const cases[] = {
      {connecting_sender_settings(Options{}, 3221225991u, std::nullopt, 40001, 0), AF_INET, 40001,
       false},
      {connecting_sender_settings(Options{}, 0, peer6, 40002, 0), AF_INET6, 40002, false},
      {connecting_sender_settings(Options{}, 0, peer6, 65535, 12), AF_INET6, 65535, true},
  };
  for (const Case& c : cases) {
    handed = helper_environment(kInherited, c.settings);
    const std::string what = testing::PrintToString(c.settings);
    transfer::SenderSettings got;
    ASSERT_EQ(transfer::parse_sender_settings(handed_value, &got), nullptr) << what;
    // A length of 0 would mean that no address was read, and the casts below would then look at an
    // empty one.
    ASSERT_NE(got.connect.length, 0u) << what;
    EXPECT_EQ(got.connect.address.ss_family, c.family) << what;
    EXPECT_EQ(got.ipv6, c.family == AF_INET6) << what;
    EXPECT_EQ(got.sends_from_offset, c.from_offset) << what;
    if (c.family == AF_INET6) {
      // The address sits in general socket storage, so it is viewed as the type that its family
      // names. The port and the IPv4 number are in network byte order and need converting before
      // they are compared.
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(got.connect.address);
      EXPECT_EQ(ntohs(in6.sin6_port), c.port) << what;
      EXPECT_EQ(0, std::memcmp(in6.sin6_addr.s6_addr, peer6.data(), 16)) << what;
    } else {
      const auto& in4 = reinterpret_cast<const sockaddr_in&>(got.connect.address);
      EXPECT_EQ(ntohs(in4.sin_port), c.port) << what;
      EXPECT_EQ(ntohl(in4.sin_addr.s_addr), 3221225991u) << what;
    }
  }
}

// every receive resumes, a fresh part at 0, and reads iidcc's large read size
TEST(HelperEnvironment, XferinReadsItsSettingsAsIidccMeansThem) {
  // The positions are a fresh start, the smallest real resume, 2^32 as the first value that does
  // not fit in 32 bits, and the largest signed 64-bit number.
  for (const std::uint64_t position :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4294967296},
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())}) {
    for (const bool ipv6 : {false, true}) {
      handed = helper_environment(kInherited, receiver_settings(position, {.ipv6 = ipv6}));
      transfer::ReceiverSettings got;
      EXPECT_EQ(transfer::parse_receiver_settings(handed_value, &got), nullptr) << position;
      // Holds for position 0 too: XFERIN_RESUME is written even then, so a fresh part is received
      // in the same way as a continued one.
      EXPECT_TRUE(got.resumes) << position;
      EXPECT_EQ(got.resume_position, position);
      // The inherited XFERIN_READ_BYTES=4096 must have lost to iidcc's own value.
      EXPECT_EQ(got.read_bytes, kReceiveReadBytes) << position;
      EXPECT_EQ(got.ipv6, ipv6) << position;
    }
  }
}

// The manual page's source lines of one section: after ".Sh NAME", up to the next ".Sh".
std::vector<std::string> section_of_page(std::string_view name) {
  // The path is a macro supplied by the build. The checks in this function are EXPECT rather than
  // ASSERT because ASSERT can only be used in a function that returns void.
  std::ifstream page(IIDCC_MAN_PAGE);
  EXPECT_TRUE(page) << IIDCC_MAN_PAGE;
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string line; std::getline(page, line);) {
    // A heading switches collecting on or off and is not collected itself. The name must match the
    // remainder of the line exactly.
    if (line.starts_with(".Sh ")) {
      inside = line.substr(4) == name;
      continue;
    }
    if (inside) lines.push_back(line);
  }
  // An empty section is reported here by name, which points at a renamed or lost heading rather
  // than at a long difference between two lists.
  EXPECT_FALSE(lines.empty()) << name;
  return lines;
}

// A line of mdoc as the reader sees it, without its blanks: ".Op Fl \-accept Cm all | Ar nick Ns
// Op , Ns Ar nick ..." reads "[--acceptall|NICK[,NICK...]]", as the usage text does once its
// blanks are gone. It knows only the macros that the synopsis, the options and the commands use.
// ".It Ic send Oo Fl p Oc Ar nick path" reads "send[-p]NICKPATH".
std::string as_read(std::string_view line) {
  // The mode set by a macro lasts over the following words until another of Cm, Ic, Ar or Fl
  // changes it, so in "Ar nick path" both words become upper case.
  enum class Mode { kPlain, kArgument, kFlag } mode = Mode::kPlain;
  std::string text;
  // Counts the brackets opened by Op, which has no closing macro and runs to the end of the line.
  // They are all closed together in the return statement.
  int open = 0;
  consume(&line, ".");
  for (const std::string_view token : split_blanks(line)) {
    // These macros add no text. Ns only removes a blank, and blanks are dropped here anyway.
    if (token == "It" || token == "Nm" || token == "Ns") continue;
    if (token == "Op") {
      text += '[';
      ++open;
      continue;
    }
    if (token == "Oo" || token == "Oc") {  // brackets closed where they say, not at the end
      text += token == "Oo" ? '[' : ']';
      continue;
    }
    if (token == "Cm" || token == "Ic" || token == "Ar" || token == "Fl") {
      mode = token == "Ar" ? Mode::kArgument : token == "Fl" ? Mode::kFlag : Mode::kPlain;
      continue;
    }
    std::string word;
    for (std::size_t at = 0; at < token.size(); ++at) {
      // Skips the backslash of an escaped hyphen and keeps the hyphen. After Fl, the word
      // "\-accept" first becomes "-accept" and then gets the flag's own hyphen, giving "--accept".
      if (token.substr(at).starts_with("\\-")) ++at;
      word += token[at];
    }
    // A word without a letter or digit, such as "|" or ",", is a separator between flags and must
    // not get a hyphen of its own.
    const bool punctuation = std::none_of(word.begin(), word.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0;
    });
    if (mode == Mode::kFlag && !punctuation) word.insert(0, "-");
    if (mode == Mode::kArgument)
      for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    text += word;
  }
  return text + std::string(static_cast<std::size_t>(open), ']');
}

// Line ends are dropped as well as spaces, because the usage text runs over several lines. What
// remains can be compared with the output of as_read.
std::string without_blanks(std::string_view text) {
  std::string kept;
  for (const char c : text) {
    if (c != ' ' && c != '\n') kept += c;
  }
  return kept;
}

// Takes its argument by value, so the caller's list keeps its order. Comparing sorted lists
// ignores order but not repetition: an entry documented twice still fails.
std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

// the ".It" lines of a section as read, each split where a comma stands outside brackets
// (".It Fl \-resume , Fl \-no-resume" holds two options)
std::vector<std::string> items_of(std::string_view section) {
  std::vector<std::string> items;
  for (const std::string& line : section_of_page(section)) {
    if (!line.starts_with(".It ")) continue;
    // Starts a new item for each line, so the appending below has a string to work on.
    items.emplace_back();
    int depth = 0;
    for (const char c : as_read(line)) {
      // Depth keeps a comma inside brackets as part of its item: "--acceptall|NICK[,NICK...]"
      // stays whole, while "--resume,--no-resume" is split in two.
      depth += c == '[' ? 1 : c == ']' ? -1 : 0;
      if (c == ',' && depth == 0)
        items.emplace_back();
      else
        items.back() += c;
    }
  }
  return sorted(items);
}

// Joins each command's word and its usage without blanks, the form that items_of gives for the
// page. A word "send" with the usage "[-p] NICK PATH" would be compared as "send[-p]NICKPATH".
// Equal lists mean that neither side has an entry the other lacks.
TEST(Manual, DocumentsEachCommandOfTheTableAndNoOther) {
  std::vector<std::string> commands;
  for (const CommandForm& form : command_forms())
    commands.push_back(std::string(form.word) + without_blanks(form.usage));
  EXPECT_EQ(items_of("COMMANDS"), sorted(commands));
}

TEST(Manual, DocumentsEachOptionOfTheTableAndNoOther) {
  std::vector<std::string> options;
  for (const OptionForm& form : option_forms()) {
    options.push_back(std::string(form.name) + without_blanks(form.value));
    // An option with a second name counts as two entries with the same value, because items_of
    // splits the two names on the page at their comma.
    if (!form.other_name.empty())
      options.push_back(std::string(form.other_name) + without_blanks(form.value));
  }
  EXPECT_EQ(items_of("OPTIONS"), sorted(options));
}

// the synopsis shows what the usage text shows, and the forms of the command of their own
TEST(Manual, SynopsisShowsTheUsageText) {
  std::string_view usage = kUsage;
  // Moves the view past the program name, so that the loop below sees only the arguments.
  ASSERT_TRUE(consume(&usage, "usage: iidcc ")) << kUsage;
  // a piece begins with '[' or '-' outside brackets: "-s HOST" is one
  std::vector<std::string> shown;
  int depth = 0;
  for (const std::string_view word : split_blanks(usage)) {
    const std::string piece = without_blanks(word);  // a word may end a line
    // A word that starts no piece is added to the one before: "-s" and "HOST" become "-sHOST". The
    // depth test keeps a bracketed group together, so a hyphen within it does not begin a new
    // piece.
    if (shown.empty() || (depth == 0 && (piece.front() == '[' || piece.front() == '-')))
      shown.emplace_back();
    shown.back() += piece;
    // Updated after the word has been placed, since the test above needs the depth at which the
    // word begins.
    depth += static_cast<int>(std::count(piece.begin(), piece.end(), '[') -
                              std::count(piece.begin(), piece.end(), ']'));
  }
  for (const OptionForm& form : option_forms()) {
    // Options marked kApart are forms of the command of their own, so they are added by name alone
    // to what the usage text gave.
    if (form.shown == OptionShown::kApart) shown.push_back(std::string(form.name));
  }
  std::vector<std::string> synopsis;
  for (const std::string& line : section_of_page("SYNOPSIS")) {
    // A bare ".Nm" line holds just the program's name, which was also removed from the usage text,
    // so it has no counterpart in the list.
    if (line != ".Nm") synopsis.push_back(as_read(line));
  }
  EXPECT_EQ(sorted(synopsis), sorted(shown));
}

}  // namespace
