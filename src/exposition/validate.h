#pragma once
// The text rules the exposition formats rely on: metric and label names of the
// classic Prometheus character set, and label values that are valid UTF-8. Pure
// functions, thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::exposition {

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);

// [a-zA-Z_][a-zA-Z0-9_]*, and not starting with "__" (reserved for Prometheus).
bool IsValidLabelName(std::string_view name);

}  // namespace quorvane::exposition
