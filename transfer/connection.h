// The data connection: how it is opened (a listener and its one accept, or a connect), the one
// rule for data writes, and the socket options and shutdown that both transfer programs apply.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace transfer {

struct PortRange {
  std::uint16_t low = 0, high = 0;  // 0: the system chooses the port
};

// The address of a peer to connect to, IPv4 or IPv6, its port included.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;  // 0: none
};

enum class Family {
  kIPv4,
  kDualStack,  // an IPv6 socket that takes IPv4 peers too, as ::ffff:a.b.c.d
};

// A socket bound to every local address of `family`: on a port the system chooses and not yet
// listening, or, with a range, listening on its first free port. -1 with errno when nothing is
// free or a call failed; `port` is 0 when the bound port cannot be read back.
int open_listener(Family family, PortRange ports, std::uint16_t* port);

// Accepts the one peer and closes the listener whatever happened, so no second peer gets in.
// Returns the data connection, or -1 with the accept's errno.
int accept_peer(int listener);

// A socket of the endpoint's family connected to it; or -1 with the socket's or connect's errno.
// The connect waits as long as the system lets it.
int connect_to(const sockaddr* address, socklen_t length);
inline int connect_to(const Endpoint& peer) {
  return connect_to(reinterpret_cast<const sockaddr*>(&peer.address), peer.length);
}

enum class Sink { kSocket, kFile };

// One write call: a short count is a failure and nothing retries. A socket write never raises
// SIGPIPE. Keeps errno of a failed call.
bool write_whole_once(int fd, const void* data, std::size_t size, Sink sink);

// Disables Nagle's algorithm, so that a block or an acknowledgement never waits for a delayed ACK.
int set_nodelay(int fd);

// Lowers the retransmission timer's floor and caps its backoff at a second, keeping the give-up
// time the system's own setting gives. Where the kernel lacks the options the stock timers stay.
// Keeps errno.
void shorten_retransmission_timers(int fd);

// Milliseconds after which stock TCP (200 ms floor, 120 s cap) gives up on unacknowledged data,
// from the text of /proc/sys/net/ipv4/tcp_retries2; nullptr or a text that is not a count means
// the default of 15 retries. At most INT_MAX.
int stock_give_up_ms(const char* retries_text);

// Shuts a socket down in both directions and closes it; keeps errno.
void shutdown_and_close(int fd);

}  // namespace transfer
