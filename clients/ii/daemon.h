// What the parts of the daemon share: the record of one transfer, and the daemon's state, owned
// here and handed to each concern's functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "children.h"
#include "commands.h"
#include "ctcp.h"
#include "gateway.h"
#include "helper_lines.h"
#include "part_files_io.h"
#include "peer_talk.h"
#include "server_address.h"
#include "tokens.h"
#include "transfer_life.h"
#include "xdcc_requests.h"

namespace iidcc {

inline constexpr std::size_t kMaxTransfers = 64;  // live transfers and offers waiting, together

struct Transfer {
  // a peer's offer begins waiting for the user, ours with its xferout starting, or out at once
  // when it is passive
  Transfer(unsigned given_id, bool ours, bool passive = false)
      : id(given_id), outgoing(ours), life(Life::at(first_stage(ours, passive))) {}

  unsigned id;
  bool outgoing;
  Life life;
  std::string nick, folder;      // the peer, and ii's folder of it
  std::string name;              // as offered (the peer's, or ours)
  std::string path;              // outgoing: the file; incoming: the final path once stored
  std::string part;              // incoming: DOWNLOADS/NAME.part while this transfer owns it
  KeptPart kept;                 // incoming: the part of this offer that a broken transfer left
  std::uint64_t resumed_at = 0;  // incoming: the position xferin went on from; outgoing: xferout
  Offer offer{};                 // a passive one carries its token: the peer's, or ours
  // our passive offer: where the peer's answer to it says it listens
  std::uint32_t answer_address = 0;
  std::optional<Ipv6> answer_address6;  // an answer naming IPv6
  // a peer's passive offer: xferin listens dual-stack and our answer names our IPv6 address
  bool listens6 = false;
  std::uint16_t answer_port = 0;
  std::uint64_t size = 0, count = 0;
  int tenths = 0;
  std::uint16_t port = 0;
  std::uint16_t offered_port = 0;  // outgoing: the port the offer names (a RESUME names it too)
  std::int64_t deadline = 0;       // monotonic; 0: none
  // outgoing: the router's outside address while it forwards offered_port to port
  std::optional<std::uint32_t> mapped_address;
  bool pinholed = false;             // outgoing: the router's firewall lets peers through to port
  std::int64_t lease_end = 0;        // monotonic: when the router may drop the mapping
  std::int64_t connected_ms = 0;     // monotonic, when the data connection was made; 0: not yet
  std::int64_t moved_ms = 0;         // monotonic, when count last moved, or the connection's
  std::optional<HelperLine> result;  // the helper's last word
  std::string end_words;             // held until the helper is gone
  int exit_status = 0;               // the helper's, as waitpid gives it, once it is gone
  // outgoing: the peer was told why a RESUME of it was refused, which it needs to hear once
  bool told_resume_refused = false;
  // incoming, a file of 4 GiB or more: what sets the width of the counts xferin sends back
  bool ack64_said = false;             // the user's "accept ID ack64"
  std::int64_t version_asked = 0;      // monotonic, when our VERSION went to the sender; 0: not
  std::optional<std::string> version;  // the sender's answer
};

// the files and FIFOs under PREFIX/HOST
struct Paths {
  std::string host_dir, dcc_dir, status, ii_fifo, commands;
};

struct Daemon {
  explicit Daemon(Options given);

  Options options;
  Paths paths;
  int commands = -1, commands_writer = -1, lock = -1;
  LineReader command_reader;
  std::map<unsigned, Transfer> transfers;
  unsigned next_id = 1;
  Children children;
  Gateway gateway;
  ServerAddress server;
  std::string reach;  // the last line said about how peers reach the user
  std::optional<std::uint32_t> last_mapped_address;
  std::optional<std::uint32_t> route;  // this machine's address towards the server
  std::optional<Ipv6> route6;          // the same over IPv6
  Family route_first = Family::kAuto;  // the family of the route that ii's connection takes
  std::int64_t last_asked = 0;         // when USERHOST last went to the server
  struct Ping {
    std::string nick, payload;
    std::int64_t deadline = 0;  // monotonic
  };
  std::map<std::string, Ping> pings;  // by ii folder: the payload we are waiting to see back
  std::int64_t last_ping_answer = 0;
  SpeakingBudget notices;
  RequestBook requests;  // the user's XDCC requests that stand
  Tokens tokens;         // of our passive offers

  Transfer* find(unsigned id);
  bool room_for_one_more() const { return transfers.size() < kMaxTransfers; }
};

}  // namespace iidcc
