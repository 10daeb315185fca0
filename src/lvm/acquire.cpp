#include "lvm/acquire.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/cancel.h"
#include "common/huge_pages.h"
#include "common/text.h"
#include "log/plain_log.h"
#include "lvm/command.h"
#include "lvm/decode.h"
#include "lvm/padded_bytes.h"
#include "lvm/repair.h"

namespace quorvane::lvm {
namespace {

constexpr std::string_view kSuffix = ".json";

// Room beyond the report's size when reading it back, so that cat's end of
// file is seen without growing the buffer.
constexpr std::size_t kReadBackMargin = 4096;

struct SettingsStore {
  std::mutex mu;
  AcquisitionSettings settings;
};

SettingsStore& Settings() {
  // Never destroyed: a scrape may still run while the process ends.
  static SettingsStore* store = new SettingsStore;
  return *store;
}

// What the last decoded report took, for the memory of the next.
struct LastReport {
  std::atomic<std::size_t> bytes{0};
};

LastReport& Last() {
  static LastReport* last = new LastReport;  // never destroyed: see Flights()
  return *last;
}

// While lvm runs, faults in on a thread of its own the memory the report is
// about to be read into, as large as the last report's: on a virtual machine
// that memory has mostly gone back to the host since the last scrape, and
// faulting it in again costs more than decoding into it.
// Stopped where it stands once lvm is done. Only as much as the last report
// took is faulted in, so the scrape's peak stays where it was.
class MemoryAhead {
 public:
  static constexpr std::size_t kFaultInFrom = 4 * 1024 * 1024;

  explicit MemoryAhead(AcquisitionScope& scope) {
    const std::size_t bytes = Last().bytes.load(std::memory_order_relaxed);
    // A small report's memory is not worth a thread.
    if (bytes < kFaultInFrom) return;
    // Room for some growth, which costs nothing until it is written.
    const std::size_t room = bytes + bytes / 4 + kReadBackMargin;
    scope.report.Clear();
    char* report = scope.report.Reserve(room);
    thread_ = std::jthread([report, bytes](std::stop_token stop) {
      FaultIn(report, bytes, stop);
    });
  }

 private:
  std::jthread thread_;
};

Failure TooLarge(std::uint64_t max) {
  return Failure("lvm report larger than " + FormatSize(max),
                 std::make_error_code(std::errc::file_too_large));
}

Failure Abandoned() {
  return Failure("lvm fullreport abandoned: nobody waits for it",
                 std::make_error_code(std::errc::operation_canceled));
}

// One flag per kind of run; an acquisition holds its kind's while it runs.
class RunSlots {
 public:
  // False when `cancel` was stopped first.
  bool Take(unsigned kind, const std::stop_token& cancel) {
    std::unique_lock lock(mu_);
    ++waiting_[kind];
    const bool free = cv_.wait(lock, cancel, [&] { return !busy_[kind]; });
    --waiting_[kind];
    return free && (busy_[kind] = true);
  }
  std::size_t Waiting(unsigned kind) {
    std::lock_guard lock(mu_);
    return waiting_[kind];
  }
  void Give(unsigned kind) {
    {
      std::lock_guard lock(mu_);
      busy_[kind] = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_[16] = {};
  std::size_t waiting_[16] = {};
};

struct RunCounts {
  std::atomic<std::uint64_t> success{0};
  std::atomic<std::uint64_t> failure{0};
};

RunCounts& Counts() {
  static RunCounts* counts = new RunCounts;  // never destroyed: see Flights()
  return *counts;
}

// Counts the run it lives for when it ends, as a failure unless told.
class CountRun {
 public:
  CountRun() = default;
  ~CountRun() {
    (ok_ ? Counts().success : Counts().failure)
        .fetch_add(1, std::memory_order_relaxed);
  }
  CountRun(const CountRun&) = delete;
  CountRun& operator=(const CountRun&) = delete;

  template <class T>
  T&& Counted(T&& result) {
    ok_ = result.has_value();
    return std::forward<T>(result);
  }

 private:
  bool ok_ = false;
};

RunSlots& Slots() {
  static RunSlots* slots = new RunSlots;  // never destroyed: see Flights()
  return *slots;
}

class SlotHold {
 public:
  explicit SlotHold(unsigned kind) : kind_(kind) {}
  ~SlotHold() { Slots().Give(kind_); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  unsigned kind_;
};

// What follows the command's words; the redirect is added after them.
// Sizes as exact bytes: lvm's default display rounds them to two decimals of
// a unit.
constexpr std::string_view kReportArguments =
    "fullreport --reportformat json --units b --nosuffix";

constexpr std::string_view kBlanks = " \t\n\r";

// A word the shell reads as itself stays bare, so that the default command
// line reads as before; any other is quoted.
std::string ShellWord(std::string_view word) {
  const bool bare = std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("_-./,:=+@%").find(c) != std::string_view::npos;
  });
  return bare ? std::string(word) : ShellQuote(word);
}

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
// gets printed. A report found larger than `max` is a failure of its own
// kind (file_too_large), not printed.
//
// With `earlier` set, *same tells whether this report equals it (see
// detail::Output): if so `output` gets nothing. On failure `output` holds what
// cat wrote, as without it.
Result<void> ReadBack(detail::InFlight& flight, const std::string& path,
                      std::uint64_t max, PaddedBytes& output,
                      const PaddedBytes* earlier, bool& same) {
  same = false;
  output.Clear();
  // Sized for the report up front: growing a buffer of tens of MB as the
  // pipe fills costs more than reading it. A file that cannot be looked at is
  // left for cat to report; one that grows meanwhile is caught while read.
  // A report compared with an earlier one gets room only if it differs (see
  // detail::Output): the first byte written into room asked for huge pages
  // would already cost a whole one.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > max) return TooLarge(max);
    const std::size_t wanted =
        static_cast<std::size_t>(st.st_size) + kReadBackMargin;
    if (earlier == nullptr && output.capacity() < wanted)
      output.Reserve(wanted - output.size());
  }
  auto cat = detail::LookPath("cat");
  if (!cat) {
    output.Clear();
    return cat.error();
  }
  detail::Spawn spawn{*cat, {"cat", path}, false};
  detail::Output to{&output, static_cast<std::size_t>(max), nullptr, earlier,
                    &same};
  auto exit = detail::Run(flight, spawn, to);
  if (!exit) {
    // cat never ran, so wrote nothing.
    output.Clear();
    same = false;
    return exit.error();
  }
  if (exit->too_large) return TooLarge(max);
  if (exit->abandoned) return Abandoned();
  if (!exit->exited || exit->code != 0) {
    if (same) output.Append(earlier->view());
    same = false;
    return Failure(detail::ExitText(*exit));
  }
  return {};
}

}  // namespace

namespace detail {

std::string CommandWords(std::string_view words) {
  std::string line;
  for (std::size_t at = words.find_first_not_of(kBlanks);
       at != std::string_view::npos;
       at = words.find_first_not_of(kBlanks, at)) {
    std::size_t end = words.find_first_of(kBlanks, at);
    if (end == std::string_view::npos) end = words.size();
    line += ShellWord(words.substr(at, end - at));
    line += ' ';
    at = end;
  }
  if (line.empty()) line = "lvm ";
  return line;
}

std::string ReportCommandLine(std::string_view words,
                              std::string_view report_path) {
  std::string line = CommandWords(words);
  line += kReportArguments;
  line += " > ";
  line += ShellQuote(report_path);
  return line;
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

}  // namespace detail

namespace {
thread_local AcquisitionScope* current_scope = nullptr;
}  // namespace

AcquisitionScope::AcquisitionScope(RecordKinds reads)
    : outer_(current_scope), reads_(reads) {
  current_scope = this;
}

AcquisitionScope::~AcquisitionScope() { current_scope = outer_; }

bool AcquisitionScope::Holds(RecordKinds kept) const {
  return decoded_ &&
         (static_cast<unsigned>(kept) & ~static_cast<unsigned>(left_)) == 0;
}

std::vector<LvmInfo> AcquisitionScope::Take(RecordKinds kept) {
  std::vector<LvmInfo> out(records_.size());
  for (std::size_t i = 0; i < records_.size(); ++i) {
    LvmInfo& from = records_[i];
    LvmInfo& to = out[i];
    to.SEG = from.SEG;
    to.text = from.text;
    // Every family names the VGs, and they are few: they stay for the next.
    if (Has(kept, RecordKinds::kVg)) to.VG = from.VG;
    if (Has(kept, RecordKinds::kPv)) to.PV = std::move(from.PV);
    if (Has(kept, RecordKinds::kLv)) to.LV = std::move(from.LV);
    if (Has(kept, RecordKinds::kPvSeg)) to.PVSEG = std::move(from.PVSEG);
  }
  const unsigned moved =
      static_cast<unsigned>(kept) & ~static_cast<unsigned>(RecordKinds::kVg);
  left_ = static_cast<RecordKinds>(static_cast<unsigned>(left_) & ~moved);
  return out;
}

void AcquisitionScope::Keep(LvmReportInfo decoded) {
  records_ = std::move(decoded.Report);
  text_ = std::move(decoded.text);
  left_ = reads_;
  decoded_ = true;
}

void AcquisitionScope::Forget() {
  decoded_ = false;
  left_ = RecordKinds::kNone;
  std::vector<LvmInfo>().swap(records_);
  text_ = TextHold();
}

AcquisitionScope* AcquisitionScope::Current() { return current_scope; }

void Configure(const AcquisitionSettings& settings) {
  SettingsStore& store = Settings();
  std::lock_guard lock(store.mu);
  store.settings = settings;
}

AcquisitionSettings CurrentSettings() {
  SettingsStore& store = Settings();
  std::lock_guard lock(store.mu);
  return store.settings;
}

std::string FormatSize(std::uint64_t bytes) {
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB",
                                                "TiB", "PiB", "EiB"};
  if (bytes == 0 || bytes % 1024 != 0) return fmt::format("{}B", bytes);
  std::size_t unit = 0;
  bytes /= 1024;
  while (unit + 1 < std::size(kUnits) && bytes % 1024 == 0) {
    bytes /= 1024;
    ++unit;
  }
  return fmt::format("{}{}", bytes, kUnits[unit]);
}

namespace detail {

std::size_t WaitingForRun(RecordKinds kept) {
  return Slots().Waiting(static_cast<unsigned>(kept) & 15u);
}

}  // namespace detail

ReportRuns ReportRunsSoFar() {
  return {Counts().success.load(std::memory_order_relaxed),
          Counts().failure.load(std::memory_order_relaxed)};
}

Result<std::vector<LvmInfo>> GetLvmReport(RecordKinds kept) {
  const std::stop_token cancel = CancelScope::Current();
  const auto kind = static_cast<unsigned>(kept) & 15u;
  if (!Slots().Take(kind, cancel)) return Abandoned();
  SlotHold hold(kind);
  // Counted once it had its turn: a scrape that gave up waiting for the run
  // before it ran nothing.
  CountRun count;
  return count.Counted(detail::RunReport(kept, cancel));
}

Result<std::vector<LvmInfo>> detail::RunReport(RecordKinds kept,
                                               const std::stop_token& cancel) {
  const AcquisitionSettings settings = CurrentSettings();
  const std::uint64_t max = settings.max_report_size;

  detail::InFlight flight;
  auto path = CreateReportFile();
  if (!path) return path.error();
  flight.SetReportFile(*path);
  RemoveOnExit remove(flight);

  AcquisitionScope* scope = AcquisitionScope::Current();
  if (scope != nullptr) kept = kept & scope->reads_;
  std::optional<MemoryAhead> ahead;
  if (scope != nullptr && !scope->decoded_) ahead.emplace(*scope);
  std::string command = detail::ReportCommandLine(settings.command, *path);
  // What lvm wrote to standard error is of no use once it succeeded. The
  // report file can grow a byte past the limit, no further: an lvm that
  // writes without end is stopped there, not when the disk is full.
  auto out = detail::RunShell(detail::kShell, command, flight, max + 1);
  ahead.reset();
  if (!out) {
    if (cancel.stop_requested()) return Abandoned();
    struct stat st;
    if (::stat(path->c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) > max) {
      return TooLarge(max);
    }
    return out.error().Wrap("lvm fullreport");
  }

  // The report is decoded where cat's output landed: it can be tens of MB.
  // The scope's last decoding is only compared with: its records view it.
  std::optional<PaddedBytes> own_bytes;
  PaddedBytes& bytes = scope ? scope->report : own_bytes.emplace();
  const PaddedBytes* earlier =
      scope != nullptr && scope->decoded_ && scope->text_.text
          ? &scope->text_.text->bytes
          : nullptr;
  bool same = false;
  auto read = ReadBack(flight, *path, max, bytes, earlier, same);
  if (read && same && !scope->Holds(kept)) {
    // Decoded again for kinds already handed out, from a copy: the records
    // handed out still view the kept bytes.
    bytes.Append(earlier->view());
    same = false;
  }
  if (scope != nullptr && !(read && same)) scope->Forget();
  if (!read) {
    if (read.error().Code() == std::errc::file_too_large ||
        read.error().Code() == std::errc::operation_canceled) {
      return read.error();
    }
    WriteStdout(fmt::format("Error executing LVM command: {}\nOutput: {}\n",
                            read.error().Text(), bytes.view()));
    return read.error().Wrap("reading the lvm report back");
  }
  if (scope != nullptr && scope->decoded_) return scope->Take(kept);

  std::optional<ReportDecoder> own;
  ReportDecoder& decoder = scope ? scope->decoder : own.emplace();
  const std::size_t size = bytes.size();
  auto decoded = decoder.Decode(std::move(bytes), scope ? scope->reads_ : kept);
  if (decoded) {
    Last().bytes.store(size, std::memory_order_relaxed);
  }
  if (decoded && scope != nullptr) {
    // The runs after this one are handed its records, so the parser's tens
    // of MB would only sit beside the gathering until the scope ends.
    scope->decoder = ReportDecoder();
    scope->Keep(std::move(*decoded));
    return scope->Take(kept);
  }
  if (decoded) return std::move(decoded->Report);
  Failure failure = decoded.error();
  {
    PaddedBytes repaired;
    const Repair repair = RepairReport(bytes.view(), repaired);
    bytes = PaddedBytes();
    if (repair.changed()) {
      auto again = decoder.Decode(std::move(repaired), kept);
      if (again) {
        log::plain::Printf(
            "repaired lvm report: {} lines dropped, {} commas removed\n",
            repair.lines_dropped, repair.commas_removed);
        return std::move(again->Report);
      }
    }
  }
  WriteStdout(fmt::format("Error parsing JSON: {}\n", failure.Text()));
  return failure;
}

ReportSource DefaultReportSource(RecordKinds kept) {
  return [kept] { return GetLvmReport(kept); };
}

}  // namespace quorvane::lvm
