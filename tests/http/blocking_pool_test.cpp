#include "http/blocking_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "gate.h"

namespace quorvane::http::detail {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until pred holds; the bound only guards against a hang.
bool Eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

using testing::Gate;

TEST(BlockingPool, WaitingJobsEachGetAThread) {
  BlockingPool pool(10s);
  Gate gate;
  std::atomic<int> done{0};
  constexpr int kJobs = 24;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      gate.Enter();
      ++done;
    }));
  }
  // Every job is inside at once: no cap held any of them back.
  ASSERT_TRUE(gate.WaitInside(kJobs));
  EXPECT_EQ(pool.Threads(), static_cast<std::size_t>(kJobs));
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return done.load() == kJobs; }));

  // Idle threads take new work instead of new threads being made.
  ASSERT_TRUE(Eventually([&] { return pool.IdleThreads() == kJobs; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Submit([&] { ran = true; }));
  ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  EXPECT_EQ(pool.Threads(), static_cast<std::size_t>(kJobs));
}

TEST(BlockingPool, IdleThreadsEnd) {
  BlockingPool pool(30ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { ++done; }));
  ASSERT_TRUE(Eventually([&] { return done.load() == 4; }));
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
  // And it grows again afterwards.
  ASSERT_TRUE(pool.Submit([&] { ++done; }));
  EXPECT_TRUE(Eventually([&] { return done.load() == 5; }));
}

TEST(BlockingPool, DestructionWaitsForRunningJobs) {
  std::atomic<bool> finished{false};
  Gate gate;
  std::thread opener;
  {
    BlockingPool pool(10s);
    ASSERT_TRUE(pool.Submit([&] {
      gate.Enter();
      finished = true;
    }));
    ASSERT_TRUE(gate.WaitInside(1));
    opener = std::thread([&] { gate.Open(); });
  }
  EXPECT_TRUE(finished.load());
  opener.join();
}

// Password checks run at nice 19: a flood of wrong passwords must not slow
// the scrapes beside it.
TEST(BoundedPool, PasswordChecksRunAtNice19) {
  struct Priority {
    int policy = -1;
    int nice = 0;
  };
  auto priority_on = [](BoundedPool& pool) {
    std::promise<Priority> seen;
    EXPECT_TRUE(pool.Submit([&] {
      errno = 0;
      seen.set_value({::sched_getscheduler(0),
                      ::getpriority(PRIO_PROCESS,
                                    static_cast<id_t>(::syscall(SYS_gettid)))});
    }));
    return seen.get_future().get();
  };
  const Priority checks = priority_on(BoundedPool::PasswordChecks());
  EXPECT_EQ(checks.policy, SCHED_OTHER);
  EXPECT_EQ(checks.nice, 19);
  // Other bounded pools keep the service's own priority.
  BoundedPool plain(1, 1);
  const Priority other = priority_on(plain);
  EXPECT_EQ(other.policy, ::sched_getscheduler(0));
  EXPECT_EQ(other.nice, ::getpriority(PRIO_PROCESS, 0));
}

}  // namespace
}  // namespace quorvane::http::detail
