#pragma once
// The configuration records, their decoding from the YAML configuration file,
// the checks of the scrape options and the command-line override of the scrape
// URI. Everything here runs once during set-up, on one thread; afterwards the
// records are only read. Problems are logged on the service log and never stop
// the service: the worst case is the built-in defaults.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/failure.h"
#include "config/options.h"
#include "log/service_log.h"

namespace quorvane::config {

// The limits of the HTTP front (YAML key "http"). Durations are Go duration
// texts ("60s"); a bare number is refused, since its unit would be a guess.
struct HttpLimits {
  Duration ReadHeaderTimeout = std::chrono::seconds(60);  // read_header_timeout
  Duration IdleTimeout = std::chrono::seconds(120);       // idle_timeout
  Duration WriteTimeout = std::chrono::seconds(60);       // write_timeout
  // Metrics requests in flight; 0: no cap.
  int64_t MaxRequests = 40;  // max_requests
  // Open connections; 0: the open-files soft limit less 64.
  int64_t MaxConnections = 0;  // max_connections
  // Bytes of unfinished request heads and trailers held across all
  // connections; a byte size as log.max_size reads it.
  uint64_t MaxPendingBytes = uint64_t{64} << 20;  // max_pending_bytes
};

// How lvm is run (YAML key "lvm").
struct LvmConfig {
  // "timeout": a Go duration text; the longest a scrape waits for lvm.
  Duration Timeout = std::chrono::seconds(30);
  // "max_report_size": a byte size as log.max_size reads it.
  uint64_t MaxReportSize = uint64_t{1} << 30;
  // "shared_report": one lvm run per scrape for all four families.
  bool SharedReport = false;
  // "command": the program that makes the report and any words before its
  // arguments, blank-separated ("sudo -n /usr/sbin/lvm"); empty means lvm.
  std::string Command = "lvm";
  // "refresh_interval": a Go duration text; 0 runs lvm for every scrape,
  // above 0 the service runs one shared acquisition itself that often (from
  // the end of the last run) and scrapes answer from the last report.
  Duration RefreshInterval = Duration(0);
};

// What the host collects (YAML key "collect").
struct CollectConfig {
  // "families": the families that are collected and that collect[] may ask
  // for, by name (pv, vg, lv, pvseg).
  std::vector<std::string> Families = {"pv", "vg", "lv", "pvseg"};
  // "exclude": metric names or shell-style globs left out of every answer.
  std::vector<std::string> Exclude;
};

// The configuration record (held by the server as CommonConfig).
struct Config {
  log::Config Logging;                   // YAML key "log"
  LvmConfig Lvm;                         // "lvm"
  std::string Address = "127.0.0.1";     // "address"
  int64_t Port = 8080;                   // "port"
  std::string MetricsPath = "/metrics";  // "metricsPath"
  HttpLimits Http;                       // "http"
  CollectConfig Collect;                 // "collect"
  // "web_config_file": the web configuration file (TLS, client certificates,
  // basic auth); empty: plain HTTP.
  std::string WebConfigFile;
};

// The built-in defaults; a new server starts from a copy. Made once, on first
// use, rather than as a namespace-scope object: g++ 12 at -O3 reports its
// static initialisation's clean-up as reading uninitialised strings.
const Config& DefaultConfig();
inline const Config& kDefaultConfig = DefaultConfig();

// The scrape settings (held by the server as ExporterConfig).
struct Settings {
  std::string ScrapeUri;  // "scrape_uri"
  bool Insecure = false;  // "insecure"
};

// Decodes the first YAML document of `text` over `config`. A syntax error sets
// nothing. A type error sets every other value, leaves the wrongly typed field
// as it was, and names the line of each such value. No document sets nothing
// and is no error.
//
// When the web configuration file cannot be known (its value is no text, or a
// syntax error hides a text that names it) the failure is also
// IsSetUpStopper: the service must not start without the protection it may
// name.
Result<void> DecodeConfig(std::string_view text, Config& config);

// True for the failures of DecodeConfig and loadConfig that stop set-up.
bool IsSetUpStopper(const Failure& failure);

// As DecodeConfig, for the scrape settings; no document gives the failure
// "EOF".
Result<void> DecodeSettings(std::string_view text, Settings& settings);

// Reads `path` and decodes it over `config`, logging what happened; a missing
// or bad file leaves the defaults (or, for a type error, the other values).
// Succeeds but for an IsSetUpStopper failure.
Result<void> loadConfig(const std::string& path, Config& config);

// Decodes the scrape settings from `path`. A file that does not exist is logged
// and leaves the settings alone; a file that cannot be opened or decoded gives
// the failure (after logging the open failure).
Result<void> Unpack(const std::string& path, Settings& settings);

// True when the path's status can be read.
bool FileExists(const std::string& path);

// A usable scrape URI: an absolute URI or an absolute path ("#" is no fragment
// there) with the scheme http or https.
Result<void> ValidateURI(std::string_view text);

// Right after parsing: a scrape_uri that ValidateURI refuses is logged and
// replaced by the default; insecure mode is warned about.
void CheckScrapeOptions(Options& options);

// After Unpack: a scrape_uri given on the command line wins over the file.
void OverrideScrapeUri(const Options& options, Settings& settings);

}  // namespace quorvane::config
