// The settings' reading of outside text: an address to connect to and a range to listen on. An
// accepted address names a host and a port from 1 to 65535, brackets only with XFEROUT_IPV6=1,
// and reads back the same from its canonical text; nothing reads past the value.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "settings.h"

namespace {

std::string connect_value, listen_value;
bool ipv6 = false;

const char* lookup(const char* name) {
  if (std::strcmp(name, "XFEROUT_CONNECT") == 0) return connect_value.c_str();
  if (std::strcmp(name, "XFERIN_LISTEN") == 0) return listen_value.c_str();
  if (std::strcmp(name, "XFEROUT_IPV6") == 0 || std::strcmp(name, "XFERIN_IPV6") == 0)
    return ipv6 ? "1" : "0";
  return nullptr;
}

// "A.B.C.D:PORT" or "[IPV6]:PORT" as inet_ntop writes the address.
std::string canonical(const transfer::Endpoint& endpoint) {
  char text[INET6_ADDRSTRLEN];
  if (endpoint.address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&endpoint.address);
  inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ipv6 = (data[0] & 1) != 0;
  const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
  connect_value = value.substr(0, value.find('\0'));
  listen_value = connect_value;

  transfer::SenderSettings sender;
  if (transfer::parse_sender_settings(lookup, &sender) == nullptr && !connect_value.empty()) {
    const transfer::Endpoint& endpoint = sender.connect;
    const bool v6 = endpoint.address.ss_family == AF_INET6;
    if (endpoint.length != (v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in))) std::abort();
    if (v6 && (!ipv6 || connect_value[0] != '[')) std::abort();
    const std::string again = canonical(endpoint);
    if (again.ends_with(":0")) std::abort();
    connect_value = again;
    transfer::SenderSettings reread;
    if (transfer::parse_sender_settings(lookup, &reread) != nullptr) std::abort();
    if (canonical(reread.connect) != again) std::abort();
  }

  transfer::ReceiverSettings receiver;
  if (transfer::parse_receiver_settings(lookup, &receiver) == nullptr && !listen_value.empty()) {
    const transfer::PortRange& ports = receiver.listen_ports;
    if (!receiver.listens) std::abort();
    if (ports.low == 0 ? listen_value != "0" : ports.low > ports.high) std::abort();
  }
  return 0;
}
