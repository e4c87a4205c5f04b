// The data connection: the one rule for data writes, and the socket options and shutdown that both
// transfer programs apply.
#pragma once

#include <cstddef>

namespace transfer {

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
