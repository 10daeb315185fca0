/*
 * Loads the two configuration records from files and settles the scrape URI, logging along the
 * way. The loaders fail differently: loadConfig logs a problem and succeeds unless it is a set-up
 * stopper, whereas Unpack forgives only a file that is not found and returns other failures. The
 * command-line URI has to be checked before it is copied into the settings, and copied after
 * Unpack, or the file's value would win.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <limits>

#include "common/file.h"

namespace quorvane::config {

Result<void> loadConfig(const std::string& path, Config& config) {
  auto text = ReadWholeFile(path);
  if (!text) {
    log::Error(
        fmt::format("Failed to read config file: {}", text.error().Text()));
    log::Info("Use default config");
    return {};
  }
  // Decoding writes straight into config, so after a type error the correctly typed values remain.
  if (auto decoded = DecodeConfig(*text, config); !decoded) {
    log::Error(
        fmt::format("Failed to parse config file: {}", decoded.error().Text()));
    if (IsSetUpStopper(decoded.error())) {
      // Wrap keeps the error code, so IsSetUpStopper still recognises the failure in the caller.
      return decoded.error().Wrap(
          "web_config_file cannot be read from the configuration file");
    }
    log::Info("Use default config");
    return {};
  }
  log::Info(fmt::format("Loaded config file from: {}", path));
  log::Info("CommonConfig file loaded");
  return {};
}

Result<void> Unpack(const std::string& path, Settings& settings) {
  if (!FileExists(path)) {
    log::Error(fmt::format("{} file not found", path));
    log::Debug("Use default config");
    return {};
  }
  FileStep failed_at{};
  // The limit is the default one, spelled out only to reach the failed_at parameter.
  auto text =
      ReadWholeFile(path, std::numeric_limits<std::size_t>::max(), &failed_at);
  if (!text) {
    if (failed_at == FileStep::kOpen)
      log::Error("Failed to open config file: " + text.error().Text());
    return text.error();
  }
  return DecodeSettings(*text, settings);
}

bool FileExists(const std::string& path) {
  // stat follows symbolic links, so a dangling link counts as missing, as does a path in a
  // directory that may not be searched.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> ValidateURI(std::string_view text) {
  // A request URI has no fragment: "#" is part of the path or query, so it is
  // parsed as its escaped form.
  std::string uri;
  for (char c : text) {
    if (c == '#') {
      uri += "%23";
    } else {
      uri += c;
    }
  }
  std::string scheme;
  if (uri.starts_with('/')) {
    auto parsed = boost::urls::parse_origin_form(uri);
    if (!parsed)
      return Failure("invalid URI format: " + parsed.error().message());
  } else {
    auto parsed = boost::urls::parse_absolute_uri(uri);
    if (!parsed)
      return Failure("invalid URI format: " + parsed.error().message());
    scheme = parsed->scheme();
    std::transform(
        scheme.begin(), scheme.end(), scheme.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  if (scheme == "http" || scheme == "https") return {};
  return Failure("unsupported scheme: " + scheme);
}

void CheckScrapeOptions(Options& options) {
  // An empty URI means that none was given; it stays empty so that OverrideScrapeUri keeps the
  // file's value.
  if (!options.scrape_uri.empty()) {
    if (auto valid = ValidateURI(options.scrape_uri); !valid) {
      log::Warn(fmt::format("Invalid scrape uri: {}", valid.error().Text()));
      log::Warn(fmt::format("Use default scrape uri: {}", kDefaultScrapeUri));
      // The replacement is not empty, so OverrideScrapeUri puts this default over the file's value
      // too.
      options.scrape_uri = std::string(kDefaultScrapeUri);
    }
  }
  if (options.insecure) {
    log::Warn(
        "Insecure mode enabled, this is not recommended for production use.");
  }
}

void OverrideScrapeUri(const Options& options, Settings& settings) {
  if (options.scrape_uri.empty()) return;
  log::Info(
      "Using command-line parameters to override configuration parameters");
  settings.ScrapeUri = options.scrape_uri;
}

// Building the object on the first call lets kDefaultConfig bind to it during static
// initialisation, whatever order the source files are initialised in.
const Config& DefaultConfig() {
  // Never destroyed: request threads may still read it while the process ends.
  static const Config* const defaults = new Config();
  return *defaults;
}

}  // namespace quorvane::config
