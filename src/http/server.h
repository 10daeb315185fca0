#pragma once
// Server: an HTTP/1.1 server for a ServeMux, with net/http's behaviour where a
// client can see it: keep-alive, HTTP/1.0, pipelined requests answered in
// order, every method on every route, HEAD answered with the headers and
// Content-Length of the body but no body, a Date and a Content-Length on every
// answer, plain-text 400/431/501/505 answers to requests that cannot be read.
// Request and header lines may end in a bare LF as well as in CRLF. Optional
// limits on reading a request, on idling between requests, on writing an
// answer and on the connections open (ServerOptions). Each connection is a
// coroutine on a few I/O threads, so an idle connection costs no thread;
// kBlocking routes run off the I/O threads (see serve_mux.h). Request bodies
// are read and thrown away, up to body_limit. Accepted connections get
// TCP_NODELAY (answers are written whole, so Nagle only delays them) and TCP
// keep-alive probes every 15 s (a vanished peer is noticed).
//
// Life: construct, ListenAndServe on one thread (it blocks), Shutdown from
// another. One ListenAndServe per Server. Beast and Asio stay inside the
// implementation.
//
// Thread-safety: ListenAndServe, Shutdown and LocalPort may be called from any
// threads, but not from inside a handler. Destroy the Server only after
// ListenAndServe returned.
//
// Process exit: after Shutdown failed with the deadline, requests may still be
// running. The intended way on is to end the process without waiting, with
// std::quick_exit or _exit (after flushing logs): nothing of this module blocks
// that. Destroying the Server then is also safe and bounded: it closes every
// connection and joins the I/O threads; a kBlocking handler still running
// finishes on its own thread and then frees what it held. A plain std::exit
// runs static destructors while such a handler may still run user code, so it
// is the caller's to avoid.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "common/failure.h"
#include "http/serve_mux.h"

namespace quorvane::webconfig {
class Reloader;
}  // namespace quorvane::webconfig

namespace quorvane::http {

enum class ServerError {
  kServerClosed = 1,  // "http: Server closed": ListenAndServe after Shutdown
  kDeadlineExceeded =
      2,  // "context deadline exceeded": Shutdown ran out of time
};
const std::error_category& ServerErrorCategory();
std::error_code make_error_code(ServerError e);

bool IsServerClosed(const Failure& f);
bool IsDeadlineExceeded(const Failure& f);

struct ServerOptions {
  // Threads that run the connections and the kInline handlers.
  int io_threads = 2;
  // Largest request head (request line and header fields, as sent); beyond
  // it, or with one line over 64 KiB, the answer is 431. 1 MiB: far above any
  // real client's head.
  std::uint32_t header_limit = 1 << 20;
  // Largest request body; beyond it the answer is 413 and the connection
  // closes, with the rest of the body left unread. Trailer fields and chunk
  // extensions count against header_limit with the head, and each of their
  // lines against the 64 KiB line limit (431).
  std::uint64_t body_limit = 1 << 20;
  // Bytes of unfinished request heads and trailers held across all
  // connections; past it the connections holding the most are closed first
  // (logged to header_log). Zero: no cap.
  std::uint64_t max_pending_bytes = std::uint64_t{64} << 20;
  // A connection that has not sent a whole request (its header and any body)
  // this long after it opened, or after the first byte of a later request, is
  // closed without an answer. Zero: no limit.
  std::chrono::nanoseconds read_header_timeout{0};
  // A kept-alive connection that sends no new request for this long is closed.
  // Zero: no limit.
  std::chrono::nanoseconds idle_timeout{0};
  // An answer whose next piece cannot be handed to the client within this long
  // is abandoned: the connection closes and a streamed body's producer is
  // stopped. Zero: no limit.
  std::chrono::nanoseconds write_timeout{0};
  // Open connections at most. At the cap, a new connection closes the one
  // that has waited longest for a request (after an answer, or since it
  // opened, with no byte of a request read), so that a health check still
  // gets in; with none waiting, the new connection is closed at once. Zero:
  // the open-files soft limit (once raised) less 64, kept for the handlers'
  // own files and pipes. Above what the descriptors allow, running out of
  // them is met by the accept back-off instead.
  std::uint64_t max_connections = 0;
  // A connection that has sent part of a request head (or of a TLS
  // handshake) and not finished it within this long counts as waiting for
  // the connection cap too, so that clients that send a few bytes and stall
  // cannot lock others out.
  std::chrono::nanoseconds head_grace = std::chrono::seconds(2);
  // Lines about the server's own troubles (accept errors and the retry delay,
  // handlers that threw), without a line end. Called from I/O threads; must be
  // thread-safe. Empty: written to standard error.
  std::function<void(std::string_view)> error_log;
  // Called once the address is bound and listening, with the port (useful with
  // port 0), on the thread of ListenAndServe, before the first accept.
  std::function<void(std::uint16_t port)> on_listening;
  // TLS, basic auth and extra answer headers. Each accepted connection takes
  // the protection in force and keeps it; under basic auth every request,
  // whatever its route, is answered 401 unless it authenticates, and an
  // uncached password check runs off the I/O threads. Null: plain HTTP, no
  // authentication.
  std::shared_ptr<webconfig::Reloader> web_config;
  // Requests refused for want of valid credentials (the user name they gave,
  // never a password) and TLS handshakes that failed, without a line end.
  // Called from I/O threads; must be thread-safe. Empty: written to standard
  // error.
  std::function<void(std::string_view)> auth_log;
  std::function<void(std::string_view)> handshake_log;
  // Requests refused 431 for an oversized head, with the peer's address,
  // without a line end. Called from I/O threads; must be thread-safe. Empty:
  // written to standard error.
  std::function<void(std::string_view)> header_log;
  // Connections closed to stay within max_connections, one line each, without
  // a line end; meant for a debug level, since a flood makes many. Called
  // from the accepting thread; must be thread-safe. Empty: not written.
  std::function<void(std::string_view)> connection_log;
};

class Server {
 public:
  // address: "host:port" as formed with "%s:%d"; see listen_address.h. An
  // empty address means ":80", the HTTP port.
  Server(std::string address, ServeMux mux, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& Address() const;

  // Raises the open-files limit, binds and listens, then serves until Shutdown
  // or until accepting fails for good. Always returns a failure: kServerClosed
  // after Shutdown, else what went wrong, in the form operators know from
  // other exporters' listen errors, for example
  //   listen tcp 127.0.0.1:8080: bind: address already in use
  //   listen tcp: address 70000: invalid port
  //   accept tcp 127.0.0.1:8080: accept4: bad file descriptor
  // It returns as soon as the listener is closed; connections go on until
  // Shutdown. Accepting that fails for want of descriptors or memory is
  // retried after 5 ms, doubling up to 1 s, and logged.
  Failure ListenAndServe();

  // Stops listening at once, closes idle connections (and each busy one once
  // its answer is written, with "Connection: close"), and waits until every
  // connection has ended or the deadline passes. Ok when all ended (the I/O
  // threads are then joined); a kDeadlineExceeded failure when the deadline
  // passed first, with the busy connections left running. A later
  // ListenAndServe returns kServerClosed.
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

  // The bound port once listening, else 0.
  std::uint16_t LocalPort() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvane::http

template <>
struct std::is_error_code_enum<quorvane::http::ServerError> : std::true_type {};
