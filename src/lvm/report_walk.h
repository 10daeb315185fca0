#pragma once
// A second way through a report, for the shape lvm writes: records of plain
// strings. It reads the report's text itself, one pass with the grammar in
// hand, at a fraction of the cost of the JSON parser, which indexes every
// token first and then asks anew at every value what the walk knows from its
// place in the grammar. It needs no memory of its own beyond the records.
//
// The walk takes only what it can check itself: objects, lists, strings
// without escapes or control characters in a report of valid UTF-8, numbers
// and the three literals, lists and records where decode.h wants them, their
// named fields strings. Anything else (an escape, a null, a wrong type, a
// fault, deep nesting) ends it without a verdict, and the parser's reading
// decides, failure texts and all. What the walk accepts, that reading accepts
// with the same records.
//
// Pure and thread-safe.

#include <optional>
#include <string_view>

#include "lvm/decode.h"
#include "lvm/report.h"

namespace quorvane::lvm {

// The decoded report, its records viewing `text`; nullopt when the walk
// cannot tell. Reads no byte outside `text`.
std::optional<LvmReportInfo> WalkReport(std::string_view text,
                                        RecordKinds kept);

}  // namespace quorvane::lvm
