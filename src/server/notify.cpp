/*
 * Sends state messages to the service manager over a Unix datagram socket. TakeNotifySocket must
 * run first, before other threads start, because it changes the environment and fills the string
 * that NotifyServiceManager later reads without a lock. SendNotify does the work and reports
 * failures, which NotifyServiceManager turns into warnings so that they do not stop the caller.
 */
#include "server/notify.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "log/service_log.h"

namespace quorvane::server {
namespace {

// Written once before any thread starts, only read afterwards.
std::string& NotifySocket() {
  // Allocated and never freed, so threads still running at exit can read it.
  static auto* socket = new std::string;
  return *socket;
}

}  // namespace

void TakeNotifySocket() {
  if (const char* value = std::getenv("NOTIFY_SOCKET"); value != nullptr) {
    NotifySocket() = value;
    // Child processes started later, such as lvm, then do not inherit the address.
    unsetenv("NOTIFY_SOCKET");
  }
}

void NotifyServiceManager(std::string_view state) {
  if (auto r = SendNotify(NotifySocket(), state); r.has_error()) {
    log::Warn(fmt::format("notifying the service manager of {}: {}", state,
                          r.error().Text()));
  }
}

Result<void> SendNotify(std::string_view socket, std::string_view state) {
  // No address means no manager is listening, which counts as success.
  if (socket.empty()) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sd_notify(3): an absolute path, or "@" for the abstract namespace, where
  // the name is the bytes after a leading NUL, without a terminating one.
  const bool abstract = socket.front() == '@';
  if (!abstract && socket.front() != '/') {
    return Failure(fmt::format(
        "NOTIFY_SOCKET \"{}\" is neither a path nor an abstract name",
        std::string(socket)));
  }
  // Equality is refused too, since a path needs one more byte for its NUL.
  if (socket.size() >= sizeof(address.sun_path)) {
    return Failure(fmt::format("NOTIFY_SOCKET is longer than {} bytes",
                               sizeof(address.sun_path) - 1));
  }
  std::memcpy(address.sun_path, socket.data(), socket.size());
  // Counts the bytes in use, not the whole struct: for an abstract name, trailing zeros would
  // become part of the name. The leading "@" is counted because a NUL replaces it below.
  socklen_t length = offsetof(sockaddr_un, sun_path) + socket.size();
  if (abstract) {
    address.sun_path[0] = '\0';
  } else {
    ++length;  // the path's terminating NUL
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failure::FromErrno("socket", errno);
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (sent < 0)
    return Failure::FromErrno(fmt::format("sendto {}", socket), err);
  if (static_cast<std::size_t>(sent) != state.size()) {
    return Failure(fmt::format("sendto {}: {} of {} bytes sent", socket, sent,
                               state.size()));
  }
  return {};
}

}  // namespace quorvane::server
