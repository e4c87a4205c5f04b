// What the status file of an earlier run of iidcc says about it: the last transfer ID it gave,
// and the transfers it left open when it stopped (killed, say, so that it could not tell).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipv6_address.h"

namespace iidcc {

// one transfer whose last line was not an ending
struct LeftOpen {
  enum class Stage { kWaiting, kOffered, kRunning } stage = Stage::kRunning;  // to us, ours, moving
  bool incoming = true;
  unsigned id = 0;
  std::string nick, name;  // as the line shows them: the name still quoted and escaped
  std::string part;        // received: the part file it was storing to, "" when not known
  std::uint64_t size = 0;  // offered, 0 when not known
  // waiting: when the offer came (the line's time) and where it points, 0 when not known
  std::int64_t offered_at = 0;
  std::uint32_t address = 0;     // host order
  std::optional<Ipv6> address6;  // an IPv6 offer
  std::uint16_t port = 0;
};
struct PreviousRun {
  unsigned last_id = 0;
  std::vector<LeftOpen> left_open;  // by ID
};
// reads the status lines, oldest first; lines that are not a transfer's are skipped
PreviousRun read_previous_run(std::string_view status_lines);
// the line for a transfer left open, after "#ID NICK "NAME" " (the part file's fate apart)
std::string left_open_event(const LeftOpen& left);

}  // namespace iidcc
