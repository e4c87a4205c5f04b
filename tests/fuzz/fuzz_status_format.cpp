// Status lines and result messages with arbitrary paths and peer names: the texts come out
// unchanged (but for the text-mode CR before each LF), however long, and no "%" in them is read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "status_lines.h"
#include "text_output.h"

namespace {

std::string text_mode(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Renders a format the simple way: %d and %s and %f replaced in order, %% a literal.
std::string model_render(const char* format, std::int64_t pid, const std::string& path,
                         const std::string& peer, bool path_first) {
  std::string out;
  int texts = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    if (*p == 'd') {
      out += std::to_string(pid);
    } else if (*p == 's') {
      out += (texts++ == 0) == path_first ? path : peer;
    } else if (*p == 'f') {
      char number[64];
      std::snprintf(number, sizeof number, "%f", 1.5);
      out += number;
    }
  }
  return text_mode(out);
}

std::string rendered(const char* format, const transfer::Field* fields, std::size_t count) {
  static const int fd = memfd_create("status", 0);
  ftruncate(fd, 0);
  lseek(fd, 0, SEEK_SET);
  static transfer::TextOutput output;
  output.attach(fd);
  output.put_formatted(format, fields, count);
  output.flush();
  std::string all(static_cast<std::size_t>(lseek(fd, 0, SEEK_CUR)), '\0');
  pread(fd, all.data(), all.size(), 0);
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // first byte splits the rest into path and peer name; texts stop at a NUL as argv does
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = rest.empty() ? 0 : data[0] % (rest.size() + 1);
  const std::string path = rest.substr(0, split).c_str();
  const std::string peer = rest.substr(split).c_str();
  const std::int64_t pid = 4242;

  using namespace transfer;
  const Field two_texts[] = {Field(pid), Field(path.c_str()), Field(peer.c_str()), Field(1.5)};
  const char* path_and_peer[] = {
      sender_lines::kCannotReadFile.text,
      sender_lines::kWriteError.text,
      sender_lines::kReadError.text,
      sender_lines::kCompleted.text,
      receiver_lines::kCannotCreate.text,
      receiver_lines::kWriteErrorOnOutput.text,
      receiver_lines::kWriteErrorOnTransfer.text,
      receiver_lines::kCompleted.text,
  };
  for (const char* format : path_and_peer) {
    const std::size_t count = std::string(format).find("%f") == std::string::npos ? 3 : 4;
    const std::string out = rendered(format, two_texts, count);
    if (out != model_render(format, pid, path, peer, true)) std::abort();
    if (out.find(text_mode(path)) == std::string::npos) std::abort();
    if (out.find(text_mode(peer)) == std::string::npos) std::abort();
  }
  const Field peer_only[] = {Field(pid), Field(peer.c_str()), Field(pid)};
  for (const char* format : {sender_lines::kWaiting.text, sender_lines::kProgress.text,
                             receiver_lines::kConnected.text, receiver_lines::kProgress.text}) {
    const std::size_t count = std::string(format).find("%s %d") == std::string::npos ? 2 : 3;
    if (rendered(format, peer_only, count) != model_render(format, pid, "", peer, false)) {
      std::abort();
    }
  }
  return 0;
}
