#pragma once
// ServeMux: the request multiplexer, with net/http's rules. A pattern names a
// path; one without a trailing "/" matches only that exact path, one with a
// trailing "/" matches every path under it (the longest such pattern wins), so
// "/" catches every path no other route takes. A request path that is not in
// canonical form (".", ".." segments, repeated "/") gets a 301 to the canonical
// form with the query kept, before any handler runs; "/tree" gets a 301 to
// "/tree/" when only the latter is registered. Every method reaches every
// route; CONNECT requests are matched as they come, uncleaned.
//
// Routes are added before serving and only read afterwards: Handle is not
// thread-safe, Find and ServeHTTP are (they only read).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "http/message.h"

namespace quorvane::http {

// Where a route's handler runs. kInline: on the I/O thread that read the
// request, for handlers that answer at once (no waiting on anything).
// kBlocking: on a thread of its own while the connection waits without holding
// an I/O thread, for handlers that may wait (a scrape waits on child
// processes); there is no cap on how many run at once.
enum class Dispatch { kInline, kBlocking };

class ServeMux {
 public:
  // Failure texts: "http: invalid pattern", "http: nil handler",
  // `http: pattern must begin with "/": x`, "http: multiple registrations for
  // /x".
  Result<void> Handle(std::string pattern, Handler handler,
                      Dispatch dispatch = Dispatch::kInline);

  // The outcome of matching one request: either a ready answer (a redirect,
  // or the 404 when nothing matches) or the route's handler.
  struct Route {
    std::optional<Response> answer;
    const Handler* handler = nullptr;  // into this mux; valid while it lives
    Dispatch dispatch = Dispatch::kInline;
    std::string pattern;  // the pattern that matched, "" when none did
  };
  Route Find(const Request& request) const;

  // Find, then the handler or the ready answer, all on the calling thread.
  Response ServeHTTP(const Request& request) const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
    Dispatch dispatch;
  };
  const Entry* Match(std::string_view path) const;
  bool NeedsSlashRedirect(std::string_view path) const;

  std::map<std::string, Entry, std::less<>> exact_;
  std::vector<std::string> subtrees_;  // patterns ending in "/", longest first
};

}  // namespace quorvane::http
