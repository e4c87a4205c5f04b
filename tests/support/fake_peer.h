// Scriptable fake peers on loopback. A test writes the peer's behaviour as a few calls (read this
// much, acknowledge, split the acknowledgement, reset) and runs it on a PeerThread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// One end of a TCP connection on loopback. Every blocking call gives up after 30 s.
class Connection {
 public:
  explicit Connection(int fd);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Up to `max` bytes from one read; "" when the other end has closed or the read failed.
  std::string read_some(std::size_t max);
  // Exactly `size` bytes, fewer only when the connection ends first.
  std::string read_exactly(std::size_t size);
  // Reads to the end of the connection, sending the running count after every read.
  std::string read_acking_each_read() { return read_acking_every(1); }
  std::string read_to_end() { return read_acking_every(0); }
  // Reads to the end of the connection and sends `base` + the running count (modulo 2^32) after
  // every `every`-th read only; 0: never.
  std::string read_acking_every(int every, std::uint32_t base = 0);
  // Reads to the end of the connection and sends `base` + the running count in 8 bytes after
  // every read, as mIRC counts.
  std::string read_acking_wide(std::uint64_t base = 0);
  void send(const std::string& bytes);
  void send_ack(std::uint32_t count);
  void send_wide_ack(std::uint64_t count);
  // Bytes that have arrived and not been read yet.
  int pending() const;
  bool readable_within(int ms) const;
  // A FIN: nothing more is sent, and what the other end sends can still be read.
  void shutdown_sending();
  // Closes with an RST instead of a FIN.
  void reset();
  void close();
  std::uint64_t received() const { return received_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::uint64_t received_ = 0;
};

enum class Loopback { kIPv4, kIPv6 };  // 127.0.0.1 or ::1

// Whether ::1 can be bound here: a container may have IPv6 switched off.
bool ipv6_loopback_available();

// "127.0.0.1:PORT" or "[::1]:PORT".
std::string loopback_endpoint(Loopback address, std::uint16_t port);

// Connects to 127.0.0.1:port (or [::1]:port) with TCP_NODELAY, so that a split write arrives
// split.
Connection connect_loopback(std::uint16_t port, Loopback address = Loopback::kIPv4);

// Listens on 127.0.0.1 (or ::1), port chosen by the system.
class Listener {
 public:
  explicit Listener(Loopback address = Loopback::kIPv4);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }
  Connection accept_one();
  // A connection waits to be accepted, or arrives within ms.
  bool called_within(int ms) const;

 private:
  int fd_;
  std::uint16_t port_;
};

// Consecutive ports held on every local IPv4 address, as another program would hold them; a port
// let go is free again at once, since a socket that never connected leaves nothing behind.
class HeldPorts {
 public:
  explicit HeldPorts(int count);
  ~HeldPorts();
  HeldPorts(const HeldPorts&) = delete;
  HeldPorts& operator=(const HeldPorts&) = delete;
  std::uint16_t port(int i) const { return static_cast<std::uint16_t>(low_ + i); }
  void let_go(int i);
  void listen_on(int i);
  // "LO-HI" of the ports first to last
  std::string range(int first, int last) const;

 private:
  std::uint16_t low_ = 0;
  std::vector<int> fds_;
};

// A port on which every connect is refused: bound on loopback, never listening.
class RefusingPort {
 public:
  explicit RefusingPort(Loopback address = Loopback::kIPv4);
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
};

// Runs a peer script on its own thread and joins it when it goes out of scope.
class PeerThread {
 public:
  explicit PeerThread(std::function<void()> script) : thread_(std::move(script)) {}
  ~PeerThread() { join(); }
  PeerThread(const PeerThread&) = delete;
  PeerThread& operator=(const PeerThread&) = delete;
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// A file in a temporary folder that the fixture removes; random or given content.
std::string random_bytes(std::size_t size, unsigned seed = 1);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace testing_support
