// Offers to us: checked and held for the user, taken into a part file of the downloads folder,
// and the part's fate once a transfer ends: renamed into place, kept for a resume, or removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon.h"

namespace iidcc {

// a peer's DCC SEND in its query
void on_offer(Daemon& d, const std::string& folder, const std::string& sender,
              std::string_view ctcp);
// the user's "accept ID [NAME] [ack64]", or an offer taken by itself; under --resume an accept
// without a name of an offer whose part is kept asks to resume it
void accept(Daemon& d, unsigned id, const std::string& as_name, bool ack64 = false);
// xferin on the transfer's part from position on; a fresh part too is resumed, at 0, so that
// xferin leaves it for us to keep or remove once we know how the transfer ended. A file of 4 GiB
// or more whose sender's VERSION is awaited waits for it first (a short time)
void start_receiver(Daemon& d, Transfer& t, std::uint64_t position);
// a kept part of this waiting offer that can be resumed, and that no other transfer holds
std::optional<KeptPart> kept_part_of(const Daemon& d, const Transfer& t);
// the one rule for a part file of a transfer that did not complete: kept when it can be resumed,
// else removed, with its record; the words for the line
std::string part_fate(Daemon& d, Transfer& t);
// the part file renamed to its final name, or to the next free one if that has been taken since
bool store_received(Daemon& d, Transfer& t);

}  // namespace iidcc
