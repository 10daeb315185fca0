#pragma once
// Server: the service object. SetUp parses the command line, loads the
// configuration, switches the service log to its file and builds the HTTP side;
// Run serves until the HTTP server stops; Exit raises the exit signal once;
// Stop shuts the HTTP server down with a 1-second deadline.
//
// Thread-safety: everything but Exit, WaitExit and ServeHTTP is written during
// SetUp on the main flow and only read afterwards. ServeHTTP runs on many
// request threads at once and only reads. Exit may be called from any thread
// any number of times. `Error` is written by the run worker before it calls
// Exit and read by the main flow after WaitExit returned.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/application.h"
#include "common/duration.h"
#include "common/failure.h"
#include "config/config.h"
#include "config/options.h"
#include "exposition/handler.h"
#include "exposition/registry.h"
#include "exposition/shared_gathering.h"
#include "http/message.h"
#include "http/server.h"
#include "server/refresher.h"
#include "webconfig/reloader.h"

namespace quorvane::server {

class Server;

// One request to the metrics path on its way through the middleware.
struct Request {
  const http::Request& Request;
  http::Response& ResponseWriter;
  std::optional<Failure> Error;
  std::vector<std::function<void(server::Request&)>> handlers;

  // Answers with the status, Content-Type text/html and the error's text as the
  // whole body.
  void Fail(int status);
};

// A middleware of the metrics path: it lets a request pass by leaving `Error`
// empty, or refuses it by setting `Error` and answering itself.
using HandlerFunc = std::function<void(Request&)>;

Request NewRequest(const http::Request& request, http::Response& response,
                   std::vector<HandlerFunc> handlers);

// Closed at most once; waiting ends when it is.
class ExitSignal {
 public:
  void Close();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// How the graceful stop ended.
enum class StopOutcome { kStopped, kTimedOut, kFailed };

class Server {
 public:
  Server(std::string name, std::string version,
         std::shared_ptr<exposition::Registry> reg, cli::Application& app,
         config::Options& options);

  std::string Name;
  std::string Version;
  config::Config CommonConfig;
  std::shared_ptr<exposition::Registry> promReg;
  std::vector<HandlerFunc> handlers;
  ExitSignal exitSignal;
  std::optional<Failure> Error;
  std::once_flag callback;
  config::Settings ExporterConfig;
  std::unique_ptr<http::Server> server;
  // Made in setupHttpServer: scrapes in flight at once share one gathering.
  std::shared_ptr<exposition::SharedGathering> gathering;
  // Null without web_config_file.
  std::shared_ptr<webconfig::Reloader> webConfig;
  // Made in setupHttpServer when lvm.refresh_interval is above 0 (started by
  // the caller of SetUp); scrapes then answer from its reports. Null
  // otherwise: every scrape runs lvm.
  std::shared_ptr<Refresher> refresher;

  void PrintVersion();
  Result<void> SetUp(int argc, const char* const* argv);
  // Serves HTTP on the calling thread until the HTTP server stops; ok after a
  // graceful stop.
  Result<void> Run();
  StopOutcome Stop();
  void Exit();

  void Use(std::vector<HandlerFunc> middleware);
  // The metrics pipeline.
  http::Response ServeHTTP(const http::Request& request);
  http::Response healthzHandler(const http::Request& request);
  const std::string& getName() const { return Name; }

  // Set-up steps, public for tests.
  void parse(int argc, const char* const* argv);
  // Fails only when the configuration hides the web configuration file.
  Result<void> loadConfig();
  Result<void> setupLog();
  Result<void> setupHttpServer();

 private:
  Request createRequest(const http::Request& request, http::Response& response);
  // A place among the metrics requests in flight (http.max_requests), held
  // until the answer's body is made; nothing when all are taken.
  std::shared_ptr<void> takeMetricsSlot();
  // The refresh mode's answer: the last report's cached families, then the
  // own series gathered for this scrape.
  exposition::PreparedAnswer refreshedAnswer(
      const http::Request& request, const exposition::Selection& selection,
      const exposition::MetricsRequest& metrics_request, Duration wait,
      bool& gathered);

  std::shared_ptr<const collector::ReportGatherer> reportGatherer_;

  std::shared_ptr<std::atomic<int64_t>> inFlight_ =
      std::make_shared<std::atomic<int64_t>>(0);

  cli::Application& app_;
  config::Options& options_;
};

std::unique_ptr<Server> NewServer(std::string name, std::string version,
                                  std::shared_ptr<exposition::Registry> reg,
                                  cli::Application& app,
                                  config::Options& options);

// How long a scrape waits for lvm: `timeout`, or less when the scraper's
// X-Prometheus-Scrape-Timeout-Seconds minus half a second is smaller; a header
// that does not read as a number greater than 0.5 is ignored.
Duration ScrapeDeadline(Duration timeout,
                        std::optional<std::string_view> scrape_timeout_header);

// Checks that the configured metrics path can serve as its own route.
Result<void> ValidateMetricsPath(std::string_view path);

// Waits for the first SIGINT or SIGTERM, logs it and runs `exit` once. Both
// signals must be blocked in every thread (BlockStopSignals) before this runs.
void HandleSignals(const std::function<void()>& exit);

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts
// later, so that only HandleSignals receives them; ignores SIGPIPE.
void BlockStopSignals();

}  // namespace quorvane::server
