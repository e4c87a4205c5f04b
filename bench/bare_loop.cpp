// The loopback floor: the same system calls per block as xferout and xferin and nothing else.
//   bare_loop send FILE              listens like xferout, then per block: read, send, poll, read
//   bare_loop get HOST PORT OUTPUT   connects, then per read: read, progress write, write, send
// and bulk TCP, the limit of a streaming sender:
//   bare_loop stream FILE            listens like xferout, sends the file in 64 KiB writes and
//                                    drops what comes back; at the end waits for the peer's close
//   bare_loop sink HOST PORT OUTPUT  connects and stores what arrives in 64 KiB reads
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

unsigned char buffer[4096];
unsigned char bulk[65536];

// Listens like xferout and prints its two lines; returns the accepted connection.
int accept_like_xferout() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("%d %d\r\n", ntohs(address.sin_port), getpid());
  std::fflush(stdout);
  listen(listener, 5);
  std::printf("listening\r\n");
  std::fflush(stdout);
  const int connection = accept(listener, nullptr, nullptr);
  close(listener);
  const int on = 1;
  setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return connection;
}

int send_file(const char* path) {
  const int connection = accept_like_xferout();
  const int file = open(path, O_RDONLY);
  unsigned char ack[4];
  for (;;) {
    const ssize_t count = read(file, buffer, 2048);
    if (count <= 0) break;
    if (send(connection, buffer, static_cast<size_t>(count), MSG_NOSIGNAL) != count) return 1;
    pollfd readable{connection, POLLIN, 0};
    if (poll(&readable, 1, 10000) == 1 && read(connection, ack, sizeof ack) <= 0) return 1;
  }
  shutdown(connection, SHUT_RDWR);
  close(connection);
  return 0;
}

int stream_file(const char* path) {
  const int connection = accept_like_xferout();
  const int file = open(path, O_RDONLY);
  for (;;) {
    const ssize_t count = read(file, bulk, sizeof bulk);
    if (count <= 0) break;
    if (send(connection, bulk, static_cast<size_t>(count), MSG_NOSIGNAL) != count) return 1;
    while (recv(connection, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }
  // closing with acknowledgements unread would reset the connection and lose the tail
  shutdown(connection, SHUT_WR);
  while (read(connection, buffer, sizeof buffer) > 0) {
  }
  close(connection);
  return 0;
}

// Connects to HOST:PORT with TCP_NODELAY; or -1.
int connect_to(const char* host, const char* port) {
  const int connection = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  address.sin_addr.s_addr = inet_addr(host);
  if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  const int on = 1;
  setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return connection;
}

int sink_file(const char* host, const char* port, const char* path) {
  const int connection = connect_to(host, port);
  if (connection < 0) return 1;
  const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (;;) {
    const ssize_t count = read(connection, bulk, sizeof bulk);
    if (count <= 0) break;
    if (write(file, bulk, static_cast<size_t>(count)) != count) return 1;
  }
  close(file);
  close(connection);
  return 0;
}

int get_file(const char* host, const char* port, const char* path) {
  const int connection = connect_to(host, port);
  if (connection < 0) return 1;
  const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  unsigned long long total = 0;
  char line[128];
  for (;;) {
    const ssize_t count = read(connection, buffer, sizeof buffer);
    if (count <= 0) break;
    total += static_cast<unsigned long long>(count);
    const int length =
        std::snprintf(line, sizeof line, "%d DCC Get progress to peer %llu\r\n", getpid(), total);
    if (write(STDOUT_FILENO, line, static_cast<size_t>(length)) != length) return 1;
    if (write(file, buffer, static_cast<size_t>(count)) != count) return 1;
    const unsigned char ack[4] = {
        static_cast<unsigned char>(total >> 24), static_cast<unsigned char>(total >> 16),
        static_cast<unsigned char>(total >> 8), static_cast<unsigned char>(total)};
    if (send(connection, ack, sizeof ack, MSG_NOSIGNAL) != 4) return 1;
  }
  close(file);
  close(connection);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "send") == 0) return send_file(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "get") == 0) return get_file(argv[2], argv[3], argv[4]);
  if (argc == 3 && std::strcmp(argv[1], "stream") == 0) return stream_file(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "sink") == 0) return sink_file(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: bare_loop send|stream FILE | bare_loop get|sink HOST PORT OUTPUT\n");
  return 2;
}
