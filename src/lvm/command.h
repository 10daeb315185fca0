#pragma once
// Running the programs an acquisition needs: the shell for the lvm command
// line, and `cat` for the read-back. Children are spawned in a process group of
// their own, with standard input from /dev/null, standard output and error on
// one pipe, no other descriptor, every signal at its default and none blocked,
// so nothing of the service's descriptors or signal handling reaches lvm.
//
// Every running child is listed in a process-wide registry, so that a stopping
// service can end them all with AbortInFlight.
//
// All functions are thread-safe.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "lvm/padded_bytes.h"

namespace quorvane::lvm {

// Runs "/bin/bash" "-c" `command_line` with LC_ALL=C added to the inherited
// environment (lvm writes numbers in the locale's form otherwise), waits for it
// and returns what it wrote to standard output and error, combined. When the
// shell cannot start or does not end with status 0, writes
// "cmd.Run() failed with <reason>\n" to the plain log and returns the reason:
//   exit status 5
//   signal: killed
//   fork/exec /bin/bash: no such file or directory
Result<std::string> run_cmd(std::string_view command_line);

// Sends SIGTERM to the process group of every child that is running now and
// removes the report files of the acquisitions in flight; those acquisitions
// start no further child and end with an error. Acquisitions that begin later
// are not affected. Safe to call from any thread, any number of times.
void AbortInFlight();

namespace detail {

inline constexpr std::string_view kShell = "/bin/bash";

struct Spawn {
  std::string path;               // the program to run
  std::vector<std::string> argv;  // argv[0] included
  bool c_locale = false;          // add LC_ALL=C to the environment
};

// How a child ended.
struct Exit {
  bool exited = false;  // else ended by a signal
  int code = 0;         // exit status, or the signal number
  bool core_dumped = false;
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

 private:
  friend Result<Exit> Run(InFlight& flight, const Spawn& spawn,
                          PaddedBytes& output);
  friend void lvm::AbortInFlight();

  // Guarded by the registry's lock.
  pid_t pid_ = 0;  // the running child, also its process group; 0 when none
  std::string report_file_;
  bool file_removed_ = false;
  bool aborted_ = false;
};

// Runs a child under `flight`, appending its combined output to `output`, and
// returns how it ended. Fails only when the child could not be started (Go's
// text: "fork/exec <path>: <reason>") or the acquisition was aborted.
Result<Exit> Run(InFlight& flight, const Spawn& spawn, PaddedBytes& output);

// "exit status 5", "signal: killed", "signal: terminated"; Go's wording.
std::string ExitText(const Exit& exit);

// Finds a program on PATH as Go's exec.LookPath does, but never in a relative
// directory (an empty entry included): the service's working directory must
// not decide what runs as root. Failure text:
//   exec: "cat": executable file not found in $PATH
Result<std::string> LookPath(std::string_view name);

// run_cmd with the shell given, so that a shell that cannot start is testable.
Result<std::string> RunShell(std::string_view shell,
                             std::string_view command_line, InFlight& flight);

}  // namespace detail
}  // namespace quorvane::lvm
