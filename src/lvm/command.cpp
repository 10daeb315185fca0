#include "lvm/command.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_set>

#include "common/cancel.h"
#include "common/text.h"
#include "common/utf8.h"
#include "log/plain_log.h"

extern char** environ;

namespace quorvane::lvm {
namespace detail {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Reads taken in a row once the pipe is ready, before polling again: a report
// of tens of MB then costs a poll per pipeful instead of one per read, yet a
// child that writes without end is still checked for limits and aborts.
constexpr int kReadsPerWake = 64;
constexpr int kPipeSize = 1024 * 1024;
constexpr auto kKillDelay = std::chrono::seconds(2);
// SIGTERM again this often until SIGKILL: a set-user-ID sudo refuses signals
// of the service's user while it runs as root to check its policy, and one
// that missed the first would start root's lvm and wait for it.
constexpr auto kTermAgain = std::chrono::milliseconds(200);

std::atomic<bool> refuse_children{false};

// The open-files limit the process started with, read before main: the HTTP
// server raises the soft limit later, and children should not inherit that.
rlimit ReadStartLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    limit.rlim_cur = limit.rlim_max = RLIM_INFINITY;
  }
  return limit;
}
const rlimit start_files_limit = ReadStartLimit();

struct Registry {
  std::mutex mu;
  std::unordered_set<InFlight*> flights;
};

// Never destroyed: a collection may still finish while the process ends.
Registry& Flights() {
  static Registry* registry = new Registry;
  // Set once, before the first child: a descendant that leaves its group
  // comes back to the service when orphaned, rather than to init, so that
  // it can still be ended.
  static const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  (void)subreaper;
  return *registry;
}

// The fields of /proc/<pid>/stat this file needs.
struct ProcStat {
  char state = 0;
  long ppid = 0;
  long pgrp = 0;
};

bool ReadProcStat(long pid, ProcStat& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[512];
  const ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return false;
  stat[n] = '\0';
  // "pid (comm) state ppid pgrp ...": the name may hold anything, up to the
  // last parenthesis.
  const char* close = std::strrchr(stat, ')');
  return close != nullptr && std::sscanf(close + 1, " %c %ld %ld", &out.state,
                                         &out.ppid, &out.pgrp) == 3;
}

// Calls `each` with the pid and stat of every process but this one.
template <class Each>
void ForEachProcess(Each each) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    ProcStat stat;
    if (ReadProcStat(pid, stat)) each(pid, stat);
  }
  ::closedir(proc);
}

// True while a process of group `pgrp` other than its leader still runs.
bool GroupHasOthers(pid_t pgrp) {
  bool found = false;
  ForEachProcess([&](long pid, const ProcStat& stat) {
    found = found || (stat.pgrp == pgrp && pid != pgrp && stat.state != 'Z');
  });
  return found;
}

// Sends SIGKILL to the processes handed to the service as their subreaper
// (every child of ours that is not a child in flight) and returns those the
// signal reached. Under the registry's lock, so that a child being spawned is
// never taken for one.
std::vector<pid_t> KillOrphansLocked(const Registry& r) {
  std::vector<pid_t> killed;
  const pid_t self = ::getpid();
  ForEachProcess([&](long pid, const ProcStat& stat) {
    if (stat.ppid != self) return;
    for (const InFlight* flight : r.flights) {
      if (flight->ChildLocked() == pid) return;
    }
    // A process of root's that sudo left behind refuses the signal: it is
    // sudo's to end, and nobody here may.
    if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
      killed.push_back(static_cast<pid_t>(pid));
  });
  return killed;
}

constexpr auto kSweepTime = std::chrono::seconds(1);

// Ends the orphans handed to the service. An orphan's own children come to
// the service only once it has died, so each round waits for the ones it
// killed and then looks again, for at most kSweepTime; whatever is left is
// ended by a later sweep.
void SweepOrphans(Registry& r) {
  const auto deadline = std::chrono::steady_clock::now() + kSweepTime;
  for (;;) {
    std::vector<pid_t> killed;
    {
      std::lock_guard lock(r.mu);
      // No child at all, so no orphan: the scan of every process is spared
      // for the common case, a run that left nothing behind.
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
          errno == ECHILD) {
        return;
      }
      killed = KillOrphansLocked(r);
    }
    // None that the service may end (root's, left by sudo, refuse it).
    if (killed.empty()) return;
    // Our own children that are not in flight: nobody else reaps them. One
    // stuck in the kernel may not die within the time: a later sweep reaps
    // it.
    while (!killed.empty()) {
      std::erase_if(killed, [](pid_t pid) {
        return ::waitpid(pid, nullptr, WNOHANG) != 0;
      });
      if (std::chrono::steady_clock::now() >= deadline) return;
      if (!killed.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

Failure SpawnFailure(const std::string& context, int err) {
  return Failure(context + ": " + ErrnoText(err),
                 {err, std::generic_category()});
}

const char* SignalName(int sig) {
  // Lower-case descriptions, the names the shell and other exporters' logs
  // use for these signals.
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return nullptr;
}

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::vector<std::string> Environment(bool c_locale) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (c_locale && entry.starts_with("LC_ALL=")) continue;
    if (entry.starts_with("PATH=")) {
      env.push_back("PATH=" + CleanPath(entry.substr(5)));
      continue;
    }
    env.emplace_back(entry);
  }
  if (c_locale) env.emplace_back("LC_ALL=C");
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Everything the child needs, made before it starts: until exec it shares our
// memory and runs beside our other threads, so only async-signal-safe calls
// are allowed there and nothing is allocated.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdin_fd;
  int out_fd;
  int error_fd;      // where the child writes errno if it cannot exec
  rlim_t file_size;  // RLIMIT_FSIZE to set; 0: keep the service's
};

// Left uninstrumented by the sanitizers: it runs on a stack they do not know.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void
ChildSide(const ChildPlan& plan) {
  // Its own process group, so that one signal reaches lvm behind the shell.
  if (::setpgid(0, 0) != 0) goto fail;
  if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.out_fd, 1) < 0 ||
      ::dup2(plan.out_fd, 2) < 0) {
    goto fail;
  }
  // lvm warns about every inherited descriptor, and none of ours is its
  // business: all but 0-2 close on exec (the error pipe too).
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &action, nullptr);
  }
  {
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) goto fail;
  }
  if (::syscall(SYS_close_range, 3U, ~0U, 1U << 2 /* CLOSE_RANGE_CLOEXEC */) !=
      0) {
    goto fail;
  }
  if (::setrlimit(RLIMIT_NOFILE, &start_files_limit) != 0) goto fail;
  if (plan.file_size != 0) {
    const rlimit size{plan.file_size, plan.file_size};
    if (::setrlimit(RLIMIT_FSIZE, &size) != 0) goto fail;
  }
  ::umask(077);
  ::execve(plan.path, plan.argv, plan.envp);
fail : {
  int err = errno;
  (void)!::write(plan.error_fd, &err, sizeof err);
}
  ::_exit(127);
}

__attribute__((no_sanitize("address", "undefined"))) int ChildEntry(
    void* plan) {
  ChildSide(*static_cast<const ChildPlan*>(plan));
}

// Starts the child sharing our memory, as posix_spawn does, with every signal
// blocked so that no handler of ours runs in it. A fork would copy the page
// tables of a process that holds a whole report, once per lvm and cat run,
// and make the parent pay copy-on-write faults while the child starts; here
// the calling thread waits until the child has called exec or exited. The
// child gets a stack of its own and touches nothing of ours but the plan.
// Returns its pid or an errno value as a negative number.
pid_t SpawnChild(const ChildPlan& plan) {
  constexpr std::size_t kChildStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -errno;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid =
      ::clone(ChildEntry, static_cast<char*>(stack) + kChildStack,
              CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ChildPlan*>(&plan));
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStack);
  return pid < 0 ? -err : pid;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

InFlight::InFlight() {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Registry& r = Flights();
  std::lock_guard lock(r.mu);
  r.flights.insert(this);
}

InFlight::~InFlight() {
  {
    Registry& r = Flights();
    std::lock_guard lock(r.mu);
    r.flights.erase(this);
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void InFlight::Wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void InFlight::SetReportFile(std::string path) {
  std::lock_guard lock(Flights().mu);
  report_file_ = std::move(path);
  file_removed_ = false;
}

void InFlight::RemoveReportFile() {
  std::lock_guard lock(Flights().mu);
  // Once children are refused no new report file can take the name, so a file
  // a late shell made again after AbortInFlight removed it goes too.
  if (!report_file_.empty() && (!file_removed_ || refuse_children.load()))
    ::unlink(report_file_.c_str());
  file_removed_ = true;
}

void InFlight::DropReportFileLocked() {
  if (!report_file_.empty() && !file_removed_) {
    ::unlink(report_file_.c_str());
    file_removed_ = true;
  }
}

bool InFlight::Aborted() const {
  std::lock_guard lock(Flights().mu);
  return aborted_;
}

namespace {

// Reads a child's output into its destination, keeping the tail bounded.
class OutputReader {
 public:
  explicit OutputReader(const Output& output)
      : output_(output),
        matching_(output.same != nullptr && output.earlier != nullptr) {
    if (output_.same != nullptr) *output_.same = false;
  }

  enum class Read { kData, kDrained, kEmpty, kEnd };
  // One read from `fd`: kDrained when it took less than it had room for (a
  // pipe then holds nothing more), kEmpty when nothing is there yet, kEnd at
  // end of file or on an error other than EINTR and EAGAIN.
  Read ReadFrom(int fd) {
    char* to;
    std::size_t room;
    if (output_.tail != nullptr || matching_) {
      if (!scratch_) scratch_ = std::make_unique<char[]>(kScratchBytes);
      to = scratch_.get();
      room = kScratchBytes;
    } else {
      room = output_.bytes->capacity() - output_.bytes->size();
      if (room == 0) room = kReadChunk;
      to = output_.bytes->Reserve(room);
    }
    const ssize_t n = ::read(fd, to, room);
    if (n < 0) {
      if (errno == EINTR) return Read::kData;
      return errno == EAGAIN ? Read::kEmpty : Read::kEnd;
    }
    if (n == 0) return Read::kEnd;
    const auto got = static_cast<std::size_t>(n);
    if (output_.tail != nullptr) {
      std::string& tail = *output_.tail;
      tail.append(to, got);
      if (tail.size() > 2 * kTailBytes) tail.erase(0, tail.size() - kTailBytes);
    } else if (matching_) {
      const PaddedBytes& earlier = *output_.earlier;
      PaddedBytes& bytes = *output_.bytes;
      if (matched_ + got <= earlier.size() &&
          std::memcmp(earlier.data() + matched_, to, got) == 0) {
        matched_ += got;
      } else {
        // From here on the output is new; it is most likely about as long.
        matching_ = false;
        bytes.Reserve(std::max(earlier.size(), matched_ + got));
        bytes.Append(earlier.view().substr(0, matched_));
        bytes.Append({to, got});
      }
      if (std::max(matched_, bytes.size()) > output_.max) too_large_ = true;
    } else {
      output_.bytes->Commit(got);
      if (output_.bytes->size() > output_.max) too_large_ = true;
    }
    return got < room ? Read::kDrained : Read::kData;
  }

  void Finish() {
    if (output_.tail != nullptr && output_.tail->size() > kTailBytes)
      output_.tail->erase(0, output_.tail->size() - kTailBytes);
    if (matching_) {
      *output_.same = matched_ == output_.earlier->size();
      // A shorter output that matched as far as it went.
      if (!*output_.same)
        output_.bytes->Append(output_.earlier->view().substr(0, matched_));
    }
  }
  bool too_large() const { return too_large_; }

 private:
  const Output& output_;
  bool too_large_ = false;
  bool matching_;
  std::size_t matched_ = 0;
  // A report compared with the last one passes through here: a quarter of
  // the pipe per read.
  static constexpr std::size_t kScratchBytes = 256 * 1024;
  std::unique_ptr<char[]> scratch_;
};

int PidFd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool ChildEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info,
                  WEXITED | WNOWAIT | WNOHANG) == 0 &&
         info.si_pid == pid;
}

}  // namespace

Result<Exit> Run(InFlight& flight, const Spawn& spawn, PaddedBytes& output) {
  return Run(flight, spawn, Output{&output});
}

Result<Exit> Run(InFlight& flight, const Spawn& spawn, const Output& output) {
  const std::string context = fmt::format("fork/exec {}", spawn.path);
  std::vector<std::string> argv_texts = spawn.argv;
  std::vector<char*> argv = Pointers(argv_texts);
  std::vector<std::string> env_texts = Environment(spawn.c_locale);
  std::vector<char*> envp = Pointers(env_texts);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return SpawnFailure(context, errno);
  Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  // Reports run to tens of MB: a 1 MiB pipe passes them with a sixteenth of
  // the wake-ups of the default 64 KiB. Only a hint; the limit may refuse it.
  (void)::fcntl(read_end.get(), F_SETPIPE_SZ, kPipeSize);
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) return SpawnFailure(context, errno);
  int error_fds[2];
  if (::pipe2(error_fds, O_CLOEXEC) != 0) return SpawnFailure(context, errno);
  Fd error_read(error_fds[0]), error_write(error_fds[1]);

  const ChildPlan plan{spawn.path.c_str(),
                       argv.data(),
                       envp.data(),
                       null_in.get(),
                       write_end.get(),
                       error_write.get(),
                       static_cast<rlim_t>(spawn.max_file_size)};
  pid_t pid = 0;
  {
    // Spawning under the lock: AbortInFlight either sees the child or has
    // already marked the acquisition, never neither.
    std::lock_guard lock(Flights().mu);
    if (flight.aborted_ || refuse_children.load()) {
      return Failure("acquisition aborted: the service is stopping",
                     std::make_error_code(std::errc::operation_canceled));
    }
    pid = SpawnChild(plan);
    if (pid < 0) return SpawnFailure(context, -pid);
    flight.pid_ = pid;
  }
  write_end.Close();
  null_in.Close();
  error_write.Close();
  int exec_errno = 0;
  if (::read(error_read.get(), &exec_errno, sizeof exec_errno) !=
      static_cast<ssize_t>(sizeof exec_errno)) {
    exec_errno = 0;
  }
  error_read.Close();

  Fd pid_fd(PidFd(pid));
  const std::stop_token cancel = CancelScope::Current();
  std::stop_callback wake_on_cancel(cancel, [&flight] { flight.Wake(); });
  (void)::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);

  // Read while the child runs: a full pipe would stall it otherwise. The
  // child's end is when it has ended and its group closed the pipe; a child
  // that is being stopped gets SIGKILL once kKillDelay has passed.
  using Clock = std::chrono::steady_clock;
  OutputReader reader(output);
  bool ended = false;
  bool terminating = false;
  bool killed = false;
  bool abandoned = false;
  // Without a pidfd to poll, the child's end is asked for on every round.
  bool maybe_ended = pid_fd.get() < 0;
  Clock::time_point kill_at{};
  Clock::time_point term_again_at{};
  for (;;) {
    if (!ended && maybe_ended) ended = ChildEnded(pid);
    maybe_ended = pid_fd.get() < 0;
    if (ended && read_end.get() >= 0 && !killed) {
      // The child has ended and all it wrote is in the pipe: read that, and
      // no more. A process it left behind may hold the pipe open for ever.
      for (;;) {
        const auto got = reader.ReadFrom(read_end.get());
        if (got != OutputReader::Read::kData || reader.too_large()) break;
      }
      read_end.Close();
    }
    if (ended && (read_end.get() < 0 || killed)) {
      // A stopped child's group keeps the signal's grace after the child
      // itself has gone: a process in it may be passing the signal on and
      // must not be killed before it did (sudo relays it to root's lvm,
      // which the service may not signal itself, and a killed sudo leaves
      // that lvm running for good).
      if (!terminating || killed || !GroupHasOthers(pid)) break;
    }
    if (!terminating && exec_errno == 0) {
      bool aborted;
      {
        std::lock_guard lock(Flights().mu);
        aborted = flight.aborted_;
      }
      abandoned = cancel.stop_requested();
      if (reader.too_large() || abandoned || aborted) {
        terminating = true;
        kill_at = Clock::now() + kKillDelay;
        term_again_at = Clock::now() + kTermAgain;
        // AbortInFlight has signalled the group itself.
        if (!aborted) ::kill(-pid, SIGTERM);
        // The run has failed: its report goes now, not once the group has
        // taken its grace to end.
        std::lock_guard lock(Flights().mu);
        flight.DropReportFileLocked();
      }
    }
    if (terminating && !killed && Clock::now() >= kill_at) {
      ::kill(-pid, SIGKILL);
      killed = true;
      continue;
    }
    if (terminating && !killed && Clock::now() >= term_again_at) {
      ::kill(-pid, SIGTERM);
      term_again_at = Clock::now() + kTermAgain;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (read_end.get() >= 0) fds[n++] = {read_end.get(), POLLIN, 0};
    if (flight.wake_fd_ >= 0) fds[n++] = {flight.wake_fd_, POLLIN, 0};
    if (pid_fd.get() >= 0 && !ended) fds[n++] = {pid_fd.get(), POLLIN, 0};
    int timeout = -1;
    if (pid_fd.get() < 0 || ended) timeout = 50;
    if (terminating && !killed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          std::min(kill_at, term_again_at) - Clock::now());
      const int left_ms = static_cast<int>(std::max<long>(0, left.count()));
      timeout = timeout < 0 ? left_ms : std::min(timeout, left_ms);
    }
    const int ready = ::poll(fds, n, timeout);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == read_end.get()) {
        // Whatever is read once the output is too large is dropped with it.
        for (int reads = 0; reads < kReadsPerWake; ++reads) {
          const auto got = reader.ReadFrom(read_end.get());
          if (got == OutputReader::Read::kEnd) {
            read_end.Close();
            break;
          }
          // Another read of a drained pipe would only contend with the
          // writer for the pipe's lock.
          if (got == OutputReader::Read::kDrained ||
              got == OutputReader::Read::kEmpty || reader.too_large()) {
            break;
          }
        }
      } else if (fds[i].fd == pid_fd.get()) {
        maybe_ended = true;
      } else if (fds[i].fd == flight.wake_fd_) {
        uint64_t count;
        (void)!::read(flight.wake_fd_, &count, sizeof count);
      }
    }
  }
  read_end.Close();
  reader.Finish();

  // Reaped only now: until then its pid (and process group) cannot be reused,
  // so no signal above or in AbortInFlight reaches a stranger. What the child
  // left in its group ends with it. The child has ended, so reaping it under
  // the lock takes no time, and the sweep of orphans cannot take it (or
  // another run's child) for one.
  ::kill(-pid, SIGKILL);
  int status = 0;
  {
    std::lock_guard lock(Flights().mu);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    flight.pid_ = 0;
  }
  if (exec_errno != 0) return SpawnFailure(context, exec_errno);
  Exit exit;
  if (WIFEXITED(status)) {
    exit.exited = true;
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.code = WTERMSIG(status);
    exit.core_dumped = WCOREDUMP(status);
  }
  exit.too_large = reader.too_large();
  exit.abandoned = abandoned;
  return exit;
}

std::string ExitText(const Exit& exit) {
  if (exit.exited) return fmt::format("exit status {}", exit.code);
  std::string text = "signal: ";
  if (const char* name = SignalName(exit.code)) {
    text += name;
  } else {
    text += fmt::format("signal {}", exit.code);
  }
  if (exit.core_dumped) text += " (core dumped)";
  return text;
}

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path))
      return Result<std::string>(boost::system::in_place_value,
                                 std::move(path));
    return Failure(fmt::format("exec: \"{}\": {}", name, ErrnoText(ENOENT)));
  }
  const char* env_path = std::getenv("PATH");
  std::string_view dirs = env_path != nullptr ? env_path : "";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string path(dir);
      if (path.back() != '/') path += '/';
      path += name;
      if (IsExecutableFile(path))
        return Result<std::string>(boost::system::in_place_value,
                                   std::move(path));
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Failure(
      fmt::format("exec: \"{}\": executable file not found in $PATH", name),
      std::make_error_code(std::errc::no_such_file_or_directory));
}

Result<std::string> RunShell(std::string_view shell,
                             std::string_view command_line, InFlight& flight,
                             std::uint64_t max_file_size) {
  Spawn spawn{std::string(shell),
              {std::string(shell), "-c", std::string(command_line)},
              true,
              max_file_size};
  std::string tail;
  auto exit = Run(flight, spawn, Output{nullptr, 0, &tail});
  // What the command line started and left behind outside its group (cat
  // starts nothing).
  SweepOrphans(Flights());
  Failure failure;
  if (!exit) {
    failure = exit.error();
  } else if (exit->abandoned) {
    // Nobody is left to read a line about it.
    return Failure("abandoned: nobody waits for it",
                   std::make_error_code(std::errc::operation_canceled));
  } else if (!exit->exited || exit->code != 0) {
    std::string text = ExitText(*exit);
    if (std::string said = CommandMessage(tail); !said.empty()) {
      text += ": ";
      text += said;
    }
    failure = Failure(std::move(text));
  } else {
    return Result<std::string>(boost::system::in_place_value, std::move(tail));
  }
  log::plain::Printf("cmd.Run() failed with {}\n", failure.Text());
  return failure;
}

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view line) {
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  return line;
}

// Also escapes control characters: a terminal's escape sequences from lvm
// stay text in the answer and in the log.
std::string WellFormed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  RepairUtf8Pieces(text, [&](std::string_view piece) {
    for (const char ch : piece) {
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 0x20 && c != 0x7f) {
        out.push_back(ch);
      } else {
        AppendControlEscape(out, c);
      }
    }
  });
  return out;
}

// The longest prefix of well-formed `text` within `limit` bytes that ends at
// a character boundary.
std::string_view CutAt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return text.substr(0, cut);
}

}  // namespace

std::string CommandMessage(std::string_view output) {
  std::vector<std::string> lines;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = Trim(output.substr(0, end));
    if (!line.empty()) lines.push_back(WellFormed(line));
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  if (lines.empty()) return {};
  constexpr std::string_view kJoin = " / ";
  // The last lines say why it failed; earlier ones go first when room runs
  // out.
  std::size_t first = lines.size() - 1;
  std::size_t size = lines.back().size();
  while (first > 0 &&
         size + kJoin.size() + lines[first - 1].size() <= kMessageBytes) {
    --first;
    size += kJoin.size() + lines[first].size();
  }
  if (first == lines.size() - 1)
    return std::string(CutAt(lines.back(), kMessageBytes));
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += kJoin;
    out += lines[i];
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  std::string out;
  while (true) {
    const auto colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      if (!out.empty()) out += ':';
      out += dir;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace detail

Result<std::string> run_cmd(std::string_view command_line) {
  detail::InFlight flight;
  return detail::RunShell(detail::kShell, command_line, flight);
}

void RefuseNewChildren() { detail::refuse_children.store(true); }

void KillInFlight(std::chrono::milliseconds grace) {
  auto& r = detail::Flights();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    bool running = false;
    {
      std::lock_guard lock(r.mu);
      for (const detail::InFlight* flight : r.flights)
        running = running || flight->pid_ > 0;
    }
    if (!running || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::lock_guard lock(r.mu);
    for (detail::InFlight* flight : r.flights) {
      if (flight->pid_ > 0) ::kill(-flight->pid_, SIGKILL);
    }
  }
  detail::SweepOrphans(r);
}

void AbortInFlight() {
  auto& r = detail::Flights();
  std::lock_guard lock(r.mu);
  for (detail::InFlight* flight : r.flights) {
    flight->aborted_ = true;
    if (flight->pid_ > 0) ::kill(-flight->pid_, SIGTERM);
    flight->Wake();
    flight->DropReportFileLocked();
  }
}

}  // namespace quorvane::lvm
