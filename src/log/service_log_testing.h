#pragma once
// Test hooks for the process-wide service log. Not for production code.

namespace quorvane::log::testing {

// Puts the service log back into its state at process start: console form on
// standard error, level info, caller reporting off, and the terminal check of
// the console form not yet made (the next entry makes it again).
void ResetServiceLog();

}  // namespace quorvane::log::testing
