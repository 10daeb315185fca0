// Decoding the web configuration file: what each key sets, and every refusal
// with the line it names.

#include "webconfig/web_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../cli/process.h"

namespace quorvane::webconfig {
namespace {

using test_support::TempDir;

constexpr char kTls[] =
    "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n";

// Gives each setting a value that can be told from its default where it has one, so a key that is
// read but not stored shows up. The second argument is the folder that relative paths are resolved
// against.
TEST(DecodeWebConfig, FullFile) {
  auto r = DecodeWebConfig(
      "tls_server_config:\n"
      "  cert_file: server.crt\n"
      "  key_file: /abs/server.key\n"
      "  client_auth_type: RequireAndVerifyClientCert\n"
      "  client_ca_file: ca/clients.pem\n"
      "  client_allowed_sans: [scraper.example, 10.0.0.1]\n"
      "  min_version: TLS13\n"
      "  max_version: TLS13\n"
      "  cipher_suites:\n"
      "    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n"
      "    - TLS_AES_256_GCM_SHA384\n"
      "    - TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305\n"
      "  curve_preferences: [X25519, CurveP256, CurveP384, CurveP521]\n"
      "  prefer_server_cipher_suites: false\n"
      "http_server_config:\n"
      "  http2: false\n"
      "  headers:\n"
      "    Strict-Transport-Security: max-age=31536000\n"
      "    X-Frame-Options: deny\n"
      "basic_auth_users:\n"
      "  zed: $2y$10$QOauhQNbBCuQDKes6eFzPeMqBSjb7Mr5DUmpZ/VcEd00UAV/LDeSi\n"
      "  alice: $2b$04$QOauhQNbBCuQDKes6eFzPeMqBSjb7Mr5DUmpZ/VcEd00UAV/LDeSi\n",
      "/etc/q");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const WebConfig& c = *r;
  ASSERT_TRUE(c.tls);
  // A relative path is joined to the folder, so server.crt becomes /etc/q/server.crt, while the
  // absolute key path below stays as written.
  EXPECT_EQ(c.tls->cert_file, "/etc/q/server.crt");
  EXPECT_EQ(c.tls->key_file, "/abs/server.key");
  EXPECT_EQ(c.tls->client_auth, ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(c.tls->client_ca_file, "/etc/q/ca/clients.pem");
  EXPECT_EQ(c.tls->client_allowed_sans,
            (std::vector<std::string>{"scraper.example", "10.0.0.1"}));
  EXPECT_EQ(c.tls->min_version, TlsVersion::kTls13);
  EXPECT_EQ(c.tls->max_version, TlsVersion::kTls13);
  // The one cipher_suites list of the file is split by protocol version. The first and third
  // entries land here under their OpenSSL names, in file order; the second is a TLS 1.3 suite and
  // goes to tls13_ciphers under its unchanged name. The ChaCha20 entry is written without the
  // _SHA256 ending, a short form that must be accepted too.
  EXPECT_EQ(c.tls->tls12_ciphers,
            (std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256",
                                      "ECDHE-ECDSA-CHACHA20-POLY1305"}));
  EXPECT_EQ(c.tls->tls13_ciphers,
            (std::vector<std::string>{"TLS_AES_256_GCM_SHA384"}));
  // The names change as well: CurveP256 in the file becomes P-256, while X25519 stays the same.
  EXPECT_EQ(c.tls->curves,
            (std::vector<std::string>{"X25519", "P-256", "P-384", "P-521"}));
  EXPECT_FALSE(c.tls->prefer_server_cipher_suites);
  EXPECT_FALSE(c.http.http2);
  EXPECT_EQ(c.http.headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"Strict-Transport-Security", "max-age=31536000"},
                {"X-Frame-Options", "deny"}}));
  // The size is asserted first because the next lines index into the list.
  ASSERT_EQ(c.basic_auth_users.size(), 2u);
  // The file names zed before alice, so the users come out sorted by name and not in file order.
  EXPECT_EQ(c.basic_auth_users[0].first, "alice");
  EXPECT_EQ(c.basic_auth_users[1].first, "zed");
  // Files gives the resolved paths in the order certificate, key, client authority. Header values
  // and users add nothing to it.
  EXPECT_EQ(c.Files(),
            (std::vector<std::string>{"/etc/q/server.crt", "/abs/server.key",
                                      "/etc/q/ca/clients.pem"}));
}

// Fixes what a file with nothing but the certificate and the key means. A change of a default
// alters running setups that leave the key out, so it should be made knowingly here too.
TEST(DecodeWebConfig, Defaults) {
  auto r = DecodeWebConfig(kTls, "");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(r->tls);
  EXPECT_EQ(r->tls->cert_file, "c.pem");  // no folder given: as written
  EXPECT_EQ(r->tls->client_auth, ClientAuth::kNoClientCert);
  EXPECT_EQ(r->tls->min_version, TlsVersion::kTls12);
  EXPECT_EQ(r->tls->max_version, TlsVersion::kTls13);
  // Empty lists mean that the file expressed no choice of ciphers or curves; the decoder does not
  // fill in a list of its own.
  EXPECT_TRUE(r->tls->tls12_ciphers.empty());
  EXPECT_TRUE(r->tls->curves.empty());
  EXPECT_TRUE(r->tls->prefer_server_cipher_suites);
  EXPECT_TRUE(r->http.http2);
  EXPECT_TRUE(r->basic_auth_users.empty());
}

TEST(DecodeWebConfig, NoProtectionAsked) {
  // Keys present but empty ask for nothing: plain HTTP, no users.
  for (const char* text : {"tls_server_config:\n", "tls_server_config: {}\n",
                           "basic_auth_users:\nhttp_server_config:\n"}) {
    SCOPED_TRACE(text);
    auto r = DecodeWebConfig(text, "/d");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // An empty section leaves tls unset, which differs from a section that has keys but lacks
    // cert_file: that one is refused in Refusals.
    EXPECT_FALSE(r->tls);
    EXPECT_TRUE(r->basic_auth_users.empty());
    EXPECT_TRUE(r->Files().empty());
  }
}

TEST(DecodeWebConfig, EveryClientAuthTypeAndCipher) {
  const std::pair<const char*, ClientAuth> types[] = {
      {"NoClientCert", ClientAuth::kNoClientCert},
      {"RequestClientCert", ClientAuth::kRequestClientCert},
      {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
      {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
  };
  for (const auto& [name, want] : types) {
    SCOPED_TRACE(name);
    // The authority file and the mode depend on each other: a verifying mode without
    // client_ca_file is refused, and so is the file with any other mode. Adding it for just these
    // two keeps all five texts valid.
    bool verifies = want == ClientAuth::kVerifyClientCertIfGiven ||
                    want == ClientAuth::kRequireAndVerifyClientCert;
    // For RequestClientCert this gives the three lines of kTls and "  client_auth_type:
    // RequestClientCert" as the fourth; the verifying modes get a fifth line.
    std::string text = std::string(kTls) + "  client_auth_type: " + name +
                       "\n" + (verifies ? "  client_ca_file: ca.pem\n" : "");
    auto r = DecodeWebConfig(text, "");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->tls->client_auth, want);
  }
  for (const char* suite :
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
        "TLS_CHACHA20_POLY1305_SHA256",
        "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
        "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
        "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
        "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
        "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256",
        "TLS_RSA_WITH_AES_128_GCM_SHA256", "TLS_RSA_WITH_AES_256_CBC_SHA",
        "TLS_RSA_WITH_AES_128_CBC_SHA256"}) {
    SCOPED_TRACE(suite);
    auto r = DecodeWebConfig(
        std::string(kTls) + "  cipher_suites: [" + suite + "]\n", "");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // The sum must be one whichever list the suite goes to: a suite that was dropped would give 0
    // and one stored in both lists would give 2.
    EXPECT_EQ(r->tls->tls12_ciphers.size() + r->tls->tls13_ciphers.size(), 1u);
  }
}

// One bad text and the full message it must give. The name only labels the case in the trace.
struct Refused {
  std::string name;
  std::string text;
  std::string error;
};

// The messages are compared whole, line number included, so a change of wording in the decoder has
// to be made here as well.
TEST(DecodeWebConfig, Refusals) {
  const std::string tls = kTls;
  const Refused cases[] = {
      {"empty file", "", "the file holds no configuration"},
      {"comments only", "# nothing yet\n", "the file holds no configuration"},
      {"syntax error", "tls_server_config:\n  cert_file: [a\n",
       "line 3: yaml: end of sequence flow not found"},
      {"top level a list", "- a\n",
       "line 1: the web configuration must be a mapping, not a list"},
      {"unknown top key", "tls_server_config:\nbasic_auth_user:\n  a: b\n",
       "line 2: unknown key \"basic_auth_user\" in the web configuration"},
      {"repeated top key", "basic_auth_users:\nbasic_auth_users:\n",
       "line 2: key \"basic_auth_users\" repeated in the web configuration"},
      {"unknown tls key", tls + "  cert_fil: x\n",
       "line 4: unknown key \"cert_fil\" in tls_server_config"},
      {"tls not a mapping", "tls_server_config: yes\n",
       "line 1: tls_server_config must be a mapping, not a scalar"},
      {"missing cert_file", "tls_server_config:\n  key_file: k\n",
       "line 2: tls_server_config: missing cert_file"},
      {"missing key_file",
       "tls_server_config:\n  cert_file: c\n  min_version: TLS12\n",
       "line 2: tls_server_config: missing key_file"},
      {"cert_file a list",
       "tls_server_config:\n  cert_file: [a]\n  key_file: k\n",
       "line 2: cert_file must be a text, not a list"},
      {"TLS10", tls + "  min_version: TLS10\n",
       "line 4: TLS versions below 1.2 are not supported"},
      {"TLS11 as max", tls + "  max_version: TLS11\n",
       "line 4: TLS versions below 1.2 are not supported"},
      {"unknown version", tls + "  min_version: TLS1.2\n",
       "line 4: unknown TLS version \"TLS1.2\" in min_version"},
      {"max below min", tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "line 5: max_version is below min_version"},
      {"unknown client auth", tls + "  client_auth_type: VerifyClientCert\n",
       "line 4: unknown client_auth_type \"VerifyClientCert\""},
      {"verify without CA",
       tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "line 4: client_auth_type verifies client certificates but no "
       "client_ca_file is set"},
      {"CA without verify", tls + "  client_ca_file: ca.pem\n",
       "line 4: client_ca_file is set but client_auth_type does not verify "
       "client certificates "
       "(VerifyClientCertIfGiven or RequireAndVerifyClientCert)"},
      {"CA with RequireAny",
       tls + "  client_auth_type: RequireAnyClientCert\n  client_ca_file: ca\n",
       "line 5: client_ca_file is set but client_auth_type does not verify "
       "client certificates "
       "(VerifyClientCertIfGiven or RequireAndVerifyClientCert)"},
      {"SANs without verify",
       tls + "  client_auth_type: RequestClientCert\n"
             "  client_allowed_sans: [a]\n",
       "line 5: client_allowed_sans needs a client_auth_type that verifies "
       "client certificates "
       "(VerifyClientCertIfGiven or RequireAndVerifyClientCert)"},
      {"SANs not a list", tls + "  client_allowed_sans: a\n",
       "line 4: client_allowed_sans must be a list, not a scalar"},
      {"unknown cipher",
       tls + "  cipher_suites:\n    - TLS_AES_128_GCM_SHA256\n    - TLS_FOO\n",
       "line 6: unknown or unsupported cipher suite \"TLS_FOO\""},
      {"insecure cipher",
       tls + "  cipher_suites: [TLS_RSA_WITH_3DES_EDE_CBC_SHA]\n",
       "line 4: unknown or unsupported cipher suite "
       "\"TLS_RSA_WITH_3DES_EDE_CBC_SHA\""},
      {"OpenSSL cipher name",
       tls + "  cipher_suites: [ECDHE-RSA-AES128-GCM-SHA256]\n",
       "line 4: unknown or unsupported cipher suite "
       "\"ECDHE-RSA-AES128-GCM-SHA256\""},
      {"cipher_suites a text",
       tls + "  cipher_suites: TLS_AES_128_GCM_SHA256\n",
       "line 4: cipher_suites must be a list"},
      {"unknown curve", tls + "  curve_preferences: [CurveP256, P-256]\n",
       "line 4: unknown curve \"P-256\""},
      {"preference not a bool",
       tls + "  prefer_server_cipher_suites: sometimes\n",
       "line 4: prefer_server_cipher_suites must be true or false"},
      {"preference quoted", tls + "  prefer_server_cipher_suites: \"true\"\n",
       "line 4: prefer_server_cipher_suites must be true or false"},
      {"unknown http key", "http_server_config:\n  header:\n    X-A: b\n",
       "line 2: unknown key \"header\" in http_server_config"},
      {"http2 not a bool", "http_server_config:\n  http2: 2\n",
       "line 2: http2 must be true or false"},
      {"headers a list", "http_server_config:\n  headers: [a]\n",
       "line 2: headers must be a mapping, not a list"},
      {"header value a map",
       "http_server_config:\n  headers:\n    X-A: {b: c}\n",
       "line 3: header \"X-A\" must be a text, not a mapping"},
      {"header name not a token",
       "http_server_config:\n  headers:\n    \"X A\": b\n",
       "line 3: invalid header name \"X A\""},
      {"header value with a line break",
       "http_server_config:\n  headers:\n    X-A: \"b\\r\\nX-B: c\"\n",
       "line 3: invalid value for header \"X-A\""},
      {"header repeated in another case",
       "http_server_config:\n  headers:\n    X-A: b\n    x-a: c\n",
       "line 4: header \"x-a\" repeated in headers"},
      {"users not a mapping", "basic_auth_users: [a]\n",
       "line 1: basic_auth_users must be a mapping, not a list"},
      {"plain password", "basic_auth_users:\n  alice: secret\n",
       "line 2: the hash of user \"alice\" is not a bcrypt hash ($2a$, $2b$ or "
       "$2y$)"},
      {"sha512 crypt",
       "basic_auth_users:\n  alice: $6$salt$abcdefghijklmnopqrstuvwxyz\n",
       "line 2: the hash of user \"alice\" is not a bcrypt hash ($2a$, $2b$ or "
       "$2y$)"},
      {"bcrypt $2x$",
       "basic_auth_users:\n  alice: "
       "$2x$10$QOauhQNbBCuQDKes6eFzPeMqBSjb7Mr5DUmpZ/VcEd00UAV/LDeSi\n",
       "line 2: the hash of user \"alice\" is not a bcrypt hash ($2a$, $2b$ or "
       "$2y$)"},
      {"user repeated",
       "basic_auth_users:\n  a: "
       "$2b$04$QOauhQNbBCuQDKes6eFzPeMqBSjb7Mr5DUmpZ/VcEd00UAV/LDeSi\n"
       "  a: $2b$04$QOauhQNbBCuQDKes6eFzPeMqBSjb7Mr5DUmpZ/VcEd00UAV/LDeSi\n",
       "line 3: key \"a\" repeated in basic_auth_users"},
      {"user without hash", "basic_auth_users:\n  alice:\n",
       "line 2: the hash of user \"alice\" is not a bcrypt hash ($2a$, $2b$ or "
       "$2y$)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeWebConfig(c.text, "/d");
    // Stops the test if the text was accepted, since there would be no error to read in the next
    // line.
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // Each name the server controls, in any case.
  for (std::string_view name : kReservedHeaders) {
    for (bool lower : {false, true}) {
      std::string written(name);
      if (lower) {
        // The cast matters because std::tolower is undefined for negative values, which a plain
        // char can hold.
        for (auto& ch : written)
          ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      SCOPED_TRACE(written);
      auto r = DecodeWebConfig(
          "http_server_config:\n  headers:\n    " + written + ": x\n", "");
      ASSERT_TRUE(r.has_error());
      // The message repeats the header as the file spells it, not as the list does, so the
      // lower-case round expects a lower-case name. The header is the third line of the text.
      EXPECT_EQ(r.error().Text(),
                "line 3: header \"" + written +
                    "\" may not be set in http_server_config");
    }
  }
}

TEST(IsBcryptHash, Forms) {
  // The part after the cost: 53 characters, 22 of salt and 31 of hash. With a prefix such as
  // "$2a$10$", which has 7, a whole hash has 60.
  const std::string body =
      "QOauhQNbBCuQDKes6eFzPeMqBSjb7Mr5DUmpZ/VcEd00UAV/LDeSi";
  EXPECT_TRUE(IsBcryptHash("$2a$10$" + body));
  EXPECT_TRUE(IsBcryptHash("$2b$04$" + body));
  EXPECT_TRUE(IsBcryptHash("$2y$31$" + body));
  // 31 is the highest cost accepted. Together with 04 above it marks both ends of the range, and
  // 03 and 32 below fall just outside.
  EXPECT_EQ(BcryptCost("$2y$31$" + body), 31);
  EXPECT_FALSE(IsBcryptHash("$2b$03$" + body));  // below bcrypt's least cost
  EXPECT_FALSE(IsBcryptHash("$2b$32$" + body));
  // The cost must be two decimal digits; a reader that stopped at the first bad character would
  // take this as 1.
  EXPECT_FALSE(IsBcryptHash("$2b$1a$" + body));
  // One character short, then one too many in the next line: the length has to be exact.
  EXPECT_FALSE(IsBcryptHash("$2b$10$" + body.substr(1)));
  EXPECT_FALSE(IsBcryptHash("$2b$10$" + body + "x"));
  // Dropping one character and adding another keeps the length at 60, so the "!" itself must be
  // noticed: it is not in bcrypt's base64 alphabet.
  EXPECT_FALSE(IsBcryptHash("$2b$10$" + body.substr(1) + "!"));
  // Again 60 characters, but the "$" after the cost is missing and the added "x" makes up for it.
  // A check of the length alone would let it through.
  EXPECT_FALSE(IsBcryptHash("$2b$10" + body + "x"));
}

// Covers what reading from disk adds to DecodeWebConfig: the folder comes from the path of the
// file, and errors say which file they concern.
TEST(ReadWebConfig, ResolvesAgainstTheFilesFolderAndNamesTheFile) {
  TempDir dir;
  std::string path = dir.Write("web.yml", kTls);
  auto r = ReadWebConfig(path);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // c.pem does not exist in the folder. Reading the configuration resolves the path without
  // opening the certificate, which is left to NewTlsContext.
  EXPECT_EQ(r->tls->cert_file, dir.path() + "/c.pem");
  EXPECT_EQ(r->tls->key_file, dir.path() + "/k.pem");

  std::string bad = dir.Write("bad.yml", "tls_server_config:\n  nope: 1\n");
  auto b = ReadWebConfig(bad);
  ASSERT_TRUE(b.has_error());
  // The decoder's message is kept whole, line number included, behind the name of the file.
  EXPECT_EQ(b.error().Text(),
            "web configuration file " + bad +
                ": line 2: unknown key \"nope\" in tls_server_config");

  auto missing = ReadWebConfig(dir.path() + "/none.yml");
  ASSERT_TRUE(missing.has_error());
  // Failures to open or read use another prefix than bad contents: "web configuration:" with the
  // action and path after it, not "web configuration file <path>:".
  EXPECT_EQ(missing.error().Text(), "web configuration: open " + dir.path() +
                                        "/none.yml: no such file or directory");

  // A folder can be opened for reading, but reading from it fails, so the message says "read"
  // where the missing file above says "open".
  auto folder = ReadWebConfig(dir.path());
  ASSERT_TRUE(folder.has_error());
  EXPECT_EQ(folder.error().Text(),
            "web configuration: read " + dir.path() + ": is a directory");
}

}  // namespace
}  // namespace quorvane::webconfig
