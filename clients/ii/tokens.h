// The tokens that name iidcc's passive offers: the peer's answer carries the token back, and only
// an answer that carries it is taken.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace iidcc {

class Tokens {
 public:
  // a token from the system's random source, from 1 to 2^31 - 1 (irssi reads it as an int), never
  // one given before in this run; nullopt when the random source cannot be read
  std::optional<std::string> fresh();
  // the text is a token given in this run
  bool given(const std::string& token) const;

 private:
  std::set<std::uint32_t> given_;
};

}  // namespace iidcc
