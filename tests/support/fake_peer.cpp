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

void set_timeouts(int fd) {
  const timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

Connection::Connection(int fd) : fd_(fd) {}
Connection::~Connection() {
  close();
}
Connection::Connection(Connection&& other) noexcept : fd_(other.fd_), received_(other.received_) {
  other.fd_ = -1;
}

std::string Connection::read_some(std::size_t max) {
  std::string bytes(max, '\0');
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
    if (every > 0 && reads % every == 0) send_ack(base + static_cast<std::uint32_t>(received_));
  }
}

void Connection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void Connection::send_ack(std::uint32_t count) {
  const std::array<char, 4> bytes = {static_cast<char>(count >> 24), static_cast<char>(count >> 16),
                                     static_cast<char>(count >> 8), static_cast<char>(count)};
  send(std::string(bytes.data(), bytes.size()));
}

int Connection::pending() const {
  int count = 0;
  ioctl(fd_, FIONREAD, &count);
  return count;
}

bool Connection::readable_within(int ms) const {
  pollfd readable{fd_, POLLIN, 0};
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
  fd_ = -1;
}

namespace {

sockaddr_in6 loopback6(std::uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  return address;
}

// both loopback addresses with their port, as connect and bind take them
struct LoopbackAddress {
  explicit LoopbackAddress(LoopbackFamily family, std::uint16_t port)
      : ipv4(loopback(port)), ipv6(loopback6(port)), is_ipv6(family == LoopbackFamily::kIpv6) {}
  sockaddr* get() {
    return is_ipv6 ? reinterpret_cast<sockaddr*>(&ipv6) : reinterpret_cast<sockaddr*>(&ipv4);
  }
  socklen_t size() const { return is_ipv6 ? sizeof ipv6 : sizeof ipv4; }
  int domain() const { return is_ipv6 ? AF_INET6 : AF_INET; }
  std::uint16_t port() const { return ntohs(is_ipv6 ? ipv6.sin6_port : ipv4.sin_port); }

  sockaddr_in ipv4;
  sockaddr_in6 ipv6;
  bool is_ipv6;
};

Connection connect_to(LoopbackFamily family, std::uint16_t port) {
  LoopbackAddress address(family, port);
  const int fd = socket(address.domain(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  set_timeouts(fd);
  if (connect(fd, address.get(), address.size()) != 0) {
    ::close(fd);
    throw std::runtime_error("connect to the program under test failed");
  }
  return Connection(fd);
}

}  // namespace

Connection connect_loopback(std::uint16_t port) {
  return connect_to(LoopbackFamily::kIpv4, port);
}

Connection connect_loopback6(std::uint16_t port) {
  return connect_to(LoopbackFamily::kIpv6, port);
}

Listener::Listener(LoopbackFamily family)
    : fd_(socket(family == LoopbackFamily::kIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC,
                 0)) {
  LoopbackAddress address(family, 0);
  socklen_t length = address.size();
  if (bind(fd_, address.get(), address.size()) != 0 || listen(fd_, 5) != 0 ||
      getsockname(fd_, address.get(), &length) != 0) {
    throw std::runtime_error("listener");
  }
  port_ = address.port();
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

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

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
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace testing_support
