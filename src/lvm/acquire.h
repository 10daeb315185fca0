#pragma once
// Acquiring one LVM report: run `lvm fullreport --reportformat json` through
// the shell into a new private file in the temporary directory ($TMPDIR, else
// /tmp), read the file back with `cat`, decode it. The file is removed on every
// way out.
//
// A failed acquisition returns an error and never ends the process:
//   - the lvm command line fails: "cmd.Run() failed with <reason>\n" on the
//     plain log (see run_cmd);
//   - the read-back fails: "Error executing LVM command: <error>" and
//     "Output: <what cat wrote>" on standard output;
//   - the report does not decode: "Error parsing JSON: <error>" on standard
//     output.
// An error carries no part of the report.
//
// Thread-safe: every acquisition has its own file, children and decoded record.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "lvm/decode.h"
#include "lvm/padded_bytes.h"
#include "lvm/report.h"

namespace quorvane::lvm {

// What runs in place of `lvm`: the configured words, blank-separated (spaces,
// tabs, line ends), for example "sudo -n /usr/sbin/lvm"; blanks only or empty
// mean "lvm". Each word reaches the command as one argument whatever it holds,
// so no text of it is read by the shell. Set during set-up, before the first
// acquisition; any thread may read it afterwards.
void SetLvmCommand(std::string_view words);

// Only the record lists in `kept` are filled; the others are still checked.
Result<std::vector<LvmInfo>> GetLvmReport(
    RecordKinds kept = RecordKinds::kAll);

// While one lives, the acquisitions made on its thread share one decoder: a
// scrape's reports are all about the same size, and faulting the parser's tens
// of MB of state in again for each costs more than parsing. (The read-back
// buffer is not shared: it is given back as soon as its report is decoded,
// which keeps it out of the scrape's peak, and asks for huge pages, which
// makes filling a new one cheap.) Everything is given back when the scope
// ends, so an idle service holds none of it. Scopes nest; the innermost
// counts. Not movable: it is found by address.
class AcquisitionScope {
 public:
  AcquisitionScope();
  ~AcquisitionScope();
  AcquisitionScope(const AcquisitionScope&) = delete;
  AcquisitionScope& operator=(const AcquisitionScope&) = delete;

  // The scope of this thread, or null.
  static AcquisitionScope* Current();

  ReportDecoder decoder;

 private:
  AcquisitionScope* outer_;
};

// Where metric families get their report from, so that they can be tested
// without processes. Must be safe to call from several threads at once.
using ReportSource = std::function<Result<std::vector<LvmInfo>>()>;

// Calls GetLvmReport(kept).
ReportSource DefaultReportSource(RecordKinds kept = RecordKinds::kAll);

namespace detail {

// $TMPDIR when set and not empty, else /tmp.
std::string TempDir();

// The shell command line of one acquisition: each of `words` (as
// SetLvmCommand reads them) as one shell word, then the report arguments and
// the redirect into `report_path`.
std::string ReportCommandLine(std::string_view words,
                              std::string_view report_path);

}  // namespace detail
}  // namespace quorvane::lvm
