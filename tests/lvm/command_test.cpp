/*
 * Runs real shells and small programs through run_cmd, RunShell and detail::Run, then checks what
 * comes back: the output, the error text, the log line and which processes are still alive. The
 * stopping tests share one pattern: a runner thread starts a command, the command writes its pid
 * to a file, the test thread polls that file, asks for the stop and joins before it reads the
 * result. Many tests change state of the whole process, such as the environment, working
 * directory, umask, limits or signal handling, so they depend on putting it back. The text helpers
 * for exit wording, messages and PATH are checked with plain tables that start no process.
 */
#include "lvm/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "common/cancel.h"
#include "log/plain_log.h"
#include "test_util.h"

namespace quorvane::lvm {
namespace {

using testing::Lines;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::WriteExecutable;

// The probe's record as key -> value.
std::map<std::string, std::string> ReadProbe(
    const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    // A line without a colon is stored under itself as both key and value, because npos + 1 wraps
    // to 0 and substr then takes the whole line. When a key repeats, the last line wins.
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    out[line.substr(0, colon)] = value;
  }
  return out;
}

// The ignored signals from a SigIgn mask, leaving out glibc's own two (32 and
// 33): its posix_spawn sets them to "ignore" in every child, and glibc installs
// its handlers for them whenever a program needs them.
unsigned long long IgnoredSignals(const std::string& mask) {
  // Signal n is bit n - 1 of the mask, so 32 and 33 are bits 31 and 32, together 0x180000000. An
  // empty mask, which is what a key absent from the probe's record yields, makes stoull throw
  // instead of passing as "nothing ignored".
  return std::stoull(mask, nullptr, 16) & ~0x180000000ull;
}

// Signal state and a descriptor that a careless spawn would hand on.
class LeakyParent {
 public:
  LeakyParent() {
    leaked_fd_ =
        ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    // The mask belongs to the calling thread, so the command has to be started from the thread
    // that built this object for the blocked signals to be at stake.
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    // An ignored signal stays ignored across exec, unlike a handler, which exec resets to the
    // default. That makes SIG_IGN the setting that can reach the child.
    old_usr2_ = ::signal(SIGUSR2, SIG_IGN);
    old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
  }
  ~LeakyParent() {
    ::close(leaked_fd_);
    // Setting the whole old mask, rather than unblocking the two signals, keeps one of them
    // blocked if it already was before the constructor ran.
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::signal(SIGUSR2, old_usr2_);
    ::signal(SIGPIPE, old_pipe_);
  }
  int leaked_fd() const { return leaked_fd_; }

 private:
  int leaked_fd_;
  sigset_t old_mask_;
  sighandler_t old_usr2_, old_pipe_;
};

TEST(RunCmd, ReturnsCombinedOutput) {
  log::plain::ScopedCapture capture;
  auto out = run_cmd("echo out; echo err >&2; printf 'no end'");
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // Both streams arrive in the order they were written, and the text is returned as it is: the
  // last line gets no newline added.
  EXPECT_EQ(*out, "out\nerr\nno end");
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(RunCmd, KeepsTheLastBytesOfLargeOutputWhileTheChildRuns) {
  // Far more than a pipe holds: a runner that waits before reading hangs here.
  auto out = run_cmd("head -c 5000000 /dev/zero | tr '\\0' a; echo done >&2");
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // The command writes 5,000,005 bytes, 5,000,000 letters and "done\n", and the result must be
  // exactly the tail size. The "done\n" check below shows that it is the front that was dropped.
  ASSERT_EQ(out->size(), detail::kTailBytes);
  EXPECT_EQ(out->substr(0, 3), "aaa");
  EXPECT_EQ(out->substr(out->size() - 5), "done\n");
}

TEST(Run, FillsWhatTheCallerReservedBeforeGrowing) {
  ScratchDir dir;
  const auto file = dir.path() / "report.json";
  std::string content;
  // Running numbers make each part of the content different, so a block that is lost, repeated or
  // misplaced while the buffer grows shows up in the comparison.
  for (int i = 0; content.size() < 3'000'000; ++i)
    content += std::to_string(i) + ",";
  testing::WriteFile(file, content);

  // A reader learns of the end of the file from a read that returns 0, and such a read needs at
  // least one free byte. Hence size + 1 is the smallest reserve that can stay in place, while a
  // reserve of exactly the size is full before the end has been seen.
  const struct {
    std::string name;
    std::size_t reserve;  // 0: none
    bool stays;           // the first block holds it all
  } cases[] = {
      {"room for the file and its end", content.size() + 1, true},
      {"a generous margin", content.size() + 4096, true},
      {"no room to see the end", content.size(), false},
      {"smaller than the file", content.size() / 3, false},
      {"nothing reserved", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PaddedBytes output;
    // The address of the reserved block is kept to compare with the final one; an unchanged
    // address and capacity mean the bytes were read straight into the caller's block.
    const char* first = c.reserve ? output.Reserve(c.reserve) : nullptr;
    detail::InFlight flight;
    auto run = detail::Run(flight, {"/bin/cat", {"cat", file.string()}, false},
                           output);
    ASSERT_TRUE(run.has_value()) << run.error().Text();
    EXPECT_TRUE(run->exited && run->code == 0);
    EXPECT_EQ(output.view(), content);
    // Only the cases with enough room say anything about the block. For the others the content
    // alone is checked, since growing may or may not move the data.
    if (c.stays) {
      EXPECT_EQ(output.data(), first);
      EXPECT_EQ(output.capacity(), c.reserve);
    }
  }
}

TEST(RunCmd, FailuresAreLoggedAndReturned) {
  // The reason is the exit status or signal, followed by ": " and the command's output if there
  // was some. "false" prints nothing, so its reason ends after the number. In the kill cases $$ is
  // the shell itself, so the signal ends the direct child and not a program under it.
  const struct {
    std::string name, command, reason;
  } cases[] = {
      {"exit status", "echo about to fail; exit 5",
       "exit status 5: about to fail"},
      {"exit status 1", "false", "exit status 1"},
      {"killed", "kill -KILL $$", "signal: killed"},
      {"terminated", "kill -TERM $$", "signal: terminated"},
      {"interrupted", "kill -INT $$", "signal: interrupt"},
      {"command not found", "/nonexistent/quorvane-lvm",
       "exit status 127: /bin/bash: line 1: /nonexistent/quorvane-lvm: No "
       "such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::plain::ScopedCapture capture;
    auto out = run_cmd(c.command);
    ASSERT_TRUE(out.has_error());
    EXPECT_EQ(out.error().Text(), c.reason);
    // capture.Lines() keeps the newline of the log line; the Lines(capture) helper used in other
    // tests compares without it.
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{
                                   "cmd.Run() failed with " + c.reason + "\n"});
  }
}

TEST(RunCmd, ShellThatCannotStart) {
  ScratchDir dir;
  // The literal is split because a hex escape takes in every hex digit that follows, and the E of
  // ELF is one. The file is executable, so the start gets past the permission check and fails on
  // the format.
  WriteExecutable(dir.path() / "not-a-program",
                  "\x7f"
                  "ELF garbage");
  const struct {
    std::string shell, reason;
  } cases[] = {
      {"/nonexistent/bash",
       "fork/exec /nonexistent/bash: no such file or directory"},
      {dir.str(), "fork/exec " + dir.str() + ": permission denied"},
      {(dir.path() / "not-a-program").string(),
       "fork/exec " + (dir.path() / "not-a-program").string() +
           ": exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    log::plain::ScopedCapture capture;
    detail::InFlight flight;
    // RunShell takes the shell's path as an argument, which lets a start fail here without
    // touching the shell that run_cmd uses. These failures come from the start itself, so the text
    // names fork/exec and has no exit status.
    auto out = detail::RunShell(c.shell, "true", flight);
    ASSERT_TRUE(out.has_error());
    EXPECT_EQ(out.error().Text(), c.reason);
    EXPECT_EQ(Lines(capture),
              std::vector<std::string>{"cmd.Run() failed with " + c.reason});
  }
}

TEST(RunCmd, SetsTheCLocaleAndKeepsTheRest) {
  ScopedEnv lc_all("LC_ALL", "fi_FI.UTF-8");
  ScopedEnv lang("LANG", "fr_FR.UTF-8");
  ScopedEnv mark("QUORVANE_MARK", "kept");
  // The grep counts the LC_ALL entries in the child's environment: 1 means the old value was
  // replaced, not left beside a second entry.
  auto out = run_cmd(
      "echo \"$LC_ALL|$LANG|$QUORVANE_MARK\"; env | grep -c '^LC_ALL='");
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "C|fr_FR.UTF-8|kept\n1\n");
}

// The shell runs in a process group of its own, with nothing of this process's
// descriptors or signal state.
TEST(RunCmd, ChildInheritsOnlyTheStandardStreams) {
  ScratchDir dir;
  LeakyParent parent;
  // If the leaked descriptor were 0, 1 or 2, the "0 1 2" comparison below could not tell a leak
  // from a standard stream.
  ASSERT_GT(parent.leaked_fd(), 2);
  ScopedEnv out("QUORVANE_PROBE_OUT", (dir.path() / "probe").string());
  // exec replaces the shell with the probe in the same process, so what the probe reports about
  // its pid, group, descriptors and signals is what the spawned child was given.
  auto r = run_cmd(std::string("exec -a lvm ") + QUORVANE_FD_PROBE);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto probe = ReadProbe(dir.path() / "probe.lvm");
  EXPECT_EQ(probe["fds"], "0 1 2");
  // The parent has SIGUSR1 and SIGTERM blocked at this moment, so an inherited mask would not be
  // all zeros. A child with SIGTERM blocked could not be stopped gently.
  EXPECT_EQ(probe["sigblk"], "0000000000000000");
  EXPECT_EQ(IgnoredSignals(probe["sigign"]), 0u) << probe["sigign"];
  EXPECT_EQ(probe["pgid_is_pid"], "yes");
  EXPECT_EQ(probe["lc_all"], "C");
  // Standard input is /dev/null, not this process's.
  auto in = run_cmd("readlink /proc/self/fd/0");
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(*in, "/dev/null\n");
}

TEST(ExitText, GoWording) {
  // The braces hold exited, the code and the core dump flag. The code is an exit status when
  // exited is true and a signal number otherwise. A signal without a wording of its own falls back
  // to its number, as 40 does.
  const struct {
    detail::Exit exit;
    std::string text;
  } cases[] = {
      {{true, 0, false}, "exit status 0"},
      {{true, 255, false}, "exit status 255"},
      {{false, SIGKILL, false}, "signal: killed"},
      {{false, SIGTERM, false}, "signal: terminated"},
      {{false, SIGINT, false}, "signal: interrupt"},
      {{false, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
      {{false, SIGABRT, false}, "signal: aborted"},
      {{false, SIGPIPE, false}, "signal: broken pipe"},
      {{false, SIGSYS, false}, "signal: bad system call"},
      {{false, 40, false}, "signal: signal 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detail::ExitText(c.exit), c.text);
  }
}

TEST(LookPath, SearchesAbsoluteDirectoriesOnly) {
  ScratchDir dir;
  // Each name tests one rule. "tool" is a directory in bin1 and a program in bin2, so the search
  // must go on past bin1. "plain" is not executable in bin2 and is a program only in the working
  // directory, and "local" exists only there.
  auto bin1 = dir.path() / "bin1", bin2 = dir.path() / "bin2",
       cwd = dir.path() / "cwd";
  std::filesystem::create_directories(bin1 /
                                      "tool");  // a directory is no program
  std::filesystem::create_directories(bin2);
  std::filesystem::create_directories(cwd);
  testing::WriteFile(bin2 / "plain", "not executable");
  WriteExecutable(bin2 / "tool", "#!/bin/sh\n");
  WriteExecutable(cwd / "plain", "#!/bin/sh\n");
  WriteExecutable(cwd / "local", "#!/bin/sh\n");

  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd);
  // The empty entry and "." both mean the working directory, and "cwd" is a relative name; all
  // three must be skipped. The slash after bin2 must not show up doubled in the path found.
  ScopedEnv path("PATH", ":.:cwd:" + bin1.string() + ":" + bin2.string() + "/");
  auto tool = detail::LookPath("tool");
  auto plain = detail::LookPath("plain");
  auto local = detail::LookPath("local");
  // The directory is restored before the first ASSERT, because a failed ASSERT returns from the
  // test at once and would leave later tests in the scratch directory.
  std::filesystem::current_path(old_cwd);

  ASSERT_TRUE(tool.has_value()) << tool.error().Text();
  EXPECT_EQ(*tool, (bin2 / "tool").string());
  ASSERT_TRUE(plain.has_error());
  EXPECT_EQ(plain.error().Text(),
            "exec: \"plain\": executable file not found in $PATH");
  ASSERT_TRUE(local.has_error());
  EXPECT_EQ(local.error().Text(),
            "exec: \"local\": executable file not found in $PATH");

  // With PATH unset there is no built-in default to fall back on: even cat is not found.
  ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_TRUE(detail::LookPath("cat").has_error());
}

TEST(AbortInFlight, EndsRunningChildrenAndTheirGroups) {
  ScratchDir dir;
  const auto pid_file = dir.path() / "pid";
  log::plain::ScopedCapture capture;
  Result<std::string> result = Failure("never ran");
  // The shell's child writes its pid and waits; only a signal to the whole
  // group ends it.
  std::thread runner([&] {
    // The trailing echo keeps bash from replacing itself with its last command, so the inner sh is
    // a true grandchild. Its exec then turns it into sleep under the same pid that $$ wrote.
    result = run_cmd("sh -c 'echo $$ > " + pid_file.string() +
                     "; exec sleep 60'; echo");
  });
  pid_t sleeper = 0;
  for (int i = 0; i < 1000 && sleeper == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::error_code ec;
    const auto size = std::filesystem::file_size(pid_file, ec);
    // The redirection creates the file before echo fills it, so an existing file may still be
    // empty; the size is checked before the number is parsed. The loop gives up after about 10
    // seconds.
    if (!ec && size > 0) sleeper = std::stoi(ReadFile(pid_file));
  }
  AbortInFlight();
  // The join comes before the ASSERTs: returning with a joinable thread would terminate the
  // program. It also makes the runner's write to result visible here.
  runner.join();
  ASSERT_GT(sleeper, 0) << "the child never started";
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().Text(), "signal: terminated");
  EXPECT_EQ(Lines(capture), std::vector<std::string>{
                                "cmd.Run() failed with signal: terminated"});
  // The grandchild got the signal too (it is gone once init has reaped it).
  bool gone = false;
  // The grandchild is reaped by another process, at a time this test does not control, so its end
  // is polled for up to about 5 seconds.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = testing::ProcessGone(sleeper);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "sleep " << sleeper << " survived";

  // Later commands are not affected.
  auto after = run_cmd("echo fine");
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(*after, "fine\n");
}

TEST(AbortInFlight, StopsWhatHasNotStartedAndOwnsTheFileOnce) {
  ScratchDir dir;
  const auto report = dir.path() / "report.json";
  testing::WriteFile(report, "{}");
  AbortInFlight();  // nothing in flight: nothing happens

  detail::InFlight flight;
  flight.SetReportFile(report.string());
  // The flight was created after the first abort, so this shows that an abort marks only what is
  // in flight at that moment.
  EXPECT_FALSE(flight.Aborted());
  AbortInFlight();
  EXPECT_TRUE(flight.Aborted());
  // The abort itself removes the report file, and that uses up the flight's claim on the name. The
  // RemoveReportFile call further down therefore has nothing left to delete.
  EXPECT_FALSE(std::filesystem::exists(report));

  // No new child for an aborted acquisition.
  PaddedBytes output;
  auto run = detail::Run(flight, {"/bin/echo", {"echo", "hi"}, false}, output);
  ASSERT_TRUE(run.has_error());
  EXPECT_EQ(run.error().Text(), "acquisition aborted: the service is stopping");
  EXPECT_TRUE(output.empty());

  // The name may belong to another acquisition's file by now: left alone.
  testing::WriteFile(report, "someone else's");
  flight.RemoveReportFile();
  EXPECT_TRUE(std::filesystem::exists(report));
}

TEST(InFlight, RemovesItsReportFileOnce) {
  ScratchDir dir;
  const auto report = dir.path() / "report.json";
  testing::WriteFile(report, "{}");
  detail::InFlight flight;
  flight.SetReportFile(report.string());
  flight.RemoveReportFile();
  EXPECT_FALSE(std::filesystem::exists(report));
  // The second file stands for one that somebody else made under the same name; a flight that kept
  // its claim would delete it.
  testing::WriteFile(report, "new");
  flight.RemoveReportFile();
  EXPECT_TRUE(std::filesystem::exists(report));
}

TEST(CommandMessage, LastNonEmptyLinesTrimmedJoinedAndBounded) {
  const std::string long_line(600, 'x');
  const std::string lines_700 = [] {
    std::string out;
    for (int i = 0; i < 70; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
  }();
  // The cut keeps the front of an overlong line and respects characters: 511 bytes of y and a
  // two-byte letter make 513, and cutting at 512 would split the letter, so 511 remain. In the
  // ill-formed case 0xFF and the lone 0xC3 each become the three bytes of U+FFFD. The \r before a
  // newline is trimmed as a blank, while one inside a line is escaped.
  const struct {
    std::string name, output, message;
  } cases[] = {
      {"nothing", "", ""},
      {"blanks only", "  \n\t\n\n", ""},
      {"one line", "  Volume group \"vg0\" not found  \n",
       "Volume group \"vg0\" not found"},
      {"several, blank ones left out", "first\n\n  second\r\n\nthird",
       "first / second / third"},
      {"the last lines that fit", lines_700,
       [] {
         std::string out;
         for (int i = 0; i < 70; ++i) {
           if (!out.empty()) out += " / ";
           out += "line " + std::to_string(i);
         }
         while (out.size() > 512) out.erase(0, out.find(" / ") + 3);
         return out;
       }()},
      {"a last line too long alone", "short\n" + long_line,
       std::string(512, 'x')},
      {"cut at a character boundary", std::string(511, 'y') + "\xC3\xA9",
       std::string(511, 'y')},
      {"ill-formed UTF-8", "bad \xFF\xC3 byte",
       "bad \xEF\xBF\xBD\xEF\xBF\xBD byte"},
      {"control characters escaped", "\x1b[31mred\x1b[0m\tok\rnow\x7f.",
       "\\x1b[31mred\\x1b[0m\\tok\\rnow\\x7f."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = detail::CommandMessage(c.output);
    EXPECT_EQ(message, c.message);
    // Replacing and escaping lengthen the text, one bad byte becoming three, so the bound has to
    // hold for the finished message and not just for the raw output.
    EXPECT_LE(message.size(), detail::kMessageBytes);
  }
}

TEST(CleanPath, KeepsOnlyAbsoluteDirectories) {
  // Dropped here are ".", the empty entry between the two colons, the relative "bin" and the empty
  // entry after the last colon. The order of the rest is kept.
  EXPECT_EQ(detail::CleanPath(".:/usr/bin::bin:/sbin:"), "/usr/bin:/sbin");
  EXPECT_EQ(detail::CleanPath(""), "");
  EXPECT_EQ(detail::CleanPath("/bin"), "/bin");
}

TEST(RunCmd, ChildrenStartClean) {
  // The service raises its open-files limit and may run with a loose umask
  // and a PATH that names its working directory.
  rlimit start{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
  rlimit raised = start;
  // The soft limit may not pass the hard one. If both are equal to begin with, nothing is raised
  // and the limit check proves nothing, which is why the failure text says whether it was raised.
  raised.rlim_cur = std::min<rlim_t>(start.rlim_max, start.rlim_cur + 100);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  const mode_t old_mask = ::umask(022);
  ScratchDir dir;
  // The working directory holds an lvm that would be found if "." or the empty entry stayed in the
  // child's PATH. The "none" expected below also needs /usr/bin and /bin to hold no lvm.
  WriteExecutable(dir.path() / "lvm", "#!/bin/sh\necho planted\n");
  ScopedEnv path("PATH", ".::" + std::string("/usr/bin:/bin"));
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto out =
      run_cmd("ulimit -Sn; umask; echo \"$PATH\"; command -v lvm || echo none");
  // Directory, umask and limit are put back before the result is examined, so a failed command
  // does not leave them changed for the tests that follow.
  std::filesystem::current_path(cwd);
  ::umask(old_mask);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start), 0);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  const bool raised_something = raised.rlim_cur != start.rlim_cur;
  // The child must see the limit from before the raise, a umask of 0077 in place of the parent's
  // 022, and a PATH with only the absolute directories.
  EXPECT_EQ(*out,
            std::to_string(start.rlim_cur) + "\n0077\n/usr/bin:/bin\nnone\n")
      << "limit raised: " << raised_something;
}

// A child that ignores SIGTERM, in the background of its shell, so that only a
// signal to the whole group reaches it.
constexpr const char* kStubborn =
    "trap '' TERM; echo $$ > \"$QV_PID\"; sleep 30 & wait; sleep 30";

TEST(Run, StoppedWhenNobodyWaitsAnyMore) {
  for (const bool stubborn : {false, true}) {
    SCOPED_TRACE(stubborn ? "ignores SIGTERM" : "ends on SIGTERM");
    ScratchDir dir;
    const auto pid_file = dir.path() / "pid";
    ScopedEnv pid_env("QV_PID", pid_file.string());
    std::stop_source waiters;
    Result<detail::Exit> run = Failure("never ran");
    std::string tail;
    std::thread runner([&] {
      // The scope is opened inside the runner thread, around the call to Run, and the test thread
      // holds the stop_source. Its request_stop is the only thing that ends the run early.
      CancelScope scope(waiters.get_token());
      detail::InFlight flight;
      // The Output has no buffer for the full output and no limit, only a string for the tail.
      run = detail::Run(
          flight,
          {"/bin/bash",
           {"bash", "-c",
            stubborn ? kStubborn : "echo $$ > \"$QV_PID\"; exec sleep 30"},
           false},
          detail::Output{nullptr, 0, &tail});
    });
    pid_t child = 0;
    for (int i = 0; i < 1000 && child == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::error_code ec;
      // On an error file_size returns the largest value, which is above 0, so the error code has
      // to be tested too. The call stands first because it is what sets ec.
      if (std::filesystem::file_size(pid_file, ec) > 0 && !ec)
        child = std::stoi(ReadFile(pid_file));
    }
    ASSERT_GT(child, 0);
    const auto asked = std::chrono::steady_clock::now();
    waiters.request_stop();
    runner.join();
    const auto took = std::chrono::steady_clock::now() - asked;
    // Being stopped is not an error of Run: it returns an Exit with abandoned set, and the code is
    // the signal that ended the child.
    ASSERT_TRUE(run.has_value()) << run.error().Text();
    EXPECT_TRUE(run->abandoned);
    EXPECT_FALSE(run->exited);
    EXPECT_EQ(run->code, stubborn ? SIGKILL : SIGTERM);
    // SIGKILL only after the grace: the signal above tells which ended it.
    if (stubborn) {
      EXPECT_GE(took, std::chrono::milliseconds(1900));
    }
    // Well before the child's own 30 s, with slack for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(15));
    // Reaped: no zombie is left under this process.
    EXPECT_TRUE(testing::ProcessGone(child));
  }
}

// The shell ends at once on SIGTERM; the process beside it in its group
// passes the signal on as sudo does, which takes it a moment, or misses the
// first SIGTERM, as sudo does while it runs as root to check its policy.
TEST(Run, AStoppedGroupKeepsTheGraceAfterItsChildHasGone) {
  struct Case {
    const char* name;
    const char* relay;
  };
  // Both relays write their pid only after their first trap is set, so the stop cannot reach them
  // unprepared. The first needs 0.3 seconds to finish once signalled. The second discards SIGTERM
  // for half a second, and an ignored signal is not kept for later, so it finishes only if SIGTERM
  // is sent again within the grace.
  const Case cases[] = {
      {"takes a moment",
       "trap 'trap \"\" TERM; sleep 0.3; echo done > \"$QV_MARK\"; exit 0' "
       "TERM\n"
       "echo $$ > \"$QV_PID\"\n"
       "sleep 30 &\n"
       "wait\n"},
      {"misses the first SIGTERM",
       "trap '' TERM\n"
       "echo $$ > \"$QV_PID\"\n"
       "sleep 0.5\n"
       "trap 'echo done > \"$QV_MARK\"; exit 0' TERM\n"
       "sleep 30 &\n"
       "wait\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto pid_file = dir.path() / "pid";
    const auto passed_on = dir.path() / "passed-on";
    const auto relay_script = dir.path() / "relay";
    WriteExecutable(relay_script, std::string("#!/bin/sh\n") + c.relay);
    ScopedEnv pid_env("QV_PID", pid_file.string());
    ScopedEnv mark_env("QV_MARK", passed_on.string());
    std::stop_source waiters;
    Result<detail::Exit> run = Failure("never ran");
    std::string tail;
    std::thread runner([&] {
      CancelScope scope(waiters.get_token());
      detail::InFlight flight;
      run =
          detail::Run(flight,
                      {"/bin/bash",
                       {"bash", "-c", "'" + relay_script.string() + "' & wait"},
                       false},
                      detail::Output{nullptr, 0, &tail});
    });
    pid_t relay = 0;
    for (int i = 0; i < 1000 && relay == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::error_code ec;
      if (std::filesystem::file_size(pid_file, ec) > 0 && !ec)
        relay = std::stoi(ReadFile(pid_file));
    }
    ASSERT_GT(relay, 0);
    waiters.request_stop();
    runner.join();
    ASSERT_TRUE(run.has_value()) << run.error().Text();
    // The code describes the shell, the direct child, which ended on the first SIGTERM; the
    // relay's own exit 0 does not appear in it.
    EXPECT_EQ(run->code, SIGTERM);
    // The mark is looked for straight after the join, so Run must not have returned before the
    // relay was done.
    EXPECT_TRUE(std::filesystem::exists(passed_on))
        << "the group was killed before its member had passed the signal on";
  }
}

// An orphan's own child comes to the service only once the orphan has died:
// each is ended before the run returns, not by some later run.
TEST(RunCmd, EndsTheOrphansOfOrphans) {
  ScratchDir dir;
  const auto pid_file = dir.path() / "pid";
  ScopedEnv pid_env("QV_PID", pid_file.string());
  // setsid puts both sleeps into sessions of their own, out of reach of a signal to the shell's
  // group. The loop holds the shell until the pid is written, so the run cannot end before the
  // inner sleep exists.
  auto result = run_cmd(
      "setsid sh -c 'setsid sleep 60 & echo $! > \"$QV_PID\"; exec sleep 60' "
      "& while [ ! -s \"$QV_PID\" ]; do sleep 0.01; done; echo started");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  const pid_t inner = std::stoi(ReadFile(pid_file));
  ASSERT_GT(inner, 0);
  // Checked once and without polling, since the process has to be gone by the time run_cmd
  // returns.
  const bool gone = testing::ProcessGone(inner);
  EXPECT_TRUE(gone) << "sleep " << inner << " survived its run";
  // A survivor is killed here so that a failing test does not leave a sleep running for up to a
  // minute.
  if (!gone) ::kill(inner, SIGKILL);
}

TEST(Run, StopsAChildWhoseOutputPassesTheLimit) {
  PaddedBytes output;
  detail::InFlight flight;
  // /dev/zero has no end, so cat would run on without the limit of 1 MiB. Passing it is reported
  // through too_large in a normal result, not as an error.
  auto run = detail::Run(flight, {"/bin/cat", {"cat", "/dev/zero"}, false},
                         detail::Output{&output, 1 << 20, nullptr});
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_TRUE(run->too_large);
  EXPECT_FALSE(run->exited);
  // Bounded by what one read adds beyond the limit.
  EXPECT_LT(output.size(), (1u << 20) + (2u << 20));
}

// Refusing is for good: it happens in a child process, so that the tests
// after it in this binary can still run children.
TEST(RefuseNewChildren, NoChildAfterTheStopBegan) {
  // The child process reports through its exit status: 0 if the command was refused with the
  // expected text, 1 if it ran or failed otherwise. _Exit leaves at once, without exit handlers or
  // static destructors.
  EXPECT_EXIT(
      {
        RefuseNewChildren();
        log::plain::ScopedCapture capture;
        auto out = run_cmd("echo never");
        std::_Exit(out.has_error() &&
                           out.error().Text() ==
                               "acquisition aborted: the service is stopping"
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvane::lvm
