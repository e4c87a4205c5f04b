// iidcc's side of the gateway worker: started at the first mapping asked for, its answers read in
// the poll loop, every request bounded in time. A worker that overruns or ends is a failed
// mapping, never a wait: the offer then goes out without one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "gateway_lines.h"
#include "lines.h"

namespace iidcc {

class Gateway {
 public:
  using OnAnswer = std::function<void(const GatewayAnswer&)>;
  Gateway(MapMode mode, std::string program) : mode_(mode), program_(std::move(program)) {}
  ~Gateway() { close(); }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // whether a mapping is worth asking for now: not off, and no recent failure to find a gateway
  bool worth_asking(std::int64_t now) const;
  // asks for a mapping of port; false (with a reason) when the worker cannot be asked
  bool map(std::uint16_t port, std::uint32_t lease, std::string* reason);
  void unmap(std::uint16_t port);
  int fd() const { return out_; }  // -1 when no worker runs
  // on every pass of the loop while a worker runs (fd() is not -1), readable or not: the answers
  // that have come, and failures for requests overdue
  void on_ready(std::int64_t now, const OnAnswer& on_answer);
  // ends the worker: its input closed, it removes the mappings it holds; bounded wait
  void close();
  GatewayState state() const { return state_; }
  const std::string& method() const { return method_; }

 private:
  bool start(std::string* reason);
  void stop_worker(const std::string& why, const OnAnswer& on_answer);
  bool send(const std::string& line);

  MapMode mode_;
  std::string program_;
  pid_t pid_ = -1;  // the worker's; reaped here alone
  int in_ = -1, out_ = -1;
  LineReader reader_;
  std::map<std::uint16_t, std::int64_t> asked_;  // port -> deadline of its map request
  GatewayState state_ = GatewayState::kNotAsked;
  std::string method_;
  std::int64_t retry_after_ = 0;
};

}  // namespace iidcc
