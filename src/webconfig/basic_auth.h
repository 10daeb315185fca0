#pragma once
// HTTP basic authentication against the bcrypt hashes of a web
// configuration: the Authorization header parser and the checker.
//
// The checker hashes with libxcrypt's crypt_r. A name it does not know is
// hashed against a dummy hash of the same cost, so that the answer takes as
// long as for a known name; results are compared in constant time. Verified
// pairs are remembered as a keyed digest of name, password and the name's
// hash (a random key per process; never the password), at most kCacheSize of
// them, so that a scraper does not pay a bcrypt per request. A checker
// belongs to one configuration: a reloaded file makes a new checker, which
// takes over only the pairs of users whose hash is unchanged
// (KeepVerified), so a changed password or a removed user fails at once.
//
// Thread-safety: Check and Authenticate may be called from any threads at
// once. ParseBasicAuthorization is a pure function.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/failure.h"

namespace quorvane::webconfig {

struct Credentials {
  std::string user;
  std::string password;
};

// The credentials of one Authorization header value: the scheme "Basic" (any
// case), blanks, then standard base64 (padded) of "user:password", split at
// the first colon. Anything else, a password holding a NUL byte included,
// gives nullopt.
std::optional<Credentials> ParseBasicAuthorization(std::string_view value);

// Hashes `password` with the setting (algorithm, cost, salt) at the start of
// `hash` and returns the result, or nullopt when the setting is refused. The
// seam tests count calls through; the real one is CryptHash.
using HashFunction = std::function<std::optional<std::string>(
    const std::string& password, const std::string& hash)>;

// crypt_r, with its work area on the heap.
std::optional<std::string> CryptHash(const std::string& password,
                                     const std::string& hash);

// A bcrypt hash, of cost `cost`, of a random password nobody knows: made once
// per cost and process (with crypt_gensalt_rn and crypt_r), then kept.
Result<std::string> DummyHash(int cost);

enum class AuthResult {
  kOk,
  kNoCredentials,  // no Authorization header
  kMalformed,      // several headers, another scheme, bad base64, no colon
  kUnknownUser,
  kWrongPassword,
};

// "ok", "no credentials", "malformed credentials", "unknown user", "wrong
// password": for the log.
std::string_view AuthResultName(AuthResult result);

struct AuthOutcome {
  AuthResult result = AuthResult::kNoCredentials;
  // The name the client gave (empty unless the header parsed), for the log.
  std::string user;

  bool ok() const { return result == AuthResult::kOk; }
};

// What a refused request is answered with: status 401, this header, no detail.
inline constexpr std::string_view kChallengeHeader = "WWW-Authenticate";
inline constexpr std::string_view kChallengeValue = "Basic";

class BasicAuth {
 public:
  static constexpr size_t kCacheSize = 1000;

  // `users`: name and bcrypt hash (IsBcryptHash holds for each). Fails only
  // when the dummy hash cannot be made.
  static Result<std::shared_ptr<BasicAuth>> New(
      std::vector<std::pair<std::string, std::string>> users,
      HashFunction hash = CryptHash);

  // True when the pair matches. One call of the hash function per check,
  // unknown names included, unless the pair is remembered.
  bool Check(const std::string& user, const std::string& password);

  // Checks the values of a request's Authorization headers (as many as it
  // sent). An uncached check costs a bcrypt (tens of milliseconds at cost
  // 10): keep it off threads that serve many connections.
  AuthOutcome Authenticate(const std::vector<std::string_view>& authorization);

  // The outcome when it needs no hashing (no or malformed credentials, or a
  // remembered pair), else nullopt: then Authenticate, where blocking is
  // fine.
  std::optional<AuthOutcome> QuickAuthenticate(
      const std::vector<std::string_view>& authorization) const;

  size_t CachedPairs() const;

  // Takes over the verified pairs of `previous` whose user has the same hash
  // here; the rest are forgotten.
  void KeepVerified(const BasicAuth& previous);

 private:
  struct Digest {
    std::array<unsigned char, 32> bytes;
    friend bool operator==(const Digest&, const Digest&) = default;
  };
  struct DigestHash {
    size_t operator()(const Digest& d) const;
  };

  BasicAuth(std::vector<std::pair<std::string, std::string>> users,
            std::string dummy, HashFunction hash);
  const std::string* HashOf(std::string_view user) const;
  Digest DigestOf(const std::string& user, const std::string& password,
                  const std::string& hash) const;
  bool Matches(const std::string& password, const std::string& hash) const;

  std::vector<std::pair<std::string, std::string>> users_;  // sorted by name
  std::string dummy_;
  HashFunction hash_;

  mutable std::mutex mu_;
  // Each verified pair's digest and user name.
  std::unordered_map<Digest, std::string, DigestHash> cached_;
  std::deque<Digest> order_;  // oldest first, to make room
};

}  // namespace quorvane::webconfig
