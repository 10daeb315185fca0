#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <cerrno>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <stop_token>

#include "common/cut_text.h"
#include "common/text.h"
#include "http/request_head.h"
#include "http/server_impl.h"
#include "http/target.h"
#include "http/watchdog.h"
#include "webconfig/basic_auth.h"

namespace quorvane::http {

namespace {

// Watches a connection while a kBlocking handler runs for it: once the
// socket reads end of file (or fails), the client has hung up and the
// handler's token is stopped. Bytes waiting to be read are a pipelined request
// and end the watch without consuming them. Lives in the session's frame, on
// its strand, like the completion of its wait.
class GoneWatch {
 public:
  explicit GoneWatch(Socket& socket)
      : gone_(std::make_shared<std::stop_source>()),
        active_(std::make_shared<bool>(true)),
        socket_(socket) {
    socket_.async_wait(
        tcp::socket::wait_read,
        [gone = gone_, active = active_,
         fd = socket_.native_handle()](const boost::system::error_code& ec) {
          if (ec || !*active) return;
          char byte;
          const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
                         errno != EINTR)) {
            gone->request_stop();
          }
        });
  }
  ~GoneWatch() {
    *active_ = false;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  GoneWatch(const GoneWatch&) = delete;
  GoneWatch& operator=(const GoneWatch&) = delete;

  std::stop_token token() const { return gone_->get_token(); }

 private:
  std::shared_ptr<std::stop_source> gone_;
  std::shared_ptr<bool> active_;
  Socket& socket_;
};

// What the Transfer-Encoding fields ask for: 0 when there are none or they
// name exactly "chunked", the one coding this server reads; 400 for a list
// that is not well formed; 501 for any other coding or combination. A body
// framed in a way a proxy in front could read differently must never be
// answered as if read, or the rest would pass as a second request.
int TransferCodingStatus(const bhttp::request_parser<bhttp::buffer_body>& p) {
  const auto& head = p.get();
  auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return 0;
  auto token = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) !=
               std::string_view::npos;
  };
  int codings = 0;
  bool chunked_only = true;
  for (auto it = first; it != last; ++it) {
    const std::string_view value = it->value();
    std::size_t start = 0;
    for (;;) {
      std::size_t end = value.find(',', start);
      if (end == std::string_view::npos) end = value.size();
      std::string_view item = value.substr(start, end - start);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
        item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
        item.remove_suffix(1);
      if (item.empty()) return 400;
      const std::size_t semi = item.find(';');
      std::string_view name = item.substr(0, semi);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
      if (name.empty()) return 400;
      for (char c : name) {
        if (!token(c)) return 400;
      }
      ++codings;
      if (semi != std::string_view::npos || !EqualsIgnoreCase(name, "chunked"))
        chunked_only = false;
      if (end == value.size()) break;
      start = end + 1;
    }
  }
  return codings == 1 && chunked_only ? 0 : 501;
}

// The parser takes only HTTP/1.0 and 1.1; a request line that names another
// version in good form ("HTTP/2.0") is answered 505, so that such a client
// learns the version is the problem rather than seeing a generic 400.
bool NamesOtherVersion(std::string_view line) {
  line = line.substr(0, line.find_first_of("\r\n"));
  if (line.size() < 9) return false;
  const std::string_view version = line.substr(line.size() - 9);
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  // A line that names 1.0 or 1.1 and still fails is malformed (a bare CR
  // after it, say): 400, not a version the server lacks.
  const bool ours = version.substr(6) == "1.0" || version.substr(6) == "1.1";
  return version[0] == ' ' && version.substr(1, 5) == "HTTP/" &&
         digit(version[6]) && version[7] == '.' && digit(version[8]) && !ours;
}

// Answers to requests that cannot be read: a short text, then the connection
// closes, since the rest of the stream cannot be trusted to frame a request.
Response Refusal(int status, std::string_view detail = {}) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = fmt::format("{} {}", status, StatusText(status));
  if (!detail.empty()) r.body += fmt::format(": {}", detail);
  return r;
}

}  // namespace

Server::Impl::BlockingResult Server::Impl::Invoke(const Handler& handler,
                                                  const Request& request) {
  BlockingResult result;
  try {
    result.response = handler(request);
  } catch (const std::exception& e) {
    result.panic = e.what();
  } catch (...) {
    result.panic = "unknown exception";
  }
  return result;
}

template <class T, class Work>
asio::awaitable<T> Server::Impl::OnPool(Work work, T refused,
                                        bool password_check) {
  asio::any_io_executor own = co_await asio::this_coro::executor;
  auto call = std::make_shared<PoolCall<Work>>(
      PoolCall<Work>{shared_from_this(), std::move(own), std::move(work)});
  auto initiate = [call = std::move(call), refused = std::move(refused),
                   password_check](auto&& completion) mutable {
    // The pool keeps a copyable job; the awaitable's handler moves only.
    auto done = std::make_shared<std::decay_t<decltype(completion)>>(
        std::forward<decltype(completion)>(completion));
    const asio::any_io_executor executor = call->executor;
    detail::BlockingPool::Job job = [call = std::move(call), done]() mutable {
      T result = call->work();
      asio::post(call->executor, [done, r = std::move(result)]() mutable {
        (*done)(std::move(r));
      });
      // The completion first (parked in the I/O queue by now), the server
      // last; the job keeps nothing else.
      done.reset();
      call.reset();
    };
    const bool queued =
        password_check
            ? detail::BoundedPool::PasswordChecks().Submit(std::move(job))
            : detail::BlockingPool::Shared().Submit(std::move(job));
    if (!queued) {
      asio::post(executor, [done, r = std::move(refused)]() mutable {
        (*done)(std::move(r));
      });
    }
  };
  auto pending = asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      std::move(initiate), asio::use_awaitable);
  co_return co_await std::move(pending);
}

asio::awaitable<void> Server::Impl::Session(Registration reg) {
  Connection& c = reg.conn();
  beast::flat_buffer buffer;
  // A new connection's first request is due from the accept on; later ones
  // from their first byte, after at most the idle time.
  bool fresh = true;
  Arm(c, options_.read_header_timeout);
  if (options_.web_config && !c.protection) {
    // Never serve without the protection asked for.
    co_return;
  }
  if (c.protection && c.protection->tls) {
    // Until its first byte a TLS connection waits like any other, and the
    // connection cap may close it as one.
    if (!co_await AwaitBytes(c, buffer, false)) {
      boost::system::error_code ignored;
      c.socket.close(ignored);
      co_return;
    }
    // The handshake is part of reading the first request: same limit. Every
    // client certificate rule is checked inside it.
    c.stream.StartTls(*c.protection->tls);
    StartWaiting(c, std::chrono::steady_clock::now() + options_.head_grace);
    auto [hec] = co_await c.stream.tls()->async_handshake(
        asio::ssl::stream_base::server, kTuple);
    // Closed by the cap meanwhile: the handshake may still have ended well.
    const boost::system::error_code ec =
        StopWaiting(c)
            ? hec
            : boost::system::error_code(asio::error::operation_aborted);
    if (ec) {
      if (!shutting_down_.load()) {
        LogTo(options_.handshake_log,
              fmt::format("http: TLS handshake error from {}: {}", c.remote,
                          ec.message()));
      }
      boost::system::error_code ignored;
      c.socket.close(ignored);
      co_return;
    }
  }
  for (;;) {
    if (buffer.size() == 0) {
      // Idle: no buffer held and no read pending, just readiness. Under TLS
      // the next request may already wait decrypted in the stream, so the
      // wait is a small read.
      buffer.shrink_to_fit();
      c.idle = true;
      if (shutting_down_.load()) break;
      if (!fresh) Arm(c, options_.idle_timeout);
      const bool more =
          co_await AwaitBytes(c, buffer, c.stream.tls() != nullptr);
      c.idle = false;
      if (!more) break;
    }
    if (!fresh) Arm(c, options_.read_header_timeout);
    fresh = false;
    if (!co_await ServeOne(c, buffer)) break;
    if (shutting_down_.load()) break;
  }
  boost::system::error_code ignored;
  if (auto* tls = c.stream.tls(); tls != nullptr && c.socket.is_open()) {
    // A close_notify tells the client the answer is whole; a peer that never
    // answers it holds the connection at most a second.
    Arm(c, std::chrono::seconds(1));
    co_await tls->async_shutdown(kTuple);
    Disarm(c);
  }
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  c.socket.close(ignored);
}

asio::awaitable<bool> Server::Impl::AwaitBytes(Connection& c,
                                               beast::flat_buffer& buffer,
                                               bool read) {
  StartWaiting(c);
  boost::system::error_code ec;
  if (read) {
    auto [rec, n] =
        co_await c.stream.async_read_some(buffer.prepare(4096), kTuple);
    buffer.commit(n);
    ec = rec;
  } else {
    auto [wec] = co_await c.socket.async_wait(tcp::socket::wait_read, kTuple);
    ec = wec;
  }
  const bool kept = StopWaiting(c);
  co_return kept && !ec;
}

void Server::Impl::StartWaiting(Connection& c,
                                std::chrono::steady_clock::time_point from) {
  std::lock_guard lock(mu_);
  if (c.waiting || c.evicted) return;
  c.waiting = true;
  c.evictable_at = from;
  c.waiting_prev = waiting_back_;
  c.waiting_next = nullptr;
  if (waiting_back_ != nullptr) {
    waiting_back_->waiting_next = &c;
  } else {
    waiting_front_ = &c;
  }
  waiting_back_ = &c;
}

bool Server::Impl::StopWaiting(Connection& c) {
  std::lock_guard lock(mu_);
  Unlink(c);
  return !c.evicted;
}

bool Server::Impl::Hold(Connection& c, std::size_t bytes) {
  std::vector<std::pair<std::shared_ptr<Connection>, std::size_t>> closing;
  bool self = false;
  {
    std::lock_guard lock(mu_);
    // Chosen already: its close is on the way.
    if (c.pending_closed) return false;
    pending_total_ = pending_total_ - c.pending + bytes;
    c.pending = bytes;
    const std::uint64_t cap = options_.max_pending_bytes;
    while (cap != 0 && pending_total_ > cap) {
      Connection* largest = nullptr;
      for (Connection* other : connections_) {
        if (other->pending > 0 &&
            (largest == nullptr || other->pending > largest->pending)) {
          largest = other;
        }
      }
      if (largest == nullptr) break;
      pending_total_ -= largest->pending;
      largest->pending_closed = true;
      if (largest == &c) {
        self = true;
      } else {
        closing.emplace_back(largest->shared_from_this(), largest->pending);
      }
      largest->pending = 0;
    }
  }
  auto note = [&](const Connection& victim, std::size_t held) {
    LogTo(options_.header_log,
          fmt::format("http: closed connection from {} holding {} bytes of an "
                      "unfinished request (max_pending_bytes {})",
                      victim.remote, held, options_.max_pending_bytes));
  };
  if (self) note(c, bytes);
  for (auto& [victim, held] : closing) {
    note(*victim, held);
    // An init-capture, since clang 14 (the fuzz build) cannot capture a
    // structured binding.
    asio::post(victim->socket.get_executor(), [conn = victim] {
      boost::system::error_code ignored;
      conn->socket.close(ignored);
    });
  }
  return !self;
}

void Server::Impl::Unlink(Connection& c) {
  if (!c.waiting) return;
  if (c.waiting_prev != nullptr) {
    c.waiting_prev->waiting_next = c.waiting_next;
  } else {
    waiting_front_ = c.waiting_next;
  }
  if (c.waiting_next != nullptr) {
    c.waiting_next->waiting_prev = c.waiting_prev;
  } else {
    waiting_back_ = c.waiting_prev;
  }
  c.waiting_prev = c.waiting_next = nullptr;
  c.waiting = false;
}

asio::awaitable<void> Server::Impl::Linger(Connection& c) {
  // Unread request bytes would make close() send a reset that can destroy the
  // answer before the client reads it; give the client a moment to read it.
  boost::system::error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>,
                             Strand>
      timer(c.socket.get_executor(), std::chrono::milliseconds(500));
  co_await timer.async_wait(kTuple);
}

asio::awaitable<Server::Impl::BodyRead> Server::Impl::ReadBody(
    Connection& c, beast::flat_buffer& buffer,
    bhttp::request_parser<bhttp::buffer_body>& parser, std::size_t head_bytes) {
  const std::size_t limit = options_.header_limit;
  std::size_t late = head_bytes;  // head, chunk extensions and trailers
  std::string detail;
  // A trailer field or chunk extension too long to keep (said as the line
  // or the block it is in).
  bool field_too_long = false;
  // Bytes handed to the parser at once: with the last chunk they hold the
  // whole trailer block, which the parser takes in one go.
  std::size_t in_put = 0;
  auto on_chunk = [&](std::uint64_t size, std::string_view extensions,
                      boost::system::error_code& ec) {
    late += extensions.size();
    if (extensions.size() + 2 > kHeaderLineLimit) {
      field_too_long = true;  // one line, said as such below
      ec = bhttp::error::header_limit;
    } else if (late > limit || (size == 0 && late + in_put > limit)) {
      ec = bhttp::error::header_limit;
    }
  };
  parser.on_chunk_header(on_chunk);
  parser.eager(true);
  // Of the unparsed bytes (a chunk line or the trailer block the parser
  // waits to see whole): how far they were searched for a long line, and
  // the length of the line still open there.
  std::size_t searched = 0;
  std::size_t open_line = 0;
  char sink[4096];
  for (;;) {
    boost::system::error_code ec;
    if (buffer.size() > 0) {
      parser.get().body().data = sink;
      parser.get().body().size = sizeof sink;
      std::size_t used = 0;
      in_put = buffer.size();
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::length_error&) {
        // A trailer field the message cannot hold, sent whole at once.
        ec = bhttp::error::header_limit;
        field_too_long = true;
      }
      buffer.consume(used);
      if (used > 0) searched = open_line = 0;
      if (ec == bhttp::error::need_buffer) continue;  // the window is full
    } else {
      ec = bhttp::error::need_more;
    }
    if (!ec && parser.is_done()) break;
    if (ec == bhttp::error::header_limit) {
      detail = fmt::format("a request header longer than {} bytes", limit);
      if (field_too_long) {
        detail = "a header field longer than the server keeps";
        const std::string_view rest(
            static_cast<const char*>(buffer.data().data()), buffer.size());
        std::size_t line = 0;
        for (const char ch : rest) {
          line = ch == '\n' ? 0 : line + 1;
          if (line + 2 > kHeaderLineLimit) {
            detail = fmt::format("a header line longer than {} bytes",
                                 kHeaderLineLimit);
            break;
          }
        }
      }
      break;
    }
    if (ec == bhttp::error::body_limit) co_return BodyRead::kTooLarge;
    if (ec && ec != bhttp::error::need_more) co_return BodyRead::kMalformed;
    if (ec == bhttp::error::need_more) {
      // What the parser holds back waits for a line end: bounded like the
      // head, so that a client cannot make the server keep it growing.
      const std::string_view rest(
          static_cast<const char*>(buffer.data().data()), buffer.size());
      for (; searched < rest.size(); ++searched) {
        open_line = rest[searched] == '\n' ? 0 : open_line + 1;
        if (open_line + 2 > kHeaderLineLimit) break;
      }
      if (open_line + 2 > kHeaderLineLimit) {
        detail =
            fmt::format("a header line longer than {} bytes", kHeaderLineLimit);
        break;
      }
      if (late + rest.size() > limit) {
        detail = fmt::format("a request header longer than {} bytes", limit);
        break;
      }
      if (!Hold(c, head_bytes + rest.size())) co_return BodyRead::kGone;
      auto [rec, n] =
          co_await c.stream.async_read_some(buffer.prepare(65536), kTuple);
      buffer.commit(n);
      if (rec) co_return BodyRead::kGone;
    }
  }
  if (detail.empty()) co_return BodyRead::kDone;
  LogTo(options_.header_log,
        fmt::format("http: request header too large from {}: {}", c.remote,
                    detail));
  co_return BodyRead::kHeadTooLarge;
}

asio::awaitable<std::optional<Server::Impl::Incoming>>
Server::Impl::ReadRequest(Connection& c, beast::flat_buffer& buffer) {
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.body_limit(options_.body_limit);
  const Exchange closing{false, 11, false};

  // The head is gathered here rather than by the parser, which takes CRLF
  // line ends only; the body stays the parser's to read, byte for byte.
  RequestHead gathered(options_.header_limit);
  const auto head_start = std::chrono::steady_clock::now();
  boost::system::error_code ec;
  bool probed = false;
  for (;;) {
    buffer.consume(gathered.Take(std::string_view(
        static_cast<const char*>(buffer.data().data()), buffer.size())));
    if (gathered.state() != RequestHead::State::kMore) break;
    if (!probed && !gathered.FirstLine().empty()) {
      // A request line that starts no request is refused at once: an
      // HTTP/0.9 client, for one, sends no more lines.
      probed = true;
      bhttp::request_parser<bhttp::empty_body> probe;
      probe.header_limit(std::numeric_limits<std::uint32_t>::max());
      const std::string_view line = gathered.FirstLine();
      probe.put(asio::buffer(line.data(), line.size()), ec);
      if (ec == bhttp::error::need_more) ec = {};
      if (ec) break;
    }
    // Stalled part way, past the grace, the connection is as good as idle.
    StartWaiting(c, head_start + options_.head_grace);
    auto [rec, n] = co_await c.stream.async_read_some(
        buffer.prepare(beast::read_size(buffer, 65536)), kTuple);
    buffer.commit(n);
    // The client left or the connection was closed: nothing to answer.
    if (!StopWaiting(c) || rec) co_return std::nullopt;
    if (!Hold(c, gathered.text().size() + buffer.size()))
      co_return std::nullopt;
  }
  std::string detail;  // why the head is too large
  if (gathered.state() == RequestHead::State::kLineTooLong) {
    detail =
        fmt::format("a header line longer than {} bytes", kHeaderLineLimit);
  } else if (gathered.state() == RequestHead::State::kBlockTooLarge) {
    detail = fmt::format("a request header longer than {} bytes",
                         options_.header_limit);
  } else if (!ec) {
    const std::string& text = gathered.text();
    parser.header_limit(static_cast<std::uint32_t>(
        std::max<std::size_t>(options_.header_limit, text.size())));
    try {
      parser.put(asio::buffer(text), ec);
    } catch (const std::length_error&) {
      // A field the message cannot hold, past the line limit's guard.
      ec = bhttp::error::header_limit;
    }
    if (!ec && !parser.is_header_done()) ec = bhttp::error::partial_message;
    if (ec == bhttp::error::header_limit) {
      detail = "a header field longer than the server keeps";
    }
  }
  if (!detail.empty()) {
    LogTo(options_.header_log,
          fmt::format("http: request header too large from {}: {}", c.remote,
                      detail));
    co_await Write(c, Refusal(431), closing);
    co_await Linger(c);
    co_return std::nullopt;
  }
  if (ec) {
    if (ec == bhttp::error::body_limit) {
      co_await Write(c, Refusal(413), closing);
      co_await Linger(c);
    } else if (ec == bhttp::error::bad_version &&
               NamesOtherVersion(gathered.FirstLine())) {
      co_await Write(c, Refusal(505), closing);
    } else {
      co_await Write(c, Refusal(400), closing);
    }
    co_return std::nullopt;
  }

  auto& head = parser.get();
  Exchange exchange;
  exchange.head = head.method_string() == "HEAD";
  exchange.version = head.version();
  exchange.keep_alive = parser.keep_alive();
  const std::string_view method = head.method_string();
  const auto hosts = head.count(bhttp::field::host);
  if (head.version() >= 11 && hosts == 0 && method != "CONNECT") {
    co_await Write(c, Refusal(400, "missing required Host header"), closing);
    co_return std::nullopt;
  }
  if (hosts > 1) {
    co_await Write(c, Refusal(400, "too many Host headers"), closing);
    co_return std::nullopt;
  }
  if (const int status = TransferCodingStatus(parser); status != 0) {
    co_await Write(
        c,
        Refusal(status, status == 501 ? "unsupported transfer encoding"
                                      : "malformed transfer encoding"),
        closing);
    co_return std::nullopt;
  }

  Request request;
  request.method = std::string(method);
  request.target = std::string(head.target());
  request.version = head.version();
  for (const auto& field : head) {
    request.headers.Add(std::string(field.name_string()),
                        std::string(field.value()));
  }
  request.remote_address = c.remote;
  auto target = ParseTarget(request.method, request.target);
  if (!target) {
    co_await Write(c, Refusal(400), closing);
    co_return std::nullopt;
  }
  request.path = std::move(target->path);
  request.raw_query = std::move(target->raw_query);
  request.host = !target->host.empty() ? std::move(target->host)
                                       : std::string(head[bhttp::field::host]);
  // The head is whole: a request that does not authenticate is answered
  // before any byte of its body is read, which then ends the connection.
  if (auto refusal = co_await Authenticate(c, request)) {
    (void)Hold(c, 0);
    Disarm(c);
    const bool unread = !parser.is_done();
    if (unread) exchange.keep_alive = false;
    co_return Incoming{std::move(request), exchange, std::move(refusal),
                       unread};
  }
  if (!parser.is_done()) {
    const auto expect = head[bhttp::field::expect];
    if (!expect.empty()) {
      if (!EqualsIgnoreCase(expect, "100-continue")) {
        Response refused;
        refused.status = 417;
        co_await Write(c, std::move(refused), closing);
        co_return std::nullopt;
      }
      if (head.version() >= 11) {
        static constexpr std::string_view kContinue =
            "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(
            c.stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
        (void)wn;
        if (wec) co_return std::nullopt;
      }
    }
    switch (co_await ReadBody(c, buffer, parser, gathered.text().size())) {
      case BodyRead::kDone:
        break;
      case BodyRead::kHeadTooLarge:
        co_await Write(c, Refusal(431), closing);
        co_await Linger(c);
        co_return std::nullopt;
      case BodyRead::kTooLarge:
        co_await Write(c, Refusal(413), closing);
        co_await Linger(c);
        co_return std::nullopt;
      case BodyRead::kMalformed:
        co_await Write(c, Refusal(400), closing);
        co_return std::nullopt;
      case BodyRead::kGone:
        co_return std::nullopt;
    }
  }
  // Nothing unfinished held any more (a pipelined request's first bytes
  // count once their own reading starts).
  (void)Hold(c, 0);
  // Read whole: the handler's time is not the client's.
  Disarm(c);
  co_return Incoming{std::move(request), exchange, std::nullopt, false};
}

asio::awaitable<Server::Impl::BlockingResult> Server::Impl::Dispatch(
    Connection& c, Request request) {
  BlockingResult result;
  if (request.method == "OPTIONS" && request.target == "*") {
    // "OPTIONS *" asks about the server, not a resource: answered here, no
    // route sees it.
    result.response = Response{};
  } else {
    ServeMux::Route route = mux_.Find(request);
    if (route.answer) {
      result.response = std::move(route.answer);
    } else if (route.dispatch == Dispatch::kInline) {
      result = Invoke(*route.handler, request);
    } else {
      GoneWatch watch(c.socket);
      request.client_gone = watch.token();
      BlockingResult refused;
      refused.response = PlainError("no thread left to run the handler", 503);
      // (Made outside the co_await expression: g++ 12 mishandles temporaries
      // there.)
      auto blocking = OnPool(
          [handler = route.handler, request = std::move(request)] {
            return Invoke(*handler, request);
          },
          std::move(refused));
      result = co_await std::move(blocking);
    }
  }
  co_return result;
}

namespace {

// As the ecosystem's exporters answer a request that does not authenticate:
// the challenge and no detail.
Response Unauthorized() {
  Response r;
  r.status = 401;
  r.headers.Set(std::string(webconfig::kChallengeHeader),
                std::string(webconfig::kChallengeValue));
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = "Unauthorized\n";
  return r;
}

}  // namespace

namespace {

// The most of a field a client chose that goes into a log line.
constexpr std::size_t kLoggedFieldBytes = 256;

// Failed checks are counted per client address: its port changes with every
// connection.
std::string ClientAddress(std::string_view remote) {
  const std::size_t colon = remote.rfind(':');
  return std::string(colon == std::string_view::npos ? remote
                                                     : remote.substr(0, colon));
}

std::size_t CredentialsDigest(
    const std::vector<std::string_view>& authorization) {
  std::size_t digest = 0;
  for (std::string_view value : authorization) {
    digest = digest * 31 + std::hash<std::string_view>{}(value);
  }
  return digest;
}

// After this many failed checks in a row, each within the window of the
// first, the address is backed off: credentials that already failed are
// refused unchecked, and other credentials are checked at most once per probe
// interval. So a guesser gets one bcrypt a second, while another scrape job of
// the same Prometheus with the right password is still let through to its
// check beside a misconfigured one.
constexpr int kFailuresBeforeBackOff = 5;
constexpr auto kFailureWindow = std::chrono::seconds(10);
constexpr auto kBackOff = std::chrono::seconds(10);
constexpr auto kProbeInterval = std::chrono::seconds(1);
// Failed credentials remembered per address; past it the oldest are forgotten.
constexpr std::size_t kFailedCredentialsKept = 64;
// Clients followed at most; past it new ones go without back-off (the
// bounded pool still holds them).
constexpr std::size_t kFailuresKept = 4096;

}  // namespace

bool Server::Impl::BackedOff(const std::string& client, std::size_t digest) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(failures_mu_);
  auto it = failures_.find(client);
  if (it == failures_.end() || it->second.until <= now) return false;
  Failures& f = it->second;
  if (std::find(f.failed.begin(), f.failed.end(), digest) != f.failed.end()) {
    return true;
  }
  if (now - f.last_probe < kProbeInterval) return true;
  f.last_probe = now;
  return false;
}

void Server::Impl::NoteCheck(const std::string& client, std::size_t digest,
                             bool ok) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(failures_mu_);
  if (ok) {
    failures_.erase(client);
    return;
  }
  if (!failures_.contains(client) && failures_.size() >= kFailuresKept) {
    std::erase_if(failures_, [&](const auto& entry) {
      return entry.second.until <= now &&
             entry.second.first + kFailureWindow <= now;
    });
    if (failures_.size() >= kFailuresKept) return;
  }
  Failures& f = failures_[client];
  if (std::find(f.failed.begin(), f.failed.end(), digest) == f.failed.end()) {
    if (f.failed.size() >= kFailedCredentialsKept) f.failed.pop_front();
    f.failed.push_back(digest);
  }
  if (f.count == 0 || f.first + kFailureWindow <= now) {
    f.count = 0;
    f.first = now;
  }
  if (++f.count >= kFailuresBeforeBackOff) {
    f.until = now + kBackOff;
    f.count = 0;
  }
}

asio::awaitable<std::optional<Response>> Server::Impl::Authenticate(
    Connection& c, const Request& request) {
  if (!c.protection) co_return std::nullopt;
  // The users in force now, not those of when the connection opened: a
  // kept-alive connection loses a changed or removed user's access at once.
  std::shared_ptr<webconfig::BasicAuth> auth = c.protection->auth;
  if (options_.web_config) {
    if (auto current = options_.web_config->Current()) auth = current->auth;
  }
  if (!auth) co_return std::nullopt;
  const std::vector<std::string_view> values =
      request.headers.Values("Authorization");
  std::optional<webconfig::AuthOutcome> outcome =
      auth->QuickAuthenticate(values);
  std::string_view why;
  const std::string client = ClientAddress(c.remote);
  const std::size_t digest = CredentialsDigest(values);
  if (!outcome && BackedOff(client, digest)) {
    // No bcrypt for a client that keeps failing: a flood of wrong passwords
    // costs the server almost nothing.
    outcome = webconfig::AuthOutcome{webconfig::AuthResult::kWrongPassword, {}};
    if (auto credentials = webconfig::ParseBasicAuthorization(values.front())) {
      outcome->user = std::move(credentials->user);
    }
    why = "too many failed password checks, not checked";
  } else if (!outcome) {
    // An uncached bcrypt costs tens of milliseconds of CPU: never on an I/O
    // thread, and never on the handlers' threads.
    auto checked = OnPool(
        [auth, values = std::vector<std::string>(
                   values.begin(),
                   values.end())]() -> std::optional<webconfig::AuthOutcome> {
          const std::vector<std::string_view> views(values.begin(),
                                                    values.end());
          return auth->Authenticate(views);
        },
        std::optional<webconfig::AuthOutcome>(), true);
    outcome = co_await std::move(checked);
    if (!outcome) {
      LogTo(options_.auth_log,
            fmt::format("http: request from {} refused: too many password "
                        "checks waiting",
                        c.remote));
      co_return PlainError("too many password checks waiting", 503);
    }
    NoteCheck(client, digest, outcome->ok());
  }
  if (outcome->ok()) co_return std::nullopt;
  if (why.empty()) why = webconfig::AuthResultName(outcome->result);
  LogTo(options_.auth_log,
        fmt::format("http: unauthorized request from {} for user {}: {}",
                    c.remote, Quote(CutText(outcome->user, kLoggedFieldBytes)),
                    why));
  co_return Unauthorized();
}

asio::awaitable<bool> Server::Impl::ServeOne(Connection& c,
                                             beast::flat_buffer& buffer) {
  std::optional<Incoming> incoming = co_await ReadRequest(c, buffer);
  if (!incoming) co_return false;
  // Authentication came first on every route (in ReadRequest, before any
  // body byte), so that a request that does not authenticate takes neither
  // an in-flight slot nor a rate limit token.
  if (incoming->refusal) {
    const bool kept =
        co_await Write(c, std::move(*incoming->refusal), incoming->exchange);
    if (incoming->body_unread) co_await Linger(c);
    co_return kept;
  }
  BlockingResult result = co_await Dispatch(c, std::move(incoming->request));
  if (!result.response) {
    // A handler that failed leaves no answer to trust: say why in the log
    // and drop the connection, so the client sees a failure, not a 200.
    Log(fmt::format("http: panic serving {}: {}", c.remote, result.panic));
    co_return false;
  }
  co_return co_await Write(c, std::move(*result.response), incoming->exchange);
}

namespace {

std::string HttpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A field value may not end the header early: line breaks become blanks, so
// no value can inject a header field or a body.
std::string SanitizeFieldValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

bool HasToken(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
      item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
      item.remove_suffix(1);
    if (EqualsIgnoreCase(item, token)) return true;
    start = end + 1;
  }
  return false;
}

bool BodyAllowed(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

}  // namespace

bool Server::Impl::Head(const Connection& c, const Response& response,
                        bhttp::response_header<>& res) const {
  if (response.status < 100 || response.status > 999) {
    Log(fmt::format("http: panic serving {}: invalid status code {}", c.remote,
                    response.status));
    return false;
  }
  res.version(11);
  res.result(static_cast<unsigned>(response.status));
  if (const auto text = StatusText(response.status); !text.empty()) {
    res.reason(text);
  } else {
    res.reason(fmt::format("status code {}", response.status));
  }
  for (const auto& [name, value] : response.headers.Fields()) {
    if (!IsValidFieldName(name) || EqualsIgnoreCase(name, "Content-Length") ||
        EqualsIgnoreCase(name, "Transfer-Encoding") ||
        EqualsIgnoreCase(name, "Connection")) {
      continue;
    }
    res.insert(name, SanitizeFieldValue(value));
  }
  if (c.protection) {
    // The operator's headers go on every answer; the names the server
    // controls were refused when the file was read.
    for (const auto& [name, value] : c.protection->Headers()) {
      res.set(name, SanitizeFieldValue(value));
    }
  }
  if (!response.headers.Has("Date"))
    res.insert(bhttp::field::date, HttpDate(std::time(nullptr)));
  return true;
}

bool Server::Impl::KeepAlive(const Response& response,
                             const Exchange& exchange) const {
  if (!exchange.keep_alive || shutting_down_.load()) return false;
  auto connection = response.headers.Get("Connection");
  return !(connection && HasToken(*connection, "close"));
}

asio::awaitable<bool> Server::Impl::Write(Connection& c, Response response,
                                          const Exchange& exchange) {
  if (response.stream && BodyAllowed(response.status) && !exchange.head) {
    co_return co_await WriteStreamed(c, std::move(response), exchange);
  }
  bhttp::response<bhttp::string_body> res;
  if (!Head(c, response, res)) co_return false;
  bool keep_alive = KeepAlive(response, exchange);
  if (BodyAllowed(response.status)) {
    res.insert(bhttp::field::content_length,
               std::to_string(response.body.size()));
    if (!exchange.head) res.body() = std::move(response.body);
  }
  if (exchange.version >= 11) {
    if (!keep_alive) res.insert(bhttp::field::connection, "close");
  } else if (keep_alive) {
    res.insert(bhttp::field::connection, "keep-alive");
  }

  Arm(c, options_.write_timeout);
  auto [ec, n] = co_await bhttp::async_write(c.stream, res, kTuple);
  (void)n;
  Disarm(c);
  co_return !ec && keep_alive;
}

}  // namespace quorvane::http
