/*
 * Checks the sending side of systemd readiness messages against a real Unix datagram socket.
 * Listener binds a path or an abstract name and hands back what arrived, so a test can tell a
 * message that was delivered from one that went to a different address. The listener has to be
 * bound before SendNotify runs, because a datagram to an address without a socket is an error and
 * is not queued for later.
 */
#include "server/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace quorvane::server {
namespace {

// A datagram socket standing in for systemd's notification socket.
class Listener {
 public:
  // `name` starting with "@" binds in the abstract namespace.
  explicit Listener(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    // An abstract name has no terminator: its bytes are counted by this length, so one byte more
    // would bind a different name.
    socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
    if (name.front() == '@') {
      address.sun_path[0] = '\0';
    } else {
      ::unlink(name.c_str());
      // A path also counts its closing NUL, which the zeroed address already holds.
      ++length;
    }
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    timeval wait{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Listener() {
    ::close(fd_);
    if (name_.front() != '@') ::unlink(name_.c_str());
  }
  bool bound() const { return bound_; }
  // The next datagram, or "<none>" after 5 s.
  std::string Receive() {
    char buffer[512];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? "<none>" : std::string(buffer, static_cast<std::size_t>(n));
  }
  // True when a datagram is waiting.
  bool Pending() {
    // Peeking leaves the datagram queued, and one byte of room is enough to learn that it is
    // there. An empty queue gives -1 at once instead of waiting.
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

std::string Unique(std::string_view prefix) {
  return std::string(prefix) + "quorvane-notify-test-" +
         std::to_string(::getpid());
}

TEST(SendNotify, DeliversOneDatagramToPathsAndAbstractNames) {
  for (const std::string& name : {Unique("/tmp/"), Unique("@")}) {
    SCOPED_TRACE(name);
    Listener listener(name);
    ASSERT_TRUE(listener.bound());
    ASSERT_TRUE(SendNotify(name, "READY=1").has_value());
    // Both messages are sent before the first is read, so two separate receives show that they
    // were not merged.
    ASSERT_TRUE(SendNotify(name, "STOPPING=1").has_value());
    EXPECT_EQ(listener.Receive(), "READY=1");
    EXPECT_EQ(listener.Receive(), "STOPPING=1");
  }
}

TEST(SendNotify, SendsNothingWithoutASocket) {
  EXPECT_TRUE(SendNotify("", "READY=1").has_value());
}

TEST(SendNotify, AbstractNameIsNotAPath) {
  // "@x" must reach the abstract "\0x", never a file named "@x" (or "x").
  const std::string name = Unique("@");
  // Dropping the "@" gives the file the same remaining name, for example "/tmp/x" beside "@x".
  Listener path_listener("/tmp/" + name.substr(1));
  ASSERT_TRUE(path_listener.bound());
  EXPECT_FALSE(SendNotify(name, "READY=1").has_value())
      << "nobody listens there";
  EXPECT_FALSE(path_listener.Pending());
}

TEST(SendNotify, RefusesWhatIsNoSocketName) {
  struct Case {
    std::string name;
    std::string socket;
    std::string want;  // part of the failure text
  };
  // The "too long" socket is a slash plus as many bytes as sun_path holds, so it is one byte over
  // even before a terminator.
  const Case cases[] = {
      {"relative path", "run/notify", "neither a path nor an abstract name"},
      {"too long", "/" + std::string(sizeof(sockaddr_un::sun_path), 'x'),
       "longer than"},
      {"nobody listening", Unique("/tmp/absent-"), "no such file or directory"},
      {"a directory", "/tmp", "sendto /tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SendNotify(c.socket, "READY=1");
    ASSERT_TRUE(r.has_error());
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos)
        << r.error().Text();
  }
}

TEST(TakeNotifySocket, RemovesTheVariableAndKeepsItsValue) {
  const std::string name = Unique("@taken-");
  Listener listener(name);
  ASSERT_TRUE(listener.bound());
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  // The variable is gone after this call, so the message below can reach the listener only through
  // the value kept here.
  TakeNotifySocket();
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr)
      << "children would inherit it";
  NotifyServiceManager("READY=1");
  EXPECT_EQ(listener.Receive(), "READY=1");
}

}  // namespace
}  // namespace quorvane::server
