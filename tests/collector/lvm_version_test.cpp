/*
 * Drives LvmVersionInfo with injected queries and checks what a scrape shows of the lvm version
 * and how often the query runs. Scripted gives canned answers on a clock the test moves; Stuck
 * gives a query that ends when its cancel token is stopped. Both keep their counters behind shared
 * pointers that the lambdas copy, so a test can read them while the object under test holds the
 * lambdas. The tests call Start before the first collection, and Collected turns one collection
 * into text lines to compare.
 */
#include "collector/lvm_version.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/cancel.h"
#include "test_util.h"

namespace quorvane::collector {
namespace {

using testing::RecordingSink;
using TimePoint = std::chrono::steady_clock::time_point;

const lvm::LvmVersion kVersion{"2.03.16(2)", "1.02.185", "4.48.0"};

// A query that answers from a list, one answer per call (the last one
// repeats), on a clock the test moves.
struct Scripted {
  std::vector<Result<lvm::LvmVersion>> answers;
  std::shared_ptr<std::atomic<int>> calls =
      std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int64_t>> now_s =
      std::make_shared<std::atomic<int64_t>>(1000);

  std::shared_ptr<LvmVersionInfo> Make() {
    auto answers_copy = answers;
    auto count = calls;
    auto now = now_s;
    return std::make_shared<LvmVersionInfo>(
        [answers_copy, count]() -> Result<lvm::LvmVersion> {
          // The counter moves before the index is clamped. With three answers the fourth call has
          // i = 3 and gets answers_copy[2] again. The list must hold at least one answer, because
          // size() - 1 wraps on an empty one.
          int i = count->fetch_add(1);
          return answers_copy[std::min<std::size_t>(i,
                                                    answers_copy.size() - 1)];
        },
        [now] { return TimePoint(std::chrono::seconds(now->load())); });
  }
};

// Joins labels in the order the sink received them and leaves the value out, so a comparison pins
// label order but not the sample's value.
std::vector<std::string> Collected(const LvmVersionInfo& info) {
  RecordingSink sink;
  info.Collect(sink);
  std::vector<std::string> out;
  for (const auto& s : sink.samples) {
    std::string line = s.name;
    for (std::size_t i = 0; i < s.label_names.size(); ++i) {
      line += " " + s.label_names[i] + "=" + s.label_values[i];
    }
    out.push_back(line);
  }
  return out;
}

TEST(LvmVersionInfo, AnswerAtStartIsTheSeries) {
  Scripted lvm{{kVersion}};
  auto info = lvm.Make();
  info->Start();
  const std::vector<std::string> want = {
      "quorvane_lvm_version_info lvm=2.03.16(2) library=1.02.185 "
      "driver=4.48.0"};
  EXPECT_EQ(Collected(*info), want);
  lvm.now_s->fetch_add(3600);
  EXPECT_EQ(Collected(*info), want);
  EXPECT_EQ(lvm.calls->load(), 1) << "a known version is never asked again";
}

TEST(LvmVersionInfo, FailureIsAskedAgainAtMostOnceAMinute) {
  Scripted lvm{
      {Failure("exit status 127"), Failure("exit status 127"), kVersion}};
  auto info = lvm.Make();
  info->Start();
  EXPECT_TRUE(Collected(*info).empty());
  EXPECT_EQ(lvm.calls->load(), 1);
  // The clock stands at 1059 here, 59 seconds after the first failure at 1000. One more second
  // reaches 1060 and allows the second query. The next minute counts from that one, so 1090 is too
  // early and 1120 asks for the third time.
  lvm.now_s->fetch_add(59);
  EXPECT_TRUE(Collected(*info).empty());
  EXPECT_TRUE(Collected(*info).empty());
  EXPECT_EQ(lvm.calls->load(), 1) << "asked again within the minute";
  lvm.now_s->fetch_add(1);
  EXPECT_TRUE(Collected(*info).empty());
  EXPECT_EQ(lvm.calls->load(), 2);
  lvm.now_s->fetch_add(30);
  EXPECT_TRUE(Collected(*info).empty());
  EXPECT_EQ(lvm.calls->load(), 2);
  lvm.now_s->fetch_add(30);
  // The scrape that asks again waits for the answer and shows it.
  EXPECT_EQ(Collected(*info).size(), 1u);
  EXPECT_EQ(lvm.calls->load(), 3);
}

TEST(LvmVersionInfo, DriverIsEmptyWithoutDeviceMapper) {
  Scripted lvm{{lvm::LvmVersion{"2.03.16(2)", "1.02.185", ""}}};
  auto info = lvm.Make();
  info->Start();
  EXPECT_EQ(Collected(*info),
            std::vector<std::string>{"quorvane_lvm_version_info lvm=2.03.16(2) "
                                     "library=1.02.185 driver="});
}

// A query that blocks until its CancelScope is stopped.
struct Stuck {
  std::shared_ptr<std::atomic<int>> calls =
      std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> stopped =
      std::make_shared<std::atomic<bool>>(false);
  LvmVersionInfo::Query Query() {
    return [calls = calls, stopped = stopped]() -> Result<lvm::LvmVersion> {
      ++*calls;
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate stays false, so a notify or a spurious wakeup cannot end the wait. It
      // returns once the token of the current CancelScope is stopped, which makes `stopped` proof
      // that the cancellation reached the query.
      cv.wait(lock, CancelScope::Current(), [] { return false; });
      *stopped = true;
      return Failure("stopped");
    };
  }
};

TEST(LvmVersionInfo, ScrapeGivesUpOnAStuckQueryAndStopEndsIt) {
  Stuck stuck;
  auto info = std::make_shared<LvmVersionInfo>(stuck.Query());
  info->Start();
  // A scrape whose client has left does not wait at all.
  std::stop_source gone;
  // Stopped before the collection begins, so the scope below hands Collect a token that is already
  // cancelled.
  gone.request_stop();
  {
    CancelScope scope(gone.get_token());
    EXPECT_TRUE(Collected(*info).empty());
  }
  // One whose client waits waits a little, then answers without the series,
  // and starts no second query beside the stuck one.
  EXPECT_TRUE(Collected(*info).empty());
  EXPECT_EQ(stuck.calls->load(), 1);
  info->Stop();
  EXPECT_TRUE(stuck.stopped->load()) << "Stop returned before the query ended";
  // Start after Stop must stay without effect: the count remains at 1 and the collection is empty.
  info->Start();
  EXPECT_TRUE(Collected(*info).empty());
  EXPECT_EQ(stuck.calls->load(), 1) << "a query started after Stop";
}

TEST(LvmVersionInfo, GatheredTextNamesTheSeries) {
  Scripted lvm{{kVersion}};
  auto info = lvm.Make();
  info->Start();
  EXPECT_EQ(testing::GatherText(info),
            "# HELP quorvane_lvm_version_info Versions of lvm, of its "
            "device-mapper library "
            "and of the kernel's device-mapper driver (empty without one), as "
            "`lvm version` "
            "gives them; value 1.\n"
            "# TYPE quorvane_lvm_version_info gauge\n"
            "quorvane_lvm_version_info{driver=\"4.48.0\",library=\"1.02.185\","
            "lvm=\"2.03.16(2)\"} 1\n");
}

}  // namespace
}  // namespace quorvane::collector
