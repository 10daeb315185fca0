// Decoding any text as the configuration file: no crash, no exception escaping,
// and a syntax error leaves the records exactly as they were.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

namespace {

bool Same(const quorvane::config::Config& a,
          const quorvane::config::Config& b) {
  return a.Logging.Level == b.Logging.Level &&
         a.Logging.LogPath == b.Logging.LogPath &&
         a.Logging.MaxSize == b.Logging.MaxSize &&
         a.Logging.MaxAge == b.Logging.MaxAge && a.Address == b.Address &&
         a.Port == b.Port && a.MetricsPath == b.MetricsPath;
}

bool IsTypeError(const quorvane::Failure& f) {
  return f.Text().starts_with("yaml: unmarshal errors:\n  line ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::config;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Config config = kDefaultConfig;
  auto r = DecodeConfig(text, config);
  if (!r && !IsTypeError(r.error()) && !Same(config, kDefaultConfig))
    std::abort();

  Settings settings{"keep", true};
  auto s = DecodeSettings(text, settings);
  if (!s && !IsTypeError(s.error()) &&
      !(settings.ScrapeUri == "keep" && settings.Insecure)) {
    std::abort();
  }
  return 0;
}
