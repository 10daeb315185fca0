#include "webconfig/reloader.h"

#include <fmt/format.h>

#include "log/service_log.h"
#include "webconfig/tls_context.h"

namespace quorvane::webconfig {

Result<std::shared_ptr<const Protection>> NewProtection(
    WebConfig config, const HashFunction& hash) {
  auto protection = std::make_shared<Protection>();
  if (config.tls) {
    auto tls = NewTlsContext(*config.tls);
    if (!tls) return tls.error().Wrap("tls_server_config");
    protection->tls = std::move(*tls);
  }
  if (!config.basic_auth_users.empty()) {
    auto auth = BasicAuth::New(config.basic_auth_users, hash);
    if (!auth) return auth.error();
    protection->auth = std::move(*auth);
  }
  protection->config = std::move(config);
  return std::shared_ptr<const Protection>(std::move(protection));
}

Reloader::Reloader(std::string path, ReloaderOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  if (!options_.error_log)
    options_.error_log = [](std::string_view m) { log::Error(m); };
  if (!options_.info_log)
    options_.info_log = [](std::string_view m) { log::Info(m); };
}

Result<std::unique_ptr<Reloader>> Reloader::New(std::string path,
                                                ReloaderOptions options) {
  std::unique_ptr<Reloader> r(
      new Reloader(std::move(path), std::move(options)));
  auto loaded = r->Load(r->watched_);
  if (!loaded) return loaded.error();
  r->tls_ = (*loaded)->tls != nullptr;
  r->current_ = std::move(*loaded);
  r->last_check_ = r->options_.now();
  return r;
}

Result<std::shared_ptr<const Protection>> Reloader::Load(Stamps& stamps) {
  stamps.clear();
  stamps.emplace_back(path_, StampOf(path_));
  auto config = ReadWebConfig(path_);
  if (!config) return config.error();
  for (const auto& file : config->Files())
    stamps.emplace_back(file, StampOf(file));
  auto protection = NewProtection(std::move(*config), options_.hash);
  if (!protection)
    return protection.error().Wrap("web configuration file " + path_);
  return protection;
}

void Reloader::CheckFiles() {
  bool changed = false;
  for (const auto& [file, stamp] : watched_) {
    if (StampOf(file) != stamp) {
      changed = true;
      break;
    }
  }
  if (!changed) return;
  Stamps stamps;
  auto loaded = Load(stamps);
  if (loaded && ((*loaded)->tls != nullptr) != tls_) {
    loaded = Failure(
        fmt::format("web configuration file {}: turning TLS {} needs a restart",
                    path_, tls_ ? "off" : "on"));
  }
  if (!loaded) {
    // Keep watching what the last valid set named too: a file whose fault is
    // a missing certificate is mended by putting the certificate back.
    for (const auto& entry : watched_) {
      bool listed = false;
      for (const auto& s : stamps) listed = listed || s.first == entry.first;
      if (!listed) stamps.emplace_back(entry.first, StampOf(entry.first));
    }
    watched_ = std::move(stamps);
    options_.error_log(
        fmt::format("Reloading the web configuration failed, the previous one "
                    "stays in force: {}",
                    loaded.error().Text()));
    return;
  }
  watched_ = std::move(stamps);
  {
    std::lock_guard lock(current_mu_);
    current_ = std::move(*loaded);
  }
  options_.info_log(fmt::format("Web configuration reloaded from {}", path_));
}

std::shared_ptr<const Protection> Reloader::Current() {
  {
    std::unique_lock check(check_mu_, std::try_to_lock);
    if (check.owns_lock()) {
      auto now = options_.now();
      if (now - last_check_ >= options_.check_interval) {
        last_check_ = now;
        CheckFiles();
      }
    }
  }
  std::lock_guard lock(current_mu_);
  return current_;
}

}  // namespace quorvane::webconfig
