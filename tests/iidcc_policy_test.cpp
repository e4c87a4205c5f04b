#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "address_policy.h"
#include "commands.h"
#include "ctcp.h"
#include "file_names.h"
#include "helper_lines.h"
#include "ii_messages.h"
#include "ipv6_address.h"
#include "part_files.h"
#include "protocol.h"
#include "status_lines.h"

namespace {

// the largest size a 4-byte count can acknowledge
constexpr std::uint64_t kClassicMaxSize = 4294967295;

using namespace iidcc;

const std::string kLong4096(4096, 'x');

// a CTCP body as it arrives between the two \001 bytes
std::string send_body(const std::string& fields) {
  return "DCC SEND " + fields;
}

TEST(OutLine, SplitsEpochSenderAndText) {
  struct Case {
    std::string line;
    bool parsed;
    std::int64_t epoch;
    std::string sender, text;
  } const cases[] = {
      {"1797749160 <bob> \001DCC SEND \"my file.txt\" 2130706433 40001 99\001", true, 1797749160,
       "bob", "\001DCC SEND \"my file.txt\" 2130706433 40001 99\001"},
      {"1797749160 -!- \"\001PING 1797749000\001\")", true, 1797749160, "",
       "-!- \"\001PING 1797749000\001\")"},
      {"5 <bob> ", true, 5, "bob", ""},
      {"5 <bob> a> b", true, 5, "bob", "a> b"},
      {"5 <bo b> x", true, 5, "", "<bo b> x"},  // not a nick
      {"5 <> x", true, 5, "", "<> x"},
      {"5 <bob>x", true, 5, "", "<bob>x"},
      {"5 " + kLong4096.substr(2), true, 5, "", kLong4096.substr(2)},
      {"5 " + kLong4096, false, 0, "", ""},  // over the line limit: refused whole
      {"", false, 0, "", ""},
      {"1797749160", false, 0, "", ""},
      {" 5 <bob> x", false, 0, "", ""},
      {"-5 <bob> x", false, 0, "", ""},
      {"5x <bob> x", false, 0, "", ""},
      {"99999999999999999999 <bob> x", false, 0, "", ""},
  };
  for (const Case& c : cases) {
    const auto out = parse_out_line(c.line);
    ASSERT_EQ(out.has_value(), c.parsed) << c.line;
    if (!out) continue;
    EXPECT_EQ(out->epoch, c.epoch) << c.line;
    EXPECT_EQ(out->sender, c.sender) << c.line;
    EXPECT_EQ(out->text, c.text) << c.line;
  }
}

TEST(Ctcp, TakesTheBytesBetweenTheFirstAndLastMarker) {
  struct Case {
    std::string text;
    std::optional<std::string> body;
  } const cases[] = {
      {"\001PING 1\001", "PING 1"},
      {"-!- \"\001PING 1797749000\001\")", "PING 1797749000"},
      {"\001\001", ""},
      {"\001a\001b\001", "a\001b"},
      {"\001DCC SEND x 1 2 3", std::nullopt},  // cut off: no closing marker
      {"plain text", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto body = ctcp_body(c.text);
    EXPECT_EQ(body ? std::optional<std::string>(*body) : std::nullopt, c.body) << c.text;
  }
}

TEST(Offer, ParsesTheFormsClientsSend) {
  struct Case {
    std::string body, name;
    std::uint32_t address;
    std::uint16_t port;
    std::uint64_t size;
  } const cases[] = {
      {"DCC SEND \"my file.txt\" 2130706433 40001 99", "my file.txt", 2130706433, 40001, 99},
      {"DCC SEND x 2130706433 40001 99", "x", 2130706433, 40001, 99},
      {"DCC SEND my file.txt 2130706433 40001 99", "my file.txt", 2130706433, 40001, 99},
      {"DCC SEND my  file 2 3 4 5", "my  file 2", 3, 4, 5},  // the last three are the numbers
      {"DCC SEND  x   3221225991  1  0 ", "x", 3221225991, 1, 0},
      {"dcc send x 1 65535 4294967295", "x", 1, 65535, 4294967295},
      {"DCC SEND x 192.0.2.7 40001 99", "x", 3221225991, 40001, 99},
      {"DCC SEND x 4294967295 40001 007", "x", 4294967295, 40001, 7},
      {"DCC SEND \"../../etc/passwd\" 1 2 3", "../../etc/passwd", 1, 2, 3},  // sanitised later
  };
  for (const Case& c : cases) {
    const auto offer = parse_dcc_send(c.body, kClassicMaxSize);
    ASSERT_TRUE(offer) << c.body << ": " << offer.error;
    EXPECT_EQ(offer.value->name, c.name) << c.body;
    EXPECT_EQ(offer.value->address, c.address) << c.body;
    EXPECT_EQ(offer.value->port, c.port) << c.body;
    EXPECT_EQ(offer.value->size, c.size) << c.body;
    EXPECT_TRUE(offer.error.empty());
  }
}

TEST(Offer, ReadsIpv6TextAndAMappedAddressAsItsIpv4) {
  struct Case {
    std::string body;
    std::string host;  // offer_host
    bool ipv6;
  } const cases[] = {
      {"DCC SEND x 2a0e:b107:1::100 40001 99", "2a0e:b107:1::100", true},
      {"DCC SEND \"a b\" 2A0E:B107:0001:0:0:0:0:0100 40001 99", "2a0e:b107:1::100", true},
      {"DCC SEND a b 2a0e:b107:1::100 40001 99", "2a0e:b107:1::100", true},
      {"DCC SEND x ::ffff:192.0.2.7 40001 99", "192.0.2.7", false},
      {"DCC SEND x ::ffff:c000:207 40001 99", "192.0.2.7", false},
  };
  for (const Case& c : cases) {
    const auto offer = parse_dcc_send(c.body, kClassicMaxSize);
    ASSERT_TRUE(offer) << c.body << ": " << offer.error;
    EXPECT_EQ(offer_host(*offer.value), c.host) << c.body;
    EXPECT_EQ(offer.value->address6.has_value(), c.ipv6) << c.body;
    EXPECT_EQ(offer.value->port, 40001) << c.body;
    EXPECT_EQ(offer.value->size, 99u) << c.body;
  }
}

TEST(Offer, RefusesWithAPlainReason) {
  const std::string name512(512, 'n');
  struct Case {
    std::string body;
    std::uint64_t max_size;
    std::string reason;  // a part of it
  } const cases[] = {
      {send_body("x 2130706433 0 99"), kClassicMaxSize, "port 0 without the token"},
      {send_body("\"a b\" 2130706433 0 99 T"), kClassicMaxSize, "token is not a number"},
      {send_body("x 1 0 99 123456789012345678901"), kClassicMaxSize, "up to 20 digits"},
      {send_body("\"a b\" 2130706433 40001 99 7"), kClassicMaxSize, "an answer to a passive"},
      {send_body("x 2130706433 0 101 7"), 100, "over the limit"},
      {send_body("\"a b\" 2130706433 40001 99 1 2"), kClassicMaxSize, "too many fields"},
      {send_body(""), kClassicMaxSize, "missing fields"},
      {send_body("x"), kClassicMaxSize, "missing fields"},
      {send_body("x 2130706433 40001"), kClassicMaxSize, "missing fields"},
      {send_body("\"a b\" 2130706433 40001"), kClassicMaxSize, "missing fields"},
      {send_body("\"a b 2130706433 40001 99"), kClassicMaxSize, "closing quote"},
      {send_body("\"a\"b 2130706433 40001 99"), kClassicMaxSize, "after a quoted name"},
      {send_body("\"a \\\"b\" 1 2 3"), kClassicMaxSize, "after a quoted name"},
      {send_body("\"\" 2130706433 40001 99"), kClassicMaxSize, "empty file name"},
      {send_body(name512 + " 2130706433 40001 99"), kClassicMaxSize, ""},  // at the limit: taken
      {send_body(name512 + "n 2130706433 40001 99"), kClassicMaxSize, "overlong"},
      {send_body("x home 40001 99"), kClassicMaxSize, "the address is not a number"},
      {send_body("x 1.2.3 40001 99"), kClassicMaxSize, "the address is not a number"},
      {send_body("x fe80::1%eth0 40001 99"), kClassicMaxSize, "with a zone"},
      {send_body("x 2a0e::1::2 40001 99"), kClassicMaxSize, "a malformed IPv6 address"},
      {send_body("x [2a0e::1] 40001 99"), kClassicMaxSize, "a malformed IPv6 address"},
      {send_body("x -2130706433 40001 99"), kClassicMaxSize, "the address is negative"},
      {send_body("x 4294967296 40001 99"), kClassicMaxSize, "the address is out of range"},
      {send_body("x 99999999999999999999999 40001 99"), kClassicMaxSize, "too large"},
      {send_body("x 2130706433 65536 99"), kClassicMaxSize, "the port is out of range"},
      {send_body("x 2130706433 -1 99"), kClassicMaxSize, "the port is negative"},
      {send_body("x 2130706433 +80 99"), kClassicMaxSize, "not a number"},
      {send_body("x 2130706433 40001 -1"), kClassicMaxSize, "the size is negative"},
      {send_body("x 2130706433 40001 1e9"), kClassicMaxSize, "the size is not a number"},
      {send_body("x 2130706433 40001 18446744073709551616"), UINT64_MAX, "the size is too large"},
      {send_body("x 2130706433 40001 4294967296"), kClassicMaxSize, "over the limit of 4294967295"},
      {send_body("x 2130706433 40001 101"), 100, "over the limit"},
      {"DCC CHAT chat 2130706433 40001", kClassicMaxSize, "not a DCC SEND"},
  };
  for (const Case& c : cases) {
    const auto offer = parse_dcc_send(c.body, c.max_size);
    if (c.reason.empty()) {
      EXPECT_TRUE(offer) << c.body.substr(0, 60) << ": " << offer.error;
      continue;
    }
    EXPECT_FALSE(offer) << c.body;
    EXPECT_NE(offer.error.find(c.reason), std::string::npos) << c.body << " -> " << offer.error;
  }
}

// the placeholders that clients write (irssi 1.1.1.1, HexChat 199) are taken as they are: nothing
// connects to a passive offer's address
TEST(Offer, TakesAPassiveOfferWithItsToken) {
  struct Case {
    std::string body, name;
    std::uint32_t address;
    std::uint64_t size;
    std::string token;
  } const cases[] = {
      {"DCC SEND x 16843009 0 99 7", "x", 16843009, 99, "7"},
      {"DCC SEND \"a b.bin\" 199 0 5000 62", "a b.bin", 199, 5000, "62"},
      {"DCC SEND my file 0 0 1 300", "my file", 0, 1, "300"},
      {"DCC SEND x 1.1.1.1 0 99 12345678901234567890", "x", 16843009, 99, "12345678901234567890"},
      // an IPv6 placeholder, unquoted after a name with a blank too
      {"DCC SEND my file 2a0e::9 0 99 7", "my file", 0, 99, "7"},
      {"DCC SEND x ::ffff:1.1.1.1 0 99 7", "x", 16843009, 99, "7"},
  };
  for (const Case& c : cases) {
    const auto offer = parse_dcc_send(c.body, kClassicMaxSize);
    ASSERT_TRUE(offer) << c.body << ": " << offer.error;
    EXPECT_TRUE(offer.value->passive()) << c.body;
    EXPECT_EQ(offer.value->name, c.name) << c.body;
    EXPECT_EQ(offer.value->address, c.address) << c.body;
    EXPECT_EQ(offer.value->port, 0) << c.body;
    EXPECT_EQ(offer.value->size, c.size) << c.body;
    EXPECT_EQ(offer.value->token, c.token) << c.body;
  }
  EXPECT_FALSE(parse_dcc_send("DCC SEND x 1 40001 99", kClassicMaxSize).value->passive());
}

// Answers to our passive offer of "a b.bin" (5000 bytes): every hostile kind is refused with its
// reason, and nothing that a refusal names would be connected to
TEST(PassiveAnswer, IsTakenOnlyForTheOfferedFileAndAnAddressThatMayBeReached) {
  struct Case {
    std::string body;
    bool allow_private;
    std::optional<std::string> refused;  // nullopt: connect; "?" : no answer at all
  } const cases[] = {
      {"DCC SEND \"a b.bin\" 3221225991 40001 5000 7", false, std::nullopt},
      {"DCC SEND a_b.bin 192.0.2.7 40001 5000 7", false, std::nullopt},  // WeeChat's blanks
      {"DCC SEND \"a b.bin\" 3221225991 65535 5000 7", false, std::nullopt},
      {"DCC SEND \"a b.bin\" 2130706433 40001 5000 7", true, std::nullopt},
      {"DCC SEND other.bin 3221225991 40001 5000 7", false,
       "an answer for other.bin, not the offered name"},
      {"DCC SEND \"a b.bin\" 3221225991 40001 4999 7", false,
       "an answer for 4999 bytes, not the offered 5000"},
      {"DCC SEND \"a b.bin\" 3221225991 0 5000 7", false,
       "an answer naming port 0, not one from 1 to 65535"},
      {"DCC SEND \"a b.bin\" 3221225991 65536 5000 7", false,
       "an answer naming port 65536, not one from 1 to 65535"},
      {"DCC SEND \"a b.bin\" 3221225991 99999999999 5000 7", false,
       "an answer naming port 99999999999, not one from 1 to 65535"},
      {"DCC SEND \"a b.bin\" 2130706433 40001 5000 7", false,
       "an answer naming 127.0.0.1, a loopback address"},
      {"DCC SEND \"a b.bin\" 192.168.1.2 40001 5000 7", false,
       "an answer naming 192.168.1.2, a private address (RFC 1918)"},
      {"DCC SEND \"a b.bin\" 0 40001 5000 7", true,
       "an answer naming 0.0.0.0, an address in 0.0.0.0/8 (this network)"},
      {"DCC SEND \"a b.bin\" 3758096385 40001 5000 7", true,
       "an answer naming 224.0.0.1, a multicast address"},
      {"DCC SEND \"a b.bin\" 3221225991 40001 5000", false, "?"},  // an active offer
      {"DCC SEND \"a b.bin\" 3221225991 40001 5000 x7", false, "?"},
      // an answer naming IPv6: checked as an IPv6 offer's address is
      {"DCC SEND \"a b.bin\" 2a0e:b107:1::100 40001 5000 7", false, std::nullopt},
      {"DCC SEND a b.bin 2a0e:b107:1::100 40001 5000 7", false, std::nullopt},
      {"DCC SEND a_b.bin 2A0E:B107:1::100 40001 5000 7", false, std::nullopt},
      {"DCC SEND \"a b.bin\" ::1 40001 5000 7", true, std::nullopt},
      {"DCC SEND \"a b.bin\" fe80::1 40001 5000 7", true, std::nullopt},
      {"DCC SEND \"a b.bin\" fd12::7 40001 5000 7", true, std::nullopt},
      {"DCC SEND \"a b.bin\" ::1 40001 5000 7", false, "an answer naming ::1, a loopback address"},
      {"DCC SEND \"a b.bin\" fe80::1 40001 5000 7", false,
       "an answer naming fe80::1, a link-local address (fe80::/10)"},
      {"DCC SEND \"a b.bin\" fd12::7 40001 5000 7", false,
       "an answer naming fd12::7, a unique-local address (fc00::/7)"},
      {"DCC SEND \"a b.bin\" 2001:db8::5 40001 5000 7", true,
       "an answer naming 2001:db8::5, a documentation address (2001:db8::/32)"},
      {"DCC SEND \"a b.bin\" :: 40001 5000 7", true,
       "an answer naming ::, the unspecified address"},
      {"DCC SEND \"a b.bin\" ff02::1 40001 5000 7", true,
       "an answer naming ff02::1, a multicast address"},
      {"DCC SEND \"a b.bin\" ::ffff:192.168.1.2 40001 5000 7", false,
       "an answer naming 192.168.1.2, a private address (RFC 1918)"},
      {"DCC SEND \"a b.bin\" 2a0e:b107:1::100 0 5000 7", false,
       "an answer naming port 0, not one from 1 to 65535"},
      {"DCC SEND \"a b.bin\" fe80::1%eth0 40001 5000 7", true,
       "an answer naming an IPv6 address with a zone, which only the sender's own links know"},
      {"DCC SEND \"a b.bin\" 2a0e::1::2 40001 5000 7", true,
       "an answer naming a malformed IPv6 address"},
      {"DCC SEND a b.bin fe80::1%eth0 40001 5000 7", true,
       "an answer naming an IPv6 address with a zone, which only the sender's own links know"},
      {"DCC SEND \"a b.bin\" 2a0e:b107:1::100:1:2:3:4:5:6 40001 5000 7", true,
       "an answer naming a malformed IPv6 address"},
      {"DCC SEND \"a b.bin\" 2a0e:b107:0001:0000:0000:0000:0000:0000:000100 40001 5000 7", true,
       "an answer naming an overlong IPv6 address (46 bytes)"},
      {"DCC SEND \"a b.bin\" 3221225991 40001 5000 123456789012345678901", false, "?"},
  };
  for (const Case& c : cases) {
    const std::optional<Reply> reply = parse_dcc_reply(c.body);
    if (c.refused == "?") {
      EXPECT_FALSE(reply) << c.body;
      continue;
    }
    ASSERT_TRUE(reply) << c.body;
    EXPECT_EQ(reply->token, "7");
    EXPECT_EQ(refuse_reply(*reply, "a b.bin", 5000, c.allow_private), c.refused) << c.body;
  }
}

TEST(Offer, KnowsADccSendOnlyByItsTwoWords) {
  for (const char* yes : {"DCC SEND x 1 2 3", "dcc Send x", "DCC SEND "})
    EXPECT_TRUE(is_dcc_send(yes));
  for (const char* no : {"DCC SENDx 1 2 3", "DCC SEND", "DCC RESUME x 1 2", " DCC SEND x", ""})
    EXPECT_FALSE(is_dcc_send(no)) << no;
}

// RESUME and ACCEPT carry the same fields: one table read by both parsers
TEST(Offer, NamesTheOfferedFileEvenOfAnOfferItRefuses) {
  struct Case {
    std::string ctcp, name;
  } const cases[] = {
      {"DCC SEND big.bin 2130706433 34959 20971520", "big.bin"},
      {"DCC SEND \"my file.txt\" 1 2 3", "my file.txt"},
      {"DCC SEND two words.txt 1 0 3 77", "two words.txt"},  // passive: the token is a field
      {"DCC SEND \"unclosed name 1 2 3", "unclosed name 1 2 3"},
      {"dcc send lonely", "lonely"},
      {"DCC SEND ", ""},
      {"DCC CHAT chat 1 2", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(offered_name(c.ctcp), c.name) << c.ctcp;
}

TEST(Resume, ResumeAndAcceptParseNamePortAndPosition) {
  struct Case {
    std::string fields;
    bool parsed;
    std::string name;
    std::uint16_t port;
    std::uint64_t position;
    std::string token = {};
  } const cases[] = {
      {"x 40001 2048", true, "x", 40001, 2048},
      {"x 0 2048 7", true, "x", 0, 2048, "7"},  // the passive form, irssi's
      {"\"a b\" 0 0 62", true, "a b", 0, 0, "62"},
      {"a b 0 5 9", true, "a b", 0, 5, "9"},
      {"\"x\" 40001 2048 7", false, "", 0, 0},
      {"x 0 2048 x7", false, "", 0, 0},
      {"\"my file.txt\" 40001 0", true, "my file.txt", 40001, 0},
      {"my file.txt 40001 5000000000", true, "my file.txt", 40001, 5000000000},
      {"file.ext 1 1", true, "file.ext", 1, 1},
      {"x 0 2048", false, "", 0, 0},
      {"x 65536 2048", false, "", 0, 0},
      {"x 40001 -1", false, "", 0, 0},
      {"x 40001 18446744073709551616", false, "", 0, 0},
      {"x 40001", false, "", 0, 0},
      {"\"x 40001 1", false, "", 0, 0},
  };
  for (const Case& c : cases) {
    for (const bool accept : {false, true}) {
      const std::string body = (accept ? "DCC ACCEPT " : "DCC RESUME ") + c.fields;
      const auto parsed = accept ? parse_dcc_accept(body) : parse_dcc_resume(body);
      ASSERT_EQ(parsed.has_value(), c.parsed) << body;
      // the one is never taken for the other
      EXPECT_FALSE(accept ? parse_dcc_resume(body) : parse_dcc_accept(body)) << body;
      if (!parsed) continue;
      EXPECT_EQ(parsed->name, c.name) << body;
      EXPECT_EQ(parsed->port, c.port) << body;
      EXPECT_EQ(parsed->position, c.position) << body;
      EXPECT_EQ(parsed->token, c.token) << body;
    }
  }
}

// the record is read back exactly as written, and nothing else is taken for one
TEST(Resume, PartRecordRoundTripsAndRefusesAnythingElse) {
  const PartRecord record{"bob", "my file.txt", 5000000000};
  const auto text = format_part_record(record);
  ASSERT_TRUE(text) << text.error;
  EXPECT_EQ(*text.value, "iidcc part\nnick bob\nsize 5000000000\nname my file.txt\n");
  const auto back = parse_part_record(*text.value);
  ASSERT_TRUE(back) << back.error;
  EXPECT_EQ(back.value->nick, "bob");
  EXPECT_EQ(back.value->name, "my file.txt");
  EXPECT_EQ(back.value->size, 5000000000u);

  for (const PartRecord& bad :
       {PartRecord{"b\nob", "x", 1}, PartRecord{"bob", "", 1}, PartRecord{"bob", "a\nnick eve", 1},
        PartRecord{"bob", std::string(513, 'x'), 1}})
    EXPECT_FALSE(format_part_record(bad)) << bad.nick << " " << bad.name;
  for (const std::string& bad : std::vector<std::string>{
           "", "iidcc part\n", "iidcc part\nnick bob\nsize 5\nname x",  // no line end
           "iidcc part\nnick bob\nsize 5\nname x\nname y\n",
           "iidcc part\nsize 5\nnick bob\nname x\n", "iidcc part\nnick 1bob\nsize 5\nname x\n",
           "iidcc part\nnick bob\nsize -5\nname x\n", "iidcc part\nnick bob\nsize 05\nname x\n",
           "iidcc part\nnick bob\nsize 5\nname \n", "iidcc part\nnick bob\nsize 5\nname a\tb\n",
           "iidcc part\nnick bob\nsize 5\nname " + std::string(kMaxPartRecordBytes, 'x') + "\n",
           "IIDCC PART\nnick bob\nsize 5\nname x\n"})
    EXPECT_FALSE(parse_part_record(bad)) << bad;
}

TEST(Resume, KeptPartMatchesTheSameFileFromTheSameNick) {
  const PartRecord kept{"Bob", "a b.bin", 1000};
  EXPECT_TRUE(part_matches_offer(kept, "bob", "a b.bin", 1000));
  EXPECT_TRUE(part_matches_offer(kept, "BOB", "a b.bin", 1000));
  EXPECT_FALSE(part_matches_offer(kept, "eve", "a b.bin", 1000));
  EXPECT_FALSE(part_matches_offer(kept, "bob", "a_b.bin", 1000));
  EXPECT_FALSE(part_matches_offer(kept, "bob", "a b.bin", 1001));

  struct Case {
    std::uint64_t kept, size;
    std::optional<std::uint64_t> position;
  } const cases[] = {{0, 1000, std::nullopt},    {1, 1000, 1},
                     {999, 1000, 999},           {1000, 1000, std::nullopt},
                     {1001, 1000, std::nullopt}, {4294967296, 5000000000, 4294967296}};
  for (const Case& c : cases)
    EXPECT_EQ(resume_position(c.kept, c.size), c.position) << c.kept << " of " << c.size;
  EXPECT_EQ(dcc_resume_body("a b.bin", 40001, 2048), "DCC RESUME \"a b.bin\" 40001 2048");
  EXPECT_EQ(dcc_accept_body("x.bin", 40001, 0), "DCC ACCEPT x.bin 40001 0");
  EXPECT_EQ(dcc_resume_body("a b.bin", 40001, 2048, "7"), "DCC RESUME \"a b.bin\" 0 2048 7");
  EXPECT_EQ(dcc_accept_body("x.bin", 0, 10, "62"), "DCC ACCEPT x.bin 0 10 62");
}

// the hostile answers: another port or name, a position past what we hold or offered, a
// second RESUME; nullopt where the answer is taken
TEST(Resume, AnswersAreTakenOnlyForOurPortNameAndAPositionWeCanServe) {
  struct AcceptCase {
    Resume accept;
    std::optional<std::string> refused;
  } const accepts[] = {
      {{"a b.bin", 40001, 2048}, std::nullopt},
      {{"\"a b.bin\"", 40001, 2048}, std::nullopt},  // the name as the offer wrote it
      {{"a b.bin", 40001, 1000}, std::nullopt},      // the part is cut there
      {{"a b.bin", 40001, 0}, std::nullopt},
      {{"a b.bin", 40002, 2048}, "an ACCEPT for port 40002, not the offer's 40001"},
      {{"a_b.bin", 40001, 2048}, std::nullopt},  // blanks turned into '_' (WeeChat)
      {{"\"a_b.bin\"", 40001, 2048}, std::nullopt},
      {{"other.bin", 40001, 2048}, "an ACCEPT for other.bin, not the offered name"},
      {{"a b_bin", 40001, 2048}, "an ACCEPT for a b_bin, not the offered name"},
      {{"a  b.bin", 40001, 2048}, "an ACCEPT for a  b.bin, not the offered name"},
      {{"a b.bin", 40001, 2049}, "an ACCEPT at byte 2049, past the 2048 bytes kept"},
  };
  for (const AcceptCase& c : accepts)
    EXPECT_EQ(refuse_accept(c.accept, 40001, "a b.bin", 2048), c.refused) << c.accept.name;

  struct ResumeCase {
    Resume resume;
    bool resumed;
    std::optional<std::string> refused;
  } const resumes[] = {
      {{"a b.bin", 40001, 0}, false, std::nullopt},
      {{"a b.bin", 40001, 9999}, false, std::nullopt},
      {{"\"a b.bin\"", 40001, 1}, false, std::nullopt},
      {{"a b.bin", 40001, 10000}, false, "a RESUME at byte 10000 of a file of 10000 bytes"},
      {{"a b.bin", 40001, 99999}, false, "a RESUME at byte 99999 of a file of 10000 bytes"},
      {{"a b.bin", 40002, 1}, false, "a RESUME for port 40002, not the offer's 40001"},
      {{"a_b.bin", 40001, 1}, false, std::nullopt},
      {{"a_b.bin", 40002, 1}, false, "a RESUME for port 40002, not the offer's 40001"},
      {{"a-b.bin", 40001, 1}, false, "a RESUME for a-b.bin, not the offered name"},
      {{"A_B.BIN", 40001, 1}, false, "a RESUME for A_B.BIN, not the offered name"},
      {{"\x01"
        "evil\r\n",
        40001, 1},
       false,
       "a RESUME for ?evil??, not the offered name"},
      {{"a b.bin", 40001, 1}, true, "a second RESUME of the same offer"},
  };
  for (const ResumeCase& c : resumes)
    EXPECT_EQ(refuse_resume(c.resume, 40001, "a b.bin", 10000, c.resumed), c.refused)
        << c.resume.name;
}

TEST(Ping, TakesAPayloadThatIsSafeToEcho) {
  struct Case {
    std::string body;
    std::optional<std::string> payload;
  } const cases[] = {
      {"PING 1797749000", "1797749000"},
      {"PING", ""},
      {"ping 12 34", "12 34"},
      {"PING " + std::string(64, '9'), std::string(64, '9')},
      {"PING " + std::string(65, '9'), std::nullopt},
      {"PING 1\r\nQUIT", std::nullopt},
      {"PINGS 1", std::nullopt},
      {"VERSION", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ping(c.body), c.payload) << c.body;
}

// a case of an address policy table, refused for its reason (a part of it; "" when taken), and
// for allowed_private with --allow-private
template <class Case, class Refuse>
void expect_refusals(const Case& c, const Refuse& refuse) {
  for (const bool allow_private : {false, true}) {
    const std::string expected = allow_private ? c.allowed_private : c.reason;
    const std::optional<std::string> reason = refuse(allow_private);
    if (expected.empty()) {
      EXPECT_FALSE(reason) << c.address << " " << allow_private << ": " << *reason;
    } else {
      ASSERT_TRUE(reason) << c.address << " " << allow_private;
      EXPECT_NE(reason->find(expected), std::string::npos) << c.address << ": " << *reason;
    }
  }
}

TEST(AddressPolicy, RefusesEveryRangeAtItsEdges) {
  struct Case {
    const char* address;
    const char* reason;           // a part of it; "" when xferin may connect
    const char* allowed_private;  // the same with allow_private
  } const cases[] = {
      {"0.0.0.0", "this network", "this network"},
      {"0.255.255.255", "this network", "this network"},
      {"1.0.0.0", "", ""},
      {"9.255.255.255", "", ""},
      {"10.0.0.0", "private", ""},
      {"10.255.255.255", "private", ""},
      {"11.0.0.0", "", ""},
      {"126.255.255.255", "", ""},
      {"127.0.0.0", "loopback", ""},
      {"127.0.0.1", "loopback", ""},
      {"127.255.255.255", "loopback", ""},
      {"128.0.0.0", "", ""},
      {"169.253.255.255", "", ""},
      {"169.254.0.0", "link-local", ""},
      {"169.254.255.255", "link-local", ""},
      {"169.255.0.0", "", ""},
      {"172.15.255.255", "", ""},
      {"172.16.0.0", "private", ""},
      {"172.31.255.255", "private", ""},
      {"172.32.0.0", "", ""},
      {"192.167.255.255", "", ""},
      {"192.168.0.0", "private", ""},
      {"192.168.255.255", "private", ""},
      {"192.169.0.0", "", ""},
      {"223.255.255.255", "", ""},
      {"224.0.0.0", "multicast", "multicast"},
      {"239.255.255.255", "multicast", "multicast"},
      {"240.0.0.0", "reserved", "reserved"},
      {"255.255.255.254", "reserved", "reserved"},
      {"255.255.255.255", "broadcast", "broadcast"},
  };
  for (const Case& c : cases) {
    const auto address = parse_ipv4(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(dotted(*address), c.address);
    expect_refusals(c, [&](bool allow_private) { return refuse_address(*address, allow_private); });
  }
}

TEST(AddressPolicy, RefusesEveryIpv6RangeAtItsEdgesAndMappedFormsAsIpv4) {
  struct Case {
    const char* address;
    const char* reason;           // a part of it; "" when taken
    const char* allowed_private;  // the same with --allow-private
  } const cases[] = {
      {"::", "unspecified", "unspecified"},
      {"::1", "loopback", ""},
      {"::2", "IPv4-compatible", "IPv4-compatible"},
      {"::192.0.2.7", "IPv4-compatible", "IPv4-compatible"},
      {"::1:0:0:0", "", ""},
      {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "", ""},
      {"fe80::", "link-local", ""},
      {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "link-local", ""},
      {"fec0::", "", ""},
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "", ""},
      {"fc00::", "unique-local", ""},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "unique-local", ""},
      {"fe00::", "", ""},
      {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "", ""},
      {"ff00::", "multicast", "multicast"},
      {"ff02::c", "multicast", "multicast"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "multicast", "multicast"},
      {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", "", ""},
      {"2001:db8::", "documentation", "documentation"},
      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "documentation", "documentation"},
      {"2001:db9::", "", ""},
      {"2a0e:b107:1::100", "", ""},
      {"::ffff:8.8.8.8", "", ""},
      {"::ffff:127.0.0.1", "loopback", ""},
      {"::ffff:10.1.2.3", "private", ""},
      {"::ffff:169.254.1.1", "link-local", ""},
      {"::ffff:0.0.0.1", "0.0.0.0/8", "0.0.0.0/8"},
      {"::ffff:224.0.0.1", "multicast", "multicast"},
      {"::ffff:255.255.255.255", "broadcast", "broadcast"},
  };
  for (const Case& c : cases) {
    const auto address = parse_ipv6(c.address);
    ASSERT_TRUE(address) << c.address << ": " << address.error;
    expect_refusals(c,
                    [&](bool allow_private) { return refuse_ipv6(*address.value, allow_private); });
  }
}

TEST(Ipv6, ReadsBoundedTextWithoutAZoneAndWritesItCompressed) {
  struct Case {
    std::string text;
    std::string written;  // "" when refused
    std::string reason;   // a part of the refusal
  } const cases[] = {
      {"2A0E:B107:0001:0000:0000:0000:0000:0100", "2a0e:b107:1::100", ""},
      {"::", "::", ""},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", ""},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       ""},  // 45 bytes, the longest
      {"0ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "", "overlong"},
      {std::string(4096, ':'), "", "overlong"},
      {"fe80::1%eth0", "", "zone"},
      {"fe80::1%", "", "zone"},
      {"", "", "malformed"},
      {":", "", "malformed"},
      {":::", "", "malformed"},
      {"1::2::3", "", "malformed"},
      {"1:2:3:4:5:6:7:8:9", "", "malformed"},
      {"12345::", "", "malformed"},
      {"g::1", "", "malformed"},
      {"[2a0e::1]", "", "malformed"},
      {"2a0e::1 ", "", "malformed"},
      {"::ffff:1.2.3", "", "malformed"},
      {"::ffff:256.0.0.1", "", "malformed"},
      {std::string("::1\0", 4), "", "malformed"},
  };
  for (const Case& c : cases) {
    const auto address = parse_ipv6(c.text);
    if (c.written.empty()) {
      EXPECT_FALSE(address) << c.text.substr(0, 60);
      EXPECT_NE(address.error.find(c.reason), std::string::npos)
          << c.text.substr(0, 60) << ": " << address.error;
      continue;
    }
    ASSERT_TRUE(address) << c.text << ": " << address.error;
    EXPECT_EQ(ipv6_text(*address.value), c.written);
  }
}

TEST(Ipv4, ReadsDottedTextOrOneDecimalInteger) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> address;
  } const cases[] = {
      {"127.0.0.1", 0x7F000001},   {"2130706433", 0x7F000001},   {"0", 0},
      {"4294967295", 0xFFFFFFFF},  {"4294967296", std::nullopt}, {"99999999999", std::nullopt},
      {"1.2.3", std::nullopt},     {"1.2.3.4.", std::nullopt},   {"1.2.3.4.5", std::nullopt},
      {".1.2.3", std::nullopt},    {"1..2.3", std::nullopt},     {"256.0.0.1", std::nullopt},
      {"010.0.0.1", std::nullopt},  // octal to inet_addr
      {"0127", std::nullopt},      {"0x7f.0.0.1", std::nullopt}, {"1.2.3.4 ", std::nullopt},
      {"+1", std::nullopt},        {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ipv4(c.text), c.address) << c.text;
}

TEST(StoredName, KeepsOnlyASafeLastComponent) {
  struct Case {
    std::string offered;
    std::string stored;  // "" when refused
  } const cases[] = {
      {"report.pdf", "report.pdf"},
      {"my file.txt", "my file.txt"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"a/b\\c", "c"},
      {"/abs/path.txt", "path.txt"},
      {"C:\\Users\\x.exe", "x.exe"},
      {".bashrc", "_bashrc"},
      {"...x", "___x"},
      {"...", "___"},
      {"a.b.", "a.b."},
      {std::string("a\x01"
                   "b\nc\r\x7f",
                   7),
       "a_b_c__"},
      {std::string("\0x", 2), "_x"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"x/", ""},
      {"a/..", ""},
      {"dir\\.", ""},
      {"../", ""},
  };
  for (const Case& c : cases) {
    const auto stored = sanitise_name(c.offered);
    if (c.stored.empty()) {
      EXPECT_FALSE(stored) << c.offered;
      EXPECT_FALSE(stored.error.empty()) << c.offered;
    } else {
      ASSERT_TRUE(stored) << c.offered << ": " << stored.error;
      EXPECT_EQ(*stored.value, c.stored);
    }
  }
}

TEST(StoredName, IsCappedKeepingTheExtensionAndWholeCharacters) {
  struct Case {
    std::string offered, stored;
  } const cases[] = {
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a')},
      {std::string(300, 'a') + ".tar.gz", std::string(197, 'a') + ".gz"},
      {std::string(300, 'a') + "." + std::string(20, 'e'), std::string(200, 'a')},  // not kept
      {std::string(300, '\x80'), std::string(200, '\x80')},  // no UTF-8: cut where it stands
  };
  for (const Case& c : cases) EXPECT_EQ(sanitise_name(c.offered).value, c.stored) << c.offered;

  std::string accented = "x";  // two-byte characters whose lead bytes sit at odd offsets
  for (int i = 0; i < 150; ++i) accented += "\xc3\xa9";
  const auto stored = sanitise_name(accented);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored.value->size(), 199u);
  EXPECT_EQ(stored.value->substr(197), "\xc3\xa9");
}

TEST(StoredName, NeverTakesANameOrItsPartFile) {
  struct Case {
    std::set<std::string> taken;
    std::optional<std::string> chosen;
  } const cases[] = {
      {{}, "a"},           {{"a"}, "a.1"}, {{"a.part"}, "a.1"}, {{"a", "a.1.part", "a.2"}, "a.3"},
      {{"b", "a.1"}, "a"},
  };
  for (const Case& c : cases) {
    const auto chosen = free_name("a", [&](const std::string& n) { return c.taken.count(n) > 0; });
    EXPECT_EQ(chosen, c.chosen);
  }
  unsigned asked = 0;
  EXPECT_EQ(free_name("a", [&](const std::string&) { return ++asked > 0; }), std::nullopt);
  EXPECT_EQ(asked, kMaxNameTries);  // bounded, and "taken" ends the try at once
}

TEST(OfferedName, QuotesBlanksAndRefusesWhatCannotBeQuoted) {
  struct Case {
    std::string base, field;  // "" when refused
  } const cases[] = {
      {"x.txt", "x.txt"},
      {"my file.txt", "\"my file.txt\""},
      {" lead", "\" lead\""},
      {"a\"b", ""},
      {"a\tb", ""},
      {"a\nb", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const auto field = offer_name(c.base);
    EXPECT_EQ(field.value.value_or(""), c.field) << c.base;
    EXPECT_EQ(field.error.empty(), !c.field.empty()) << c.base;
  }
}

TEST(Messages, AreTheExactLinesForIisFifo) {
  EXPECT_EQ(dcc_send_message("bob", "\"my file.txt\"", 2130706433, 40001, 99).value,
            "/PRIVMSG bob :\001DCC SEND \"my file.txt\" 2130706433 40001 99\001\n");
  EXPECT_EQ(dcc_send_message("bob", "x", 4294967295, 65535, 5000000000).value,
            "/PRIVMSG bob :\001DCC SEND x 4294967295 65535 5000000000\001\n");
  EXPECT_EQ(dcc_send_message("bob", "x", *parse_ipv6("2a0e:b107:1:0::100").value, 40001, 99).value,
            "/PRIVMSG bob :\001DCC SEND x 2a0e:b107:1::100 40001 99\001\n");
  EXPECT_EQ(dcc_send_message("bob", "x", 16843009, 0, 99, "12345").value,
            "/PRIVMSG bob :\001DCC SEND x 16843009 0 99 12345\001\n");
  EXPECT_EQ(ctcp_message("b[o]b", "PING 1797749000").value,
            "/PRIVMSG b[o]b :\001PING 1797749000\001\n");
  EXPECT_EQ(ctcp_notice("bob", "PING 1797749000").value, "/NOTICE bob :\001PING 1797749000\001\n");
}

TEST(Messages, RefuseWhatWouldBreakOrSplitTheLine) {
  const std::string head = "/PRIVMSG bob :\001";  // and "\001\n" at the end
  const std::string fits(kMaxFifoLine - head.size() - 2, 'b');
  EXPECT_EQ(ctcp_message("bob", fits).value->size(), kMaxFifoLine);
  EXPECT_FALSE(ctcp_message("bob", fits + "b"));
  EXPECT_TRUE(dcc_send_message("bob", std::string(480, 'n'), 1, 1, 1));
  EXPECT_FALSE(dcc_send_message("bob", std::string(481, 'n'), 1, 1, 1));
  const std::vector<std::string> bodies{"PING 1\n/QUIT", "PING 1\r", "a\001b",
                                        std::string(1, '\0')};
  for (const auto& body : bodies) EXPECT_FALSE(ctcp_notice("bob", body)) << body;
  for (const char* nick : {"bob\n/QUIT", "bob :x", "", "#chan", "1bob"}) {
    EXPECT_FALSE(ctcp_message(nick, "PING 1")) << nick;
    EXPECT_FALSE(dcc_send_message(nick, "x", 1, 1, 1)) << nick;
  }
}

TEST(Nick, FollowsIrcRules) {
  const std::vector<std::string> valid{
      "bob", "Bob", "b0b", "[away]", "a-b", "_x", "\\o", "`^{|}", std::string(kMaxNickBytes, 'n')};
  for (const auto& nick : valid) EXPECT_TRUE(valid_nick(nick)) << nick;
  const std::vector<std::string> invalid{"",
                                         "1bob",
                                         "-bob",
                                         "bo b",
                                         "bob:",
                                         "bo/b",
                                         "bob\n",
                                         "b\001",
                                         "~bob",
                                         "bob.",
                                         "#chan",
                                         "\xc3\xa9",
                                         std::string(kMaxNickBytes + 1, 'n'),
                                         std::string("b\0b", 3)};
  for (const auto& nick : invalid) EXPECT_FALSE(valid_nick(nick)) << nick;
}

TEST(Nick, MapsToIisFolderName) {
  struct Case {
    const char* nick;
    const char* folder;
  } const cases[] = {
      {"bob", "bob"},
      {"BoB", "bob"},
      {"[Bob]", "_bob_"},
      {"a|b^c", "a_b_c"},
      {"x-y", "x-y"},
      {"~x", "_x"},
      {"#Chan.1", "#chan.1"},
      // the folders ii 1.8 made for these senders
      {"[Bo|b]^", "_bo_b__"},
      {"A`{x}\\-1", "a__x__-1"},
      {"n-1_", "n-1_"},
  };
  for (const Case& c : cases) EXPECT_EQ(ii_folder_name(c.nick), c.folder) << c.nick;
}

// A status line as the helper prints it, CR LF stripped: each directive replaced by its field
std::string status_line(const char* format, const std::vector<std::string>& fields) {
  std::string line;
  std::size_t next = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p == '%' && p[1] != '\0') {
      line += fields.at(next++);
      ++p;
    } else {
      line += *p;
    }
  }
  EXPECT_EQ(next, fields.size()) << format;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

struct HelperCase {
  std::string line;
  bool first_line;
  HelperLine::Kind kind;
  std::int64_t first;
  std::string reason;  // a part of the reason
};

void expect_lines(HelperLine (*parse)(std::string_view, bool),
                  const std::vector<HelperCase>& cases) {
  for (const HelperCase& c : cases) {
    const HelperLine got = parse(c.line, c.first_line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    if (got.kind != c.kind || c.kind == HelperLine::Kind::kUnknown) continue;
    EXPECT_EQ(got.first, c.first) << c.line;
    EXPECT_NE(got.reason.find(c.reason), std::string::npos) << c.line << " -> " << got.reason;
    EXPECT_EQ(got.reason.empty(), c.reason.empty()) << c.line;
  }
}

TEST(HelperLines, ReadsEveryLineOfTheSender) {
  namespace s = transfer::sender_lines;
  using Kind = HelperLine::Kind;
  const std::string tricky = "/tmp/a b/progress to x completed. 1.0 Kbytes/sec: Read error.";
  expect_lines(
      parse_sender_line,
      {
          {status_line(s::kAnnouncement.text, {"40001", "4242"}), true, Kind::kAnnounced, 40001,
           ""},
          {status_line(s::kWaiting.text, {"4242", "bob"}), false, Kind::kWaiting, 0, ""},
          {status_line(s::kConnected.text, {"5", "bob"}), false, Kind::kConnected, 0, ""},
          {status_line(s::kProgress.text, {"5", "bob", "30"}), false, Kind::kProgress, 30, ""},
          {status_line(s::kCompleted.text, {"4242", "/tmp/x", "bob", "12.500000"}), false,
           Kind::kCompleted, 0, ""},
          {status_line(s::kCompleted.text, {"4242", tricky, "bob", "0.000000"}), false,
           Kind::kCompleted, 0, ""},
          {status_line(s::kReadError.text, {"4242", tricky, "bob"}), false, Kind::kFailed, 0,
           "stopped acknowledging"},
          {status_line(s::kCannotReadFile.text, {"4242", "/tmp/x", "bob"}), false, Kind::kFailed, 0,
           "cannot read"},
          {status_line(s::kWriteError.text, {"4242", "/tmp/a b", "bob"}), false, Kind::kFailed, 0,
           "went away"},
          {status_line(s::kAcceptFailed.text, {"4242", "/tmp/x", "bob", "24"}), false,
           Kind::kFailed, 0, "accept failed: too many open files"},
          // the announcement only where it is expected, and nothing else there
          {status_line(s::kAnnouncement.text, {"40001", "4242"}), false, Kind::kUnknown, 0, ""},
          {status_line(s::kWaiting.text, {"4242", "bob"}), true, Kind::kUnknown, 0, ""},
          {"4242 DCC Send accept to bo b established.", false, Kind::kUnknown, 0, ""},
          {"4242 DCC Send progress to bob", false, Kind::kUnknown, 0, ""},
          {"4242 DCC Send progress to bob x", false, Kind::kUnknown, 0, ""},
          {"4242 DCC Send /tmp/x to bob completed.  Kbytes/sec", false, Kind::kUnknown, 0, ""},
          {"x DCC Send accept to bob established.", false, Kind::kUnknown, 0, ""},
          {"4242 DCCError Send /tmp/x to bob: Accept error x.", false, Kind::kUnknown, 0, ""},
          {"", false, Kind::kUnknown, 0, ""},
          {"", true, Kind::kUnknown, 0, ""},
      });
}

TEST(HelperLines, ReadsEveryLineOfTheReceiver) {
  namespace r = transfer::receiver_lines;
  using Kind = HelperLine::Kind;
  const std::string tricky = "/dl/a from b completed. 1 Kbytes/sec Write error on output.";
  expect_lines(
      parse_receiver_line,
      {
          {status_line(r::kAnnouncement.text, {"4242"}), true, Kind::kAnnounced, 0, ""},
          {status_line(r::kConnected.text, {"4242", "bob"}), false, Kind::kConnected, 0, ""},
          {status_line(r::kProgress.text, {"3", "bob", "4096"}), false, Kind::kProgress, 4096, ""},
          {status_line(r::kProgress.text, {"3", "bob", "5000000000"}), false, Kind::kProgress,
           5000000000, ""},
          {status_line(r::kCompleted.text, {"4242", tricky, "bob", "51.200000"}), false,
           Kind::kCompleted, 0, ""},
          {status_line(r::kConnectionFailed.text, {"4242", "/dl/x.part", "bob", "111"}), false,
           Kind::kFailed, 0, "connection failed: connection refused"},
          {status_line(r::kConnectionFailed.text, {"4242", "/dl/x.part", "bob", "0"}), false,
           Kind::kFailed, 0, "host not found"},
          {status_line(r::kCannotCreate.text, {"4242", "/dl/x", "bob"}), false, Kind::kFailed, 0,
           "cannot create"},
          {status_line(r::kWriteErrorOnOutput.text, {"4242", "/dl/x", "bob"}), false, Kind::kFailed,
           0, "cannot write the output file"},
          {status_line(r::kWriteErrorOnTransfer.text, {"4242", "/dl/x", "bob"}), false,
           Kind::kFailed, 0, "sender went away"},
          {status_line(r::kAnnouncement.text, {"4242"}), false, Kind::kUnknown, 0, ""},
          {status_line(r::kConnected.text, {"4242", "bob"}), true, Kind::kUnknown, 0, ""},
          {"4242 DCC Get progress to bob", false, Kind::kUnknown, 0, ""},
          {"4242 DCC Get: /dl/x from bob completed.", false, Kind::kUnknown, 0, ""},
          {"4242 DCCError Get /dl/x from bob connection failed.", false, Kind::kUnknown, 0, ""},
          {"4242 DCCError Get: /dl/x from bob Something else.", false, Kind::kUnknown, 0, ""},
          {"4242", false, Kind::kUnknown, 0, ""},
          {"x", true, Kind::kUnknown, 0, ""},
      });
}

TEST(Progress, CountsTenPercentSteps) {
  struct Case {
    std::uint64_t count, size;
    int step;
  } const cases[] = {
      {0, 100, 0},
      {9, 100, 0},
      {10, 100, 1},
      {99, 100, 9},
      {100, 100, 10},
      {150, 100, 10},
      {0, 0, 10},
      {0, 3, 0},
      {1, 3, 3},
      {2, 3, 6},
      {3, 3, 10},
      {1, 9, 1},
      {1, 11, 0},
      {2, 11, 1},
      {UINT64_MAX / 10, UINT64_MAX, 0},
      {UINT64_MAX / 10 + 1, UINT64_MAX, 1},
      {UINT64_MAX - 1, UINT64_MAX, 9},
  };
  for (const Case& c : cases)
    EXPECT_EQ(progress_tenths(c.count, c.size), c.step) << c.count << "/" << c.size;
}

// xferout's progress values against the bytes it has sent: one line every (size / 2048 / 10 + 1)
// blocks, whatever the size
TEST(HelperLines, SenderProgressFollowsXferoutsCadence) {
  struct Case {
    std::int64_t value;
    std::uint64_t size, count;
  } const cases[] = {
      {10, 10000, 2048},         {40, 10000, 8192},
      {50, 10000, 10000},        {10, 20480, 4096},
      {50, 20480, 20480},        {10, 100000, 10240},
      {90, 100000, 92160},       {10, 1000000, 100352},
      {90, 1000000, 903168},     {0, 10000, 0},
      {-10, 10000, 0},           {15, 10000, 2048},
      {INT64_MAX, 10000, 10000}, {INT64_MAX, UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases)
    EXPECT_EQ(transfer::bytes_sent_at_progress(c.value, c.size), c.count)
        << c.value << " of " << c.size;
}

}  // namespace
