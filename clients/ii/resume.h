// Resuming a broken transfer: the record kept beside a part file, and the rules that match a kept
// part to a new offer, our RESUME to the peer's ACCEPT, and a peer's RESUME to one of our offers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "offers.h"
#include "outside_text.h"

namespace iidcc {

inline constexpr std::size_t kMaxPartRecordBytes = 1024;
inline constexpr std::string_view kPartRecordSuffix = ".from";  // beside NAME.part

// whom a kept part came from and what was offered: enough to know the same file offered again
struct PartRecord {
  std::string nick, name;  // the name as offered, not as stored
  std::uint64_t size = 0;
};
// "iidcc part\nnick NICK\nsize SIZE\nname NAME\n"; refused for a nick or name that could not have
// come in an offer (control bytes, an empty or overlong name)
Parsed<std::string> format_part_record(const PartRecord& record);
// the text of a record file, refused unless it is exactly what format_part_record writes, at
// most kMaxPartRecordBytes
Parsed<PartRecord> parse_part_record(std::string_view text);

// the same file offered again: the nick as ii folders compare it, the very name and size
bool part_matches_offer(const PartRecord& record, std::string_view nick, std::string_view name,
                        std::uint64_t size);
// where to ask a peer to resume a part holding `kept` bytes of `size`: nothing to resume for an
// empty part, nor for one that holds the whole size or more (the offer starts afresh then)
std::optional<std::uint64_t> resume_position(std::uint64_t kept, std::uint64_t size);

// "DCC RESUME NAME PORT POSITION" and "DCC ACCEPT ...", the name quoted when it holds a blank
std::string dcc_resume_body(std::string_view name, std::uint16_t port, std::uint64_t position);
std::string dcc_accept_body(std::string_view name, std::uint16_t port, std::uint64_t position);

// why the peer's ACCEPT cannot start our resumed receive of a part holding `kept` bytes that we
// asked to resume on `port`; nullopt: take it (a smaller position cuts the part there)
std::optional<std::string> refuse_accept(const Resume& accept, std::uint16_t port,
                                         std::string_view name, std::uint64_t kept);
// why a peer's RESUME of our offer (`name` as offered, `size` bytes, on `port`) gets no ACCEPT;
// nullopt: send from its position. `resumed`: a RESUME was taken already
std::optional<std::string> refuse_resume(const Resume& resume, std::uint16_t port,
                                         std::string_view name, std::uint64_t size, bool resumed);

}  // namespace iidcc
