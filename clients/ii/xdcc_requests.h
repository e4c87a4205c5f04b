// What the user asked of XDCC bots: the request forms read from the user's own lines in a bot's
// query (as ii records what is written into that query's FIFO), and the book of requests that
// stand, each admitting as many offers from its bot as it names until its time is up. An offer
// that answers one is taken as if its sender were on --accept. Pure: the daemon feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outside_text.h"

namespace iidcc {

inline constexpr std::size_t kMaxRequests = 32;      // standing at once, all bots together
inline constexpr std::uint64_t kMaxBatchPacks = 50;  // the widest "xdcc batch" that stands
inline constexpr std::uint64_t kMaxPackNumber = 999999;

// the user's own line in a bot's query, as far as iidcc reads it
struct XdccLine {
  enum class Kind { kRequest, kCancel } kind;
  std::string packs;    // a request: "#5", "#1-3"
  unsigned offers = 0;  // a request: how many offers it admits
};
// "xdcc send #N", "xdcc get #N", "xdcc batch A-B" ('#' optional, words in any case), the same
// as a CTCP ("\001XDCC SEND #N\001"), or a cancel: "xdcc remove" or "xdcc cancel" with anything
// after it. nullopt without an error for a line that is none of these; an error for a request
// that cannot stand (a batch of more than kMaxBatchPacks, a pack number out of range)
Parsed<XdccLine> parse_xdcc_line(std::string_view text);
// the line is an XDCC request or cancel at all: its first word is "xdcc"
bool is_xdcc_line(std::string_view text);

struct Request {
  std::string folder;        // the bot, as ii names its query folder: nicks compared as IRC does
  std::string packs;         // "#5", "#1-3"
  unsigned offers = 0;       // still admitted
  std::int64_t expires = 0;  // monotonic seconds
};

class RequestBook {
 public:
  enum class Added { kStands, kRenewed, kFull };
  // a new request; the same packs asked of the same bot again renew the one that stands
  Added add(const Request& request);
  // whether an offer from folder would answer a request that stands at now
  bool stands_for(std::string_view folder, std::int64_t now) const;
  // an offer from folder taken: the oldest request to it counted down (and dropped at 0); the
  // request as it stands after the offer
  std::optional<Request> answer(std::string_view folder, std::int64_t now);
  // the requests to folder, dropped
  std::vector<Request> forget(std::string_view folder);
  // the requests whose time is up at now, dropped
  std::vector<Request> expire(std::int64_t now);
  const std::vector<Request>& standing() const { return requests_; }

 private:
  std::vector<Request> requests_;  // oldest first
};

}  // namespace iidcc
