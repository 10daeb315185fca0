/*
 * Runs at most one joinable gathering per selection and gives its result to every caller that
 * joined. The first caller starts a detached thread and puts a Flight in the map; later callers
 * find it there and wait on the same condition variable. The state's mutex guards the map, the
 * results and the waiter counts, and is not held while the registry gathers. The flight leaves the
 * map when its thread finishes or its last waiter gives up.
 */
#include "exposition/shared_gathering.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/cancel.h"
#include "exposition/registry.h"
#include "exposition/shared_encoding.h"

namespace quorvane::exposition {

struct SharedGathering::State {
  struct Flight {
    std::optional<Result<std::shared_ptr<const Gathered>>> result;
    std::shared_ptr<SharedEncodings> encodings;
    std::size_t waiters = 0;
    std::stop_source abandon;
  };

  explicit State(std::shared_ptr<const Registry> r) : registry(std::move(r)) {}

  const std::shared_ptr<const Registry> registry;
  std::mutex mu;
  std::condition_variable_any done;
  // The gatherings new scrapes join, one per selection in flight.
  std::map<Selection, std::shared_ptr<Flight>> current;
  std::size_t started = 0;

  // New scrapes of `selection` no longer join `flight`. Called under `mu`.
  void Forget(const Selection& selection,
              const std::shared_ptr<Flight>& flight) {
    // A flight given up by its last waiter may end after a new one took its key; comparing
    // pointers keeps the old thread from removing the new flight.
    auto it = current.find(selection);
    if (it != current.end() && it->second == flight) current.erase(it);
  }
};

SharedGathering::SharedGathering(std::shared_ptr<const Registry> registry)
    : state_(std::make_shared<State>(std::move(registry))) {}

SharedGathering::~SharedGathering() = default;

std::size_t SharedGathering::Started() const {
  std::lock_guard lock(state_->mu);
  return state_->started;
}

std::size_t SharedGathering::Waiting() const {
  std::lock_guard lock(state_->mu);
  std::size_t waiting = 0;
  for (const auto& [selection, flight] : state_->current) {
    waiting += flight ? flight->waiters : 0;
  }
  return waiting;
}

Result<std::shared_ptr<const Gathered>> SharedGathering::Gather(
    std::chrono::steady_clock::time_point deadline, std::stop_token gone,
    Left& left, std::shared_ptr<SharedEncodings>* encodings,
    const Selection& selection) {
  left = Left::kNo;
  if (encodings) encodings->reset();
  std::unique_lock lock(state_->mu);
  std::shared_ptr<State::Flight>& slot = state_->current[selection];
  std::shared_ptr<State::Flight> flight = slot;
  if (!flight) {
    flight = std::make_shared<State::Flight>();
    try {
      // The thread holds the state, not this object: it may end after both
      // the scrapes and the SharedGathering are gone.
      std::thread([state = state_, flight, selection] {
        Result<std::shared_ptr<const Gathered>> result =
            Failure("gathering never ran");
        {
          CancelScope scope(flight->abandon.get_token());
          auto gathered = state->registry->Gather(selection);
          if (gathered) {
            result = std::make_shared<const Gathered>(std::move(*gathered));
          } else {
            result = gathered.error();
          }
        }
        {
          std::lock_guard lock(state->mu);
          // Counted under the lock that also publishes the result and forgets the flight, so
          // nobody can join in between. Two waiters get shared encodings; with one, or on failure,
          // the pointer stays null.
          if (result && flight->waiters > 1) {
            flight->encodings = std::make_shared<SharedEncodings>();
          }
          flight->result = std::move(result);
          state->Forget(selection, flight);
        }
        state->done.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      state_->current.erase(selection);
      return Failure(std::string("starting a gathering: ") + e.what());
    }
    // The lock has been held since the lookup, so the new thread cannot publish its result or
    // forget the flight before it is in the map and its first waiter is counted.
    slot = flight;
    ++state_->started;
  }
  ++flight->waiters;
  // Returns the predicate's final value, so a result already present when the deadline passes or
  // the stop is requested still counts as success.
  const bool ended = state_->done.wait_until(
      lock, gone, deadline, [&] { return flight->result.has_value(); });
  --flight->waiters;
  if (ended) {
    if (encodings) *encodings = flight->encodings;
    return *flight->result;
  }
  left = gone.stop_requested() ? Left::kGone : Left::kDeadline;
  if (flight->waiters == 0) {
    // Nobody wants this one any more; the next scrape starts afresh.
    flight->abandon.request_stop();
    state_->Forget(selection, flight);
  }
  return Failure(left == Left::kGone ? "the client is gone"
                                     : "the deadline passed");
}

}  // namespace quorvane::exposition
