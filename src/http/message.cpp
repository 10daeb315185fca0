/*
 * Implements the header list and builds ready-made answers: plain errors, the 404 and redirects.
 * Headers is a vector searched from the front, so lookups are linear and repeated names keep their
 * order. Redirect turns a relative url into a clean absolute path, then escapes it separately for
 * the Location header and the HTML body, with StatusText supplying the link text.
 */
#include "http/message.h"

#include <algorithm>
#include <array>

#include "http/path.h"

namespace quorvane::http {

namespace {

// One row of kStatusTexts, which StatusText scans from the top. The array's size is fixed at 63,
// the closing {0, ""} row included, so adding a code means raising that number as well.
struct StatusEntry {
  int code;
  std::string_view text;
};

// The registered reason phrases, so status lines and redirect bodies read as
// clients and proxies expect them.
constexpr std::array<StatusEntry, 63> kStatusTexts = {{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {0, ""},
}};

// Makes a url fit for both an attribute and text. Each input character is looked at once, so the
// "&" of an escape just written is not escaped again.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Lower-case hexadecimal digits: the escapes stay byte for byte the same in
// every answer, so tests and caches can compare them.
std::string HexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // char may be signed, and the byte 0xC3 would then be negative and miss the test below; as
    // unsigned it is 195 and becomes "%c3".
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// True when url names a scheme or a host, i.e. is not a path on this server.
bool HasSchemeOrHost(std::string_view url) {
  if (url.substr(0, 2) == "//") return true;
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      continue;
    }
    return c == ':' && i > 0;
  }
  return false;
}

}  // namespace

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  auto first = std::find_if(
      fields_.begin(), fields_.end(),
      [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
  if (first == fields_.end()) {
    Add(std::move(name), std::move(value));
    return;
  }
  // An index, since Del invalidates iterators. It stays right because no field before the first
  // match is removed: setting X in A, X, B, x gives 1, Del leaves A, B, and the insert makes A, X,
  // B.
  const std::size_t at = static_cast<std::size_t>(first - fields_.begin());
  Del(name);
  fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(at),
                 Field(std::move(name), std::move(value)));
}

void Headers::Del(std::string_view name) {
  std::erase_if(
      fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

// The view points into the stored field and is good only until the list is next changed.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualsIgnoreCase(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (EqualsIgnoreCase(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

std::string_view StatusText(int status) {
  for (const StatusEntry& e : kStatusTexts) {
    if (e.code == status) return e.text;
  }
  return {};
}

Response PlainError(std::string_view message, int status) {
  Response r;
  r.status = status;
  for (const auto& [name, value] : kPlainTextErrorHeaders)
    r.headers.Set(std::string(name), std::string(value));
  r.body = PlainTextErrorBody(message);
  return r;
}

Response NotFound() { return PlainError("404 page not found", 404); }

// Worked through for path "/graph/x" and url "../status?a=1": joined to "/graph/../status?a=1",
// the query "?a=1" cut off, the rest cleaned to "/status", and the query put back for
// "/status?a=1". A url with a scheme or host skips all of this.
Response Redirect(const Request& request, std::string_view url, int status) {
  std::string location(url);
  if (!HasSchemeOrHost(url)) {
    std::string_view old_path = request.path;
    if (old_path.empty()) old_path = "/";
    if (location.empty() || location.front() != '/') {
      const std::size_t slash = old_path.rfind('/');
      std::string dir(
          old_path.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
      location = dir + location;
    }
    std::string query;
    // Cut before cleaning, so that "//" or ".." inside the query is left alone.
    if (const std::size_t q = location.find('?'); q != std::string::npos) {
      query = location.substr(q);
      location.resize(q);
    }
    const bool trailing = !location.empty() && location.back() == '/';
    location = CleanPath(location);
    // CleanPath drops a trailing slash except at the root, where back() is still "/" and none is
    // added. Its result is never empty, so back() is valid.
    if (trailing && location.back() != '/') location.push_back('/');
    location += query;
  }

  Response r;
  r.status = status;
  r.headers.Set("Location", HexEscapeNonAscii(location));
  const bool get = request.method == "GET";
  if (get || request.method == "HEAD") {
    r.headers.Set("Content-Type", "text/html; charset=utf-8");
  }
  if (get) {
    // The body takes the location before the %-escaping, with HTML escaping instead, so a quote in
    // the url cannot end the href.
    r.body = "<a href=\"" + HtmlEscape(location) + "\">" +
             std::string(StatusText(status)) + "</a>.\n\n";
  }
  return r;
}

}  // namespace quorvane::http
