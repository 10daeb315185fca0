/*
 * Ties command-line flags to an Options record: each group function registers flags on the parser
 * and gives it the address of the field to fill. The parser writes through those addresses, so
 * this code neither returns nor checks a value.
 */
#include "config/options.h"

namespace quorvane::config {

void RegisterScrapeOptions(cli::Application& app, Options& options) {
  app.Flag("scrape_uri", "Scrape URI").Short('s').String(&options.scrape_uri);
  app.Flag("insecure",
           "Ignore server certificate if using https, Default: false.")
      .Bool(&options.insecure);
}

void RegisterConfigOption(cli::Application& app, Options& options) {
  app.Flag("config", "Configuration file")
      .Short('c')
      .Default(std::string(kDefaultConfigPath))
      .String(&options.config);
  app.HelpFlag().Short('h');
}

void RegisterRateLimitOptions(cli::Application& app, Options& options) {
  // Interval and size carry defaults of their own, so use_ratelimit can be given alone.
  app.Flag("rate_limit_interval", "rate limit interval")
      .Default("1s")
      .Duration(&options.rate_limit_interval);
  app.Flag("rate_limit_size", "rate limit size")
      .Default("100")
      .Int64(&options.rate_limit_size);
  app.Flag("use_ratelimit", "use rate limit").Bool(&options.use_ratelimit);
}

void RegisterOptions(cli::Application& app, Options& options) {
  RegisterScrapeOptions(app, options);
  RegisterConfigOption(app, options);
  RegisterRateLimitOptions(app, options);
}

}  // namespace quorvane::config
