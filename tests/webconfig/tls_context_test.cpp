// The TLS server context against a real Asio TLS client in the same process:
// each client_auth_type with good, missing, wrong-authority and self-signed
// client certificates, client_allowed_sans, versions, cipher suites, curves,
// chains, and the failures of files that do not fit.

#include "webconfig/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "../cli/process.h"
#include "test_pki.h"

namespace quorvane::webconfig {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using testing::Issue;
using testing::Issued;

// What one test client offers. An empty cipher or group string leaves OpenSSL's defaults in place,
// and a null trust leaves the check of the server certificate off.
struct ClientSide {
  std::optional<Issued> cert;     // sent when asked for
  const Issued* trust = nullptr;  // the authority the client trusts
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  std::string tls12_ciphers;
  std::string tls13_ciphers;
  std::string groups;
};

// The defaults stand for whatever was not reached: after a failed server handshake, version stays
// 0 and cipher stays empty.
struct Outcome {
  bool served = false;  // the server finished its handshake and the client read
                        // its answer
  std::string cipher;   // as the server negotiated it
  int version = 0;
  std::string server_cert_cn;
};

// One connection: the server completes its handshake and sends "ok", the
// client reads it.
Outcome Connect(ssl::context& server_ctx, const ClientSide& client) {
  asio::io_context io;
  // Port 0 lets the system pick a free port; the client reads the real one from local_endpoint
  // below, so parallel runs do not collide.
  tcp::acceptor acceptor(io,
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

  ssl::context client_ctx(ssl::context::tls_client);
  SSL_CTX* c = client_ctx.native_handle();
  SSL_CTX_set_min_proto_version(c, client.min_version);
  SSL_CTX_set_max_proto_version(c, client.max_version);
  if (!client.tls12_ciphers.empty())
    SSL_CTX_set_cipher_list(c, client.tls12_ciphers.c_str());
  if (!client.tls13_ciphers.empty())
    SSL_CTX_set_ciphersuites(c, client.tls13_ciphers.c_str());
  if (!client.groups.empty())
    SSL_CTX_set1_groups_list(c, client.groups.c_str());
  if (client.trust) {
    // The store takes its own reference, so the certificate stays owned by the Issued as well.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(c), client.trust->cert.get());
    client_ctx.set_verify_mode(ssl::verify_peer);
  }
  // Just the client's own certificate is loaded, with no issuer beside it; the server has to know
  // the authority itself.
  if (client.cert) {
    SSL_CTX_use_certificate(c, client.cert->cert.get());
    SSL_CTX_use_PrivateKey(c, client.cert->key.get());
  }

  ssl::stream<tcp::socket> server(io, server_ctx);
  ssl::stream<tcp::socket> peer(io, client_ctx);
  Outcome out;
  // As long as the answer: async_read completes when these two bytes are full or on an error.
  std::string read(2, '\0');
  // The handlers capture locals by reference. They run only inside run_for below, while those
  // locals still exist.
  acceptor.async_accept(server.next_layer(), [&](boost::system::error_code ec) {
    if (ec) return;
    server.async_handshake(
        ssl::stream_base::server, [&](boost::system::error_code ec) {
          if (ec) {
            // Closing the socket ends the client's pending handshake or read at once, so a refused
            // connection does not have to wait for the time limit.
            server.next_layer().close();
            return;
          }
          out.cipher = SSL_get_cipher_name(server.native_handle());
          out.version = SSL_version(server.native_handle());
          asio::async_write(server, asio::buffer("ok", 2), [](auto, auto) {});
        });
  });
  peer.next_layer().async_connect(
      acceptor.local_endpoint(), [&](boost::system::error_code ec) {
        if (ec) return;
        peer.async_handshake(
            ssl::stream_base::client, [&](boost::system::error_code ec) {
              if (ec) return;
              // SSL_get1_peer_certificate returns a reference of its own, which X509_free below
              // gives back.
              if (X509* got = SSL_get1_peer_certificate(peer.native_handle())) {
                char cn[256] = {};
                X509_NAME_get_text_by_NID(X509_get_subject_name(got),
                                          NID_commonName, cn, sizeof cn);
                out.server_cert_cn = cn;
                X509_free(got);
              }
              // A finished client handshake does not prove acceptance. In TLS 1.3 the client is
              // done before the server has checked its certificate, so a refusal may show up only
              // in this read. That is why served depends on the answer, and why server_cert_cn can
              // be set although served is false.
              asio::async_read(peer, asio::buffer(read),
                               [&](boost::system::error_code ec, size_t) {
                                 out.served = !ec && read == "ok";
                               });
            });
      });
  // A guard against a hang, not a measurement.
  io.run_for(std::chrono::seconds(20));
  return out;
}

// Holds the certificates and the helpers that turn them into server and client settings. The
// certificates are issued once for the whole suite and shared by the tests, so no test may change
// them; the folder with the files is new for each test.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ca_ = new Issued(Issue({.common_name = "server CA", .ca = true}));
    server_ = new Issued(Issue(
        {.common_name = "localhost", .sans = {"DNS:localhost", "IP:127.0.0.1"}},
        server_ca_));
    client_ca_ = new Issued(Issue({.common_name = "client CA", .ca = true}));
    other_ca_ = new Issued(Issue({.common_name = "other CA", .ca = true}));
    // Carries one SAN of each kind for ClientAllowedSans. The capitals in the DNS name are
    // deliberate input for the comparison without case.
    client_ = new Issued(Issue(
        {.common_name = "scraper",
         .sans = {"DNS:Scraper.Example", "IP:10.1.2.3", "email:ops@example.org",
                  "URI:spiffe://example.org/prometheus"}},
        client_ca_));
    // Same common name as client_, and a DNS name equal to its own but for case, so the issuer is
    // what makes the server refuse it.
    wrong_ca_client_ = new Issued(
        Issue({.common_name = "scraper", .sans = {"DNS:scraper.example"}},
              other_ca_));
    self_signed_ = new Issued(
        Issue({.common_name = "scraper", .sans = {"DNS:scraper.example"}}));
  }
  static void TearDownTestSuite() {
    for (Issued* i : {server_ca_, server_, client_ca_, other_ca_, client_,
                      wrong_ca_client_, self_signed_}) {
      delete i;
    }
  }

  TlsServerConfig Config() {
    TlsServerConfig c;
    c.cert_file = dir_.Write("server.crt", server_->cert_pem);
    c.key_file = dir_.Write("server.key", server_->key_pem);
    return c;
  }
  // A failed build is recorded with its error text and yields null rather than stopping the test.
  std::shared_ptr<ssl::context> Build(const TlsServerConfig& c) {
    auto ctx = NewTlsContext(c);
    EXPECT_TRUE(ctx.has_value()) << ctx.error().Text();
    return ctx ? *ctx : nullptr;
  }
  // Trusts the server authority and allows TLS 1.2 and 1.3. The Issued is copied, but the copy
  // shares the same key and certificate handles.
  ClientSide Client(const Issued* cert = nullptr) {
    ClientSide s;
    s.trust = server_ca_;
    if (cert) s.cert = *cert;
    return s;
  }

  test_support::TempDir dir_;
  static inline Issued* server_ca_;
  static inline Issued* server_;
  static inline Issued* client_ca_;
  static inline Issued* other_ca_;
  static inline Issued* client_;
  static inline Issued* wrong_ca_client_;
  static inline Issued* self_signed_;
};

TEST_F(TlsTest, ServesTls12AndTls13) {
  auto ctx = Build(Config());
  ASSERT_TRUE(ctx);
  ClientSide v12 = Client();
  // Capping the client forces 1.2; the uncapped client further down must reach 1.3, the highest
  // version both sides allow.
  v12.max_version = TLS1_2_VERSION;
  Outcome a = Connect(*ctx, v12);
  EXPECT_TRUE(a.served);
  EXPECT_EQ(a.version, TLS1_2_VERSION);
  EXPECT_EQ(a.server_cert_cn, "localhost");
  Outcome b = Connect(*ctx, Client());
  EXPECT_TRUE(b.served);
  EXPECT_EQ(b.version, TLS1_3_VERSION);
  // Nothing below 1.2, whatever the client asks.
  ClientSide v11 = Client();
  v11.min_version = TLS1_VERSION;
  v11.max_version = TLS1_1_VERSION;
  EXPECT_FALSE(Connect(*ctx, v11).served);
}

// Each bound is tried with a client whose range lies wholly outside it and with one that overlaps.
// The default client spans 1.2 to 1.3, so it meets the first server at 1.3 and has to come down to
// 1.2 for the second.
TEST_F(TlsTest, VersionBounds) {
  TlsServerConfig only13 = Config();
  only13.min_version = TlsVersion::kTls13;
  auto ctx13 = Build(only13);
  ClientSide v12 = Client();
  v12.max_version = TLS1_2_VERSION;
  EXPECT_FALSE(Connect(*ctx13, v12).served);
  EXPECT_TRUE(Connect(*ctx13, Client()).served);

  TlsServerConfig only12 = Config();
  only12.max_version = TlsVersion::kTls12;
  auto ctx12 = Build(only12);
  ClientSide v13 = Client();
  v13.min_version = TLS1_3_VERSION;
  EXPECT_FALSE(Connect(*ctx12, v13).served);
  Outcome o = Connect(*ctx12, Client());
  EXPECT_TRUE(o.served);
  EXPECT_EQ(o.version, TLS1_2_VERSION);
}

TEST_F(TlsTest, CipherSuitesAndServerPreference) {
  TlsServerConfig c = Config();
  // With TLS 1.3 allowed the two sides would agree on it and never consult the 1.2 cipher list, so
  // the server is capped. The suites are ECDSA ones because the server key is an EC key.
  c.max_version = TlsVersion::kTls12;
  c.tls12_ciphers = {"ECDHE-ECDSA-AES256-GCM-SHA384",
                     "ECDHE-ECDSA-AES128-GCM-SHA256"};
  // Offers the server's two suites in the opposite order, so the negotiated name tells whose order
  // won: AES256 for the server's, AES128 for the client's.
  ClientSide client = Client();
  client.tls12_ciphers =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384";
  Outcome server_first = Connect(*Build(c), client);
  EXPECT_TRUE(server_first.served);
  EXPECT_EQ(server_first.cipher, "ECDHE-ECDSA-AES256-GCM-SHA384");

  c.prefer_server_cipher_suites = false;
  Outcome client_first = Connect(*Build(c), client);
  EXPECT_TRUE(client_first.served);
  EXPECT_EQ(client_first.cipher, "ECDHE-ECDSA-AES128-GCM-SHA256");

  ClientSide none_shared = Client();
  // The server is still capped at 1.2 here, so the client cannot get round the missing common
  // suite by moving to 1.3.
  none_shared.tls12_ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305";
  EXPECT_FALSE(Connect(*Build(c), none_shared).served);

  // The client's default 1.3 suites include AES ones too, so getting ChaCha20 shows that the
  // server's list was applied.
  TlsServerConfig t13 = Config();
  t13.tls13_ciphers = {"TLS_CHACHA20_POLY1305_SHA256"};
  Outcome chacha = Connect(*Build(t13), Client());
  EXPECT_TRUE(chacha.served);
  EXPECT_EQ(chacha.cipher, "TLS_CHACHA20_POLY1305_SHA256");
}

TEST_F(TlsTest, CurvePreferences) {
  TlsServerConfig c = Config();
  c.curves = {"P-384"};
  auto ctx = Build(c);
  ClientSide x25519 = Client();
  x25519.groups = "X25519";
  EXPECT_FALSE(Connect(*ctx, x25519).served);
  ClientSide p384 = Client();
  // The client's first choice is not allowed by the server, so the handshake must settle on the
  // second. It succeeds although the certificate key is on P-256: in TLS 1.3 the groups govern the
  // key exchange, not the certificate.
  p384.groups = "X25519:P-384";
  EXPECT_TRUE(Connect(*ctx, p384).served);
}

struct AuthCase {
  ClientAuth mode;
  // Served with: no certificate, the good one, one from another authority,
  // a self-signed one.
  bool none, good, wrong_ca, self_signed;
};

TEST_F(TlsTest, ClientAuthTypes) {
  // The columns follow the order of the fields in AuthCase. Requesting or requiring any
  // certificate does not check who signed it, so a self-signed one passes; the verifying modes
  // differ from each other only in the first column, where the client sends none.
  const AuthCase cases[] = {
      {ClientAuth::kNoClientCert, true, true, true, true},
      {ClientAuth::kRequestClientCert, true, true, true, true},
      {ClientAuth::kRequireAnyClientCert, false, true, true, true},
      {ClientAuth::kVerifyClientCertIfGiven, true, true, false, false},
      {ClientAuth::kRequireAndVerifyClientCert, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    TlsServerConfig config = Config();
    config.client_auth = c.mode;
    // The authority is set just for the modes that check against it; the others must work without
    // one.
    if (c.mode == ClientAuth::kVerifyClientCertIfGiven ||
        c.mode == ClientAuth::kRequireAndVerifyClientCert) {
      config.client_ca_file = dir_.Write("clients.pem", client_ca_->cert_pem);
    }
    auto ctx = Build(config);
    ASSERT_TRUE(ctx);
    // Both versions are run because the client certificate arrives at a different point of the
    // handshake in each. With five modes and four clients this makes 40 connections.
    for (int max : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(max);
      auto client = [&](const Issued* cert) {
        ClientSide s = Client(cert);
        s.max_version = max;
        return s;
      };
      EXPECT_EQ(Connect(*ctx, client(nullptr)).served, c.none)
          << "no certificate";
      EXPECT_EQ(Connect(*ctx, client(client_)).served, c.good)
          << "good certificate";
      EXPECT_EQ(Connect(*ctx, client(wrong_ca_client_)).served, c.wrong_ca)
          << "other authority";
      EXPECT_EQ(Connect(*ctx, client(self_signed_)).served, c.self_signed)
          << "self-signed";
    }
  }
}

TEST_F(TlsTest, ClientAllowedSans) {
  struct Case {
    std::vector<std::string> allowed;
    bool served;
  };
  const Case cases[] = {
      {{"scraper.example"}, true},  // DNS names compare without case
      {{"other.example", "10.1.2.3"}, true},
      {{"::ffff:10.1.2.4", "10.1.2.4"}, false},
      {{"ops@example.org"}, true},
      {{"OPS@example.org"}, false},
      {{"spiffe://example.org/prometheus"}, true},
      {{"spiffe://example.org/other"}, false},
      {{"scraper"}, false},  // the common name is no SAN
  };
  // A certificate is presented in each connection here, so the optional mode must give the same
  // results as the strict one.
  for (auto mode : {ClientAuth::kRequireAndVerifyClientCert,
                    ClientAuth::kVerifyClientCertIfGiven}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.allowed.front());
      TlsServerConfig config = Config();
      config.client_auth = mode;
      config.client_ca_file = dir_.Write("clients.pem", client_ca_->cert_pem);
      config.client_allowed_sans = c.allowed;
      auto ctx = Build(config);
      EXPECT_EQ(Connect(*ctx, Client(client_)).served, c.served);
      // A certificate of another authority never gets as far as its names.
      EXPECT_FALSE(Connect(*ctx, Client(wrong_ca_client_)).served);
    }
  }
  // SanAllowed directly: a certificate without SANs matches nothing; an
  // empty list allows anything.
  Issued bare = Issue({.common_name = "bare"}, client_ca_);
  EXPECT_FALSE(SanAllowed(bare.cert.get(), {"bare"}));
  EXPECT_TRUE(SanAllowed(bare.cert.get(), {}));
  Issued v6 =
      Issue({.common_name = "v6", .sans = {"IP:2001:db8::1"}}, client_ca_);
  // The two spellings are the same address, so this holds only if addresses are compared by value
  // and not as text.
  EXPECT_TRUE(SanAllowed(v6.cert.get(), {"2001:db8:0:0::1"}));
  // An entry that is no address simply does not match; it causes no failure.
  EXPECT_FALSE(SanAllowed(v6.cert.get(), {"2001:db8::2", "not an address"}));
}

TEST_F(TlsTest, ChainInTheCertificateFile) {
  Issued intermediate =
      Issue({.common_name = "intermediate", .ca = true}, server_ca_);
  Issued leaf = Issue({.common_name = "chained", .sans = {"DNS:localhost"}},
                      &intermediate);
  TlsServerConfig c;
  // The server's own certificate comes first and its issuer after it. The client trusts just the
  // root, so it needs the intermediate from the server to link the two.
  c.cert_file = dir_.Write("chain.crt", leaf.cert_pem + intermediate.cert_pem);
  c.key_file = dir_.Write("chain.key", leaf.key_pem);
  Outcome o = Connect(*Build(c), Client());
  EXPECT_TRUE(o.served);
  EXPECT_EQ(o.server_cert_cn, "chained");

  // Without the intermediate the client cannot build the path.
  c.cert_file = dir_.Write("leaf.crt", leaf.cert_pem);
  EXPECT_FALSE(Connect(*Build(c), Client()).served);
}

// Each case starts from a matching certificate and key and spoils one input, so the expected error
// can have a single cause.
TEST_F(TlsTest, FilesThatDoNotFit) {
  Issued other = Issue({.common_name = "other"});
  const std::string key = dir_.Write("server.key", server_->key_pem);
  const std::string cert = dir_.Write("server.crt", server_->cert_pem);
  struct Case {
    std::string name;
    std::string cert_file, key_file, ca_file;
    std::string error;
  };
  const std::string missing = dir_.path() + "/none.pem";
  const std::string garbage = dir_.Write("garbage.pem", "not a certificate\n");
  const std::string other_key = dir_.Write("other.key", other.key_pem);
  // This is the right key for server.crt; the password alone makes it unusable.
  const std::string encrypted =
      dir_.Write("enc.key", testing::EncryptedKeyPem(*server_, "pw"));
  // The two forms of message are distinct: a file that cannot be opened gives "cert_file: open
  // <path>", while one that opens with unsuitable contents gives "cert_file <path>:". The
  // certificate passed as a key is valid PEM of the wrong kind, which gives the same text as an
  // encrypted key.
  const Case cases[] = {
      {"missing certificate", missing, key, "",
       "cert_file: open " + missing + ": no such file or directory"},
      {"missing key", cert, missing, "",
       "key_file: open " + missing + ": no such file or directory"},
      {"certificate not PEM", garbage, key, "",
       "cert_file " + garbage + ": no PEM certificate in it"},
      {"key is a certificate", cert, cert, "",
       "key_file " + cert +
           ": no readable PEM private key in it (an encrypted key is not "
           "supported)"},
      {"encrypted key", cert, encrypted, "",
       "key_file " + encrypted +
           ": no readable PEM private key in it (an encrypted key is not "
           "supported)"},
      {"key of another certificate", cert, other_key, "",
       "key_file " + other_key +
           ": the private key does not match the certificate"},
      {"CA file not PEM", cert, key, garbage,
       "client_ca_file " + garbage + ": no PEM certificate in it"},
      {"CA file missing", cert, key, missing,
       "client_ca_file: open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServerConfig config;
    config.cert_file = c.cert_file;
    config.key_file = c.key_file;
    // The CA file goes together with a mode that verifies clients; the cases without one keep the
    // default mode.
    if (!c.ca_file.empty()) {
      config.client_auth = ClientAuth::kRequireAndVerifyClientCert;
      config.client_ca_file = c.ca_file;
    }
    // Called directly and not through Build, which would record the expected error as a test
    // failure.
    auto ctx = NewTlsContext(config);
    ASSERT_TRUE(ctx.has_error());
    EXPECT_EQ(ctx.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace quorvane::webconfig
