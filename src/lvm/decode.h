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
// A decoding may keep only some record lists (RecordKinds): the others are
// checked exactly as when kept, so the same report fails or succeeds whatever
// is kept, and then dropped.
//
// The records view the report's bytes, which the decoded result takes along
// with the few values it had to rewrite (see ReportText): a successful decoding
// owns its report, a failed one leaves it to the caller.
//
// DecodeReport is pure and thread-safe (each call uses its own parser); a
// ReportDecoder is for one thread at a time.

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "lvm/padded_bytes.h"
#include "lvm/report.h"

namespace quorvane::lvm {

// The record lists of a report element, as a set.
enum class RecordKinds : unsigned {
  kNone = 0,
  kPv = 1,
  kVg = 2,
  kLv = 4,
  kPvSeg = 8,
  kAll = 15,
};
constexpr RecordKinds operator|(RecordKinds a, RecordKinds b) {
  return static_cast<RecordKinds>(static_cast<unsigned>(a) |
                                  static_cast<unsigned>(b));
}
constexpr RecordKinds operator&(RecordKinds a, RecordKinds b) {
  return static_cast<RecordKinds>(static_cast<unsigned>(a) &
                                  static_cast<unsigned>(b));
}
constexpr bool Has(RecordKinds set, RecordKinds kind) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(kind)) != 0;
}

// What the records of one decoding view, shared by its elements and their
// copies (TextHold).
struct ReportText {
  // The report as decoded: as read, or its repaired copy when it was not
  // UTF-8.
  PaddedBytes bytes;
  // The values that differ from their raw text (escapes), unescaped; a deque
  // so that adding one never moves those before it.
  std::deque<std::string> unescaped;
};

// Keeps the parser's buffers from one decoding to the next, for the reports
// the walk leaves to it: a report of tens of MB needs tens of MB of parser
// state, and faulting those pages in again for each of a scrape's reports
// costs more than parsing them.
class ReportDecoder {
 public:
  ReportDecoder();
  ~ReportDecoder();
  ReportDecoder(ReportDecoder&&) noexcept;
  ReportDecoder& operator=(ReportDecoder&&) noexcept;

  // Decodes in place when the bytes are valid UTF-8. On success the result
  // owns them and `bytes` is left empty; on failure they stay as they were.
  Result<LvmReportInfo> Decode(PaddedBytes&& bytes,
                               RecordKinds kept = RecordKinds::kAll);

  // Whether the last decoding was walked (lvm/report_walk.h) rather than
  // read by the parser; and whether decodings may be: off, the parser reads
  // every report, for comparing the two.
  bool walked() const;
  void set_walk(bool walk);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

// Decodes in place when the bytes are valid UTF-8; the result owns them.
Result<LvmReportInfo> DecodeReport(PaddedBytes bytes,
                                   RecordKinds kept = RecordKinds::kAll);

// Copies the bytes into a padded buffer first; for tests and small inputs.
Result<LvmReportInfo> DecodeReport(std::string_view bytes);

}  // namespace quorvane::lvm
