/*
 * Builds the "NAME=value" strings that set up one transfer, as XFEROUT_ settings for a sender or
 * XFERIN_ settings for a receiver. The three sender variants start from the same common settings
 * and add their own ports, offset or peer. helper_environment then joins such a list to the
 * inherited variables. A setting that does not apply is mostly left out rather than written as
 * off.
 */
#include "helper_environment.h"

#include <string_view>

#include "address_policy.h"

namespace iidcc {

std::vector<std::string> helper_environment(const char* const* inherited,
                                            const std::vector<std::string>& settings) {
  std::vector<std::string> environment;
  for (const char* const* entry = inherited; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    // Inherited settings are dropped even when the new list does not name them: a stray
    // XFEROUT_OFFSET would otherwise reach a sender meant to start at the beginning.
    if (variable.starts_with("XFEROUT_") || variable.starts_with("XFERIN_")) continue;
    environment.emplace_back(variable);
  }
  environment.insert(environment.end(), settings.begin(), settings.end());
  return environment;
}

namespace {

// every progress line a second at most, each the count the peer acknowledged: list and the
// stall time-out go by it
std::vector<std::string> every_send_settings(const Options& options, bool ipv6) {
  std::vector<std::string> settings = {"XFEROUT_PROGRESS=1"};
  if (options.send_ahead != 0)
    settings.push_back("XFEROUT_SEND_AHEAD=" + std::to_string(options.send_ahead));
  if (ipv6) settings.push_back("XFEROUT_IPV6=1");
  return settings;
}

}  // namespace

std::vector<std::string> sender_settings(const Options& options, bool ipv6) {
  std::vector<std::string> settings = every_send_settings(options, ipv6);
  if (!options.ports.empty()) settings.push_back("XFEROUT_PORTS=" + options.ports);
  return settings;
}

std::vector<std::string> resumed_sender_settings(const Options& options, std::uint64_t position,
                                                 std::uint16_t port, bool ipv6) {
  std::vector<std::string> settings = every_send_settings(options, ipv6);
  const std::string only_port = std::to_string(port);
  settings.push_back("XFEROUT_OFFSET=" + std::to_string(position));
  // A range of one port, such as "5000-5000", takes the place of options.ports, which is not
  // consulted here.
  settings.push_back("XFEROUT_PORTS=" + only_port + "-" + only_port);
  return settings;
}

std::vector<std::string> connecting_sender_settings(const Options& options, std::uint32_t address,
                                                    const std::optional<Ipv6>& address6,
                                                    std::uint16_t port, std::uint64_t position) {
  std::vector<std::string> settings = every_send_settings(options, address6.has_value());
  // When address6 is set, address is ignored. The brackets keep the colons inside an IPv6 address
  // apart from the one before the port.
  const std::string host = address6 ? "[" + ipv6_text(*address6) + "]" : dotted(address);
  settings.push_back("XFEROUT_CONNECT=" + host + ":" + std::to_string(port));
  if (position != 0) settings.push_back("XFEROUT_OFFSET=" + std::to_string(position));
  return settings;
}

std::vector<std::string> receiver_settings(std::uint64_t position, const ReceiveWay& way) {
  // The position is written even when it is 0, unlike the offset of a connecting sender.
  std::vector<std::string> settings = {"XFERIN_RESUME=" + std::to_string(position),
                                       "XFERIN_READ_BYTES=" + std::to_string(kReceiveReadBytes)};
  if (way.ipv6) settings.push_back("XFERIN_IPV6=1");
  if (way.ack_bytes == 8) settings.push_back("XFERIN_ACK_BYTES=8");
  // A receiver that listens with no ports given still gets the variable, with the value "0".
  if (way.listens)
    settings.push_back("XFERIN_LISTEN=" + (way.ports.empty() ? std::string("0") : way.ports));
  return settings;
}

}  // namespace iidcc
