/*
 * Works out which address of this machine an offer can name and tells the user how peers will
 * reach it. Two parsers take our host from the server's text, the USERHOST reply or the welcome
 * line, and yield nothing when it is a cloak or belongs to another nick. The choosers then rank
 * the candidate addresses by fixed precedence, and offer_family decides between IPv4 and IPv6.
 * reach_line turns the chosen address, the router's state and the passive policy into one status
 * line. Nothing here keeps state, so equal inputs give equal results.
 */
#include "own_address.h"

#include "address_policy.h"
#include "events.h"
#include "text.h"

namespace iidcc {

namespace {

// letters, digits, '.', '-' and ':' only: a cloak such as "user/alice" or "gateway/web/x" is no
// host that a peer could reach
std::optional<std::string> plain_host(std::string_view host) {
  // An over-long host is refused whole, since a shortened one would name a different host.
  if (host.empty() || host.size() > kMaxHostBytes) return std::nullopt;
  for (char c : host) {
    if (!is_letter(c) && !is_digit(c) && c != '.' && c != '-' && c != ':') return std::nullopt;
  }
  return std::string(host);
}

// ngIRCd writes an IPv6 host in brackets, "user@[2a0e:b107:1::100]"
std::optional<std::string> host_of_mask(std::string_view mask) {
  // The last '@' splits the mask, so one inside the user part cannot shift where the host begins.
  const std::size_t at = mask.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view host = mask.substr(at + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // Brackets are taken only around something with a colon: "[2001:db8::1]" loses them,
    // "[example]" is refused. An empty "[]" is not unwrapped, and plain_host then refuses its '['.
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  }
  return plain_host(host);
}

}  // namespace

// A reply to USERHOST may carry several entries of the form nick=+user@host, so each word is tried
// until one is ours. The first well-formed entry for our nick settles the result, even when its
// host is a cloak and the result is nullopt.
std::optional<std::string> userhost_reply_host(std::string_view text, std::string_view nick) {
  for (std::string_view reply : split_blanks(text)) {
    const std::size_t equals = reply.find('=');
    // Requiring a character after '=' is what makes mask[0] and mask.substr(1) below valid.
    if (equals == std::string_view::npos || equals + 1 >= reply.size()) continue;
    std::string_view who = reply.substr(0, equals);
    consume_suffix(&who, "*");  // an operator
    if (!equal_nocase(who, nick)) continue;
    std::string_view mask = reply.substr(equals + 1);
    if (mask[0] != '+' && mask[0] != '-') continue;  // here or away
    return host_of_mask(mask.substr(1));
  }
  return std::nullopt;
}

// Expects the text to end in nick!user@host. The nick before '!' must be ours, because a welcome
// line may end in some other word.
std::optional<std::string> welcome_host(std::string_view text, std::string_view nick) {
  const std::vector<std::string_view> words = split_blanks(text);
  if (words.empty()) return std::nullopt;
  const std::string_view last = words.back();
  const std::size_t bang = last.find('!');
  if (bang == std::string_view::npos || !equal_nocase(last.substr(0, bang), nick))
    return std::nullopt;
  return host_of_mask(last.substr(bang + 1));
}

bool is_public(std::uint32_t address) {
  return !refuse_address(address, false);
}

std::optional<AddressChoice> choose_offer_address(std::optional<std::uint32_t> own_ip,
                                                  std::optional<std::uint32_t> gateway,
                                                  std::optional<std::uint32_t> server,
                                                  std::optional<std::uint32_t> route) {
  if (own_ip && !refuse_address(*own_ip, true))
    return AddressChoice{*own_ip, AddressSource::kOwnIp};
  if (gateway && is_public(*gateway)) return AddressChoice{*gateway, AddressSource::kGateway};
  if (route && is_public(*route)) return AddressChoice{*route, AddressSource::kRoute};
  if (server && is_public(*server)) return AddressChoice{*server, AddressSource::kServer};
  if (route) return AddressChoice{*route, AddressSource::kRoute};
  return std::nullopt;
}

// Same order as for IPv4 but without a router's address, as a pinhole translates nothing. The
// user's own address is taken without a check here. The IPv4 field stays 0, so callers must test
// address6 before they read address.
std::optional<AddressChoice> choose_offer_address6(const std::optional<Ipv6>& own_ip,
                                                   const std::optional<Ipv6>& server,
                                                   const std::optional<Ipv6>& route) {
  const auto choice = [](const Ipv6& address, AddressSource source) {
    return AddressChoice{0, source, address};
  };
  if (own_ip) return choice(*own_ip, AddressSource::kOwnIp);
  if (route && is_public_ipv6(*route)) return choice(*route, AddressSource::kRoute);
  if (server && is_public_ipv6(*server)) return choice(*server, AddressSource::kServer);
  if (route) return choice(*route, AddressSource::kRoute);
  return std::nullopt;
}

// The family given with one send beats the option, and kAuto at either place passes the decision
// on. If neither the server nor the route settles it, the result is IPv4, never kAuto.
Family offer_family(Family send, Family option, bool own_ipv4, bool own_ipv6, Family server_sees,
                    Family route) {
  for (const Family chosen : {send, option}) {
    if (chosen != Family::kAuto) return chosen;
  }
  // Own addresses decide only when exactly one family has one; both or neither say nothing about
  // preference.
  if (own_ipv4 != own_ipv6) return own_ipv6 ? Family::kIpv6 : Family::kIpv4;
  if (server_sees != Family::kAuto) return server_sees;
  return route == Family::kIpv6 ? Family::kIpv6 : Family::kIpv4;
}

namespace {

std::string reach_line6(const Ipv6& address, AddressSource source, GatewayState pinholes) {
  std::string what;
  switch (source) {
    case AddressSource::kOwnIp:
      what = "given with --own-ip";
      break;
    case AddressSource::kServer:
      what = "the address the IRC server sees";
      break;
    // choose_offer_address6 never yields kGateway; the case is listed so that the switch covers
    // each source.
    case AddressSource::kGateway:
    case AddressSource::kRoute:
      if (is_public_ipv6(address))
        what = "this machine's own public address";
      else if (address == kIpv6Loopback)
        what = "a loopback address: peers on this machine only";
      else
        what = "an address that only this network reaches";
      break;
  }
  std::string router;
  switch (pinholes) {
    case GatewayState::kOff:
      break;
    case GatewayState::kNotAsked:
      router = "; the router is asked for a pinhole in its firewall at the first offer";
      break;
    case GatewayState::kMaps:
      router = "; the router (upnp) opens a pinhole in its firewall for each offer";
      break;
    case GatewayState::kNone:
      router = "; no router opens a pinhole in its firewall here";
      break;
  }
  return event_text(ev::kReachIpv6, ipv6_text(address), what, router);
}

}  // namespace

PassiveOffers passive_offers(bool always, bool own_ip, bool ports_given,
                             std::optional<std::uint32_t> route) {
  if (always) return PassiveOffers::kAlways;
  if (own_ip || ports_given || !route || is_public(*route) || (*route >> 24) == 127)
    return PassiveOffers::kNever;
  return PassiveOffers::kWithoutMapping;
}

// say_reach compares the whole line with the last one it said, so any change in wording here is
// announced again. The order of the cases matters: the early returns are complete statements, and
// only a server-seen or private route address goes on to the router's state.
std::string reach_line(const AddressChoice& choice, GatewayState gateway, std::string_view method,
                       bool ports_given, PassiveOffers passive) {
  // our answers to passive offers name the address of the family of our offers
  if (passive == PassiveOffers::kAlways)
    return "reach: every offer goes out passive (--passive): the peer listens and iidcc connects "
           "to it; answers to passive offers name " +
           (choice.address6 ? ipv6_text(*choice.address6) : dotted(choice.address));
  if (choice.address6) return reach_line6(*choice.address6, choice.source, gateway);
  std::string line = "reach: offers name " + dotted(choice.address);
  switch (choice.source) {
    case AddressSource::kOwnIp:
      // the user's address is taken as given: no router is asked, so nothing opens a port
      line += " (--own-ip); no port is mapped";
      if (ports_given) return line + ": peers reach the --ports range forwarded by hand";
      return line + ": unless this machine has that address itself, peers need a port range " +
             "forwarded by hand to it, given with --ports LO-HI";
    case AddressSource::kGateway:
      return line + ", the router's outside address; the router (" + std::string(method) +
             ") maps a port for each offer";
    case AddressSource::kServer:
      line += ", the address the IRC server sees";
      break;
    case AddressSource::kRoute:
      if (is_public(choice.address)) return line + ", this machine's own public address";
      if ((choice.address >> 24) == 127)
        return line + ", a loopback address: peers on this machine only";
      line += ", a private address that only this network reaches";
      break;
  }
  switch (gateway) {
    case GatewayState::kOff:
      line += "; no port mapping asked (--map off)";
      break;
    // Returns before the port forwarding advice, since whether the router maps is not known until
    // it is asked.
    case GatewayState::kNotAsked:
      line += "; the router is asked to map a port at the first offer";
      if (passive == PassiveOffers::kWithoutMapping)
        line += ", and an offer it maps none for goes out passive";
      return line;
    case GatewayState::kMaps:
      if (passive == PassiveOffers::kWithoutMapping)
        return line + "; an offer the router maps no port for goes out passive";
      // The router maps ports but offers never turn passive, so the line still ends with what to
      // do if sends fail.
      break;
    case GatewayState::kNone:
      line += "; no router maps ports here";
      break;
  }
  // passive_offers gives kNever once ports are given, so this return never hides the passive text
  // below.
  if (ports_given) return line + "; peers reach the forwarded --ports range";
  if (passive == PassiveOffers::kWithoutMapping)
    return line + "; offers go out passive: the peer listens and iidcc connects to it (a peer " +
           "that cannot needs a port range forwarded to this machine and --ports LO-HI, or " +
           "--own-ip)";
  return line + "; if sends fail, forward a port range to this machine and give --ports LO-HI, " +
         "or give --own-ip";
}

}  // namespace iidcc
