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

Connection connect_loopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  set_timeouts(fd);
  const sockaddr_in address = loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect to the program under test failed");
  }
  return Connection(fd);
}

Listener::Listener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd_, 5) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("listener");
  }
  port_ = ntohs(address.sin_port);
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
