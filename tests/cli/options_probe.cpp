// The service's seven options behind the real parse-or-exit, as a program: the
// process tests and the completion scripts run it. Prints the stored values.

#include <cstdio>

#include "cli/application.h"
#include "cli/terminal.h"
#include "common/duration.h"
#include "config/options.h"

int main(int argc, char** argv) {
  quorvane::cli::Application app("quorvane");
  quorvane::config::Options options;
  quorvane::config::RegisterOptions(app, options);
  quorvane::cli::ParseOrExit(app, argc, argv);
  std::printf(
      "scrape_uri=%s\ninsecure=%d\nconfig=%s\nrate_limit_interval=%s\n"
      "rate_limit_size=%lld\nuse_ratelimit=%d\n",
      options.scrape_uri.c_str(), options.insecure ? 1 : 0,
      options.config.c_str(),
      quorvane::FormatDuration(options.rate_limit_interval).c_str(),
      static_cast<long long>(options.rate_limit_size),
      options.use_ratelimit ? 1 : 0);
  return 0;
}
