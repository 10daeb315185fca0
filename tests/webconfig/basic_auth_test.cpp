// Basic auth: the Authorization header parser, and the checker's cost counted
// through the hash seam (one crypt_r per check that is not remembered).

#include "webconfig/basic_auth.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../cli/process.h"
#include "webconfig/web_config.h"

namespace quorvane::webconfig {
namespace {

// Makes a bcrypt hash with a fresh salt: with no random bytes passed, the library draws its own,
// so two calls for one password differ. Cost 4 is the lowest bcrypt takes and keeps the tests
// quick.
std::string Hash(const std::string& password, const char* prefix = "$2b$",
                 int cost = 4) {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn(prefix, static_cast<unsigned long>(cost), nullptr, 0,
                       setting.data(),
                       static_cast<int>(setting.size())) == nullptr) {
    // A failure gives an empty string, which the IsBcryptHash assertions in the fixture's SetUp
    // turn into a clear message.
    return {};
  }
  auto h = CryptHash(password, setting.data());
  return h ? *h : std::string();
}

// Packs three bytes into 24 bits and writes them as four 6-bit characters: "a:b" is 0x613A62,
// which splits into 24, 19, 41 and 34, or "YTpi".
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size, because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes from 0x80 up, such as those of the UTF-8 case, from being sign-extended
    // over their neighbours.
    uint32_t g = static_cast<uint8_t>(in[i]) << 16 |
                 static_cast<uint8_t>(in[i + 1]) << 8 |
                 static_cast<uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[g >> s & 63];
  }
  // One byte left: its 8 bits fill two characters, the second with four zero bits at its end, and
  // two "=" complete the group.
  if (in.size() - i == 1) {
    uint32_t g = static_cast<uint8_t>(in[i]) << 16;
    out += kAlphabet[g >> 18 & 63];
    out += kAlphabet[g >> 12 & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    // Two bytes left: 16 bits fill three characters, the last with two zero bits at its end.
    uint32_t g = static_cast<uint8_t>(in[i]) << 16 |
                 static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[g >> 18 & 63];
    out += kAlphabet[g >> 12 & 63];
    out += kAlphabet[g >> 6 & 63];
    out += '=';
  }
  return out;
}

// The user and password default to empty, so a refused header can be listed without them.
struct ParseCase {
  std::string name;
  std::string header;
  bool ok;
  std::string user = {};
  std::string password = {};
};

TEST(ParseBasicAuthorization, Cases) {
  // Some values are spelled out because Base64 above cannot produce them. "YTpiYw" is "a:bc"
  // without its "==", and the "x" in "YTpiYx==" sets a bit that no byte uses. The NUL case passes
  // the length 5, since the literal would otherwise end at the NUL.
  const ParseCase cases[] = {
      {"plain", "Basic " + Base64("alice:secret"), true, "alice", "secret"},
      {"scheme in lower case", "basic " + Base64("alice:secret"), true, "alice",
       "secret"},
      {"scheme in capitals", "BASIC " + Base64("a:b"), true, "a", "b"},
      {"several blanks and a tab", "Basic \t  " + Base64("a:b"), true, "a",
       "b"},
      {"trailing blank", "Basic " + Base64("a:b") + " ", true, "a", "b"},
      {"split at the first colon", "Basic " + Base64("a:b:c"), true, "a",
       "b:c"},
      {"empty user", "Basic " + Base64(":pw"), true, "", "pw"},
      {"empty password", "Basic " + Base64("u:"), true, "u", ""},
      {"one padding byte", "Basic " + Base64("ab:cd"), true, "ab", "cd"},
      {"UTF-8", "Basic " + Base64("j\xC3\xBCrgen:p\xC3\xA4ss"), true,
       "j\xC3\xBCrgen", "p\xC3\xA4ss"},
      {"no colon", "Basic " + Base64("alice"), false},
      {"other scheme", "Bearer " + Base64("a:b"), false},
      {"scheme glued to the value", "Basic" + Base64("a:b"), false},
      {"scheme only", "Basic", false},
      {"scheme and blank only", "Basic ", false},
      {"empty", "", false},
      {"longer scheme", "Basicx " + Base64("a:b"), false},
      {"missing padding", "Basic YTpiYw", false},
      {"padding in the middle", "Basic YQ==YTpi", false},
      {"URL-safe alphabet", "Basic " + std::string("YT-_"), false},
      {"bits under the padding", "Basic YTpiYx==", false},
      {"two values", "Basic " + Base64("a:b") + " " + Base64("c:d"), false},
      {"NUL in the password", "Basic " + Base64(std::string("a:b\0c", 5)),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseBasicAuthorization(c.header);
    // Stops the test on a mismatch, so got is not dereferenced when it holds nothing.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->user, c.user);
      EXPECT_EQ(got->password, c.password);
    }
  }
}

// The real crypt_r, counted.
struct CountingHash {
  // Shared between this object and the functions it hands out, so calls are counted here however
  // often the function is copied.
  std::shared_ptr<std::atomic<int>> calls =
      std::make_shared<std::atomic<int>>(0);
  HashFunction Function() const {
    return
        [calls = calls](const std::string& password, const std::string& hash) {
          ++*calls;
          return CryptHash(password, hash);
        };
  }
  int Calls() const { return calls->load(); }
};

// Gives each test a checker with two users, whose bcrypt prefixes differ, and a count of the
// hashes it has cost. The count starts at 0 and the cache empty for every test, so the numbers
// below can be exact.
class BasicAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_hash_ = Hash("wonderland");
    bob_hash_ = Hash("builder", "$2y$");
    // Without valid hashes the later checks would fail for a reason that has nothing to do with
    // the checker.
    ASSERT_TRUE(IsBcryptHash(alice_hash_)) << alice_hash_;
    ASSERT_TRUE(IsBcryptHash(bob_hash_)) << bob_hash_;
    auto auth = BasicAuth::New({{"bob", bob_hash_}, {"alice", alice_hash_}},
                               hash_.Function());
    ASSERT_TRUE(auth.has_value()) << auth.error().Text();
    auth_ = *auth;
    ASSERT_EQ(hash_.Calls(), 0);  // building costs no check
  }

  CountingHash hash_;
  std::string alice_hash_, bob_hash_;
  std::shared_ptr<BasicAuth> auth_;
};

TEST_F(BasicAuthTest, OneHashPerUncheckedPairAndNoneOnceVerified) {
  EXPECT_TRUE(auth_->Check("alice", "wonderland"));
  EXPECT_EQ(hash_.Calls(), 1);
  EXPECT_TRUE(auth_->Check("alice", "wonderland"));
  EXPECT_TRUE(auth_->Check("alice", "wonderland"));
  // Three checks and one hash: the first success put the pair in the cache and the other two were
  // answered from there.
  EXPECT_EQ(hash_.Calls(), 1);
  EXPECT_EQ(auth_->CachedPairs(), 1u);

  EXPECT_TRUE(auth_->Check("bob", "builder"));  // a $2y$ hash
  EXPECT_EQ(hash_.Calls(), 2);

  // Refusals are never remembered: each costs its hash again.
  EXPECT_FALSE(auth_->Check("alice", "Wonderland"));
  EXPECT_FALSE(auth_->Check("alice", "Wonderland"));
  EXPECT_EQ(hash_.Calls(), 4);
  EXPECT_FALSE(auth_->Check("carol", "wonderland"));
  EXPECT_FALSE(auth_->Check("carol", "wonderland"));
  // An unknown user costs a hash as well, two more here, so the time taken does not tell whether
  // the name exists.
  EXPECT_EQ(hash_.Calls(), 6);
  // Another user's password, and a pair split at another place, are no match.
  EXPECT_FALSE(auth_->Check("bob", "wonderland"));
  // "alicew" with "onderland" joins to the same text as the remembered "alice" with "wonderland",
  // so a cache key made by plain joining would let it in.
  EXPECT_FALSE(auth_->Check("alicew", "onderland"));
  EXPECT_EQ(hash_.Calls(), 8);
  // Of all the pairs tried, just the two correct ones are held.
  EXPECT_EQ(auth_->CachedPairs(), 2u);
}

TEST_F(BasicAuthTest, UnknownUserIsHashedAgainstADummyOfTheSameCost) {
  std::vector<std::string> seen;
  // Two users of different cost: the dummy has to take the higher, 5, even though the other user
  // has 4.
  auto auth = BasicAuth::New(
      {{"alice", Hash("x", "$2b$", 5)}, {"bob", Hash("y", "$2b$", 4)}},
      [&](const std::string& password, const std::string& hash) {
        // Records which hash the checker asked for, the one place where the dummy can be seen.
        seen.push_back(hash);
        return CryptHash(password, hash);
      });
  ASSERT_TRUE(auth.has_value());
  EXPECT_FALSE((*auth)->Check("nobody", "x"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(IsBcryptHash(seen[0]));
  EXPECT_EQ(BcryptCost(seen[0]), 5);
  // The dummy is no built-in: it differs per process run, and never matches
  // the password it was checked with.
  auto again = DummyHash(5);
  ASSERT_TRUE(again.has_value());
  // Within one process the dummy for a cost stays the same, so asking for it again gives what the
  // checker used.
  EXPECT_EQ(*again, seen[0]);
  // An empty password does not match the dummy either.
  EXPECT_FALSE((*auth)->Check("nobody", ""));
}

TEST_F(BasicAuthTest, Authenticate) {
  const std::string good = "Basic " + Base64("alice:wonderland");
  struct Case {
    std::string name;
    std::vector<std::string_view> headers;
    AuthResult want;
    std::string user;
    // The hashes this step adds, not the total so far.
    int hashes;
  };
  // The headers in the table are views, so these strings must be declared before it and live as
  // long.
  const std::string wrong = "Basic " + Base64("alice:x");
  const std::string unknown = "Basic " + Base64("mallory:x");
  const std::string no_colon = "Basic " + Base64("alice");
  // The order matters: "right again" costs nothing because "right" has just been remembered.
  // Headers that are missing, malformed or doubled are refused before a hash is spent.
  const Case cases[] = {
      {"right", {good}, AuthResult::kOk, "alice", 1},
      {"right again", {good}, AuthResult::kOk, "alice", 0},
      {"wrong password", {wrong}, AuthResult::kWrongPassword, "alice", 1},
      {"unknown user", {unknown}, AuthResult::kUnknownUser, "mallory", 1},
      {"no header", {}, AuthResult::kNoCredentials, "", 0},
      {"malformed", {no_colon}, AuthResult::kMalformed, "", 0},
      {"two headers", {good, good}, AuthResult::kMalformed, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on through the table, so each step is measured from its own start.
    int before = hash_.Calls();
    AuthOutcome got = auth_->Authenticate(c.headers);
    EXPECT_EQ(got.result, c.want);
    EXPECT_EQ(got.ok(), c.want == AuthResult::kOk);
    EXPECT_EQ(got.user, c.user);
    EXPECT_EQ(hash_.Calls() - before, c.hashes);
  }
}

TEST_F(BasicAuthTest, QuickAuthenticateNeverHashes) {
  const std::string good = "Basic " + Base64("alice:wonderland");
  const std::string no_colon = "Basic " + Base64("alice");
  // The result is optional: a value is a final answer, an empty one means that the full
  // Authenticate is needed. Without a header there is nothing to hash, so the answer is final.
  EXPECT_EQ(auth_->QuickAuthenticate({})->result, AuthResult::kNoCredentials);
  EXPECT_EQ(auth_->QuickAuthenticate({no_colon})->result,
            AuthResult::kMalformed);
  EXPECT_EQ(auth_->QuickAuthenticate({good, good})->result,
            AuthResult::kMalformed);
  EXPECT_FALSE(auth_->QuickAuthenticate({good}).has_value());  // needs the hash
  EXPECT_EQ(hash_.Calls(), 0);
  // The full check costs the one hash and remembers the pair, after which the quick way can answer
  // the same header.
  EXPECT_TRUE(auth_->Authenticate({good}).ok());
  EXPECT_EQ(hash_.Calls(), 1);
  auto quick = auth_->QuickAuthenticate({good});
  ASSERT_TRUE(quick.has_value());
  EXPECT_TRUE(quick->ok());
  EXPECT_EQ(quick->user, "alice");
  // A wrong password is never decided quickly: it is never remembered.
  EXPECT_FALSE(
      auth_->QuickAuthenticate({"Basic " + Base64("alice:x")}).has_value());
  EXPECT_EQ(hash_.Calls(), 1);
  EXPECT_EQ(AuthResultName(AuthResult::kWrongPassword), "wrong password");
}

TEST(BasicAuth, CacheKeepsTheNewestThousandPairs) {
  // A stand-in hash: the cache's bookkeeping, not bcrypt, is under test.
  const std::string stored = Hash("pw");
  int calls = 0;
  std::vector<std::pair<std::string, std::string>> users;
  // Runs up to and including kCacheSize, which makes one user more than the cache holds.
  for (size_t i = 0; i <= BasicAuth::kCacheSize; ++i) {
    users.emplace_back("user" + std::to_string(i), stored);
  }
  auto auth = BasicAuth::New(
      users, [&](const std::string& password, const std::string& hash) {
        ++calls;
        // Returning the stored hash means a match. Sixty "x" have the length of a bcrypt hash but
        // equal none that is stored.
        return std::optional<std::string>(
            password == "pw" ? hash : std::string(60, 'x'));
      });
  ASSERT_TRUE(auth.has_value());
  for (const auto& [user, hash] : users)
    ASSERT_TRUE((*auth)->Check(user, "pw"));
  // Each user was new to the cache, so each check cost one call.
  EXPECT_EQ(calls, static_cast<int>(BasicAuth::kCacheSize) + 1);
  EXPECT_EQ((*auth)->CachedPairs(), BasicAuth::kCacheSize);
  // The name is the last one added as long as kCacheSize is 1000; a change of the size needs a
  // change here.
  EXPECT_TRUE((*auth)->Check("user1000", "pw"));  // newest: remembered
  EXPECT_EQ(calls, static_cast<int>(BasicAuth::kCacheSize) + 1);
  // The last insertion pushed user0 out, so it still passes but costs one more call.
  EXPECT_TRUE((*auth)->Check("user0", "pw"));  // oldest: made room
  EXPECT_EQ(calls, static_cast<int>(BasicAuth::kCacheSize) + 2);
}

TEST(BasicAuth, ChecksFromManyThreads) {
  // No hash function is given, so the threads go through the default one.
  auto auth = BasicAuth::New({{"a", Hash("pa")}, {"b", Hash("pb")}});
  ASSERT_TRUE(auth.has_value());
  // Failures are counted and judged after the joins, in the main thread.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Even threads begin with "a" and odd ones with "b", so both users are asked for at the
        // same time.
        bool a = (t + i) % 2 == 0;
        if (!(*auth)->Check(a ? "a" : "b", a ? "pa" : "pb")) ++wrong;
        if ((*auth)->Check(a ? "a" : "b", "nope")) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Threads may hash the same pair side by side before it is remembered, yet it is held once, and
  // "nope" not at all.
  EXPECT_EQ((*auth)->CachedPairs(), 2u);
}

TEST(BasicAuth, HashesMadeByHtpasswd) {
  if (!test_support::HaveProgram("htpasswd"))
    GTEST_SKIP() << "htpasswd (apache2-utils) missing";
  // The options print the line instead of writing a file, take the password as an argument and use
  // bcrypt at cost 4. The user name is empty, so the output is ":" and the hash.
  auto made =
      test_support::RunProcess({"htpasswd", "-nbBC", "4", "", "s3cret"});
  ASSERT_EQ(made.status, 0);
  std::string hash = made.out;
  // The output ends in line breaks, which would otherwise count as part of the hash.
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
    hash.pop_back();
  ASSERT_TRUE(hash.starts_with(":"));
  hash.erase(0, 1);
  ASSERT_TRUE(IsBcryptHash(hash)) << hash;
  auto auth = BasicAuth::New({{"u", hash}});
  ASSERT_TRUE(auth.has_value());
  EXPECT_TRUE((*auth)->Check("u", "s3cret"));
  EXPECT_FALSE((*auth)->Check("u", "s3cre"));
}

TEST(CryptHash, RefusesWhatCryptWouldMisread) {
  const std::string hash = Hash("abc");
  EXPECT_TRUE(CryptHash("abc", hash).has_value());
  // crypt reads a C string and would stop at the NUL, so these seven bytes would pass as "abc" and
  // match its hash.
  EXPECT_FALSE(CryptHash(std::string("abc\0def", 7), hash).has_value());
  // A setting with an unknown method gives no value, rather than a text that could be compared.
  EXPECT_FALSE(CryptHash("abc", "$9$unknown").has_value());
}

}  // namespace
}  // namespace quorvane::webconfig
