#pragma once
// Certificates made at run time for the tests: authorities, servers and
// clients with EC P-256 keys, signed through OpenSSL's API. Nothing secret is
// kept in the tree.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvane::webconfig::testing {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

struct Issued {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::string cert_pem;
  std::string key_pem;
};

struct IssueOptions {
  std::string common_name = {};
  bool ca = false;
  // OpenSSL's form: "DNS:a.example", "IP:127.0.0.1", "email:a@b", "URI:x:y".
  std::vector<std::string> sans = {};
};

// Self-signed when `issuer` is null.
Issued Issue(const IssueOptions& options, const Issued* issuer = nullptr);

// The key alone, encrypted with a password.
std::string EncryptedKeyPem(const Issued& issued, const std::string& password);

}  // namespace quorvane::webconfig::testing
