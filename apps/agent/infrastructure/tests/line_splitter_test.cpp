/*
 * Checks the incremental line splitter. feed takes text in arbitrary pieces and hands each
 * complete line, without its line end, to a callback that returns false to stop; finish hands over
 * a last line that has no line end. The helper cuts text into fixed-size pieces, so every case
 * also runs with a line end split across feeds.
 */
#include "text/line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ovra::infrastructure::text {
namespace {

// Feeds `piece` bytes at a time, with substr clamping the tail (5 bytes in pieces of 2 give feeds
// of 2, 2 and 1), then calls finish. piece must not be zero, or the loop never advances.
std::vector<std::string> split(std::string_view text, std::size_t piece) {
  std::vector<std::string> lines;
  auto take = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  LineSplitter splitter;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    EXPECT_TRUE(splitter.feed(text.substr(at, piece), take));
  }
  splitter.finish(take);
  return lines;
}

TEST(LineSplitter, LinesWhateverThePieces) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a\nbc\n", {"a", "bc"}},
      {"a\r\nb\r\n\n", {"a", "b", ""}},
      {"a\nlast", {"a", "last"}},
      {"a\nlast\r", {"a", "last\r"}},  // only a line end takes the "\r" away
      {"\n\n", {"", ""}},
  };
  for (const auto& c : cases) {
    // Pieces of 1, 2 and 3 bytes split "\r\n" and words across feeds, while 64 passes each text in
    // one feed.
    for (const std::size_t piece : {1u, 2u, 3u, 64u}) {
      EXPECT_EQ(split(c.text, piece), c.lines) << c.text << " in pieces of " << piece;
    }
  }
}

TEST(LineSplitter, StopsWhenTold) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  EXPECT_FALSE(splitter.feed("a\nb\nc\n", [&](std::string_view line) {
    lines.emplace_back(line);
    // Returning false on "b" stops the splitter, so "c" is never handed over and feed reports
    // false.
    return line != "b";
  }));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
}

// A long line read in small pieces is searched once, not again after every piece.
TEST(LineSplitter, LongLineIsSearchedOnce) {
  const std::size_t kLine = 8 << 20;
  const std::size_t kPiece = 8192;
  const std::string piece(kPiece, 'x');
  LineSplitter splitter;
  std::size_t taken = 0;
  auto take = [&](std::string_view line) {
    taken = line.size();
    return true;
  };
  for (std::size_t fed = 0; fed < kLine; fed += kPiece) ASSERT_TRUE(splitter.feed(piece, take));
  ASSERT_TRUE(splitter.feed("\nnext\n", take));
  EXPECT_EQ(taken, 4u);
  // scanned counts examined bytes: 8 MiB of x plus the six bytes of the last feed. Rescanning the
  // buffered line after each of the 1024 pieces would count far more.
  EXPECT_EQ(splitter.scanned(), kLine + 6);
}

}  // namespace
}  // namespace ovra::infrastructure::text
