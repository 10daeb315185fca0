/*
 * Turns a decoded TLS configuration into a ready OpenSSL server context. NewTlsContext applies
 * protocol limits, ciphers and curves, then the certificate chain, then the key, which is compared
 * with the certificate already in the context, and last the rules for client certificates. The
 * first fault in a cipher, curve or file step ends the build with a Failure, and the half-built
 * context is dropped. SanAllowed runs later, during handshakes, called from the verify callback
 * installed here. The helpers read their failure reasons from OpenSSL's per-thread error queue, so
 * stale entries in it matter.
 */
#include "webconfig/tls_context.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/text.h"
#include "webconfig/files.h"

namespace quorvane::webconfig {
namespace {

namespace ssl = boost::asio::ssl;

// OpenSSL's reason for the last failure, its error queue emptied.
std::string OpensslReason() {
  // ERR_get_error takes the oldest entry off the queue, so the loop leaves the newest one in
  // `last`. Zero means the queue was empty from the start.
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return "unknown OpenSSL error";
  std::array<char, 256> buf{};
  ERR_error_string_n(last, buf.data(), buf.size());
  return buf.data();
}

// Makes a unique_ptr deleter from an OpenSSL free function. The function must return void to fit
// the parameter: BIO_free_all does, BIO_free returns an int and would not compile.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using GeneralNames =
    std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The BIO reads straight from `text` without copying it, so the string must outlive the BIO.
Bio MemoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of a PEM text; none is a failure.
Result<std::vector<X509Ptr>> ReadCertificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  Bio bio = MemoryBio(pem);
  // A null return means either the end of the text or a damaged block; only the error queue tells
  // which.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(cert);
  }
  // The loop ends on "no start line" at the end of the text; that is no error.
  unsigned long e = ERR_peek_last_error();
  // A damaged block after a good certificate leaves another reason in the queue, so the whole text
  // is refused instead of passing as a shorter chain.
  if (!certs.empty() && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
    return certs;
  }
  if (certs.empty()) {
    ERR_clear_error();
    return Failure("no PEM certificate in it");
  }
  return Failure(OpensslReason());
}

// The first certificate in the file is the server's own; the others are sent as its chain, in file
// order. OpenSSL takes its own references, so `certs` may free its own on return. Index 0 exists
// because ReadCertificates fails on an empty list.
Result<void> UseChain(SSL_CTX* ctx, const std::string& pem) {
  auto certs = ReadCertificates(pem);
  if (!certs) return certs.error();
  if (SSL_CTX_use_certificate(ctx, (*certs)[0].get()) != 1)
    return Failure(OpensslReason());
  SSL_CTX_clear_chain_certs(ctx);
  for (size_t i = 1; i < certs->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, (*certs)[i].get()) != 1)
      return Failure(OpensslReason());
  }
  return {};
}

// Never prompts: an encrypted key has no password here.
int NoPassword(char*, int, int, void*) { return 0; }

// Must run after UseChain, as the key is checked against the certificate the context holds. The
// context takes its own reference to the key, so `key` is freed here on success and failure alike.
Result<void> UseKey(SSL_CTX* ctx, const std::string& pem) {
  Bio bio = MemoryBio(pem);
  EVP_PKEY* key =
      PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr);
  if (key == nullptr) {
    ERR_clear_error();
    return Failure(
        "no readable PEM private key in it (an encrypted key is not "
        "supported)");
  }
  if (X509_check_private_key(SSL_CTX_get0_certificate(ctx), key) != 1) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return Failure("the private key does not match the certificate");
  }
  int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1) return Failure(OpensslReason());
  return {};
}

Result<void> UseClientCas(SSL_CTX* ctx, const std::string& pem) {
  auto certs = ReadCertificates(pem);
  if (!certs) return certs.error();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& cert : *certs) {
    if (X509_STORE_add_cert(store, cert.get()) != 1)
      return Failure(OpensslReason());
    // Named in the certificate request, so that a client holding several
    // certificates picks one these authorities signed.
    if (SSL_CTX_add_client_CA(ctx, cert.get()) != 1)
      return Failure(OpensslReason());
  }
  return {};
}

// OpenSSL takes cipher and group lists as one colon-separated string: "P-256" and "X25519" become
// "P-256:X25519".
std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ':';
    out += n;
  }
  return out;
}

int ProtocolVersion(TlsVersion v) {
  return v == TlsVersion::kTls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
}

// Takes the stored length and does not stop at a NUL, so a name with a NUL inside is compared
// whole and cannot match as its prefix. The view is valid only while the certificate's name is.
std::string_view Ia5(const ASN1_IA5STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
          static_cast<size_t>(ASN1_STRING_length(s))};
}

bool SameAddress(const ASN1_OCTET_STRING* ip, const std::string& text) {
  std::array<unsigned char, 16> want{};
  size_t want_size = 0;
  if (inet_pton(AF_INET, text.c_str(), want.data()) == 1) {
    want_size = 4;
  } else if (inet_pton(AF_INET6, text.c_str(), want.data()) == 1) {
    want_size = 16;
  } else {
    return false;
  }
  return static_cast<size_t>(ASN1_STRING_length(ip)) == want_size &&
         std::memcmp(ASN1_STRING_get0_data(ip), want.data(), want_size) == 0;
}

}  // namespace

bool SanAllowed(X509* cert, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return true;
  GeneralNames names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // Without a readable subject alternative name there is nothing to match; the subject's common
  // name is not consulted.
  if (!names) return false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    for (const auto& want : allowed) {
      // The kind of the certificate's name picks the comparison, since the allowed entries carry
      // no kind of their own.
      switch (name->type) {
        case GEN_DNS:
          if (EqualsIgnoreCase(Ia5(name->d.dNSName), want)) return true;
          break;
        case GEN_EMAIL:
          if (Ia5(name->d.rfc822Name) == want) return true;
          break;
        case GEN_URI:
          if (Ia5(name->d.uniformResourceIdentifier) == want) return true;
          break;
        case GEN_IPADD:
          if (SameAddress(name->d.iPAddress, want)) return true;
          break;
        default:
          break;
      }
    }
  }
  return false;
}

Result<std::shared_ptr<ssl::context>> NewTlsContext(
    const TlsServerConfig& config) {
  // Entries left by earlier OpenSSL calls on this thread could otherwise be reported as the reason
  // for a failure here.
  ERR_clear_error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* h = ctx->native_handle();

  SSL_CTX_set_min_proto_version(h, ProtocolVersion(config.min_version));
  SSL_CTX_set_max_proto_version(h, ProtocolVersion(config.max_version));
  SSL_CTX_set_options(h, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (config.prefer_server_cipher_suites) {
    SSL_CTX_set_options(h, SSL_OP_CIPHER_SERVER_PREFERENCE);
  } else {
    SSL_CTX_clear_options(h, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  // OpenSSL configures TLS 1.2 and TLS 1.3 suites through separate calls. An empty list leaves the
  // library's default for that version.
  if (!config.tls12_ciphers.empty() &&
      SSL_CTX_set_cipher_list(h, Join(config.tls12_ciphers).c_str()) != 1) {
    return Failure("cipher_suites: " + OpensslReason());
  }
  if (!config.tls13_ciphers.empty() &&
      SSL_CTX_set_ciphersuites(h, Join(config.tls13_ciphers).c_str()) != 1) {
    return Failure("cipher_suites: " + OpensslReason());
  }
  if (!config.curves.empty() &&
      SSL_CTX_set1_groups_list(h, Join(config.curves).c_str()) != 1) {
    return Failure("curve_preferences: " + OpensslReason());
  }

  auto with_file = [](std::string_view key, const std::string& path,
                      auto use) -> Result<void> {
    auto text = ReadFileText(path);
    if (!text) return text.error().Wrap(key);
    if (auto r = use(*text); !r)
      return r.error().Wrap(fmt::format("{} {}", key, path));
    return {};
  };
  if (auto r =
          with_file("cert_file", config.cert_file,
                    [h](const std::string& pem) { return UseChain(h, pem); });
      !r) {
    return r.error();
  }
  if (auto r =
          with_file("key_file", config.key_file,
                    [h](const std::string& pem) { return UseKey(h, pem); });
      !r) {
    return r.error();
  }

  int mode = SSL_VERIFY_NONE;
  switch (config.client_auth) {
    case ClientAuth::kNoClientCert:
      break;
    case ClientAuth::kRequestClientCert:
    case ClientAuth::kVerifyClientCertIfGiven:
      // SSL_VERIFY_PEER alone asks for a certificate but lets a client without one continue; the
      // flag added in the next case ends such a handshake.
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuth::kRequireAnyClientCert:
    case ClientAuth::kRequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  if (mode != SSL_VERIFY_NONE) {
    if (!config.client_ca_file.empty()) {
      if (auto r = with_file(
              "client_ca_file", config.client_ca_file,
              [h](const std::string& pem) { return UseClientCas(h, pem); });
          !r) {
        return r.error();
      }
    }
    // A resumed session carries the client's certificate over; OpenSSL
    // refuses resumption under client verification without an id context.
    static constexpr unsigned char kSessionContext[] = "quorvane";
    SSL_CTX_set_session_id_context(h, kSessionContext,
                                   sizeof kSessionContext - 1);
    // The mode has to be set before the callback: set_verify_callback keeps the mode it finds in
    // the context.
    SSL_CTX_set_verify(h, mode, nullptr);
    const bool verify =
        config.client_auth == ClientAuth::kVerifyClientCertIfGiven ||
        config.client_auth == ClientAuth::kRequireAndVerifyClientCert;
    ctx->set_verify_callback([verify, sans = config.client_allowed_sans](
                                 bool preverified, ssl::verify_context& vc) {
      if (!verify) return true;  // asked for, taken as it comes
      if (!preverified) return false;
      X509_STORE_CTX* store = vc.native_handle();
      // The callback runs for the certificates of the chain, with the client's own at depth 0.
      // Only that one is held to the allowed names; issuers pass on OpenSSL's verdict.
      if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
      if (SanAllowed(X509_STORE_CTX_get_current_cert(store), sans)) return true;
      // The chain itself was valid, so without this the store would hold no error that explains
      // the refusal.
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return false;
    });
  }
  ERR_clear_error();
  return ctx;
}

}  // namespace quorvane::webconfig
