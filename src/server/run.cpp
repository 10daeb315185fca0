#include "server/run.h"

#include <fmt/format.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "cli/application.h"
#include "cli/terminal.h"
#include "collector/lvm_version.h"
#include "collector/quorvane.h"
#include "collector/registry.h"
#include "config/options.h"
#include "exposition/registry.h"
#include "log/service_log.h"
#include "lvm/command.h"
#include "server/notify.h"
#include "server/server.h"

namespace quorvane::server {
namespace {

constexpr const char* kFallbackVersion = "1.0.0";

// A scrape of a large host takes and gives back a hundred MB. With glibc's
// moving thresholds the heap of a request thread keeps up to 64 MB of it free
// at its top for good, and the next scrape's peak stacks on that; fixed ones
// map large blocks on their own and give a heap's free top back soon. Each
// thread's own heap also keeps a few MB that trimming cannot give back, more
// the more threads a scrape's work passes through; one heap for all keeps
// that to one, and the threads of a scrape mostly take turns.
void KeepHeapSmall() {
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_ARENA_MAX, 1);
}

Result<void> RunService(int argc, const char* const* argv, std::string name,
                        std::string version, cli::Application& app,
                        config::Options& options) {
  log::InitDefaultLog();
  if (version.empty()) version = kFallbackVersion;
  // No process or runtime collectors: the exposition holds the LVM families
  // only.
  auto promReg = std::make_shared<exposition::Registry>();
  // Kept until the process ends: request threads may still use it then.
  Server* s =
      NewServer(std::move(name), std::move(version), promReg, app, options)
          .release();
  s->PrintVersion();
  if (auto r = s->SetUp(argc, argv); r.has_error()) {
    log::Error(fmt::format("SetUp error: {}", r.error().Text()));
    return r.error();
  }
  // Asked in the background: a slow lvm must not hold up listening.
  auto lvm_version = collector::NewLvmVersionInfo(s->CommonConfig.Lvm.Timeout);
  collector::ProcessRegistry()->Register(lvm_version);
  lvm_version->Start();
  // The first report is made while the service starts listening.
  if (s->refresher) s->refresher->Start();
  std::thread([s] {
    auto r = s->Run();
    if (r.has_error()) {
      log::Error(fmt::format("Run error: {}", r.error().Text()));
      s->Error = r.error();
    }
    s->Exit();
  }).detach();
  s->exitSignal.Wait();
  // Scrapes still answered during the graceful stop start no lvm run: a run
  // started now could outlive the process.
  lvm::RefuseNewChildren();
  // First, while scrapes are still answered from the last report: a run in
  // flight is stopped and reaped, its report file removed, and none starts.
  if (s->refresher) s->refresher->Stop();
  if (s->Stop() != StopOutcome::kStopped) {
    // Scrapes still running end with the process; their lvm runs and report
    // files must not outlive it.
    lvm::AbortInFlight();
    // An lvm that ignores SIGTERM, and whatever it started, must not outlive
    // the service either.
    lvm::KillInFlight(std::chrono::seconds(1));
  }
  lvm_version->Stop();
  log::Info("Exit exporter server completed");
  if (s->Error) return *s->Error;
  return {};
}

}  // namespace

int Main(int argc, char** argv, const char* name, const char* version) {
  // Before any thread exists, so that every thread inherits the mask and only
  // the signal watcher takes SIGINT and SIGTERM.
  BlockStopSignals();
  KeepHeapSmall();
  TakeNotifySocket();

  // Option registration and the metric collection, in the order the help lists
  // them: scrape settings, configuration file, then (after the collection is
  // registered) the rate limiter's options. Never destroyed: detached threads
  // read them until the process ends.
  auto* app = new cli::Application(cli::ProgramName(argc > 0 ? argv[0] : name));
  auto* options = new config::Options;
  config::RegisterScrapeOptions(*app, *options);
  config::RegisterConfigOption(*app, *options);
  collector::ProcessRegistry()->Register(collector::NewQuorvane());
  config::RegisterRateLimitOptions(*app, *options);

  auto result = RunService(argc, argv, name, version, *app, *options);
  int status = 0;
  if (result.has_error()) {
    std::fputs((result.error().Text() + "\n").c_str(), stderr);
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Requests past the stop deadline may still run on their own threads: end
  // without running static destructors under them.
  std::_Exit(status);
}

}  // namespace quorvane::server
