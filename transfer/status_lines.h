// Every line the transfer programs print. A chat client parses these: every byte counts.
// Each "\n" leaves the process as CR LF.
#pragma once

#include <cstdint>

#include "status_format.h"

namespace transfer {

using Int = std::int64_t;
using Text = const char*;
using Real = double;

namespace sender_lines {
// The consteval constructor checks the text against the type list, so changing one without the
// other fails to compile. %d prints the full 64 bits of an Int, since put_formatted goes by the
// field's kind.
inline constexpr StatusFormat<Int, Int> kAnnouncement{"%d %d\n"};  // port, process ID
inline constexpr StatusFormat<Int, Text> kWaiting{"%d DCC Send accept to %s established.\n"};
// Four fields are the most a line can have (kMaxFields); a fifth would not compile.
inline constexpr StatusFormat<Int, Text, Text, Int> kAcceptFailed{
    "%d DCCError Send %s to %s: Accept error %d.\n"};
inline constexpr StatusFormat<Int, Text> kConnected{"%d DCC Send connection to %s established.\n"};
inline constexpr StatusFormat<Int, Text, Text> kCannotReadFile{
    "%d DCCError Send %s to %s: Cannot read file.\n"};
// Fields 4711, "bob" and 51200 print "4711 DCC Send progress to bob 51200". A name with blanks
// still reads back, as match_status gives the text all it can up to the last blank.
inline constexpr StatusFormat<Int, Text, Int> kProgress{"%d DCC Send progress to %s %d\n"};
// result messages
inline constexpr StatusFormat<Int, Text, Text> kWriteError{
    "%d DCCError Send %s to %s: Write error.\n"};
inline constexpr StatusFormat<Int, Text, Text> kReadError{"%d DCC Send %s to %s: Read error.\n"};
// Has no final "\n", unlike the receiver's line; match_status handles both forms. %f prints six
// decimals: throughput(1500000, 0, 2) shows as 750.000000.
inline constexpr StatusFormat<Int, Text, Text, Real> kCompleted{
    "%d DCC Send %s to %s completed. %f Kbytes/sec"};
// standard error, before anything else
inline constexpr const char* kUsage = "usage: xferout FILE UNUSED PEER\n";
// exit_with_usage writes such lines unchanged, so their "\n" stays a bare line feed. The limit is
// spelled out and must follow kMaxSendAhead.
inline constexpr char kBadSendAhead[] =
    "xferout: XFEROUT_SEND_AHEAD must be a count of bytes from 0 to 1073741824\n";
inline constexpr char kBadPorts[] =
    "xferout: XFEROUT_PORTS must be LO-HI, two ports from 1 to 65535 with LO <= HI\n";
// Also the answer to a well-formed number above INT64_MAX.
inline constexpr char kBadOffset[] = "xferout: XFEROUT_OFFSET must be a count of bytes\n";
// Not among the lines parse_sender_settings returns: it never sees the size of FILE.
inline constexpr char kOffsetBeyondFile[] =
    "xferout: XFEROUT_OFFSET must not be beyond the end of FILE\n";
// The upper limit must follow kMaxProgressSeconds.
inline constexpr char kBadProgress[] =
    "xferout: XFEROUT_PROGRESS must be a count of seconds from 1 to 3600\n";
inline constexpr char kBadIpv6[] = "xferout: XFEROUT_IPV6 must be 0 or 1\n";
// "[::1]:5000" without XFEROUT_IPV6=1 gets this line too, hence the hint in it.
inline constexpr char kBadConnect[] =
    "xferout: XFEROUT_CONNECT must be HOST:PORT, a dotted IPv4 address (or [IPv6] with "
    "XFEROUT_IPV6=1) and a port from 1 to 65535\n";
}  // namespace sender_lines

namespace receiver_lines {
inline constexpr StatusFormat<Int> kAnnouncement{"%d\n"};  // process ID
// with XFERIN_LISTEN, in xferout's form: port (0 when no listener could be made), process ID
inline constexpr StatusFormat<Int, Int> kListening = sender_lines::kAnnouncement;
// "Get" has no colon here, while the result messages below have "Get:"; clients see the
// difference.
inline constexpr StatusFormat<Int, Text, Text, Int> kConnectionFailed{
    "%d DCCError Get %s from %s connection failed %d.\n"};
inline constexpr StatusFormat<Int, Text> kConnected{"%d DCC Get connection to %s established.\n"};
inline constexpr StatusFormat<Int, Text, Int> kProgress{"%d DCC Get progress to %s %d\n"};
// result messages
inline constexpr StatusFormat<Int, Text, Text> kCannotCreate{
    "%d DCCError Get: %s from %s Cannot create output file.\n"};
inline constexpr StatusFormat<Int, Text, Text> kWriteErrorOnOutput{
    "%d DCCError Get: %s from %s Write error on output.\n"};
inline constexpr StatusFormat<Int, Text, Text> kWriteErrorOnTransfer{
    "%d DCCError Get: %s from %s Write error on transfer.\n"};
inline constexpr StatusFormat<Int, Text, Text, Real> kCompleted{
    "%d DCC Get: %s from %s completed. %f Kbytes/sec\n"};
// standard error, before anything else
inline constexpr const char* kUsage = "usage: xferin HOST PORT OUTPUT UNUSED PEER\n";
inline constexpr char kBadResume[] = "xferin: XFERIN_RESUME must be a count of bytes\n";
// Repeats kMinReadBytes and kMaxReadBytes: 4095 and 1048577 both end here.
inline constexpr char kBadReadBytes[] =
    "xferin: XFERIN_READ_BYTES must be a count of bytes from 4096 to 1048576\n";
// Unlike XFEROUT_PORTS, a lone 0 is valid here.
inline constexpr char kBadListen[] =
    "xferin: XFERIN_LISTEN must be 0 or LO-HI, two ports from 1 to 65535 with LO <= HI\n";
inline constexpr char kBadIpv6[] = "xferin: XFERIN_IPV6 must be 0 or 1\n";
inline constexpr char kBadAckBytes[] = "xferin: XFERIN_ACK_BYTES must be 4 or 8\n";
}  // namespace receiver_lines

}  // namespace transfer
