#pragma once
// The exposition registry: the collectors whose samples a scrape exposes, and
// the gathering that runs them, checks what they emit and sorts it for the
// encoders.
//
// A collector that describes descriptors is checked: its descriptors are
// validated at registration, must not clash with those of other collectors, and
// every sample it emits must use a registered descriptor. A collector that
// describes nothing is unchecked and accepted as it is. Every gathered sample,
// checked or not, must agree in help text and type with the other samples of
// its name, carry valid UTF-8 label values, and differ in its label set from
// every other sample of its name; a collector may also report an error. Any of
// these fails the whole gathering with a text that names the metric and its
// labels.
//
// Thread-safety: Register and Gather may be called from any thread at any time;
// a gathering runs on a snapshot of the collectors taken when it starts, and
// runs them on the calling thread, in registration order, without any lock
// held.

#include <atomic>
#include <memory>
#include <shared_mutex>

#include "common/failure.h"
#include "exposition/gathered.h"
#include "exposition/metric.h"

namespace quorvane::exposition {

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Refuses a null collector, one already registered, invalid descriptors and
  // descriptors whose name another collector already described.
  Result<void> Register(std::shared_ptr<const Collector> collector);

  // Collects every registered collector once, for `selection`. On failure the
  // text holds every problem found: a single one as it is, several as "N
  // error(s) occurred:\n* first\n* second".
  Result<Gathered> Gather(const Selection& selection = {}) const;

 private:
  friend class detail::GatherSink;
  struct State;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const State> state_;
  // Sizes of the last gathering, to reserve storage for the next one.
  mutable std::atomic<size_t> last_samples_{0};
  mutable std::atomic<size_t> last_labels_{0};
  mutable std::atomic<size_t> last_strings_{0};
  mutable std::atomic<size_t> last_arena_{0};
};

}  // namespace quorvane::exposition
