// iidcc-gateway auto|upnp|natpmp: asks the home router for TCP port mappings on iidcc's behalf,
// one request a line on standard input, one answer a line on standard output. It runs apart from
// iidcc so that a gateway that stalls or answers with garbage costs this process, never iidcc's
// loop: every step is bounded, and a step that overruns ends the process. The gateway found
// first is kept for later requests. When its input ends it removes every mapping it still holds.
#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "gateway_lines.h"
#include "monotonic_clock.h"

using namespace iidcc;

namespace {

constexpr int kDiscoverMs = 2000;         // how long SSDP answers are awaited
constexpr int kStepMs = 2000;             // one NAT-PMP request with its retries
constexpr unsigned kWatchdogSeconds = 3;  // a step still running then ends the process
constexpr const char* kDescription = "iidcc DCC";

struct Upnp {
  bool found = false;
  UPNPUrls urls{};
  IGDdatas data{};
  char lan_address[64] = {};
};

struct Natpmp {
  bool open = false;
  natpmp_t handle{};
};

struct Held {
  std::string method;
  std::uint16_t external_port;
};

MapMode mode = MapMode::kAuto;
Upnp upnp;
Natpmp natpmp;
std::map<std::uint16_t, Held> held;

// the library's calls block on sockets with timeouts of their own, some longer than a step;
// past the watchdog the process ends and iidcc reads the end of its answers as a failure
void arm_watchdog() {
  alarm(kWatchdogSeconds);
}
void disarm_watchdog() {
  alarm(0);
}

GatewayAnswer failed(std::uint16_t port, const std::string& reason) {
  GatewayAnswer answer;
  answer.kind = GatewayAnswer::Kind::kFailed;
  answer.port = port;
  answer.reason = reason;
  return answer;
}

bool find_upnp_gateway(std::string* reason) {
  if (upnp.found) return true;
  // the library waits the whole delay for each type in turn: two types share the step
  static const char* const kTypes[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                       "urn:schemas-upnp-org:service:WANIPConnection:1", nullptr};
  int error = 0;
  arm_watchdog();
  UPNPDev* devices =
      upnpDiscoverDevices(kTypes, kDiscoverMs / 2, nullptr, nullptr, 0, 0, 2, &error, 0);
  disarm_watchdog();
  if (devices == nullptr) {
    *reason = "no UPnP gateway answered";
    return false;
  }
  arm_watchdog();
  const int valid =
      UPNP_GetValidIGD(devices, &upnp.urls, &upnp.data, upnp.lan_address, sizeof upnp.lan_address);
  freeUPNPDevlist(devices);
  disarm_watchdog();
  if (valid != 1) {
    if (valid != 0) FreeUPNPUrls(&upnp.urls);
    *reason = valid == 0 ? "no UPnP gateway described itself" : "the UPnP gateway is not connected";
    return false;
  }
  upnp.found = true;
  return true;
}

GatewayAnswer map_upnp(std::uint16_t port, std::uint32_t lease) {
  std::string reason;
  if (!find_upnp_gateway(&reason)) return failed(port, reason);
  char external[40] = {};
  const std::string port_text = std::to_string(port), lease_text = std::to_string(lease);
  arm_watchdog();
  const int got =
      UPNP_GetExternalIPAddress(upnp.urls.controlURL, upnp.data.first.servicetype, external);
  external[sizeof external - 1] = '\0';
  in_addr address{};
  if (got != UPNPCOMMAND_SUCCESS || inet_pton(AF_INET, external, &address) != 1) {
    disarm_watchdog();
    return failed(port, "the UPnP gateway gave no external address");
  }
  const int added = UPNP_AddPortMapping(upnp.urls.controlURL, upnp.data.first.servicetype,
                                        port_text.c_str(), port_text.c_str(), upnp.lan_address,
                                        kDescription, "TCP", nullptr, lease_text.c_str());
  disarm_watchdog();
  if (added != UPNPCOMMAND_SUCCESS)
    return failed(port, "the UPnP gateway refused the mapping (" + std::to_string(added) + ")");
  held[port] = {"upnp", port};
  GatewayAnswer answer;
  answer.kind = GatewayAnswer::Kind::kMapped;
  answer.port = port;
  answer.address = ntohl(address.s_addr);
  answer.external_port = port;
  answer.method = "upnp";
  return answer;
}

// one NAT-PMP exchange, sent already: waits for the answer across the library's retries
bool natpmp_answer(natpmpresp_t* response) {
  const std::int64_t give_up = common::monotonic_milliseconds() + kStepMs;
  for (;;) {
    const std::int64_t left_ms = give_up - common::monotonic_milliseconds();
    if (left_ms <= 0) return false;
    // until the library's next retry is due, which may have passed already
    timeval retry{};
    getnatpmprequesttimeout(&natpmp.handle, &retry);
    const std::int64_t retry_ms = std::int64_t{retry.tv_sec} * 1000 + retry.tv_usec / 1000;
    pollfd readable{natpmp.handle.s, POLLIN, 0};
    poll(&readable, 1, static_cast<int>(std::clamp<std::int64_t>(retry_ms, 0, left_ms)));
    const int result = readnatpmpresponseorretry(&natpmp.handle, response);
    if (result == 0) return true;
    if (result != NATPMP_TRYAGAIN) return false;
  }
}

GatewayAnswer map_natpmp(std::uint16_t port, std::uint32_t lease) {
  if (!natpmp.open) {
    if (initnatpmp(&natpmp.handle, 0, 0) < 0) return failed(port, "no default gateway");
    natpmp.open = true;
  }
  natpmpresp_t response{};
  arm_watchdog();
  if (sendpublicaddressrequest(&natpmp.handle) < 0 || !natpmp_answer(&response) ||
      response.type != NATPMP_RESPTYPE_PUBLICADDRESS) {
    disarm_watchdog();
    return failed(port, "no NAT-PMP gateway answered");
  }
  const std::uint32_t address = ntohl(response.pnu.publicaddress.addr.s_addr);
  if (sendnewportmappingrequest(&natpmp.handle, NATPMP_PROTOCOL_TCP, port, port, lease) < 0 ||
      !natpmp_answer(&response) || response.type != NATPMP_RESPTYPE_TCPPORTMAPPING ||
      response.pnu.newportmapping.privateport != port ||
      response.pnu.newportmapping.mappedpublicport == 0) {
    disarm_watchdog();
    return failed(port, "the NAT-PMP gateway refused the mapping");
  }
  disarm_watchdog();
  const std::uint16_t external_port = response.pnu.newportmapping.mappedpublicport;
  held[port] = {"natpmp", external_port};
  GatewayAnswer answer;
  answer.kind = GatewayAnswer::Kind::kMapped;
  answer.port = port;
  answer.address = address;
  answer.external_port = external_port;
  answer.method = "natpmp";
  return answer;
}

GatewayAnswer map_port(std::uint16_t port, std::uint32_t lease) {
  if (held.count(port) != 0) return failed(port, "already mapped");
  if (mode == MapMode::kNatpmp) return map_natpmp(port, lease);
  GatewayAnswer answer = map_upnp(port, lease);
  if (mode == MapMode::kUpnp || answer.kind == GatewayAnswer::Kind::kMapped) return answer;
  GatewayAnswer second = map_natpmp(port, lease);
  if (second.kind == GatewayAnswer::Kind::kFailed)
    second.reason = answer.reason + "; " + second.reason;
  return second;
}

GatewayAnswer unmap_port(std::uint16_t port) {
  const auto found = held.find(port);
  if (found == held.end()) return failed(port, "not mapped");
  const Held mapping = found->second;
  held.erase(found);
  arm_watchdog();
  bool removed = false;
  if (mapping.method == "upnp") {
    const std::string external = std::to_string(mapping.external_port);
    removed = UPNP_DeletePortMapping(upnp.urls.controlURL, upnp.data.first.servicetype,
                                     external.c_str(), "TCP", nullptr) == UPNPCOMMAND_SUCCESS;
  } else {
    natpmpresp_t response{};
    // a lifetime of 0 removes the mapping of this private port
    removed = sendnewportmappingrequest(&natpmp.handle, NATPMP_PROTOCOL_TCP, port, 0, 0) >= 0 &&
              natpmp_answer(&response);
  }
  disarm_watchdog();
  if (!removed) return failed(port, "the gateway did not confirm the removal");
  GatewayAnswer answer;
  answer.kind = GatewayAnswer::Kind::kUnmapped;
  answer.port = port;
  return answer;
}

void answer_line(const GatewayAnswer& answer) {
  const std::string line = gateway_answer_line(answer);
  if (write(STDOUT_FILENO, line.data(), line.size()) < 0) _exit(1);
}

// reads one request line; false at the end of input. An overlong or unreadable line is dropped.
bool read_request(std::string* line) {
  line->clear();
  for (;;) {
    char byte = 0;
    const ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n <= 0) return false;
    if (byte == '\n') return true;
    if (line->size() <= kMaxGatewayLine) line->push_back(byte);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto chosen = argc == 2 ? parse_map_mode(argv[1]) : std::nullopt;
  if (!chosen || *chosen == MapMode::kOff) {
    std::fputs("usage: iidcc-gateway auto|upnp|natpmp\n", stderr);
    return 2;
  }
  mode = *chosen;
  // a Ctrl-C or a kill of the whole process group reaches it too: it stays to remove its
  // mappings when iidcc closes its input, and iidcc ends a stuck one with SIGKILL
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
#ifndef IIDCC_GATEWAY_UNLIMITED
  constexpr rlim_t kMemoryLimit = 256ull << 20;  // a huge description fails the allocation
  const rlimit memory{kMemoryLimit, kMemoryLimit};
  setrlimit(RLIMIT_DATA, &memory);
#endif

  for (std::string line; read_request(&line);) {
    const auto request = parse_gateway_request(line);
    if (!request) continue;
    answer_line(request->kind == GatewayRequest::Kind::kMap
                    ? map_port(request->port, request->lease)
                    : unmap_port(request->port));
  }
  while (!held.empty()) unmap_port(held.begin()->first);
  return 0;
}
