#pragma once
// Acquiring one LVM report: run `lvm fullreport --reportformat json --units b
// --nosuffix` (every size in exact bytes) through
// the shell into a new private file in the temporary directory ($TMPDIR, else
// /tmp), read the file back with `cat`, decode it. The file is removed on every
// way out.
//
// A failed acquisition returns an error and never ends the process:
//   - the lvm command line fails: "cmd.Run() failed with <reason>\n" on the
//     plain log (see run_cmd);
//   - the report is larger than the configured maximum: "lvm report larger
//     than <size>", found from the file's size or while reading it back, so
//     that it is never read whole;
//   - the read-back fails: "Error executing LVM command: <error>" and
//     "Output: <what cat wrote>" on standard output;
//   - the report does not decode, even after RepairReport: "Error parsing
//     JSON: <error>" on standard output. A report that decodes only once
//     repaired is used, with "repaired lvm report: N lines dropped, M commas
//     removed" on the plain log.
//   - the calling thread's CancelScope is stopped: lvm is stopped (see
//     command.h) and nothing is written.
// An error carries no part of the report.
//
// Runs that keep the same records never overlap: an acquisition waits until
// the previous one of its kind has ended, lvm reaped and file removed, so at
// most one lvm per kind is alive however scrapes pile up.
//
// Thread-safe: every acquisition has its own file, children and decoded record.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "lvm/decode.h"
#include "lvm/padded_bytes.h"
#include "lvm/report.h"

namespace quorvane::lvm {

// Process-wide settings of the acquisitions.
struct AcquisitionSettings {
  std::uint64_t max_report_size = std::uint64_t{1} << 30;
  // One acquisition per scrape for all families instead of one per family.
  bool shared_report = false;
  // What runs in place of `lvm`: blank-separated words (spaces, tabs, line
  // ends), for example "sudo -n /usr/sbin/lvm"; blanks only or empty mean
  // "lvm". Each word reaches the command as one argument whatever it holds,
  // so no text of it is read by the shell.
  std::string command = "lvm";
};
// Set while the service sets up, before the first acquisition; any thread may
// read them afterwards.
void Configure(const AcquisitionSettings& settings);
AcquisitionSettings CurrentSettings();

// "1GiB", "512KiB", "1500000B": a size in the largest binary unit that holds
// it whole.
std::string FormatSize(std::uint64_t bytes);

// Only the record lists in `kept` are filled; the others are still checked.
Result<std::vector<LvmInfo>> GetLvmReport(RecordKinds kept = RecordKinds::kAll);

namespace detail {
// GetLvmReport once its run has its turn.
Result<std::vector<LvmInfo>> RunReport(RecordKinds kept,
                                       const std::stop_token& cancel);
}  // namespace detail

// The report runs of this process so far: every acquisition that got its turn
// to run lvm, by whether it gave records. Any thread.
struct ReportRuns {
  std::uint64_t success = 0;
  std::uint64_t failure = 0;
};
ReportRuns ReportRunsSoFar();

// While one lives, the acquisitions made on its thread share one decoder and
// one read-back buffer: a scrape's reports are all about the same size, and
// faulting the parser's tens of MB of state in again for each costs more than
// parsing, as the kernel's zeroing of a fresh buffer for each report costs
// more than filling it. A report is decoded while its buffer is alive in any
// case, so sharing it does not raise the scrape's peak.
//
// The runs of one scrape nearly always print the same report. So the first
// decoding keeps every record kind the scope reads, and a later run whose
// report equals the last one decoded byte for byte is handed its records from
// there (each kind but the VGs handed out once, moved) instead of being decoded
// again: the same bytes give the same records and the same failure, and the
// check walk over tens of MB of JSON is most of a run's own cost. The decoded
// report's buffer then belongs to its records (it is what they view): later
// runs are compared with it as they are read and go to a buffer of their own
// only when they differ.
//
// A scope made for the kinds its runs read builds the records of those only:
// a scrape of the VGs alone does not pay for building tens of thousands of LV
// and segment records it would drop. A run in it gets the lists of other
// kinds empty; the report is checked whole all the same, so it fails or
// succeeds as it would with every kind.
//
// Everything is given back when the scope ends, so an idle service holds none
// of it. Scopes nest; the innermost counts. Not movable: it is found by
// address. Used by its own thread only.
class AcquisitionScope {
 public:
  explicit AcquisitionScope(RecordKinds reads = RecordKinds::kAll);
  ~AcquisitionScope();
  AcquisitionScope(const AcquisitionScope&) = delete;
  AcquisitionScope& operator=(const AcquisitionScope&) = delete;

  // The scope of this thread, or null.
  static AcquisitionScope* Current();

  ReportDecoder decoder;
  PaddedBytes report;

 private:
  friend Result<std::vector<LvmInfo>> detail::RunReport(
      RecordKinds kept, const std::stop_token& cancel);

  // Whether `kept` can be handed out from the records of `report`.
  bool Holds(RecordKinds kept) const;
  // The records of `kept` (all of Holds), taken from those of `report`.
  std::vector<LvmInfo> Take(RecordKinds kept);
  void Keep(LvmReportInfo decoded);
  void Forget();

  AcquisitionScope* outer_;
  const RecordKinds reads_;
  // The records of `report` while `decoded_` is set, of the kinds in `left_`.
  bool decoded_ = false;
  RecordKinds left_ = RecordKinds::kNone;
  std::vector<LvmInfo> records_;
  TextHold text_;
};

// Where metric families get their report from, so that they can be tested
// without processes. Must be safe to call from several threads at once.
using ReportSource = std::function<Result<std::vector<LvmInfo>>()>;

// Calls GetLvmReport(kept).
ReportSource DefaultReportSource(RecordKinds kept = RecordKinds::kAll);

namespace detail {

// $TMPDIR when set and not empty, else /tmp.
std::string TempDir();

// The command's words (as AcquisitionSettings::command reads them) as shell
// words, each followed by a blank: "lvm " when there are none.
std::string CommandWords(std::string_view words);

// The shell command line of one acquisition: each of `words` (as
// AcquisitionSettings::command reads them) as one shell word, then the report
// arguments and the redirect into `report_path`.
std::string ReportCommandLine(std::string_view words,
                              std::string_view report_path);

// Acquisitions of `kept` waiting for the run of that kind before them to end
// (for tests).
std::size_t WaitingForRun(RecordKinds kept);

}  // namespace detail
}  // namespace quorvane::lvm
