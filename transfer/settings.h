// The opt-in behaviour of the transfer programs, read from the environment and checked in this one
// place before anything else happens. A variable that is unset or empty leaves every line, every
// exit status and every byte on the wire as without it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "connection.h"

namespace transfer {

// Send-ahead: bytes that xferout may have sent beyond the last acknowledged count. The kernel's
// socket buffers hold them, so the largest value costs the program no memory.
inline constexpr std::uint64_t kMaxSendAhead = 1073741824;  // as the usage line says
inline constexpr std::uint64_t kMaxProgressSeconds = 3600;  // as the usage line says

struct SenderSettings {
  std::uint64_t send_ahead = 0;  // XFEROUT_SEND_AHEAD; 0: wait for every block
  PortRange ports;               // XFEROUT_PORTS=LO-HI
  bool sends_from_offset = false;
  std::uint64_t offset = 0;  // XFEROUT_OFFSET: the first byte of FILE to send
  // XFEROUT_PROGRESS: a progress line at most this often while the count moves, every value a
  // count of bytes; 0: the 10 % steps alone
  std::uint64_t progress_seconds = 0;
  bool ipv6 = false;  // XFEROUT_IPV6: listen on :: for IPv6 and IPv4 peers; [IPV6] in CONNECT
  // XFEROUT_CONNECT: connect to the receiver, which listens, instead of listening; none when its
  // length is 0. XFEROUT_PORTS means nothing then.
  Endpoint connect;
};

// Read sizes of xferin: what one read may take, the acknowledgement and progress line following
// each read whatever its size.
inline constexpr std::uint64_t kMinReadBytes = 4096;
inline constexpr std::uint64_t kMaxReadBytes = 1048576;  // xferin's buffer, as the usage line says

struct ReceiverSettings {
  bool resumes = false;
  std::uint64_t resume_position = 0;  // XFERIN_RESUME: OUTPUT is kept up to here and appended to
  std::uint64_t read_bytes = kMinReadBytes;  // XFERIN_READ_BYTES
  // XFERIN_LISTEN=0 or LO-HI: listen (on a port the system chooses, or on a free one of the
  // range) and accept the sender instead of connecting to HOST PORT
  bool listens = false;
  PortRange listen_ports;
  bool ipv6 = false;  // XFERIN_IPV6: HOST of either family, looked up for both; listen on ::
  std::size_t ack_bytes = 4;  // XFERIN_ACK_BYTES: 4, or 8 as mIRC counts
};

// Looks a variable up by name; nullptr when it is unset.
using Lookup = const char* (*)(const char* name);

// Fills `settings` from the variables; nullptr when every value is well formed, otherwise the
// usage line that names the first malformed one.
const char* parse_sender_settings(Lookup lookup, SenderSettings* settings);
const char* parse_receiver_settings(Lookup lookup, ReceiverSettings* settings);

// The settings from the process environment. A malformed value ends the run: its line goes to
// standard error and the exit status is the usage status.
SenderSettings read_sender_settings();
ReceiverSettings read_receiver_settings();

}  // namespace transfer
