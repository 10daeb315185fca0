#include "http/blocking_pool.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace quorvane::http::detail {

BlockingPool& BlockingPool::Shared() {
  // Never destroyed: detached threads may still be in it at process exit.
  // A thread ends as soon as it finds no job waiting. Kept for later jobs,
  // each of a couple of hundred threads (scrapes waiting on a hung lvm) held
  // its allocator's cache of freed blocks, many of them the I/O threads':
  // those pinned ever more of the I/O threads' heap, which grew for minutes.
  // A thread per scrape costs tens of microseconds.
  static BlockingPool* const pool =
      new BlockingPool(std::chrono::milliseconds(0));
  return *pool;
}

BlockingPool::BlockingPool(std::chrono::milliseconds idle_time)
    : idle_time_(idle_time) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  jobs_.clear();
  wake_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

bool BlockingPool::Submit(Job job) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    wake_.notify_one();
    return true;
  }
  try {
    std::thread(&BlockingPool::Work, this).detach();
  } catch (const std::system_error&) {
    // Out of threads: an idle thread may still take it later, else give up.
    if (idle_ > 0) return true;
    jobs_.pop_back();
    return false;
  }
  ++threads_;
  return true;
}

std::size_t BlockingPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t BlockingPool::IdleThreads() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void BlockingPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool got = wake_.wait_for(
        lock, idle_time_, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (!got || stopping_) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job holds before going idle
    lock.lock();
  }
  --threads_;
  ended_.notify_all();
}

namespace {

// Nice 19 for the calling thread only (Linux keeps a nice value per thread):
// a thread at nice 0 gets about 68 times its CPU time. Not SCHED_IDLE: that
// yields to any other work, niced or not, and beside two compilers at nice 10
// no check ran for the whole of a 20 s flood, so every password not yet
// verified got 503.
void LowestCpuPriority() {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)),
                      19);
}

}  // namespace

BoundedPool& BoundedPool::PasswordChecks() {
  // Two threads, at nice 19: a bcrypt at cost 10 takes tens of milliseconds
  // of a core, and a flood of wrong passwords kept both cores busy at normal
  // priority, slowing every scrape beside it. At nice 19 the scrapes, lvm and
  // the I/O threads come first.
  static BoundedPool* const pool = new BoundedPool(2, 64, true);
  return *pool;
}

BoundedPool::BoundedPool(std::size_t threads, std::size_t queue,
                         bool lowest_priority)
    : max_threads_(threads),
      max_queue_(queue),
      lowest_priority_(lowest_priority) {}

BoundedPool::~BoundedPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  jobs_.clear();
  wake_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

bool BoundedPool::Submit(Job job) {
  std::unique_lock lock(mu_);
  if (stopping_ || jobs_.size() >= max_queue_) return false;
  jobs_.push_back(std::move(job));
  if (busy_ + jobs_.size() > threads_ && threads_ < max_threads_) {
    try {
      std::thread(&BoundedPool::Work, this).detach();
      ++threads_;
    } catch (const std::system_error&) {
      if (threads_ == 0) {
        jobs_.pop_back();
        return false;
      }
    }
  }
  wake_.notify_one();
  return true;
}

std::size_t BoundedPool::Queued() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void BoundedPool::Work() {
  if (lowest_priority_) LowestCpuPriority();
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    --busy_;
  }
  --threads_;
  ended_.notify_all();
}

}  // namespace quorvane::http::detail
