#pragma once
// Undoing what lvm itself does to its JSON report now and then: it writes
// warnings to standard output, so a line of plain text can land in the middle
// of the report ("  Ignoring supplied major 253 number - kernel assigns major
// numbers dynamically."), and with the command log reported it leaves a comma
// before the closing bracket of the log section. Neither can be part of lvm's
// JSON layout, where every line starts (after blanks) with a quote, a bracket
// or a brace, so both can be taken out without guessing.
//
// Pure function, thread-safe.

#include <cstddef>
#include <string_view>

#include "lvm/padded_bytes.h"

namespace quorvane::lvm {

struct Repair {
  std::size_t lines_dropped = 0;
  std::size_t commas_removed = 0;
  bool changed() const { return lines_dropped != 0 || commas_removed != 0; }
};

// Writes `report` into `out` (cleared first) without the lines whose first
// non-blank character is an ASCII letter, and without the commas that stand,
// outside strings, directly (blanks and line breaks aside) before a closing
// "]" or "}". The bytes kept are copied as they are.
Repair RepairReport(std::string_view report, PaddedBytes& out);

}  // namespace quorvane::lvm
