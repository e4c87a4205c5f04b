// The address that iidcc's offers name, chosen from what it knows, and how it learns what the IRC
// server sees of it: ii writes the server's numeric replies into PREFIX/HOST/out as their text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway_lines.h"
#include "ipv6_address.h"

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
  std::optional<Ipv6> address6 = std::nullopt;  // an IPv6 offer's, which names it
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

// the same for an IPv6 offer, from --own-ip, the IPv6 address the server sees and the IPv6 route
// to it; no router maps a port for IPv6
std::optional<AddressChoice> choose_offer_address6(const std::optional<Ipv6>& own_ip,
                                                   const std::optional<Ipv6>& server,
                                                   const std::optional<Ipv6>& route);

// the family of an offer: the send's own (-4, -6), else --family, else that of the --own-ip
// given, when it names one family only, else that of ii's connection to the server: the family of
// the address the server sees, else that of the route ii's connection takes; IPv4 when nothing
// is known
Family offer_family(Family send, Family option, bool own_ipv4, bool own_ipv6, Family server_sees,
                    Family route);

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
