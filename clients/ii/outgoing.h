// Our offers: the file checked and xferout started, the offer's address chosen, a port mapping
// asked of the router where one is needed, and the offer or the ACCEPT of a RESUME through ii.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "daemon.h"
#include "gateway_lines.h"

namespace iidcc {

// the worker is no command for a user: it is installed under libexec, or sits beside the helpers
std::string gateway_program(const std::string& helpers);

// what the router's table names this iidcc's mappings by: one ii, the same in every run
std::string gateway_tag(const std::string& prefix, const std::string& host);

// the user's "send [-4|-6] [-p] NICK PATH": passive when asked, with --passive, or when nobody
// outside can reach this machine and no mapping is to be had now
void send_file(Daemon& d, const std::string& nick, std::string path, Family family,
               bool passive = false);
// our answer to the peer's passive offer goes over IPv6, from an xferin listening dual-stack:
// the family of our offers is IPv6 or the offer named an IPv6 placeholder, and an IPv6 address
// of ours is known; when one of those holds without the address, false with a note (IPv4 then)
bool answers_over_ipv6(Daemon& d, Transfer& t);
// xferout for the offer; after a peer's RESUME, from its position on the offer's own port; to a
// passive offer's answer, connecting there
void start_sender(Daemon& d, Transfer& t);
// a router asked for a mapping only where the offer would name an address outside cannot reach;
// for an IPv6 offer to this machine's public address, a pinhole in its firewall
void offer_or_map(Daemon& d, Transfer& t);
void open_pinhole_or_offer(Daemon& d, Transfer& t);
// the offer through ii, naming the best address known now; or our passive offer, or our answer
// to a peer's passive offer naming where xferin listens. An offer that nobody outside could reach
// goes passive instead.
void send_offer(Daemon& d, Transfer& t);
// the ACCEPT of the peer's RESUME, once the xferout from its position listens
void send_accept(Daemon& d, Transfer& t);
void on_gateway_answer(Daemon& d, const GatewayAnswer& answer);
void release_mapping(Daemon& d, Transfer& t);
// a removal that failed, was confirmed after all or was given up, or an earlier run's mapping
void on_removal_news(Daemon& d, const RemovalNews& news);
// at the start: the mappings an earlier run left on the router are removed
void clean_left_mappings(Daemon& d);

// how peers reach the user: said at the start and whenever it changes
void say_reach(Daemon& d);
// the server's view of this machine, asked with USERHOST at most every kAskAgainSeconds
void ask_server_address(Daemon& d);
// this machine's addresses towards the server, looked up at the start and at each send only, so
// that a host name given with -s costs no lookups in the loop; the IPv4 one
std::optional<std::uint32_t> look_up_route(Daemon& d);

}  // namespace iidcc
