// What iidcc tells a peer in plain words (a NOTICE, never a CTCP, so that no client acts on it),
// what ii's server out says of a peer, and how often iidcc may speak unasked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "outside_text.h"

namespace iidcc {

// "/NOTICE NICK :TEXT\n"; refused for an invalid nick or text with control bytes; text that would
// take the line over ii's limit is cut, never a UTF-8 sequence in two
Parsed<std::string> plain_notice(std::string_view nick, std::string_view text);
// the nick of a "No such nick" reply (401), as ii writes it in the server's out file without its
// number: "NICK No such nick/channel"; nullopt for any other line text
std::optional<std::string> no_such_nick(std::string_view server_text);

// a few lines at once, then one a second: a flood of offers must not get ii thrown off the server
class SpeakingBudget {
 public:
  static constexpr int kBurst = 5;
  bool take(std::int64_t now_seconds);

 private:
  int tokens_ = kBurst;
  std::int64_t last_ = 0;
};

}  // namespace iidcc
