// Lines out of a byte stream that arrives in pieces: ii's out files, the command FIFO, the
// helpers' pipes. A line longer than kMaxLineBytes is dropped whole, never split.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "outside_text.h"

namespace iidcc {

class LineReader {
 public:
  // calls on_line(std::string_view) for each complete line, without its "\n" or a "\r" before it
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      std::size_t end = bytes.find('\n');
      std::string_view piece = bytes.substr(0, end);
      if (!overlong_) {
        if (pending_.size() + piece.size() > kMaxLineBytes) {
          overlong_ = true;
          pending_.clear();
        } else {
          pending_.append(piece);
        }
      }
      if (end == std::string_view::npos) return;
      bytes.remove_prefix(end + 1);
      if (overlong_) {
        ++dropped_;
        overlong_ = false;
        continue;
      }
      std::string line;
      line.swap(pending_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      on_line(std::string_view(line));
    }
  }
  // the stream has ended: what is left is its last line (xferout's completion has no line end)
  template <class OnLine>
  void finish(OnLine&& on_line) {
    if (!overlong_ && !pending_.empty()) feed("\n", on_line);
    pending_.clear();
    overlong_ = false;
  }
  // overlong lines dropped since the last call
  unsigned take_dropped() {
    unsigned n = dropped_;
    dropped_ = 0;
    return n;
  }

 private:
  std::string pending_;
  bool overlong_ = false;
  unsigned dropped_ = 0;
};

}  // namespace iidcc
