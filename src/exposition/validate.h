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

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// The length of the well-formed UTF-8 sequence that starts `text` (1 for
// ASCII), or 0 when it is not one. `text` must not be empty.
size_t Utf8SequenceLength(std::string_view text);

// Go's %q of a text, strict about UTF-8: every byte of an ill-formed sequence
// is written as \xNN (the shared Quote lets some ill-formed sequences through).
std::string QuoteStrict(std::string_view text);

}  // namespace quorvane::exposition
