#include "outgoing.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "address_policy.h"
#include "ctcp.h"
#include "events.h"
#include "files.h"
#include "helper_environment.h"
#include "ii_messages.h"
#include "life.h"
#include "local_route.h"
#include "monotonic_clock.h"
#include "own_address.h"
#include "part_files.h"
#include "programs.h"
#include "report.h"
#include "status_text.h"

namespace iidcc {

namespace {

constexpr std::int64_t kAskAgainSeconds = 30;  // USERHOST, while the server's answer is unknown
constexpr int kLeaseSlackSeconds = 60;         // a mapping outlives its offer by at most this
constexpr int kLongestPinholeLease = 86400;    // the firewall control's own limit
// what a passive offer names for its address, which nobody connects to: irssi's, since some
// clients refuse an offer of address 0
constexpr std::uint32_t kPassivePlaceholder = 16843009;

std::string base_name(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// a router is asked only where the offer would name an address that outside cannot reach; a
// server on this machine (loopback) has no router between it and the peers
bool mapping_needed(const Daemon& d) {
  const std::optional<std::uint32_t>& route = d.route;
  return d.options.map != MapMode::kOff && !d.options.own_ip && route && !is_public(*route) &&
         (*route >> 24) != 127;
}

// the family of ii's connection as the server sees it
Family server_family(const Daemon& d) {
  if (d.server.address6()) return Family::kIpv6;
  return d.server.address() ? Family::kIpv4 : Family::kAuto;
}

Family family_of_offers(const Daemon& d, Family send) {
  const Options& o = d.options;
  return offer_family(send, o.family, o.own_ip.has_value(), o.own_ip6.has_value(), server_family(d),
                      d.route_first);
}

std::optional<AddressChoice> offer_address6(const Daemon& d) {
  return choose_offer_address6(d.options.own_ip6, d.server.address6(), d.route6);
}

// the offer, or our answer to a peer's passive offer, names an IPv6 address of ours
bool names_ipv6(const Transfer& t) {
  return t.outgoing ? t.offer.address6.has_value() : t.listens6;
}

// the IPv6 address of ours that the offer or the answer names; nullopt: it names IPv4
std::optional<Ipv6> our_address6(const Daemon& d, const Transfer& t) {
  if (t.outgoing) return t.offer.address6;
  if (!t.listens6) return std::nullopt;
  const std::optional<AddressChoice> choice = offer_address6(d);
  return choice ? choice->address6 : std::nullopt;
}

Parsed<std::string> offer_message(const Transfer& t, std::uint16_t port) {
  if (t.offer.address6)
    return dcc_send_message(t.nick, t.offer.name, *t.offer.address6, port, t.size);
  return dcc_send_message(t.nick, t.offer.name, t.offer.address, port, t.size, t.offer.token);
}

// a pinhole is asked for an offer that names this machine's public IPv6 address, from the route
// or the server, never for one the user gave: --own-ip asks no router for anything
bool pinhole_wanted(const Daemon& d, const std::optional<Ipv6>& address) {
  return d.options.map != MapMode::kOff && d.options.map != MapMode::kNatpmp &&
         !d.options.own_ip6 && address && is_public_ipv6(*address);
}

PassiveOffers passive_offers_now(const Daemon& d) {
  return passive_offers(d.options.passive, d.options.own_ip.has_value(), !d.options.ports.empty(),
                        d.route);
}

// nobody outside could connect to an offer of ours, and the router will map it no port now
bool no_mapping_to_be_had(const Daemon& d) {
  return passive_offers_now(d) == PassiveOffers::kWithoutMapping &&
         (d.options.map == MapMode::kOff || !d.gateway.worth_asking(common::monotonic_seconds()));
}

// why an offer goes out passive by itself, before it does: the router is not to be asked now
void say_passive_without_mapping(Daemon& d, const Transfer& t) {
  const std::int64_t now = common::monotonic_seconds();
  if (d.options.map != MapMode::kOff)
    say_transfer(
        d, t,
        event_text(ev::kNote, event_text(ev::kNoMapping, event_text(ev::kMappingPaused,
                                                                    d.gateway.asked_again_in(now),
                                                                    d.gateway.last_failure()))));
  say_transfer(d, t, event_text(ev::kNote, event_text(ev::kGoesPassive)));
}

void send_passive_offer(Daemon& d, Transfer& t) {
  // the xferout that listened before the offer turned passive has no say any more
  t.port = t.offered_port = 0;
  t.result.reset();
  t.offer.address = kPassivePlaceholder;
  if (!tell_ii(d, dcc_send_message(t.nick, t.offer.name, t.offer.address, 0, t.size, t.offer.token),
               "send the offer"))
    return end_transfer(d, t, event_text(ev::kFailed, event_text(ev::kOfferNotSent)));
  feed(d, t, Event::kOfferSent);
  say_transfer(d, t, event_text(ev::kOfferedPassive, t.size, d.options.offer_timeout));
  tell_partner(d, t, event_text(ev::kPartnerOffering, quoted_name(t.name), t.size));
}

// to a peer's passive offer: where xferin listens, IPv4 or IPv6, with the peer's token
void send_answer(Daemon& d, Transfer& t, const AddressChoice& choice) {
  const Parsed<std::string> name = offer_name(t.offer.name);
  const Parsed<std::string> answer = !name ? name
                                     : choice.address6
                                         ? dcc_send_message(t.nick, *name.value, *choice.address6,
                                                            t.offered_port, t.size, t.offer.token)
                                         : dcc_send_message(t.nick, *name.value, choice.address,
                                                            t.offered_port, t.size, t.offer.token);
  if (!tell_ii(d, answer, "answer the offer"))
    return end_transfer(d, t, event_text(ev::kFailed, event_text(ev::kOfferNotSent)));
  feed(d, t, Event::kOfferSent);
  const std::string host = choice.address6 ? ipv6_text(*choice.address6) : dotted(choice.address);
  say_transfer(d, t,
               event_text(ev::kAnsweredPassive, host, t.offered_port, d.options.offer_timeout));
}

}  // namespace

std::string gateway_program(const std::string& helpers) {
  if (helpers.empty()) {
    const std::string folder = own_folder();
    const std::string installed = folder + "/../libexec/iidcc/iidcc-gateway";
    if (!folder.empty() && exists(installed)) return installed;
  }
  return helper_path(helpers, "iidcc-gateway");
}

void send_file(Daemon& d, const std::string& nick, std::string path, Family send_family,
               bool passive) {
  if (path.rfind("~/", 0) == 0) {
    const char* home = getenv("HOME");
    if (home != nullptr) path = home + path.substr(1);
  }
  path = absolute_path(path);
  Transfer t(d.next_id++, true);
  t.nick = nick;
  t.folder = ii_folder_name(nick);
  t.path = path;
  t.name = base_name(path);
  auto refuse = [&](const std::string& reason) {
    say_transfer(d, t, event_text(ev::kNotOffered, reason));
  };
  if (!valid_nick(nick)) return refuse(event_text(ev::kNotANick));
  if (ii_folder_name(nick) == ii_folder_name(d.options.nick))
    return refuse(event_text(ev::kOwnNick, nick));
  struct stat status;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return refuse(event_text(ev::kPathError, path, plain_error(errno)));
  int failed = fstat(fd, &status);
  close(fd);
  if (failed != 0 || !S_ISREG(status.st_mode)) return refuse(event_text(ev::kNotRegular, path));
  if (status.st_size == 0) return refuse(event_text(ev::kEmptyFile));
  t.size = static_cast<std::uint64_t>(status.st_size);
  Parsed<std::string> name = offer_name(t.name);
  if (!name) return refuse(name.error);
  Family family = family_of_offers(d, send_family);
  if (!(family == Family::kIpv6 ? d.options.own_ip6.has_value() : d.options.own_ip.has_value())) {
    look_up_route(d);
    family = family_of_offers(d, send_family);
  }
  // a passive offer names no address of ours, whatever the family: its answers may name either
  passive = passive || d.options.passive;
  if (passive) {
    t.offer.address = kPassivePlaceholder;
  } else if (family == Family::kIpv6) {
    const std::optional<AddressChoice> choice = offer_address6(d);
    if (!choice) return refuse(event_text(ev::kNoRoute6, d.options.host));
    t.offer.address6 = choice->address6;
  } else {
    std::optional<std::uint32_t> address = d.options.own_ip;
    if (!address) address = d.route;
    if (!address) return refuse(event_text(ev::kNoRoute, d.options.host));
    t.offer.address = *address;
  }
  if (!d.server.address() && !d.server.address6()) ask_server_address(d);
  t.offer.name = *name.value;
  const bool unmapped = !passive && !t.offer.address6 && no_mapping_to_be_had(d);
  passive = passive || unmapped;
  if (passive) {
    std::optional<std::string> token = d.tokens.fresh();
    if (!token) return refuse(event_text(ev::kNoToken));
    t.offer.token = *token;
    t.life = Life::at(first_stage(true, true));
  }
  // refused now rather than once xferout listens: the longest port it could get
  Parsed<std::string> offer = offer_message(t, 65535);
  if (!offer) return refuse(offer.error);
  if (!d.room_for_one_more()) return refuse(event_text(ev::kTooMany));
  const unsigned id = t.id;
  Transfer& kept = d.transfers.insert_or_assign(id, t).first->second;
  if (unmapped) say_passive_without_mapping(d, kept);
  if (passive) return send_offer(d, kept);
  start_sender(d, kept);
}

bool answers_over_ipv6(Daemon& d, Transfer& t) {
  // irssi's passive offers carry an IPv4 placeholder even where it would take IPv6: our own
  // choice of family decides, an IPv6 placeholder only adds to it
  const auto wanted = [&] {
    return family_of_offers(d, Family::kAuto) == Family::kIpv6 || t.offer.address6.has_value();
  };
  if (!wanted()) return false;
  if (!offer_address6(d)) look_up_route(d);
  if (!wanted()) return false;
  if (offer_address6(d)) return true;
  say_transfer(d, t, event_text(ev::kNote, event_text(ev::kAnswerNot6, d.options.host)));
  return false;
}

void start_sender(Daemon& d, Transfer& t) {
  t.result.reset();  // a waiting xferout that was ended has no say in how this one ends
  const bool resumed = t.life.stage == Stage::kResumeStarting;
  const bool ipv6 = t.offer.address6.has_value();
  const bool connecting = t.life.stage == Stage::kConnecting;
  const std::vector<std::string> settings =
      connecting ? connecting_sender_settings(d.options, t.answer_address, t.answer_address6,
                                              t.answer_port, t.resumed_at)
      : resumed  ? resumed_sender_settings(d.options, t.resumed_at, t.port, ipv6)
                 : sender_settings(d.options, ipv6);
  if (!d.children.start({Job::Role::kSender, t.id, t.nick},
                        helper_path(d.options.helpers, "xferout"), {"xferout", t.path, "x", t.nick},
                        settings)) {
    const std::string event =
        event_text(ev::kFailed, event_text(ev::kCannotRun, "xferout", plain_error(errno)));
    // a fresh offer that never started is told only here; a resumed or answered one is an
    // offer that ends
    if (!resumed && !connecting) say_transfer(d, t, event);
    feed(d, t, Event::kStartFailed, event);
  }
}

std::string gateway_tag(const std::string& prefix, const std::string& host) {
  // FNV-1a of ii's folder: the same across runs for one ii, another for each ii beside it
  std::uint32_t hash = 2166136261u;
  for (char c : prefix + "/" + host) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  static const char kDigits[] = "0123456789abcdef";
  std::string tag;
  for (int shift = 28; shift >= 0; shift -= 4) tag += kDigits[(hash >> shift) & 0xF];
  return tag;
}

void offer_or_map(Daemon& d, Transfer& t) {
  t.offered_port = t.port;
  // IPv6 has no address to translate, but its router may hold a firewall
  if (names_ipv6(t)) return open_pinhole_or_offer(d, t);
  if (!mapping_needed(d)) return send_offer(d, t);
  const std::int64_t now = common::monotonic_seconds();
  if (!d.gateway.worth_asking(now)) {
    say_transfer(
        d, t,
        event_text(ev::kNote, event_text(ev::kNoMapping, event_text(ev::kMappingPaused,
                                                                    d.gateway.asked_again_in(now),
                                                                    d.gateway.last_failure()))));
    return send_offer(d, t);
  }
  std::string why;
  const auto lease = static_cast<std::uint32_t>(d.options.offer_timeout + kLeaseSlackSeconds);
  if (!d.gateway.map(t.port, lease, &why)) {
    say_transfer(d, t, event_text(ev::kNote, event_text(ev::kNoMapping, why)));
    return send_offer(d, t);
  }
  t.lease_end = common::monotonic_seconds() + lease;
  feed(d, t, Event::kMappingAsked);
}

void open_pinhole_or_offer(Daemon& d, Transfer& t) {
  const std::optional<Ipv6> address6 = our_address6(d, t);
  if (!pinhole_wanted(d, address6)) return send_offer(d, t);
  const std::int64_t now = common::monotonic_seconds();
  if (!d.gateway.worth_opening(now)) {
    say_transfer(d, t,
                 event_text(ev::kNote, event_text(ev::kNoPinhole,
                                                  event_text(ev::kMappingPaused,
                                                             d.gateway.opened_again_in(now),
                                                             d.gateway.last_pinhole_failure()))));
    return send_offer(d, t);
  }
  std::string why;
  const auto lease = static_cast<std::uint32_t>(
      std::min(d.options.offer_timeout + kLeaseSlackSeconds, kLongestPinholeLease));
  if (!d.gateway.open_pinhole(t.port, lease, *address6, &why)) {
    say_transfer(d, t, event_text(ev::kNote, event_text(ev::kNoPinhole, why)));
    return send_offer(d, t);
  }
  t.lease_end = now + lease;
  feed(d, t, Event::kMappingAsked);
}

void on_gateway_answer(Daemon& d, const GatewayAnswer& answer) {
  Transfer* found = nullptr;
  for (auto& [id, t] : d.transfers) {
    // ours, or xferin listening for a peer's passive offer
    const Stage stage = t.life.stage == Stage::kEnding ? t.life.listed : t.life.stage;
    const bool mapping = stage == Stage::kMapping || stage == Stage::kAnswerMapping;
    if (mapping && t.port == answer.port) found = &t;
  }
  if (answer.kind == GatewayAnswer::Kind::kUnmapped) return;
  if (found == nullptr) {
    if (answer.kind == GatewayAnswer::Kind::kMapped ||
        answer.kind == GatewayAnswer::Kind::kPinholed)
      d.gateway.unmap(answer.port);
    return;
  }
  Transfer& t = *found;
  if (names_ipv6(t)) {
    if (answer.kind == GatewayAnswer::Kind::kPinholed) {
      t.pinholed = true;
      const std::optional<Ipv6> address6 = our_address6(d, t);
      say_transfer(d, t, event_text(ev::kPinholed, address6 ? ipv6_text(*address6) : "?", t.port));
    } else {
      say_transfer(d, t, event_text(ev::kNote, event_text(ev::kNoPinhole, answer.reason)));
    }
  } else if (answer.kind == GatewayAnswer::Kind::kPinholed) {
    d.gateway.unmap(answer.port);  // not asked for this offer
  } else if (answer.kind == GatewayAnswer::Kind::kMapped && !is_public(answer.address)) {
    d.gateway.unmap(answer.port);
    say_transfer(d, t,
                 event_text(ev::kNote, event_text(ev::kUnreachableRouter, dotted(answer.address))));
  } else if (answer.kind == GatewayAnswer::Kind::kMapped) {
    t.mapped_address = answer.address;
    t.offered_port = answer.external_port;
    d.last_mapped_address = answer.address;
    say_transfer(d, t,
                 event_text(ev::kMapped, answer.method, dotted(answer.address),
                            answer.external_port, t.port));
  } else {
    say_transfer(d, t, event_text(ev::kNote, event_text(ev::kNoMapping, answer.reason)));
  }
  feed(d, t, Event::kMappingAnswered);
}

void on_removal_news(Daemon& d, const RemovalNews& news) {
  switch (news.kind) {
    case RemovalNews::Kind::kFailed:
      return say(
          d, event_text(ev::kUnmapFailed, news.port, news.reason, news.seconds, news.lease_left));
    case RemovalNews::Kind::kRemoved:
      return say(d, event_text(ev::kUnmapDone, news.port));
    case RemovalNews::Kind::kLapsed:
      return say(d, event_text(ev::kUnmapLapsed, news.port, news.reason));
    case RemovalNews::Kind::kLeft:
      return say(d, event_text(ev::kLeftMapping, news.port));
  }
}

void clean_left_mappings(Daemon& d) {
  if (mapping_needed(d)) d.gateway.clean();
}

void release_mapping(Daemon& d, Transfer& t) {
  if (!t.mapped_address && !t.pinholed) return;
  t.mapped_address.reset();
  t.pinholed = false;
  d.gateway.unmap(t.port);
}

void send_offer(Daemon& d, Transfer& t) {
  if (t.outgoing && t.offer.passive()) return send_passive_offer(d, t);
  if (t.outgoing && !t.offer.address6 && !t.mapped_address &&
      passive_offers_now(d) == PassiveOffers::kWithoutMapping) {
    if (std::optional<std::string> token = d.tokens.fresh()) {
      t.offer.token = *token;
      say_transfer(d, t, event_text(ev::kNote, event_text(ev::kGoesPassive)));
      return feed(d, t, Event::kGoPassive);
    }
  }
  if (!t.outgoing) {
    // our answer to a peer's passive offer: IPv6 as decided when xferin started, else (or when
    // the IPv6 address is gone since) IPv4, which the dual-stack listener takes too
    std::optional<AddressChoice> choice = t.listens6 ? offer_address6(d) : std::nullopt;
    if (!choice)
      choice =
          choose_offer_address(d.options.own_ip, t.mapped_address, d.server.address(), d.route);
    say_reach(d);
    if (!choice)
      return end_transfer(d, t, event_text(ev::kFailed, event_text(ev::kNoRoute, d.options.host)));
    return send_answer(d, t, *choice);
  }
  if (t.offer.address6) {
    if (const std::optional<AddressChoice> choice = offer_address6(d))
      t.offer.address6 = choice->address6;
  } else if (const std::optional<AddressChoice> choice = choose_offer_address(
                 d.options.own_ip, t.mapped_address, d.server.address(), d.route)) {
    t.offer.address = choice->address;
  }
  say_reach(d);
  if (!tell_ii(d, offer_message(t, t.offered_port), "send the offer"))
    return end_transfer(d, t, event_text(ev::kFailed, event_text(ev::kOfferNotSent)));
  feed(d, t, Event::kOfferSent);
  say_transfer(d, t,
               event_text(ev::kOffered, t.size, offer_host(t.offer), t.offered_port,
                          d.options.offer_timeout));
  tell_partner(d, t, event_text(ev::kPartnerOffering, quoted_name(t.name), t.size));
}

void send_accept(Daemon& d, Transfer& t) {
  // the port the peer named in its RESUME: the one the offer named, which a mapping may have
  // made other than ours
  if (!tell_ii(d,
               ctcp_message(t.nick,
                            dcc_accept_body(t.name, t.offered_port, t.resumed_at, t.offer.token)),
               "answer the RESUME"))
    return end_transfer(d, t, event_text(ev::kFailed, event_text(ev::kAcceptNotSent)));
  feed(d, t, Event::kOfferSent);
  say_transfer(d, t, event_text(ev::kResumingSending, t.resumed_at));
}

void say_reach(Daemon& d) {
  const std::optional<AddressChoice> choice =
      family_of_offers(d, Family::kAuto) == Family::kIpv6
          ? offer_address6(d)
          : choose_offer_address(
                d.options.own_ip,
                d.gateway.state() == GatewayState::kMaps ? d.last_mapped_address : std::nullopt,
                d.server.address(), d.route);
  if (!choice) return;
  GatewayState gateway = d.options.map == MapMode::kOff ? GatewayState::kOff : d.gateway.state();
  if (choice->address6)
    gateway = pinhole_wanted(d, choice->address6) ? d.gateway.pinhole_state() : GatewayState::kOff;
  const std::string line = reach_line(*choice, gateway, d.gateway.method(),
                                      !d.options.ports.empty(), passive_offers_now(d));
  if (line == d.reach) return;
  d.reach = line;
  say(d, line);
}

// ii sends a command it does not know to the server as it is
void ask_server_address(Daemon& d) {
  const std::int64_t now = common::monotonic_seconds();
  if (d.last_asked != 0 && now - d.last_asked < kAskAgainSeconds) return;
  d.last_asked = now;
  write_fifo_line(d.paths.ii_fifo, "/USERHOST " + d.options.nick + "\n");
}

std::optional<std::uint32_t> look_up_route(Daemon& d) {
  const RoutesTowards routes = routes_towards(d.options.host);
  d.route = routes.ipv4;
  d.route6 = routes.ipv6;
  d.route_first = routes.first;
  return d.route;
}

}  // namespace iidcc
