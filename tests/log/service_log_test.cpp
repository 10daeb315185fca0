/*
 * Drives the service log through its public calls and compares what arrives on standard error, on
 * standard output or in the log file. The log's state belongs to the process, so the fixture
 * resets it around a test. Until setupLog succeeds, entries go to standard error in the `level=...
 * msg=...` form; afterwards they go to the configured file in a bracketed form with a time stamp
 * and the caller's place. ScopedCapture sees the same entries as data, while FdCapture holds the
 * raw bytes and gives them up through Text(), which also ends the capture.
 */
#include "log/service_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "log/service_log_testing.h"
#include "test_util.h"

namespace quorvane::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FdCapture;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// A closing newline adds no empty last element: "a\nb\n" gives {"a", "b"}. An empty line in the
// middle is kept as "", so the line counts in the tests notice stray blank lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Text without a final newline still counts as a line; start then moves past the end and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Makes literal text usable inside a regex. In the replacement `$&` is the matched character, so
// "a.cpp" becomes "a\.cpp". File paths need this because their dots would otherwise match
// anything.
std::string Escape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

class ServiceLog : public ::testing::Test {
 protected:
  // The reset runs on both sides, so a test that returns early on an ASSERT leaves no level or
  // file to the next one. TearDown also comes before tmp_ is destroyed, so the log is reset while
  // its directory still exists.
  void SetUp() override { testing::ResetServiceLog(); }
  void TearDown() override { testing::ResetServiceLog(); }

  // Only names the log file and does not create it; the size limit keeps the default of Config.
  Config FileConfig(const std::string& level) const {
    Config c;
    c.Level = level;
    c.LogPath = (tmp_ / "exporter.log").string();
    return c;
  }
  std::string LogText() const { return ReadFile(tmp_ / "exporter.log"); }

  TempDir tmp_;
};

TEST_F(ServiceLog, LevelNames) {
  const std::pair<Level, std::string_view> names[] = {
      {Level::kPanic, "panic"}, {Level::kFatal, "fatal"},
      {Level::kError, "error"}, {Level::kWarning, "warning"},
      {Level::kInfo, "info"},   {Level::kDebug, "debug"},
      {Level::kTrace, "trace"}, {static_cast<Level>(9), "unknown"}};
  for (const auto& [level, name] : names) EXPECT_EQ(LevelName(level), name);
}

// Upper and lower case are treated alike, but spaces are not trimmed and "warning" is refused
// although it is the level's printed name. A refused name falls back to warning level and leaves
// two warnings.
TEST_F(ServiceLog, InitLevelNames) {
  struct Case {
    std::string name;
    Level want;
    // The name as the warning shows it, in lower case. "-" stands for an empty name, because the
    // empty string already means accepted.
    std::string lowered;  // empty: accepted, no warnings
  };
  const Case cases[] = {
      {"INFO", Level::kInfo, ""},
      {"Info", Level::kInfo, ""},
      {"info", Level::kInfo, ""},
      {"Warn", Level::kWarning, ""},
      {"DEBUG", Level::kDebug, ""},
      {"warning", Level::kWarning, "warning"},
      {"", Level::kWarning, "-"},
      {"ERROR", Level::kWarning, "error"},
      {"trace", Level::kWarning, "trace"},
      {" info", Level::kWarning, " info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name: \"" + c.name + "\"");
    testing::ResetServiceLog();
    // Starts from a level other than the fallback, so a refused name has to set warning level
    // rather than leave the old one in place.
    SetLevel(Level::kDebug);
    ScopedCapture capture;
    FdCapture err(STDERR_FILENO);
    Init(nullptr, c.name);
    std::string console = err.Text();
    EXPECT_EQ(GetLevel(), c.want);
    if (c.lowered.empty()) {
      EXPECT_TRUE(capture.Entries().empty());
      EXPECT_EQ(console, "");
      continue;
    }
    std::string shown = c.lowered == "-" ? "" : c.lowered;
    std::string first =
        "unknown log level: " + shown + ", use default level: warn";
    auto entries = capture.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, Level::kWarning);
    EXPECT_EQ(entries[0].message, first);
    EXPECT_EQ(entries[1].level, Level::kWarning);
    EXPECT_EQ(entries[1].message, "support level is [debug,info,warn]");
    // Without a rotator the warnings go to the console.
    EXPECT_EQ(
        console,
        "level=warning msg=" + Quote(first) +
            "\nlevel=warning msg=\"support level is [debug,info,warn]\"\n");
  }
}

// The level check comes before both outputs: the capture and the console must agree on which
// entries exist. Trace is dropped at the four levels tried, debug included.
TEST_F(ServiceLog, LevelFilters) {
  struct Case {
    Level level;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {Level::kError, {"e"}},
      {Level::kWarning, {"e", "w"}},
      {Level::kInfo, {"e", "w", "i"}},
      {Level::kDebug, {"e", "w", "i", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(LevelName(c.level)));
    SetLevel(c.level);
    ScopedCapture capture;
    FdCapture err(STDERR_FILENO);
    Error("e");
    Warn("w");
    Info("i");
    Debug("d");
    Log(Level::kTrace, "t");
    std::string console = err.Text();
    EXPECT_EQ(capture.Messages(), c.written);
    std::string want;
    for (const auto& m : c.written) {
      // One-letter messages need no quotes in the console form, so they appear bare after msg=.
      want += "level=" +
              std::string(LevelName(m == "e"   ? Level::kError
                                    : m == "w" ? Level::kWarning
                                    : m == "i" ? Level::kInfo
                                               : Level::kDebug)) +
              " msg=" + m + "\n";
    }
    EXPECT_EQ(console, want);
  }
}

// Fields come out sorted by name, error before path, though they were passed the other way round.
// Values with a space are quoted and /healthz is not. The newline at the end of the first message
// is written as an escape, which keeps the entry on one line.
TEST_F(ServiceLog, ConsoleFormOnAFile) {
  InitDefaultLog();
  FdCapture err(STDERR_FILENO);
  Info("quorvane version: 1.0.0\n");
  Error("Failed to write healthz response to client",
        {{"path", std::string("/healthz")},
         {"error", ErrorValue{"broken pipe"}}});
  Debug("not at info");
  EXPECT_EQ(err.Text(),
            "level=info msg=\"quorvane version: 1.0.0\\n\"\n"
            "level=error msg=\"Failed to write healthz response to client\" "
            "error=\"broken pipe\" path=/healthz\n");
}

// A pseudo-terminal without output processing, so the bytes arrive as written.
class Pty {
 public:
  Pty() {
    struct termios raw {};
    ::cfmakeraw(&raw);
    // When no terminal can be opened both descriptors are -1, so ok() is false and the destructor
    // closes nothing.
    if (::openpty(&master_, &slave_, nullptr, &raw, nullptr) != 0)
      master_ = slave_ = -1;
  }
  ~Pty() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  bool ok() const { return master_ >= 0; }
  int slave() const { return slave_; }
  // Blocks until `want` bytes have come, since the slave side stays open and gives no end of file.
  // Ask only for as many bytes as are known to have been written.
  std::string Read(size_t want) {
    std::string out;
    char buf[512];
    while (out.size() < want) {
      ssize_t n = ::read(master_, buf, std::min(sizeof buf, want - out.size()));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(ServiceLog, ColouredOnATerminalDecidedOnce) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  InitDefaultLog();
  // The level and the field name are coloured. "abcd" is filled up to 44 columns with 40 spaces,
  // and two more stand before the field.
  const std::string want = "\x1b[36mINFO\x1b[0m abcd" + std::string(40, ' ') +
                           "  \x1b[36mn\x1b[0m=1\n";
  {
    // Standard error has to be the terminal when the first entry is written. It is put back before
    // any check, and the bytes wait in the terminal until Read.
    int saved = ::dup(STDERR_FILENO);
    ::dup2(pty.slave(), STDERR_FILENO);
    Info("abcd", {{"n", int64_t{1}}});
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
  EXPECT_EQ(pty.Read(want.size()), want);
  // Standard error is a file now, but the form was fixed at the first entry.
  FdCapture err(STDERR_FILENO);
  Info("abcd", {{"n", int64_t{1}}});
  EXPECT_EQ(err.Text(), want);
}

TEST_F(ServiceLog, SetupLogSwitchesToTheFile) {
  // POSIX zone strings count westward, so "CST-8" is eight hours east of UTC and the stamps must
  // end in +08:00.
  test::ScopedTz tz("CST-8");
  InitDefaultLog();
  FdCapture err(STDERR_FILENO);
  ASSERT_TRUE(setupLog(FileConfig("debug")).has_value());
  EXPECT_EQ(GetLevel(), Level::kDebug);
  // The entry below must stay directly under this statement, and the Debug call directly under
  // that, because the expected places are line and line + 1.
  const int line = __LINE__ + 1;
  Info("Server is running on 127.0.0.1:8080");
  Debug("Failed to write healthz response to client",
        {{"method", std::string("GET")}, {"error", ErrorValue{"broken pipe"}}});
  EXPECT_EQ(err.Text(), "") << "nothing more on the console";

  auto lines = SplitLines(LogText());
  ASSERT_EQ(lines.size(), 2u) << LogText();
  const std::string stamp =
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?\+08:00)";
  const std::string file = Escape(__FILE__);
  // A field is followed by one space, and one more space stands before the message. With no fields
  // that leaves two spaces after the colon; with one it gives "]: method=GET  Failed".
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\[INFO\] )" + stamp + "  \\[" + file + ":" +
                           std::to_string(line) +
                           "\\]:  Server is running on 127\\.0\\.0\\.1:8080")))
      << lines[0];
  // The whole line must match, so the error field passed to Debug does not appear in the file
  // form; only method does.
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(
          R"(\[DEBUG\] )" + stamp + "  \\[" + file + ":" +
          std::to_string(line + 1) +
          "\\]: method=GET  Failed to write healthz response to client")))
      << lines[1];
}

TEST_F(ServiceLog, UnknownLevelWarningsOpenTheFile) {
  InitDefaultLog();
  WriteFile(tmp_ / "exporter.log", "earlier run\n");
  ASSERT_TRUE(setupLog(FileConfig("warning")).has_value());
  EXPECT_EQ(GetLevel(), Level::kWarning);
  Info("dropped");
  Warn("kept");
  auto lines = SplitLines(LogText());
  // The old line is kept because the file is appended to. Two warnings about the level follow,
  // then "kept"; the info entry is below the fallback level.
  ASSERT_EQ(lines.size(), 4u) << LogText();
  EXPECT_EQ(lines[0], "earlier run");
  EXPECT_TRUE(lines[1].starts_with("[WARNING] ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(
      "unknown log level: warning, use default level: warn"));
  EXPECT_TRUE(lines[2].ends_with("]:  support level is [debug,info,warn]"))
      << lines[2];
  EXPECT_TRUE(lines[3].ends_with("]:  kept")) << lines[3];
}

TEST_F(ServiceLog, SetupLogSizes) {
  struct Case {
    std::string max_size;
    std::string failure;  // empty: accepted
  };
  // The limit is 2^63 - 1 bytes. 9EB is 9 * 10^18 and fits, 9.3EB does not, and 8EiB is 2^63, one
  // byte too many. 18446744073709551616 is 2^64 and already fails while being parsed.
  const Case cases[] = {
      {"10MB", ""},
      {"512", ""},
      {"9EB", ""},  // below 2^63
      {"10XB", "Parsing log size failed: unhandled size name: xb"},
      {"-5MB", "Parsing log size failed: parsing \"\": invalid syntax"},
      {"MB", "Parsing log size failed: parsing \"\": invalid syntax"},
      {"18446744073709551616",
       "Parsing log size failed: too large: 18446744073709551616"},
      {"9.3EB",
       "Parsing log size failed: max_size 9.3EB is too large for the log "
       "rotator "
       "(at most 9223372036854775807 bytes)"},
      {"8EiB",
       "Parsing log size failed: max_size 8EiB is too large for the log "
       "rotator "
       "(at most 9223372036854775807 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_size);
    testing::ResetServiceLog();
    InitDefaultLog();
    Config config = FileConfig("info");
    // The directory named after the size does not exist yet, so its presence afterwards tells
    // whether a rotator was made.
    config.LogPath = (tmp_ / c.max_size / "exporter.log").string();
    config.MaxSize = c.max_size;
    ScopedCapture capture;
    FdCapture err(STDERR_FILENO);
    auto r = setupLog(config);
    std::string console = err.Text();
    if (c.failure.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_TRUE(fs::is_directory(tmp_ / c.max_size));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.failure);
    auto entries = capture.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, Level::kError);
    EXPECT_EQ(entries[0].message, c.failure);
    EXPECT_EQ(console, "level=error msg=" + Quote(c.failure) + "\n");
    EXPECT_FALSE(fs::exists(tmp_ / c.max_size)) << "no rotator made";
    EXPECT_EQ(GetLevel(), Level::kInfo) << "the console log stays as it was";
  }
}

TEST_F(ServiceLog, FailedWriteLosesTheEntryAndRecovers) {
  fs::path blocker = tmp_ / "file";
  WriteFile(blocker, "in the way");
  Config config = FileConfig("info");
  config.LogPath = (blocker / "exporter.log").string();
  // A regular file stands where the directory should be, yet setup succeeds; the trouble only
  // shows when an entry is written.
  ASSERT_TRUE(setupLog(config).has_value());
  {
    FdCapture err(STDERR_FILENO);
    Info("lost");
    EXPECT_EQ(err.Text(), "Failed to write to log, stat " + config.LogPath +
                              ": not a directory\n");
  }
  // With the obstacle gone the next entry creates the directory and file itself. The lost entry is
  // not written later.
  fs::remove(blocker);
  FdCapture err(STDERR_FILENO);
  Info("kept");
  EXPECT_EQ(err.Text(), "");
  std::string text = ReadFile(config.LogPath);
  EXPECT_TRUE(text.ends_with("]:  kept\n")) << text;
  EXPECT_EQ(text.find("lost"), std::string::npos);
}

TEST_F(ServiceLog, LogOutput) {
  ASSERT_TRUE(setupLog(FileConfig("info")).has_value());
  FdCapture out(STDOUT_FILENO);
  // The text goes to standard output exactly as given, with no newline added, and to the log as an
  // info entry.
  LogOutput("Shutting down server...");
  EXPECT_EQ(out.Text(), "Shutting down server...");
  EXPECT_TRUE(LogText().starts_with("[INFO] ")) << LogText();
  EXPECT_TRUE(LogText().ends_with("]:  Shutting down server...\n"))
      << LogText();
}

TEST_F(ServiceLog, PrintfStyle) {
  SetLevel(Level::kInfo);
  ScopedCapture capture;
  FdCapture err(STDERR_FILENO);
  std::string name = "quorvane";
  Infof("{} version: {}\n", name, "1.0.0");
  Errorf("SetUp error: {}", 42);
  Warnf("plain");
  Debugf("dropped {}", 1);
  std::string console = err.Text();
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{"quorvane version: 1.0.0\n",
                                      "SetUp error: 42", "plain"}));
  EXPECT_EQ(capture.Entries()[1].level, Level::kError);
  EXPECT_EQ(console,
            "level=info msg=\"quorvane version: 1.0.0\\n\"\nlevel=error "
            "msg=\"SetUp error: 42\"\n"
            "level=warning msg=plain\n");
}

TEST_F(ServiceLog, PrintfStyleReportsItsCaller) {
  ASSERT_TRUE(setupLog(FileConfig("info")).has_value());
  // Infof must report this place, not its own; keep the call directly below.
  const int line = __LINE__ + 1;
  Infof("n={}", 7);
  EXPECT_TRUE(LogText().ends_with(std::string(__FILE__) + ":" +
                                  std::to_string(line) + "]:  n=7\n"))
      << LogText();
}

TEST_F(ServiceLog, RepeatedFieldNameKeepsTheLastValue) {
  ASSERT_TRUE(setupLog(FileConfig("info")).has_value());
  ScopedCapture capture;
  Info("m", {{"a", std::string("1")}, {"b", true}, {"a", std::string("2")}});
  EXPECT_TRUE(LogText().ends_with("]: a=2 b=true  m\n")) << LogText();
  ASSERT_EQ(capture.Entries().size(), 1u);
  // The second "a" replaces the first in its position, so two fields are left and a still comes
  // before b.
  EXPECT_EQ(capture.Entries()[0].fields.size(), 2u);
}

TEST_F(ServiceLog, ConcurrentEntriesStayWhole) {
  ASSERT_TRUE(setupLog(FileConfig("info")).has_value());
  constexpr int kThreads = 4, kLines = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        Info(fmt::format("thread {} line {}", t, i), {{"t", int64_t{t}}});
        // Sets the level it already has, at i = 0, 50, 100, 150 and 200, so level changes run
        // beside the writes without dropping a line.
        if (i % 50 == 0) SetLevel(Level::kInfo);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = SplitLines(LogText());
  // 4 threads with 250 entries make 1000 lines; a torn or lost entry changes the count or fails
  // the shape below.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex shape(
      R"(\[INFO\] \S+  \[.+:\d+\]: t=(\d) +thread (\d) line \d+)");
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
    // The thread number stands in the field and in the message; they would differ if two entries
    // were mixed.
    EXPECT_EQ(m[1], m[2]);
  }
}

TEST_F(ServiceLog, CaptureRecordsOnlyWhileAlive) {
  FdCapture err(STDERR_FILENO);
  Info("before");
  std::vector<std::string> seen;
  {
    ScopedCapture capture;
    Info("during", {{"k", int64_t{1}}});
    // Copied out because the capture ends with this block.
    seen = capture.Messages();
    ASSERT_EQ(capture.Entries().size(), 1u);
    EXPECT_EQ(capture.Entries()[0].fields[0].name, "k");
  }
  ScopedCapture later;
  EXPECT_TRUE(later.Entries().empty());
  EXPECT_EQ(seen, std::vector<std::string>{"during"});
  EXPECT_EQ(err.Text(), "level=info msg=before\nlevel=info msg=during k=1\n")
      << "captured entries still reach the output";
}

}  // namespace
}  // namespace quorvane::log
