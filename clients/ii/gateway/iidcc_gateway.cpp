// iidcc-gateway auto|upnp|natpmp [TAG]: asks the home router for TCP port mappings, and for
// IPv6 firewall pinholes, on iidcc's behalf, one request a line on standard input, one answer a
// line on standard output. It runs apart
// from iidcc so that a gateway that stalls or answers with garbage costs this process, never
// iidcc's loop: every step is bounded, and a step that overruns ends the process. The gateway found
// first is kept for later requests, until it stops answering. Its mappings carry a description
// with TAG, so that a later run can tell and remove them. When its input ends it removes every
// mapping it still holds. The libraries' own complaints on standard error are caught and go into
// the reasons of its answers instead of iidcc's standard error.
#include <arpa/inet.h>
#include <fcntl.h>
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
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gateway_lines.h"
#include "monotonic_clock.h"

using namespace iidcc;

namespace {

constexpr int kDiscoverMs = 2000;         // how long SSDP answers are awaited
constexpr int kStepMs = 2000;             // one NAT-PMP request with its retries
constexpr unsigned kWatchdogSeconds = 3;  // a step still running then ends the process
constexpr std::size_t kMaxListed = 256;   // entries of the router's table looked through at start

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
  std::string method;  // "upnp", "natpmp" or "pinhole"
  std::uint16_t external_port;
  std::string pinhole_id = {};  // the firewall's UniqueID of a pinhole
};

MapMode mode = MapMode::kAuto;
std::string description;
int noise = -1;  // the read end of what the libraries write to standard error
Upnp upnp;
Upnp upnp6;  // found over IPv6, for its firewall control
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

// standard error into a pipe of the process's own, never full: a write that finds it full fails
void catch_library_noise() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (dup2(ends[1], STDERR_FILENO) < 0) {
    close(ends[0]);
  } else {
    noise = ends[0];
  }
  close(ends[1]);
}

// the last line the libraries complained in since the last call, "" for none
std::string library_said() {
  std::string text;
  char piece[512];
  for (ssize_t n; noise >= 0 && (n = read(noise, piece, sizeof piece)) > 0;)
    text.append(piece, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::size_t end = text.find_last_of('\n');
  return end == std::string::npos ? text : text.substr(end + 1);
}

GatewayAnswer failed(std::uint16_t port, const std::string& reason, bool passing) {
  GatewayAnswer answer;
  answer.kind = GatewayAnswer::Kind::kFailed;
  answer.port = port;
  answer.reason = reason;
  const std::string said = library_said();
  if (!said.empty()) answer.reason += " (" + said + ")";
  answer.passing = passing;
  return answer;
}

// a gateway that stops answering its control address may come back elsewhere: found afresh
void forget(Upnp& gateway) {
  if (!gateway.found) return;
  FreeUPNPUrls(&gateway.urls);
  gateway = Upnp();
}

// a control request that could not be made, or a gateway's "action failed" (501), which
// miniupnpd answers while it cannot change its rules: either may pass
bool may_pass(Upnp& gateway, int code) {
  if (code == UPNPCOMMAND_HTTP_ERROR || code == UPNPCOMMAND_INVALID_RESPONSE) forget(gateway);
  return code == UPNPCOMMAND_HTTP_ERROR || code == UPNPCOMMAND_INVALID_RESPONSE || code == 501;
}

bool find_upnp_gateway(std::string* reason, bool* passing) {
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
    *passing = error != UPNPDISCOVER_SUCCESS;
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
    *passing = true;  // it answered discovery: it may be starting, or its link coming up
    return false;
  }
  upnp.found = true;
  return true;
}

GatewayAnswer map_upnp(std::uint16_t port, std::uint32_t lease) {
  std::string reason;
  bool passing = false;
  if (!find_upnp_gateway(&reason, &passing)) return failed(port, reason, passing);
  char external[40] = {};
  const std::string port_text = std::to_string(port), lease_text = std::to_string(lease);
  arm_watchdog();
  const int got =
      UPNP_GetExternalIPAddress(upnp.urls.controlURL, upnp.data.first.servicetype, external);
  external[sizeof external - 1] = '\0';
  in_addr address{};
  if (got != UPNPCOMMAND_SUCCESS || inet_pton(AF_INET, external, &address) != 1) {
    disarm_watchdog();
    return failed(port, "the UPnP gateway gave no external address",
                  got != UPNPCOMMAND_SUCCESS && may_pass(upnp, got));
  }
  const int added = UPNP_AddPortMapping(upnp.urls.controlURL, upnp.data.first.servicetype,
                                        port_text.c_str(), port_text.c_str(), upnp.lan_address,
                                        description.c_str(), "TCP", nullptr, lease_text.c_str());
  disarm_watchdog();
  if (added != UPNPCOMMAND_SUCCESS)
    return failed(port, "the UPnP gateway refused the mapping (" + std::to_string(added) + ")",
                  may_pass(upnp, added));
  held[port] = {"upnp", port};
  GatewayAnswer answer;
  answer.kind = GatewayAnswer::Kind::kMapped;
  answer.port = port;
  answer.address = ntohl(address.s_addr);
  answer.external_port = port;
  answer.method = "upnp";
  return answer;
}

// one NAT-PMP exchange, sent already: waits for the answer across the library's retries; 0, or
// the library's error
int natpmp_answer(natpmpresp_t* response) {
  const std::int64_t give_up = common::monotonic_milliseconds() + kStepMs;
  for (;;) {
    const std::int64_t left_ms = give_up - common::monotonic_milliseconds();
    if (left_ms <= 0) return NATPMP_TRYAGAIN;
    // until the library's next retry is due, which may have passed already
    timeval retry{};
    getnatpmprequesttimeout(&natpmp.handle, &retry);
    const std::int64_t retry_ms = std::int64_t{retry.tv_sec} * 1000 + retry.tv_usec / 1000;
    pollfd readable{natpmp.handle.s, POLLIN, 0};
    poll(&readable, 1, static_cast<int>(std::clamp<std::int64_t>(retry_ms, 0, left_ms)));
    const int result = readnatpmpresponseorretry(&natpmp.handle, response);
    if (result != NATPMP_TRYAGAIN) return result;
  }
}

// a gateway that has not answered yet, one that refused the request's packets (its daemon
// restarting), or one short of resources or of its own link may answer the next request
bool natpmp_may_pass(int result) {
  return result == NATPMP_TRYAGAIN || result == NATPMP_ERR_RECVFROM ||
         result == NATPMP_ERR_NETWORKFAILURE || result == NATPMP_ERR_OUTOFRESOURCES;
}

bool natpmp_open() {
  if (!natpmp.open && initnatpmp(&natpmp.handle, 0, 0) >= 0) natpmp.open = true;
  return natpmp.open;
}

GatewayAnswer map_natpmp(std::uint16_t port, std::uint32_t lease) {
  if (!natpmp_open()) return failed(port, "no default gateway", false);
  natpmpresp_t response{};
  arm_watchdog();
  int result =
      sendpublicaddressrequest(&natpmp.handle) < 0 ? NATPMP_ERR_SENDERR : natpmp_answer(&response);
  if (result != 0 || response.type != NATPMP_RESPTYPE_PUBLICADDRESS) {
    disarm_watchdog();
    // silence from a gateway that has never answered is no gateway at all
    return failed(port, "no NAT-PMP gateway answered",
                  result != NATPMP_TRYAGAIN && natpmp_may_pass(result));
  }
  const std::uint32_t address = ntohl(response.pnu.publicaddress.addr.s_addr);
  result = sendnewportmappingrequest(&natpmp.handle, NATPMP_PROTOCOL_TCP, port, port, lease) < 0
               ? NATPMP_ERR_SENDERR
               : natpmp_answer(&response);
  if (result != 0 || response.type != NATPMP_RESPTYPE_TCPPORTMAPPING ||
      response.pnu.newportmapping.privateport != port ||
      response.pnu.newportmapping.mappedpublicport == 0) {
    disarm_watchdog();
    return failed(port, "the NAT-PMP gateway refused the mapping", natpmp_may_pass(result));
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
  if (held.count(port) != 0) return failed(port, "already mapped", false);
  if (mode == MapMode::kNatpmp) return map_natpmp(port, lease);
  GatewayAnswer answer = map_upnp(port, lease);
  if (mode == MapMode::kUpnp || answer.kind == GatewayAnswer::Kind::kMapped) return answer;
  GatewayAnswer second = map_natpmp(port, lease);
  if (second.kind == GatewayAnswer::Kind::kFailed) {
    second.reason = answer.reason + "; " + second.reason;
    second.passing = second.passing || answer.passing;
  }
  return second;
}

// miniupnpd grants a pinhole only to a request that comes over IPv6 from the address the pinhole
// lets peers through to: the router is looked for over IPv6 (ff02::c), apart from the IPv4 one
bool find_firewall_control(std::string* reason, bool* passing) {
  if (upnp6.found) return true;
  static const char* const kTypes[] = {"urn:schemas-upnp-org:service:WANIPv6FirewallControl:1",
                                       nullptr};
  int error = 0;
  arm_watchdog();
  UPNPDev* devices = upnpDiscoverDevices(kTypes, kDiscoverMs, nullptr, nullptr, 0, 1, 2, &error, 0);
  disarm_watchdog();
  if (devices == nullptr) {
    *reason = "no UPnP gateway with an IPv6 firewall control answered";
    *passing = error != UPNPDISCOVER_SUCCESS;
    return false;
  }
  arm_watchdog();
  const int valid = UPNP_GetValidIGD(devices, &upnp6.urls, &upnp6.data, upnp6.lan_address,
                                     sizeof upnp6.lan_address);
  freeUPNPDevlist(devices);
  disarm_watchdog();
  if (valid == 0) {
    *reason = "no UPnP gateway described itself";
    *passing = true;
    return false;
  }
  if (upnp6.urls.controlURL_6FC == nullptr || upnp6.urls.controlURL_6FC[0] == '\0' ||
      upnp6.data.IPv6FC.servicetype[0] == '\0') {
    upnp6.found = true;
    forget(upnp6);
    *reason = "the UPnP gateway has no IPv6 firewall control";
    return false;
  }
  upnp6.found = true;
  return true;
}

GatewayAnswer open_pinhole(std::uint16_t port, std::uint32_t lease, const Ipv6& address) {
  if (held.count(port) != 0) return failed(port, "already mapped", false);
  std::string reason;
  bool passing = false;
  if (!find_firewall_control(&reason, &passing)) return failed(port, reason, passing);
  const char* control = upnp6.urls.controlURL_6FC;
  const char* service = upnp6.data.IPv6FC.servicetype;
  int enabled = 0, inbound = 0;
  arm_watchdog();
  const int status = UPNP_GetFirewallStatus(control, service, &enabled, &inbound);
  disarm_watchdog();
  if (status != UPNPCOMMAND_SUCCESS)
    return failed(port, "the UPnP gateway gave no firewall status (" + std::to_string(status) + ")",
                  may_pass(upnp6, status));
  if (enabled != 0 && inbound == 0)
    return failed(port, "the UPnP gateway's firewall takes no pinholes", false);
  const std::string port_text = std::to_string(port), lease_text = std::to_string(lease);
  const std::string client = ipv6_text(address);
  char id[8] = {};
  arm_watchdog();
  // any remote host and port; protocol 6 is TCP
  const int added = UPNP_AddPinhole(control, service, "empty", "0", client.c_str(),
                                    port_text.c_str(), "6", lease_text.c_str(), id);
  disarm_watchdog();
  id[sizeof id - 1] = '\0';
  if (added != UPNPCOMMAND_SUCCESS || id[0] == '\0')
    return failed(port, "the UPnP gateway refused the pinhole (" + std::to_string(added) + ")",
                  added != UPNPCOMMAND_SUCCESS && may_pass(upnp6, added));
  held[port] = {"pinhole", port, id};
  GatewayAnswer answer;
  answer.kind = GatewayAnswer::Kind::kPinholed;
  answer.port = port;
  return answer;
}

// 704: the firewall holds no such pinhole, which is what a removal wants
bool remove_pinhole(const std::string& id, bool* passing) {
  std::string reason;
  if (!find_firewall_control(&reason, passing)) return false;
  arm_watchdog();
  const int removed =
      UPNP_DeletePinhole(upnp6.urls.controlURL_6FC, upnp6.data.IPv6FC.servicetype, id.c_str());
  disarm_watchdog();
  if (removed == UPNPCOMMAND_SUCCESS || removed == 704) return true;
  *passing = may_pass(upnp6, removed);
  return false;
}

// 714: the gateway holds no such mapping, which is what a removal wants
bool upnp_remove(std::uint16_t external_port, bool* passing) {
  std::string reason;
  if (!find_upnp_gateway(&reason, passing)) return false;
  const std::string external = std::to_string(external_port);
  arm_watchdog();
  const int removed = UPNP_DeletePortMapping(upnp.urls.controlURL, upnp.data.first.servicetype,
                                             external.c_str(), "TCP", nullptr);
  disarm_watchdog();
  if (removed == UPNPCOMMAND_SUCCESS || removed == 714) return true;
  *passing = may_pass(upnp, removed);
  return false;
}

bool natpmp_remove(std::uint16_t port, bool* passing) {
  if (!natpmp_open()) return false;
  natpmpresp_t response{};
  arm_watchdog();
  // a lifetime of 0 removes the mapping of this private port
  const int result = sendnewportmappingrequest(&natpmp.handle, NATPMP_PROTOCOL_TCP, port, 0, 0) < 0
                         ? NATPMP_ERR_SENDERR
                         : natpmp_answer(&response);
  disarm_watchdog();
  *passing = natpmp_may_pass(result);
  return result == 0;
}

void answer_line(const GatewayAnswer& answer) {
  const std::string line = gateway_answer_line(answer);
  if (write(STDOUT_FILENO, line.data(), line.size()) < 0) _exit(1);
}

// a port this worker does not hold (an earlier worker mapped it and was ended) is removed by
// every method the mode allows; the mapping is kept in mind until a removal is confirmed
GatewayAnswer unmap_port(std::uint16_t port) {
  const auto found = held.find(port);
  const std::string method = found == held.end() ? "" : found->second.method;
  bool removed = false, passing = false;
  if (method == "pinhole") removed = remove_pinhole(found->second.pinhole_id, &passing);
  if (method != "pinhole" && method != "natpmp" && mode != MapMode::kNatpmp)
    removed = upnp_remove(found == held.end() ? port : found->second.external_port, &passing);
  if (!removed && method != "pinhole" && method != "upnp" && mode != MapMode::kUpnp) {
    bool natpmp_passing = false;
    removed = natpmp_remove(port, &natpmp_passing);
    passing = passing || natpmp_passing;
  }
  if (!removed) return failed(port, "the gateway did not confirm the removal", passing);
  if (found != held.end()) held.erase(found);
  GatewayAnswer answer;
  answer.kind = GatewayAnswer::Kind::kUnmapped;
  answer.port = port;
  return answer;
}

// the UPnP mappings to this machine that carry this worker's description: an earlier run's,
// ended before it could remove them. NAT-PMP lists nothing; its mappings lapse with their lease.
void remove_left_mappings() {
  std::string reason;
  bool passing = false;
  if (mode != MapMode::kNatpmp && find_upnp_gateway(&reason, &passing)) {
    std::vector<std::uint16_t> left;
    for (std::size_t index = 0; index < kMaxListed; ++index) {
      char external[6] = {}, client[16] = {}, internal[6] = {}, protocol[4] = {}, desc[80] = {},
           enabled[4] = {}, remote[64] = {}, duration[16] = {};
      const std::string index_text = std::to_string(index);
      arm_watchdog();
      const int got = UPNP_GetGenericPortMappingEntry(
          upnp.urls.controlURL, upnp.data.first.servicetype, index_text.c_str(), external, client,
          internal, protocol, desc, enabled, remote, duration);
      disarm_watchdog();
      if (got != UPNPCOMMAND_SUCCESS) break;
      desc[sizeof desc - 1] = client[sizeof client - 1] = protocol[sizeof protocol - 1] = '\0';
      external[sizeof external - 1] = '\0';
      const long port = std::strtol(external, nullptr, 10);
      if (description == desc && std::strcmp(client, upnp.lan_address) == 0 &&
          std::strcmp(protocol, "TCP") == 0 && port > 0 && port <= 65535)
        left.push_back(static_cast<std::uint16_t>(port));
    }
    for (std::uint16_t port : left) {
      bool ignored = false;
      if (held.count(port) != 0 || !upnp_remove(port, &ignored)) continue;
      GatewayAnswer answer;
      answer.kind = GatewayAnswer::Kind::kLeftRemoved;
      answer.port = port;
      answer_line(answer);
    }
  }
  library_said();  // what the libraries said of a router that is not there is no news
  GatewayAnswer done;
  done.kind = GatewayAnswer::Kind::kCleaned;
  answer_line(done);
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
  const auto chosen = argc == 2 || argc == 3 ? parse_map_mode(argv[1]) : std::nullopt;
  if (!chosen || *chosen == MapMode::kOff) {
    std::fputs("usage: iidcc-gateway auto|upnp|natpmp [TAG]\n", stderr);
    return 2;
  }
  mode = *chosen;
  description = mapping_description(argc == 3 ? argv[2] : "");
  catch_library_noise();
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
    library_said();  // what the libraries said of an earlier request is no reason for this one
    if (request->kind == GatewayRequest::Kind::kClean) {
      remove_left_mappings();
      continue;
    }
    switch (request->kind) {
      case GatewayRequest::Kind::kMap:
        answer_line(map_port(request->port, request->lease));
        break;
      case GatewayRequest::Kind::kPinhole:
        answer_line(open_pinhole(request->port, request->lease, request->address6));
        break;
      case GatewayRequest::Kind::kUnmap:
      case GatewayRequest::Kind::kClean:
        answer_line(unmap_port(request->port));
        break;
    }
  }
  // one try each: what fails is left to its lease, or to the next start's cleaning
  std::vector<std::uint16_t> ports;
  for (const auto& [port, mapping] : held) ports.push_back(port);
  for (std::uint16_t port : ports) unmap_port(port);
  return 0;
}
