#pragma once
// The web configuration file: the YAML that Prometheus' exporters read with
// --web.config.file (tls_server_config, http_server_config, basic_auth_users),
// decoded and checked in full. Any unknown key or name, a value of the wrong
// type or a setting that cannot work fails the whole file, with the line of
// the value at fault: a file that protects the service either applies as
// written or not at all.
//
// Pure functions over plain values; thread-safe. ReadWebConfig only reads the
// file; the files the configuration names are read by the TLS context builder
// (tls_context.h) and watched by the reloader (reloader.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/failure.h"

namespace quorvane::webconfig {

enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,           // ask; accept any certificate or none
  kRequireAnyClientCert,        // require one; do not verify it
  kVerifyClientCertIfGiven,     // verify one if sent
  kRequireAndVerifyClientCert,  // require one and verify it
};

// The configuration names of the TLS versions.
enum class TlsVersion { kTls12, kTls13 };

struct TlsServerConfig {
  // Absolute paths: relative ones in the file are resolved against the
  // file's folder.
  std::string cert_file;
  std::string key_file;
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::string client_ca_file;  // empty: none
  // Each allowed if it equals one SAN entry (DNS name, IP address, e-mail
  // address or URI) of the verified client certificate. Empty: any. Under
  // VerifyClientCertIfGiven a client that sends no certificate still passes.
  std::vector<std::string> client_allowed_sans;
  TlsVersion min_version = TlsVersion::kTls12;
  TlsVersion max_version = TlsVersion::kTls13;
  // OpenSSL's names, in the file's order. Empty: OpenSSL's defaults.
  std::vector<std::string> tls12_ciphers;
  std::vector<std::string> tls13_ciphers;
  // OpenSSL's group names ("P-256", "X25519"). Empty: OpenSSL's defaults.
  std::vector<std::string> curves;
  bool prefer_server_cipher_suites = true;

  // The files the TLS set-up reads, in the order above.
  std::vector<std::string> Files() const;
};

struct HttpServerConfig {
  // Added to every answer, in the file's order; names as written.
  std::vector<std::pair<std::string, std::string>> headers;
  bool http2 = true;  // read, and ignored: the server speaks HTTP/1.1 only
};

struct WebConfig {
  // nullopt: plain HTTP.
  std::optional<TlsServerConfig> tls;
  HttpServerConfig http;
  // User name and bcrypt hash, sorted by name. Empty: no basic auth.
  std::vector<std::pair<std::string, std::string>> basic_auth_users;

  // Every file the configuration names (the web configuration file itself not
  // included).
  std::vector<std::string> Files() const;
};

// The names http_server_config.headers may not set: the server sets them.
inline constexpr std::string_view kReservedHeaders[] = {
    "Authorization",    "WWW-Authenticate",  "Content-Type", "Content-Length",
    "Content-Encoding", "Transfer-Encoding", "Connection",   "Date",
    "Server",
};

// True for the three bcrypt forms ($2a$, $2b$, $2y$) with a cost from 04 to
// 31 and 53 characters of salt and digest.
bool IsBcryptHash(std::string_view hash);

// The cost of a hash IsBcryptHash accepts.
int BcryptCost(std::string_view hash);

// Decodes the text of a web configuration file. Relative paths resolve
// against `base_dir` (the file's folder). Failures read like
//   line 4: unknown key "cert_fil" in tls_server_config
//   line 7: TLS versions below 1.2 are not supported
// A text with no document fails: an empty file is far more often a file
// being rewritten than a wish for no protection.
Result<WebConfig> DecodeWebConfig(std::string_view text,
                                  std::string_view base_dir);

// Reads and decodes the file at `path`; failures name the path.
Result<WebConfig> ReadWebConfig(const std::string& path);

}  // namespace quorvane::webconfig
