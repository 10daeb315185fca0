/*
 * Opens the server's TCP listener and accepts connections until a shutdown or a fatal error.
 * ListenAndServe runs once on the caller's thread: it parses and resolves the address, lets Bind
 * create the acceptor, starts the I/O threads, spawns AcceptLoop on accept_strand_ and then blocks
 * on cv_. AcceptLoop sets up each accepted socket, asks MakeRoom whether it may stay, and hands it
 * to a Session on a strand of its own. mu_ guards the connection bookkeeping and accept_result_,
 * whose arrival wakes the caller.
 */
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/duration.h"
#include "common/failure.h"
#include "http/listen_address.h"
#include "http/open_files.h"
#include "http/server_impl.h"

namespace quorvane::http {

std::string FormatEndpoint(const tcp::endpoint& ep, bool any) {
  if (any) return fmt::format(":{}", ep.port());
  if (ep.address().is_v6())
    return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

namespace {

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
  // For a host name: the first IPv4 address, else the first one, since IPv4
  // is what most scrapers of a host name reach.
  const addrinfo* pick = found;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  tcp::endpoint ep;
  // The copy brings the address family along, so the endpoint becomes IPv4 or IPv6 as found. It
  // must come before freeaddrinfo, since pick points into that list.
  std::memcpy(ep.data(), pick->ai_addr, pick->ai_addrlen);
  // getaddrinfo was given no service, so the copied address has no port yet; setting it before the
  // copy would lose it.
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

}  // namespace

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
  // Without IPv6 in the kernel the first socket call fails. Only an empty host may then switch to
  // IPv4, as an explicit IPv6 address has no IPv4 meaning.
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
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail("setsockopt", err);
  }
  if (ep.address().is_v6() && ep.address().is_unspecified()) {
    // Dual stack: "[::]" and an empty host mean every address, IPv4 included.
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
  // Asks the system for the real address: with port 0 the number is only known after bind, and
  // port_ must hold it before on_listening runs.
  const tcp::endpoint local = acceptor_->local_endpoint(ec);
  port_.store(local.port());
  listener_text_ = FormatEndpoint(local);
  return {};
}

// Returns only once accepting has ended or could not begin, with kServerClosed after a shutdown.
// started_ is not set back on failure, so a call that fails to bind uses up the single permitted
// run.
Failure Server::Impl::ListenAndServe() {
  {
    std::lock_guard lock(mu_);
    if (shutting_down_.load()) return ServerFailure(ServerError::kServerClosed);
    if (started_) return Failure("http: ListenAndServe called twice");
    started_ = true;
  }
  // A failure only leaves the limit as it was: not worth refusing to serve.
  (void)RaiseOpenFileLimit();
  max_connections_ =
      ConnectionCap(options_.max_connections, OpenFileSoftLimit());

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
  // A shutdown may have come during the lookup, the bind or the callback, when mu_ was free.
  // Checking again under the lock that also covers listening_ avoids starting threads for a server
  // already stopped.
  if (shutting_down_.load()) {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    return ServerFailure(ServerError::kServerClosed);
  }
  listening_ = true;
  // Keeps ioc_ from running out of work, which would let its run calls return while no operation
  // is pending.
  work_.emplace(ioc_.get_executor());
  const int threads = options_.io_threads > 0 ? options_.io_threads : 1;
  for (int i = 0; i < threads; ++i)
    io_threads_.emplace_back([this] { RunIo(); });
  // The handler matters only when AcceptLoop throws: a normal end has already set accept_result_.
  // Without it an exception would leave the caller waiting on cv_ for good.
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
  // Waiting releases mu_, which AcceptLoop, MakeRoom and the handler above need to take.
  cv_.wait(lock, [&] { return accept_done_; });
  return *accept_result_;
}

// Decides under mu_, but logs and closes after releasing it. True means the incoming connection
// may stay, false that the cap is reached and no waiting connection could be given up.
bool Server::Impl::MakeRoom(std::string_view incoming) {
  std::shared_ptr<Connection> oldest;
  std::uint64_t open = 0;
  {
    std::lock_guard lock(mu_);
    // Evicting does not erase from connections_ here, so evicted ones are subtracted: 100 entries
    // with 1 evicted count as 99, and a cap of 100 still has room. The subtraction is unsigned, so
    // evicted_ must never exceed the size.
    open = connections_.size() - evicted_;
    if (open < max_connections_) return true;
    // The longest waiting whose grace, if any, is over.
    const auto now = std::chrono::steady_clock::now();
    Connection* chosen = waiting_front_;
    while (chosen != nullptr && chosen->evictable_at > now)
      chosen = chosen->waiting_next;
    if (chosen != nullptr) {
      Connection& c = *chosen;
      // Leaving the waiting list at once keeps a second call from choosing the same connection.
      Unlink(c);
      c.evicted = true;
      ++evicted_;
      oldest = c.shared_from_this();
    }
  }
  if (!oldest) {
    if (options_.connection_log) {
      options_.connection_log(fmt::format(
          "http: closed new connection from {}: {} connections open, none "
          "idle (max_connections {})",
          incoming, open, max_connections_));
    }
    return false;
  }
  if (options_.connection_log) {
    options_.connection_log(
        fmt::format("http: closed idle connection from {} to make room for {} "
                    "(max_connections {})",
                    oldest->remote, incoming, max_connections_));
  }
  // The socket is used on its own strand, so the close is posted there rather than done from the
  // accept strand; the captured pointer keeps the connection alive until then. True is returned
  // without waiting for it, so descriptors can briefly exceed the cap.
  asio::post(oldest->socket.get_executor(), [oldest] {
    boost::system::error_code ignored;
    oldest->socket.close(ignored);
  });
  return true;
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  using std::chrono::milliseconds;
  milliseconds delay{0};
  std::optional<Failure> failure;
  const tcp protocol = acceptor_->local_endpoint().protocol();
  for (;;) {
    auto [ec] =
        co_await acceptor_->async_wait(tcp::acceptor::wait_read, kTuple);
    // Tested before ec: closing the acceptor makes the wait fail too, and that must end as a
    // normal shutdown, not as an accept error.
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
      // The client may be gone between the wait and accept4; the listener is non-blocking, so the
      // call then returns an error instead of holding up the I/O thread.
      if (err == EWOULDBLOCK || IsPendingConnectionError(err)) continue;
      if (IsResourceShortage(err)) {
        // Successive shortages wait 5, 10, 20 ms and so on up to 640, then 1000 ms each; the next
        // accepted connection sets the delay back to 0.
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

    // A strand per connection keeps its handlers from running at the same time, although several
    // threads may run ioc_.
    Socket socket(asio::make_strand(ioc_));
    boost::system::error_code aec;
    socket.assign(protocol, fd, aec);
    if (aec) {
      ::close(fd);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    if (options_.web_config) conn->protection = options_.web_config->Current();
    if (auto remote = conn->socket.remote_endpoint(aec); !aec)
      conn->remote = FormatEndpoint(remote);
    if (!MakeRoom(conn->remote)) {
      // Every connection is busy: this one waits for nothing, and the
      // descriptors stay for those at work.
      conn->socket.close(aec);
      continue;
    }
    // Taken before conn is moved: the order in which co_spawn's arguments are evaluated is not
    // fixed.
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

}  // namespace quorvane::http
