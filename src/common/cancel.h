#pragma once
// The stop token of the work the calling thread does: a thread that works on
// behalf of waiters who may all leave (a gathering shared by scrapes) sets one
// for the duration, and the code that waits on something slow underneath (an
// lvm run) watches it without being handed it through every layer between.
// Thread-safe: each thread sees only its own scope.

#include <stop_token>

namespace quorvane {

// Makes `token` the current one of this thread while it lives. Scopes nest;
// the innermost counts. Not movable: it is found by address.
class CancelScope {
 public:
  explicit CancelScope(std::stop_token token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  // The token of this thread's innermost scope; a token that is never
  // stopped when there is none.
  static std::stop_token Current();

 private:
  std::stop_token token_;
  CancelScope* outer_;
};

}  // namespace quorvane
