/*
 * Covers a sink that passes on a limited number of lines a second, reports how many it dropped,
 * and shortens long ones. Lines go through the sink to a callback that collects them in a vector.
 * The rate test supplies its own clock, so time moves only when the test moves it.
 */
#include "log/limited_sink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/cut_text.h"

namespace quorvane::log {
namespace {

using namespace std::chrono_literals;

TEST(LimitedSink, PassesTenASecondAndSaysHowManyWereDropped) {
  std::vector<std::string> lines;
  auto now = std::chrono::steady_clock::time_point{} + 100s;
  // The clock lambda captures now by reference, so adding to now later is seen by the sink.
  LimitedSink sink([&](std::string_view l) { lines.emplace_back(l); },
                   "unauthorized request", 10, [&] { return now; });
  for (int i = 0; i < 25; ++i) sink("line " + std::to_string(i));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines.back(), "line 9");
  now += 999ms;
  sink("still the same second");
  EXPECT_EQ(lines.size(), 10u);
  now += 1ms;
  sink("next second");
  ASSERT_EQ(lines.size(), 12u);
  // 15 lines of the first 25 plus the one at 999ms make 16. The summary comes before the line that
  // opens the new second.
  EXPECT_EQ(lines[10],
            "16 more unauthorized request lines were dropped (at most 10 a "
            "second)");
  EXPECT_EQ(lines[11], "next second");
  sink("no summary when nothing was dropped");
  EXPECT_EQ(lines.size(), 13u);
}

TEST(LimitedSink, CutsLongLinesAtACharacterBoundary) {
  std::vector<std::string> lines;
  LimitedSink sink([&](std::string_view l) { lines.emplace_back(l); }, "x");
  sink(std::string(100000, 'a'));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), kMaxLogLine);
  EXPECT_EQ(lines[0].substr(kMaxLogLine - 4), "a...");

  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::string e_acute = "\xC3\xA9";  // two bytes
  // The three dots count towards the limit: 10 leaves 7 bytes of text. Bytes that are not UTF-8
  // are cut singly, and a limit below 3 leaves only dots.
  const Case cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven byte", 10, "eleven ..."},
      // The cut never splits a character: 6 bytes of room take 3 of them.
      {e_acute + e_acute + e_acute + e_acute + e_acute, 9,
       e_acute + e_acute + e_acute + "..."},
      {"\xFF\xFF\xFF\xFF\xFF\xFF", 5, "\xFF\xFF..."},
      {"abcdef", 2, ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CutText(c.text, c.max), c.want);
  }
}

}  // namespace
}  // namespace quorvane::log
