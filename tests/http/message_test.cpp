/*
 * Checks the value-level pieces of the HTTP layer: header fields, reason phrases, plain error and
 * redirect responses, request-target parsing and the splitting of listen addresses. The larger
 * tests are tables, where one loop passes each row's input to the function and compares the parts
 * of the result, with a SCOPED_TRACE naming the row. In the two parser tables a non-empty error
 * column switches the row from comparing parts to comparing the error text. The tests share no
 * state, so rows can be added in any order.
 */
#include "http/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/listen_address.h"
#include "http/target.h"

namespace quorvane::http {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(Headers, CaseInsensitiveLookupKeepsOrderAndSpelling) {
  Headers h;
  h.Add("Content-Type", "text/plain");
  h.Add("X-Many", "1");
  h.Add("x-many", "2");
  h.Add("Vary", "Accept");
  EXPECT_EQ(h.Get("content-type"), "text/plain");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "text/plain");
  // One letter short of a stored name: a lookup has to compare whole names, not prefixes.
  EXPECT_FALSE(h.Get("Content-Typ").has_value());
  EXPECT_THAT(h.Values("X-MANY"), ElementsAre("1", "2"));

  // Set replaces every field of the name, at the place of the first.
  h.Set("X-MANY", "3");
  // Four fields become three: the value at index 1 takes the caller's spelling, the later "x-many"
  // goes, and Vary moves from index 3 to 2.
  EXPECT_THAT(h.Fields(),
              ElementsAre(Pair("Content-Type", "text/plain"),
                          Pair("X-MANY", "3"), Pair("Vary", "Accept")));
  // A name not yet present is appended at the end.
  h.Set("New", "n");
  EXPECT_EQ(h.Fields().back(), Headers::Field("New", "n"));
  h.Del("content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  // Four added, three after the first Set, four with "New", three again after Del.
  EXPECT_EQ(h.Fields().size(), 3u);
}

// Codes without a phrase, here 0 and 599, give an empty string rather than a placeholder. The
// wording is compared exactly, so 413 must keep this older phrase and not the one in newer HTTP
// specifications.
TEST(StatusText, GoReasonPhrases) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(301), "Moved Permanently");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  EXPECT_EQ(StatusText(511), "Network Authentication Required");
  EXPECT_EQ(StatusText(0), "");
  EXPECT_EQ(StatusText(599), "");
}

TEST(PlainError, NetHttpErrorForm) {
  const Response r = NotFound();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  // The argument has no line end; PlainError adds the newline itself.
  EXPECT_EQ(PlainError("An error has occurred", 500).body,
            "An error has occurred\n");
}

struct RedirectCase {
  std::string name;
  std::string method;
  std::string request_path;
  std::string url;
  std::string location;
  std::string content_type;  // "" = none
  std::string body;
};

// Location and body escape differently: "&" and "<" stay as they are in the header but become
// entities in the HTML. A relative URL is joined to the request path's directory and then cleaned:
// "../d/" from "/a/b/c" is "/a/b/../d/", so "/a/d/" with its last slash kept. A URL with a scheme
// and host keeps even its "..".
TEST(Redirect, AsNetHttpWritesIt) {
  const std::vector<RedirectCase> cases = {
      {"get", "GET", "//metrics", "/metrics", "/metrics",
       "text/html; charset=utf-8",
       "<a href=\"/metrics\">Moved Permanently</a>.\n\n"},
      {"head has type, no body", "HEAD", "//metrics", "/metrics", "/metrics",
       "text/html; charset=utf-8", ""},
      {"post has neither", "POST", "//metrics", "/metrics", "/metrics", "", ""},
      {"query kept, html escaped in body", "GET", "/x", "/metrics?a=1&b=<2>",
       "/metrics?a=1&b=<2>", "text/html; charset=utf-8",
       "<a href=\"/metrics?a=1&amp;b=&lt;2&gt;\">Moved Permanently</a>.\n\n"},
      {"relative to the request's directory", "POST", "/a/b/c", "d", "/a/b/d",
       "", ""},
      {"relative with dot-dot, cleaned", "POST", "/a/b/c", "../d/", "/a/d/", "",
       ""},
      {"non-ASCII escaped in lower-case hex", "POST", "/", "/\xc3\xa9",
       "/%c3%a9", "", ""},
      {"absolute URL untouched", "POST", "/", "http://example.com/a/../b",
       "http://example.com/a/../b", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    // The method decides whether a type and a body are written, and the path is the base for a
    // relative URL.
    req.method = c.method;
    req.path = c.request_path;
    const Response r = Redirect(req, c.url, 301);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.headers.Get("Location"), c.location);
    // Get returns an optional; value_or turns a missing field into the "" that the table uses for
    // none.
    EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), c.content_type);
    EXPECT_EQ(r.body, c.body);
  }
}

// The method is part of the input because CONNECT reads "example.com:443" as a host, while a
// CONNECT target that starts with a slash is still a path.
struct TargetCase {
  std::string name;
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  std::string host;
  std::string error;  // "" = reads
};

// The path is decoded but not cleaned: "/a%2F..%2Fm" comes out as "/a/../m", so its dot segments
// are left for the caller. The query stays raw, and "#" has no special meaning in it. User
// information before "@" is dropped from the host.
TEST(ParseTarget, RequestTargetForms) {
  const std::vector<TargetCase> cases = {
      {"origin", "GET", "/metrics", "/metrics", "", "", ""},
      {"query at first ?", "GET", "/m?a=1?b#c", "/m", "a=1?b#c", "", ""},
      {"empty query", "GET", "/m?", "/m", "", "", ""},
      {"escapes decoded in path only", "GET", "/a%2F..%2Fm?x=%2F", "/a/../m",
       "x=%2F", "", ""},
      {"doubled slash is a path", "GET", "//metrics", "//metrics", "", "", ""},
      {"absolute", "GET", "http://example.com:8080/metrics?q", "/metrics", "q",
       "example.com:8080", ""},
      {"absolute without path", "GET", "http://user@example.com", "", "",
       "example.com", ""},
      {"absolute, query right after host", "GET", "http://h?x/y", "", "x/y",
       "h", ""},
      {"asterisk", "OPTIONS", "*", "*", "", "", ""},
      {"connect authority", "CONNECT", "example.com:443", "", "",
       "example.com:443", ""},
      {"connect with a path", "CONNECT", "/metrics", "/metrics", "", "", ""},
      {"relative path", "GET", "metrics", "", "", "",
       "invalid URI for request"},
      {"scheme without slashes", "GET", "mailto:x", "", "", "",
       "invalid URI for request"},
      {"broken escape", "GET", "/a%zzb", "", "", "",
       "invalid URL escape \"%zz\""},
      {"cut escape", "GET", "/a%2", "", "", "", "invalid URL escape \"%2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ParseTarget(c.method, c.target);
    if (!c.error.empty()) {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().Text(), c.error);
      // A refused target holds no value, so the checks below must not run for it.
      continue;
    }
    // An ASSERT, because the lines below dereference the result. The streamed error text is
    // evaluated only when the check fails, which is the only time an error exists.
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->raw_query, c.query);
    EXPECT_EQ(t->host, c.host);
  }
}

struct AddressCase {
  std::string address;
  std::string host;
  int port;
  std::string error;
};

TEST(SplitListenAddress, GoHostPortRules) {
  const std::vector<AddressCase> cases = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, ""},
      {":9100", "", 9100, ""},
      {"localhost:0", "localhost", 0, ""},
      {"[::1]:8080", "::1", 8080, ""},
      {"[fe80::1%lo]:80", "fe80::1%lo", 80, ""},
      {"[::]:65535", "::", 65535, ""},
      {"127.0.0.1:", "127.0.0.1", 0, ""},
      {"127.0.0.1:+80", "127.0.0.1", 80, ""},
      {"127.0.0.1:http", "127.0.0.1", 80, ""},
      {"127.0.0.1", "", 0, "address 127.0.0.1: missing port in address"},
      {"::1:8080", "", 0, "address ::1:8080: too many colons in address"},
      {"[::1]", "", 0, "address [::1]: missing port in address"},
      {"[::1:8080", "", 0, "address [::1:8080: missing ']' in address"},
      {"[::1]x:80", "", 0, "address [::1]x:80: missing port in address"},
      {"[::1]:80:80", "", 0, "address [::1]:80:80: too many colons in address"},
      {"a]b:80", "", 0, "address a]b:80: unexpected ']' in address"},
      {"a[b:80", "", 0, "address a[b:80: unexpected '[' in address"},
      {"127.0.0.1:65536", "", 0, "address 65536: invalid port"},
      {"127.0.0.1:70000", "", 0, "address 70000: invalid port"},
      {"127.0.0.1:-1", "", 0, "address -1: invalid port"},
      {"127.0.0.1:99999999999999999999", "", 0,
       "address 99999999999999999999: invalid port"},
      {"127.0.0.1:nosuchservice", "", 0,
       "lookup tcp/nosuchservice: unknown port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto a = SplitListenAddress(c.address);
    if (!c.error.empty()) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

}  // namespace
}  // namespace quorvane::http
