#pragma once
// The refresh mode: lvm on the service's own schedule. A Refresher runs one
// shared acquisition at Start and then every interval, counted from the end
// of the last run so that a slow lvm never overlaps itself, each bounded by
// the lvm timeout, and publishes each run's outcome as an immutable
// RefreshedReport. Scrapes take the current one and never run lvm.
//
// A RefreshedReport also caches the answers made from it: for each selection
// (the last kSelections asked for), the families' gathering and each encoded
// form of it, made by the first scrape that asks and sent as the same bytes
// to every later one until the next report replaces it.
//
// Thread-safety: Start and Stop from one thread (the service's main flow);
// Current, Runs and Waiting from any thread. A RefreshedReport is safe to
// share between threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "collector/quorvane.h"
#include "common/duration.h"
#include "common/failure.h"
#include "exposition/gathered.h"
#include "exposition/metric.h"
#include "exposition/shared_encoding.h"
#include "lvm/acquire.h"
#include "lvm/report.h"

namespace quorvane::server {

class RefreshedReport {
 public:
  // Selections whose answers are kept at once; the one asked for least
  // recently goes first.
  static constexpr std::size_t kSelections = 8;

  // What a selection's answers are made from.
  struct Answers {
    Result<std::shared_ptr<const exposition::Gathered>> gathered =
        Failure("not gathered");
    // Every encoded form of `gathered`, shared by the scrapes of this
    // selection.
    std::shared_ptr<exposition::SharedEncodings> encodings;
  };

  // `records` or, when it holds none, the run's failure.
  RefreshedReport(Result<std::vector<lvm::LvmInfo>> records,
                  collector::ServedRun run);
  // A later run that gave the same records as `same`: its answers, already
  // made, serve on with the new run's time.
  RefreshedReport(const RefreshedReport& same, collector::ServedRun run);

  // Whether this report has records equal to `records`.
  bool Holds(const std::vector<lvm::LvmInfo>& records) const;

  // The failure of the run, the text a scrape answers 500 with; null when it
  // gave records.
  const Failure* failure() const {
    return cache_->failure ? &*cache_->failure : nullptr;
  }
  const collector::ServedRun& run() const { return run_; }

  // The answers of `selection` (only for a report with records): gathered by
  // `gatherer` for the first caller, whom concurrent callers wait for.
  // `gathered`, when given, tells whether this call made the gathering.
  std::shared_ptr<const Answers> AnswersFor(
      const exposition::Selection& selection,
      const collector::ReportGatherer& gatherer,
      bool* gathered = nullptr) const;

  // Selections cached now, and gatherings made so far (for tests).
  std::size_t Selections() const;
  std::size_t Gatherings() const;

 private:
  struct Entry {
    std::mutex build;
    std::shared_ptr<const Answers> answers;
  };

  // What reports of the same records share.
  struct Cache {
    std::vector<lvm::LvmInfo> records;
    std::optional<Failure> failure;
    std::mutex mu;
    // Most recently asked first.
    std::list<std::pair<exposition::Selection, std::shared_ptr<Entry>>> entries;
    std::size_t gatherings = 0;
  };

  const std::shared_ptr<Cache> cache_;
  const collector::ServedRun run_;
};

class Refresher {
 public:
  struct Options {
    Duration interval = std::chrono::seconds(30);
    // The longest one run may take; past it lvm is stopped and the run fails
    // with "lvm fullreport did not finish within <timeout>".
    Duration timeout = std::chrono::seconds(30);
  };

  // `source` makes one report, watching the calling thread's CancelScope
  // (lvm::GetLvmReport does). The default runs lvm for every record kind.
  explicit Refresher(Options options,
                     lvm::ReportSource source =
                         lvm::DefaultReportSource(lvm::RecordKinds::kAll));
  ~Refresher();
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // Starts the first run now, on a thread of its own.
  void Start();
  // Ends the loop: a run in flight is stopped as an abandoned scrape's is
  // (its lvm gets SIGTERM, SIGKILL 2 s later) and waited for, so that no lvm
  // and no report file is left. Idempotent.
  void Stop();

  // The last report; until the first run has ended, waits for it until
  // `deadline` or until `gone` is stopped, and returns null if it has not.
  std::shared_ptr<const RefreshedReport> Current(
      std::chrono::steady_clock::time_point deadline,
      std::stop_token gone = {}) const;

  // Runs ended so far, and callers waiting in Current (for tests).
  std::size_t Runs() const;
  std::size_t Waiting() const;

 private:
  void Loop(std::stop_token stop);
  // One run, bounded by the timeout and by `stop`.
  Result<std::vector<lvm::LvmInfo>> RunOnce(const std::stop_token& stop);

  const Options options_;
  const lvm::ReportSource source_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;
  std::shared_ptr<const RefreshedReport> current_;
  std::size_t runs_ = 0;
  mutable std::size_t waiting_ = 0;
  std::jthread loop_;
};

}  // namespace quorvane::server
