#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "http/server_impl.h"

namespace quorvane::http {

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

}  // namespace

Failure ServerFailure(ServerError e) {
  std::error_code code = make_error_code(e);
  return Failure(code.message(), code);
}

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
