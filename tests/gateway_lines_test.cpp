// The lines between iidcc and its gateway worker: the worker's answers carry what a gateway said.
#include "gateway_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using iidcc::GatewayAnswer;
using iidcc::GatewayRequest;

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
  } const cases[] = {
      {"mapped 40000 44.77.0.1 40000 upnp", true, Kind::kMapped, 40000, 0x2C4D0001, 40000, "upnp"},
      {"mapped 40000 0.0.0.0 61000 natpmp", true, Kind::kMapped, 40000, 0, 61000, "natpmp"},
      {"unmapped 7", true, Kind::kUnmapped, 7, 0, 0, ""},
      {"failed 40000 no UPnP gateway answered", true, Kind::kFailed, 40000, 0, 0,
       "no UPnP gateway answered"},
      {"failed 1 bell\x07 and \xc3\xa9", true, Kind::kFailed, 1, 0, 0, "bell? and ??"},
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
    EXPECT_EQ(c.kind == Kind::kFailed ? answer->reason : answer->method, c.text) << c.line;
    if (c.kind != Kind::kFailed) {
      EXPECT_EQ(iidcc::gateway_answer_line(*answer), c.line + "\n");
    }
  }
}

TEST(GatewayLines, FailureReasonsFromTheGatewayGoOutPrintableAndCapped) {
  GatewayAnswer answer;
  answer.port = 5;
  answer.reason = std::string(500, 'y') + "\n";
  const std::string line = iidcc::gateway_answer_line(answer);
  EXPECT_EQ(line, "failed 5 " + std::string(iidcc::kMaxGatewayReason, 'y') + "\n");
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
  for (const char* bad : {"map 40001", "map 0 60", "map 40001 0", "map 40001 604801", "unmap x",
                          "unmap 7 ", "unmap 40001 60", "MAP 40001 60", "map  40001 60"}) {
    EXPECT_FALSE(iidcc::parse_gateway_request(bad)) << bad;
  }
}

TEST(GatewayLines, MapModesByName) {
  for (const char* name : {"auto", "upnp", "natpmp", "off"}) {
    const auto mode = iidcc::parse_map_mode(name);
    ASSERT_TRUE(mode) << name;
    EXPECT_STREQ(iidcc::map_mode_name(*mode), name);
  }
  EXPECT_FALSE(iidcc::parse_map_mode("UPnP"));
  EXPECT_FALSE(iidcc::parse_map_mode(""));
}

}  // namespace
