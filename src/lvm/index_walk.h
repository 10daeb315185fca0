#pragma once
// A second way through a report, for the shape lvm writes. The JSON parser's
// first pass leaves an index of where every token starts; a report of records
// of plain strings needs nothing more than that index to be checked and read,
// at a fraction of the cost of the parser's own reading, which asks anew at
// every value what the walk knows from its place in the grammar.
//
// The walk takes only what it can check itself: objects, lists, strings in a
// report without a single escape, numbers and the three literals, lists and
// records where decode.h wants them, their named fields strings. Anything else
// (an escape, a null, a wrong type, a fault, deep nesting) ends it without a
// verdict, and the parser's own reading decides, failure texts and all. What
// the walk accepts, that reading accepts with the same records.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "lvm/decode.h"
#include "lvm/parser_memory.h"
#include "lvm/report.h"

namespace quorvane::lvm {

// The parser's index after a successful first pass over `size` bytes at
// `text`: the offset of each token's first byte, ascending, then `size`.
struct TokenIndex {
  const std::uint32_t* entries = nullptr;
  const char* text = nullptr;
  std::size_t size = 0;
};

// The decoded report, its records viewing `index.text`, and the number of
// its tokens; nullopt when the walk cannot tell. Gives the index back through
// `release` as it passes it, so on nullopt the index may no longer be whole.
struct Walked {
  LvmReportInfo info;
  std::size_t tokens = 0;
};
std::optional<Walked> WalkIndex(const TokenIndex& index, RecordKinds kept,
                                TokenIndexRelease& release);

}  // namespace quorvane::lvm
