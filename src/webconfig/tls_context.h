#pragma once
// The TLS server context of a web configuration: certificate chain and key
// (checked to match), protocol versions, cipher suites, curves, server
// preference and client certificates. Everything the configuration asks of a
// client is enforced inside the handshake, client_allowed_sans included: a
// connection whose handshake completed needs no further check.
//
// Ownership: the context is shared. A stream made from it must not outlive it
// (its verify callback lives in the context), so whoever holds a stream holds
// the context's shared_ptr too. One context serves any number of streams on
// any threads at once.

#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/failure.h"
#include "webconfig/web_config.h"

namespace quorvane::webconfig {

// Reads the files `config` names and builds the context. Failures name the
// file or the setting, for example
//   key_file /etc/quorvane/key.pem: the private key does not match the
//   certificate
Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(
    const TlsServerConfig& config);

// True when `cert` has a subject alternative name equal to one of `allowed`:
// DNS names compared without case, IP addresses by value ("::1" equals
// "0:0::1"), e-mail addresses and URIs exactly. An empty `allowed` allows
// any certificate.
bool SanAllowed(X509* cert, const std::vector<std::string>& allowed);

}  // namespace quorvane::webconfig
