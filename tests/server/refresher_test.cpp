/*
 * Exercises the cached LVM report and the background thread that renews it. RefreshedReport is
 * tested alone first: it encodes a report once per selection, shares that result between askers
 * and passes it on when the next report is the same. The Refresher tests then drive whole runs
 * through scripted or gated sources, and wait on its counters Runs and Waiting rather than on
 * fixed sleeps. The last group starts a real child process that refuses to end, to see that
 * stopping and timing out clean up after it.
 */
#include "server/refresher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel.h"
#include "exposition/encode.h"
#include "log/plain_log.h"
#include "lvm/acquire.h"
#include "lvm/decode.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Records = std::vector<lvm::LvmInfo>;

// Polls `done` with a bound that only a broken test reaches.
template <class Predicate>
bool WaitFor(Predicate done) {
  // The steady clock keeps the bound unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Records SmallReport() {
  // The file is read once per process, but decoded anew on each call, so a caller may change its
  // records without touching those of another test.
  static const std::string json =
      ReadFile(std::string(QUORVANE_SOURCE_DIR) +
               "/tests/fixtures/e2e/small-report.json");
  auto decoded = lvm::DecodeReport(json);
  // An exception fails the calling test with the decoder's text, which a helper returning a value
  // could not do through ASSERT.
  if (!decoded) throw std::runtime_error(decoded.error().Text());
  return std::move(decoded->Report);
}

// The small report with its LVs copied `copies` times under new UUIDs: a
// gathering that takes long enough for concurrent askers to meet.
struct GrownReport {
  std::vector<std::string> uuids;
  Records records;
};
std::shared_ptr<GrownReport> Grown(std::size_t copies) {
  auto grown = std::make_shared<GrownReport>();
  grown->records = SmallReport();
  grown->uuids.reserve(copies);
  for (auto& element : grown->records) {
    // The first element that has LVs is the one that grows; the break below leaves the others as
    // they were.
    if (element.LV.empty()) continue;
    // Taken by value, because the push_back calls below may move the vector's storage and would
    // leave a reference dangling.
    const lvm::LvInfo lv = element.LV.front();
    // The ids are complete before any record is set from them, so no later push_back moves a
    // string that a copy was given.
    for (std::size_t i = 0; i < copies; ++i) {
      grown->uuids.push_back("uuid-" + std::to_string(i));
    }
    for (std::size_t i = 0; i < copies; ++i) {
      lvm::LvInfo copy = lv;
      copy.Lv_uuid = grown->uuids[i];
      element.LV.push_back(copy);
    }
    break;
  }
  return grown;
}

std::string Text(const RefreshedReport::Answers& answers) {
  // A failed gathering becomes text too, so a substring check that fails prints the cause instead
  // of dereferencing an empty result.
  if (!answers.gathered) return "ERROR: " + answers.gathered.error().Text();
  return exposition::EncodeToString(**answers.gathered,
                                    exposition::Format::kText);
}

exposition::Selection Families(std::uint32_t bits) {
  exposition::Selection selection;
  selection.families = bits;
  return selection;
}

const collector::ReportGatherer& Gatherer() {
  // Created on first use, which the language makes thread-safe, as the asker threads below need.
  // It is not deleted, so no destructor runs at exit.
  static const collector::ReportGatherer* gatherer =
      new collector::ReportGatherer();
  return *gatherer;
}

TEST(RefreshedReport, GathersTheFamiliesOnlyOncePerSelection) {
  RefreshedReport report(SmallReport(), collector::ServedRun{});
  auto all = report.AnswersFor({}, Gatherer());
  const std::string text = Text(*all);
  EXPECT_THAT(text, HasSubstr("\nlv_lv_size_bytes{"));
  EXPECT_THAT(text, HasSubstr("\npv_pv_size_bytes{"));
  // The own series are gathered per scrape, never cached with the report.
  EXPECT_THAT(text, Not(HasSubstr("quorvane_")));
  // Compares pointers: the second asker gets the very same object, not an equal one.
  EXPECT_EQ(report.AnswersFor({}, Gatherer()), all);
  // Bit 1 selects the VG families. This is a new selection, so it costs the second gathering
  // counted below.
  auto vg = report.AnswersFor(Families(1u << 1), Gatherer());
  EXPECT_THAT(Text(*vg), HasSubstr("vg_vg_size_bytes{"));
  EXPECT_THAT(Text(*vg), Not(HasSubstr("lv_lv_size_bytes")));
  EXPECT_EQ(report.Gatherings(), 2u);
}

TEST(RefreshedReport, KeepsTheLastEightSelections) {
  RefreshedReport report(SmallReport(), collector::ServedRun{});
  // Nine selections, the first asked for again after the eighth: the second
  // is then the one least recently asked for.
  for (std::uint32_t bits = 1; bits <= 8; ++bits) {
    report.AnswersFor(Families(bits), Gatherer());
  }
  report.AnswersFor(Families(1), Gatherer());
  EXPECT_EQ(report.Gatherings(), 8u);
  // The ninth selection needs a place. Selection 1 was just asked for again, so selection 2 is the
  // oldest and gives way.
  report.AnswersFor(Families(9), Gatherer());
  EXPECT_EQ(report.Selections(), RefreshedReport::kSelections);
  EXPECT_EQ(report.Gatherings(), 9u);
  report.AnswersFor(Families(1), Gatherer());
  EXPECT_EQ(report.Gatherings(), 9u) << "the recently asked stays";
  // Asking for 2 gathers it again and pushes out another selection, which keeps the number held at
  // the limit.
  report.AnswersFor(Families(2), Gatherer());
  EXPECT_EQ(report.Gatherings(), 10u) << "the least recently asked went";
  EXPECT_EQ(report.Selections(), RefreshedReport::kSelections);
}

TEST(RefreshedReport, ConcurrentFirstAskersShareOneGathering) {
  auto grown = Grown(20000);
  RefreshedReport report(grown->records, collector::ServedRun{});
  constexpr int kAskers = 6;
  // The latch lets the threads go together once the sixth has arrived, so that their calls overlap
  // in the long gathering.
  std::latch start(kAskers);
  // Sized up front: each thread writes its own slot and the slots are read after the joins, so no
  // lock is needed.
  std::vector<std::shared_ptr<const RefreshedReport::Answers>> got(kAskers);
  std::vector<std::thread> askers;
  for (int i = 0; i < kAskers; ++i) {
    askers.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = report.AnswersFor({}, Gatherer());
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(report.Gatherings(), 1u);
  for (const auto& answers : got) EXPECT_EQ(answers, got.front());
  ASSERT_TRUE(got.front()->gathered);
  // With 20000 copies the ids run from 0 to 19999, so finding the last one shows that the whole
  // report was encoded.
  EXPECT_THAT(Text(*got.front()), HasSubstr("lv_uuid=\"uuid-19999\""));
}

TEST(RefreshedReport, AFailedRunAnswersItsFailure) {
  RefreshedReport report(
      Failure("Error get JSON: lvm fullreport: exit status 5"),
      collector::ServedRun{});
  ASSERT_NE(report.failure(), nullptr);
  EXPECT_EQ(report.failure()->Text(),
            "Error get JSON: lvm fullreport: exit status 5");
}

// A source that hands out one outcome per call from a script of them, then
// repeats the last; it counts its calls.
struct ScriptedSource {
  std::shared_ptr<std::atomic<int>> calls =
      std::make_shared<std::atomic<int>>(0);
  lvm::ReportSource source;
};
ScriptedSource Scripted(std::vector<Result<Records>> outcomes) {
  ScriptedSource s;
  // The lambda holds the same counter as the returned struct, so a test still sees the calls after
  // the source has been copied into a Refresher.
  s.source = [calls = s.calls, outcomes]() -> Result<Records> {
    const int call = (*calls)++;
    // The index stops at the last outcome: with three outcomes, calls 0, 1 and 2 take their own
    // and call 5 takes index 2 again. The script must not be empty, since size() - 1 would wrap
    // around.
    return outcomes[std::min<std::size_t>(call, outcomes.size() - 1)];
  };
  return s;
}

TEST(Refresher, ReplacesTheReportAfterEachRunAndRecoversFromAFailure) {
  log::plain::ScopedCapture capture;
  // The script starts with the failure, so the first report must carry it and the later ones must
  // replace it.
  auto source = Scripted(
      {Failure("lvm fullreport: exit status 5"), SmallReport(), SmallReport()});
  Refresher refresher({.interval = 20ms, .timeout = 10s}, source.source);
  // Nothing before the first run: a scrape whose deadline passes gets null.
  EXPECT_EQ(refresher.Current(std::chrono::steady_clock::now()), nullptr);
  refresher.Start();
  auto first = refresher.Current(std::chrono::steady_clock::now() + 60s);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->failure(), nullptr);
  EXPECT_EQ(first->failure()->Text(),
            "Error get JSON: lvm fullreport: exit status 5");
  // Three runs are one failure and at least two good ones, which the count of "run here Collect"
  // lines at the end relies on.
  ASSERT_TRUE(WaitFor([&] { return refresher.Runs() >= 3; }));
  auto later = refresher.Current(std::chrono::steady_clock::now());
  ASSERT_NE(later, nullptr);
  EXPECT_NE(later, first);
  EXPECT_EQ(later->failure(), nullptr);
  EXPECT_THAT(Text(*later->AnswersFor({}, Gatherer())),
              HasSubstr("lv_lv_size_bytes{"));
  // The end time moves on even though the later runs bring the same records.
  EXPECT_GT(later->run().ended, first->run().ended);
  refresher.Stop();
  // The failure was logged once, by its run; each good run wrote its line.
  const auto lines = capture.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Error get JSON: lvm fullreport: exit status 5"),
            1);
  EXPECT_GE(std::count(lines.begin(), lines.end(), "run here Collect"), 2);
}

TEST(Refresher, AnUnchangedReportKeepsItsAnswers) {
  log::plain::ScopedCapture capture;
  Records changed = SmallReport();
  changed.front().VG.front().Vg_name = "renamed";
  const std::vector<Records> reports = {SmallReport(), SmallReport(), changed};
  // Each run waits for its permit, so that the test sees every report.
  std::atomic<int> permits{0};
  // Counts the calls of the source, so that call 0 needs one permit, call 1 needs two and so on.
  auto calls = std::make_shared<std::atomic<int>>(0);
  Refresher refresher(
      {.interval = 1ms, .timeout = 60s}, [&, calls]() -> Result<Records> {
        const int call = (*calls)++;
        // Call 0 waits while permits is 0 and goes on once it is 1.
        while (permits <= call) {
          // After the third run the interval of 1 ms may start a fourth, which gets no permit. The
          // cancel scope is then its way out of this loop.
          if (CancelScope::Current().stop_requested())
            return Failure("stopped");
          std::this_thread::sleep_for(1ms);
        }
        return reports[std::min<std::size_t>(call, reports.size() - 1)];
      });
  refresher.Start();
  auto next = [&](std::size_t runs) {
    ++permits;
    // Equality is enough here, as the run after this one is held back until the next permit.
    EXPECT_TRUE(WaitFor([&] { return refresher.Runs() == runs; }));
    return refresher.Current(std::chrono::steady_clock::now());
  };
  auto first = next(1);
  auto answers = first->AnswersFor({}, Gatherer());
  auto second = next(2);
  // A new run gives a new report object even when the records are equal; what carries over is the
  // answers inside it.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->AnswersFor({}, Gatherer()), answers);
  // The one gathering counted is that of the first report, since the second made none of its own.
  EXPECT_EQ(second->Gatherings(), 1u);
  auto third = next(3);
  refresher.Stop();
  // The third run's report differs: its answers are its own.
  EXPECT_EQ(third->Gatherings(), 0u);
  EXPECT_THAT(Text(*third->AnswersFor({}, Gatherer())),
              HasSubstr("vg_name=\"renamed\""));
}

TEST(RefreshedReport, ASameReportSharesTheAnswersMadeForTheLast) {
  RefreshedReport last(SmallReport(), collector::ServedRun{});
  auto answers = last.AnswersFor({}, Gatherer());
  // Holds is what tells an equal report from a changed one. It is given a freshly decoded copy, so
  // it has to compare contents.
  ASSERT_TRUE(last.Holds(SmallReport()));
  collector::ServedRun later;
  later.ended = std::chrono::steady_clock::now();
  // Built from the last report and a new run: the answers come from the former, the end time from
  // the latter.
  RefreshedReport same(last, later);
  EXPECT_EQ(same.AnswersFor({}, Gatherer()), answers);
  EXPECT_EQ(same.Gatherings(), 1u);
  EXPECT_EQ(same.run().ended, later.ended);
  Records changed = SmallReport();
  changed.front().VG.front().Vg_name = "renamed";
  EXPECT_FALSE(last.Holds(changed));
  // A failed run holds no records, so it equals no report and hands on no answers.
  RefreshedReport failed(Failure("x"), collector::ServedRun{});
  EXPECT_FALSE(failed.Holds(SmallReport()));
}

TEST(Refresher, AScrapeWaitsForTheFirstRunUpToItsDeadline) {
  std::atomic<bool> release{false};
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The interval of an hour keeps a second run from starting, which the final count of one call
  // depends on.
  Refresher refresher({.interval = 1h, .timeout = 60s},
                      [&, calls]() -> Result<Records> {
                        ++*calls;
                        while (!release) std::this_thread::sleep_for(1ms);
                        return SmallReport();
                      });
  refresher.Start();
  // Once the source has been entered the run is under way and stays so until release is set.
  ASSERT_TRUE(WaitFor([&] { return *calls == 1; }));
  // A short deadline passes while the run is on.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(refresher.Current(before + 50ms), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
  // A client that is gone stops the wait.
  std::stop_source gone;
  std::thread leaver([&] {
    EXPECT_EQ(refresher.Current(std::chrono::steady_clock::now() + 60s,
                                gone.get_token()),
              nullptr);
  });
  // Makes sure the thread is blocked inside Current before the stop. With an earlier request the
  // call might return without having waited, and the wake-up would go untested.
  ASSERT_TRUE(WaitFor([&] { return refresher.Waiting() == 1; }));
  gone.request_stop();
  leaver.join();
  // One that waits long enough gets the first report.
  std::shared_ptr<const RefreshedReport> got;
  std::thread waiter(
      [&] { got = refresher.Current(std::chrono::steady_clock::now() + 60s); });
  // Released too early, the report could be there before the waiter asks, and no wait would be
  // tested.
  ASSERT_TRUE(WaitFor([&] { return refresher.Waiting() == 1; }));
  release = true;
  // The join also orders the thread's write to got before the reads below.
  waiter.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->failure(), nullptr);
  EXPECT_EQ(*calls, 1);
}

// A fake lvm that notes its pid, then hangs ignoring SIGTERM.
class HungLvm : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("refresher-test-" + std::to_string(::getpid()));
    // TMPDIR is pointed at this empty directory, so whatever ReportFilesLeft finds there was left
    // by the run.
    std::filesystem::create_directories(dir_ / "tmp");
    script_ = (dir_ / "lvm").string();
    pidfile_ = (dir_ / "pid").string();
    // The trap is set before the pid is written, so a test that sees the pid knows that SIGTERM is
    // already ignored. The temporary stream closes at the end of the statement; a script still
    // open for writing could not be executed.
    std::ofstream(script_) << "#!/bin/bash\ntrap '' TERM\necho $$ > '"
                           << pidfile_ << "'\nwhile :; do sleep 0.05; done\n";
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    // The settings outlive a single test, so they are kept for TearDown, and the copy below
    // changes just the command.
    saved_ = lvm::CurrentSettings();
    lvm::AcquisitionSettings settings = saved_;
    settings.command = script_;
    lvm::Configure(settings);
  }
  void TearDown() override {
    lvm::Configure(saved_);
    // An unset and an empty TMPDIR are both saved as an empty string, and both end up unset here.
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
    std::filesystem::remove_all(dir_);
  }
  // Gives 0 while the file is missing or still empty, as it can be between the shell's creating it
  // and the echo, so callers poll for a value above 0.
  pid_t LvmPid() const {
    std::ifstream in(pidfile_);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  // Running or asleep: neither gone nor a zombie.
  static bool Alive(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold blanks or parentheses, so the
    // last ")" is the mark to count from. In "123 (lvm) S" it is at index 8 and the state at index
    // 10.
    const auto paren = stat.rfind(')');
    // The file of a process that is gone cannot be read, which gives an empty text and ends here.
    if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
    const char state = stat[paren + 2];
    return state != 'Z' && state != 'X';
  }
  bool ReportFilesLeft() const {
    return !std::filesystem::is_empty(dir_ / "tmp");
  }

  std::filesystem::path dir_;
  std::string script_;
  std::string pidfile_;
  std::string old_tmpdir_;
  lvm::AcquisitionSettings saved_;
};

TEST_F(HungLvm, StopEndsTheRunningLvmAndLeavesNoReportFile) {
  log::plain::ScopedCapture capture;
  Refresher refresher({.interval = 1h, .timeout = 1h});
  refresher.Start();
  // Stopping before the pid is there could end the child before its trap is set, and SIGTERM alone
  // would do.
  ASSERT_TRUE(WaitFor([&] { return LvmPid() > 0; }));
  const pid_t pid = LvmPid();
  EXPECT_TRUE(Alive(pid));
  EXPECT_TRUE(ReportFilesLeft());
  refresher.Stop();
  // Killed: it ignores SIGTERM, so the stop went on to SIGKILL.
  EXPECT_TRUE(WaitFor([&] { return !Alive(pid); }));
  EXPECT_FALSE(ReportFilesLeft());
  // A run that was stopped is not counted as a finished one.
  EXPECT_EQ(refresher.Runs(), 0u);
}

TEST_F(HungLvm, ARunPastTheTimeoutFailsWithItsCause) {
  log::plain::ScopedCapture capture;
  Refresher refresher({.interval = 1h, .timeout = 200ms});
  refresher.Start();
  // The wait is far longer than the run's 200 ms, so what comes back is the run's own failure and
  // not a null from the deadline.
  auto report = refresher.Current(std::chrono::steady_clock::now() + 60s);
  ASSERT_NE(report, nullptr);
  ASSERT_NE(report->failure(), nullptr);
  EXPECT_EQ(report->failure()->Text(),
            "Error get JSON: lvm fullreport did not finish within 200ms");
  const pid_t pid = LvmPid();
  // The child may be gone a little later than the report appears, hence the polling.
  EXPECT_TRUE(WaitFor([&] { return !Alive(pid); }));
  EXPECT_FALSE(ReportFilesLeft());
  EXPECT_THAT(
      capture.Lines(),
      ::testing::Contains(
          "Error get JSON: lvm fullreport did not finish within 200ms"));
  refresher.Stop();
}

}  // namespace
}  // namespace quorvane::server
