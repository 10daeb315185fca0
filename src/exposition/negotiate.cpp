/*
 * Chooses the exposition format from an Accept header and the compression from Accept-Encoding.
 * Both headers go through the same helpers: Split cuts at commas and then semicolons, and
 * ParseParams takes out the quality. NegotiateFormat walks the media ranges in order of preference
 * and stops at the first one it can serve, with text as the fallback. NegotiateEncoding instead
 * tests each offered coding against the client's entries and keeps the highest quality. Malformed
 * entries are dropped one at a time, so they don't spoil the rest of the header.
 */
#include "exposition/negotiate.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quorvane::exposition {
namespace {

constexpr std::string_view kProtoType = "application/vnd.google.protobuf";
constexpr std::string_view kProtoMessage = "io.prometheus.client.MetricFamily";
constexpr std::array<std::string_view, 4> kEscapings = {
    "allow-utf-8", "underscores", "dots", "values"};

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits at `sep` outside double-quoted strings.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string and a separator after it
        // still counts as quoted.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The remainder is added even when empty, so the result has at least one part and callers may
  // read parts[0] unchecked.
  parts.push_back(s.substr(start));
  return parts;
}

// A parameter value: a token as it is, a quoted string without its quotes and
// escapes.
std::string Unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"')
    return std::string(v);
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    // The bound leaves out the closing quote: a backslash just before it is kept as a plain
    // character.
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

struct Param {
  std::string name;  // lower case
  std::string value;
};

// Splits "a=b" parameters; returns false when a q parameter is malformed.
bool ParseParams(std::span<const std::string_view> raw,
                 std::vector<Param>& params, double& q) {
  // An entry without a q parameter has full quality.
  q = 1;
  for (std::string_view p : raw) {
    size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name = Lower(Trim(p.substr(0, eq)));
    std::string value = Unquote(Trim(p.substr(eq + 1)));
    if (name == "q") {
      auto parsed = detail::ParseQuality(value);
      if (!parsed) return false;
      q = *parsed;
      // The quality is not kept among the parameters; if q is repeated, the last one counts.
      continue;
    }
    params.push_back({std::move(name), std::move(value)});
  }
  return true;
}

struct MediaRange {
  std::string type;
  std::string subtype;
  double q;
  std::vector<Param> params;

  const std::string* Get(std::string_view name) const {
    for (const auto& p : params) {
      if (p.name == name) return &p.value;
    }
    return nullptr;
  }
};

std::vector<MediaRange> ParseAccept(std::string_view header) {
  std::vector<MediaRange> out;
  for (std::string_view element : Split(header, ',')) {
    auto parts = Split(element, ';');
    std::string_view range = Trim(parts[0]);
    MediaRange m;
    if (range == "*") {
      m.type = m.subtype = "*";
    } else {
      size_t slash = range.find('/');
      if (slash == std::string_view::npos) continue;
      m.type = Lower(Trim(range.substr(0, slash)));
      m.subtype = Lower(Trim(range.substr(slash + 1)));
      if (m.type.empty() || m.subtype.empty()) continue;
    }
    if (!ParseParams(std::span(parts).subspan(1), m.params, m.q)) continue;
    // Quality 0 means "not acceptable": such an entry chooses nothing.
    if (m.q <= 0) continue;
    out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MediaRange& a, const MediaRange& b) {
                     if (a.q != b.q) return a.q > b.q;
                     bool aw = a.type == "*", bw = b.type == "*";
                     if (aw != bw) return bw;
                     aw = a.subtype == "*", bw = b.subtype == "*";
                     if (aw != bw) return bw;
                     return false;
                   });
  return out;
}

}  // namespace

namespace detail {

std::optional<double> ParseQuality(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  const bool one = text[0] == '1';
  if (text.size() == 1) return one ? 1.0 : 0.0;
  if (text[1] != '.') return std::nullopt;
  // An integer over a power of ten, so "0.5" and "0.50" are the same double.
  uint64_t num = 0, den = 1;
  for (size_t i = 2; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // 1 is the upper limit, so "1.000" passes and "1.1" is malformed.
    if (one && c != '0') return std::nullopt;
    // Digits after the ninth are still checked but no longer counted, which keeps num and den far
    // from overflow. "0.25" ends as 25 / 100.
    if (den < 1000000000) {
      num = num * 10 + static_cast<uint64_t>(c - '0');
      den *= 10;
    }
  }
  return one ? 1.0 : static_cast<double>(num) / static_cast<double>(den);
}

}  // namespace detail

FormatChoice NegotiateFormat(std::string_view accept) {
  FormatChoice choice;
  for (const MediaRange& m : ParseAccept(accept)) {
    // Read before the format is tested, so a range that is then passed over still sets the
    // escaping, and a later one visited replaces it. Unknown names leave it as it was.
    if (const std::string* e = m.Get("escaping")) {
      auto it = std::find(kEscapings.begin(), kEscapings.end(), *e);
      // Takes the table's entry rather than the header's text, whose parsed copy dies with the
      // loop.
      if (it != kEscapings.end()) choice.escaping = *it;
    }
    if (m.type + "/" + m.subtype == kProtoType) {
      const std::string* proto = m.Get("proto");
      const std::string* encoding = m.Get("encoding");
      // All three parts must fit: a protobuf range with another message or without an encoding is
      // passed over, and the next range gets its turn.
      if (proto != nullptr && *proto == kProtoMessage && encoding != nullptr) {
        if (*encoding == "delimited") {
          choice.format = Format::kProtoDelimited;
          return choice;
        }
        if (*encoding == "text") {
          choice.format = Format::kProtoText;
          return choice;
        }
        if (*encoding == "compact-text") {
          choice.format = Format::kProtoCompact;
          return choice;
        }
      }
    }
    if (m.type == "text" && m.subtype == "plain") {
      const std::string* version = m.Get("version");
      // A missing or empty version accepts the text format; another version, such as "1.0.0", does
      // not match here.
      if (version == nullptr || version->empty() || *version == "0.0.4") {
        choice.format = Format::kText;
        return choice;
      }
    }
  }
  // Reached for an empty header, for wildcards, which match no branch above, and for types not
  // offered.
  choice.format = Format::kText;
  return choice;
}

std::string ContentType(const FormatChoice& choice) {
  std::string out;
  switch (choice.format) {
    case Format::kText:
      out = "text/plain; version=0.0.4; charset=utf-8";
      break;
    case Format::kProtoDelimited:
      out =
          "application/vnd.google.protobuf; "
          "proto=io.prometheus.client.MetricFamily; "
          "encoding=delimited";
      break;
    case Format::kProtoText:
      out =
          "application/vnd.google.protobuf; "
          "proto=io.prometheus.client.MetricFamily; "
          "encoding=text";
      break;
    case Format::kProtoCompact:
      out =
          "application/vnd.google.protobuf; "
          "proto=io.prometheus.client.MetricFamily; "
          "encoding=compact-text";
      break;
  }
  out += "; escaping=";
  out += choice.escaping;
  return out;
}

std::string_view EncodingName(Encoding encoding) {
  switch (encoding) {
    case Encoding::kIdentity:
      return "identity";
    case Encoding::kGzip:
      return "gzip";
    case Encoding::kZstd:
      return "zstd";
  }
  return "identity";
}

Encoding NegotiateEncoding(std::optional<std::string_view> accept_encoding) {
  if (!accept_encoding) return Encoding::kIdentity;
  struct Entry {
    std::string coding;
    double q;
  };
  std::vector<Entry> entries;
  for (std::string_view element : Split(*accept_encoding, ',')) {
    auto parts = Split(element, ';');
    std::string coding = Lower(Trim(parts[0]));
    if (coding.empty()) continue;
    std::vector<Param> params;
    double q;
    if (!ParseParams(std::span(parts).subspan(1), params, q)) continue;
    entries.push_back({std::move(coding), q});
  }

  // The order settles ties, since a later offer needs a strictly higher quality. "gzip, zstd"
  // gives gzip, and "*" alone gives identity.
  constexpr std::array<Encoding, 3> kOffers = {
      Encoding::kIdentity, Encoding::kGzip, Encoding::kZstd};
  Encoding best = Encoding::kIdentity;
  // Below the lowest quality, so that an entry with q=0 is still recorded and can be told from no
  // match at all.
  double best_q = -1;
  for (Encoding offer : kOffers) {
    for (const Entry& entry : entries) {
      // With "gzip;q=0.5, zstd;q=0.8", identity matches nothing, gzip raises best_q to 0.5 and
      // zstd then wins with 0.8.
      if (entry.q > best_q &&
          (entry.coding == "*" || entry.coding == EncodingName(offer))) {
        best_q = entry.q;
        best = offer;
      }
    }
  }
  // Everything named was refused: answer uncompressed rather than not at all.
  if (best_q == 0) return Encoding::kIdentity;
  return best;
}

}  // namespace quorvane::exposition
