#pragma once
// The request a handler sees and the answer it returns, as plain values: the
// HTTP server (http/server.h) makes a Request from the wire and writes the
// Response back, so handlers are pure functions that can be tested without
// sockets. Also the answers net/http writes on its own (plain-text errors, the
// not-found page, redirects), since clients and operators know those forms.
// Value types; thread-compatible.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"

namespace quorvane::http {

// Header fields in the order they were added; names compare case-insensitively
// and keep the spelling they were given.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field, keeping any others of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one (at the place of the first).
  void Set(std::string name, std::string value);
  // Removes every field of that name.
  void Del(std::string_view name);

  // The first value of that name, or nothing.
  std::optional<std::string_view> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Every value of that name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

using ::quorvane::EqualsIgnoreCase;

struct Request {
  std::string method;     // as sent, e.g. "GET"; any token is accepted
  std::string target;     // the request target exactly as on the request line
  std::string path;       // the target's path with %XX escapes decoded
  std::string raw_query;  // after the first "?", still escaped; "" when none
  std::string host;       // the authority of an absolute target, else Host
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string remote_address;  // "ip:port" of the peer, "" when unknown
  // Stopped when the client closes its connection while a kBlocking handler
  // runs for it, so that the handler can stop waiting for an answer nobody
  // will read. Never stopped for kInline handlers.
  std::stop_token client_gone;
};

// Takes a streamed body's bytes in order. Write returns false once the body
// can no longer be delivered (the client left, the server is stopping): the
// producer should stop then.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual bool Write(std::string_view bytes) = 0;
  // Bytes the caller shares with other answers and never changes again; a
  // writer that can send them by reference does so instead of copying them.
  virtual bool WriteShared(std::shared_ptr<const std::string> bytes) {
    return bytes ? Write(*bytes) : true;
  }
};

// Makes a body too large to hold whole, writing it as it goes. Runs once, on a
// thread of its own. Returns true when the whole body was written; a body cut
// short reaches the client as cut short (no last chunk, connection closed),
// never as a complete answer.
using BodyProducer = std::function<bool(BodyWriter&)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is made by it and `body` is not sent. An answer that
  // turns out small still goes with a Content-Length; a large one is sent
  // chunked (to an HTTP/1.0 client: until the connection closes).
  BodyProducer stream;
};

// A route's handler. Called concurrently for concurrent requests; it owns
// nothing of the connection, so it may run on any thread.
using Handler = std::function<Response(const Request&)>;

// The registered reason phrase of a status code, "" for unknown codes.
std::string_view StatusText(int status);

// The plain-text error form scrapers and curl users know: the status,
// Content-Type "text/plain; charset=utf-8", X-Content-Type-Options "nosniff"
// and the message followed by a line end as the body.
Response PlainError(std::string_view message, int status);

// The plain-text 404 answer: "404 page not found" and a line end.
Response NotFound();

// A redirect to url as net/http's Redirect writes it: a relative url is made
// absolute against the request's path and cleaned (trailing slash kept);
// Location is the url with non-ASCII bytes %-escaped; GET and HEAD also get
// Content-Type "text/html; charset=utf-8", and GET a short HTML body linking
// to the new place.
Response Redirect(const Request& request, std::string_view url, int status);

}  // namespace quorvane::http
