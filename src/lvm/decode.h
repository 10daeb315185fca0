#pragma once
// Decoding the JSON form of an LVM full report into LvmReportInfo. Only the
// top-level key "report" is read, keys are matched exactly, and every value a
// record names must be a JSON string, kept byte for byte (after JSON escapes).
// Keys a record does not name, and the contents of "seg" records, are checked
// for well-formed JSON and otherwise skipped. A null counts as no value: a null
// list is empty, a null record or field stays empty. A key given twice: the
// later value wins.
//
// Invalid UTF-8 is first repaired (see utf8.h), so a stray byte in a name or
// tag becomes U+FFFD instead of failing the whole report.
//
// Failure texts begin with "decoding lvm report: " and go on with the place
// and the fault, such as:
//   report[0].pv[1].pv_uuid: expected a string, got a number
//   x: invalid literal "tru"
//   unexpected end of JSON input
// On failure nothing of the report is returned.
//
// Pure functions; thread-safe (each call uses its own parser).

#include <string_view>

#include "common/failure.h"
#include "lvm/padded_bytes.h"
#include "lvm/report.h"

namespace quorvane::lvm {

// Decodes in place when the bytes are valid UTF-8.
Result<LvmReportInfo> DecodeReport(const PaddedBytes& bytes);

// Copies the bytes into a padded buffer first; for tests and small inputs.
Result<LvmReportInfo> DecodeReport(std::string_view bytes);

}  // namespace quorvane::lvm
