/*
 * Supplies the sockets, ports and temporary files that tests build a peer from. connect_loopback()
 * and Listener hand out Connection objects that own their descriptor and carry a 30 s limit, so a
 * stuck exchange ends instead of hanging the test. Setting up throws runtime_error when it fails,
 * whereas a Connection shows trouble through short or empty results. The port classes bind
 * loopback, except HeldPorts, which takes its ports on every local IPv4 address.
 */
#include "fake_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace {

// On Linux the receive limit also bounds accept() and the send limit connect(), which is why
// listeners get it and clients get it before they connect.
void set_timeouts(int fd) {
  const timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The loopback address of the family on `port`; returns its length.
socklen_t loopback(Loopback family, std::uint16_t port, sockaddr_storage* storage) {
  *storage = {};
  if (family == Loopback::kIPv6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(storage);
    address->sin6_family = AF_INET6;
    address->sin6_addr = in6addr_loopback;
    address->sin6_port = htons(port);
    return sizeof *address;
  }
  auto* address = reinterpret_cast<sockaddr_in*>(storage);
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address->sin_port = htons(port);
  return sizeof *address;
}

std::uint16_t local_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                   : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// A socket bound to loopback of the family on `port` (0: one the system chooses); -1 when the
// bind fails.
int bound_loopback(Loopback family, std::uint16_t port) {
  sockaddr_storage address{};
  const socklen_t length = loopback(family, port, &address);
  // Close-on-exec keeps the socket out of programs the test starts, which would otherwise hold the
  // port after it is closed here.
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
  ::close(fd);
  return -1;
}

int bound_any_ipv4(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

Connection::Connection(int fd) : fd_(fd) {}
Connection::~Connection() {
  close();
}
// The source is left with -1, so the descriptor is closed once, by the new owner.
Connection::Connection(Connection&& other) noexcept : fd_(other.fd_), received_(other.received_) {
  other.fd_ = -1;
}

std::string Connection::read_some(std::size_t max) {
  std::string bytes(max, '\0');
  // A FIN gives 0, and a reset or the 30 s limit gives -1; the caller sees an empty string for
  // each of them.
  const ssize_t n = ::recv(fd_, bytes.data(), max, 0);
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  received_ += bytes.size();
  return bytes;
}

std::string Connection::read_exactly(std::size_t size) {
  std::string all;
  while (all.size() < size) {
    const std::string piece = read_some(size - all.size());
    if (piece.empty()) break;
    all += piece;
  }
  return all;
}

std::string Connection::read_acking_every(int every, std::uint32_t base) {
  std::string all;
  for (int reads = 1;; ++reads) {
    const std::string piece = read_some(65536);
    if (piece.empty()) return all;
    all += piece;
    // received_ counts from the start of the connection, so bytes read before this call are
    // included. With every = 3, counts go out after reads 3, 6 and 9; a base of 4294967295 and 2
    // bytes received give 1.
    if (every > 0 && reads % every == 0) send_ack(base + static_cast<std::uint32_t>(received_));
  }
}

std::string Connection::read_acking_wide(std::uint64_t base) {
  std::string all;
  for (;;) {
    const std::string piece = read_some(65536);
    if (piece.empty()) return all;
    all += piece;
    send_wide_ack(base + received_);
  }
}

void Connection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test program; the
    // rest is then dropped silently.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void Connection::send_ack(std::uint32_t count) {
  // Most significant byte first: 258 goes out as 0, 0, 1, 2.
  const std::array<char, 4> bytes = {static_cast<char>(count >> 24), static_cast<char>(count >> 16),
                                     static_cast<char>(count >> 8), static_cast<char>(count)};
  send(std::string(bytes.data(), bytes.size()));
}

void Connection::send_wide_ack(std::uint64_t count) {
  std::string bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(count >> shift));
  send(bytes);
}

int Connection::pending() const {
  int count = 0;
  ioctl(fd_, FIONREAD, &count);
  return count;
}

bool Connection::readable_within(int ms) const {
  pollfd readable{fd_, POLLIN, 0};
  // The other end's FIN makes the socket readable too, so true does not promise data; pending() is
  // 0 when nothing but the FIN is there.
  return poll(&readable, 1, ms) == 1;
}

void Connection::shutdown_sending() {
  ::shutdown(fd_, SHUT_WR);
}

void Connection::reset() {
  const linger abortive{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close();
}

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  // -1 makes a second close harmless, as when the destructor follows close(); the number may
  // belong to another socket by then.
  fd_ = -1;
}

bool ipv6_loopback_available() {
  const int fd = bound_loopback(Loopback::kIPv6, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string loopback_endpoint(Loopback address, std::uint16_t port) {
  return (address == Loopback::kIPv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
}

Connection connect_loopback(std::uint16_t port, Loopback family) {
  sockaddr_storage address{};
  const socklen_t length = loopback(family, port, &address);
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  set_timeouts(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    throw std::runtime_error("connect to the program under test failed");
  }
  return Connection(fd);
}

Listener::Listener(Loopback address) : fd_(bound_loopback(address, 0)) {
  // Listening begins here, so a program can connect before accept_one() is called and waits in the
  // queue.
  if (fd_ < 0 || listen(fd_, 5) != 0) throw std::runtime_error("listener");
  port_ = local_port(fd_);
  set_timeouts(fd_);
}

Listener::~Listener() {
  ::close(fd_);
}

Connection Listener::accept_one() {
  const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no connection from the program under test");
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  set_timeouts(fd);
  return Connection(fd);
}

bool Listener::called_within(int ms) const {
  pollfd readable{fd_, POLLIN, 0};
  return poll(&readable, 1, ms) == 1;
}

// Takes a port from the system and then the ones right above it. If 3 are wanted and 40000 and
// 40001 bind but 40002 is taken, both are closed and a new start is tried, 50 attempts at most.
// count must be at least 1.
HeldPorts::HeldPorts(int count) {
  for (int attempt = 0; attempt < 50 && fds_.empty(); ++attempt) {
    std::vector<int> fds = {bound_any_ipv4(0)};
    low_ = local_port(fds[0]);
    while (static_cast<int>(fds.size()) < count && low_ + fds.size() <= 65535) {
      const int fd = bound_any_ipv4(static_cast<std::uint16_t>(low_ + fds.size()));
      if (fd < 0) break;
      fds.push_back(fd);
    }
    if (static_cast<int>(fds.size()) == count)
      fds_ = fds;
    else
      for (int fd : fds) ::close(fd);
  }
  if (fds_.empty()) throw std::runtime_error("no run of free ports");
}

HeldPorts::~HeldPorts() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

void HeldPorts::let_go(int i) {
  ::close(fds_[static_cast<std::size_t>(i)]);
  // -1 tells the destructor to skip this one.
  fds_[static_cast<std::size_t>(i)] = -1;
}

void HeldPorts::listen_on(int i) {
  ::listen(fds_[static_cast<std::size_t>(i)], 1);
}

std::string HeldPorts::range(int first, int last) const {
  return std::to_string(port(first)) + "-" + std::to_string(port(last));
}

RefusingPort::RefusingPort(Loopback address) : fd_(bound_loopback(address, 0)) {
  if (fd_ < 0) throw std::runtime_error("no port to hold");
  port_ = local_port(fd_);
}

RefusingPort::~RefusingPort() {
  ::close(fd_);
}

std::string random_bytes(std::size_t size, unsigned seed) {
  // The standard fixes the output of mt19937, so the same seed gives the same bytes on every run.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

ScopedTempDir::ScopedTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dcc-test-XXXXXX").string();
  // mkdtemp() writes the chosen name into pattern itself and makes the folder with mode 0700.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor, which would
  // end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace testing_support
