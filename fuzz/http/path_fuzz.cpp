// Feeds arbitrary request paths to the path forms and the multiplexer and
// checks what a client relies on: the canonical form is canonical (cleaning
// it again changes nothing, no empty, "." or ".." segment is left), escaping
// round-trips, and a redirect leads to a path that is served without another
// redirect, so no client is ever sent round in circles.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/path.h"
#include "http/serve_mux.h"
#include "http/target.h"

namespace {

using quorvane::http::CleanPath;
using quorvane::http::CleanRequestPath;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool HasSegment(std::string_view path, std::string_view segment) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == segment) return true;
    start = end + 1;
  }
  return false;
}

const quorvane::http::ServeMux& Mux() {
  static const quorvane::http::ServeMux* mux = [] {
    auto* m = new quorvane::http::ServeMux();
    auto ok = [](const quorvane::http::Request&) {
      return quorvane::http::Response{};
    };
    (void)m->Handle("/healthz", ok);
    (void)m->Handle("/metrics", ok);
    (void)m->Handle("/tree/", ok);
    (void)m->Handle("/", ok);
    return m;
  }();
  return *mux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  const std::string clean = CleanPath(input);
  Check(!clean.empty());
  Check(CleanPath(clean) == clean);

  const std::string canonical = CleanRequestPath(input);
  Check(canonical.front() == '/');
  Check(CleanRequestPath(canonical) == canonical);
  Check(canonical.find("//") == std::string::npos);
  Check(!HasSegment(canonical, "."));
  Check(!HasSegment(canonical, ".."));
  if (!input.empty() && input.back() == '/') Check(canonical.back() == '/');

  const std::string escaped = quorvane::http::EscapePath(input);
  Check(quorvane::http::UnescapePath(escaped) == input);

  // Through the multiplexer as a GET whose decoded path is the input.
  quorvane::http::Request request;
  request.method = "GET";
  request.path = input;
  request.raw_query = "q=1";
  const auto route = Mux().Find(request);
  if (route.answer && route.answer->status == 301) {
    const auto location = route.answer->headers.Get("Location");
    Check(location.has_value());
    auto target = quorvane::http::ParseTarget("GET", *location);
    Check(target.has_value());
    Check(target->raw_query == "q=1");
    quorvane::http::Request next;
    next.method = "GET";
    next.path = target->path;
    const auto again = Mux().Find(next);
    Check(!again.answer || again.answer->status != 301);
  }
  return 0;
}
