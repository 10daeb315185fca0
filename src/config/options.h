#pragma once
// The seven command-line options of the service and where their values live.
// Registration order is the help listing's order: help (made by the parser),
// the scrape settings (scrape_uri, insecure), the configuration file (config,
// which also gives help its short form -h), then the rate limiter's three
// options.
//
// The Options record must outlive parsing; after parsing it is only read, so
// any thread may read it without a lock.

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/application.h"
#include "common/duration.h"

namespace quorvane::config {

inline constexpr std::string_view kDefaultConfigPath =
    "/etc/zarn-exporter/quorvane.yaml";
// The scrape URI that a refused scrape_uri option falls back to.
inline constexpr std::string_view kDefaultScrapeUri = "";

struct Options {
  std::string scrape_uri;
  bool insecure = false;
  std::string config;
  Duration rate_limit_interval{0};
  int64_t rate_limit_size = 0;
  bool use_ratelimit = false;
};

void RegisterScrapeOptions(cli::Application& app, Options& options);
void RegisterConfigOption(cli::Application& app, Options& options);
void RegisterRateLimitOptions(cli::Application& app, Options& options);
// All three groups, in order; call once at process start, before parsing.
void RegisterOptions(cli::Application& app, Options& options);

}  // namespace quorvane::config
