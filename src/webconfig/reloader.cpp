/*
 * Builds the TLS context and the password checker from a web configuration, and swaps in a new set
 * when a watched file's stamp changes. The check runs inside Current, on the caller's thread, once
 * the interval has passed. A load that fails leaves the previous set in force. check_mu_ covers
 * the stamps and the time of the last check, current_mu_ the pointer handed out, and they are
 * taken in that order.
 */
#include "webconfig/reloader.h"

#include <fmt/format.h>

#include <algorithm>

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
  // Moved last, because the steps above still read the configuration.
  protection->config = std::move(config);
  return std::shared_ptr<const Protection>(std::move(protection));
}

std::string MixedCostWarning(
    const std::vector<std::pair<std::string, std::string>>& users) {
  if (users.empty()) return {};
  // Costs 10, 12 and 10 give low 10 and high 12 and so a warning; a single user never does.
  int low = BcryptCost(users.front().second);
  int high = low;
  for (const auto& [user, hash] : users) {
    low = std::min(low, BcryptCost(hash));
    high = std::max(high, BcryptCost(hash));
  }
  if (low == high) return {};
  return fmt::format(
      "basic_auth_users have bcrypt costs from {} to {}: a wrong password of "
      "a user of a lower cost is answered faster than an unknown user name, "
      "which tells that the user exists; give every user the same cost",
      low, high);
}

Reloader::Reloader(std::string path, ReloaderOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  if (!options_.error_log)
    options_.error_log = [](std::string_view m) { log::Error(m); };
  if (!options_.info_log)
    options_.info_log = [](std::string_view m) { log::Info(m); };
  if (!options_.warn_log)
    options_.warn_log = [](std::string_view m) { log::Warn(m); };
}

Result<std::unique_ptr<Reloader>> Reloader::New(std::string path,
                                                ReloaderOptions options) {
  std::unique_ptr<Reloader> r(
      new Reloader(std::move(path), std::move(options)));
  auto loaded = r->Load(r->watched_);
  if (!loaded) return loaded.error();
  // Fixed from here on: CheckFiles refuses a reload that would turn TLS on or off.
  r->tls_ = (*loaded)->tls != nullptr;
  r->current_ = std::move(*loaded);
  r->last_check_ = r->options_.now();
  return r;
}

Result<std::shared_ptr<const Protection>> Reloader::Load(Stamps& stamps) {
  stamps.clear();
  // Each stamp is taken before its file is read. A change in between then leaves an old stamp
  // behind, and the next check loads again; the other order would miss it.
  stamps.emplace_back(path_, StampOf(path_));
  auto config = ReadWebConfig(path_);
  if (!config) return config.error();
  for (const auto& file : config->Files())
    stamps.emplace_back(file, StampOf(file));
  const std::string mixed = MixedCostWarning(config->basic_auth_users);
  auto protection = NewProtection(std::move(*config), options_.hash);
  if (!protection)
    return protection.error().Wrap("web configuration file " + path_);
  // Once at start and at each reload: Load runs for nothing else.
  if (!mixed.empty()) options_.warn_log(mixed);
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
  // Turned into a failure, so that it takes the same path as a broken file and the old set stays.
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
    // The new stamps are kept even after a failure, so the same fault is not loaded and logged
    // again at each check, only once a file changes.
    watched_ = std::move(stamps);
    options_.error_log(
        fmt::format("Reloading the web configuration failed, the previous one "
                    "stays in force: {}",
                    loaded.error().Text()));
    return;
  }
  watched_ = std::move(stamps);
  {
    // Covers only the takeover and the swap; the loading above ran without it, so other callers
    // still got the old set meanwhile.
    std::lock_guard lock(current_mu_);
    // Scrapers whose password stands keep their verified pairs: a reload
    // costs them no bcrypt.
    if ((*loaded)->auth && current_ && current_->auth)
      (*loaded)->auth->KeepVerified(*current_->auth);
    current_ = std::move(*loaded);
  }
  options_.info_log(fmt::format("Web configuration reloaded from {}", path_));
}

std::shared_ptr<const Protection> Reloader::Current() {
  {
    // Only one caller checks at a time. The others do not wait for it and go on with the set in
    // force.
    std::unique_lock check(check_mu_, std::try_to_lock);
    if (check.owns_lock()) {
      auto now = options_.now();
      if (now - last_check_ >= options_.check_interval) {
        // Set before the check, so a failed reload also waits a full interval.
        last_check_ = now;
        CheckFiles();
      }
    }
  }
  std::lock_guard lock(current_mu_);
  // The caller's copy keeps its set alive even when a reload replaces it during the request.
  return current_;
}

}  // namespace quorvane::webconfig
