// The lines between iidcc and its gateway worker: the worker's answers carry what a gateway said.
#include "gateway_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using iidcc::GatewayAnswer;
using iidcc::GatewayRequest;

// Runs parse_gateway_answer over whole lines, given without their line end, and compares each
// field of what comes back. A refused row proves only that nothing is returned, so its other
// columns are filler. Near misses stand beside good rows: "pinholed 40100" is read, while
// "pinholed 40100 2a0e::5" is refused for the extra word.
TEST(GatewayLines, ReadsAnswersAndRefusesAnythingOutOfShape) {
  using Kind = GatewayAnswer::Kind;
  struct Case {
    std::string line;
    bool parsed;
    Kind kind;
    int port;
    std::uint32_t address;
    int external_port;
    std::string text;  // method or reason
    bool passing = false;
  } const cases[] = {
      {"mapped 40000 44.77.0.1 40000 upnp", true, Kind::kMapped, 40000, 0x2C4D0001, 40000, "upnp"},
      {"mapped 40000 0.0.0.0 61000 natpmp", true, Kind::kMapped, 40000, 0, 61000, "natpmp"},
      {"unmapped 7", true, Kind::kUnmapped, 7, 0, 0, ""},
      {"failed 40000 no UPnP gateway answered", true, Kind::kFailed, 40000, 0, 0,
       "no UPnP gateway answered"},
      {"failed 1 bell\x07 and \xc3\xa9", true, Kind::kFailed, 1, 0, 0, "bell? and ??"},
      {"failed-for-now 40000 no NAT-PMP gateway answered (recvfrom: Connection refused)", true,
       Kind::kFailed, 40000, 0, 0, "no NAT-PMP gateway answered (recvfrom: Connection refused)",
       true},
      {"left-removed 40100", true, Kind::kLeftRemoved, 40100, 0, 0, ""},
      {"pinholed 40100", true, Kind::kPinholed, 40100, 0, 0, ""},
      {"pinholed 0", false, Kind::kFailed, 0, 0, 0, ""},
      {"pinholed 40100 2a0e::5", false, Kind::kFailed, 0, 0, 0, ""},
      {"cleaned", true, Kind::kCleaned, 0, 0, 0, ""},
      {"cleaned 5", false, Kind::kFailed, 0, 0, 0, ""},
      {"left-removed 0", false, Kind::kFailed, 0, 0, 0, ""},
      {"failed-for-now 40000", false, Kind::kFailed, 0, 0, 0, ""},
      {"failed-later 40000 x", false, Kind::kFailed, 0, 0, 0, ""},
      {"mapped 40000 44.77.0.1 40000 pcp", false, Kind::kFailed, 0, 0, 0, ""},
      {"mapped 40000 44.77.0.256 40000 upnp", false, Kind::kFailed, 0, 0, 0, ""},
      {"mapped 40000 044.77.0.1 40000 upnp", false, Kind::kFailed, 0, 0, 0, ""},
      {"mapped 40000 44.77.0.1 0 upnp", false, Kind::kFailed, 0, 0, 0, ""},
      {"mapped 65536 44.77.0.1 1 upnp", false, Kind::kFailed, 0, 0, 0, ""},
      {"mapped -1 44.77.0.1 1 upnp", false, Kind::kFailed, 0, 0, 0, ""},
      {"mapped 40000 44.77.0.1 40000 upnp extra", false, Kind::kFailed, 0, 0, 0, ""},
      {"unmapped", false, Kind::kFailed, 0, 0, 0, ""},
      {"failed 40000", false, Kind::kFailed, 0, 0, 0, ""},
      {"failed 40000 " + std::string(300, 'x'), false, Kind::kFailed, 0, 0, 0, ""},
      {"", false, Kind::kFailed, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    const auto answer = iidcc::parse_gateway_answer(c.line);
    ASSERT_EQ(answer.has_value(), c.parsed) << c.line;
    if (!answer) continue;
    EXPECT_EQ(answer->kind, c.kind) << c.line;
    EXPECT_EQ(answer->port, c.port) << c.line;
    EXPECT_EQ(answer->address, c.address) << c.line;
    EXPECT_EQ(answer->external_port, c.external_port) << c.line;
    // For a failure the text column is compared with the reason, otherwise with the method, which
    // must be empty for kinds that carry none, such as "unmapped 7".
    EXPECT_EQ(c.kind == Kind::kFailed ? answer->reason : answer->method, c.text) << c.line;
    EXPECT_EQ(answer->passing, c.passing) << c.line;
    // Lasting failures stay out of the round trip because reading can change a reason: the bell
    // byte becomes one question mark and the two-byte letter becomes two, so that row would not be
    // written back as it came.
    if (c.kind != Kind::kFailed || c.passing) {
      EXPECT_EQ(iidcc::gateway_answer_line(*answer), c.line + "\n");
    }
  }
}

TEST(GatewayLines, FailureReasonsFromTheGatewayGoOutPrintableAndCapped) {
  GatewayAnswer answer;
  // Kind and passing keep their defaults, and those alone must give a plain "failed" line.
  answer.port = 5;
  answer.reason = std::string(500, 'y') + "\n";
  // The reason is 501 bytes long and is cut to kMaxGatewayReason. The LF at its end falls beyond
  // the cut, so the one LF in the result is the line's own.
  const std::string line = iidcc::gateway_answer_line(answer);
  EXPECT_EQ(line, "failed 5 " + std::string(iidcc::kMaxGatewayReason, 'y') + "\n");
  // CR and LF each become a question mark, so a reason cannot end the line early and have its
  // remainder read as a "mapped" answer.
  answer.reason = "refused\r\nmapped 5 44.77.0.1 5 upnp";
  EXPECT_EQ(iidcc::gateway_answer_line(answer), "failed 5 refused??mapped 5 44.77.0.1 5 upnp\n");
}

TEST(GatewayLines, RequestsRoundTripAndBadOnesAreDropped) {
  const GatewayRequest map{GatewayRequest::Kind::kMap, 40001, 360};
  EXPECT_EQ(iidcc::gateway_request_line(map), "map 40001 360\n");
  const auto parsed = iidcc::parse_gateway_request("map 40001 360");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->port, 40001);
  EXPECT_EQ(parsed->lease, 360u);
  const auto unmap = iidcc::parse_gateway_request("unmap 40001");
  ASSERT_TRUE(unmap);
  EXPECT_EQ(unmap->kind, GatewayRequest::Kind::kUnmap);
  // A clean request names no port and no lease, so its two zeros are not written out.
  const GatewayRequest clean{GatewayRequest::Kind::kClean, 0, 0};
  EXPECT_EQ(iidcc::gateway_request_line(clean), "clean\n");
  const auto cleaning = iidcc::parse_gateway_request("clean");
  ASSERT_TRUE(cleaning);
  EXPECT_EQ(cleaning->kind, GatewayRequest::Kind::kClean);
  const GatewayRequest pinhole{GatewayRequest::Kind::kPinhole, 40002, 360,
                               *iidcc::parse_ipv6("2a0e:b107:1::100").value};
  EXPECT_EQ(iidcc::gateway_request_line(pinhole), "pinhole 40002 360 2a0e:b107:1::100\n");
  // Upper case and a written-out zero group name the same 16 bytes as the short lower-case form,
  // so the address must equal the one in pinhole.
  const auto hole = iidcc::parse_gateway_request("pinhole 40002 86400 2A0E:B107:1:0::100");
  ASSERT_TRUE(hole);
  EXPECT_EQ(hole->kind, GatewayRequest::Kind::kPinhole);
  EXPECT_EQ(hole->port, 40002);
  EXPECT_EQ(hole->lease, 86400u);  // the firewall control's longest
  EXPECT_EQ(hole->address6, pinhole.address6);
  // Requests are matched strictly, unlike the commands a user types: upper case, a doubled blank
  // and a trailing blank are all refused. The lease limits differ by kind, as 86401 is too long
  // for a pinhole and 604801 for a map.
  for (const char* bad :
       {"map 40001", "map 0 60", "map 40001 0", "map 40001 604801", "unmap x", "unmap 7 ",
        "unmap 40001 60", "MAP 40001 60", "map  40001 60", "clean 1", "clean ",
        "pinhole 40002 360", "pinhole 40002 86401 2a0e::1", "pinhole 40002 360 10.0.0.1",
        "pinhole 40002 360 fe80::1%eth0", "pinhole 40002 360 2a0e::1 x"}) {
    EXPECT_FALSE(iidcc::parse_gateway_request(bad)) << bad;
  }
}

TEST(GatewayLines, MapModesByName) {
  for (const char* name : {"auto", "upnp", "natpmp", "off"}) {
    const auto mode = iidcc::parse_map_mode(name);
    ASSERT_TRUE(mode) << name;
    EXPECT_STREQ(iidcc::map_mode_name(*mode), name);
  }
  // Names are matched by exact case, and an empty name does not fall back to a default mode.
  EXPECT_FALSE(iidcc::parse_map_mode("UPnP"));
  EXPECT_FALSE(iidcc::parse_map_mode(""));
}

// a failure that may pass is tried again within seconds, and no failure hides a router for more
// than a minute
TEST(GatewayLines, BackOffAfterFailuresStaysShort) {
  // For a passing failure the wait starts at 5 seconds and doubles: 5, 10, 20, 40, then 80 is held
  // to 60. The row with 40 failures shows that the doubling does not overflow. A lasting failure
  // waits 60 seconds from the first one.
  struct Case {
    unsigned failures;
    bool passing;
    std::int64_t seconds;
  } const cases[] = {
      {1, true, 5},  {2, true, 10},  {3, true, 20},  {4, true, 40},
      {5, true, 60}, {40, true, 60}, {1, false, 60}, {9, false, 60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iidcc::map_retry_seconds(c.failures, c.passing), c.seconds)
        << c.failures << (c.passing ? " passing" : " lasting");
  }
  // Waits between removal attempts double from 2 seconds, and the fifth, which would be 32, is
  // held to 30. Attempts count from 1, hence the index one lower.
  const std::int64_t removals[] = {2, 4, 8, 16, 30, 30};
  for (unsigned attempts = 1; attempts <= 6; ++attempts)
    EXPECT_EQ(iidcc::unmap_retry_seconds(attempts), removals[attempts - 1]) << attempts;
}

TEST(GatewayLines, MappingDescriptionCarriesAPlainTagOnly) {
  EXPECT_EQ(iidcc::mapping_description("1a2b3c4d"), "iidcc DCC 1a2b3c4d");
  // A tag that is empty, too long at 17 characters, or holds a blank, a tab or a non-ASCII byte is
  // left out whole rather than shortened or repaired.
  for (const std::string& bad : {std::string(), std::string("a b"), std::string(17, 'x'),
                                 std::string("tab\there"), std::string("\xc3\xa9")}) {
    EXPECT_EQ(iidcc::mapping_description(bad), "iidcc DCC") << bad;
  }
}

}  // namespace
