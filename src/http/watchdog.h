#pragma once
// A connection's watchdog, armed by the session for each phase it limits
// (reading a request, waiting for the next one, writing an answer). Internal
// to the http module; used on the connection's strand only.

#include <chrono>
#include <memory>

#include "http/server_impl.h"

namespace quorvane::http {

// Closes the connection unless the next Arm or Disarm comes first, so a client
// that sends or takes nothing for `limit` loses its connection and whatever
// waits on it ends with an error. Zero: no limit. On the connection's strand.
inline void Arm(Connection& c, std::chrono::nanoseconds limit) {
  const std::uint64_t watch = ++c.watch;
  if (limit.count() <= 0) {
    c.watchdog.cancel();
    return;
  }
  c.watchdog.expires_after(limit);
  c.watchdog.async_wait([weak = std::weak_ptr<Connection>(c.shared_from_this()),
                         watch](const boost::system::error_code& ec) {
    auto conn = weak.lock();
    if (ec || !conn || conn->watch != watch) return;
    boost::system::error_code ignored;
    conn->socket.close(ignored);
  });
}

inline void Disarm(Connection& c) {
  ++c.watch;
  c.watchdog.cancel();
}

}  // namespace quorvane::http
