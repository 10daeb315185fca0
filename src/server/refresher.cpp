/*
 * Runs a report source in a loop on a background thread and hands each outcome to callers as a
 * shared report. Loop gets records or a failure from RunOnce, wraps them in a RefreshedReport,
 * swaps that into current_ under mu_ and wakes the callers blocked in Current. Answers are built
 * lazily inside the report by the first caller of a selection. Reports of equal records point to
 * one Cache, so those answers outlive the report that made them.
 */
#include "server/refresher.h"

#include <malloc.h>

#include <atomic>

#include "common/cancel.h"

namespace quorvane::server {

RefreshedReport::RefreshedReport(Result<std::vector<lvm::LvmInfo>> records,
                                 collector::ServedRun run)
    : cache_(std::make_shared<Cache>()), run_(run) {
  if (records) {
    cache_->records = std::move(*records);
  } else {
    cache_->failure = records.error();
  }
}

RefreshedReport::RefreshedReport(const RefreshedReport& same,
                                 collector::ServedRun run)
    : cache_(same.cache_), run_(run) {}

// A failed report matches nothing, so the first success after a failure starts an empty cache.
bool RefreshedReport::Holds(const std::vector<lvm::LvmInfo>& records) const {
  return !cache_->failure && cache_->records == records;
}

std::shared_ptr<const RefreshedReport::Answers> RefreshedReport::AnswersFor(
    const exposition::Selection& selection,
    const collector::ReportGatherer& gatherer, bool* gathered_here) const {
  if (gathered_here != nullptr) *gathered_here = false;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(cache_->mu);
    auto& entries = cache_->entries;
    auto it = entries.begin();
    while (it != entries.end() && it->first != selection) ++it;
    if (it != entries.end()) {
      entries.splice(entries.begin(), entries, it);
    } else {
      // With eight selections held, a ninth makes the size 9 and the back entry goes; the new one
      // is at the front and cannot drop itself.
      entries.emplace_front(selection, std::make_shared<Entry>());
      // A scrape still sending the forms of the one dropped keeps them.
      if (entries.size() > kSelections) entries.pop_back();
    }
    entry = entries.front().second;
  }
  // Concurrent first askers wait here for one gathering rather than each
  // making their own.
  std::lock_guard build(entry->build);
  // A failed gathering is stored as well, so later callers of this entry get the same failure
  // without a retry.
  if (!entry->answers) {
    auto answers = std::make_shared<Answers>();
    if (!cache_->failure) {
      auto gathered = gatherer.Gather(cache_->records, selection);
      if (gathered) {
        answers->gathered =
            std::make_shared<const exposition::Gathered>(std::move(*gathered));
      } else {
        answers->gathered = gathered.error();
      }
    } else {
      answers->gathered = *cache_->failure;
    }
    answers->encodings = std::make_shared<exposition::SharedEncodings>();
    entry->answers = std::move(answers);
    if (gathered_here != nullptr) *gathered_here = true;
    // Taken while build is held. The lookup above releases mu before locking build, so the two are
    // never taken in the opposite order.
    std::lock_guard lock(cache_->mu);
    ++cache_->gatherings;
  }
  return entry->answers;
}

std::size_t RefreshedReport::Selections() const {
  std::lock_guard lock(cache_->mu);
  return cache_->entries.size();
}

std::size_t RefreshedReport::Gatherings() const {
  std::lock_guard lock(cache_->mu);
  return cache_->gatherings;
}

Refresher::Refresher(Options options, lvm::ReportSource source)
    : options_(options), source_(std::move(source)) {}

Refresher::~Refresher() { Stop(); }

void Refresher::Start() {
  if (loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void Refresher::Stop() {
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
}

std::shared_ptr<const RefreshedReport> Refresher::Current(
    std::chrono::steady_clock::time_point deadline,
    std::stop_token gone) const {
  std::unique_lock lock(mu_);
  if (!current_) {
    ++waiting_;
    // Ends on a report, the deadline or a stop of gone; in the last two cases current_ may still
    // be null and is returned so.
    changed_.wait_until(lock, gone, deadline,
                        [this] { return current_ != nullptr; });
    --waiting_;
  }
  return current_;
}

std::size_t Refresher::Runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

std::size_t Refresher::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

Result<std::vector<lvm::LvmInfo>> Refresher::RunOnce(
    const std::stop_token& stop) {
  // Joins both causes of cancelling, the service's stop and the timeout, in one token for the
  // source.
  std::stop_source run;
  std::stop_callback on_stop(stop, [&run] { run.request_stop(); });
  std::atomic<bool> timed_out{false};
  std::mutex mu;
  std::condition_variable_any ended;
  bool done = false;
  // Stops the run at the timeout, as a scrape's deadline stops its gathering.
  std::jthread watch([&] {
    std::unique_lock lock(mu);
    if (!ended.wait_for(lock, options_.timeout, [&] { return done; })) {
      // Set before the stop is requested, so a source that fails because of it already finds the
      // flag true.
      timed_out = true;
      run.request_stop();
    }
  });
  auto source = [&]() -> Result<std::vector<lvm::LvmInfo>> {
    CancelScope scope(run.get_token());
    auto records = source_();
    // Records that arrive in spite of the timeout are kept; only a failure is reworded.
    if (!records && timed_out) {
      return Failure("lvm fullreport did not finish within " +
                     FormatDuration(options_.timeout));
    }
    return records;
  };
  auto records = collector::RefreshRun(source);
  {
    // The watcher must see done and be notified, or joining it on return would last until the
    // timeout.
    std::lock_guard lock(mu);
    done = true;
  }
  ended.notify_all();
  return records;
}

void Refresher::Loop(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  while (!stop.stop_requested()) {
    const auto started = Clock::now();
    auto records = RunOnce(stop);
    const auto ended = Clock::now();
    // A run cut short by the stop says nothing about the host.
    if (stop.stop_requested()) break;
    collector::ServedRun run;
    run.seconds = std::chrono::duration<double>(ended - started).count();
    run.ended = ended;
    std::shared_ptr<const RefreshedReport> last;
    {
      // Only this thread replaces current_, so the comparison can run unlocked on the copy.
      std::lock_guard lock(mu_);
      last = current_;
    }
    // A host whose report did not change keeps the answers made for it: the
    // scrapes after this run send the same bytes without encoding them again.
    auto report =
        records && last && last->Holds(*records)
            ? std::make_shared<const RefreshedReport>(*last, run)
            : std::make_shared<const RefreshedReport>(std::move(records), run);
    // Otherwise this reference would keep the old report alive past the trim below.
    last.reset();
    std::shared_ptr<const RefreshedReport> replaced;
    {
      std::lock_guard lock(mu_);
      replaced = std::exchange(current_, std::move(report));
      ++runs_;
    }
    changed_.notify_all();
    // The run's decoder state and the replaced report's records and forms
    // (unless a scrape still sends them) go back to the system while the
    // service idles.
    replaced.reset();
    ::malloc_trim(0);
    std::unique_lock lock(mu_);
    // The predicate is always false, so notifications meant for Current do not shorten the pause.
    // With a 30 s interval, a 5 s run puts starts about 35 s apart.
    changed_.wait_for(lock, stop, options_.interval, [] { return false; });
  }
}

}  // namespace quorvane::server
