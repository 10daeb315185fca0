#pragma once
// BlockingPool: threads for handlers that wait (a scrape waits on child
// processes for seconds). It has no cap: a job that finds no idle thread gets a
// new one, and a thread idle for longer than the idle time ends, so the pool
// shrinks back once the load is gone. Threads are detached; they touch only
// the pool and their job, so the process-wide pool is never destroyed and
// nothing at process exit waits for it. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace quorvane::http::detail {

class BlockingPool {
 public:
  using Job = std::function<void()>;

  // The pool the HTTP server uses: made on first use and never destroyed.
  // Its idle time is zero: a thread takes the jobs already waiting when it
  // finishes one, else it ends.
  static BlockingPool& Shared();

  explicit BlockingPool(std::chrono::milliseconds idle_time);
  // Waits until every thread has ended; jobs still queued are dropped. Only
  // for pools of your own (tests): the shared pool is never destroyed.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs job on a pool thread. False when no thread was idle and none could be
  // started (the job is then not run). The job must not throw.
  bool Submit(Job job);

  std::size_t Threads() const;
  std::size_t IdleThreads() const;

 private:
  void Work();

  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// BoundedPool: a fixed number of threads and a queue of bounded length, for
// work that a flood of clients could ask for without end (password checks):
// what cannot be queued is refused at once, and the work never takes the
// threads or the cores the handlers need. Threads start on first use and are
// kept. Thread-safe.
class BoundedPool {
 public:
  using Job = BlockingPool::Job;

  // The pool the HTTP server checks passwords on: two threads at nice 19 and
  // 64 queued checks. Made on first use and never destroyed.
  static BoundedPool& PasswordChecks();

  // With `lowest_priority`, the threads run at nice 19: other threads of the
  // service at nice 0 get about 68 times their CPU time.
  BoundedPool(std::size_t threads, std::size_t queue,
              bool lowest_priority = false);
  // Waits until every thread has ended; jobs still queued are dropped.
  ~BoundedPool();
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // Queues job for a pool thread. False when the queue is full (the job is
  // then not run). The job must not throw.
  bool Submit(Job job);

  std::size_t Queued() const;

 private:
  void Work();

  const std::size_t max_threads_;
  const std::size_t max_queue_;
  const bool lowest_priority_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t busy_ = 0;
  bool stopping_ = false;
};

}  // namespace quorvane::http::detail
