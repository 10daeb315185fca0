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

bool IsRequestParseError(const boost::system::error_code& ec) {
  if (ec.category() !=
      bhttp::make_error_code(bhttp::error::bad_target).category())
    return false;
  return ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message && ec != bhttp::error::short_read;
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
asio::awaitable<T> Server::Impl::OnPool(Work work, T refused) {
  asio::any_io_executor own = co_await asio::this_coro::executor;
  auto call = std::make_shared<PoolCall<Work>>(
      PoolCall<Work>{shared_from_this(), std::move(own), std::move(work)});
  auto initiate = [call = std::move(call),
                   refused = std::move(refused)](auto&& completion) mutable {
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
    if (!detail::BlockingPool::Shared().Submit(std::move(job))) {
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
    auto [ec] = co_await c.stream.tls()->async_handshake(
        asio::ssl::stream_base::server, kTuple);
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

void Server::Impl::StartWaiting(Connection& c) {
  std::lock_guard lock(mu_);
  if (c.waiting || c.evicted) return;
  c.waiting = true;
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

asio::awaitable<std::optional<Server::Impl::Incoming>>
Server::Impl::ReadRequest(Connection& c, beast::flat_buffer& buffer) {
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.body_limit(options_.body_limit);
  const Exchange closing{false, 11, false};

  // The head is gathered here rather than by the parser, which takes CRLF
  // line ends only; the body stays the parser's to read, byte for byte.
  RequestHead gathered(options_.header_limit);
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
    auto [rec, n] = co_await c.stream.async_read_some(
        buffer.prepare(beast::read_size(buffer, 65536)), kTuple);
    buffer.commit(n);
    // The client left or the connection was closed: nothing to answer.
    if (rec) co_return std::nullopt;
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
    // The body is read and thrown away through a small window.
    char sink[4096];
    while (!parser.is_done()) {
      parser.get().body().data = sink;
      parser.get().body().size = sizeof sink;
      auto [bec, bn] =
          co_await bhttp::async_read(c.stream, buffer, parser, kTuple);
      (void)bn;
      if (!bec || bec == bhttp::error::need_buffer) continue;
      if (bec == bhttp::error::body_limit) {
        co_await Write(c, Refusal(413), closing);
        co_await Linger(c);
      } else if (IsRequestParseError(bec)) {
        co_await Write(c, Refusal(400), closing);
      }
      co_return std::nullopt;
    }
  }

  // Read whole: the handler's time is not the client's.
  Disarm(c);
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
  co_return Incoming{std::move(request), exchange};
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

asio::awaitable<bool> Server::Impl::Authenticate(Connection& c,
                                                 const Request& request) {
  if (!c.protection || !c.protection->auth) co_return true;
  const std::vector<std::string_view> values =
      request.headers.Values("Authorization");
  std::optional<webconfig::AuthOutcome> outcome =
      c.protection->auth->QuickAuthenticate(values);
  if (!outcome) {
    // An uncached bcrypt costs tens of milliseconds of CPU: never on an I/O
    // thread.
    // No thread to check on: refused, as any request that is not proven.
    auto checked = OnPool(
        [auth = c.protection->auth,
         values = std::vector<std::string>(values.begin(), values.end())] {
          const std::vector<std::string_view> views(values.begin(),
                                                    values.end());
          return auth->Authenticate(views);
        },
        webconfig::AuthOutcome{});
    outcome = co_await std::move(checked);
  }
  if (outcome->ok()) co_return true;
  LogTo(options_.auth_log,
        fmt::format("http: unauthorized request from {} for user {}: {}",
                    c.remote, Quote(outcome->user),
                    webconfig::AuthResultName(outcome->result)));
  co_return false;
}

asio::awaitable<bool> Server::Impl::ServeOne(Connection& c,
                                             beast::flat_buffer& buffer) {
  std::optional<Incoming> incoming = co_await ReadRequest(c, buffer);
  if (!incoming) co_return false;
  // Authentication comes first on every route, so that a request that does
  // not authenticate takes neither an in-flight slot nor a rate limit token.
  if (!co_await Authenticate(c, incoming->request)) {
    co_return co_await Write(c, Unauthorized(), incoming->exchange);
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
