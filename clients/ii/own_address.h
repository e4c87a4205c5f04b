// The address that iidcc's offers name, chosen from what it knows, and how it learns what the IRC
// server sees of it: ii writes the server's numeric replies into PREFIX/HOST/out as their text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway_lines.h"

namespace iidcc {

inline constexpr std::size_t kMaxHostBytes = 253;

// the host of NICK in the text of a 302 (USERHOST) reply, "NICK[*]=[+-]USER@HOST ..."; nullopt
// when the reply is about others or the host is no host name or address
std::optional<std::string> userhost_reply_host(std::string_view text, std::string_view nick);
// the host in the text of the 001 welcome, whose last word is "NICK!USER@HOST"
std::optional<std::string> welcome_host(std::string_view text, std::string_view nick);

// where an offer's address comes from, best first
enum class AddressSource { kOwnIp, kGateway, kServer, kRoute };

struct AddressChoice {
  std::uint32_t address = 0;
  AddressSource source = AddressSource::kRoute;
};

// what iidcc knows when it offers: --own-ip, the external address a gateway reported with the
// mapping, the address the server sees, the address of the route to the server. An own address
// that is never a host (0/8, multicast, 240/4) and the others unless public are passed over; the
// route serves last, as it is, when nothing better is known. nullopt: nothing at all.
std::optional<AddressChoice> choose_offer_address(std::optional<std::uint32_t> own_ip,
                                                  std::optional<std::uint32_t> gateway,
                                                  std::optional<std::uint32_t> server,
                                                  std::optional<std::uint32_t> route);

bool is_public(std::uint32_t address);

// when our offers go out passive, the peer listening and iidcc connecting to it
enum class PassiveOffers {
  kNever,           // a peer can connect to us: a public or loopback route, --own-ip, --ports
  kWithoutMapping,  // an offer the router maps no port for: nobody outside could connect
  kAlways,          // --passive
};
// kWithoutMapping where nothing but a mapping lets a peer outside connect: no --own-ip, no
// --ports, and a route to the server that is neither public nor loopback
PassiveOffers passive_offers(bool always, bool own_ip, bool ports_given,
                             std::optional<std::uint32_t> route);

// the line of ~dcc/out that says how peers will reach the user
std::string reach_line(const AddressChoice& choice, GatewayState gateway, std::string_view method,
                       bool ports_given, PassiveOffers passive = PassiveOffers::kNever);

}  // namespace iidcc
