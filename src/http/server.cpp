#include "http/server.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/duration.h"
#include "http/blocking_pool.h"
#include "http/body_pipe.h"
#include "http/listen_address.h"
#include "http/open_files.h"
#include "http/target.h"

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

namespace {

class ServerErrorCategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorvane.http"; }
  std::string message(int value) const override {
    switch (static_cast<ServerError>(value)) {
      case ServerError::kServerClosed:
        return "http: Server closed";
      case ServerError::kDeadlineExceeded:
        return "context deadline exceeded";
    }
    return "unknown server error";
  }
};

Failure ServerFailure(ServerError e) {
  std::error_code code = make_error_code(e);
  return Failure(code.message(), code);
}

// Go's TCPAddr.String(): "ip:port", "[ip6]:port", ":port" for no address.
std::string FormatEndpoint(const tcp::endpoint& ep, bool any = false) {
  if (any) return fmt::format(":{}", ep.port());
  if (ep.address().is_v6())
    return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

struct ResolvedAddress {
  tcp::endpoint endpoint;
  bool any = false;  // no host given: every interface, IPv6 and IPv4
};

Result<ResolvedAddress> Resolve(const ListenAddress& address) {
  const auto port = static_cast<unsigned short>(address.port);
  if (address.host.empty()) {
    return ResolvedAddress{tcp::endpoint(tcp::v6(), port), true};
  }
  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(address.host, ec);
  if (!ec) return ResolvedAddress{tcp::endpoint(literal, port), false};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(address.host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    std::string why =
        rc == EAI_NONAME || rc == EAI_NODATA || found == nullptr
            ? "no such host"
            : (rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc));
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z')
      why[0] = static_cast<char>(why[0] + 32);
    return Failure("lookup " + address.host + ": " + why);
  }
  // As Go does for a host name: the first IPv4 address, else the first one.
  const addrinfo* pick = found;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  tcp::endpoint ep;
  std::memcpy(ep.data(), pick->ai_addr, pick->ai_addrlen);
  ep.port(port);
  ::freeaddrinfo(found);
  return ResolvedAddress{ep, false};
}

// Errors of accept4 that say the process or system is short of something:
// waiting helps, retrying at once would spin.
bool IsResourceShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Errors of the pending connection rather than of the listener (accept(2)
// says to retry them like EAGAIN).
bool IsPendingConnectionError(int err) {
  switch (err) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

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

// A field value may not end the header early: Go turns line breaks into blanks.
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

bool IsRequestParseError(const boost::system::error_code& ec) {
  if (ec.category() !=
      bhttp::make_error_code(bhttp::error::bad_target).category())
    return false;
  return ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message && ec != bhttp::error::short_read;
}

// The parser takes only HTTP/1.0 and 1.1; a request line that names another
// version in good form ("HTTP/2.0") is answered 505, as net/http does.
bool NamesOtherVersion(const beast::flat_buffer& buffer) {
  const std::string_view data(static_cast<const char*>(buffer.data().data()),
                              buffer.size());
  const std::string_view line = data.substr(0, data.find_first_of("\r\n"));
  if (line.size() < 9) return false;
  const std::string_view version = line.substr(line.size() - 9);
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  return version[0] == ' ' && version.substr(1, 5) == "HTTP/" &&
         digit(version[6]) && version[7] == '.' && digit(version[8]);
}

// What the answer depends on besides the handler's Response.
struct Exchange {
  bool head = false;
  unsigned version = 11;
  bool keep_alive = true;
};

// Answers to requests that cannot be read: a short text, then the connection
// closes (as net/http writes them).
Response Refusal(int status, std::string_view detail = {}) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = fmt::format("{} {}", status, StatusText(status));
  if (!detail.empty()) r.body += fmt::format(": {}", detail);
  return r;
}

}  // namespace

const std::error_category& ServerErrorCategory() {
  // Never destroyed, so failures made at any time stay printable.
  static const auto* const category = new ServerErrorCategoryImpl();
  return *category;
}

std::error_code make_error_code(ServerError e) {
  return {static_cast<int>(e), ServerErrorCategory()};
}

bool IsServerClosed(const Failure& f) {
  return f.Code() == ServerError::kServerClosed;
}
bool IsDeadlineExceeded(const Failure& f) {
  return f.Code() == ServerError::kDeadlineExceeded;
}

// One accepted connection. Touched only on its strand, except that Shutdown
// posts a close to that strand.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(Socket s) : socket(std::move(s)) {}
  Socket socket;
  std::string remote;
  bool idle = true;  // waiting for the first byte of a request
};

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
  // What a pool thread needs to run one kBlocking handler. Members die in
  // reverse order: the executor before the server state that owns its context.
  struct BlockingCall {
    std::shared_ptr<Impl> self;
    asio::any_io_executor executor;
    const Handler* handler = nullptr;
    Request request;
  };
  // Starts a kBlocking handler on a pool thread; its result comes back through
  // the connection's executor, so the coroutine resumes on its own strand. The
  // call holds the server state alive while the handler runs, even when the
  // Server is destroyed meanwhile.
  struct InitiateBlocking {
    std::shared_ptr<BlockingCall> call;

    template <class Completion>
    void operator()(Completion&& completion) {
      auto done = std::make_shared<std::decay_t<Completion>>(
          std::forward<Completion>(completion));
      const asio::any_io_executor executor = call->executor;
      detail::BlockingPool::Job job = [call = std::move(call), done]() mutable {
        BlockingResult result =
            call->self->Invoke(*call->handler, call->request);
        asio::post(call->executor, [done, r = std::move(result)]() mutable {
          (*done)(std::move(r));
        });
        // The completion first (parked in the I/O queue by now), the server
        // last.
        done.reset();
        call.reset();
      };
      if (!detail::BlockingPool::Shared().Submit(std::move(job))) {
        BlockingResult none;
        none.response = PlainError("no thread left to run the handler", 503);
        asio::post(executor, [done, r = std::move(none)]() mutable {
          (*done)(std::move(r));
        });
      }
    }
  };

  static asio::awaitable<BlockingResult> StartBlocking(
      std::shared_ptr<BlockingCall> call) {
    return asio::async_initiate<decltype(asio::use_awaitable),
                                void(BlockingResult)>(
        InitiateBlocking{std::move(call)}, asio::use_awaitable);
  }

  void Register(Connection* c) {
    std::lock_guard lock(mu_);
    connections_.insert(c);
  }
  void Unregister(Connection* c) {
    std::lock_guard lock(mu_);
    connections_.erase(c);
    cv_.notify_all();
  }

  void Log(std::string_view line) const {
    if (options_.error_log) {
      options_.error_log(line);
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
  asio::awaitable<bool> ServeOne(Connection& c, beast::flat_buffer& buffer);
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
  // The status line and header fields of an answer, without any framing
  // field. False (logged) for a status no client could read.
  template <class Body>
  bool Head(const Connection& c, const Response& response,
            bhttp::response<Body>& res) const;
  asio::awaitable<void> Linger(Connection& c);
  BlockingResult Invoke(const Handler& handler, const Request& request) const;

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

Server::Impl::BlockingResult Server::Impl::Invoke(
    const Handler& handler, const Request& request) const {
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

Result<void> Server::Impl::Bind(const ResolvedAddress& address,
                                std::string_view shown) {
  auto fail = [&](std::string_view op, int err) {
    return Failure(
        fmt::format("listen tcp {}: {}: {}", shown, op, ErrnoText(err)),
        std::error_code(err, std::generic_category()));
  };
  tcp::endpoint ep = address.endpoint;
  // Our own socket call, so the listener is close-on-exec from the start:
  // child processes must not keep the port.
  int fd = ::socket(ep.protocol().family(),
                    SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0 && address.any &&
      (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    ep = tcp::endpoint(tcp::v4(), ep.port());
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                  IPPROTO_TCP);
  }
  if (fd < 0) return fail("socket", errno);
  const int on = 1;
  const int off = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("setsockopt", err);
  }
  if (ep.address().is_v6() && ep.address().is_unspecified()) {
    // Dual stack, as Go listens on "[::]" and on an empty host.
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  boost::system::error_code ec;
  acceptor_.emplace(accept_strand_);
  acceptor_->assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    acceptor_.reset();
    return fail("listen", ec.value());
  }
  const tcp::endpoint local = acceptor_->local_endpoint(ec);
  port_.store(local.port());
  listener_text_ = FormatEndpoint(local);
  return {};
}

void Server::Impl::RunIo() {
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      Log(fmt::format("http: I/O thread: {}", e.what()));
    }
  }
}

Failure Server::Impl::ListenAndServe() {
  {
    std::lock_guard lock(mu_);
    if (shutting_down_.load()) return ServerFailure(ServerError::kServerClosed);
    if (started_) return Failure("http: ListenAndServe called twice");
    started_ = true;
  }
  (void)RaiseOpenFileLimit();  // as Go: a failure leaves the limit as it was

  auto split = SplitListenAddress(address_.empty() ? ":http" : address_);
  if (!split) return split.error().Wrap("listen tcp");
  auto resolved = Resolve(*split);
  if (!resolved) return resolved.error().Wrap("listen tcp");
  if (auto bound =
          Bind(*resolved, FormatEndpoint(resolved->endpoint, resolved->any));
      !bound) {
    return bound.error();
  }
  if (options_.on_listening) options_.on_listening(port_.load());

  std::unique_lock lock(mu_);
  if (shutting_down_.load()) {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    return ServerFailure(ServerError::kServerClosed);
  }
  listening_ = true;
  work_.emplace(ioc_.get_executor());
  const int threads = options_.io_threads > 0 ? options_.io_threads : 1;
  for (int i = 0; i < threads; ++i)
    io_threads_.emplace_back([this] { RunIo(); });
  asio::co_spawn(accept_strand_, AcceptLoop(), [this](std::exception_ptr e) {
    if (!e) return;
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    std::lock_guard guard(mu_);
    accept_done_ = true;
    accept_result_ = Failure("http: accept loop: " + what);
    cv_.notify_all();
  });
  cv_.wait(lock, [&] { return accept_done_; });
  return *accept_result_;
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  using std::chrono::milliseconds;
  milliseconds delay{0};
  std::optional<Failure> failure;
  const tcp protocol = acceptor_->local_endpoint().protocol();
  for (;;) {
    auto [ec] =
        co_await acceptor_->async_wait(tcp::acceptor::wait_read, kTuple);
    if (shutting_down_.load() || !acceptor_->is_open()) break;
    if (ec) {
      failure = Failure(
          fmt::format("accept tcp {}: {}", listener_text_, ec.message()));
      break;
    }
    // accept4 rather than Asio's accept: the socket is close-on-exec at once.
    const int fd = ::accept4(acceptor_->native_handle(), nullptr, nullptr,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EWOULDBLOCK || IsPendingConnectionError(err)) continue;
      if (IsResourceShortage(err)) {
        delay = delay.count() == 0 ? milliseconds(5)
                                   : std::min(delay * 2, milliseconds(1000));
        Log(fmt::format(
            "http: Accept error: accept tcp {}: accept4: {}; retrying in {}",
            listener_text_, ErrnoText(err), FormatDuration(delay)));
        backoff_.expires_after(delay);
        co_await backoff_.async_wait(kTuple);
        continue;
      }
      failure = Failure(fmt::format("accept tcp {}: accept4: {}",
                                    listener_text_, ErrnoText(err)),
                        std::error_code(err, std::generic_category()));
      break;
    }
    delay = milliseconds(0);
    const int on = 1;
    const int keep_secs = 15;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keep_secs,
                       sizeof keep_secs);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keep_secs,
                       sizeof keep_secs);

    Socket socket(asio::make_strand(ioc_));
    boost::system::error_code aec;
    socket.assign(protocol, fd, aec);
    if (aec) {
      ::close(fd);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    if (auto remote = conn->socket.remote_endpoint(aec); !aec)
      conn->remote = FormatEndpoint(remote);
    auto executor = conn->socket.get_executor();
    asio::co_spawn(executor, Session(Registration(this, std::move(conn))),
                   [this](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       Log(fmt::format("http: connection: {}", ex.what()));
                     } catch (...) {
                       Log("http: connection: unknown exception");
                     }
                   });
  }
  boost::system::error_code ignored;
  acceptor_->close(ignored);
  std::lock_guard lock(mu_);
  accept_done_ = true;
  accept_result_ =
      failure ? *failure : ServerFailure(ServerError::kServerClosed);
  cv_.notify_all();
}

asio::awaitable<void> Server::Impl::Session(Registration reg) {
  Connection& c = reg.conn();
  beast::flat_buffer buffer;
  for (;;) {
    if (buffer.size() == 0) {
      // Idle: no buffer held and no read pending, just readiness.
      buffer.shrink_to_fit();
      c.idle = true;
      if (shutting_down_.load()) break;
      auto [ec] = co_await c.socket.async_wait(tcp::socket::wait_read, kTuple);
      c.idle = false;
      if (ec) break;
    }
    if (!co_await ServeOne(c, buffer)) break;
    if (shutting_down_.load()) break;
  }
  boost::system::error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  c.socket.close(ignored);
}

asio::awaitable<void> Server::Impl::Linger(Connection& c) {
  // Unread request bytes would make close() send a reset that can destroy the
  // answer before the client reads it; give the client a moment, as Go does.
  boost::system::error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>,
                             Strand>
      timer(c.socket.get_executor(), std::chrono::milliseconds(500));
  co_await timer.async_wait(kTuple);
}

asio::awaitable<bool> Server::Impl::ServeOne(Connection& c,
                                             beast::flat_buffer& buffer) {
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(options_.header_limit);
  parser.body_limit(options_.body_limit);
  const Exchange closing{false, 11, false};

  auto [ec, n] =
      co_await bhttp::async_read_header(c.socket, buffer, parser, kTuple);
  (void)n;
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      co_await Write(c, Refusal(431), closing);
      co_await Linger(c);
    } else if (ec == bhttp::error::body_limit) {
      co_await Write(c, Refusal(413), closing);
      co_await Linger(c);
    } else if (ec == bhttp::error::bad_version && NamesOtherVersion(buffer)) {
      co_await Write(c, Refusal(505), closing);
    } else if (IsRequestParseError(ec)) {
      co_await Write(c, Refusal(400), closing);
    }
    co_return false;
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
    co_return false;
  }
  if (hosts > 1) {
    co_await Write(c, Refusal(400, "too many Host headers"), closing);
    co_return false;
  }

  if (!parser.is_done()) {
    const auto expect = head[bhttp::field::expect];
    if (!expect.empty()) {
      if (!EqualsIgnoreCase(expect, "100-continue")) {
        Response refused;
        refused.status = 417;
        co_await Write(c, std::move(refused), closing);
        co_return false;
      }
      if (head.version() >= 11) {
        static constexpr std::string_view kContinue =
            "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(
            c.socket, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
        (void)wn;
        if (wec) co_return false;
      }
    }
    // The body is read and thrown away through a small window.
    char sink[4096];
    while (!parser.is_done()) {
      parser.get().body().data = sink;
      parser.get().body().size = sizeof sink;
      auto [bec, bn] =
          co_await bhttp::async_read(c.socket, buffer, parser, kTuple);
      (void)bn;
      if (!bec || bec == bhttp::error::need_buffer) continue;
      if (bec == bhttp::error::body_limit) {
        co_await Write(c, Refusal(413), closing);
        co_await Linger(c);
      } else if (IsRequestParseError(bec)) {
        co_await Write(c, Refusal(400), closing);
      }
      co_return false;
    }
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
    co_return false;
  }
  request.path = std::move(target->path);
  request.raw_query = std::move(target->raw_query);
  request.host = !target->host.empty() ? std::move(target->host)
                                       : std::string(head[bhttp::field::host]);

  BlockingResult result;
  if (request.method == "OPTIONS" && request.target == "*") {
    // As Go: the server itself answers "OPTIONS *", no route sees it.
    result.response = Response{};
  } else {
    ServeMux::Route route = mux_.Find(request);
    if (route.answer) {
      result.response = std::move(route.answer);
    } else if (route.dispatch == Dispatch::kInline) {
      result = Invoke(*route.handler, request);
    } else {
      auto call = std::make_shared<BlockingCall>();
      call->self = shared_from_this();
      call->executor = co_await asio::this_coro::executor;
      call->handler = route.handler;
      GoneWatch watch(c.socket);
      request.client_gone = watch.token();
      call->request = std::move(request);
      // The call moves on into the pool's job: nothing in this frame may keep
      // the server state alive, or a frame parked in a stopped I/O queue would
      // keep it for ever. (Made outside the co_await expression: g++ 12
      // mishandles aggregate temporaries there.)
      auto blocking = StartBlocking(std::move(call));
      result = co_await std::move(blocking);
    }
  }
  if (!result.response) {
    // As net/http does with a handler that panics: say why, drop the
    // connection.
    Log(fmt::format("http: panic serving {}: {}", c.remote, result.panic));
    co_return false;
  }
  co_return co_await Write(c, std::move(*result.response), exchange);
}

template <class Body>
bool Server::Impl::Head(const Connection& c, const Response& response,
                        bhttp::response<Body>& res) const {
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
  if (!response.headers.Has("Date"))
    res.insert(bhttp::field::date, HttpDate(std::time(nullptr)));
  return true;
}

asio::awaitable<bool> Server::Impl::Write(Connection& c, Response response,
                                          const Exchange& exchange) {
  if (response.stream && BodyAllowed(response.status) && !exchange.head) {
    co_return co_await WriteStreamed(c, std::move(response), exchange);
  }
  bhttp::response<bhttp::string_body> res;
  if (!Head(c, response, res)) co_return false;
  bool keep_alive = exchange.keep_alive && !shutting_down_.load();
  if (auto connection = response.headers.Get("Connection");
      connection && HasToken(*connection, "close")) {
    keep_alive = false;
  }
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

  auto [ec, n] = co_await bhttp::async_write(c.socket, res, kTuple);
  (void)n;
  co_return !ec && keep_alive;
}

namespace {

asio::awaitable<std::optional<std::string>> NextChunk(detail::BodyPipe& pipe) {
  auto initiate = [&pipe](auto&& completion) {
    // The pipe keeps a copyable callback; the awaitable's handler moves only.
    auto done = std::make_shared<std::decay_t<decltype(completion)>>(
        std::forward<decltype(completion)>(completion));
    pipe.Next([done](std::optional<std::string> chunk) {
      (*done)(std::move(chunk));
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable),
                              void(std::optional<std::string>)>(
      std::move(initiate), asio::use_awaitable);
}

asio::awaitable<bool> SendBodyPart(Socket& socket, std::string_view data,
                                   bool chunked) {
  if (data.empty()) co_return true;  // an empty chunk would end the body
  if (chunked) {
    auto [ec, n] = co_await asio::async_write(
        socket, bhttp::make_chunk(asio::buffer(data)), kTuple);
    co_return !ec;
  }
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), kTuple);
  co_return !ec;
}

// Up to this much a streamed answer is held and sent whole, with a
// Content-Length, as clients of small answers are used to.
constexpr std::size_t kWholeBodyLimit = 1024 * 1024;

}  // namespace

asio::awaitable<bool> Server::Impl::WriteStreamed(Connection& c,
                                                  Response response,
                                                  const Exchange& exchange) {
  auto pipe = std::make_shared<detail::BodyPipe>(c.socket.get_executor());
  StreamListing listing(this, pipe);
  auto call = std::make_shared<StreamCall>(
      StreamCall{shared_from_this(), pipe, std::move(response.stream)});
  response.stream = nullptr;
  detail::BlockingPool::Job job = [call]() mutable {
    {
      detail::PipeWriter writer(*call->pipe);
      bool complete = false;
      try {
        complete = call->produce(writer);
      } catch (...) {
        complete = false;
      }
      if (!writer.Flush()) complete = false;
      call->pipe->Close(complete);
    }
    // Here, in order, and not whenever the pool drops the job.
    call.reset();
  };
  call.reset();
  if (!detail::BlockingPool::Shared().Submit(std::move(job))) {
    co_return co_await Write(
        c, PlainError("no thread left to run the handler", 503), exchange);
  }

  std::string first;
  std::optional<std::string> chunk;
  // One byte past the limit decides: a body of exactly the limit still goes
  // whole.
  while (first.size() <= kWholeBodyLimit) {
    chunk = co_await NextChunk(*pipe);
    if (!chunk) break;
    if (first.empty()) {
      first = std::move(*chunk);
    } else {
      first += *chunk;
    }
  }
  if (!chunk && pipe->Complete()) {
    response.body = std::move(first);
    co_return co_await Write(c, std::move(response), exchange);
  }

  // Too large to hold, or cut short: framed by chunks, or for HTTP/1.0 by
  // the end of the connection.
  bhttp::response<bhttp::empty_body> res;
  if (!Head(c, response, res)) co_return false;
  const bool chunked = exchange.version >= 11;
  bool keep_alive = chunked && exchange.keep_alive && !shutting_down_.load();
  if (auto connection = response.headers.Get("Connection");
      connection && HasToken(*connection, "close")) {
    keep_alive = false;
  }
  if (chunked) {
    res.chunked(true);
    if (!keep_alive) res.insert(bhttp::field::connection, "close");
  }
  bhttp::response_serializer<bhttp::empty_body> head(res);
  if (auto [ec, n] = co_await bhttp::async_write_header(c.socket, head, kTuple);
      ec) {
    co_return false;
  }
  if (!co_await SendBodyPart(c.socket, first, chunked)) co_return false;
  first = std::string();
  while (chunk) {
    chunk = co_await NextChunk(*pipe);
    if (chunk && !co_await SendBodyPart(c.socket, *chunk, chunked))
      co_return false;
  }
  // A body cut short must not look complete: no last chunk, and the
  // connection ends.
  if (!pipe->Complete()) co_return false;
  if (chunked) {
    auto [ec, n] =
        co_await asio::async_write(c.socket, bhttp::make_chunk_last(), kTuple);
    if (ec) co_return false;
  }
  co_return keep_alive;
}

Result<void> Server::Impl::Shutdown(
    std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Connection>> open;
  bool listening = false;
  {
    std::lock_guard lock(mu_);
    shutting_down_.store(true);
    listening = listening_;
    for (Connection* c : connections_) open.push_back(c->shared_from_this());
  }
  if (listening) {
    asio::post(accept_strand_, [this] {
      boost::system::error_code ignored;
      acceptor_->close(ignored);
      backoff_.cancel();
    });
  }
  for (auto& c : open) {
    asio::post(c->socket.get_executor(), [c] {
      if (!c->idle) return;  // its session closes it after the answer
      boost::system::error_code ignored;
      c->socket.close(ignored);
    });
  }
  open.clear();

  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    const bool done = cv_.wait_until(lock, deadline, [&] {
      return connections_.empty() && (!listening || accept_done_);
    });
    if (!done) return ServerFailure(ServerError::kDeadlineExceeded);
    threads = std::move(io_threads_);
  }
  work_.reset();
  ioc_.stop();
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  return {};
}

void Server::Impl::Abandon() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    shutting_down_.store(true);
    threads = std::move(io_threads_);
  }
  {
    // Producers waiting for room that no stopped connection will make.
    std::lock_guard lock(mu_);
    for (detail::BodyPipe* pipe : pipes_) pipe->Cancel();
  }
  work_.reset();
  ioc_.stop();
  bool on_io_thread = false;
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      on_io_thread = true;
      t.detach();
    } else {
      t.join();
    }
  }
  if (on_io_thread) return;
  // No I/O thread runs any more, so the sockets can be closed from here: the
  // clients learn at once, even while a blocking handler keeps this state
  // alive.
  boost::system::error_code ignored;
  if (acceptor_) acceptor_->close(ignored);
  std::lock_guard lock(mu_);
  for (Connection* c : connections_) c->socket.close(ignored);
}

Server::Server(std::string address, ServeMux mux, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(address), std::move(mux),
                                   std::move(options))) {}

Server::~Server() { impl_->Abandon(); }

const std::string& Server::Address() const { return impl_->Address(); }

Failure Server::ListenAndServe() { return impl_->ListenAndServe(); }

Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->Shutdown(deadline);
}

std::uint16_t Server::LocalPort() const { return impl_->LocalPort(); }

}  // namespace quorvane::http
