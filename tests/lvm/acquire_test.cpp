/*
 * Runs the lvm acquisition from start to end against a shell script named lvm that stands first on
 * PATH. GetLvmReport lets /bin/bash run the command with its output sent to a new file in TMPDIR,
 * reads that file back through cat and decodes it. The tests take DecodeReport on the same text as
 * the reference and also check the error, standard output, the plain log and that no report file
 * is left behind. Settings made with Configure hold for the process and must be put back, whereas
 * an AcquisitionScope counts only for the thread that made it.
 */
#include "lvm/acquire.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "common/cancel.h"
#include "common/text.h"
#include "log/plain_log.h"
#include "lvm/command.h"
#include "lvm/decode.h"
#include "test_util.h"

namespace quorvane::lvm {
namespace {

namespace fs = std::filesystem;
using testing::Fixture;
using testing::Lines;
using testing::ListDir;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::WriteExecutable;

// Drops all newlines at the end, such as the one the scripts' echo adds after a path.
std::string Chomp(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A fake `lvm` first on PATH and a private TMPDIR. The fake finds this test's
// scratch directory in $QV_DIR.
class FakeLvm : public ::testing::Test {
 protected:
  // The real PATH stays behind the private directory, so the scripts still find readlink, stat and
  // cat. The process group is handed over for the script that kills its own group.
  FakeLvm()
      : bin_(dir_.path() / "bin"),
        tmp_(dir_.path() / "tmp"),
        path_env_("PATH", bin_.string() + ":" + std::getenv("PATH")),
        tmpdir_env_("TMPDIR", tmp_.string()),
        dir_env_("QV_DIR", dir_.str()),
        pgid_env_("QV_TEST_PGID", std::to_string(::getpgrp())) {
    fs::create_directories(bin_);
    fs::create_directories(tmp_);
  }

  // Writes the script over any earlier one, so a test can change lvm's behaviour between two runs.
  void Lvm(std::string_view script) { WriteExecutable(bin_ / "lvm", script); }

  // Runs one acquisition, capturing standard output and the plain log.
  Result<std::vector<LvmInfo>> Acquire(RecordKinds kept = RecordKinds::kAll) {
    // Both captures cover one run, and stdout_ and plain_ are overwritten by the next. GoogleTest
    // allows one capture of standard output at a time, so tests with several threads call
    // GetLvmReport directly.
    log::plain::ScopedCapture capture;
    ::testing::internal::CaptureStdout();
    auto result = GetLvmReport(kept);
    stdout_ = ::testing::internal::GetCapturedStdout();
    plain_ = Lines(capture);
    return result;
  }

  std::string Recorded(const std::string& name) const {
    return ReadFile(dir_.path() / name);
  }

  // The order of these members matters: bin_ and tmp_ are built from dir_, and the environment
  // values from all three.
  ScratchDir dir_;
  fs::path bin_, tmp_;
  ScopedEnv path_env_, tmpdir_env_, dir_env_, pgid_env_;
  std::string stdout_;
  std::vector<std::string> plain_;
};

TEST_F(FakeLvm, ReadsTheReportLvmWrote) {
  ScopedEnv fixture("QV_FIXTURE", std::string(QUORVANE_SOURCE_DIR) +
                                      "/tests/fixtures/lvm/fullreport.json");
  // A locale other than C, to show that lvm gets LC_ALL=C whatever this process has.
  ScopedEnv locale("LC_ALL", "fi_FI.UTF-8");
  // The link behind descriptor 1 names the report file, and the parent's command line is that of
  // the shell that started lvm.
  Lvm(R"SH(#!/bin/sh
printf '%s\n' "$*" > "$QV_DIR/args"
printf '%s\n' "${LC_ALL-unset}" > "$QV_DIR/lc_all"
tr '\0' '\n' < /proc/$PPID/cmdline > "$QV_DIR/shell_cmdline"
me=$(readlink /proc/$$/fd/1)
echo "$me" > "$QV_DIR/report_path"
stat -c %a "$me" > "$QV_DIR/report_mode"
echo "  WARNING: noise on standard error" >&2
cat "$QV_FIXTURE"
)SH");
  auto result = Acquire();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  auto want = DecodeReport(Fixture("fullreport.json"));
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(*result, want->Report);

  EXPECT_EQ(Recorded("args"),
            "fullreport --reportformat json --units b --nosuffix\n");
  EXPECT_EQ(Recorded("lc_all"), "C\n");
  const std::string report_path = Chomp(Recorded("report_path"));
  EXPECT_TRUE(std::regex_match(
      report_path,
      std::regex(tmp_.string() + "/quorvane-report-[A-Za-z0-9]{6}\\.json")))
      << report_path;
  EXPECT_EQ(Recorded("shell_cmdline"),
            "/bin/bash\n-c\nlvm fullreport --reportformat json --units b "
            "--nosuffix > '" +
                report_path + "'\n");
  // Only the owner may read or write the report file.
  EXPECT_EQ(Recorded("report_mode"), "600\n");

  EXPECT_TRUE(ListDir(tmp_).empty());
  EXPECT_EQ(stdout_, "");
  // The script wrote to standard error but exited with 0, and a run that succeeds reports none of
  // that.
  EXPECT_TRUE(plain_.empty());
}

// TMPDIR is outside input: whatever it holds, the shell sees one quoted word.
TEST_F(FakeLvm, ReadsAReportLargerThanAPipeChunk) {
  // Several MB of blank lines after the report: read back in one piece and
  // decoded, with nothing lost at the chunk or reservation edges.
  ScopedEnv fixture("QV_FIXTURE", std::string(QUORVANE_SOURCE_DIR) +
                                      "/tests/fixtures/lvm/fullreport.json");
  // JSON allows white space after the document, so 3000001 newlines add size without changing the
  // result. The odd count keeps the end away from round buffer sizes.
  Lvm(R"SH(#!/bin/sh
cat "$QV_FIXTURE"
head -c 3000001 /dev/zero | tr '\0' '\n'
)SH");
  auto result = Acquire();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  auto want = DecodeReport(Fixture("fullreport.json"));
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(*result, want->Report);
  EXPECT_TRUE(stdout_.empty());
  EXPECT_TRUE(ListDir(tmp_).empty());
}

TEST_F(FakeLvm, QuotesTheReportPathForTheShell) {
  // Unquoted, this name would end the word, run `exit 3` and `false`, and start a second command
  // at the semicolon.
  const fs::path odd = tmp_ / "it's \"a\" $(exit 3); `false` \\ dir";
  fs::create_directories(odd);
  ScopedEnv tmpdir("TMPDIR", odd.string());
  Lvm(R"SH(#!/bin/sh
me=$(readlink /proc/$$/fd/1)
echo "$me" > "$QV_DIR/report_path"
echo '{"report": [{"vg": [{"vg_uuid": "v"}]}]}'
)SH");
  auto result = Acquire();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(GetVgInfo(*result).at(0).Vg_uuid, "v");
  // The file lay in exactly this directory, so the shell took the name literally.
  EXPECT_EQ(fs::path(Chomp(Recorded("report_path"))).parent_path(), odd);
  EXPECT_TRUE(ListDir(odd).empty());
}

TEST_F(FakeLvm, FailedCommandIsAnErrorNotAnExit) {
  // The reason shows up twice, behind "lvm fullreport: " in the error and behind "cmd.Run() failed
  // with " in the plain log. Text from standard error is added after the exit status. In the
  // "killed" case field 5 of the stat file is the process group, and `kill -KILL 0` hits all of
  // that group; the report printed before it is not used.
  const struct {
    std::string name, script, reason;
  } cases[] = {
      {"exit status",
       "#!/bin/sh\necho 'Insufficient permissions' >&2\nexit 5\n",
       "exit status 5: Insufficient permissions"},
      // Never kill this test's own group, should the child not have its own.
      {"killed",
       "#!/bin/sh\n[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$QV_TEST_PGID\" ] "
       "&& exit 99\n"
       "echo '{\"report\": []}'\nkill -KILL 0\n",
       "signal: killed"},
      {"lvm missing", "",
       "exit status 127: /bin/bash: line 1: lvm: command not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // In the first round there is no file to remove, so the error code is ignored.
    fs::remove(bin_ / "lvm", ec);
    if (!c.script.empty()) Lvm(c.script);
    // For the missing program the path is cut down to the private directory and two system ones,
    // which leaves out an lvm installed in /usr/sbin.
    ScopedEnv path("PATH", c.script.empty() ? bin_.string() + ":/usr/bin:/bin"
                                            : std::string(std::getenv("PATH")));
    auto result = Acquire();
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().Text(), "lvm fullreport: " + c.reason);
    EXPECT_EQ(plain_,
              std::vector<std::string>{"cmd.Run() failed with " + c.reason});
    EXPECT_EQ(stdout_, "");
    EXPECT_TRUE(ListDir(tmp_).empty());
  }
}

TEST_F(FakeLvm, ReadBackFails) {
  // lvm "succeeds" but its report is gone before cat reads it.
  Lvm(R"SH(#!/bin/sh
me=$(readlink /proc/$$/fd/1)
echo "$me" > "$QV_DIR/report_path"
rm "$me"
)SH");
  auto result = Acquire();
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().Text(),
            "reading the lvm report back: exit status 1");
  const std::string report_path = Chomp(Recorded("report_path"));
  // A failed read-back is printed on standard output together with what cat said, and not in the
  // plain log. One of the two newlines at the end is cat's own.
  EXPECT_EQ(stdout_,
            "Error executing LVM command: exit status 1\nOutput: cat: " +
                report_path + ": No such file or directory\n\n");
  EXPECT_TRUE(plain_.empty());
  EXPECT_TRUE(ListDir(tmp_).empty());
}

TEST_F(FakeLvm, CatNotOnPath) {
  Lvm("#!/bin/sh\necho '{\"report\": []}'\n");
  // The fake still runs: bash is started by its full path and echo is built into sh. Only the
  // search for cat fails, before any process exists, so the output part is empty.
  ScopedEnv path("PATH", bin_.string());
  auto result = Acquire();
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().Text(),
            "reading the lvm report back: exec: \"cat\": executable file not "
            "found in $PATH");
  EXPECT_EQ(stdout_,
            "Error executing LVM command: exec: \"cat\": executable file not "
            "found in "
            "$PATH\nOutput: \n");
  EXPECT_TRUE(ListDir(tmp_).empty());
}

// lvm exits with 0 here, so the decoder is what refuses the report. The same text goes into the
// error and, behind "Error parsing JSON: ", to standard output.
TEST_F(FakeLvm, ReportThatIsNotJson) {
  const struct {
    std::string name, output, error;
  } cases[] = {
      {"text", "  No volume groups found\n",
       "decoding lvm report: The JSON document has an improper structure: "
       "missing or "
       "superfluous commas, braces, missing keys, etc."},
      {"empty", "", "decoding lvm report: unexpected end of JSON input"},
      {"truncated", "{\"report\": [{\"pv\": [",
       "decoding lvm report: unexpected end of JSON input"},
      {"wrong type", "{\"report\": [{\"pv\": [{\"pv_uuid\": 7}]}]}",
       "decoding lvm report: report[0].pv[0].pv_uuid: expected a string, got a "
       "number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text goes through a file so that its quotes need no escaping in the script.
    testing::WriteFile(dir_.path() / "output", c.output);
    Lvm("#!/bin/sh\ncat \"$QV_DIR/output\"\n");
    auto result = Acquire();
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().Text(), c.error);
    EXPECT_EQ(stdout_, "Error parsing JSON: " + c.error + "\n");
    EXPECT_TRUE(plain_.empty());
    EXPECT_TRUE(ListDir(tmp_).empty());
  }
}

// lvm and cat get standard input, output and error and nothing else of this
// process: no descriptor, no blocked or ignored signal. cat is found on PATH
// and run directly.
TEST_F(FakeLvm, ChildrenInheritNothingElse) {
  // One probe program plays both parts and leaves a record under the name it was called by,
  // probe.lvm or probe.cat.
  fs::create_symlink(QUORVANE_FD_PROBE, bin_ / "lvm");
  fs::create_symlink(QUORVANE_FD_PROBE, bin_ / "cat");
  ScopedEnv probe("QUORVANE_PROBE_OUT", (dir_.path() / "probe").string());
  const int leaked = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC
  // Blocked signals and ignored signals both survive exec, so the children would start with them
  // unless the spawning code resets them.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto old_hup = ::signal(SIGHUP, SIG_IGN);

  auto result = Acquire();

  ::signal(SIGHUP, old_hup);
  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(leaked);

  // The signal settings are already restored here, because a failing ASSERT leaves the test at
  // once.
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_TRUE(result->empty());
  for (const std::string name : {"lvm", "cat"}) {
    SCOPED_TRACE(name);
    const std::string record = Recorded("probe." + name);
    EXPECT_NE(record.find("fds: 0 1 2\n"), std::string::npos) << record;
    EXPECT_NE(record.find("sigblk: 0000000000000000\n"), std::string::npos)
        << record;
    // glibc's posix_spawn leaves its own two signals (32, 33) ignored in every
    // child; glibc installs its handlers for them whenever a program needs
    // them.
    std::smatch ign;
    ASSERT_TRUE(
        std::regex_search(record, ign, std::regex("sigign: ([0-9a-f]+)\n")));
    // Signal n is bit n - 1 of the mask. Signals 32 and 33 are bits 31 and 32, 0x80000000 +
    // 0x100000000 = 0x180000000, and are masked out; nothing else may be ignored.
    EXPECT_EQ(std::stoull(ign[1], nullptr, 16) & ~0x180000000ull, 0u) << record;
  }
  const std::string cat = Recorded("probe.cat");
  // This process is cat's parent, so no shell stands between them.
  EXPECT_NE(cat.find("ppid: " + std::to_string(::getpid()) + "\n"),
            std::string::npos)
      << cat;
  // cat leads a process group of its own.
  EXPECT_NE(cat.find("pgid_is_pid: yes\n"), std::string::npos) << cat;
  EXPECT_TRUE(std::regex_search(
      cat, std::regex("\nargs: " + tmp_.string() +
                      "/quorvane-report-[A-Za-z0-9]{6}\\.json\n")))
      << cat;
  EXPECT_NE(
      Recorded("probe.lvm")
          .find("args: fullreport --reportformat json --units b --nosuffix\n"),
      std::string::npos);
}

TEST_F(FakeLvm, ConcurrentAcquisitionsReadTheirOwnReports) {
  // Each lvm names its own report file in its report, after waiting until both
  // are running.
  Lvm(R"SH(#!/bin/sh
me=$(readlink /proc/$$/fd/1)
touch "$QV_DIR/started.$$"
i=0
while [ "$(ls "$QV_DIR" | grep -c '^started\.')" -lt 2 ] && [ $i -lt 1000 ]; do
  sleep 0.01; i=$((i+1))
done
printf '{"report": [{"pv": [{"pv_uuid": "%s"}]}]}' "$me"
)SH");
  // A result that no thread fills in counts as a failure, not as an empty report.
  Result<std::vector<LvmInfo>> a = Failure("never ran"),
                               b = Failure("never ran");
  // Of different kinds: runs of one kind never overlap.
  std::thread ta([&] { a = GetLvmReport(RecordKinds::kPv); });
  std::thread tb([&] { b = GetLvmReport(); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  auto pa = GetPvInfo(*a), pb = GetPvInfo(*b);
  ASSERT_EQ(pa.size(), 1u);
  ASSERT_EQ(pb.size(), 1u);
  // The uuid is the path of the file the report was written to; equal values would mean that both
  // callers read one file.
  EXPECT_NE(pa[0].Pv_uuid, pb[0].Pv_uuid);
  for (const auto& uuid : {pa[0].Pv_uuid, pb[0].Pv_uuid}) {
    EXPECT_EQ(fs::path(uuid).parent_path(), tmp_);
  }
  int started = 0;
  for (const auto& name : ListDir(dir_.path()))
    started += name.starts_with("started.");
  // Two processes were started, so neither caller was given the other's run.
  EXPECT_EQ(started, 2);
  EXPECT_TRUE(ListDir(tmp_).empty());
}

TEST_F(FakeLvm, AbortEndsAnAcquisitionInFlight) {
  // The pid is written to another name and then moved, so the test never reads half a number. exec
  // keeps that pid for sleep, the process that has to die.
  Lvm(R"SH(#!/bin/sh
echo $$ > "$QV_DIR/pid.tmp" && mv "$QV_DIR/pid.tmp" "$QV_DIR/pid"
exec sleep 60
)SH");
  Result<std::vector<LvmInfo>> result = Failure("never ran");
  log::plain::ScopedCapture capture;
  std::thread runner([&] { result = GetLvmReport(); });
  pid_t lvm = 0;
  for (int i = 0; i < 1000 && lvm == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fs::exists(dir_.path() / "pid")) lvm = std::stoi(Recorded("pid"));
  }
  // Counted before the abort, since the report file is removed when the run ends.
  const std::size_t files_while_running = ListDir(tmp_).size();
  AbortInFlight();
  // The thread is joined before the first ASSERT: returning with a joinable std::thread would end
  // the whole test program.
  runner.join();
  ASSERT_GT(lvm, 0) << "the fake lvm never started";
  EXPECT_EQ(files_while_running, 1u);
  ASSERT_TRUE(result.has_error());
  // The run ends through SIGTERM and is reported like any other failed command.
  EXPECT_EQ(result.error().Text(), "lvm fullreport: signal: terminated");
  EXPECT_EQ(Lines(capture), std::vector<std::string>{
                                "cmd.Run() failed with signal: terminated"});
  EXPECT_TRUE(ListDir(tmp_).empty());
  // The process may take a moment to disappear after the call has returned, so this polls for up
  // to 500 times 10 ms.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = testing::ProcessGone(lvm);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "lvm " << lvm << " survived";
}

TEST_F(FakeLvm, ReportDamagedByLvmIsRepairedOnce) {
  // A message line stands inside the array and a comma follows its last element. Dropping the one
  // and removing the other gives valid JSON, hence the counts 1 and 1 in the plain log.
  Lvm("#!/bin/sh\nprintf '{\"report\": [{\"lv\": [\\n"
      "  Ignoring supplied major 253 number.\\n"
      "{\"lv_uuid\": \"l\"},\\n]}]}\\n'\n");
  auto result = Acquire();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(GetLvInfo(*result).at(0).Lv_uuid, "l");
  EXPECT_EQ(plain_,
            std::vector<std::string>{
                "repaired lvm report: 1 lines dropped, 1 commas removed"});
  EXPECT_EQ(stdout_, "");

  // Damage of any other kind fails as it always did, with the first error.
  Lvm("#!/bin/sh\nprintf '{\"report\": [\\nwarning\\n}\\n'\n");
  auto broken = Acquire();
  ASSERT_TRUE(broken.has_error());
  EXPECT_TRUE(plain_.empty());
  EXPECT_EQ(stdout_, "Error parsing JSON: " + broken.error().Text() + "\n");
  EXPECT_TRUE(ListDir(tmp_).empty());
}

TEST_F(FakeLvm, ReportLargerThanTheLimitIsNeverReadWhole) {
  // A limit of 1024 bytes against a report of 5000. The setting holds for the process, so the
  // default returns before an ASSERT can leave the test.
  Configure({1024, false});
  Lvm("#!/bin/sh\nhead -c 5000 /dev/zero\n");
  auto result = Acquire();
  Configure({});
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().Text(), "lvm report larger than 1KiB");
  EXPECT_EQ(stdout_, "");
  EXPECT_TRUE(ListDir(tmp_).empty());
  // A larger unit is used only when the size is a whole number of it. 1500000 and 1536 are no
  // multiples of 1024 and stay in bytes; 1536 * 1024 is 1536KiB, since 1.5MiB would not be whole.
  EXPECT_EQ(FormatSize(1500000), "1500000B");
  EXPECT_EQ(FormatSize(3ull << 30), "3GiB");
  EXPECT_EQ(FormatSize(1536), "1536B");
  EXPECT_EQ(FormatSize(1536 * 1024), "1536KiB");
}

TEST_F(FakeLvm, RunsOfOneKindNeverOverlapAndWaitersMayLeave) {
  // Each run notes how many runs are alive beside it, then waits for "go"
  // (a minute at most, for a broken test).
  Lvm(R"SH(#!/bin/sh
touch "$QV_DIR/alive.$$"
ls "$QV_DIR" | grep -c '^alive\.' >> "$QV_DIR/seen"
i=0
while [ ! -e "$QV_DIR/go" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done
rm "$QV_DIR/alive.$$"
echo '{"report": []}'
)SH");
  // Polls up to a minute: a bound for a broken test.
  auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  Result<std::vector<LvmInfo>> a = Failure("never ran"),
                               b = Failure("never ran"),
                               c = Failure("never ran");
  std::stop_source leaves;
  std::thread ta([&] { a = GetLvmReport(RecordKinds::kLv); });
  EXPECT_TRUE(wait_for([&] {
    std::error_code ec;
    // For a missing file file_size returns the largest value and sets ec, so the size alone would
    // look like success.
    return fs::file_size(dir_.path() / "seen", ec) > 0 && !ec;
  }));
  std::thread tb([&] { b = GetLvmReport(RecordKinds::kLv); });
  std::thread tc([&] {
    // Ties the stop token to this thread's call only; the other waiter is not affected.
    CancelScope scope(leaves.get_token());
    c = GetLvmReport(RecordKinds::kLv);
  });
  // Both wait for the first run; one of them leaves while it still runs.
  EXPECT_TRUE(
      wait_for([] { return detail::WaitingForRun(RecordKinds::kLv) == 2; }));
  // "go" does not exist yet, so the first run is still going when this thread is joined. The
  // waiter leaves without the run having to end.
  leaves.request_stop();
  tc.join();
  // Lets the first run finish; the second then starts, finds "go" and ends at once.
  std::ofstream(dir_.path() / "go").put('\n');
  ta.join();
  tb.join();
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  ASSERT_TRUE(c.has_error());
  EXPECT_EQ(c.error().Text(), "lvm fullreport abandoned: nobody waits for it");
  // Two runs, each alone. The caller that left never started one.
  EXPECT_EQ(Recorded("seen"), "1\n1\n");
  EXPECT_TRUE(ListDir(tmp_).empty());
}

TEST_F(FakeLvm, DefaultReportSourceAcquires) {
  Lvm("#!/bin/sh\necho '{\"report\": [{\"lv\": [{\"lv_uuid\": \"l\"}]}]}'\n");
  // The source is a callable; lvm runs when it is called.
  ReportSource source = DefaultReportSource();
  auto result = source();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(GetLvInfo(*result).at(0).Lv_uuid, "l");
}

TEST_F(FakeLvm, KeepsOnlyTheAskedRecords) {
  ScopedEnv fixture("QV_FIXTURE", std::string(QUORVANE_SOURCE_DIR) +
                                      "/tests/fixtures/lvm/fullreport.json");
  Lvm("#!/bin/sh\ncat \"$QV_FIXTURE\"\n");
  auto full = DecodeReport(Fixture("fullreport.json"));
  ASSERT_TRUE(full.has_value());
  for (RecordKinds kept : {RecordKinds::kAll, RecordKinds::kNone,
                           RecordKinds::kPv, RecordKinds::kVg, RecordKinds::kLv,
                           RecordKinds::kPvSeg | RecordKinds::kVg}) {
    SCOPED_TRACE(static_cast<unsigned>(kept));
    auto result = Acquire(kept);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    // The expected value is cut down from a full decode, so a kept list must be the same as in a
    // run that keeps all kinds.
    EXPECT_EQ(*result, testing::KeepOnly(full->Report, kept));
    auto sourced = DefaultReportSource(kept)();
    ASSERT_TRUE(sourced.has_value()) << sourced.error().Text();
    EXPECT_EQ(*sourced, *result);
  }
  auto pvs = Acquire(RecordKinds::kPv);
  ASSERT_TRUE(pvs.has_value());
  // The fixture holds four PVs; the other lists must be empty although the report fills them.
  EXPECT_EQ(GetPvInfo(*pvs).size(), 4u);
  EXPECT_TRUE(GetVgInfo(*pvs).empty());
  EXPECT_TRUE(GetLvInfo(*pvs).empty());
  EXPECT_TRUE(GetPvSegInfo(*pvs).empty());

  // The lists it does not keep still fail it.
  testing::WriteFile(
      dir_.path() / "output",
      R"({"report": [{"pv": [{"pv_uuid": "p"}], "lv": [{"lv_uuid": 7}]}]})");
  Lvm("#!/bin/sh\ncat \"$QV_DIR/output\"\n");
  // The PV list is valid and the only one asked for, yet the wrong type in the LV list fails the
  // run: the choice of kinds does not loosen the checks.
  auto bad = Acquire(RecordKinds::kPv);
  ASSERT_TRUE(bad.has_error());
  EXPECT_EQ(bad.error().Text(),
            "decoding lvm report: report[0].lv[0].lv_uuid: expected a string, "
            "got a number");
  EXPECT_EQ(stdout_, "Error parsing JSON: " + bad.error().Text() + "\n");
}

TEST(AcquisitionScope, TheInnermostOfThisThreadIsCurrent) {
  EXPECT_EQ(AcquisitionScope::Current(), nullptr);
  {
    AcquisitionScope outer;
    EXPECT_EQ(AcquisitionScope::Current(), &outer);
    {
      AcquisitionScope inner;
      EXPECT_EQ(AcquisitionScope::Current(), &inner);
      // Starts out non-null, so the nullptr below can only come from the other thread, which has
      // no scope of its own.
      AcquisitionScope* elsewhere = &inner;
      std::thread([&] { elsewhere = AcquisitionScope::Current(); }).join();
      EXPECT_EQ(elsewhere, nullptr);
    }
    EXPECT_EQ(AcquisitionScope::Current(), &outer);
  }
  EXPECT_EQ(AcquisitionScope::Current(), nullptr);
}

// Each run of the fake lvm prints the next of report.1, report.2, ...
constexpr char kNumberedReports[] = R"SH(#!/bin/sh
n=$(cat "$QV_DIR/n" 2>/dev/null || echo 0)
n=$((n+1))
echo $n > "$QV_DIR/n"
cat "$QV_DIR/report.$n"
)SH";

// The acquisitions of a scope share its decoder: each must get its own report
// and nothing of the one before, whatever the one before was.
TEST_F(FakeLvm, AcquisitionsInOneScopeEachGetTheirOwnReport) {
  // 3000 PVs and a single string of 200000 characters, so that both the record lists and the text
  // grow large before smaller reports follow.
  std::string large = R"({"report": [{"pv": [)";
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) large += ", ";
    large += R"({"pv_uuid": "pv-)" + std::to_string(i) +
             R"(", "pv_size": "1.00g", "pv_name": "/dev/loop)" +
             std::to_string(i) + R"("})";
  }
  large +=
      R"(], "vg": [{"vg_uuid": ")" + std::string(200000, 'v') + R"("}]}]})";
  // Large, small and damaged reports take turns, so that leftovers of one would show in the next.
  const std::string reports[] = {
      large,
      Fixture("two_elements.json"),
      // The large report cut off inside a string, shorter than it was.
      large.substr(0, 5000),
      "",
      R"({"report": [{"pv": [{"pv_uuid": "small"}]}]})",
      large,
      Fixture("invalid_utf8.json"),
      R"({"report": [{"vg": [{"vg_uuid": "last"}]}]})",
  };
  for (std::size_t i = 0; i < std::size(reports); ++i) {
    testing::WriteFile(dir_.path() / ("report." + std::to_string(i + 1)),
                       reports[i]);
  }
  // The counter file is missing at first, so the first run prints report.1. The runs must follow
  // one another, as the script does not lock the counter.
  Lvm(kNumberedReports);

  AcquisitionScope scope;
  for (const std::string& report : reports) {
    SCOPED_TRACE(report.substr(0, 60));
    auto result = Acquire();
    EXPECT_EQ(AcquisitionScope::Current(), &scope);
    // Decoded without the scope's help, as an independent reference. When a report is damaged, the
    // error text has to match as well.
    auto want = DecodeReport(report);
    ASSERT_EQ(result.has_value(), want.has_value())
        << (result ? want.error().Text() : result.error().Text());
    if (want) {
      EXPECT_EQ(*result, want->Report);
    } else {
      EXPECT_EQ(result.error().Text(), want.error().Text());
    }
  }
  EXPECT_TRUE(ListDir(tmp_).empty());

  // The cut-off and empty reports did fail.
  EXPECT_FALSE(DecodeReport(reports[2]).has_value());
  EXPECT_FALSE(DecodeReport(reports[3]).has_value());
}

// Scrapes after a large report have their memory faulted in while lvm runs,
// as large as that report's: each still reads its own report, larger,
// smaller or the same.
TEST_F(FakeLvm, ScrapesAfterALargeReportReadTheirOwn) {
  auto large = [](int pvs, std::string_view name) {
    std::string report = R"({"report": [{"pv": [)";
    for (int i = 0; i < pvs; ++i) {
      if (i > 0) report += ", ";
      // Doubled braces are literal braces in a format string; the three single pairs take the name
      // and twice the number.
      report += fmt::format(
          R"({{"pv_uuid": "{}-{}", "pv_size": "1.00g", "pv_name": "/dev/loop{}"}})",
          name, i, i);
    }
    return report + "]}]}";
  };
  // After the first report come a larger one, a tiny one and two of the first one's size, so a
  // guess based on the last size is too small, too large and right in turn.
  const std::string reports[] = {
      large(80000, "a"),
      large(120000, "b"),
      R"({"report": [{"pv": [{"pv_uuid": "small"}]}]})",
      large(80000, "c"),
      large(80000, "d"),
  };
  // About 73 bytes a PV times 80000 is some 5.8 million, above 5 MiB (5242880). This fails if the
  // entries are ever made too short for the test to mean anything.
  ASSERT_GT(reports[0].size(), 5u << 20);
  for (std::size_t i = 0; i < std::size(reports); ++i) {
    testing::WriteFile(dir_.path() / ("report." + std::to_string(i + 1)),
                       reports[i]);
  }
  Lvm(kNumberedReports);

  for (const std::string& report : reports) {
    SCOPED_TRACE(report.substr(0, 60));
    // A new scope in each round, so what is carried from one report to the next must outlive a
    // scope.
    AcquisitionScope scrape;
    auto result = Acquire();
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    auto want = DecodeReport(report);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(*result, want->Report);
  }
  EXPECT_TRUE(ListDir(tmp_).empty());
}

// A report of many pipe reads whose last PV is named `last`.
std::string ManyPvs(std::string_view last, int count = 3000) {
  std::string report = R"({"report": [{"vg": [{"vg_uuid": "vg"}], "pv": [)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) report += ", ";
    // Only the last PV takes the given name. Two names of equal length therefore give reports of
    // equal size that differ just near the end.
    report += R"({"pv_uuid": ")" +
              (i + 1 == count ? std::string(last) : "pv-" + std::to_string(i)) +
              R"(", "pv_size": "1.00g", "pv_name": "/dev/loop)" +
              std::to_string(i) + R"("})";
  }
  report += R"(], "lv": [{"lv_uuid": "lv"}], "pvseg": [{"pv_uuid": "s"}]}]})";
  return report;
}

// A scope hands a run the records of the last report decoded only when the
// report is the same byte for byte, and each kind but the VGs only once:
// every run must get what decoding its own report would give.
TEST_F(FakeLvm, RunsOfOneScopeGetWhatTheirOwnReportSays) {
  using K = RecordKinds;
  const std::string base = ManyPvs("last");
  const std::string renamed = ManyPvs("lasT");  // same size, last chunk differs
  const std::string fewer = ManyPvs("last", 2999);
  // Lacks only the closing brace, so the damage shows at the very end.
  const std::string damaged = base.substr(0, base.size() - 1);
  // The reports are held by reference, so the strings above must live as long as this array. The
  // temporary `base + "\n"` does too, because its lifetime is extended to that of the array it
  // initializes.
  const struct {
    const std::string& report;
    RecordKinds kept;
  } runs[] = {
      // A scrape's four families.
      {base, K::kPv | K::kVg},
      {base, K::kVg},
      {base, K::kLv | K::kVg},
      {base, K::kPvSeg | K::kVg},
      // A kind already handed out, asked for again.
      {base, K::kPv},
      {base, K::kAll},
      // Reports that differ late, end early or run on.
      {renamed, K::kPv},
      {base, K::kPv},
      {fewer, K::kPv},
      {base, K::kPv},
      {base + "\n", K::kPv},
      // The same damaged report fails each time, and the one after it is read.
      {damaged, K::kVg},
      {damaged, K::kVg},
      {base, K::kVg},
      {base, K::kPv | K::kVg},
  };
  for (std::size_t i = 0; i < std::size(runs); ++i) {
    testing::WriteFile(dir_.path() / ("report." + std::to_string(i + 1)),
                       runs[i].report);
  }
  Lvm(kNumberedReports);

  // Every run's records are kept to the end: they view their report, which
  // the runs after them must neither write over nor free.
  std::vector<std::optional<std::vector<LvmInfo>>> kept(std::size(runs));
  {
    // The scope ends before the final comparison, so the records must stay valid without it and
    // not only across later runs.
    AcquisitionScope scope;
    for (std::size_t i = 0; i < std::size(runs); ++i) {
      SCOPED_TRACE(i);
      auto result = Acquire(runs[i].kept);
      auto want = DecodeReport(runs[i].report);
      ASSERT_EQ(result.has_value(), want.has_value())
          << (result ? want.error().Text() : result.error().Text());
      if (want) {
        EXPECT_EQ(*result, testing::KeepOnly(want->Report, runs[i].kept));
        EXPECT_EQ(stdout_, "");
        // Moved only after the comparison above; the damaged runs leave their slot empty and are
        // skipped below.
        kept[i] = std::move(*result);
      } else {
        EXPECT_EQ(result.error().Text(), want.error().Text());
        EXPECT_EQ(stdout_, "Error parsing JSON: " + want.error().Text() + "\n");
      }
    }
  }
  for (std::size_t i = 0; i < std::size(runs); ++i) {
    SCOPED_TRACE(i);
    if (!kept[i]) continue;
    auto want = DecodeReport(runs[i].report);
    ASSERT_TRUE(want.has_value());
    // The second comparison finds records that were right when handed out and were overwritten
    // later.
    EXPECT_EQ(*kept[i], testing::KeepOnly(want->Report, runs[i].kept));
  }
  EXPECT_TRUE(ListDir(tmp_).empty());
}

// A scope made for some kinds builds only those: every run in it gets their
// lists as its own report gives them and the other lists empty, and a report
// damaged in a list nobody reads fails as it would with every kind.
TEST_F(FakeLvm, AScopeBuildsOnlyTheKindsItsRunsRead) {
  using K = RecordKinds;
  const std::string base = ManyPvs("last");
  const std::string other = ManyPvs("other");
  std::string damaged = base;
  // The 18 characters of `"pv_size": "1.00g"` in the first PV become a number. The report stays
  // valid JSON but has a wrong type in a list this scope does not build.
  damaged.replace(damaged.find(R"("pv_size": "1.00g")"), 18,
                  R"("pv_size": 1.00)");
  const struct {
    const std::string& report;
    RecordKinds kept;
  } runs[] = {
      {base, K::kVg},          {base, K::kLv | K::kVg},
      {base, K::kPv | K::kVg},  // a kind the scope was not made for
      {base, K::kAll},         {other, K::kAll},
      {damaged, K::kVg},       {base, K::kVg},
  };
  for (std::size_t i = 0; i < std::size(runs); ++i) {
    testing::WriteFile(dir_.path() / ("report." + std::to_string(i + 1)),
                       runs[i].report);
  }
  Lvm(kNumberedReports);

  // What a run gets is the overlap of its own kinds and these. Asking for PVs and VGs gives the
  // VGs alone; asking for all gives VGs and LVs.
  const RecordKinds reads = K::kVg | K::kLv;
  AcquisitionScope scope(reads);
  for (std::size_t i = 0; i < std::size(runs); ++i) {
    SCOPED_TRACE(i);
    auto result = Acquire(runs[i].kept);
    auto want = DecodeReport(runs[i].report);
    ASSERT_EQ(result.has_value(), want.has_value())
        << (result ? want.error().Text() : result.error().Text());
    if (want) {
      EXPECT_EQ(*result, testing::KeepOnly(want->Report, runs[i].kept & reads));
    } else {
      EXPECT_EQ(result.error().Text(), want.error().Text());
    }
  }
  // Makes sure that the damaged report took the failure branch.
  ASSERT_FALSE(DecodeReport(damaged).has_value());
  EXPECT_TRUE(ListDir(tmp_).empty());
}

// A read-back that fails after a report was decoded shows what cat said, not
// the report before it.
TEST_F(FakeLvm, FailedReadBackInAScopeShowsItsOwnOutput) {
  testing::WriteFile(dir_.path() / "report", ManyPvs("last"));
  // The file "gone" switches the script from printing the report to deleting its own output file.
  Lvm(R"SH(#!/bin/sh
if [ -e "$QV_DIR/gone" ]; then
  me=$(readlink /proc/$$/fd/1)
  echo "$me" > "$QV_DIR/report_path"
  rm "$me"
else
  cat "$QV_DIR/report"
fi
)SH");
  AcquisitionScope scope;
  ASSERT_TRUE(Acquire().has_value());

  testing::WriteFile(dir_.path() / "gone", "");
  auto gone = Acquire();
  ASSERT_TRUE(gone.has_error());
  // The scope has just read a large report; none of it may appear after "Output: ".
  EXPECT_EQ(stdout_,
            "Error executing LVM command: exit status 1\nOutput: cat: " +
                Chomp(Recorded("report_path")) +
                ": No such file or directory\n\n");

  fs::remove(dir_.path() / "gone");
  ASSERT_TRUE(Acquire().has_value());
  // Kept so that the report script can be put back after the one that runs without cat.
  const std::string script = ReadFile(bin_ / "lvm");
  Lvm("#!/bin/sh\necho '{\"report\": []}'\n");
  {
    ScopedEnv path("PATH", bin_.string());
    ASSERT_TRUE(Acquire().has_error());
    EXPECT_EQ(stdout_,
              "Error executing LVM command: exec: \"cat\": executable file "
              "not found in $PATH\nOutput: \n");
  }
  Lvm(script);
  // After both kinds of failed read-back the same scope must still give the full list, down to its
  // last PV.
  auto again = Acquire(RecordKinds::kPv);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(GetPvInfo(*again).back().Pv_uuid, "last");
}

TEST_F(FakeLvm, AcquisitionUsesTheScopeOfItsOwnThread) {
  testing::WriteFile(dir_.path() / "report.1",
                     R"({"report": [{"pv": [{"pv_uuid": "one"}]}]})");
  testing::WriteFile(dir_.path() / "report.2",
                     R"({"report": [{"pv": [{"pv_uuid": "two"}]}]})");
  testing::WriteFile(dir_.path() / "report.3",
                     R"({"report": [{"pv": [{"pv_uuid": "three"}]}]})");
  Lvm(kNumberedReports);

  AcquisitionScope outer;
  {
    AcquisitionScope inner;
    auto one = Acquire();
    ASSERT_TRUE(one.has_value()) << one.error().Text();
    // The numbered reports show which run a result came from: "one" belongs to the inner scope,
    // "two" to the outer, "three" to no scope.
    EXPECT_EQ(GetPvInfo(*one).at(0).Pv_uuid, "one");
    EXPECT_EQ(AcquisitionScope::Current(), &inner);
  }
  EXPECT_EQ(AcquisitionScope::Current(), &outer);
  auto two = Acquire();
  ASSERT_TRUE(two.has_value()) << two.error().Text();
  EXPECT_EQ(GetPvInfo(*two).at(0).Pv_uuid, "two");

  // Another thread acquires without this thread's scope.
  Result<std::vector<LvmInfo>> three = Failure("never ran");
  // The thread is joined at once, so only one run is active and the counter stays in step.
  std::thread([&] { three = GetLvmReport(); }).join();
  ASSERT_TRUE(three.has_value()) << three.error().Text();
  EXPECT_EQ(GetPvInfo(*three).at(0).Pv_uuid, "three");
  EXPECT_EQ(AcquisitionScope::Current(), &outer);
}

TEST(TempDir, FromTmpdirElseTmp) {
  {
    ScopedEnv tmpdir("TMPDIR", "/var/tmp");
    EXPECT_EQ(detail::TempDir(), "/var/tmp");
  }
  {
    // An empty TMPDIR counts as unset.
    ScopedEnv tmpdir("TMPDIR", "");
    EXPECT_EQ(detail::TempDir(), "/tmp");
  }
  ScopedEnv tmpdir("TMPDIR", std::nullopt);
  EXPECT_EQ(detail::TempDir(), "/tmp");
}

TEST(TempDir, UnusableTmpdirIsAnError) {
  ScratchDir dir;
  testing::WriteFile(dir.path() / "file", "");
  // TMPDIR is a regular file, so no report file can be made in it. The call fails at that step,
  // and the test needs no fake lvm.
  ScopedEnv tmpdir("TMPDIR", (dir.path() / "file").string());
  log::plain::ScopedCapture capture;
  auto result = GetLvmReport();
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().Text(),
            "creating the lvm report file: not a directory");
}

// The configured command for one test; the default again afterwards.
class ScopedLvmCommand {
 public:
  explicit ScopedLvmCommand(std::string_view words) {
    // Starts from the current settings and changes the command alone. The destructor sets all of
    // them to the default, not to what was there before, so this is not meant for nesting.
    AcquisitionSettings settings = CurrentSettings();
    settings.command = std::string(words);
    Configure(settings);
  }
  ~ScopedLvmCommand() { Configure({}); }
  // A second copy would reset the command while the first is still in use.
  ScopedLvmCommand(const ScopedLvmCommand&) = delete;
  ScopedLvmCommand& operator=(const ScopedLvmCommand&) = delete;
};

// Words are split at spaces, tabs and newlines. A word of harmless characters stays bare, any
// other is put in single quotes, and a single quote inside becomes '\''. So `lvm';touch` turns
// into `'lvm'\'';touch'`. With no words at all the command is lvm.
TEST(ReportCommandLine, EachWordOneShellWord) {
  const struct {
    std::string words, head;
  } cases[] = {
      {"lvm", "lvm "},
      {"", "lvm "},
      {" \t\n ", "lvm "},
      {"sudo -n /usr/sbin/lvm", "sudo -n /usr/sbin/lvm "},
      {"\t sudo\t\t-n  lvm \n", "sudo -n lvm "},
      {"/opt/lvm-2.03/lvm --config=a,b@c%d+e:f",
       "/opt/lvm-2.03/lvm --config=a,b@c%d+e:f "},
      {"lvm';touch x;'", R"('lvm'\'';touch' 'x;'\''' )"},
      {"$(x) `y` \"z\" a|b a&b a>b ~ * ? [a] {a} # \\",
       R"('$(x)' '`y`' '"z"' 'a|b' 'a&b' 'a>b' '~' '*' '?' '[a]' '{a}' '#' '\' )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // The path is quoted too, and its own quote is escaped in the same way.
    const std::string line = detail::ReportCommandLine(c.words, "/t/r's.json");
    EXPECT_TRUE(line.starts_with(c.head + "fullreport ")) << line;
    EXPECT_TRUE(line.ends_with(R"( > '/t/r'\''s.json')")) << line;
  }
}

// Whatever the configured words hold, the shell passes each one on as one
// argument: no quote, substitution, separator or redirect in them acts.
TEST_F(FakeLvm, ConfiguredWordsReachTheCommandUnchanged) {
  // Exists only if the shell ran one of the touch commands hidden in the words.
  const fs::path marker = dir_.path() / "touched";
  WriteExecutable(bin_ / "report-maker", R"SH(#!/bin/bash
printf '%s\n' "$@" > "$QV_DIR/args"
echo '{"report": [{"vg": [{"vg_uuid": "v"}]}]}'
)SH");
  // Some neighbours form a command only together, such as "$(touch" and the marker with ")". Words
  // left unquoted would join up again in the shell.
  const std::vector<std::string> words = {
      (bin_ / "report-maker").string(),
      "-n",
      "it's",
      "\"a\"",
      "$(touch",
      marker.string() + ")",
      "`touch",
      marker.string() + "`",
      ";touch",
      marker.string() + ";",
      "|&>x",
      "$HOME",
      "*",
      "\\",
  };
  std::string configured = "  ";
  // Two spaces and a tab take turns as separators; none of them may reach the program.
  for (std::size_t i = 0; i < words.size(); ++i)
    configured += words[i] + (i % 2 ? "\t" : "  ");
  ScopedLvmCommand command(configured);
  auto result = Acquire();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(GetVgInfo(*result).at(0).Vg_uuid, "v");
  std::vector<std::string> args;
  std::istringstream in(Recorded("args"));
  // No word contains a newline, so one line is one argument.
  for (std::string l; std::getline(in, l);) args.push_back(l);
  // The words after the program, then the report arguments.
  const std::size_t n = words.size() - 1;
  ASSERT_GT(args.size(), n);
  // The program's own name is not among its arguments, so the comparison starts at the second
  // word. Of 14 words 13 come first, and "fullreport" is at index 13.
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + n),
            std::vector<std::string>(words.begin() + 1, words.end()));
  EXPECT_EQ(args.at(n), "fullreport");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(ListDir(tmp_).empty());
}

// A word is never split again: a program whose name holds a quote is looked
// for under exactly that name.
TEST_F(FakeLvm, ConfiguredProgramIsOneWord) {
  Lvm("#!/bin/sh\necho '{\"report\": []}'\n");
  // A working lvm is on PATH, so a run that succeeded would mean the quote had been lost. Exit
  // status 127 is the shell's "command not found".
  ScopedLvmCommand command("lvm'");
  auto result = Acquire();
  ASSERT_TRUE(result.has_error());
  EXPECT_TRUE(
      result.error().Text().starts_with("lvm fullreport: exit status 127"))
      << result.error().Text();
}

TEST_F(FakeLvm, BlankCommandRunsLvm) {
  Lvm("#!/bin/sh\necho ran > \"$QV_DIR/ran\"\necho '{\"report\": []}'\n");
  // Nothing but white space holds no words, and the default program is run instead of an empty
  // command.
  ScopedLvmCommand command(" \t ");
  auto result = Acquire();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(Recorded("ran"), "ran\n");
}

// Text without special characters is quoted as well, and the empty string becomes '' so that it
// still counts as an argument.
TEST(ShellQuote, OneWordWhateverTheText) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"/tmp/a.json", "'/tmp/a.json'"},
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"$(x) `y` \"z\" \\ \n", "'$(x) `y` \"z\" \\ \n'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string quoted = ShellQuote(c.in);
    EXPECT_EQ(quoted, c.want);
    // The shell gives the text back unchanged.
    auto echoed = run_cmd("printf '%s' " + quoted);
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(*echoed, c.in);
  }
}

}  // namespace
}  // namespace quorvane::lvm
