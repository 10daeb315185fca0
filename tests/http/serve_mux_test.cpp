/*
 * Checks how a ServeMux picks a handler, when it redirects instead, and which registrations it
 * refuses. Handlers built by Named echo their own label and the path they received, so one body
 * comparison shows both which route won and what path reached it. Most tests register patterns,
 * build a request with Make and compare the Response from ServeHTTP; one calls Find instead, to
 * see the routing decision without running a handler. No sockets or threads are involved, and each
 * test builds its own mux, so the tests can run in any order.
 */
#include "http/serve_mux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::http {
namespace {

// The status is left at the Response default, which the rows expecting 200 rely on. The label is
// captured by value, so the handler outlives the argument.
Handler Named(std::string name) {
  return [name](const Request& r) {
    Response res;
    res.body = name + " " + r.path;
    return res;
  };
}

Request Make(std::string method, std::string path, std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  return r;
}

// The routes of the service: exact ones and "/" catching the rest.
ServeMux ServiceLikeMux() {
  // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which does not compile in
  // a function returning ServeMux.
  ServeMux mux;
  EXPECT_TRUE(mux.Handle("/healthz", Named("health")).has_value());
  EXPECT_TRUE(mux.Handle("/metrics", Named("metrics"), Dispatch::kBlocking)
                  .has_value());
  // Registered before "/favicon.ico" on purpose of coverage: the icon rows pass only if the more
  // specific pattern wins regardless of registration order.
  EXPECT_TRUE(mux.Handle("/", Named("landing")).has_value());
  EXPECT_TRUE(mux.Handle("/favicon.ico", Named("icon")).has_value());
  return mux;
}

// One request and its expected answer. Only the field belonging to the status is compared: body
// for 200, location for 301; the other is left empty and ignored.
struct RouteCase {
  std::string name;
  std::string method;
  std::string path;
  std::string query;
  int status;
  std::string body;      // for 200: "<handler> <path it saw>"
  std::string location;  // for 301
};

TEST(ServeMux, ExactPatternsAndCatchAll) {
  const ServeMux mux = ServiceLikeMux();
  // Redirect rows show that the path is cleaned and escaped while the query is carried over byte
  // for byte: "//metrics" with "x=1&y=%2F" gives "/metrics?x=1&y=%2F". A final "." leaves no slash
  // behind, yet an existing trailing slash survives, and a path that only "/" matches is still
  // redirected when unclean.
  const std::vector<RouteCase> cases = {
      {"exact", "GET", "/metrics", "", 200, "metrics /metrics", ""},
      {"any method", "DELETE", "/healthz", "", 200, "health /healthz", ""},
      {"unknown method", "BREW", "/favicon.ico", "", 200, "icon /favicon.ico",
       ""},
      {"root", "GET", "/", "", 200, "landing /", ""},
      {"rest goes to root", "GET", "/index.html", "", 200,
       "landing /index.html", ""},
      {"exact means exact: trailing slash", "GET", "/metrics/", "", 200,
       "landing /metrics/", ""},
      {"exact means exact: longer", "GET", "/metricsx", "", 200,
       "landing /metricsx", ""},
      {"exact means exact: below", "GET", "/healthz/x", "", 200,
       "landing /healthz/x", ""},
      {"case matters", "GET", "/Metrics", "", 200, "landing /Metrics", ""},
      {"doubled slash", "GET", "//metrics", "", 301, "", "/metrics"},
      {"dot-dot segment", "GET", "/a/../metrics", "", 301, "", "/metrics"},
      {"dot segment", "GET", "/./metrics", "", 301, "", "/metrics"},
      {"query kept", "GET", "//metrics", "x=1&y=%2F", 301, "",
       "/metrics?x=1&y=%2F"},
      {"trailing dot", "POST", "/metrics/.", "", 301, "", "/metrics"},
      {"trailing slash kept when cleaning", "HEAD", "/x//y/", "", 301, "",
       "/x/y/"},
      {"above the root", "GET", "/../../metrics", "", 301, "", "/metrics"},
      {"escaped on the way out", "GET", "//a b", "", 301, "", "/a%20b"},
      {"empty path", "GET", "", "", 301, "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = mux.ServeHTTP(Make(c.method, c.path, c.query));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 301) {
      EXPECT_EQ(r.headers.Get("Location"), c.location);
    }
  }
}

TEST(ServeMux, FindReportsRouteAndDispatch) {
  const ServeMux mux = ServiceLikeMux();
  auto metrics = mux.Find(Make("GET", "/metrics"));
  // Find fills either answer or handler: a matched route leaves answer empty, a redirect leaves
  // handler null.
  EXPECT_FALSE(metrics.answer.has_value());
  ASSERT_NE(metrics.handler, nullptr);
  EXPECT_EQ(metrics.dispatch, Dispatch::kBlocking);
  EXPECT_EQ(metrics.pattern, "/metrics");

  auto health = mux.Find(Make("GET", "/healthz"));
  // "/healthz" was registered without a Dispatch argument, so this pins the default.
  EXPECT_EQ(health.dispatch, Dispatch::kInline);

  // A redirect answers without running any handler, and names the route the
  // clean path would reach.
  auto redirect = mux.Find(Make("GET", "//metrics"));
  ASSERT_TRUE(redirect.answer.has_value());
  EXPECT_EQ(redirect.handler, nullptr);
  EXPECT_EQ(redirect.pattern, "/metrics");
}

TEST(ServeMux, NothingMatchesGivesNotFound) {
  // No "/" here, unlike ServiceLikeMux, so an unmatched path has nothing to fall back on.
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/metrics", Named("metrics")).has_value());
  const Response r = mux.ServeHTTP(Make("GET", "/other"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  // CONNECT is matched as it comes: an authority target has no path.
  EXPECT_EQ(mux.ServeHTTP(Make("CONNECT", "")).status, 404);
}

// The longest matching pattern wins. "/a/b/x" lies under "/", "/a/" and "/a/b/", and the last
// takes it; "/ab" is not under "/a/", because the slash is part of the pattern, so it falls to the
// root.
TEST(ServeMux, SubtreePatterns) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/", Named("root")).has_value());
  ASSERT_TRUE(mux.Handle("/a/", Named("a")).has_value());
  ASSERT_TRUE(mux.Handle("/a/b/", Named("ab")).has_value());
  ASSERT_TRUE(mux.Handle("/a/b/c", Named("abc")).has_value());
  EXPECT_EQ(mux.ServeHTTP(Make("GET", "/a/x")).body, "a /a/x");
  EXPECT_EQ(mux.ServeHTTP(Make("GET", "/a/b/x")).body, "ab /a/b/x");
  EXPECT_EQ(mux.ServeHTTP(Make("GET", "/a/b/c")).body, "abc /a/b/c");
  EXPECT_EQ(mux.ServeHTTP(Make("GET", "/ab")).body, "root /ab");
  // "/a" names only the subtree: redirect to it, query kept.
  const Response r = mux.ServeHTTP(Make("GET", "/a", "q=1"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers.Get("Location"), "/a/?q=1");
  // CONNECT is not cleaned, so a doubled slash goes to the catch-all.
  EXPECT_EQ(mux.ServeHTTP(Make("CONNECT", "//a/x")).body, "root //a/x");
}

TEST(ServeMux, RefusesBadRegistrations) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/metrics", Named("m")).has_value());
  struct Bad {
    std::string pattern;
    // False passes an empty Handler, to reach the nil handler error with an otherwise valid
    // pattern.
    bool with_handler;
    std::string error;
  };
  const std::vector<Bad> cases = {
      {"", true, "http: invalid pattern"},
      {"/x", false, "http: nil handler"},
      {"metrics", true, "http: pattern must begin with \"/\": metrics"},
      {"/metrics", true, "http: multiple registrations for /metrics"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto r = mux.Handle(c.pattern, c.with_handler ? Named("x") : Handler());
    // Must stop here on success, since the next line reads the error.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // The first registration stands.
  EXPECT_EQ(mux.ServeHTTP(Make("GET", "/metrics")).body, "m /metrics");
}

TEST(ServeMux, CopiesRouteIndependently) {
  ServeMux original;
  ASSERT_TRUE(original.Handle("/a/", Named("a")).has_value());
  // Copied before "/a/b/" is added: if the two shared their routes, the original would answer "ab"
  // below instead of "a".
  ServeMux copy = original;
  ASSERT_TRUE(copy.Handle("/a/b/", Named("ab")).has_value());
  EXPECT_EQ(copy.ServeHTTP(Make("GET", "/a/b/x")).body, "ab /a/b/x");
  EXPECT_EQ(original.ServeHTTP(Make("GET", "/a/b/x")).body, "a /a/b/x");
}

}  // namespace
}  // namespace quorvane::http
