/*
 * Follows ii's server out file to learn the address the IRC server names for this user. Each
 * update() reads on from offset_ and passes complete lines to on_line, which takes a literal
 * address at once and hands a host name to resolve. take_resolution then polls that lookup without
 * waiting, so the caller has to keep calling update(). At most one of address_ and address6_ is
 * set, and changed_ gathers changes until update() reports them once.
 */
#include "server_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "address_policy.h"
#include "own_address.h"

namespace iidcc {

namespace {

constexpr off_t kWelcomeTail = 65536;  // where the welcome is found in a long-grown out file
constexpr std::size_t kReadPiece = 4096;

}  // namespace

ServerAddress::~ServerAddress() {
  // A lookup that gai_cancel withdraws no longer writes to request_, so it counts as finished
  // here.
  if (resolving_ && gai_cancel(&request_) == EAI_CANCELED) resolving_ = false;
  if (!resolving_ && request_.ar_result != nullptr) freeaddrinfo(request_.ar_result);
  // a resolution still running keeps request_: the process is ending, and it is left to it
}

bool ServerAddress::update() {
  const int fd = open(out_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
      // Starts at the tail on the first call, when offset_ is -1, and again when the file is
      // shorter than what was already read. A file of 100000 bytes is read from 34464.
      if (offset_ < 0 || status.st_size < offset_)
        offset_ = status.st_size > kWelcomeTail ? status.st_size - kWelcomeTail : 0;
      char piece[kReadPiece];
      for (;;) {
        const ssize_t n = pread(fd, piece, sizeof piece, offset_);
        if (n <= 0) break;
        offset_ += n;
        reader_.feed(std::string_view(piece, static_cast<std::size_t>(n)),
                     [&](std::string_view line) { on_line(line); });
      }
      reader_.take_dropped();
    }
    close(fd);
  }
  take_resolution();
  const bool changed = changed_;
  changed_ = false;
  return changed;
}

// "EPOCH TEXT": ii's form of a server reply
void ServerAddress::on_line(std::string_view line) {
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return;
  const std::string_view text = line.substr(blank + 1);
  std::optional<std::string> host = userhost_reply_host(text, nick_);
  if (!host) host = welcome_host(text, nick_);
  if (!host || *host == host_) return;
  host_ = *host;
  if (Parsed<Ipv6> parsed = parse_ipv6(host_); parsed && !mapped_ipv4(*parsed.value)) {
    if (address6_ != parsed.value || address_) changed_ = true;
    address6_ = parsed.value;
    address_.reset();
    return;
  }
  // The dot keeps a bare number from being taken as an address, even if parse_ipv4 accepts it;
  // such a host goes to resolve as a name.
  if (std::optional<std::uint32_t> parsed = parse_ipv4(host_);
      parsed && host_.find('.') != std::string::npos) {
    if (address_ != parsed || address6_) changed_ = true;
    address_ = parsed;
    address6_.reset();
    return;
  }
  resolve(host_);
}

void ServerAddress::resolve(const std::string& host) {
  if (resolving_) return;  // the newer name is taken up at the next line that names it
  if (request_.ar_result != nullptr) freeaddrinfo(request_.ar_result);
  // The request holds only pointers to the name and the hints, so both live in members for as long
  // as the background lookup runs.
  resolving_name_ = host;
  hints_ = {};
  hints_.ai_family = AF_INET;
  hints_.ai_socktype = SOCK_STREAM;
  request_ = {};
  request_.ar_name = resolving_name_.c_str();
  request_.ar_request = &hints_;
  gaicb* list[] = {&request_};
  resolving_ = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) == 0;
  if (!resolving_ && address_) {
    address_.reset();  // a name that cannot be resolved: no address the server sees
    changed_ = true;
  }
}

void ServerAddress::take_resolution() {
  if (!resolving_ || gai_error(&request_) == EAI_INPROGRESS) return;
  resolving_ = false;
  std::optional<std::uint32_t> found;
  if (gai_error(&request_) == 0 && request_.ar_result != nullptr &&
      request_.ar_result->ai_family == AF_INET) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(request_.ar_result->ai_addr);
    found = ntohl(address->sin_addr.s_addr);
  }
  if (request_.ar_result != nullptr) freeaddrinfo(request_.ar_result);
  request_.ar_result = nullptr;
  // A failed lookup leaves found empty, which clears the old address and counts as a change if
  // there was one.
  if (found != address_ || address6_) changed_ = true;
  address_ = found;
  address6_.reset();
}

}  // namespace iidcc
