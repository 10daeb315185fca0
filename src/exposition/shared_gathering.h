#pragma once
// One gathering for every scrape that arrives while it runs and asks for the
// same selection (scrapes of different selections gather apart). A gathering of
// a large LVM host takes seconds and holds a hundred MB; scrapes that pile up
// behind a slow or hung lvm would each start another. Instead the first starts
// a gathering on a thread of its own and every scrape that comes before it ends
// waits for the same one, sharing its samples and, when several got them,
// each form's encoding (see shared_encoding.h).
// Each waits only until its own deadline or until its own client is gone; when
// the last waiter leaves, the gathering's thread finds its CancelScope stopped
// (see common/cancel.h), so what it waits on underneath can be stopped, and
// the next scrape starts a new gathering.
//
// No thread exists while nothing is gathered. Thread-safe. The registry must
// outlive every gathering started (the process-wide one lives for ever).

#include <chrono>
#include <memory>
#include <stop_token>

#include "common/failure.h"
#include "exposition/gathered.h"
#include "exposition/metric.h"

namespace quorvane::exposition {

class Registry;
class SharedEncodings;

class SharedGathering {
 public:
  explicit SharedGathering(std::shared_ptr<const Registry> registry);
  ~SharedGathering();
  SharedGathering(const SharedGathering&) = delete;
  SharedGathering& operator=(const SharedGathering&) = delete;

  enum class Left { kNo, kDeadline, kGone };

  // The samples of the gathering in flight, or of a new one, or its failure.
  // When the wait ends first, `left` says why and the result is a failure
  // the caller words. When `encodings` is given, it is set to the encodings
  // shared by every caller that got these samples, if more than one waited
  // for them when they came; else to null (a lone caller encodes its own).
  // `selection` goes to the registry's gathering.
  Result<std::shared_ptr<const Gathered>> Gather(
      std::chrono::steady_clock::time_point deadline, std::stop_token gone,
      Left& left, std::shared_ptr<SharedEncodings>* encodings = nullptr,
      const Selection& selection = {});

  // Gatherings started so far (for tests).
  std::size_t Started() const;
  // Callers waiting for the gathering in flight (for tests).
  std::size_t Waiting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::exposition
