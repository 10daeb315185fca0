// Decoding the web configuration file. yaml-cpp builds the node tree and
// throws; everything it throws stays in this file, turned into a Failure that
// names the line. Each mapping is walked key by key so that an unknown or
// repeated key is caught where it stands.

#include "webconfig/web_config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <set>

#include "common/text.h"
#include "webconfig/files.h"

namespace quorvane::webconfig {
namespace {

// Thrown inside this file only, caught by DecodeWebConfig.
struct Refusal {
  std::string text;
};

int LineOf(const YAML::Node& n) {
  const YAML::Mark mark = n.Mark();
  return mark.is_null() ? 0 : mark.line + 1;
}

// Throwing ends the whole decoding from any depth of nested ForEachKey callbacks. Since it never
// returns, functions such as Bool and Version can end with a call to it instead of a return value.
[[noreturn]] void Refuse(const YAML::Node& at, std::string_view why) {
  throw Refusal{fmt::format("line {}: {}", LineOf(at), why)};
}

std::string_view KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "null";
  }
}

// A text value; null reads as empty.
std::string Text(const YAML::Node& n, std::string_view what) {
  // A key with nothing after it and one set to "" therefore look the same to callers: both make
  // `cert_file` end up as missing.
  if (n.IsNull()) return {};
  if (!n.IsScalar())
    Refuse(n, fmt::format("{} must be a text, not {}", what, KindName(n)));
  return n.Scalar();
}

// `if_null` is the result for a key written without a value; a key that is absent never gets here
// and keeps the default of its struct.
bool Bool(const YAML::Node& n, std::string_view what, bool if_null) {
  if (n.IsNull()) return if_null;
  // yaml-cpp gives quoted scalars the tag "!", so `http2: "true"` is refused as a text, while
  // `http2: true` and `http2: Yes` are accepted.
  if (n.IsScalar() && n.Tag() != "!") {
    static constexpr std::pair<std::string_view, bool> kWords[] = {
        {"true", true},   {"yes", true}, {"on", true},
        {"false", false}, {"no", false}, {"off", false}};
    for (const auto& [word, value] : kWords) {
      if (EqualsIgnoreCase(n.Scalar(), word)) return value;
    }
  }
  Refuse(n, fmt::format("{} must be true or false", what));
}

// A null list reads as empty, and a null entry within a list reads as an empty text.
std::vector<std::string> TextList(const YAML::Node& n, std::string_view what) {
  std::vector<std::string> out;
  if (n.IsNull()) return out;
  if (!n.IsSequence())
    Refuse(n, fmt::format("{} must be a list, not {}", what, KindName(n)));
  for (const auto& item : n)
    out.push_back(Text(item, fmt::format("an entry of {}", what)));
  return out;
}

// Calls `on_key(key, key_node, value)` for each pair of a mapping (null reads
// as an empty one); a repeated key is refused.
template <class Fn>
void ForEachKey(const YAML::Node& n, std::string_view what, Fn on_key) {
  if (n.IsNull()) return;
  if (!n.IsMap())
    Refuse(n, fmt::format("{} must be a mapping, not {}", what, KindName(n)));
  // yaml-cpp's parser keeps both pairs of a repeated key, so they have to be found here. Names are
  // compared exactly; where case does not matter, as with headers, the caller needs a check of its
  // own.
  std::set<std::string> seen;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar())
      Refuse(kv.first, fmt::format("a key of {} must be a text", what));
    const std::string& key = kv.first.Scalar();
    if (!seen.insert(key).second) {
      Refuse(kv.first, fmt::format("key \"{}\" repeated in {}", key, what));
    }
    // Runs only after the key has passed the checks above, so a callback sees each key at most
    // once and may assign its field without looking for an earlier value.
    on_key(key, kv.first, kv.second);
  }
}

[[noreturn]] void UnknownKey(const YAML::Node& key_node, std::string_view key,
                             std::string_view what) {
  Refuse(key_node, fmt::format("unknown key \"{}\" in {}", key, what));
}

// Relative paths count from `base_dir`: "cert.pem" with "/etc/quorvane" gives
// "/etc/quorvane/cert.pem". An empty path stays empty, because DecodeTls recognises a missing file
// by that; joined to the directory it would look set.
std::string Resolve(const std::string& path, std::string_view base_dir) {
  if (path.empty() || path.front() == '/' || base_dir.empty()) return path;
  return (std::filesystem::path(base_dir) / path).string();
}

// IANA names as the ecosystem writes them, with OpenSSL's names.
struct CipherName {
  std::string_view iana;
  std::string_view openssl;
  // Chooses the list the suite goes to, since OpenSSL configures TLS 1.3 suites apart from the
  // older ones.
  bool tls13;
};
// Also the list of what is accepted: a suite not in this table is refused by DecodeTls. Names are
// matched exactly, case included, and two names may lead to the same OpenSSL suite.
constexpr CipherName kCiphers[] = {
    {"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256", true},
    {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384", true},
    {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256", true},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256",
     false},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256",
     false},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384",
     false},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384",
     false},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
     "ECDHE-ECDSA-CHACHA20-POLY1305", false},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
     "ECDHE-RSA-CHACHA20-POLY1305", false},
    // The older names of the two above, still accepted by the ecosystem.
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305",
     false},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA-CHACHA20-POLY1305",
     false},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA", false},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA", false},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA", false},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA", false},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256",
     false},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256", false},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256", false},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384", false},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA", false},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA", false},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256", false},
};

// The name accepted in the file, then the one handed to OpenSSL. An entry added here needs a
// second name that SSL_CTX_set1_groups_list knows.
constexpr std::pair<std::string_view, std::string_view> kCurves[] = {
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
};

constexpr std::pair<std::string_view, ClientAuth> kClientAuth[] = {
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
};

// The older versions get a message of their own, so that a known but refused version is not
// reported as a misspelling. A null value arrives as an empty name and is refused as unknown.
TlsVersion Version(const YAML::Node& n, std::string_view key) {
  const std::string name = Text(n, key);
  if (name == "TLS12") return TlsVersion::kTls12;
  if (name == "TLS13") return TlsVersion::kTls13;
  if (name == "TLS10" || name == "TLS11")
    Refuse(n, "TLS versions below 1.2 are not supported");
  Refuse(n, fmt::format("unknown TLS version \"{}\" in {}", name, key));
}

// The two modes in which the client's chain is checked against a CA. RequireAnyClientCert is not
// among them: it demands a certificate but accepts whatever comes.
bool Verifies(ClientAuth a) {
  return a == ClientAuth::kVerifyClientCertIfGiven ||
         a == ClientAuth::kRequireAndVerifyClientCert;
}

// First walks the keys, checking each value alone, then checks how the values fit together. The
// second part has to wait until the walk is over, because the keys may stand in any order.
std::optional<TlsServerConfig> DecodeTls(const YAML::Node& n,
                                         std::string_view base_dir) {
  constexpr std::string_view kWhat = "tls_server_config";
  // An empty section counts as no section, so it means plain HTTP and is not refused for its
  // missing cert_file.
  if (n.IsNull() || (n.IsMap() && n.size() == 0)) return std::nullopt;
  TlsServerConfig tls;
  // Remember where a value stood, so that the checks after the walk can name its line. Each is
  // assigned at most once, as ForEachKey refuses repeated keys; in yaml-cpp, assigning to a node
  // that already refers to a value changes that value instead of pointing elsewhere.
  YAML::Node auth_node, ca_node, sans_node, max_node;
  ForEachKey(
      n, kWhat,
      [&](const std::string& key, const YAML::Node& k, const YAML::Node& v) {
        if (key == "cert_file") {
          tls.cert_file = Resolve(Text(v, key), base_dir);
        } else if (key == "key_file") {
          tls.key_file = Resolve(Text(v, key), base_dir);
        } else if (key == "client_ca_file") {
          tls.client_ca_file = Resolve(Text(v, key), base_dir);
          ca_node = v;
        } else if (key == "client_auth_type") {
          const std::string name = Text(v, key);
          auto it =
              std::find_if(std::begin(kClientAuth), std::end(kClientAuth),
                           [&](const auto& e) { return e.first == name; });
          if (it == std::end(kClientAuth)) {
            Refuse(v, fmt::format("unknown client_auth_type \"{}\"", name));
          }
          tls.client_auth = it->second;
          auth_node = v;
        } else if (key == "client_allowed_sans") {
          tls.client_allowed_sans = TextList(v, key);
          sans_node = v;
        } else if (key == "min_version") {
          tls.min_version = Version(v, key);
        } else if (key == "max_version") {
          tls.max_version = Version(v, key);
          max_node = v;
        } else if (key == "cipher_suites") {
          // Null passes as an empty list, since iterating over it yields nothing. The error for a
          // bad entry points at the entry's own line, not at the list's.
          if (!v.IsNull() && !v.IsSequence())
            Refuse(v, "cipher_suites must be a list");
          for (const auto& item : v) {
            const std::string name = Text(item, "a cipher suite");
            auto it =
                std::find_if(std::begin(kCiphers), std::end(kCiphers),
                             [&](const auto& c) { return c.iana == name; });
            // Refused here, with a line number, before OpenSSL sees the list. A suite that is
            // found goes to the TLS 1.3 or the TLS 1.2 list, and each list keeps the order of the
            // file.
            if (it == std::end(kCiphers)) {
              Refuse(item,
                     fmt::format("unknown or unsupported cipher suite \"{}\"",
                                 name));
            }
            (it->tls13 ? tls.tls13_ciphers : tls.tls12_ciphers)
                .emplace_back(it->openssl);
          }
        } else if (key == "curve_preferences") {
          if (!v.IsNull() && !v.IsSequence())
            Refuse(v, "curve_preferences must be a list");
          for (const auto& item : v) {
            const std::string name = Text(item, "a curve");
            auto it =
                std::find_if(std::begin(kCurves), std::end(kCurves),
                             [&](const auto& c) { return c.first == name; });
            if (it == std::end(kCurves))
              Refuse(item, fmt::format("unknown curve \"{}\"", name));
            tls.curves.emplace_back(it->second);
          }
        } else if (key == "prefer_server_cipher_suites") {
          tls.prefer_server_cipher_suites = Bool(v, key, true);
        } else {
          UnknownKey(k, key, kWhat);
        }
      });
  // Catches an absent key as well as an empty value. There is no value to point at, so the line
  // given is that of the section.
  if (tls.cert_file.empty()) Refuse(n, "tls_server_config: missing cert_file");
  if (tls.key_file.empty()) Refuse(n, "tls_server_config: missing key_file");
  // Equal versions are allowed and pin the service to one: TLS13 for both leaves only TLS 1.3. A
  // minimum of TLS13 with a maximum of TLS12 is refused.
  if (tls.max_version < tls.min_version) {
    Refuse(max_node, "max_version is below min_version");
  }
  // With no CA to check against, the certificates clients present could not be verified.
  if (Verifies(tls.client_auth) && tls.client_ca_file.empty()) {
    Refuse(auth_node,
           "client_auth_type verifies client certificates but no "
           "client_ca_file is set");
  }
  if (!tls.client_ca_file.empty() && !Verifies(tls.client_auth)) {
    // A CA nobody checks against would look like protection.
    Refuse(ca_node,
           "client_ca_file is set but client_auth_type does not verify client "
           "certificates "
           "(VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
  }
  if (!tls.client_allowed_sans.empty() && !Verifies(tls.client_auth)) {
    // The names of an unverified certificate are whatever its maker wrote.
    Refuse(sans_node,
           "client_allowed_sans needs a client_auth_type that verifies client "
           "certificates "
           "(VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
  }
  return tls;
}

// RFC 9110 token characters.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    // std::isalnum is undefined for negative values, which a plain char beyond ASCII can have.
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) !=
                                  std::string_view::npos;
  });
}

// Visible characters, blanks and bytes beyond ASCII, with no blank at either
// end.
bool IsFieldValue(std::string_view s) {
  // Tests for emptiness first, since front and back need at least one character. An empty value is
  // allowed.
  if (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' ||
                     s.back() == '\t'))
    return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Carriage return and line feed are below 0x20 and so refused: a value cannot end its header
    // line and begin another. Bytes from 0x80 up pass.
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

HttpServerConfig DecodeHttp(const YAML::Node& n) {
  constexpr std::string_view kWhat = "http_server_config";
  HttpServerConfig http;
  ForEachKey(
      n, kWhat,
      [&](const std::string& key, const YAML::Node& k, const YAML::Node& v) {
        if (key == "headers") {
          // Header names already taken, for the comparison without case below. ForEachKey finds
          // only exact repeats, so "X-Frame" and "x-frame" would both get through it.
          std::vector<std::string> names;
          ForEachKey(
              v, "headers",
              [&](const std::string& name, const YAML::Node& name_node,
                  const YAML::Node& value) {
                if (!IsToken(name))
                  Refuse(name_node,
                         fmt::format("invalid header name \"{}\"", name));
                // Header names do not depend on case, so a reserved one is refused in any
                // spelling.
                for (std::string_view reserved : kReservedHeaders) {
                  if (EqualsIgnoreCase(name, reserved)) {
                    Refuse(name_node, fmt::format("header \"{}\" may not be "
                                                  "set in http_server_config",
                                                  name));
                  }
                }
                for (const auto& earlier : names) {
                  if (EqualsIgnoreCase(earlier, name)) {
                    Refuse(
                        name_node,
                        fmt::format("header \"{}\" repeated in headers", name));
                  }
                }
                // A header without a value is kept, with an empty text.
                std::string text =
                    Text(value, fmt::format("header \"{}\"", name));
                if (!IsFieldValue(text)) {
                  Refuse(value,
                         fmt::format("invalid value for header \"{}\"", name));
                }
                names.push_back(name);
                http.headers.emplace_back(name, std::move(text));
              });
        } else if (key == "http2") {
          http.http2 = Bool(v, key, true);
        } else {
          UnknownKey(k, key, kWhat);
        }
      });
  return http;
}

// Turns the mapping of user to hash into a list of pairs. User names are unique in it, because
// ForEachKey refuses a repeated one, and every hash has passed IsBcryptHash, as BcryptCost
// requires.
std::vector<std::pair<std::string, std::string>> DecodeUsers(
    const YAML::Node& n) {
  std::vector<std::pair<std::string, std::string>> users;
  ForEachKey(
      n, "basic_auth_users",
      [&](const std::string& user, const YAML::Node& k, const YAML::Node& v) {
        std::string hash =
            Text(v, fmt::format("the hash of user \"{}\"", user));
        // A missing hash arrives as an empty text and fails this test too, so no user is accepted
        // without one.
        if (!IsBcryptHash(hash)) {
          // A missing value has no line of its own.
          Refuse(v.IsNull() ? k : v,
                 fmt::format("the hash of user \"{}\" is not a bcrypt hash "
                             "($2a$, $2b$ or $2y$)",
                             user));
        }
        users.emplace_back(user, std::move(hash));
      });
  // The result depends on the users alone and not on their order in the file. As names are unique,
  // the hashes never decide the order.
  std::sort(users.begin(), users.end());
  return users;
}

// The 64 characters of bcrypt's own base64, which differs from the usual one in using '.' and '/'
// and in having no '+' or '='.
constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

// The client CA is optional and is left out when unset, so the list holds no empty path for a
// caller to open. The other two are always set in a configuration that came from DecodeTls.
std::vector<std::string> TlsServerConfig::Files() const {
  std::vector<std::string> out{cert_file, key_file};
  if (!client_ca_file.empty()) out.push_back(client_ca_file);
  return out;
}

std::vector<std::string> WebConfig::Files() const {
  // Plain HTTP names no files.
  if (!tls) return {};
  return tls->Files();
}

bool IsBcryptHash(std::string_view hash) {
  // 7 characters of prefix and cost, such as "$2b$12$", then 22 of salt and 31 of digest make 60.
  // The length is tested first, so the fixed positions read below exist.
  if (hash.size() != 60) return false;
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") ||
        hash.starts_with("$2y$")))
    return false;
  if (!std::isdigit(static_cast<unsigned char>(hash[4])) ||
      !std::isdigit(static_cast<unsigned char>(hash[5])) || hash[6] != '$')
    return false;
  int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  // The range bcrypt defines. The cost is an exponent: 12 stands for 2^12 = 4096 rounds, and each
  // step up doubles the work.
  if (cost < 4 || cost > 31) return false;
  // Starts at 7, after the '$' that ends the cost, so a further '$' in the salt or digest is
  // refused.
  return hash.find_first_not_of(kBcryptAlphabet, 7) == std::string_view::npos;
}

// Only for a hash that IsBcryptHash accepted: it reads positions 4 and 5 without checking the
// length or that they are digits. "$2b$12$..." gives 1 * 10 + 2 = 12.
int BcryptCost(std::string_view hash) {
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

Result<WebConfig> DecodeWebConfig(std::string_view text,
                                  std::string_view base_dir) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // A text without any document, such as an empty one or one of comments only, gives a null node
    // with no position. An explicit `null` or `~` has a position and goes on as a configuration
    // with nothing set.
    if (root.IsNull() && root.Mark().is_null()) {
      return Failure("the file holds no configuration");
    }
    WebConfig config;
    ForEachKey(
        root, "the web configuration",
        [&](const std::string& key, const YAML::Node& k, const YAML::Node& v) {
          if (key == "tls_server_config") {
            config.tls = DecodeTls(v, base_dir);
          } else if (key == "http_server_config") {
            config.http = DecodeHttp(v);
          } else if (key == "basic_auth_users") {
            config.basic_auth_users = DecodeUsers(v);
          } else {
            UnknownKey(k, key, "the web configuration");
          }
        });
    return config;
  } catch (const Refusal& r) {
    return Failure(r.text);
  } catch (const YAML::ParserException& e) {
    // Uses `msg` and not what(), which would repeat the position in yaml-cpp's own wording. This
    // handler must come before the one for std::exception, the base class, or it would never be
    // reached.
    if (e.mark.is_null()) return Failure("yaml: " + e.msg);
    return Failure(fmt::format("line {}: yaml: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    // Catches what else the library or the decoding may throw, so that a caller gets a Failure and
    // no exception from the block above.
    return Failure(std::string("yaml: ") + e.what());
  }
}

Result<WebConfig> ReadWebConfig(const std::string& path) {
  const std::string context = "web configuration file " + path;
  auto text = ReadFileText(path);
  if (!text) return text.error().Wrap("web configuration");
  // Paths in the file count from the directory it is in, not from the working directory. For a
  // bare "web.yml" the parent path is empty, and Resolve then leaves relative paths as they are.
  auto decoded = DecodeWebConfig(
      *text, std::filesystem::path(path).parent_path().string());
  // Decoding knows only the text, so its errors name a line; the path of the file is added here.
  if (!decoded) return decoded.error().Wrap(context);
  return decoded;
}

}  // namespace quorvane::webconfig
