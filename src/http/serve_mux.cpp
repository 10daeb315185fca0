/*
 * Keeps registered patterns in two containers and resolves request paths against them. exact_ owns
 * the entry for each pattern, while subtrees_ repeats those ending in "/" as an ordered list for
 * prefix lookups. Find settles redirects before it asks Match for an entry, and ServeHTTP then
 * returns the ready answer or calls the handler.
 */
#include "http/serve_mux.h"

#include <algorithm>

#include "http/path.h"

namespace quorvane::http {

namespace {

std::string WithQuery(std::string path, const std::string& raw_query) {
  std::string url = EscapePath(path);
  if (!raw_query.empty()) {
    url.push_back('?');
    url += raw_query;
  }
  return url;
}

}  // namespace

// All checks come before the first insertion, so a refused pattern leaves both containers
// unchanged.
Result<void> ServeMux::Handle(std::string pattern, Handler handler,
                              Dispatch dispatch) {
  if (pattern.empty()) return Failure("http: invalid pattern");
  if (!handler) return Failure("http: nil handler");
  if (pattern.front() != '/') {
    return Failure("http: pattern must begin with \"/\": " + pattern);
  }
  if (exact_.contains(pattern)) {
    return Failure("http: multiple registrations for " + pattern);
  }
  if (pattern.back() == '/') {
    // Inserts before the first shorter pattern: with "/a/b/" and "/" present, "/a/" lands between
    // them. Match relies on this order to stop at its first hit.
    auto at = std::find_if(
        subtrees_.begin(), subtrees_.end(),
        [&](const std::string& p) { return p.size() < pattern.size(); });
    subtrees_.insert(at, pattern);
  }
  exact_.emplace(pattern, Entry{pattern, std::move(handler), dispatch});
  return {};
}

const ServeMux::Entry* ServeMux::Match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const std::string& p : subtrees_) {
    // The lookup cannot miss, because Handle puts every subtree pattern into exact_ too.
    if (path.starts_with(p)) return &exact_.find(p)->second;
  }
  return nullptr;
}

bool ServeMux::NeedsSlashRedirect(std::string_view path) const {
  if (path.empty() || path.back() == '/' || exact_.contains(path)) return false;
  std::string with_slash(path);
  with_slash.push_back('/');
  return exact_.contains(with_slash);
}

ServeMux::Route ServeMux::Find(const Request& request) const {
  Route route;
  std::string_view path = request.path;
  if (request.method != "CONNECT") {
    std::string cleaned = CleanRequestPath(request.path);
    // Tested on the cleaned path, so "//tree" reaches "/tree/" in one redirect instead of two.
    if (NeedsSlashRedirect(cleaned)) {
      cleaned.push_back('/');
      route.pattern = cleaned;
      route.answer = Redirect(
          request, WithQuery(std::move(cleaned), request.raw_query), 301);
      return route;
    }
    if (cleaned != request.path) {
      // Names the route the cleaned path would reach; with no match the pattern stays empty, yet
      // the redirect is still sent.
      if (const Entry* e = Match(cleaned)) route.pattern = e->pattern;
      route.answer = Redirect(
          request, WithQuery(std::move(cleaned), request.raw_query), 301);
      return route;
    }
  } else if (NeedsSlashRedirect(path)) {
    std::string with_slash(path);
    with_slash.push_back('/');
    route.pattern = with_slash;
    route.answer = Redirect(
        request, WithQuery(std::move(with_slash), request.raw_query), 301);
    return route;
  }
  const Entry* e = Match(path);
  if (e == nullptr) {
    route.answer = NotFound();
    return route;
  }
  route.handler = &e->handler;
  route.dispatch = e->dispatch;
  route.pattern = e->pattern;
  return route;
}

Response ServeMux::ServeHTTP(const Request& request) const {
  Route route = Find(request);
  // Find leaves handler null only when it sets an answer, so the dereference below needs no check.
  if (route.answer) return std::move(*route.answer);
  return (*route.handler)(request);
}

}  // namespace quorvane::http
