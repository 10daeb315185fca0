/*
 * Makes X.509 certificates in memory through OpenSSL and hands them back with their keys, both as
 * handles and as PEM text. Issue generates a key, fills in the certificate, signs it once the
 * contents are complete and then exports both; given another Issued it signs with that one's key,
 * so chains are built from the top down. EncryptedKeyPem exports the key of a finished Issued
 * again under a password. Failed key generation, extensions or signing throw through Require.
 */
#include "test_pki.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quorvane::webconfig::testing {
namespace {

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Uses up the BIO it is given. The text is copied out before BIO_free, because the data pointer
// belongs to the BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Require(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

Issued Issue(const IssueOptions& options, const Issued* issuer) {
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"), KeyFree());
  Require(out.key != nullptr, "key");
  X509* cert = X509_new();
  out.cert.reset(cert, CertFree());
  // Versions count from zero, so 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer within 16 bytes: a first byte of 0xff becomes 0x7f
  // and needs no zero byte in front to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, out.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_UTF8,
      reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1,
      -1, 0);
  X509* signer_cert = issuer ? issuer->cert.get() : cert;
  EVP_PKEY* signer_key = issuer ? issuer->key.get() : out.key.get();
  X509_set_issuer_name(cert, X509_get_subject_name(signer_cert));
  if (options.ca) {
    AddExtension(cert, signer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer_cert, NID_key_usage,
                 "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, signer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  // "hash" is worked out from the certificate's public key, so X509_set_pubkey has to come first.
  AddExtension(cert, signer_cert, NID_subject_key_identifier, "hash");
  if (!options.sans.empty()) {
    std::string list;
    for (const auto& s : options.sans) list += (list.empty() ? "" : ",") + s;
    AddExtension(cert, signer_cert, NID_subject_alt_name, list);
  }
  Require(X509_sign(cert, signer_key, EVP_sha256()) > 0, "sign");

  BIO* c = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(c, cert);
  out.cert_pem = BioText(c);
  BIO* k = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(k, out.key.get(), nullptr, nullptr, 0, nullptr,
                           nullptr);
  out.key_pem = BioText(k);
  return out;
}

std::string EncryptedKeyPem(const Issued& issued, const std::string& password) {
  BIO* k = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(
      k, issued.key.get(), EVP_aes_128_cbc(), password.data(),
      static_cast<int>(password.size()), nullptr, nullptr);
  return BioText(k);
}

}  // namespace quorvane::webconfig::testing
