// Decoding the YAML configuration file into Config and Settings. yaml-cpp
// builds the node tree and throws on syntax errors; everything it throws stays
// in this file. Scalars are typed here, since yaml-cpp leaves plain scalars
// untyped: a plain scalar carries the tag "?", a quoted one the tag "!".

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/duration.h"
#include "config/config.h"
#include "log/byte_size.h"

namespace quorvane::config {
namespace {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

bool IsDigitIn(char c, int base) {
  if (base == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  return c >= '0' && c < static_cast<char>('0' + base);
}

enum class IntRead { kNotInt, kOverflow, kOk };

// YAML 1.2 core integers: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+.
IntRead ReadInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return IntRead::kNotInt;
  for (char c : s) {
    if (!IsDigitIn(c, base)) return IntRead::kNotInt;
  }
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t v = 0;
  for (char c : s) {
    int d = std::isdigit(static_cast<unsigned char>(c))
                ? c - '0'
                : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (v < (INT64_MIN + d) / base) return IntRead::kOverflow;
    v = v * base - d;
  }
  if (!neg) {
    if (v == INT64_MIN) return IntRead::kOverflow;
    v = -v;
  }
  out = v;
  return IntRead::kOk;
}

bool IsYamlFloat(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  size_t i = 0;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
    ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
      ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == exp_start) return false;
  }
  return i == s.size();
}

// The YAML booleans: each word in lower case, with a capital first letter, or
// in capitals.
std::optional<bool> ReadBool(std::string_view s) {
  static constexpr std::pair<std::string_view, bool> kWords[] = {
      {"true", true},   {"yes", true}, {"on", true},   {"y", true},
      {"false", false}, {"no", false}, {"off", false}, {"n", false},
  };
  for (const auto& [word, value] : kWords) {
    if (s.size() != word.size()) continue;
    std::string title(word);
    title[0] =
        static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    std::string upper(word);
    for (auto& c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (s == word || s == title || s == upper) return value;
  }
  return std::nullopt;
}

bool IsPlain(const YAML::Node& n) { return n.Tag() == "?" || n.Tag().empty(); }

bool HasCoreTag(const YAML::Node& n, std::string_view name) {
  const std::string& tag = n.Tag();
  return tag.size() == kCoreTag.size() + name.size() &&
         tag.starts_with(kCoreTag) && tag.ends_with(name);
}

// The YAML type of a node as a user reads it in a message: !!str, !!int, !!map
// ...
std::string TagName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return "!!null";
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string& tag = n.Tag();
  if (tag == "!") return "!!str";
  if (tag.starts_with(kCoreTag)) return "!!" + tag.substr(kCoreTag.size());
  if (!IsPlain(n)) return tag;
  int64_t ignored;
  if (ReadInt(n.Scalar(), ignored) != IntRead::kNotInt) return "!!int";
  if (IsYamlFloat(n.Scalar())) return "!!float";
  if (ReadBool(n.Scalar())) return "!!bool";
  return "!!str";
}

// A long value is cut to keep the message one readable line (at a character
// boundary, so the cut never splits a UTF-8 sequence).
std::string Excerpt(const std::string& value) {
  if (value.size() <= 10) return value;
  size_t cut = 7;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80)
    --cut;
  return value.substr(0, cut) + "...";
}

// Type errors collected over a whole decode, each with the line of its value.
class TypeErrors {
 public:
  void Add(const YAML::Node& n, std::string_view into) {
    std::string value;
    if (n.IsScalar()) value = " `" + Excerpt(n.Scalar()) + "`";
    const YAML::Mark mark = n.Mark();
    int line = mark.is_null() ? 0 : mark.line + 1;
    lines_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", line,
                                 TagName(n), value, into));
  }
  Result<void> ToResult() const {
    if (lines_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const auto& l : lines_) text += "\n  " + l;
    return Failure(std::move(text));
  }

 private:
  std::vector<std::string> lines_;
};

void DecodeText(const YAML::Node& n, std::string& out, TypeErrors& errors) {
  if (n.IsNull()) {
    out.clear();
  } else if (n.IsScalar()) {
    out = n.Scalar();
  } else {
    errors.Add(n, "string");
  }
}

void DecodeInt(const YAML::Node& n, int64_t& out, TypeErrors& errors) {
  if (n.IsNull()) {
    out = 0;
    return;
  }
  int64_t v = 0;
  if (n.IsScalar() && (IsPlain(n) || HasCoreTag(n, "int")) &&
      ReadInt(n.Scalar(), v) == IntRead::kOk) {
    out = v;
    return;
  }
  errors.Add(n, "int64");
}

// A duration text, or a plain integer counting nanoseconds.
void DecodeDuration(const YAML::Node& n, Duration& out, TypeErrors& errors) {
  if (n.IsNull()) {
    out = Duration(0);
    return;
  }
  if (n.IsScalar()) {
    int64_t v = 0;
    if ((IsPlain(n) || HasCoreTag(n, "int")) &&
        ReadInt(n.Scalar(), v) == IntRead::kOk) {
      out = Duration(v);
      return;
    }
    if (auto d = ParseDuration(n.Scalar())) {
      out = *d;
      return;
    }
  }
  errors.Add(n, "duration");
}

void DecodeBool(const YAML::Node& n, bool& out, TypeErrors& errors) {
  if (n.IsNull()) {
    out = false;
    return;
  }
  if (n.IsScalar() && (IsPlain(n) || HasCoreTag(n, "bool"))) {
    if (auto b = ReadBool(n.Scalar())) {
      out = *b;
      return;
    }
  }
  errors.Add(n, "bool");
}

void DecodeLog(const YAML::Node& n, log::Config& out, TypeErrors& errors) {
  if (n.IsNull()) {
    out = log::Config{"", "", "", Duration(0)};
    return;
  }
  if (!n.IsMap()) {
    errors.Add(n, "log.Config");
    return;
  }
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    if (key == "level") {
      DecodeText(kv.second, out.Level, errors);
    } else if (key == "log_path") {
      DecodeText(kv.second, out.LogPath, errors);
    } else if (key == "max_size") {
      DecodeText(kv.second, out.MaxSize, errors);
    } else if (key == "max_age") {
      DecodeDuration(kv.second, out.MaxAge, errors);
    }
  }
}

// A Go duration text; anything else (a bare number included) is logged with
// the other type errors and leaves `out` as it was.
void DecodeGoDuration(const YAML::Node& n, Duration& out, TypeErrors& errors) {
  if (n.IsNull()) return;
  if (n.IsScalar() && !HasCoreTag(n, "int")) {
    int64_t ignored = 0;
    const bool bare =
        IsPlain(n) && ReadInt(n.Scalar(), ignored) != IntRead::kNotInt;
    if (auto d = ParseDuration(n.Scalar()); d && !bare && *d >= Duration(0)) {
      out = *d;
      return;
    }
  }
  errors.Add(n, "duration");
}

// A count that may not be negative; otherwise as DecodeGoDuration.
void DecodeCount(const YAML::Node& n, int64_t& out, TypeErrors& errors) {
  if (n.IsNull()) return;
  int64_t v = out;
  TypeErrors own;
  DecodeInt(n, v, own);
  if (own.ToResult() && v >= 0) {
    out = v;
    return;
  }
  errors.Add(n, "non-negative int");
}

void DecodeByteSize(const YAML::Node& n, uint64_t& out, TypeErrors& errors) {
  if (n.IsScalar() && !n.IsNull()) {
    if (auto size = log::ParseByteSize(n.Scalar()); size && *size > 0) {
      out = *size;
      return;
    }
  }
  errors.Add(n, "byte size");
}

// "http:" with no value keeps every default; unknown keys are ignored.
void DecodeHttp(const YAML::Node& n, HttpLimits& out, TypeErrors& errors) {
  if (n.IsNull()) return;
  if (!n.IsMap()) {
    errors.Add(n, "config.HttpLimits");
    return;
  }
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    if (key == "read_header_timeout") {
      DecodeGoDuration(kv.second, out.ReadHeaderTimeout, errors);
    } else if (key == "idle_timeout") {
      DecodeGoDuration(kv.second, out.IdleTimeout, errors);
    } else if (key == "write_timeout") {
      DecodeGoDuration(kv.second, out.WriteTimeout, errors);
    } else if (key == "max_requests") {
      DecodeCount(kv.second, out.MaxRequests, errors);
    } else if (key == "max_connections") {
      DecodeCount(kv.second, out.MaxConnections, errors);
    } else if (key == "max_pending_bytes") {
      DecodeByteSize(kv.second, out.MaxPendingBytes, errors);
    }
  }
}

// As DecodeGoDuration, and greater than zero: a zero deadline would fail
// every scrape.
void DecodeTimeout(const YAML::Node& n, Duration& out, TypeErrors& errors) {
  Duration d = out;
  TypeErrors own;
  DecodeGoDuration(n, d, own);
  if (!n.IsNull() && own.ToResult() && d > Duration(0)) {
    out = d;
    return;
  }
  errors.Add(n, "duration");
}

void DecodeLvm(const YAML::Node& n, LvmConfig& out, TypeErrors& errors) {
  // "lvm:" with nothing under it keeps every default.
  if (n.IsNull()) return;
  if (!n.IsMap()) {
    errors.Add(n, "config.LvmConfig");
    return;
  }
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    if (key == "timeout") {
      DecodeTimeout(kv.second, out.Timeout, errors);
    } else if (key == "max_report_size") {
      DecodeByteSize(kv.second, out.MaxReportSize, errors);
    } else if (key == "shared_report") {
      // A null here keeps the default rather than meaning false.
      if (!kv.second.IsNull()) DecodeBool(kv.second, out.SharedReport, errors);
    } else if (key == "command") {
      DecodeText(kv.second, out.Command, errors);
    } else if (key == "refresh_interval") {
      DecodeGoDuration(kv.second, out.RefreshInterval, errors);
    }
  }
}

// A list of texts; a single text reads as a list of one. Anything else (a
// list that holds a mapping or a list, a mapping) keeps `out` as it was.
void DecodeTextList(const YAML::Node& n, std::vector<std::string>& out,
                    TypeErrors& errors) {
  if (n.IsNull()) return;
  if (n.IsScalar()) {
    out = {n.Scalar()};
    return;
  }
  if (n.IsSequence()) {
    std::vector<std::string> list;
    for (const auto& item : n) {
      if (!item.IsScalar()) {
        errors.Add(item, "string");
        return;
      }
      list.push_back(item.Scalar());
    }
    out = std::move(list);
    return;
  }
  errors.Add(n, "[]string");
}

void DecodeCollect(const YAML::Node& n, CollectConfig& out,
                   TypeErrors& errors) {
  // "collect:" with nothing under it keeps every default.
  if (n.IsNull()) return;
  if (!n.IsMap()) {
    errors.Add(n, "config.CollectConfig");
    return;
  }
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    if (key == "families") {
      DecodeTextList(kv.second, out.Families, errors);
    } else if (key == "exclude") {
      DecodeTextList(kv.second, out.Exclude, errors);
    }
  }
}

// Parses the first document. Nothing of it is applied yet, so a syntax error
// leaves the target untouched. nullopt: the text holds no document.
Result<std::optional<YAML::Node>> LoadFirstDocument(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // yaml-cpp answers "no document" with a node that has no mark.
    if (root.IsNull() && root.Mark().is_null())
      return std::optional<YAML::Node>();
    return std::optional<YAML::Node>(std::move(root));
  } catch (const YAML::ParserException& e) {
    if (e.mark.is_null())
      return {boost::system::in_place_error, "yaml: " + e.msg};
    return {boost::system::in_place_error,
            fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg)};
  } catch (const std::exception& e) {
    return {boost::system::in_place_error, std::string("yaml: ") + e.what()};
  }
}

// Applies `decode_key(key, value, errors)` to every pair of the top-level
// mapping.
template <class Fn>
Result<void> DecodeTop(const YAML::Node& root, std::string_view into,
                       Fn decode_key) {
  TypeErrors errors;
  try {
    if (root.IsNull()) return {};
    if (!root.IsMap()) {
      errors.Add(root, into);
      return errors.ToResult();
    }
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      decode_key(kv.first.Scalar(), kv.second, errors);
    }
  } catch (const std::exception& e) {
    return Failure(std::string("yaml: ") + e.what());
  }
  return errors.ToResult();
}

const std::error_category& SetUpStopperCategory() {
  static const struct : std::error_category {
    const char* name() const noexcept override { return "quorvane.config"; }
    std::string message(int) const override { return "set-up cannot go on"; }
  } category;
  return category;
}

Failure SetUpStopper(const Failure& f) {
  return Failure(f.Text(), std::error_code(1, SetUpStopperCategory()));
}

}  // namespace

bool IsSetUpStopper(const Failure& failure) {
  return failure.Code().category() == SetUpStopperCategory();
}

Result<void> DecodeConfig(std::string_view text, Config& config) {
  auto root = LoadFirstDocument(text);
  if (!root) {
    if (text.find("web_config_file") != std::string_view::npos) {
      return SetUpStopper(root.error());
    }
    return root.error();
  }
  if (!*root) return {};
  bool web_config_unknown = false;
  auto decoded = DecodeTop(
      **root, "config.Config",
      [&](const std::string& key, const YAML::Node& v, TypeErrors& errors) {
        if (key == "log") {
          DecodeLog(v, config.Logging, errors);
        } else if (key == "lvm") {
          DecodeLvm(v, config.Lvm, errors);
        } else if (key == "address") {
          DecodeText(v, config.Address, errors);
        } else if (key == "port") {
          DecodeInt(v, config.Port, errors);
        } else if (key == "metricsPath") {
          DecodeText(v, config.MetricsPath, errors);
        } else if (key == "http") {
          DecodeHttp(v, config.Http, errors);
        } else if (key == "collect") {
          DecodeCollect(v, config.Collect, errors);
        } else if (key == "web_config_file") {
          web_config_unknown = !v.IsNull() && !v.IsScalar();
          DecodeText(v, config.WebConfigFile, errors);
        }
      });
  if (decoded.has_error() && web_config_unknown)
    return SetUpStopper(decoded.error());
  return decoded;
}

Result<void> DecodeSettings(std::string_view text, Settings& settings) {
  auto root = LoadFirstDocument(text);
  if (!root) return root.error();
  if (!*root) return Failure("EOF");
  return DecodeTop(
      **root, "config.Settings",
      [&](const std::string& key, const YAML::Node& v, TypeErrors& errors) {
        if (key == "scrape_uri") {
          DecodeText(v, settings.ScrapeUri, errors);
        } else if (key == "insecure") {
          DecodeBool(v, settings.Insecure, errors);
        }
      });
}

}  // namespace quorvane::config
