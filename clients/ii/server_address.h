// What the IRC server sees of this machine. iidcc asks with USERHOST through ii's FIFO (ii sends
// a command it does not know as it is), and ii writes the 302 reply, like the 001 welcome that
// names the user's host too, into the server's out file. A host name is resolved in the
// background, so that the loop never waits for a name server.
#pragma once

#include <netdb.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ipv6_address.h"
#include "lines.h"

namespace iidcc {

class ServerAddress {
 public:
  ServerAddress(std::string out_path, std::string nick)
      : out_path_(std::move(out_path)), nick_(std::move(nick)) {}
  ~ServerAddress();
  ServerAddress(const ServerAddress&) = delete;
  ServerAddress& operator=(const ServerAddress&) = delete;

  // reads what ii has written since the last call (at first: the tail of the file, where the
  // welcome is), and takes up a finished resolution; true when the address has changed
  bool update();
  // the address the server names, IPv4 or IPv6: the server sees ii's connection so
  std::optional<std::uint32_t> address() const { return address_; }
  std::optional<Ipv6> address6() const { return address6_; }

 private:
  void on_line(std::string_view line);
  void resolve(const std::string& host);
  void take_resolution();

  std::string out_path_, nick_;
  off_t offset_ = -1;
  LineReader reader_;
  std::string host_;  // the last host the server named
  std::optional<std::uint32_t> address_;
  std::optional<Ipv6> address6_;
  bool changed_ = false;
  bool resolving_ = false;
  std::string resolving_name_;
  addrinfo hints_{};
  gaicb request_{};
};

}  // namespace iidcc
