// iidcc's side of the gateway worker: started at the first mapping asked for, its answers read in
// the poll loop, every request bounded in time. A worker that overruns or ends is a failed
// mapping, never a wait: the offer then goes out without one. A removal that fails is asked again
// until it is confirmed or the mapping's lease is over, by a fresh worker if need be.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "gateway_lines.h"
#include "lines.h"

namespace iidcc {

// what became of a removal, or of an earlier run's mapping, for the status
struct RemovalNews {
  enum class Kind {
    kFailed,   // not confirmed: asked again in `seconds`, for as long as the lease lasts
    kRemoved,  // confirmed after failing
    kLapsed,   // never confirmed: the router drops it when its lease ends
    kLeft,     // an earlier run's mapping, found and removed at the start
  } kind = Kind::kFailed;
  std::uint16_t port = 0;
  std::string reason;           // failed
  std::int64_t seconds = 0;     // failed: until the next try
  std::int64_t lease_left = 0;  // failed: until the lease ends
};

class Gateway {
 public:
  using OnAnswer = std::function<void(const GatewayAnswer&)>;
  using OnRemoval = std::function<void(const RemovalNews&)>;
  // tag: what the mappings' description names this iidcc by (see mapping_description)
  Gateway(MapMode mode, std::string program, std::string tag)
      : mode_(mode), program_(std::move(program)), tag_(std::move(tag)) {}
  ~Gateway() { close(); }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // whether a mapping is worth asking for now: not off, and not in the back-off after a failure
  bool worth_asking(std::int64_t now) const;
  // while not worth asking: seconds until it is, and the last failure's reason
  std::int64_t asked_again_in(std::int64_t now) const { return retry_after_ - now; }
  const std::string& last_failure() const { return last_failure_; }
  // asks for a mapping of port; false (with a reason) when the worker cannot be asked
  bool map(std::uint16_t port, std::uint32_t lease, std::string* reason);
  // the same for IPv6: a pinhole in the router's firewall to address, port; its failures hold
  // back pinholes alone, and unmap removes it as it removes a mapping
  bool worth_opening(std::int64_t now) const;
  std::int64_t opened_again_in(std::int64_t now) const { return pinhole_retry_after_ - now; }
  const std::string& last_pinhole_failure() const { return last_pinhole_failure_; }
  bool open_pinhole(std::uint16_t port, std::uint32_t lease, const Ipv6& address,
                    std::string* reason);
  // asks for the removal, and again after each failure until the lease is over
  void unmap(std::uint16_t port);
  // asks the router for the mappings an earlier run left, to remove them
  void clean();
  int fd() const { return out_; }  // -1 when no worker runs
  // on every pass of the loop, readable or not: the answers that have come, failures for
  // requests overdue, and removals due again
  void on_ready(std::int64_t now, const OnAnswer& on_answer, const OnRemoval& on_removal);
  // ends the worker: its input closed, it removes the mappings it holds; bounded wait
  void close();
  GatewayState state() const { return state_; }
  // the same for pinholes: not asked yet, opened the last time, or failed the last time
  GatewayState pinhole_state() const { return pinhole_state_; }
  const std::string& method() const { return method_; }

 private:
  struct Removal {
    std::int64_t lease_end = 0, next_try = 0;  // next_try 0: asked, not yet answered
    unsigned attempts = 0;
  };
  bool start(std::string* reason);
  bool ask(const GatewayRequest& request, std::string* reason);
  void stop_worker(const std::string& why, const OnAnswer& on_answer);
  bool send(const std::string& line);
  void failed_to_map(std::int64_t now, const std::string& reason, bool passing);
  void pinhole_answered(std::int64_t now, const GatewayAnswer& answer);
  void pinhole_failed(std::int64_t now, const std::string& reason, bool passing);
  void ask_removal(std::uint16_t port, Removal& removal);
  void removal_failed(std::int64_t now, std::uint16_t port, const std::string& reason,
                      const OnRemoval& on_removal);

  MapMode mode_;
  std::string program_, tag_;
  pid_t pid_ = -1;  // the worker's; reaped here alone
  int in_ = -1, out_ = -1;
  LineReader reader_;
  std::map<std::uint16_t, std::int64_t> asked_;  // port -> deadline of its map request
  GatewayState state_ = GatewayState::kNotAsked;
  std::string method_;
  std::int64_t retry_after_ = 0;
  unsigned failures_ = 0;  // in a row
  std::string last_failure_;
  std::map<std::uint16_t, std::int64_t> leases_;  // port -> when its mapping's lease ends
  std::map<std::uint16_t, Removal> removing_;
  std::int64_t cleaning_until_ = 0;         // the clean request's deadline; 0: none open
  std::set<std::uint16_t> pinholes_asked_;  // of asked_, the ports whose request is a pinhole
  GatewayState pinhole_state_ = GatewayState::kNotAsked;
  std::int64_t pinhole_retry_after_ = 0;
  unsigned pinhole_failures_ = 0;  // in a row
  std::string last_pinhole_failure_;
};

}  // namespace iidcc
