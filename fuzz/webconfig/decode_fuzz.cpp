// Decoding any text as a web configuration file: no crash, no exception
// escaping, and whatever is accepted keeps the promises the server relies on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "webconfig/web_config.h"

// Feeds the bytes to DecodeWebConfig as text and aborts when a result breaks a rule, which the
// fuzzer reports as a crash. A refusal must carry a message; an accepted config has its headers,
// password hashes and TLS settings checked in turn.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::webconfig;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = DecodeWebConfig(text, "/base");
  if (!r) {
    if (r.error().Text().empty()) std::abort();
    return 0;
  }
  for (const auto& [name, value] : r->http.headers) {
    for (std::string_view reserved : kReservedHeaders) {
      if (quorvane::EqualsIgnoreCase(name, reserved)) std::abort();
    }
    // A CR or LF in a value would end the header line early.
    if (name.empty() || value.find_first_of("\r\n") != std::string::npos)
      std::abort();
  }
  for (const auto& [user, hash] : r->basic_auth_users) {
    if (!IsBcryptHash(hash)) std::abort();
  }
  if (r->tls) {
    if (r->tls->cert_file.empty() || r->tls->key_file.empty()) std::abort();
    if (r->tls->max_version < r->tls->min_version) std::abort();
    bool verifies =
        r->tls->client_auth == ClientAuth::kVerifyClientCertIfGiven ||
        r->tls->client_auth == ClientAuth::kRequireAndVerifyClientCert;
    // Aborts on either mismatch: verification without a CA file, or a CA file without
    // verification.
    if (verifies == r->tls->client_ca_file.empty()) std::abort();
    if (!verifies && !r->tls->client_allowed_sans.empty()) std::abort();
  }
  return 0;
}
