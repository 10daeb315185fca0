#include "server/server.h"

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "cli/terminal.h"
#include "collector/quorvane.h"
#include "collector/registry.h"
#include "collector/selection.h"
#include "exposition/handler.h"
#include "log/limited_sink.h"
#include "log/service_log.h"
#include "lvm/acquire.h"
#include "ratelimit/rate_limiter.h"
#include "server/answer.h"
#include "server/favicon.h"
#include "server/healthz.h"
#include "server/landing_page.h"
#include "server/notify.h"

namespace quorvane::server {
namespace {

http::Response ToResponse(Answer answer) {
  http::Response out;
  out.status = answer.status;
  for (auto& [name, value] : answer.headers)
    out.headers.Add(std::move(name), std::move(value));
  out.body = std::move(answer.body);
  return out;
}

// Several lines of one header count as one value joined with ", ".
std::optional<std::string> JoinedHeader(const http::Headers& headers,
                                        std::string_view name) {
  auto values = headers.Values(name);
  if (values.empty()) return std::nullopt;
  std::string joined(values.front());
  for (size_t i = 1; i < values.size(); ++i) {
    joined += ", ";
    joined += values[i];
  }
  return joined;
}

// The encoders' sink over a streamed body; a body the client no longer takes
// stops the encoding.
class WriterSink final : public exposition::ByteSink {
 public:
  explicit WriterSink(http::BodyWriter& out) : out_(out) {}
  Result<void> Write(std::string_view bytes) override {
    if (out_.Write(bytes)) return {};
    return Failure("the metrics answer is no longer delivered");
  }
  Result<void> WriteShared(std::shared_ptr<const std::string> bytes) override {
    if (out_.WriteShared(std::move(bytes))) return {};
    return Failure("the metrics answer is no longer delivered");
  }

 private:
  http::BodyWriter& out_;
};

std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown signal";
  }
}

}  // namespace

void Request::Fail(int status) {
  ResponseWriter.headers.Set("Content-Type", "text/html");
  ResponseWriter.status = status;
  ResponseWriter.body = Error ? Error->Text() : std::string();
}

Request NewRequest(const http::Request& request, http::Response& response,
                   std::vector<HandlerFunc> handlers) {
  return server::Request{request, response, std::nullopt, std::move(handlers)};
}

void ExitSignal::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void ExitSignal::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

Server::Server(std::string name, std::string version,
               std::shared_ptr<exposition::Registry> reg, cli::Application& app,
               config::Options& options)
    : Name(std::move(name)),
      Version(std::move(version)),
      CommonConfig(config::kDefaultConfig),
      promReg(std::move(reg)),
      app_(app),
      options_(options) {}

std::unique_ptr<Server> NewServer(std::string name, std::string version,
                                  std::shared_ptr<exposition::Registry> reg,
                                  cli::Application& app,
                                  config::Options& options) {
  return std::make_unique<Server>(std::move(name), std::move(version),
                                  std::move(reg), app, options);
}

void Server::PrintVersion() {
  log::Info(fmt::format("{} version: {}\n", Name, Version));
}

void Server::parse(int argc, const char* const* argv) {
  cli::ParseOrExit(app_, argc, argv);
}

Result<void> Server::loadConfig() {
  auto loaded = config::loadConfig(options_.config, CommonConfig);
  lvm::AcquisitionSettings settings;
  settings.max_report_size = CommonConfig.Lvm.MaxReportSize;
  settings.shared_report = CommonConfig.Lvm.SharedReport;
  settings.command = CommonConfig.Lvm.Command;
  lvm::Configure(settings);
  auto collection = collector::ResolveCollection(collector::SeriesOfFamilies(),
                                                 CommonConfig.Collect.Families,
                                                 CommonConfig.Collect.Exclude);
  for (const std::string& warning : collection.warnings) log::Warn(warning);
  collector::ConfigureCollection(collection.collection);
  return loaded;
}

Duration ScrapeDeadline(Duration timeout,
                        std::optional<std::string_view> scrape_timeout_header) {
  if (!scrape_timeout_header) return timeout;
  const std::string_view text = *scrape_timeout_header;
  double seconds = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(seconds) || !(seconds > 0.5)) {
    return timeout;
  }
  // Compared in seconds first: a huge header must not overflow the count.
  const double timeout_seconds = std::chrono::duration<double>(timeout).count();
  if (seconds - 0.5 >= timeout_seconds) return timeout;
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(seconds - 0.5));
}

Result<void> Server::setupLog() { return log::setupLog(CommonConfig.Logging); }

Result<void> Server::SetUp(int argc, const char* const* argv) {
  parse(argc, argv);
  config::CheckScrapeOptions(options_);
  if (auto r = loadConfig(); r.has_error()) return r.error();
  if (auto r = setupLog(); r.has_error()) {
    log::Error(fmt::format("SetUp error: {}", r.error().Text()));
    return r.error();
  }
  if (auto r = setupHttpServer(); r.has_error()) {
    log::Error(fmt::format("SetUp error: {}", r.error().Text()));
    return r.error();
  }
  if (auto r = config::Unpack(options_.config, ExporterConfig); r.has_error()) {
    log::Error("Failed to unpack config: " + r.error().Text());
    log::Info("Use default config");
  }
  config::OverrideScrapeUri(options_, ExporterConfig);
  return {};
}

Result<void> ValidateMetricsPath(std::string_view path) {
  auto refuse = [&](std::string_view why) {
    return Failure(fmt::format("invalid metrics path \"{}\": {}", path, why));
  };
  if (path.empty() || path.front() != '/')
    return refuse("it must begin with \"/\"");
  if (path == "/" || path == "/healthz" || path == "/favicon.ico") {
    return refuse("it is taken by another route");
  }
  return {};
}

Result<void> Server::setupHttpServer() {
  if (auto r = ValidateMetricsPath(CommonConfig.MetricsPath); r.has_error()) {
    return r.error();
  }
  if (!CommonConfig.WebConfigFile.empty()) {
    auto web = webconfig::Reloader::New(CommonConfig.WebConfigFile);
    if (web.has_error()) return web.error();
    webConfig = std::move(*web);
  }
  if (auto r = collector::RegisterPrometheus(*promReg); r.has_error()) {
    return r.error().Wrap("registering the collectors");
  }
  http::ServeMux mux;
  auto route = [&mux](std::string pattern, http::Handler handler,
                      http::Dispatch dispatch) -> Result<void> {
    if (auto r = mux.Handle(pattern, std::move(handler), dispatch);
        r.has_error()) {
      return r.error().Wrap(fmt::format("route {}", pattern));
    }
    return {};
  };
  if (auto r = route(
          "/healthz",
          [this](const http::Request& req) { return healthzHandler(req); },
          http::Dispatch::kInline);
      r.has_error()) {
    return r.error();
  }
  // A scrape waits on lvm for as long as it takes: never on an I/O thread.
  if (auto r = route(
          CommonConfig.MetricsPath,
          [this](const http::Request& req) { return ServeHTTP(req); },
          http::Dispatch::kBlocking);
      r.has_error()) {
    return r.error();
  }
  if (options_.use_ratelimit) {
    auto limiter = ratelimit::NewRateLimiter(options_.rate_limit_interval,
                                             options_.rate_limit_size);
    if (limiter.has_error()) {
      log::Error(fmt::format("ratelimit middleware init error: {}",
                             limiter.error().Text()));
    } else {
      Use({ratelimit::Ratelimit<Request>(*limiter, options_.rate_limit_interval,
                                         options_.rate_limit_size)});
    }
  }
  std::string address =
      fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  const bool tls = webConfig && webConfig->Tls();
  std::fputs(fmt::format("Listening and serving {} on [{}://{}]\n", Name,
                         tls ? "https" : "http", address)
                 .c_str(),
             stdout);
  std::fflush(stdout);

  auto page = NewLandingPage(
      "", Name,
      {{CommonConfig.MetricsPath, "Metrics"}, {"/healthz", "Health Check"}},
      Version);
  if (page.has_error()) {
    log::Error(
        fmt::format("Failed to create landing page: {}", page.error().Text()));
    return page.error();
  }
  auto landing = std::make_shared<const LandingPageHandler>(std::move(*page));
  if (auto r = route(
          "/",
          [landing](const http::Request& req) {
            return ToResponse(landing->ServeHTTP(req.path));
          },
          http::Dispatch::kInline);
      r.has_error()) {
    return r.error();
  }
  auto icon = std::make_shared<const favicon>(NewFavicon());
  if (auto r = route(
          "/favicon.ico",
          [icon](const http::Request&) {
            return ToResponse(icon->ServeHTTP());
          },
          http::Dispatch::kInline);
      r.has_error()) {
    return r.error();
  }
  gathering = std::make_shared<exposition::SharedGathering>(promReg);
  if (CommonConfig.Lvm.RefreshInterval > Duration(0)) {
    Refresher::Options refresh;
    refresh.interval = CommonConfig.Lvm.RefreshInterval;
    refresh.timeout = CommonConfig.Lvm.Timeout;
    refresher = std::make_shared<Refresher>(refresh);
    reportGatherer_ = std::make_shared<const collector::ReportGatherer>();
  }
  http::ServerOptions options;
  options.read_header_timeout = CommonConfig.Http.ReadHeaderTimeout;
  options.idle_timeout = CommonConfig.Http.IdleTimeout;
  options.write_timeout = CommonConfig.Http.WriteTimeout;
  options.max_connections =
      static_cast<uint64_t>(CommonConfig.Http.MaxConnections);
  options.max_pending_bytes = CommonConfig.Http.MaxPendingBytes;
  // No route takes a body: a little is read so that a kept-alive client's
  // next request stays framed, a larger one ends the connection unread.
  options.body_limit = 64 * 1024;
  options.web_config = webConfig;
  // Lines that clients cause: a flood of them must not rotate the log away.
  auto limited = [](std::string kind, void (*level)(std::string_view)) {
    auto sink = std::make_shared<log::LimitedSink>(
        [level](std::string_view line) { level(line); }, std::move(kind));
    return [sink](std::string_view line) { (*sink)(line); };
  };
  options.auth_log =
      limited("refused request", [](std::string_view l) { log::Warn(l); });
  options.handshake_log =
      limited("TLS handshake error", [](std::string_view l) { log::Debug(l); });
  options.header_log =
      limited("oversized request", [](std::string_view l) { log::Warn(l); });
  // One line per connection closed at the cap: a flood would flood the log
  // at any level above debug.
  options.connection_log = [](std::string_view line) { log::Debug(line); };
  // Ready once connections are accepted: units ordered after ours may scrape.
  options.on_listening = [](std::uint16_t) { NotifyServiceManager("READY=1"); };
  server = std::make_unique<http::Server>(address, std::move(mux),
                                          std::move(options));
  log::Info(fmt::format("Server is running on {}", address));
  return {};
}

void Server::Use(std::vector<HandlerFunc> middleware) {
  for (auto& m : middleware) handlers.push_back(std::move(m));
}

Request Server::createRequest(const http::Request& request,
                              http::Response& response) {
  return NewRequest(request, response, handlers);
}

std::shared_ptr<void> Server::takeMetricsSlot() {
  const int64_t cap = CommonConfig.Http.MaxRequests;
  auto counter = inFlight_;
  if (counter->fetch_add(1) >= cap && cap > 0) {
    counter->fetch_sub(1);
    return nullptr;
  }
  return std::shared_ptr<void>(counter.get(),
                               [counter](void*) { counter->fetch_sub(1); });
}

http::Response Server::ServeHTTP(const http::Request& request) {
  // Each step refuses before the later ones cost anything: authentication
  // (when configured) goes first, then the cap on requests in flight, then
  // the middleware (the rate limiter's token), then the lvm work. A selection
  // that cannot be served costs nothing, so it is refused first.
  auto selection = collector::SelectFamilies(request.raw_query,
                                             collector::CurrentCollection());
  if (!selection) {
    return ToResponse(PlainTextError(400, selection.error().Text()));
  }
  std::shared_ptr<void> slot = takeMetricsSlot();
  if (!slot) {
    return ToResponse(PlainTextError(
        503, fmt::format(
                 "Limit of concurrent requests reached ({}), try again later.",
                 CommonConfig.Http.MaxRequests)));
  }
  http::Response response;
  Request req = createRequest(request, response);
  for (const auto& handler : req.handlers) {
    handler(req);
    if (req.Error) return response;
  }
  auto accept = JoinedHeader(request.headers, "Accept");
  auto accept_encoding = JoinedHeader(request.headers, "Accept-Encoding");
  exposition::MetricsRequest metrics_request;
  // HEAD gets what GET would get; the HTTP layer leaves the body out.
  metrics_request.method =
      request.method == "HEAD" ? "GET" : std::string_view(request.method);
  if (accept) metrics_request.accept = *accept;
  if (accept_encoding) metrics_request.accept_encoding = *accept_encoding;
  // Scrapes that arrive while a gathering runs share it; each waits only as
  // long as its own deadline and its own client allow.
  const Duration wait = ScrapeDeadline(
      CommonConfig.Lvm.Timeout,
      request.headers.Get("X-Prometheus-Scrape-Timeout-Seconds"));
  std::shared_ptr<exposition::PreparedAnswer> answer;
  // A scrape that gathered a large host's families leaves tens of MB free in
  // the heap; between scrapes the service idles, so that is given back once
  // the body is sent. A refreshed answer is mostly shared cached bytes: only
  // the scrape that gathered the report's families frees much.
  bool trim = true;
  if (refresher) {
    bool gathered = false;
    answer = std::make_shared<exposition::PreparedAnswer>(
        refreshedAnswer(request, *selection, metrics_request, wait, gathered));
    trim = gathered;
  } else {
    exposition::SharedGathering::Left left;
    std::shared_ptr<exposition::SharedEncodings> encodings;
    auto gathered =
        gathering->Gather(std::chrono::steady_clock::now() + wait,
                          request.client_gone, left, &encodings, *selection);
    if (left != exposition::SharedGathering::Left::kNo) {
      gathered = Failure("lvm fullreport did not finish within " +
                         FormatDuration(wait));
    }
    answer =
        std::make_shared<exposition::PreparedAnswer>(exposition::PrepareMetrics(
            std::move(gathered), metrics_request, std::move(encodings)));
  }
  response.status = answer->status();
  for (const auto& [name, value] : answer->headers()) {
    response.headers.Add(name, value);
  }
  if (request.method == "HEAD") {
    // HEAD announces the length GET would send; only the head goes out.
    exposition::StringSink sink(response.body);
    (void)answer->WriteBody(sink);
    return response;
  }
  // Encoded as it is sent: a large host's answer runs to tens of MB.
  // The slot is held until the body is made: that is where the work is.
  response.stream = [answer, slot, trim](http::BodyWriter& out) mutable {
    WriterSink sink(out);
    bool written = answer->WriteBody(sink).has_value();
    answer.reset();
    slot.reset();
    if (trim) ::malloc_trim(0);
    return written;
  };
  return response;
}

exposition::PreparedAnswer Server::refreshedAnswer(
    const http::Request& request, const exposition::Selection& selection,
    const exposition::MetricsRequest& metrics_request, Duration wait,
    bool& gathered) {
  auto report = refresher->Current(std::chrono::steady_clock::now() + wait,
                                   request.client_gone);
  if (!report) {
    return exposition::PrepareMetrics(
        Failure("lvm fullreport did not finish within " + FormatDuration(wait)),
        metrics_request);
  }
  if (const Failure* failure = report->failure()) {
    return exposition::PrepareMetrics(*failure, metrics_request);
  }
  auto answers = report->AnswersFor(selection, *reportGatherer_, &gathered);
  if (!answers->gathered) {
    return exposition::PrepareMetrics(answers->gathered, metrics_request);
  }
  // The own series of this scrape, about the report it is answered from.
  Result<exposition::Gathered> own = Failure("not gathered");
  {
    collector::OwnSeriesOf served(report->run());
    own = promReg->Gather(selection);
  }
  if (!own) return exposition::PrepareMetrics(own.error(), metrics_request);
  return exposition::PrepareMetrics(
      answers->gathered, metrics_request, answers->encodings,
      std::make_shared<const exposition::Gathered>(std::move(*own)));
}

http::Response Server::healthzHandler(const http::Request& request) {
  return ToResponse(
      HealthzAnswer(getName(), RequestLine{request.method, request.path}));
}

Result<void> Server::Run() {
  std::thread([this] { HandleSignals([this] { Exit(); }); }).detach();
  log::Info(fmt::format("{} sucessfully setup. SetUp running.", Name));
  log::Info(fmt::format("Runing  {}", Name));
  Failure served = server->ListenAndServe();
  if (http::IsServerClosed(served)) return {};
  log::Error(fmt::format("ListenAndServe Error: {}\n", served.Text()));
  return served;
}

StopOutcome Server::Stop() {
  NotifyServiceManager("STOPPING=1");
  log::Info("Stopping Server");
  log::LogOutput("Shutting down server...");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto result = server->Shutdown(deadline);
  if (!result.has_error()) {
    log::Info("Server gracefully stopped");
    return StopOutcome::kStopped;
  }
  if (http::IsDeadlineExceeded(result.error())) {
    log::Warn("Server shutdown timed out");
    return StopOutcome::kTimedOut;
  }
  log::Error(fmt::format("Server Shutdown Error: {}", result.error().Text()));
  return StopOutcome::kFailed;
}

void Server::Exit() {
  std::call_once(callback, [this] { exitSignal.Close(); });
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A hangup (a closed terminal, a habit of `kill -HUP` to reload) must not
  // end the service: HandleSignals takes it.
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A client that hangs up must not end the process; socket writes report
  // EPIPE.
  signal(SIGPIPE, SIG_IGN);
}

void HandleSignals(const std::function<void()>& exit) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  int sig = 0;
  for (;;) {
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGHUP) break;
    // Nothing to reload on demand: the web configuration is reread as soon
    // as its files change, the rest needs a restart.
    log::Info(
        "service received signal: hangup; ignored (the web configuration "
        "file is reread when it changes, other settings need a restart)");
  }
  log::Info(fmt::format("service received signal: {}", SignalName(sig)));
  static std::once_flag once;
  std::call_once(once, exit);
  // Later signals stay blocked and pending: the stop already under way ends the
  // process within its deadline.
}

}  // namespace quorvane::server
