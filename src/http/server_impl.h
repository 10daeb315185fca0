#pragma once
// The server's state and the pieces of its work, shared by the files that hold
// them: server.cpp (shutdown, abandon, the public face), listener.cpp
// (address, bind, listen, accept loop), session.cpp (a connection's
// requests: framing and reading, authentication, dispatch, whole answers)
// and streamed_answer.cpp (streamed bodies: sent whole when small, else in
// chunks). Internal to the http module; Beast and Asio stay behind server.h.
//
// Thread-safety: as Server; a Connection is touched only on its strand.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http/blocking_pool.h"
#include "http/body_pipe.h"
#include "http/server.h"
#include "webconfig/reloader.h"

namespace quorvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Acceptor = asio::basic_socket_acceptor<tcp, Strand>;
using Timer =
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>,
                               Strand>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// "ip:port", "[ip6]:port", or ":port" for every interface: the form operators
// know from Go programs' listen lines.
std::string FormatEndpoint(const tcp::endpoint& ep, bool any = false);

Failure ServerFailure(ServerError e);

struct ResolvedAddress {
  tcp::endpoint endpoint;
  bool any = false;  // no host given: every interface, IPv6 and IPv4
};

// What the answer depends on besides the handler's Response.
struct Exchange {
  bool head = false;
  unsigned version = 11;
  bool keep_alive = true;
};

// A connection's byte stream: the socket itself, or TLS over it. One session
// code path serves both; closing the socket ends either.
class Stream {
 public:
  using executor_type = Strand;
  using Tls = asio::ssl::stream<Socket&>;

  explicit Stream(Socket& socket) : socket_(socket) {}
  void StartTls(asio::ssl::context& context) { tls_.emplace(socket_, context); }
  Tls* tls() { return tls_ ? &*tls_ : nullptr; }

  executor_type get_executor() { return socket_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token,
                                void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            socket_.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token,
                                void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            socket_.async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  Socket& socket_;
  std::optional<Tls> tls_;
};

// One accepted connection. Touched only on its strand, except that Shutdown
// posts a close to that strand.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(Socket s)
      : socket(std::move(s)), stream(socket), watchdog(socket.get_executor()) {}
  Socket socket;
  Stream stream;
  // The protection in force when the connection was accepted, kept for its
  // whole life (its TLS context included). Null without a web configuration.
  std::shared_ptr<const webconfig::Protection> protection;
  std::string remote;
  bool idle = true;  // waiting for the first byte of a request
  // Under the server's lock: the place among the connections waiting for a
  // request, longest waiting first, and whether the connection cap chose it
  // to close.
  Connection* waiting_prev = nullptr;
  Connection* waiting_next = nullptr;
  bool waiting = false;
  bool evicted = false;
  // Under the server's lock: the cap may close the connection only from
  // then on (a request under way gets a grace first).
  std::chrono::steady_clock::time_point evictable_at{};
  // Under the server's lock: bytes of an unfinished request head or trailer
  // the connection holds.
  std::size_t pending = 0;
  bool pending_closed = false;  // chosen by the cap on pending bytes
  // Closes the socket when the phase it was armed for lasts too long (see
  // Arm in watchdog.h); `watch` names the arming it acts for.
  Timer watchdog;
  std::uint64_t watch = 0;
};

class Server::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(std::string address, ServeMux mux, ServerOptions options)
      : address_(std::move(address)),
        mux_(std::move(mux)),
        options_(std::move(options)),
        accept_strand_(asio::make_strand(ioc_)),
        backoff_(accept_strand_) {}

  // Members below ioc_ die first; the frames of unfinished sessions, destroyed
  // with ioc_, still reach the bookkeeping declared above it.
  ~Impl() = default;

  Failure ListenAndServe();
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);
  void Abandon();
  std::uint16_t LocalPort() const { return port_.load(); }
  const std::string& Address() const { return address_; }

 private:
  // Keeps a connection in the registry for as long as its session frame lives,
  // even when the frame is destroyed without ever running.
  class Registration {
   public:
    Registration(Impl* impl, std::shared_ptr<Connection> conn)
        : impl_(impl), conn_(std::move(conn)) {
      impl_->Register(conn_.get());
    }
    Registration(Registration&& other) noexcept
        : impl_(std::exchange(other.impl_, nullptr)),
          conn_(std::move(other.conn_)) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration& operator=(Registration&&) = delete;
    ~Registration() {
      if (impl_ != nullptr) impl_->Unregister(conn_.get());
    }
    Connection& conn() const { return *conn_; }

   private:
    Impl* impl_;
    std::shared_ptr<Connection> conn_;
  };

  struct BlockingResult {
    std::optional<Response> response;
    std::string panic;  // why the handler gave no response
  };
  // What a pool thread holds for one call of OnPool. Members die in reverse
  // order: the work and the executor before the server state that owns the
  // executor's context, since the state may be freed on that very thread.
  template <class Work>
  struct PoolCall {
    std::shared_ptr<Impl> self;
    asio::any_io_executor executor;
    Work work;
  };
  // Runs work() on a pool thread and resumes the calling coroutine on its own
  // executor with the result, or with `refused` when no thread could take
  // the work. The call holds the server state alive while the work runs, even
  // when the Server is destroyed meanwhile; nothing in the calling frame
  // does, or a frame parked in a stopped I/O queue would keep it for ever.
  // With `password_check`, on the small bounded pool of password checks
  // instead, refused when its queue is full.
  template <class T, class Work>
  asio::awaitable<T> OnPool(Work work, T refused, bool password_check = false);

  void Register(Connection* c) {
    std::lock_guard lock(mu_);
    connections_.insert(c);
  }
  void Unregister(Connection* c) {
    std::lock_guard lock(mu_);
    connections_.erase(c);
    pending_total_ -= c->pending;
    c->pending = 0;
    Unlink(*c);
    if (c->evicted) --evicted_;
    cv_.notify_all();
  }

  // The waiting list, under mu_: a connection joins at the end when it starts
  // to wait for a request and leaves when bytes (or an error) arrive, so the
  // front has waited longest.
  // `from`: when the cap may close it (the default: at once).
  void StartWaiting(Connection& c,
                    std::chrono::steady_clock::time_point from = {});
  // False when the connection cap chose the connection to close meanwhile:
  // whatever it got since is not served.
  bool StopWaiting(Connection& c);
  void Unlink(Connection& c);
  // Records that c holds `bytes` of an unfinished request. Past
  // max_pending_bytes the connections holding the most are closed, largest
  // first; false when c is among them (it is for the caller to end).
  bool Hold(Connection& c, std::size_t bytes);
  // Before a new connection is served: true when there is room for it, if
  // need be by closing the connection that has waited longest.
  // Logs with the new connection's address.
  bool MakeRoom(std::string_view incoming);
  // Waits for the first bytes of a request (or of a TLS handshake) as a
  // connection the cap may close; false when the connection is to end.
  asio::awaitable<bool> AwaitBytes(Connection& c, beast::flat_buffer& buffer,
                                   bool read);

  void Log(std::string_view line) const { LogTo(options_.error_log, line); }
  static void LogTo(const std::function<void(std::string_view)>& sink,
                    std::string_view line) {
    if (sink) {
      sink(line);
      return;
    }
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
  }

  Result<void> Bind(const ResolvedAddress& address, std::string_view shown);
  void RunIo();
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Session(Registration reg);
  // One request read and answered; false when the connection is to end.
  asio::awaitable<bool> ServeOne(Connection& c, beast::flat_buffer& buffer);
  // A request and what its answer depends on besides the handler.
  struct Incoming {
    Request request;
    Exchange exchange;
    // Set when the request is answered without its route (authentication
    // refused it); its body is then left unread and the connection closes.
    std::optional<Response> refusal;
    bool body_unread = false;
  };
  // Reads one request; nothing when the connection is to end (a refusal, if
  // any, already written).
  asio::awaitable<std::optional<Incoming>> ReadRequest(
      Connection& c, beast::flat_buffer& buffer);
  enum class BodyRead { kDone, kHeadTooLarge, kTooLarge, kMalformed, kGone };
  // Reads a request's body through a small window and throws it away.
  // Trailer fields and chunk extensions are head bytes sent late: with the
  // head's `head_bytes` they count against header_limit, each line against
  // the line limit (kHeadTooLarge, logged to header_log here).
  asio::awaitable<BodyRead> ReadBody(
      Connection& c, beast::flat_buffer& buffer,
      bhttp::request_parser<bhttp::buffer_body>& parser,
      std::size_t head_bytes);
  // Nothing when basic auth is off or the request passes it; else the
  // answer: 401 (logged with the user name it gave), or 503 when no password
  // check could be queued.
  asio::awaitable<std::optional<Response>> Authenticate(Connection& c,
                                                        const Request& request);
  // Whether the client at `remote` failed so many password checks in a row
  // lately that its next ones are refused unchecked; and the bookkeeping of
  // an uncached check's outcome.
  bool BackedOff(const std::string& client, std::size_t digest);
  void NoteCheck(const std::string& client, std::size_t digest, bool ok);
  // Runs the request's route, inline or on a pool thread.
  asio::awaitable<BlockingResult> Dispatch(Connection& c, Request request);
  asio::awaitable<bool> Write(Connection& c, Response response,
                              const Exchange& exchange);
  // Ends a streamed body's producer on every way out of the writing frame,
  // so that it never waits for room that a gone connection will not make.
  class StreamListing {
   public:
    StreamListing(Impl* impl, std::shared_ptr<detail::BodyPipe> pipe)
        : impl_(impl), pipe_(std::move(pipe)) {
      std::lock_guard lock(impl_->mu_);
      impl_->pipes_.insert(pipe_.get());
    }
    ~StreamListing() {
      pipe_->Cancel();
      std::lock_guard lock(impl_->mu_);
      impl_->pipes_.erase(pipe_.get());
    }
    StreamListing(const StreamListing&) = delete;
    StreamListing& operator=(const StreamListing&) = delete;

   private:
    Impl* impl_;
    std::shared_ptr<detail::BodyPipe> pipe_;
  };
  // What a pool thread needs to make one streamed body. Members die in
  // reverse order: the pipe, which holds an executor, before the server
  // state that owns its context.
  struct StreamCall {
    std::shared_ptr<Impl> self;
    std::shared_ptr<detail::BodyPipe> pipe;
    BodyProducer produce;
  };
  asio::awaitable<bool> WriteStreamed(Connection& c, Response response,
                                      const Exchange& exchange);
  // A streamed answer that turned out small: sent with a Content-Length,
  // straight from its chunks.
  asio::awaitable<bool> WriteWhole(Connection& c, const Response& response,
                                   const Exchange& exchange,
                                   const std::vector<detail::Chunk>& body,
                                   std::size_t size);
  // Whether the connection stays open after this answer: the client asked
  // for it, the server is not stopping and the handler did not say close.
  bool KeepAlive(const Response& response, const Exchange& exchange) const;
  // The status line and header fields of an answer, without any framing
  // field. False (logged) for a status no client could read.
  bool Head(const Connection& c, const Response& response,
            bhttp::response_header<>& res) const;
  asio::awaitable<void> Linger(Connection& c);
  static BlockingResult Invoke(const Handler& handler, const Request& request);

  const std::string address_;
  const ServeMux mux_;
  const ServerOptions options_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<std::uint16_t> port_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool listening_ = false;
  bool accept_done_ = false;
  std::optional<Failure> accept_result_;
  std::unordered_set<Connection*> connections_;
  Connection* waiting_front_ = nullptr;
  Connection* waiting_back_ = nullptr;
  std::size_t evicted_ = 0;          // chosen to close, still in connections_
  std::uint64_t pending_total_ = 0;  // the sum of the connections' pending
  // Password checks failed in a row, per client address (without port).
  struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point until;       // backed off till
    std::chrono::steady_clock::time_point last_probe;  // last check let through
    std::deque<std::size_t> failed;  // digests of credentials that failed
  };
  std::mutex failures_mu_;
  std::unordered_map<std::string, Failures> failures_;
  // Set before the first accept.
  std::uint64_t max_connections_ = std::numeric_limits<std::uint64_t>::max();
  // Streamed bodies being made, so that abandoning the server can stop their
  // producers. Each is kept alive by the frame that listed it.
  std::unordered_set<detail::BodyPipe*> pipes_;
  std::vector<std::thread> io_threads_;
  std::string listener_text_;

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>>
      work_;
  Strand accept_strand_;
  std::optional<Acceptor> acceptor_;
  Timer backoff_;
};

}  // namespace quorvane::http
