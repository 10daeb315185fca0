// The reloader on a clock the test moves: certificate renewal in place, an
// invalid file keeping the last valid set (logged once per change), users
// and their cache, and the start-up failures.

#include "webconfig/reloader.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "../cli/process.h"
#include "test_pki.h"

namespace quorvane::webconfig {
namespace {

using namespace std::chrono_literals;
using testing::Issue;
using testing::Issued;

// The salt is new on each call, so writing the same user and password twice still gives a
// different file.
std::string Hash(const std::string& password) {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting.data(),
                   static_cast<int>(setting.size()));
  return CryptHash(password, setting.data()).value_or("");
}

// Rewrites a file in place: same inode, as an editor that truncates does.
void Rewrite(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the test goes on.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class ReloaderTest : public ::testing::Test {
 protected:
  // Two complete pairs for the same host that differ in common name, which is how a test tells the
  // set in force. The first is on disk at the start; the second is the renewal.
  void SetUp() override {
    first_ = Issue({.common_name = "first", .sans = {"DNS:localhost"}});
    second_ = Issue({.common_name = "second", .sans = {"DNS:localhost"}});
    cert_ = dir_.Write("tls.crt", first_.cert_pem);
    key_ = dir_.Write("tls.key", first_.key_pem);
  }

  // Starts a reloader on the given text with its clock, logs and hash routed into the fixture. The
  // callbacks capture this, so the reloader must not outlive the fixture; the tests hold it in a
  // local variable.
  std::unique_ptr<Reloader> Start(const std::string& text) {
    web_ = dir_.Write("web.yml", text);
    ReloaderOptions o;
    o.now = [this] { return now_; };
    o.error_log = [this](std::string_view m) { errors_.emplace_back(m); };
    o.info_log = [this](std::string_view m) { infos_.emplace_back(m); };
    o.hash = [this](const std::string& p, const std::string& h) {
      ++hashes_;
      return CryptHash(p, h);
    };
    auto r = Reloader::New(web_, o);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    // A failed start gives null after the failure is recorded, so tests assert on the pointer
    // before they use it.
    return r ? std::move(*r) : nullptr;
  }

  static std::string CommonName(const Protection& p) {
    // The get0 call lends the certificate without passing ownership, so it is not freed here.
    X509* cert = SSL_CTX_get0_certificate(p.tls->native_handle());
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn,
                              sizeof cn);
    return cn;
  }

  test_support::TempDir dir_;
  Issued first_, second_;
  std::string cert_, key_, web_;
  // Time stands still until a test adds to it, so no test has to sleep for the reload interval.
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::string> errors_, infos_;
  int hashes_ = 0;
};

constexpr char kTlsFile[] =
    "tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n";

TEST_F(ReloaderTest, CertificateRenewedInPlace) {
  auto r = Start(kTlsFile);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Tls());
  auto before = r->Current();
  EXPECT_EQ(CommonName(*before), "first");
  // Both files are replaced before the clock moves, so the reloader does not meet the new
  // certificate with the old key.
  Rewrite(cert_, second_.cert_pem);
  Rewrite(key_, second_.key_pem);
  // Within the interval the files are not looked at.
  now_ += 999ms;
  // The same pointer means that no new set was built.
  EXPECT_EQ(r->Current(), before);
  // Now exactly one second has passed since the start, which is when the files are looked at
  // again.
  now_ += 1ms;
  auto after = r->Current();
  EXPECT_NE(after, before);
  EXPECT_EQ(CommonName(*after), "second");
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(infos_, std::vector<std::string>{
                        "Web configuration reloaded from " + web_});
  // Nothing changed since: the same set, nothing logged.
  now_ += 5s;
  EXPECT_EQ(r->Current(), after);
  EXPECT_EQ(infos_.size(), 1u);
  // The connection that holds the old set still has a working context.
  EXPECT_EQ(CommonName(*before), "first");
}

TEST_F(ReloaderTest, ReplacedByRenameIsSeenToo) {
  auto r = Start(kTlsFile);
  ASSERT_TRUE(r);
  // Written to the same directory, so the rename stays on one file system. The path then leads to
  // a different inode, unlike with Rewrite.
  std::string fresh_cert = dir_.Write("new.crt", second_.cert_pem);
  std::string fresh_key = dir_.Write("new.key", second_.key_pem);
  ASSERT_EQ(std::rename(fresh_cert.c_str(), cert_.c_str()), 0);
  ASSERT_EQ(std::rename(fresh_key.c_str(), key_.c_str()), 0);
  now_ += 1s;
  EXPECT_EQ(CommonName(*r->Current()), "second");
}

TEST_F(ReloaderTest, InvalidSetKeepsTheLastValidOneAndIsLoggedOncePerChange) {
  auto r = Start(kTlsFile);
  ASSERT_TRUE(r);
  auto valid = r->Current();

  // Half a renewal: the new certificate with the old key.
  Rewrite(cert_, second_.cert_pem);
  now_ += 1s;
  // Callers keep getting the old object itself, so a failed reload does not disturb them.
  EXPECT_EQ(r->Current(), valid);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0],
            "Reloading the web configuration failed, the previous one stays in "
            "force: web "
            "configuration file " +
                web_ + ": tls_server_config: key_file " + key_ +
                ": the private key does not match the certificate");
  now_ += 1s;
  // The files are as wrong as before but have not changed, so two more intervals add no second
  // message.
  EXPECT_EQ(r->Current(), valid);
  now_ += 1s;
  EXPECT_EQ(r->Current(), valid);
  EXPECT_EQ(errors_.size(), 1u);

  // The web configuration itself broken, then an empty file (a rewrite
  // caught halfway).
  Rewrite(web_, kTlsFile + std::string("  bogus: 1\n"));
  now_ += 1s;
  // This is a new change and so a new message, although the certificate and key still do not
  // match.
  EXPECT_EQ(r->Current(), valid);
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_NE(
      errors_[1].find("line 4: unknown key \"bogus\" in tls_server_config"),
      std::string::npos);
  Rewrite(web_, "");
  now_ += 1s;
  EXPECT_EQ(r->Current(), valid);
  ASSERT_EQ(errors_.size(), 3u);
  EXPECT_NE(errors_[2].find("the file holds no configuration"),
            std::string::npos);

  // Turning TLS off is no reload.
  Rewrite(web_, "basic_auth_users:\n  a: " + Hash("b") + "\n");
  // The file is valid in itself; it is refused because the reloader was started with TLS.
  now_ += 1s;
  EXPECT_EQ(r->Current(), valid);
  ASSERT_EQ(errors_.size(), 4u);
  EXPECT_NE(errors_[3].find("turning TLS off needs a restart"),
            std::string::npos);

  // A file removed, then put back whole: the key completes the renewal.
  Rewrite(web_, kTlsFile);
  // The configuration names the TLS files again, but the key it names is gone now, which is a
  // fault of its own.
  ASSERT_EQ(std::remove(key_.c_str()), 0);
  now_ += 1s;
  EXPECT_EQ(r->Current(), valid);
  ASSERT_EQ(errors_.size(), 5u);
  EXPECT_NE(errors_[4].find("no such file or directory"), std::string::npos);
  dir_.Write("tls.key", second_.key_pem);
  now_ += 1s;
  // The certificate has been the second one since the first step, so the matching key is what
  // makes the set valid. The valid pointer held since the start still refers to the old set.
  auto renewed = r->Current();
  EXPECT_NE(renewed, valid);
  EXPECT_EQ(CommonName(*renewed), "second");
  EXPECT_EQ(errors_.size(), 5u);
}

TEST_F(ReloaderTest, UsersApplyToNewRequestsAndAReloadEmptiesTheCache) {
  auto r = Start("basic_auth_users:\n  alice: " + Hash("one") + "\n");
  ASSERT_TRUE(r);
  // Without a tls_server_config the set has users but no context.
  EXPECT_FALSE(r->Tls());
  auto p = r->Current();
  ASSERT_TRUE(p->auth);
  EXPECT_FALSE(p->tls);
  EXPECT_TRUE(p->auth->Check("alice", "one"));
  EXPECT_TRUE(p->auth->Check("alice", "one"));
  // Two checks cost one hash, as the second was answered from the cache.
  EXPECT_EQ(hashes_, 1);

  // The same users written again: still a reload, with an empty cache.
  Rewrite(web_, "basic_auth_users:\n  alice: " + Hash("one") + "\n");
  now_ += 1s;
  auto same_users = r->Current();
  // The fresh salt changes the file's text, so a new set is built even though the user and
  // password are the same.
  ASSERT_NE(same_users, p);
  EXPECT_EQ(same_users->auth->CachedPairs(), 0u);
  EXPECT_TRUE(same_users->auth->Check("alice", "one"));
  // The new set has its own checker, so the pair verified before has to be hashed once more.
  EXPECT_EQ(hashes_, 2);

  Rewrite(web_,
          "basic_auth_users:\n  alice: " + Hash("two") +
              "\n"
              "http_server_config:\n  headers:\n    X-Served-By: quorvane\n");
  now_ += 1s;
  auto changed = r->Current();
  // The old password was correct a moment ago; an emptied cache and the new hash make it fail at
  // once.
  EXPECT_FALSE(changed->auth->Check("alice", "one"));
  EXPECT_TRUE(changed->auth->Check("alice", "two"));
  EXPECT_EQ(changed->Headers(),
            (std::vector<std::pair<std::string, std::string>>{
                {"X-Served-By", "quorvane"}}));

  // Turning TLS on needs a restart as well.
  Rewrite(web_, kTlsFile);
  now_ += 1s;
  // The set with the users stays in force, so the change does not drop the password check.
  EXPECT_EQ(r->Current(), changed);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("turning TLS on needs a restart"),
            std::string::npos);
}

TEST_F(ReloaderTest, StartFailuresNameTheFault) {
  const std::string missing = dir_.path() + "/none.yml";
  // No options are passed: a failed start is returned to the caller rather than sent to a log.
  auto a = Reloader::New(missing);
  ASSERT_TRUE(a.has_error());
  EXPECT_EQ(a.error().Text(), "web configuration: open " + missing +
                                  ": no such file or directory");

  const std::string low =
      dir_.Write("low.yml", std::string(kTlsFile) + "  min_version: TLS11\n");
  auto b = Reloader::New(low);
  ASSERT_TRUE(b.has_error());
  EXPECT_EQ(b.error().Text(),
            "web configuration file " + low +
                ": line 4: TLS versions below 1.2 are not supported");

  // The certificate exists from SetUp, so the missing key is the fault that gets named, with its
  // full path.
  const std::string nokey = dir_.Write(
      "nokey.yml",
      "tls_server_config:\n  cert_file: tls.crt\n  key_file: gone.key\n");
  auto c = Reloader::New(nokey);
  ASSERT_TRUE(c.has_error());
  EXPECT_EQ(c.error().Text(), "web configuration file " + nokey +
                                  ": tls_server_config: key_file: open " +
                                  dir_.path() +
                                  "/gone.key: no such file or directory");
}

}  // namespace
}  // namespace quorvane::webconfig

namespace quorvane::webconfig {
namespace {

TEST(MixedCostWarning, OnlyWhenTheCostsDiffer) {
  // The prefix of 7 characters and 53 more, 22 of salt and 31 of hash, make the 60 of a bcrypt
  // hash. The cost is read from the prefix, so the filler need not match a password.
  const std::string cost4 = "$2y$04$" + std::string(53, 'a');
  const std::string cost10 = "$2b$10$" + std::string(53, 'a');
  EXPECT_EQ(MixedCostWarning({}), "");
  EXPECT_EQ(MixedCostWarning({{"alice", cost4}, {"bob", cost4}}), "");
  // The higher cost is listed first, yet the text gives the range from the lowest to the highest.
  EXPECT_EQ(MixedCostWarning({{"alice", cost10}, {"bob", cost4}}),
            "basic_auth_users have bcrypt costs from 4 to 10: a wrong password "
            "of a user of a lower cost is answered faster than an unknown user "
            "name, which tells that the user exists; give every user the same "
            "cost");
}

}  // namespace
}  // namespace quorvane::webconfig
