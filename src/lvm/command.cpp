#include "lvm/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "log/plain_log.h"

extern char** environ;

namespace quorvane::lvm {
namespace detail {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kPipeSize = 1024 * 1024;

struct Registry {
  std::mutex mu;
  std::unordered_set<InFlight*> flights;
};

// Never destroyed: a collection may still finish while the process ends.
Registry& Flights() {
  static Registry* registry = new Registry;
  return *registry;
}

Failure SpawnFailure(const std::string& context, int err) {
  return Failure(context + ": " + ErrnoText(err),
                 {err, std::generic_category()});
}

const char* SignalName(int sig) {
  // Go's names, as its exec package prints them.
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

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_;
};

// Sets up everything the child gets; returns 0 or an errno value.
int Prepare(FileActions& actions, SpawnAttr& attr, int stdin_fd, int out_fd) {
  if (!actions.ok() || !attr.ok()) return ENOMEM;
  int err = 0;
  if ((err = posix_spawn_file_actions_adddup2(actions.get(), stdin_fd, 0)))
    return err;
  if ((err = posix_spawn_file_actions_adddup2(actions.get(), out_fd, 1)))
    return err;
  if ((err = posix_spawn_file_actions_adddup2(actions.get(), out_fd, 2)))
    return err;
  // lvm warns about every inherited descriptor, and none of ours is its
  // business.
  if ((err = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3)))
    return err;

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if ((err = posix_spawnattr_setsigmask(attr.get(), &none))) return err;
  if ((err = posix_spawnattr_setsigdefault(attr.get(), &all))) return err;
  // Its own process group, so that one signal reaches lvm behind the shell.
  if ((err = posix_spawnattr_setpgroup(attr.get(), 0))) return err;
  return posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETSIGDEF |
                                                  POSIX_SPAWN_SETPGROUP);
}

std::vector<std::string> Environment(bool c_locale) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (c_locale && entry.starts_with("LC_ALL=")) continue;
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

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

InFlight::InFlight() {
  Registry& r = Flights();
  std::lock_guard lock(r.mu);
  r.flights.insert(this);
}

InFlight::~InFlight() {
  Registry& r = Flights();
  std::lock_guard lock(r.mu);
  r.flights.erase(this);
}

void InFlight::SetReportFile(std::string path) {
  std::lock_guard lock(Flights().mu);
  report_file_ = std::move(path);
  file_removed_ = false;
}

void InFlight::RemoveReportFile() {
  std::lock_guard lock(Flights().mu);
  if (!report_file_.empty() && !file_removed_) ::unlink(report_file_.c_str());
  file_removed_ = true;
}

bool InFlight::Aborted() const {
  std::lock_guard lock(Flights().mu);
  return aborted_;
}

Result<Exit> Run(InFlight& flight, const Spawn& spawn, PaddedBytes& output) {
  const std::string context = fmt::format("fork/exec {}", spawn.path);
  std::vector<std::string> argv_texts = spawn.argv;
  std::vector<char*> argv = Pointers(argv_texts);
  std::vector<std::string> env_texts;
  std::vector<char*> env_pointers;
  char** envp = environ;
  if (spawn.c_locale) {
    env_texts = Environment(true);
    env_pointers = Pointers(env_texts);
    envp = env_pointers.data();
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return SpawnFailure(context, errno);
  Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  // Reports run to tens of MB: a 1 MiB pipe passes them with a sixteenth of
  // the wake-ups of the default 64 KiB. Only a hint; the limit may refuse it.
  (void)::fcntl(read_end.get(), F_SETPIPE_SZ, kPipeSize);
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) return SpawnFailure(context, errno);

  FileActions actions;
  SpawnAttr attr;
  if (int err = Prepare(actions, attr, null_in.get(), write_end.get())) {
    return SpawnFailure(context, err);
  }

  pid_t pid = 0;
  {
    // Spawning under the lock: AbortInFlight either sees the child or has
    // already marked the acquisition, never neither.
    std::lock_guard lock(Flights().mu);
    if (flight.aborted_) {
      return Failure("acquisition aborted: the service is stopping",
                     std::make_error_code(std::errc::operation_canceled));
    }
    int err = ::posix_spawn(&pid, spawn.path.c_str(), actions.get(), attr.get(),
                            argv.data(), envp);
    if (err != 0) return SpawnFailure(context, err);
    flight.pid_ = pid;
  }
  write_end.Close();
  null_in.Close();

  // Read while the child runs: a full pipe would stall it otherwise.
  // Room the caller reserved is filled before the buffer grows.
  for (;;) {
    std::size_t room = output.capacity() - output.size();
    if (room == 0) room = kReadChunk;
    char* to = output.Reserve(room);
    ssize_t n = ::read(read_end.get(), to, room);
    if (n > 0) {
      output.Commit(static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  read_end.Close();

  // Wait without reaping first: until the child is reaped its pid (and process
  // group) cannot be reused, so AbortInFlight never signals a stranger.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) !=
             0 &&
         errno == EINTR) {
  }
  {
    std::lock_guard lock(Flights().mu);
    flight.pid_ = 0;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Exit exit;
  if (WIFEXITED(status)) {
    exit.exited = true;
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.code = WTERMSIG(status);
    exit.core_dumped = WCOREDUMP(status);
  }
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
                             std::string_view command_line, InFlight& flight) {
  Spawn spawn{std::string(shell),
              {std::string(shell), "-c", std::string(command_line)},
              true};
  PaddedBytes output;
  auto exit = Run(flight, spawn, output);
  Failure failure;
  if (!exit) {
    failure = exit.error();
  } else if (!exit->exited || exit->code != 0) {
    failure = Failure(ExitText(*exit));
  } else {
    return Result<std::string>(boost::system::in_place_value, output.view());
  }
  log::plain::Printf("cmd.Run() failed with {}\n", failure.Text());
  return failure;
}

}  // namespace detail

Result<std::string> run_cmd(std::string_view command_line) {
  detail::InFlight flight;
  return detail::RunShell(detail::kShell, command_line, flight);
}

void AbortInFlight() {
  auto& r = detail::Flights();
  std::lock_guard lock(r.mu);
  for (detail::InFlight* flight : r.flights) {
    flight->aborted_ = true;
    if (flight->pid_ > 0) ::kill(-flight->pid_, SIGTERM);
    if (!flight->report_file_.empty() && !flight->file_removed_) {
      ::unlink(flight->report_file_.c_str());
      flight->file_removed_ = true;
    }
  }
}

}  // namespace quorvane::lvm
