/*
 * Turns Authorization header values into an outcome: it decodes the credentials, finds the user's
 * stored hash and compares it with a fresh hash of the password. A keyed digest of each verified
 * pair goes into a bounded cache guarded by mu_, so a repeat is answered without the slow hash.
 * QuickAuthenticate settles what needs no hashing, and its nullopt sends the caller on to
 * Authenticate, which may block. The users and the dummy hash stay fixed after construction and
 * are read without a lock.
 */
#include "webconfig/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "common/text.h"
#include "webconfig/web_config.h"

namespace quorvane::webconfig {
namespace {

// Gives 0 to 63, or -1 for any other character. '=' is among those, so padding is refused wherever
// DecodeBase64 has not counted it as padding.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding, every bit of the last group used; nullopt for
// anything else.
std::optional<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    // Padding counts only at the end of the last group; the positions it covers go into the group
    // as zero bits.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      int v = 0;
      if (j < 4 - static_cast<size_t>(pad)) {
        v = Base64Value(in[i + j]);
        if (v < 0) return std::nullopt;
      }
      // Four 6-bit values make 24 bits, cut into three bytes below: "YTpi" is 24, 19, 41, 34, so
      // 0x613a62 or "a:b". "YQ==" gives 0x610000 and one byte, while "YR==" gives 0x611000 and is
      // refused for its leftover bits.
      group = group << 6 | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(group >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(group >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(group & 0xff);
    // Bits under the padding must be zero, or two texts would mean one value.
    if ((pad == 2 && (group & 0xffff) != 0) ||
        (pad == 1 && (group & 0xff) != 0)) {
      return std::nullopt;
    }
  }
  return out;
}

// The key of the verified-pair digests: random, made once per process.
const std::array<unsigned char, 32>* CacheKey() {
  // The static is initialised once even when several threads arrive together. All checkers of the
  // process share this key, which is what lets KeepVerified carry digests from one to the next.
  static const auto key = []() -> std::optional<std::array<unsigned char, 32>> {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1)
      return std::nullopt;
    return k;
  }();
  return key ? &*key : nullptr;
}

}  // namespace

std::optional<Credentials> ParseBasicAuthorization(std::string_view value) {
  constexpr std::string_view kScheme = "Basic";
  // The value must be longer than the scheme, so that front() below has a character to read.
  if (value.size() <= kScheme.size() ||
      !EqualsIgnoreCase(value.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  value.remove_prefix(kScheme.size());
  // At least one blank must follow the scheme: "Basicabc" is refused here.
  if (value.front() != ' ' && value.front() != '\t') return std::nullopt;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  auto decoded = DecodeBase64(value);
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Only the first colon splits, so "user:a:b" gives the password "a:b". An empty name or password
  // passes the parser.
  Credentials c{decoded->substr(0, colon), decoded->substr(colon + 1)};
  // crypt_r reads a C string: a NUL would cut the password short.
  if (c.password.find('\0') != std::string::npos) return std::nullopt;
  return c;
}

std::optional<std::string> CryptHash(const std::string& password,
                                     const std::string& hash) {
  if (password.find('\0') != std::string::npos) return std::nullopt;
  auto data = std::make_unique<crypt_data>();  // zeroed, as crypt_r wants it
  // The full stored hash serves as the setting: crypt_r takes the algorithm, cost and salt from
  // its start and ignores the rest.
  const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
  // libxcrypt can report failure by a string starting with '*', which no valid hash does, instead
  // of a null pointer.
  if (out == nullptr || out[0] == '*') return std::nullopt;
  return std::string(out);
}

Result<std::string> DummyHash(int cost) {
  static std::mutex mu;
  static std::map<int, std::string> made;
  // Held through the hashing too, so that two callers with the same cost do not both pay for it.
  std::lock_guard lock(mu);
  if (auto it = made.find(cost); it != made.end()) {
    return {boost::system::in_place_value, it->second};
  }
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  // No random bytes given: libxcrypt takes them from the system.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0,
                       setting.data(),
                       static_cast<int>(setting.size())) == nullptr) {
    return Failure::FromErrno("making a dummy bcrypt salt", errno);
  }
  std::array<unsigned char, 24> secret{};
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
    return Failure("making a dummy bcrypt password: no random bytes");
  }
  // 24 random bytes become 48 hex digits: no NUL among them, and below the 72 bytes bcrypt reads.
  std::string password;
  for (unsigned char b : secret) {
    static constexpr char kHex[] = "0123456789abcdef";
    password += kHex[b >> 4];
    password += kHex[b & 15];
  }
  auto hash = CryptHash(password, setting.data());
  OPENSSL_cleanse(password.data(), password.size());
  if (!hash || !IsBcryptHash(*hash))
    return Failure("making a dummy bcrypt hash failed");
  // Only a good hash is kept; after a failure the next call tries again.
  made.emplace(cost, *hash);
  return {boost::system::in_place_value, *hash};
}

// The digest is HMAC output and already evenly spread, so its first bytes serve as the table hash.
size_t BasicAuth::DigestHash::operator()(const Digest& d) const {
  size_t h;
  std::memcpy(&h, d.bytes.data(), sizeof h);
  return h;
}

Result<std::shared_ptr<BasicAuth>> BasicAuth::New(
    std::vector<std::pair<std::string, std::string>> users, HashFunction hash) {
  // DigestOf uses the key without a null check, so no checker may exist without one.
  if (CacheKey() == nullptr)
    return Failure("basic auth: no random bytes for the cache key");
  // An unknown name costs what the dearest known one does.
  int cost = 4;
  // Starts at bcrypt's lowest cost, which stands when there are no users. Users at costs 10 and 12
  // give a dummy of cost 12.
  for (const auto& [user, h] : users) cost = std::max(cost, BcryptCost(h));
  auto dummy = DummyHash(cost);
  if (!dummy) return dummy.error().Wrap("basic auth");
  // HashOf searches by bisection and needs the names in order.
  std::sort(users.begin(), users.end());
  return std::shared_ptr<BasicAuth>(
      new BasicAuth(std::move(users), *dummy, std::move(hash)));
}

BasicAuth::BasicAuth(std::vector<std::pair<std::string, std::string>> users,
                     std::string dummy, HashFunction hash)
    : users_(std::move(users)),
      dummy_(std::move(dummy)),
      hash_(std::move(hash)) {}

// The pointer leads into users_, which does not change after construction, so it stays valid as
// long as the checker does.
const std::string* BasicAuth::HashOf(std::string_view user) const {
  auto it = std::lower_bound(
      users_.begin(), users_.end(), user,
      [](const auto& e, std::string_view u) { return e.first < u; });
  if (it == users_.end() || it->first != user) return nullptr;
  return &it->second;
}

BasicAuth::Digest BasicAuth::DigestOf(const std::string& user,
                                      const std::string& password,
                                      const std::string& hash) const {
  // The lengths first, so that ("a:b", "c") and ("a", "b:c") differ. The
  // hash makes a pair verified against an older hash of the user useless.
  std::string message(16, '\0');
  // Bytes 0 to 7 hold the name's length and 8 to 15 the hash's. The password needs none, being
  // whatever remains.
  uint64_t n = user.size();
  std::memcpy(message.data(), &n, sizeof n);
  n = hash.size();
  std::memcpy(message.data() + 8, &n, sizeof n);
  message += user;
  message += hash;
  message += password;
  Digest d{};
  unsigned int len = 0;
  const auto* key = CacheKey();
  HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
       d.bytes.data(), &len);
  // The message holds the password in clear, so it is wiped before its memory is released.
  OPENSSL_cleanse(message.data(), message.size());
  return d;
}

bool BasicAuth::Matches(const std::string& password,
                        const std::string& hash) const {
  auto got = hash_(password, hash);
  // The sizes must agree first, because CRYPTO_memcmp reads hash.size() bytes from both sides.
  return got && got->size() == hash.size() &&
         CRYPTO_memcmp(got->data(), hash.data(), hash.size()) == 0;
}

bool BasicAuth::Check(const std::string& user, const std::string& password) {
  const std::string* hash = HashOf(user);
  // The dummy hashing is done for its time alone: its result is dropped, and an unknown name fails
  // whatever it says.
  if (hash == nullptr) {
    (void)Matches(password, dummy_);
    return false;
  }
  const Digest digest = DigestOf(user, password, *hash);
  {
    std::lock_guard lock(mu_);
    if (cached_.contains(digest)) return true;
  }
  // No lock is held while hashing, so a slow check holds up neither other checks nor cache
  // lookups.
  if (!Matches(password, *hash)) return false;
  std::lock_guard lock(mu_);
  // Two threads may verify the same pair at once. Only the one that inserts it adds to order_,
  // which keeps one entry there per cached digest.
  if (cached_.emplace(digest, user).second) {
    order_.push_back(digest);
    // The 1001st pair pushes out the one stored first. A hit does not move a pair back, so even a
    // busy one is hashed again after its eviction.
    if (order_.size() > kCacheSize) {
      cached_.erase(order_.front());
      order_.pop_front();
    }
  }
  return true;
}

AuthOutcome BasicAuth::Authenticate(
    const std::vector<std::string_view>& authorization) {
  if (authorization.empty()) return {AuthResult::kNoCredentials, {}};
  // Several headers are refused outright rather than choosing one of them.
  if (authorization.size() > 1) return {AuthResult::kMalformed, {}};
  auto credentials = ParseBasicAuthorization(authorization.front());
  if (!credentials) return {AuthResult::kMalformed, {}};
  if (Check(credentials->user, credentials->password)) {
    return {AuthResult::kOk, std::move(credentials->user)};
  }
  // Looked up again only to name the reason in the outcome; Check reports both cases as false.
  const AuthResult why = HashOf(credentials->user) ? AuthResult::kWrongPassword
                                                   : AuthResult::kUnknownUser;
  OPENSSL_cleanse(credentials->password.data(), credentials->password.size());
  return {why, std::move(credentials->user)};
}

std::optional<AuthOutcome> BasicAuth::QuickAuthenticate(
    const std::vector<std::string_view>& authorization) const {
  if (authorization.empty()) return AuthOutcome{AuthResult::kNoCredentials, {}};
  if (authorization.size() > 1) return AuthOutcome{AuthResult::kMalformed, {}};
  auto credentials = ParseBasicAuthorization(authorization.front());
  if (!credentials) return AuthOutcome{AuthResult::kMalformed, {}};
  // An unknown name is never remembered: it costs its dummy check.
  const std::string* hash = HashOf(credentials->user);
  // Leaving this to Authenticate makes an unknown name pay for the dummy hash instead of being
  // refused at once.
  if (hash == nullptr) return std::nullopt;
  const Digest digest =
      DigestOf(credentials->user, credentials->password, *hash);
  OPENSSL_cleanse(credentials->password.data(), credentials->password.size());
  std::lock_guard lock(mu_);
  // A miss does not mean a wrong password: the pair may be new or evicted, and only the hash can
  // tell.
  if (!cached_.contains(digest)) return std::nullopt;
  return AuthOutcome{AuthResult::kOk, std::move(credentials->user)};
}

std::string_view AuthResultName(AuthResult result) {
  switch (result) {
    case AuthResult::kOk:
      return "ok";
    case AuthResult::kNoCredentials:
      return "no credentials";
    case AuthResult::kMalformed:
      return "malformed credentials";
    case AuthResult::kUnknownUser:
      return "unknown user";
    case AuthResult::kWrongPassword:
      return "wrong password";
  }
  return "unknown";
}

size_t BasicAuth::CachedPairs() const {
  std::lock_guard lock(mu_);
  return cached_.size();
}

void BasicAuth::KeepVerified(const BasicAuth& previous) {
  // Locking the same mutex twice below would be undefined behaviour.
  if (&previous == this) return;
  // Takes both locks without risk of deadlock, whatever order another thread uses.
  std::scoped_lock lock(mu_, previous.mu_);
  // Walks oldest first, so the pairs keep their order of eviction here.
  for (const Digest& digest : previous.order_) {
    const auto it = previous.cached_.find(digest);
    if (it == previous.cached_.end()) continue;
    const std::string* now = HashOf(it->second);
    const std::string* then = previous.HashOf(it->second);
    // A digest covers the user's hash, so after a password change it could never match again and
    // would only take up room.
    if (now == nullptr || then == nullptr || *now != *then) continue;
    // The digests are keyed alike: the key is the process's.
    if (cached_.emplace(digest, it->second).second) order_.push_back(digest);
  }
  // Pairs this checker already held can bring the total above the limit.
  while (order_.size() > kCacheSize) {
    cached_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace quorvane::webconfig
