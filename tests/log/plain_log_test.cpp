/*
 * Tests the plain logger, which puts a local time stamp before each message and writes it to
 * standard error. FdCapture reads what reaches the descriptor, while ScopedCapture takes the
 * messages before they are stamped or written. The fatal calls end the process, so they run in
 * death tests that check both the exit status and the text.
 */
#include "log/plain_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/time_text.h"
#include "test_util.h"

namespace quorvane::log::plain {
namespace {

using namespace std::chrono;
using test::FdCapture;

TEST(PlainLog, StampIsLocalTime) {
  struct Case {
    const char* tz;
    std::string want;
  };
  // 2024-05-06 21:05:09.75 UTC.
  const TimePoint t(duration_cast<TimePoint::duration>(
      sys_days{2024y / May / 6}.time_since_epoch() + 21h + 5min + 9s + 750ms));
  // The same moment is shown in three zones: 21:05:09 plus 8 hours is 05:05:09 on the next day,
  // and minus 5 is 16:05:09. The 750ms are cut off, not rounded up.
  const Case cases[] = {
      {"UTC0", "2024/05/06 21:05:09"},
      {"CST-8", "2024/05/07 05:05:09"},  // the next day there
      {"EST5", "2024/05/06 16:05:09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    test::ScopedTz tz(c.tz);
    EXPECT_EQ(FormatPlainStamp(t), c.want);
  }
}

TEST(PlainLog, Lines) {
  struct Case {
    std::string name;
    std::string message;
    std::string body;  // after the stamp and its space
  };
  const Case cases[] = {
      {"line_end_added", "run here Collect", "run here Collect\n"},
      {"line_end_kept", "done\n", "done\n"},
      {"only_one_added", "two\n\n", "two\n\n"},
      {"empty", "", "\n"},
      {"inner_break", "a\nb", "a\nb\n"},
  };
  // Matches exactly 20 characters: a stamp of 19 and the space after it.
  const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FdCapture err(STDERR_FILENO);
    Print(c.message);
    std::string text = err.Text();
    // Must stop the test on a short text, since substr(20) throws when fewer than 20 characters
    // are there.
    ASSERT_GE(text.size(), 20u) << text;
    EXPECT_TRUE(std::regex_match(text.substr(0, 20), stamp)) << text;
    EXPECT_EQ(text.substr(20), c.body);
  }
}

TEST(PlainLog, StampIsNow) {
  test::ScopedTz tz("UTC0");
  FdCapture err(STDERR_FILENO);
  // The second may change while Print runs, so the stamp may match the time just before or just
  // after it.
  auto before = system_clock::now();
  Print("x");
  auto after = system_clock::now();
  std::string stamp = err.Text().substr(0, 19);
  EXPECT_TRUE(stamp == FormatPlainStamp(before) ||
              stamp == FormatPlainStamp(after))
      << stamp;
}

TEST(PlainLog, PrintfAndPrintln) {
  ScopedCapture capture;
  Printf("Error parsing size: {}", "1x");
  Printf("{:d} segments\n", 3);
  Println("vg", 2, true, 1.5);
  Println();
  // Captured lines have no stamp and no added line end; the "\n" after "3 segments" is the
  // caller's own. Println puts one space between its arguments, and without arguments gives an
  // empty line.
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"Error parsing size: 1x", "3 segments\n",
                                      "vg 2 true 1.5", ""}));
}

TEST(PlainLog, CaptureTakesLinesInsteadOfWriting) {
  FdCapture err(STDERR_FILENO);
  std::vector<std::string> seen;
  {
    ScopedCapture capture;
    Print("captured");
    seen = capture.Lines();
  }
  EXPECT_EQ(seen, std::vector<std::string>{"captured"});
  EXPECT_EQ(err.Text(), "");
  // A new capture does not see the lines of an earlier one.
  ScopedCapture fresh;
  EXPECT_TRUE(fresh.Lines().empty());
}

// The pattern must match each line from start to end, so two messages mixed within a line would
// fail. The final count of 4 * 300 = 1200 shows that none is lost.
TEST(PlainLog, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4, kLines = 300;
  FdCapture err(STDERR_FILENO);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        Printf("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  std::string text = err.Text();
  const std::regex shape(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread \d line \d+ x{100})");
  size_t count = 0, start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    ASSERT_TRUE(std::regex_match(text.substr(start, end - start), shape))
        << text.substr(start, end - start);
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

TEST(PlainLogDeathTest, FatalWritesThenExitsWithStatusOne) {
  // In this style the child process starts the test program afresh rather than continuing from a
  // fork, which suits a program that has run threads before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The line ends the output: exit handlers do not run after it.
  EXPECT_EXIT(
      {
        std::atexit([] {
          // Nothing to do if it fails: its absence is what the test checks.
          [[maybe_unused]] ssize_t n =
              ::write(STDERR_FILENO, "exit handler\n", 13);
        });
        Fatal("lvm failed: exit status 5");
      },
      ::testing::ExitedWithCode(1),
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} lvm failed: exit "
      "status 5\n$");
  // The pattern starts after the stamp, since a death test looks for a match anywhere in the
  // output.
  EXPECT_EXIT(Fatalf("code {}", 7), ::testing::ExitedWithCode(1), " code 7\n$");
}

TEST(PlainLogDeathTest, FatalFlushesStandardOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A death test sees only standard error, so the child points standard output there. The flush
  // before that keeps earlier buffered text out of the result. The expected order shows that Fatal
  // writes its own line first and then flushes standard output.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        // No line end, so it stays in the buffer whatever the buffering mode.
        std::fputs("left in the buffer", stdout);
        Fatal("boom");
      },
      ::testing::ExitedWithCode(1), " boom\nleft in the buffer$");
}

}  // namespace
}  // namespace quorvane::log::plain
