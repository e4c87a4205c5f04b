// Where iidcc's offers say it can be reached: the server's replies as ii writes them, and the
// choice among what iidcc knows.
#include "own_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using iidcc::AddressSource;

// One table drives both reply parsers. A null host in a row means the text gives no usable address
// for alice: another nick, a cloak with a slash in it, an empty or 300-character host, a control
// character, or brackets that are unclosed or hold something other than IPv6.
TEST(ServerReplies, FindTheOwnHostInUserhostAndWelcomeText) {
  struct Case {
    bool welcome;  // the 001 text, else the 302 text
    std::string text;
    std::optional<std::string> host;
  } const cases[] = {
      {false, "alice=+~alice@44.77.0.1", "44.77.0.1"},
      {false, "ALICE=-alice@host.example.net", "host.example.net"},  // away, other case
      {false, "alice*=+~alice@10.0.0.1", "10.0.0.1"},                // an operator
      {false, "bob=+~bob@6.6.6.6 alice=+~a@44.77.0.1", "44.77.0.1"},
      {false, "bob=+~bob@6.6.6.6", std::nullopt},
      {false, "alice=+~alice@user/alice", std::nullopt},  // a cloak
      {false, "alice=+~alice@", std::nullopt},
      {false, "alice=~alice@44.77.0.1", std::nullopt},
      {false, "alice=+~alice@" + std::string(300, 'a'), std::nullopt},
      {false, "alice=+~alice@44.77.0.1\x01", std::nullopt},
      {false, "", std::nullopt},
      // ngIRCd brackets an IPv6 host
      {false, "alice=+~alice@[2a0e:b107:1::100]", "2a0e:b107:1::100"},
      {false, "alice=+~alice@2a0e:b107:1::100", "2a0e:b107:1::100"},
      {false, "alice=+~alice@[host.example]", std::nullopt},
      {false, "alice=+~alice@[]", std::nullopt},
      {false, "alice=+~alice@[2a0e::1", std::nullopt},
      {true, "Welcome to the Internet Relay Network alice!~alice@[2a0e:b107:1::100]",
       "2a0e:b107:1::100"},
      {true, "Welcome to the Internet Relay Network alice!~alice@44.77.0.1", "44.77.0.1"},
      {true, "Welcome to ExampleNet, Alice!alice@dsl-1.example.net", "dsl-1.example.net"},
      {true, "Welcome to the Internet Relay Network bob!~bob@6.6.6.6", std::nullopt},
      {true, "Welcome to the Internet Relay Network alice", std::nullopt},
      {true, "Welcome alice!~alice@gateway/web/irccloud.com/x", std::nullopt},
  };
  for (const Case& c : cases) {
    // Both parsers are asked for the lower-case nick, so the rows with ALICE and Alice pass only
    // when nicks compare without regard to case.
    const auto host = c.welcome ? iidcc::welcome_host(c.text, "alice")
                                : iidcc::userhost_reply_host(c.text, "alice");
    // The comparison is between optionals, so a parser that returned an empty string for
    // "alice=+~alice@" would fail: no host has to be null, not blank.
    EXPECT_EQ(host, c.host) << c.text;
  }
}

// Each row offers several candidate addresses at once and names the one that must win, so a change
// in the ranking shows up as a wrong source even where an address is still found.
TEST(OfferAddress, OwnIpThenGatewayThenServerThenRoute) {
  // IPv4 addresses are plain integers with the first octet in the top byte: 0x2C4D0001 is
  // 0x2C.0x4D.0.1, that is 44.77.0.1.
  constexpr std::uint32_t kPublic = 0x2C4D0001, kServerSees = 0x2C4D0002, kOwn = 0x05060708;
  constexpr std::uint32_t kLan = 0xC0A84D02, kLoopback = 0x7F000001, kZero = 0;
  using O = std::optional<std::uint32_t>;
  struct Case {
    O own, gateway, server, route;
    std::uint32_t address;
    AddressSource source;
  } const cases[] = {
      {kOwn, kPublic, kServerSees, kLan, kOwn, AddressSource::kOwnIp},
      {kLan, kPublic, kServerSees, kLan, kLan, AddressSource::kOwnIp},  // the user's word
      {kZero, kPublic, kServerSees, kLan, kPublic, AddressSource::kGateway},
      {{}, kPublic, kServerSees, kLan, kPublic, AddressSource::kGateway},
      {{}, {}, kServerSees, kLan, kServerSees, AddressSource::kServer},
      {{}, kLoopback, kServerSees, kLan, kServerSees, AddressSource::kServer},
      {{}, kZero, {}, kLan, kLan, AddressSource::kRoute},
      {{}, 0xC0A80101, kLoopback, kLan, kLan, AddressSource::kRoute},
      {{}, {}, 0x0A000001, kLan, kLan, AddressSource::kRoute},
      {{}, {}, kServerSees, kPublic, kPublic, AddressSource::kRoute},  // a public machine
      {{}, {}, {}, kLoopback, kLoopback, AddressSource::kRoute},       // the server on loopback
  };
  for (const Case& c : cases) {
    const auto choice = iidcc::choose_offer_address(c.own, c.gateway, c.server, c.route);
    // The assertion ends the test here, because the next two lines dereference the choice.
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->address, c.address);
    EXPECT_EQ(choice->source, c.source);
  }
  // A loopback gateway answer does not come back as a last resort: with no route either, the
  // result is empty and the caller has to handle that.
  EXPECT_FALSE(iidcc::choose_offer_address({}, kLoopback, {}, {}).has_value());
}

TEST(OfferAddress, ReachLineSaysWhatToDoWhenNothingWorks) {
  using iidcc::GatewayState;
  const iidcc::AddressChoice lan{0xC0A84D02, AddressSource::kRoute};
  // A private address and no router that maps ports leave a peer with no way in, so the line has
  // to name both remedies. Searching for fragments leaves the rest of the wording free to change.
  const std::string stuck = iidcc::reach_line(lan, GatewayState::kNone, "", false);
  EXPECT_NE(stuck.find("192.168.77.2"), std::string::npos) << stuck;
  EXPECT_NE(stuck.find("--ports"), std::string::npos) << stuck;
  EXPECT_NE(stuck.find("--own-ip"), std::string::npos) << stuck;
  const std::string mapped =
      iidcc::reach_line({0x2C4D0001, AddressSource::kGateway}, GatewayState::kMaps, "upnp", false);
  EXPECT_NE(mapped.find("44.77.0.1"), std::string::npos) << mapped;
  EXPECT_NE(mapped.find("upnp"), std::string::npos) << mapped;
  // Once the router maps ports the advice about forwarding by hand would mislead, so its absence
  // is checked too.
  EXPECT_EQ(mapped.find("--ports"), std::string::npos) << mapped;
  const std::string local =
      iidcc::reach_line({0x7F000001, AddressSource::kRoute}, GatewayState::kNotAsked, "", false);
  EXPECT_EQ(local, "reach: offers name 127.0.0.1, a loopback address: peers on this machine only");
  // --own-ip asks no router: the line says what a peer then needs
  const iidcc::AddressChoice own{0x05060708, AddressSource::kOwnIp};
  // The last argument tells whether a port range was given. Without one, the line explains that a
  // range is needed and how to give it.
  EXPECT_EQ(iidcc::reach_line(own, GatewayState::kNotAsked, "", false),
            "reach: offers name 5.6.7.8 (--own-ip); no port is mapped: unless this machine has "
            "that address itself, peers need a port range forwarded by hand to it, given with "
            "--ports LO-HI");
  // The gateway state is kMaps here, yet the line still says that no port is mapped and leaves out
  // "upnp": an address given by hand outranks the router's state.
  EXPECT_EQ(iidcc::reach_line(own, GatewayState::kMaps, "upnp", true),
            "reach: offers name 5.6.7.8 (--own-ip); no port is mapped: peers reach the --ports "
            "range forwarded by hand");
}

// The parse result is dereferenced without a test, so pass only literals that are valid IPv6.
iidcc::Ipv6 ipv6(const char* text) {
  return *iidcc::parse_ipv6(text).value;
}

TEST(OfferFamily, SendThenFamilyThenOwnIpThenWhatTheServerSeesThenTheRoute) {
  using iidcc::Family;
  // kAuto means that an input expresses no preference, and the decision falls to the next one in
  // rank.
  constexpr Family A = Family::kAuto, F4 = Family::kIpv4, F6 = Family::kIpv6;
  // The rows set lower-ranked inputs against the expected answer. In the first, the option, the
  // own address, the server and the route all point to IPv6 and "send -4" still gives IPv4, so
  // swapping two ranks in offer_family breaks a row.
  struct Case {
    Family send, option;
    bool own4, own6;
    Family server, route, chosen;
  } const cases[] = {
      {F4, F6, false, true, F6, F6, F4},  // send -4 wins over everything
      {F6, F4, true, false, F4, F4, F6},
      {A, F4, false, true, F6, F6, F4},  // then --family
      {A, F6, true, false, F4, F4, F6},
      {A, A, false, true, F4, F4, F6},  // then the one --own-ip given
      {A, A, true, false, F6, F6, F4},
      {A, A, true, true, F6, F4, F6},  // both given: then what the server sees
      {A, A, false, false, F4, F6, F4},
      {A, A, false, false, A, F6, F6},  // then the route ii's connection takes
      {A, A, false, false, A, F4, F4},
      {A, A, false, false, A, A, F4},  // nothing known: the classic offer
  };
  for (const Case& c : cases) {
    // A failure prints the six inputs as digits run together in argument order, which is enough to
    // find the row.
    EXPECT_EQ(iidcc::offer_family(c.send, c.option, c.own4, c.own6, c.server, c.route), c.chosen)
        << static_cast<int>(c.send) << static_cast<int>(c.option) << c.own4 << c.own6
        << static_cast<int>(c.server) << static_cast<int>(c.route);
  }
}

// There is no gateway candidate for IPv6. A public route address beats what the server sees, a
// private one yields to it, and a private server answer is skipped in favour of the route.
TEST(OfferAddress, Ipv6OwnIpThenPublicRouteThenServerThenRoute) {
  const auto own = ipv6("2a0e::5"), route = ipv6("2a0e:b107:1::100"), sees = ipv6("2a0e::9");
  // fd00::2 is a unique local address, which is not routed on the public internet, and ::1 is
  // loopback.
  const auto ula = ipv6("fd00::2"), loopback = ipv6("::1");
  using O = std::optional<iidcc::Ipv6>;
  struct Case {
    O own, server, route;
    iidcc::Ipv6 address;
    AddressSource source;
  } const cases[] = {
      {own, sees, route, own, AddressSource::kOwnIp},
      {ula, sees, route, ula, AddressSource::kOwnIp},  // the user's word
      {{}, sees, route, route, AddressSource::kRoute},
      {{}, sees, ula, sees, AddressSource::kServer},
      {{}, ula, ula, ula, AddressSource::kRoute},
      {{}, {}, loopback, loopback, AddressSource::kRoute},
  };
  for (const Case& c : cases) {
    const auto choice = iidcc::choose_offer_address6(c.own, c.server, c.route);
    // Two optionals are nested here, the choice and its IPv6 address, and both must be filled
    // before the dereferences below.
    ASSERT_TRUE(choice && choice->address6);
    EXPECT_EQ(*choice->address6, c.address) << iidcc::ipv6_text(c.address);
    EXPECT_EQ(choice->source, c.source) << iidcc::ipv6_text(c.address);
  }
  // As with IPv4, a private server answer with no route gives no choice at all.
  EXPECT_FALSE(iidcc::choose_offer_address6({}, ula, {}).has_value());
}

TEST(OfferAddress, Ipv6ReachLineNamesTheFamilyAndWhatAPeerWithIpv4OnlyCanDo) {
  using iidcc::GatewayState;
  // The IPv4 member stays 0 and the filled IPv6 member decides the wording. The state kOff adds no
  // clause about the router, so each line is just the address, its description and the tail.
  const auto line = [](const char* address, AddressSource source) {
    return iidcc::reach_line({0, source, ipv6(address)}, GatewayState::kOff, "", false);
  };
  // The advice for IPv4-only peers closes every line in this test except the one for passive
  // offers, where iidcc makes the connection itself.
  const std::string tail =
      "; a peer with IPv4 only cannot take them: \"send -4 NICK PATH\" offers IPv4 (--family 4 "
      "for every offer)";
  EXPECT_EQ(line("2a0e::5", AddressSource::kRoute),
            "reach: offers use IPv6 and name 2a0e::5, this machine's own public address" + tail);
  EXPECT_EQ(line("2a0e::5", AddressSource::kOwnIp),
            "reach: offers use IPv6 and name 2a0e::5, given with --own-ip" + tail);
  EXPECT_EQ(line("2a0e::5", AddressSource::kServer),
            "reach: offers use IPv6 and name 2a0e::5, the address the IRC server sees" + tail);
  EXPECT_EQ(
      line("::1", AddressSource::kRoute),
      "reach: offers use IPv6 and name ::1, a loopback address: peers on this machine only" + tail);
  // The source is kRoute for 2a0e::5, ::1 and fd00::2 alike, so the three descriptions come from
  // the kind of address and not from where it was learned.
  EXPECT_EQ(
      line("fd00::2", AddressSource::kRoute),
      "reach: offers use IPv6 and name fd00::2, an address that only this network reaches" + tail);
  // what the router does with pinholes
  const iidcc::AddressChoice route{0, AddressSource::kRoute, ipv6("2a0e::5")};
  // With the same address, a gateway state other than kOff puts a clause about the firewall
  // between this beginning and the tail. The three checks below differ in that clause alone.
  const std::string start =
      "reach: offers use IPv6 and name 2a0e::5, this machine's own public address; ";
  EXPECT_EQ(iidcc::reach_line(route, GatewayState::kNotAsked, "", false),
            start + "the router is asked for a pinhole in its firewall at the first offer" + tail);
  EXPECT_EQ(iidcc::reach_line(route, GatewayState::kMaps, "upnp", false),
            start + "the router (upnp) opens a pinhole in its firewall for each offer" + tail);
  EXPECT_EQ(iidcc::reach_line(route, GatewayState::kNone, "", false),
            start + "no router opens a pinhole in its firewall here" + tail);
  // --passive: our answers to passive offers name the IPv6 address
  EXPECT_EQ(
      iidcc::reach_line(route, GatewayState::kNotAsked, "", false, iidcc::PassiveOffers::kAlways),
      "reach: every offer goes out passive (--passive): the peer listens and iidcc connects "
      "to it; answers to passive offers name 2a0e::5");
}

}  // namespace
