/*
 * Feeds hand-cut chunks to a LineSplitter and compares the delivered lines and the success flag.
 * Each case goes through SplitAll, which uses a fresh splitter, collects the lines from its
 * callback and combines the results of Feed and Finish. Chunk borders fall inside lines and
 * between CR and LF, as they can in reads from a pipe.
 */
#include "exec/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trel {
namespace {

struct Split {
  std::vector<std::string> lines;
  bool ok = true;
};

// Feeds `chunks` one by one, then ends the stream.
Split SplitAll(const std::vector<std::string>& chunks) {
  Split s;
  LineSplitter splitter([&](std::string_view line) { s.lines.emplace_back(line); });
  // Feed stands on the left so that it still runs after an earlier failure; the other way round,
  // && would skip the remaining chunks.
  for (const auto& c : chunks) s.ok = splitter.Feed(c) && s.ok;
  s.ok = splitter.Finish() && s.ok;
  return s;
}

using Lines = std::vector<std::string>;

TEST(LineSplitterTest, LineEnds) {
  struct Case {
    std::vector<std::string> chunks;
    Lines lines;
  } cases[] = {
      {{""}, {}},
      {{"a\n"}, {"a"}},
      {{"a\nb"}, {"a", "b"}},
      {{"\n\n"}, {"", ""}},
      {{"x\r\ny\r\n"}, {"x", "y"}},
      {{"x\r"}, {"x"}},                 // CR at the very end goes too
      {{"a\r\r\n"}, {"a\r"}},           // only one CR is dropped
      {{"a\rb\n"}, {"a\rb"}},           // a CR inside a line stays
      {{"ab", "c\r", "\nd", "e"}, {"abc", "de"}},  // lines across reads
  };
  for (const Case& c : cases) {
    Split s = SplitAll(c.chunks);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.lines, c.lines) << ::testing::PrintToString(c.chunks);
  }
}

TEST(LineSplitterTest, LineLimitIs65535BytesWithoutLineEnd) {
  const size_t max = LineSplitter::kMaxLineBytes;
  ASSERT_EQ(max, 65535u);
  const std::string at_limit(max, 'x');
  const std::string over(max + 1, 'x');
  struct Case {
    std::vector<std::string> chunks;
    bool ok;
    // An overlong line ends delivery for good: of "first", the long line and "after", only "first"
    // arrives, hence 1.
    size_t lines;
  } cases[] = {
      {{at_limit + "\n"}, true, 1},
      {{at_limit + "\r\n"}, true, 1},
      {{at_limit.substr(0, 100), at_limit.substr(100) + "\r", "\n"}, true, 1},
      {{at_limit}, true, 1},  // last line without LF
      {{"first\n" + over + "\n", "after\n"}, false, 1},
      {{"first\n", over.substr(0, 40000), over.substr(40000), "\nafter\n"}, false, 1},
      {{over}, false, 0},
  };
  for (const Case& c : cases) {
    Split s = SplitAll(c.chunks);
    EXPECT_EQ(s.ok, c.ok);
    EXPECT_EQ(s.lines.size(), c.lines);
  }
}

}  // namespace
}  // namespace trel
