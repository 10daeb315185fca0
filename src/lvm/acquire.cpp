#include "lvm/acquire.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/text.h"
#include "lvm/command.h"
#include "lvm/decode.h"
#include "lvm/padded_bytes.h"

namespace quorvane::lvm {
namespace {

constexpr std::string_view kSuffix = ".json";

// Room beyond the report's size when reading it back, so that cat's end of
// file is seen without growing the buffer.
constexpr std::size_t kReadBackMargin = 4096;

// One write, so that lines of concurrent acquisitions never interleave.
void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Creates the report file: a new name, O_EXCL, mode 0600.
Result<std::string> CreateReportFile() {
  std::string path = detail::TempDir();
  if (path.back() != '/') path += '/';
  path += "quorvane-report-XXXXXX";
  path += kSuffix;
  int fd =
      ::mkostemps(path.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC);
  if (fd < 0) return Failure::FromErrno("creating the lvm report file", errno);
  ::close(fd);
  return Result<std::string>(boost::system::in_place_value, std::move(path));
}

// Removes the report file on every way out.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(detail::InFlight& flight) : flight_(flight) {}
  ~RemoveOnExit() { flight_.RemoveReportFile(); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  detail::InFlight& flight_;
};

// Reads the report back with `cat` into `output`; the failure text is what
// gets printed.
Result<void> ReadBack(detail::InFlight& flight, const std::string& path,
                      PaddedBytes& output) {
  auto cat = detail::LookPath("cat");
  if (!cat) return cat.error();
  // Sized for the report up front: growing a buffer of tens of MB as the
  // pipe fills costs more than reading it. Only a hint; a file that cannot
  // be looked at is left for cat to report.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    output.Reserve(static_cast<std::size_t>(st.st_size) + kReadBackMargin);
  detail::Spawn spawn{*cat, {"cat", path}, false};
  auto exit = detail::Run(flight, spawn, output);
  if (!exit) return exit.error();
  if (!exit->exited || exit->code != 0) return Failure(detail::ExitText(*exit));
  return {};
}

}  // namespace

namespace detail {

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

}  // namespace detail

namespace {
thread_local AcquisitionScope* current_scope = nullptr;
}  // namespace

AcquisitionScope::AcquisitionScope() : outer_(current_scope) {
  current_scope = this;
}

AcquisitionScope::~AcquisitionScope() { current_scope = outer_; }

AcquisitionScope* AcquisitionScope::Current() { return current_scope; }

Result<std::vector<LvmInfo>> GetLvmReport(RecordKinds kept) {
  detail::InFlight flight;
  auto path = CreateReportFile();
  if (!path) return path.error();
  flight.SetReportFile(*path);
  RemoveOnExit remove(flight);

  std::string command =
      "lvm fullreport --reportformat json --units b --nosuffix > " +
      ShellQuote(*path);
  // What lvm wrote to standard error is of no use once it succeeded.
  if (auto out = detail::RunShell(detail::kShell, command, flight); !out) {
    return out.error().Wrap("lvm fullreport");
  }

  // The report is decoded where cat's output landed: it can be tens of MB.
  PaddedBytes bytes;
  if (auto read = ReadBack(flight, *path, bytes); !read) {
    WriteStdout(fmt::format("Error executing LVM command: {}\nOutput: {}\n",
                            read.error().Text(), bytes.view()));
    return read.error().Wrap("reading the lvm report back");
  }

  AcquisitionScope* scope = AcquisitionScope::Current();
  std::optional<ReportDecoder> own;
  ReportDecoder& decoder = scope ? scope->decoder : own.emplace();
  auto decoded = decoder.Decode(bytes, kept);
  if (!decoded) {
    WriteStdout(
        fmt::format("Error parsing JSON: {}\n", decoded.error().Text()));
    return decoded.error();
  }
  return std::move(decoded->Report);
}

ReportSource DefaultReportSource(RecordKinds kept) {
  return [kept] { return GetLvmReport(kept); };
}

}  // namespace quorvane::lvm
