/*
 * Drives a rotator made by NewFileRotator against real files in a temporary directory and checks
 * what is left on disk, the reported size and the error texts. A write first decides whether the
 * present file is too big or too old; if so, the numbered copies move up by one, the base file
 * becomes copy 1 and the line starts a new file. Failures come back as the result of Write, and
 * the same rotator is used again afterwards to show that it recovers once the cause is gone.
 * Sizes, ages and limits are chosen so that one trigger acts at a time.
 */
#include "log/file_rotator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "test_util.h"

namespace quorvane::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Far above what the tests using it write, so size does not cause a rotation there.
constexpr int64_t kTenMB = 10000000;
// Files made during a test are seconds old, so with this limit age matters only where SetAge has
// moved the times back.
constexpr Duration kWeek = 168h;

// The umask belongs to the whole process, so it has to be put back at the end of the scope or
// later tests would create files with the wrong modes.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, so one call both sets the new value and saves the old one.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Keeps the permission bits and drops the file type bits. If stat fails, the check is recorded but
// the test goes on, and the zeroed struct makes the result 0.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Moves access and modification time back by the given age. The ASSERT inside leaves only this
// helper, so a caller carries on after a failure here.
void SetAge(const fs::path& p, std::chrono::seconds age) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Name -> content of the log file and its copies in `dir`.
std::map<std::string, std::string> Files(const fs::path& dir) {
  // Comparing the whole map also catches files that should not be there, such as a copy too many.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out[e.path().filename().string()] = ReadFile(e.path());
  }
  return out;
}

TEST(FileRotator, MakesMissingDirectoryWhenMade) {
  TempDir tmp;
  // With the mask at 0 the modes seen are the ones the rotator asks for. Under a mask of 022 a
  // request for 0777 would also end up as 0755 and go unnoticed.
  ScopedUmask mask(0);
  fs::path log = tmp / "a/b/exporter.log";
  auto r = NewFileRotator(log.string(), kTenMB, kWeek);
  ASSERT_TRUE(fs::is_directory(tmp / "a/b"));
  EXPECT_EQ(Mode(tmp / "a"), 0755);
  EXPECT_EQ(Mode(tmp / "a/b"), 0755);
  EXPECT_FALSE(fs::exists(log)) << "no file before the first line";
  ASSERT_TRUE(r->Write("x\n").has_value());
  EXPECT_EQ(ReadFile(log), "x\n");
}

TEST(FileRotator, NewFileIs0640BeforeTheUmask) {
  struct Case {
    mode_t mask;
    mode_t want;
  };
  // The mask only clears bits: 0640 has none of the bits in 022 and stays as it is, while 077
  // removes the group's read bit and leaves 0600.
  for (const Case& c : {Case{0, 0640}, Case{022, 0640}, Case{077, 0600}}) {
    SCOPED_TRACE(c.mask);
    TempDir tmp;
    // Declared after the directory so that it ends first: the old mask is back before the
    // directory is cleaned up.
    ScopedUmask mask(c.mask);
    auto r = NewFileRotator((tmp / "x.log").string(), kTenMB, kWeek);
    ASSERT_TRUE(r->Write("x\n").has_value());
    EXPECT_EQ(Mode(tmp / "x.log"), c.want);
  }
}

TEST(FileRotator, ExistingFileIsAppendedToAndCounted) {
  TempDir tmp;
  fs::path log = tmp / "exporter.log";
  const std::string old(3000000, 'o');
  WriteFile(log, old);
  auto r = NewFileRotator(log.string(), kTenMB, kWeek);
  auto n = r->Write("line\n");
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // The result is the number of bytes in this line, not the size of the file.
  EXPECT_EQ(*n, 5u);
  // The count starts from the bytes already on disk: 3000000 + 5 gives 3000005, and the next line
  // brings it to 3000010. Starting from 0 would let a restarted program run past the limit.
  EXPECT_EQ(r->Size(), 3000005);
  ASSERT_TRUE(r->Write("more\n").has_value());
  EXPECT_EQ(r->Size(), 3000010);
  EXPECT_EQ(ReadFile(log), old + "line\nmore\n");
  EXPECT_FALSE(fs::exists(tmp / "exporter.log.1"));
}

// The size before the write is compared with the limit of 10, and the length of the new line plays
// no part. So 9 and 10 still take "first\n", becoming 15 and 16, while 11 rotates at once.
TEST(FileRotator, SizeLimitIsStrict) {
  struct Case {
    std::string name;
    int64_t existing;  // bytes in the file before the first write
    bool rotates_first;
  };
  const Case cases[] = {
      {"below", 9, false},
      {"exactly_max", 10, false},
      {"one_more", 11, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path log = tmp / "exporter.log";
    const std::string old(static_cast<size_t>(c.existing), 'o');
    WriteFile(log, old);
    auto r = NewFileRotator(log.string(), 10, kWeek);
    ASSERT_TRUE(r->Write("first\n").has_value());
    if (c.rotates_first) {
      EXPECT_EQ(Files(tmp.path()),
                (std::map<std::string, std::string>{{"exporter.log", "first\n"},
                                                    {"exporter.log.1", old}}));
    } else {
      // The line that takes the file past the limit still goes into it; the
      // next one starts the new file.
      EXPECT_EQ(Files(tmp.path()), (std::map<std::string, std::string>{
                                       {"exporter.log", old + "first\n"}}));
      ASSERT_TRUE(r->Write("second\n").has_value());
      EXPECT_EQ(Files(tmp.path()), (std::map<std::string, std::string>{
                                       {"exporter.log", "second\n"},
                                       {"exporter.log.1", old + "first\n"}}));
    }
  }
}

// The counts seen before the four writes are 0, 4, 8 and 12. Only 12 is more than 8, so just the
// last line moves to a new file and leaves a size of 4.
TEST(FileRotator, CountReachesLimitExactlyThenRotatesOnlyPastIt) {
  TempDir tmp;
  fs::path log = tmp / "exporter.log";
  auto r = NewFileRotator(log.string(), 8, kWeek);
  for (const char* line : {"abc\n", "def\n", "ghi\n", "jkl\n"}) {
    ASSERT_TRUE(r->Write(line).has_value());
  }
  // 8 bytes after two lines is not over the limit; 12 after three is.
  EXPECT_EQ(Files(tmp.path()), (std::map<std::string, std::string>{
                                   {"exporter.log", "jkl\n"},
                                   {"exporter.log.1", "abc\ndef\nghi\n"}}));
  EXPECT_EQ(r->Size(), 4);
}

// A new file holds 0 bytes, which is not over 0, so it still takes its line; after that the file
// is over the limit. Of seven lines the newest is in the base file, 6 to 3 are in copies 1 to 4,
// and the oldest two are gone.
TEST(FileRotator, LimitZeroGivesOneLinePerFile) {
  TempDir tmp;
  fs::path log = tmp / "exporter.log";
  auto r = NewFileRotator(log.string(), 0, kWeek);
  for (const char* line : {"1\n", "2\n", "3\n", "4\n", "5\n", "6\n", "7\n"}) {
    ASSERT_TRUE(r->Write(line).has_value());
  }
  EXPECT_EQ(Files(tmp.path()),
            (std::map<std::string, std::string>{{"exporter.log", "7\n"},
                                                {"exporter.log.1", "6\n"},
                                                {"exporter.log.2", "5\n"},
                                                {"exporter.log.3", "4\n"},
                                                {"exporter.log.4", "3\n"}}));
}

// The age of a file that was there before the rotator counts from its modification time, so a
// restart does not make an old log young again.
TEST(FileRotator, AgeFromModificationTime) {
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool rotates;
  };
  const Case cases[] = {
      {"eight_days", 8 * 24h, true},
      {"six_days", 6 * 24h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path log = tmp / "exporter.log";
    WriteFile(log, "old\n");
    // Has to follow WriteFile, since writing sets the modification time to now.
    SetAge(log, c.age);
    auto r = NewFileRotator(log.string(), kTenMB, kWeek);
    ASSERT_TRUE(r->Write("new\n").has_value());
    if (c.rotates) {
      EXPECT_EQ(Files(tmp.path()),
                (std::map<std::string, std::string>{
                    {"exporter.log", "new\n"}, {"exporter.log.1", "old\n"}}));
    } else {
      EXPECT_EQ(
          Files(tmp.path()),
          (std::map<std::string, std::string>{{"exporter.log", "old\nnew\n"}}));
    }
  }
}

TEST(FileRotator, CopiesShiftUp) {
  struct Case {
    std::string name;
    std::set<int> present;
    std::map<std::string, std::string> want;
  };
  // Copy 4 is deleted, each other copy n becomes n + 1, and the base file becomes copy 1. Gaps are
  // not closed: with 1 and 3 present, the result has 2 and 4 but no 3.
  const Case cases[] = {
      {"none", {}, {{"exporter.log", "line\n"}, {"exporter.log.1", "base"}}},
      {"one_and_two",
       {1, 2},
       {{"exporter.log", "line\n"},
        {"exporter.log.1", "base"},
        {"exporter.log.2", "copy1"},
        {"exporter.log.3", "copy2"}}},
      {"one_to_four",
       {1, 2, 3, 4},
       {{"exporter.log", "line\n"},
        {"exporter.log.1", "base"},
        {"exporter.log.2", "copy1"},
        {"exporter.log.3", "copy2"},
        {"exporter.log.4", "copy3"}}},
      {"one_and_three_gap_moves_up",
       {1, 3},
       {{"exporter.log", "line\n"},
        {"exporter.log.1", "base"},
        {"exporter.log.2", "copy1"},
        {"exporter.log.4", "copy3"}}},
      {"four_alone_deleted",
       {4},
       {{"exporter.log", "line\n"}, {"exporter.log.1", "base"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path log = tmp / "exporter.log";
    WriteFile(log, "base");
    for (int n : c.present)
      WriteFile(tmp / ("exporter.log." + std::to_string(n)),
                "copy" + std::to_string(n));
    auto r =
        NewFileRotator(log.string(), 1, kWeek);  // "base" is over the limit
    ASSERT_TRUE(r->Write("line\n").has_value());
    EXPECT_EQ(Files(tmp.path()), c.want);
  }
}

// Making the rotator succeeds even though its directory cannot be made; the error shows up in
// Write. The second round shows that a failed write leaves nothing behind that would change the
// next error.
TEST(FileRotator, DirectoryPartIsAFile) {
  TempDir tmp;
  fs::path blocker = tmp / "file";
  WriteFile(blocker, "in the way");
  fs::path log = blocker / "exporter.log";
  auto r = NewFileRotator(log.string(), kTenMB, kWeek);
  for (int i = 0; i < 2; ++i) {
    auto w = r->Write("lost\n");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Text(), "stat " + log.string() + ": not a directory");
  }
  // Once the file is gone the directory is made on the next line.
  fs::remove(blocker);
  auto w = r->Write("kept\n");
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  EXPECT_EQ(ReadFile(log), "kept\n");
  // Only "kept\n" is counted; the two lost lines added nothing.
  EXPECT_EQ(r->Size(), 5);
}

// Deleting copy 4 comes before the renames. When it fails the rotation stops there, so no copy is
// overwritten and the base file keeps its name.
TEST(FileRotator, FailedRotationDropsLinesUntilCauseIsGone) {
  TempDir tmp;
  fs::path log = tmp / "exporter.log";
  WriteFile(log, "base");
  // A copy 4 that cannot be deleted: a directory with something in it.
  fs::create_directories(tmp / "exporter.log.4/inside");
  auto r = NewFileRotator(log.string(), 1, kWeek);
  for (int i = 0; i < 2; ++i) {
    auto w = r->Write("lost\n");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Text(), "remove " + (tmp / "exporter.log.4").string() +
                                    ": directory not empty");
  }
  // The lost lines were not added to the file that is over the limit either.
  EXPECT_EQ(ReadFile(log), "base");
  fs::remove_all(tmp / "exporter.log.4");
  auto w = r->Write("kept\n");
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  EXPECT_EQ(Files(tmp.path()),
            (std::map<std::string, std::string>{{"exporter.log", "kept\n"},
                                                {"exporter.log.1", "base"}}));
}

// Five counted bytes are over the limit of 3, so the second write tries to rotate and finds no
// file to rename. That line is lost, but the next one opens a new file. With the old count kept,
// "x\n" and "y\n" would not end up together; counted afresh, the size before "y\n" is 2.
TEST(FileRotator, BaseFileVanishedBeforeRename) {
  TempDir tmp;
  fs::path log = tmp / "exporter.log";
  auto r = NewFileRotator(log.string(), 3, kWeek);
  ASSERT_TRUE(r->Write("abcd\n").has_value());
  fs::remove(log);  // e.g. removed by hand; the rotator still counts 5 bytes
  auto w = r->Write("lost\n");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "rename " + log.string() + " " + log.string() +
                                  ".1: no such file or directory");
  ASSERT_TRUE(r->Write("x\n").has_value());
  ASSERT_TRUE(r->Write("y\n").has_value());
  // The new file starts its own count: no extra rotation of a fresh file.
  EXPECT_EQ(Files(tmp.path()),
            (std::map<std::string, std::string>{{"exporter.log", "x\ny\n"}}));
}

// The open does not follow a link at the log path, so the target keeps its content, as the two
// reads of real.log check.
TEST(FileRotator, SymlinkIsRefusedAndTheNextLineReopens) {
  TempDir tmp;
  fs::path log = tmp / "exporter.log";
  WriteFile(tmp / "real.log", "before\n");
  fs::create_symlink(tmp / "real.log", log);
  auto r = NewFileRotator(log.string(), kTenMB, kWeek);
  auto w = r->Write("lost\n");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(),
            "open " + log.string() + ": too many levels of symbolic links");
  EXPECT_EQ(ReadFile(tmp / "real.log"), "before\n");
  // The refused open must not take over the size of the link's target.
  EXPECT_EQ(r->Size(), 0);
  // The link gone, the next line makes the file of its own.
  fs::remove(log);
  ASSERT_TRUE(r->Write("kept\n").has_value());
  EXPECT_EQ(ReadFile(log), "kept\n");
  EXPECT_FALSE(fs::is_symlink(log));
  EXPECT_EQ(ReadFile(tmp / "real.log"), "before\n");
}

// Here the failure comes from open, whereas a file in place of a parent directory is already
// reported by stat.
TEST(FileRotator, PathIsADirectory) {
  TempDir tmp;
  auto r = NewFileRotator(tmp.path().string(), kTenMB, kWeek);
  auto w = r->Write("x\n");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(),
            "open " + tmp.path().string() + ": is a directory");
}

// Close can be called before the first write and twice in a row. A later write opens the file
// again, appends to it and takes the 2 bytes on disk into its count, giving 4.
TEST(FileRotator, CloseThenWriteAgain) {
  TempDir tmp;
  fs::path log = tmp / "exporter.log";
  auto r = NewFileRotator(log.string(), kTenMB, kWeek);
  EXPECT_TRUE(r->Close().has_value()) << "nothing open yet";
  ASSERT_TRUE(r->Write("a\n").has_value());
  EXPECT_TRUE(r->Close().has_value());
  EXPECT_TRUE(r->Close().has_value());
  ASSERT_TRUE(r->Write("b\n").has_value());
  EXPECT_EQ(ReadFile(log), "a\nb\n");
  EXPECT_EQ(r->Size(), 4);
}

TEST(FileRotator, KeepsAtMostFourCopies) {
  // The constant counts the base file as well, so 5 means four numbered copies.
  EXPECT_EQ(keepFiles, 5);
  TempDir tmp;
  auto r = NewFileRotator((tmp / "exporter.log").string(), 0, kWeek);
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(r->Write(std::to_string(i) + "\n").has_value());
  EXPECT_EQ(Files(tmp.path()).size(), 5u);
  // With one line per file the base holds 19 and copy n holds 19 - n, so copy 4 holds 15.
  EXPECT_EQ(ReadFile(tmp / "exporter.log.4"), "15\n");
}

}  // namespace
}  // namespace quorvane::log
