#pragma once
// The protection of the service from its web configuration file, kept up to
// date while it runs. The file is read and checked in full at start; later,
// at most once per check interval (asked at each new connection), the file
// and every file it names (certificate, key, client CA) are examined for a
// change of inode, size or modification time. On a change everything is
// read and checked again: a valid set applies to connections made from then
// on; an invalid one is logged once (until the files change again) and the
// last valid set stays.
//
// Whether the service speaks TLS is fixed at start (the listener announced
// it): a reloaded file that turns TLS on or off is refused as invalid. An
// empty file is refused too: it is most often a file being rewritten.
//
// Thread-safety: Current may be called from any threads at once. A caller
// that finds another thread checking the files does not wait for it: it
// gets the configuration in force. Ownership: each Protection is immutable
// (but for its checker's cache) and shared; a connection keeps the one it
// started with for its whole life.

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "webconfig/basic_auth.h"
#include "webconfig/files.h"
#include "webconfig/web_config.h"

namespace quorvane::webconfig {

// What one valid configuration protects the service with.
struct Protection {
  WebConfig config;
  // Null: plain HTTP. Hold the Protection while a stream made from it lives.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Null: no basic auth.
  std::shared_ptr<BasicAuth> auth;

  // The headers every answer gets.
  const std::vector<std::pair<std::string, std::string>>& Headers() const {
    return config.http.headers;
  }
};

// The warning for users whose hashes have different bcrypt costs, or empty
// when they all have one: a cheap user's wrong password is answered faster
// than an unknown name's, which tells that the user exists.
std::string MixedCostWarning(
    const std::vector<std::pair<std::string, std::string>>& users);

// Builds the protection of a decoded configuration (reads the files it
// names).
Result<std::shared_ptr<const Protection>> NewProtection(
    WebConfig config, const HashFunction& hash = CryptHash);

struct ReloaderOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Clock now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::steady_clock::duration check_interval = std::chrono::seconds(1);
  // Where an invalid reload and a successful one are reported. Empty: the
  // service log (error and info level).
  std::function<void(std::string_view)> error_log;
  std::function<void(std::string_view)> info_log;
  // Warnings about a valid configuration (users of different bcrypt costs).
  // Empty: the service log at warning level.
  std::function<void(std::string_view)> warn_log;
  HashFunction hash = CryptHash;
};

class Reloader {
 public:
  // Reads and checks the file at `path`; fails with a text that names the
  // file and the fault.
  static Result<std::unique_ptr<Reloader>> New(std::string path,
                                               ReloaderOptions options = {});

  // The configuration in force, after a check of the files when the interval
  // has passed since the last one.
  std::shared_ptr<const Protection> Current();

  // Fixed at start.
  bool Tls() const { return tls_; }
  const std::string& Path() const { return path_; }

 private:
  using Stamps = std::vector<std::pair<std::string, FileStamp>>;

  Reloader(std::string path, ReloaderOptions options);
  // Reads everything anew; `stamps` gets what was read (taken before
  // reading, so that a change during the read is seen next time).
  Result<std::shared_ptr<const Protection>> Load(Stamps& stamps);
  void CheckFiles();

  const std::string path_;
  ReloaderOptions options_;
  bool tls_ = false;

  std::mutex check_mu_;  // one checker at a time; guards the two below
  std::chrono::steady_clock::time_point last_check_;
  Stamps watched_;

  mutable std::mutex current_mu_;
  std::shared_ptr<const Protection> current_;
};

}  // namespace quorvane::webconfig
