#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lines.h"

namespace {

using iidcc::kMaxLineBytes;
using iidcc::LineReader;

struct Read {
  std::vector<std::string> lines;
  unsigned dropped;
};

Read read_pieces(const std::vector<std::string>& pieces, bool finish) {
  LineReader reader;
  Read read{{}, 0};
  auto keep = [&](std::string_view line) { read.lines.emplace_back(line); };
  for (const std::string& piece : pieces) reader.feed(piece, keep);
  if (finish) reader.finish(keep);
  read.dropped = reader.take_dropped();
  return read;
}

TEST(LineReader, JoinsPiecesAndDropsOverlongLinesWhole) {
  const std::string longest(kMaxLineBytes, 'x');
  struct Case {
    std::vector<std::string> pieces;
    bool finish;
    std::vector<std::string> lines;
    unsigned dropped;
  } const cases[] = {
      {{"a\nb\n"}, false, {"a", "b"}, 0},
      {{"ab", "c\nd", "\n"}, false, {"abc", "d"}, 0},
      {{"\n\n"}, false, {"", ""}, 0},
      {{"x\r\n", "y\r\r\n", "\rz\n"}, false, {"x", "y\r", "\rz"}, 0},
      {{"no end yet"}, false, {}, 0},
      // xferout's completion line has no line end: the end of the stream ends it
      {{"1 DCC Send f to p completed. 1.000000 Kbytes/sec"},
       true,
       {"1 DCC Send f to p completed. 1.000000 Kbytes/sec"},
       0},
      {{"a\n"}, true, {"a"}, 0},
      {{longest + "\n"}, false, {longest}, 0},
      {{longest + "x\nok\n"}, false, {"ok"}, 1},
      // the limit counts the whole line, across pieces, and the rest is not taken for a line
      {{longest.substr(10), std::string(11, 'y'), "still the long one\nok\n"}, false, {"ok"}, 1},
      {{longest + "x"}, true, {}, 0},
      {{longest + "x\n", longest + "x\n", "ok"}, true, {"ok"}, 2},
  };
  for (const Case& c : cases) {
    Read read = read_pieces(c.pieces, c.finish);
    EXPECT_EQ(read.lines, c.lines) << c.pieces.front().substr(0, 40);
    EXPECT_EQ(read.dropped, c.dropped) << c.pieces.front().substr(0, 40);
  }
}

}  // namespace
