#pragma once
// Running the programs an acquisition needs: the shell for the lvm command
// line, and `cat` for the read-back. Children are spawned in a process group of
// their own, with standard input from /dev/null, standard output and error on
// one pipe, no other descriptor, every signal at its default and none blocked,
// the open-files soft limit the service started with (not the one the HTTP
// server raised), umask 077, and a PATH without empty or relative entries, so
// nothing of the service's descriptors, limits or working directory reaches
// lvm.
//
// The service is the subreaper of every process a child starts: one that
// leaves the child's process group (setsid) is handed to the service when its
// parent ends, and is killed and reaped once its run is over, with what it
// started in turn (for up to a second; a later run's sweep ends the rest).
//
// A child's run is over when the child itself has ended and what it wrote is
// read: a process it left behind that still holds the pipe does not keep the
// run going, and whatever is left in the child's process group is killed.
//
// A child is waited for until it ends, until the service stops, or until the
// calling thread's CancelScope is stopped (nobody waits for the result any
// more): then its process group gets SIGTERM, again every 200 ms, SIGKILL 2 s
// later if anything of it still lives (also when the child itself has ended:
// sudo in the group may still be passing the signal on), and is reaped before
// the call returns. Output is read while the child runs and kept bounded (see
// Output).
//
// Every running child is listed in a process-wide registry, so that a stopping
// service can end them all with AbortInFlight.
//
// All functions are thread-safe.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "lvm/padded_bytes.h"

namespace quorvane::lvm {

// Runs "/bin/bash" "-c" `command_line` with LC_ALL=C added to the inherited
// environment (lvm writes numbers in the locale's form otherwise), waits for it
// and returns the last 4 KiB of what it wrote to standard output and error,
// combined (the rest is read and dropped, so a flood costs no memory). When
// the shell cannot start or does not end with status 0, writes
// "cmd.Run() failed with <reason>\n" to the plain log and returns the reason:
// the exit text, then ": " and the last non-empty lines the command wrote
// (see CommandMessage) when it wrote any:
//   exit status 5: Volume group "vg0" not found
//   signal: killed
//   fork/exec /bin/bash: no such file or directory
Result<std::string> run_cmd(std::string_view command_line);

// Refuses every child from now on: a stopping service starts no acquisition.
// Children already running go on (AbortInFlight ends them).
void RefuseNewChildren();

// Sends SIGTERM to the process group of every child that is running now and
// removes the report files of the acquisitions in flight; those acquisitions
// start no further child and end with an error. Acquisitions that begin later
// are not affected. Safe to call from any thread, any number of times.
void AbortInFlight();

// For the last moment of a stopping service: waits up to `grace` for the
// children in flight to end, then sends SIGKILL to the process group of
// every child still running and to every process that left its group
// (setsid) and was handed to the service when its parent ended.
void KillInFlight(std::chrono::milliseconds grace);

namespace detail {

inline constexpr std::string_view kShell = "/bin/bash";

inline constexpr std::size_t kTailBytes = 4096;
inline constexpr std::size_t kMessageBytes = 512;

struct Spawn {
  std::string path;               // the program to run
  std::vector<std::string> argv;  // argv[0] included
  bool c_locale = false;          // add LC_ALL=C to the environment
  // RLIMIT_FSIZE of the child and all it starts: a file written past it
  // stops growing (the writer gets SIGXFSZ). 0: the service's own.
  std::uint64_t max_file_size = 0;
};

// Where a child's combined output goes. With `tail` set, only its last
// kTailBytes are kept there; else everything goes to `bytes`, and a child that
// writes more than `max` bytes is stopped (Exit::too_large).
//
// With `earlier` and `same` set, the child's output is compared with
// *earlier as it comes, which is never written to, and goes to `bytes` only
// from the first byte that differs, the part that matched copied first. Once
// the output has ended, *same tells whether it equalled *earlier byte for
// byte: if so `bytes` got nothing, else it holds the whole output.
struct Output {
  PaddedBytes* bytes = nullptr;
  std::size_t max = static_cast<std::size_t>(-1);
  std::string* tail = nullptr;
  const PaddedBytes* earlier = nullptr;
  bool* same = nullptr;
};

// How a child ended.
struct Exit {
  bool exited = false;  // else ended by a signal
  int code = 0;         // exit status, or the signal number
  bool core_dumped = false;
  bool too_large = false;  // stopped for writing more than Output::max
  bool abandoned = false;  // stopped because the CancelScope was stopped
};

// One acquisition (or one run_cmd call) as the registry sees it: the child it
// runs at the moment, and the report file it owns. Registered for its lifetime.
class InFlight {
 public:
  InFlight();
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // The file that AbortInFlight removes; set once it exists.
  void SetReportFile(std::string path);
  // Removes the report file unless AbortInFlight already did (its name may
  // since have been given to another acquisition's new file).
  void RemoveReportFile();
  // True once AbortInFlight has reached this acquisition.
  bool Aborted() const;
  // The running child, also its process group; 0 when none. Under the
  // registry's lock only (for the sweep of orphaned processes).
  pid_t ChildLocked() const { return pid_; }

 private:
  friend Result<Exit> Run(InFlight& flight, const Spawn& spawn,
                          const Output& output);
  friend void lvm::AbortInFlight();
  friend void lvm::KillInFlight(std::chrono::milliseconds grace);
  void Wake();
  // Removes the report file at once, for a run that has failed; the name is
  // then never removed again (another acquisition may get it). Under the
  // registry's lock.
  void DropReportFileLocked();

  // Written to wake the thread that waits on this acquisition's child.
  int wake_fd_ = -1;
  // Guarded by the registry's lock.
  pid_t pid_ = 0;  // the running child, also its process group; 0 when none
  std::string report_file_;
  bool file_removed_ = false;
  bool aborted_ = false;
};

// Runs a child under `flight`, its combined output going to `output`, and
// returns how it ended. Fails only when the child could not be started
// ("fork/exec <path>: <reason>", the form operators grep for in exporter
// logs), the acquisition was aborted, or the
// service refuses new children.
Result<Exit> Run(InFlight& flight, const Spawn& spawn, const Output& output);
// All of the output into `output`, without a limit.
Result<Exit> Run(InFlight& flight, const Spawn& spawn, PaddedBytes& output);

// What a command said about its failure, for one log line: the non-empty lines
// of `output`, trimmed, the last ones that fit into kMessageBytes joined with
// " / " (a last line longer than that alone is cut at a character boundary),
// ill-formed UTF-8 replaced by U+FFFD. Empty when it wrote nothing but blanks.
std::string CommandMessage(std::string_view output);

// The child's PATH: the entries of `path` that are absolute directories.
std::string CleanPath(std::string_view path);

// "exit status 5", "signal: killed", "signal: terminated": short, stable texts
// that alerts and log searches can match.
std::string ExitText(const Exit& exit);

// Finds a program on PATH as Go's exec.LookPath does, but never in a relative
// directory (an empty entry included): the service's working directory must
// not decide what runs as root. Failure text:
//   exec: "cat": executable file not found in $PATH
Result<std::string> LookPath(std::string_view name);

// run_cmd with the shell given, so that a shell that cannot start is testable;
// max_file_size as in Spawn.
Result<std::string> RunShell(std::string_view shell,
                             std::string_view command_line, InFlight& flight,
                             std::uint64_t max_file_size = 0);

}  // namespace detail
}  // namespace quorvane::lvm
