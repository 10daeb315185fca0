#include "http/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gate.h"
#include "http/blocking_pool.h"
#include "http/open_files.h"
#include "test_client.h"
#include "webconfig/reloader.h"

namespace quorvane::http {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Client;
using ::testing::HasSubstr;
using testing::Reception;
using ::testing::StartsWith;

std::chrono::steady_clock::time_point In(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

using testing::Gate;

// Polls until pred holds, for at most 20 s.
template <class Pred>
bool WaitFor(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

Response Text(std::string body) {
  Response r;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// What a handler saw, as one line: method, path, query, host, version.
Response Echo(const Request& r) {
  Response res = Text(r.method + " " + r.path + " ?" + r.raw_query +
                      " host=" + r.host + " v=" + std::to_string(r.version));
  res.headers.Set("X-Remote", r.remote_address);
  res.headers.Set("X-Target", r.target);
  return res;
}

// What the streamed route's producers did, for tests that cannot see it on the
// wire.
struct StreamProbe {
  std::atomic<int> calls{0};
  std::atomic<int> ended{0};
  std::atomic<bool> refused{false};  // a Write returned false
  std::atomic<std::uint64_t> written{0};
};

// Body bytes that tell their place: a chunk sent twice, lost or out of order
// changes them (the period is prime, so no chunk size lines up with it).
char PatternByte(std::uint64_t at) { return static_cast<char>(at % 251); }

std::string Pattern(std::uint64_t from, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = PatternByte(from + i);
  return out;
}

// Whether body is the first `size` pattern bytes; says where it differs
// rather than printing megabytes.
::testing::AssertionResult IsPattern(const std::string& body,
                                     std::uint64_t size) {
  if (body.size() != size) {
    return ::testing::AssertionFailure()
           << "body has " << body.size() << " bytes, want " << size;
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != PatternByte(i)) {
      return ::testing::AssertionFailure() << "body differs at byte " << i;
    }
  }
  return ::testing::AssertionSuccess();
}

std::string QueryValue(const std::string& raw_query, const std::string& key) {
  std::size_t start = 0;
  while (start <= raw_query.size()) {
    std::size_t end = raw_query.find('&', start);
    if (end == std::string::npos) end = raw_query.size();
    const std::string item = raw_query.substr(start, end - start);
    if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
    start = end + 1;
  }
  return "";
}

// /stream?bytes=N[&fail=return|throw][&hold=M][&status=S][&close=1][&plain=1]
// [&shared=1]: a streamed answer of N pattern bytes, written in pieces of
// uneven sizes (with shared: every other piece handed over as shared bytes).
// fail: the producer gives up after the N bytes; hold: it waits at the gate
// once M bytes are written; close: the answer itself asks to close the
// connection; plain: the answer also carries a plain body, which must not be
// sent.
Response Stream(const Request& r, const std::shared_ptr<Gate>& gate,
                const std::shared_ptr<StreamProbe>& probe) {
  auto number = [&](const std::string& key) -> std::uint64_t {
    const std::string v = QueryValue(r.raw_query, key);
    return v.empty() ? 0 : std::stoull(v);
  };
  const std::uint64_t bytes = number("bytes");
  const std::uint64_t hold = number("hold");
  const std::string fail = QueryValue(r.raw_query, "fail");
  const bool shared = QueryValue(r.raw_query, "shared") == "1";
  Response res;
  if (const auto status = number("status"); status != 0)
    res.status = static_cast<int>(status);
  res.headers.Set("Content-Type", "application/octet-stream");
  res.headers.Set("X-Streamed", "yes");
  if (QueryValue(r.raw_query, "close") == "1")
    res.headers.Set("Connection", "close");
  if (QueryValue(r.raw_query, "plain") == "1")
    res.body = "a plain body the stream replaces";
  res.stream = [=](BodyWriter& out) {
    ++probe->calls;
    struct Ended {
      StreamProbe& p;
      ~Ended() { ++p.ended; }
    } ended{*probe};
    static constexpr std::size_t kPieces[] = {1, 7000, 65521, 300007, 2};
    std::uint64_t at = 0;
    bool held = false;
    for (std::size_t i = 0; at < bytes; ++i) {
      if (hold != 0 && !held && at >= hold) {
        gate->Enter();
        held = true;
      }
      std::uint64_t n = std::min<std::uint64_t>(kPieces[i % 5], bytes - at);
      if (hold != 0 && !held) n = std::min(n, hold - at);
      std::string piece = Pattern(at, static_cast<std::size_t>(n));
      const bool written =
          shared && i % 2 == 0
              ? out.WriteShared(
                    std::make_shared<const std::string>(std::move(piece)))
              : out.Write(piece);
      if (!written) {
        probe->refused = true;
        return false;
      }
      at += n;
      probe->written = at;
    }
    if (fail == "throw") throw std::runtime_error("producer broke");
    return fail != "return";
  };
  return res;
}

// The service's shape: exact routes, one blocking, "/" refusing other paths.
ServeMux TestMux(const std::shared_ptr<Gate>& gate,
                 const std::shared_ptr<StreamProbe>& probe =
                     std::make_shared<StreamProbe>()) {
  ServeMux mux;
  EXPECT_TRUE(mux.Handle("/stream",
                         [gate, probe](const Request& r) {
                           return Stream(r, gate, probe);
                         })
                  .has_value());
  EXPECT_TRUE(mux.Handle("/echo", Echo).has_value());
  EXPECT_TRUE(mux.Handle(
                     "/metrics",
                     [](const Request&) { return Text("metrics 1\n"); },
                     Dispatch::kBlocking)
                  .has_value());
  EXPECT_TRUE(mux.Handle(
                     "/gate",
                     [gate](const Request&) {
                       gate->Enter();
                       return Text("through\n");
                     },
                     Dispatch::kBlocking)
                  .has_value());
  EXPECT_TRUE(mux.Handle("/inline-gate",
                         [gate](const Request&) {
                           gate->Enter();
                           return Text("through\n");
                         })
                  .has_value());
  EXPECT_TRUE(
      mux.Handle("/big",
                 [](const Request&) { return Text(std::string(200000, 'x')); })
          .has_value());
  EXPECT_TRUE(mux.Handle("/throw",
                         [](const Request&) -> Response {
                           throw std::runtime_error("handler broke");
                         })
                  .has_value());
  EXPECT_TRUE(mux.Handle("/status",
                         [](const Request& r) {
                           Response res;
                           res.status = std::stoi(r.raw_query);
                           res.body = "body";
                           res.headers.Set("X-Split", "a\r\nInjected: yes");
                           res.headers.Set("Bad Name", "dropped");
                           return res;
                         })
                  .has_value());
  EXPECT_TRUE(mux.Handle("/",
                         [](const Request& r) {
                           return r.path == "/" ? Text("landing\n")
                                                : NotFound();
                         })
                  .has_value());
  return mux;
}

struct RefusalCase {
  std::string name;
  std::string request;
  int status;
  std::string body;
};

class ServerTest : public ::testing::Test {
 protected:
  // A refusal: the status and body with "Connection: close", and the
  // connection then ends.
  static void ExpectRefusedAndClosed(Client& client, const Answer& a,
                                     int status, std::string_view body) {
    EXPECT_EQ(a.status, status);
    EXPECT_EQ(a.body, body);
    EXPECT_EQ(a.Header("connection"), "close");
    EXPECT_TRUE(client.Closed());
  }

  // Each request, on a connection of its own, is refused with its status and
  // body.
  void ExpectEachRefusedAndClosed(const std::vector<RefusalCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Client client(port_);
      client.Send(c.request);
      auto a = client.Read();
      ASSERT_TRUE(a.has_value());
      ExpectRefusedAndClosed(client, *a, c.status, c.body);
    }
  }

  void Start(ServerOptions options = {}, std::string address = "127.0.0.1:0") {
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    auto port = listening->get_future();
    options.on_listening = [listening](std::uint16_t p) {
      listening->set_value(p);
    };
    options.error_log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    server_ = std::make_unique<Server>(
        std::move(address), TestMux(gate_, probe_), std::move(options));
    serving_ = std::async(std::launch::async,
                          [this] { return server_->ListenAndServe(); });
    ASSERT_EQ(port.wait_for(20s), std::future_status::ready)
        << "server did not listen";
    port_ = port.get();
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    gate_->Open();
    if (!server_) return;
    (void)server_->Shutdown(In(20s));
    if (serving_.valid()) serving_.wait();
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // True once a new connection to the server is refused.
  bool RefusesConnections() {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      try {
        Client probe(port_);
      } catch (const std::exception&) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // A server of the test's own, not server_: it serves mux, gets `request`
  // on a new connection, which waits at gate_ off the I/O threads, and a
  // shutdown then runs out of time. The test destroys the server.
  void StartStuck(ServeMux mux, ServerOptions options,
                  const std::string& request, std::unique_ptr<Server>& server,
                  std::unique_ptr<Client>& client) {
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    options.on_listening = [listening](std::uint16_t p) {
      listening->set_value(p);
    };
    server = std::make_unique<Server>("127.0.0.1:0", std::move(mux),
                                      std::move(options));
    auto serving = std::async(
        std::launch::async, [s = server.get()] { return s->ListenAndServe(); });
    auto port = listening->get_future();
    ASSERT_EQ(port.wait_for(20s), std::future_status::ready);
    client = std::make_unique<Client>(port.get());
    client->Send(request);
    ASSERT_TRUE(gate_->WaitInside(1));
    EXPECT_TRUE(IsDeadlineExceeded(server->Shutdown(In(50ms)).error()));
    ASSERT_EQ(serving.wait_for(20s), std::future_status::ready);
  }

  // The server's sockets in this process: the listener and every accepted
  // connection (the tests' clients have ports of their own).
  std::vector<int> ServerSockets() const {
    std::vector<int> fds;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      struct stat st {};
      if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
          addr.ss_family != AF_INET) {
        continue;
      }
      if (ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) == port_)
        fds.push_back(fd);
    }
    return fds;
  }

  // True when the server holds `connections` accepted connections and has
  // read every byte that reached them: the event that shows it has seen an
  // unfinished head, which no answer shows.
  bool ServerReadAll(std::size_t connections) const {
    std::size_t accepted = 0;
    for (const int fd : ServerSockets()) {
      int unread = 0;
      // The listening socket has no queue of bytes and answers EINVAL.
      if (ioctl(fd, FIONREAD, &unread) != 0) continue;
      ++accepted;
      if (unread != 0) return false;
    }
    return accepted == connections;
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<StreamProbe> probe_ = std::make_shared<StreamProbe>();
  std::unique_ptr<Server> server_;
  std::future<Failure> serving_;
  std::uint16_t port_ = 0;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(ServerTest, RoutesOverTheWire) {
  Start();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/metrics", 200, "metrics 1\n"},
      {"/echo?a=1&b", 200, "GET /echo ?a=1&b host=test v=11"},
      {"/%65cho", 200, "GET /echo ? host=test v=11"},
      {"/", 200, "landing\n"},
      {"/?x=1", 200, "landing\n"},
      {"/metrics/", 404, "404 page not found\n"},
      {"/index.html", 404, "404 page not found\n"},
  };
  Client client(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = client.Get(c.target);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.body);
    EXPECT_EQ(a->Header("content-length"), std::to_string(c.body.size()));
  }
}

TEST_F(ServerTest, UncleanPathsRedirectPermanently) {
  Start();
  struct Case {
    std::string method;
    std::string target;
    std::string location;
    std::string content_type;
    std::string body;
  };
  const std::string moved = "<a href=\"/metrics\">Moved Permanently</a>.\n\n";
  const std::vector<Case> cases = {
      {"GET", "//metrics", "/metrics", "text/html; charset=utf-8", moved},
      {"GET", "/a/../metrics", "/metrics", "text/html; charset=utf-8", moved},
      {"GET", "/./metrics", "/metrics", "text/html; charset=utf-8", moved},
      {"GET", "/x/%2E%2E/metrics", "/metrics", "text/html; charset=utf-8",
       moved},
      {"GET", "//metrics?name[]=a&b=%20", "/metrics?name[]=a&b=%20",
       "text/html; charset=utf-8",
       "<a href=\"/metrics?name[]=a&amp;b=%20\">Moved Permanently</a>.\n\n"},
      {"HEAD", "//metrics", "/metrics", "text/html; charset=utf-8", ""},
      {"POST", "//metrics", "/metrics", "", ""},
  };
  Client client(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    client.Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto a = client.Read(c.method == "HEAD");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 301);
    EXPECT_EQ(a->reason, "Moved Permanently");
    EXPECT_EQ(a->Header("location"), c.location);
    EXPECT_EQ(a->Header("content-type"), c.content_type);
    EXPECT_EQ(a->body, c.body);
  }
}

TEST_F(ServerTest, EveryMethodReachesTheRoute) {
  Start();
  Client client(port_);
  for (const std::string method :
       {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW"}) {
    SCOPED_TRACE(method);
    client.Send(method +
                " /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    auto a = client.Read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
    EXPECT_THAT(a->body, StartsWith(method + " /echo"));
  }
}

TEST_F(ServerTest, HeadCarriesLengthButNoBody) {
  Start();
  Client client(port_);
  // A pipelined GET right behind the HEAD reads correctly only if the HEAD
  // answer carried no body bytes.
  client.Send(
      "HEAD /big HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = client.Read(/*head=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("content-length"), "200000");
  EXPECT_EQ(head->Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head->body, "");
  auto get = client.Read();
  ASSERT_TRUE(get.has_value());
  EXPECT_THAT(get->body, StartsWith("GET /echo"));
}

TEST_F(ServerTest, RequestBodiesAreReadAndIgnored) {
  Start();
  Client client(port_);
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"empty POST",
       "POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
      {"POST without length", "POST /metrics HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"sized body",
       "POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello "
       "world"},
      {"chunked body",
       "POST /metrics HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      {"body larger than the read window",
       "PUT /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" +
           std::string(100000, 'b')},
  };
  // One connection: a body left unread would be taken for the next request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.Send(c.request);
    auto a = client.Read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "metrics 1\n");
  }
}

TEST_F(ServerTest, TransferCodingsOtherThanChunkedAreRefused) {
  // The body carries a second request: it must never be answered.
  Start();
  struct Case {
    std::string codings;
    int status;
  };
  const Case cases[] = {
      {"xchunked", 501}, {"chunked, identity", 501}, {"gzip, chunked", 501},
      {"identity", 501}, {"chunked;ext=1", 501},     {", chunked", 400},
      {"chunked,", 400}, {"chun ked", 400},
  };
  const std::string smuggled = "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codings);
    Client client(port_);
    client.Send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: " +
                c.codings + "\r\n\r\n" + smuggled);
    auto a = client.Read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->Header("connection"), "close");
    EXPECT_TRUE(client.Closed());
  }
  // Exactly "chunked", in any case, still reads the body.
  Client client(port_);
  client.Send(
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n" +
      smuggled);
  auto first = client.Read();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);
  auto second = client.Read();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 200);
}

TEST_F(ServerTest, ExpectContinueGetsInterimAnswer) {
  Start();
  Client client(port_);
  client.Send(
      "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: "
      "100-continue\r\n\r\n");
  auto interim = client.Read();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  client.Send("data");
  auto a = client.Read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
}

TEST_F(ServerTest, KeepAliveReusesTheConnection) {
  Start();
  Client client(port_);
  std::string remote;
  for (int i = 0; i < 5; ++i) {
    auto a = client.Get("/echo");
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->HasHeader("connection"));
    // The server saw the same peer every time: one connection.
    if (i == 0) remote = a->Header("x-remote");
    EXPECT_EQ(a->Header("x-remote"), remote);
  }
  EXPECT_EQ(remote, "127.0.0.1:" + std::to_string(client.LocalPort()));
}

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
  Start();
  Client client(port_);
  // A blocking route first: the ones behind it wait their turn.
  client.Send(
      "GET /gate HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /echo?2 HTTP/1.1\r\nHost: h\r\n\r\n"
      "HEAD /echo?3 HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /echo?4 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(gate_->WaitInside(1));
  gate_->Open();
  auto first = client.Read();
  auto second = client.Read();
  auto third = client.Read(/*head=*/true);
  auto fourth = client.Read();
  ASSERT_TRUE(first && second && third && fourth);
  EXPECT_EQ(first->body, "through\n");
  EXPECT_EQ(second->body, "GET /echo ?2 host=h v=11");
  EXPECT_EQ(third->body, "");
  EXPECT_EQ(fourth->body, "GET /echo ?4 host=h v=11");
}

TEST_F(ServerTest, ConnectionCloseAndHttp10) {
  Start();
  {
    Client client(port_);
    auto a = client.Get("/echo", "Connection: close\r\n");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->Header("connection"), "close");
    EXPECT_TRUE(client.Closed());
  }
  {
    // HTTP/1.0 closes unless asked otherwise, and needs no Host.
    Client client(port_);
    client.Send("GET /echo HTTP/1.0\r\n\r\n");
    auto a = client.Read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->body, "GET /echo ? host= v=10");
    EXPECT_FALSE(a->HasHeader("connection"));
    EXPECT_TRUE(client.Closed());
  }
  {
    Client client(port_);
    for (int i = 0; i < 2; ++i) {
      client.Send("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
      auto a = client.Read();
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->Header("connection"), "keep-alive");
    }
  }
}

TEST_F(ServerTest, AnswersCarryDateAndLength) {
  Start();
  Client client(port_);
  auto a = client.Get("/echo");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(std::regex_match(
      a->Header("date"),
      std::regex(
          R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << a->Header("date");
  EXPECT_EQ(a->Header("content-length"), std::to_string(a->body.size()));
  EXPECT_FALSE(a->HasHeader("server"));
}

TEST_F(ServerTest, HandlerStatusAndHeadersAreWrittenSafely) {
  Start();
  Client client(port_);
  auto teapot = client.Get("/status?418");
  ASSERT_TRUE(teapot.has_value());
  EXPECT_EQ(teapot->status, 418);
  EXPECT_EQ(teapot->reason, "I'm a teapot");
  // A line break in a value cannot start a header of its own.
  EXPECT_EQ(teapot->Header("x-split"), "a  Injected: yes");
  EXPECT_FALSE(teapot->HasHeader("injected"));
  EXPECT_FALSE(teapot->HasHeader("bad name"));

  auto odd = client.Get("/status?599");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->status, 599);
  EXPECT_EQ(odd->reason, "status code 599");

  // No body and no length where HTTP allows none.
  client.Send(
      "GET /status?204 HTTP/1.1\r\nHost: h\r\n\r\nGET /echo HTTP/1.1\r\nHost: "
      "h\r\n\r\n");
  auto empty = client.Read();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->status, 204);
  EXPECT_FALSE(empty->HasHeader("content-length"));
  auto after = client.Read();
  ASSERT_TRUE(after.has_value());
  EXPECT_THAT(after->body, StartsWith("GET /echo"));
}

TEST_F(ServerTest, OddTargets) {
  Start();
  Client client(port_);
  client.Send(
      "GET http://example.com:81/echo?q HTTP/1.1\r\nHost: other\r\n\r\n");
  auto absolute = client.Read();
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(absolute->body, "GET /echo ?q host=example.com:81 v=11");

  client.Send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  auto options = client.Read();
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->Header("content-length"), "0");
}

TEST_F(ServerTest, UnreadableRequestsAreRefusedAndClosed) {
  ServerOptions options;
  options.header_limit = 2048;
  options.body_limit = 1000;
  Start(options);
  const std::vector<RefusalCase> cases = {
      {"garbage", "GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"no Host in 1.1", "GET /echo HTTP/1.1\r\n\r\n", 400,
       "400 Bad Request: missing required Host header"},
      {"two Hosts", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "400 Bad Request: too many Host headers"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400,
       "400 Bad Request"},
      {"relative target", "GET echo HTTP/1.1\r\nHost: a\r\n\r\n", 400,
       "400 Bad Request"},
      {"bad length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", 400,
       "400 Bad Request"},
      {"HTTP/2 on an HTTP/1 server", "GET /echo HTTP/2.0\r\nHost: a\r\n\r\n",
       505, "505 HTTP Version Not Supported"},
      {"head too large",
       "GET /echo HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(4000, 'x') +
           "\r\n\r\n",
       431, "431 Request Header Fields Too Large"},
      {"declared body too large",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" +
           std::string(5000, 'b'),
       413, "413 Request Entity Too Large"},
      {"chunked body too large",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3e8\r\n" +
           std::string(1000, 'b') + "\r\n3e8\r\n" + std::string(1000, 'b') +
           "\r\n0\r\n\r\n",
       413, "413 Request Entity Too Large"},
      {"unknown expectation",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nExpect: "
       "magic\r\n\r\nx",
       417, ""},
  };
  ExpectEachRefusedAndClosed(cases);
  // The server is still fine.
  Client client(port_);
  auto a = client.Get("/echo");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
}

// Lines a server writes to one of its logs, kept for a test to read.
class LogLines {
 public:
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ServerTest, BareLineFeedsEndRequestLinesAndFields) {
  Start();
  Client client(port_);
  // Pipelined on one kept-alive connection: LF only, a body whose bytes
  // would frame a different request if they were rewritten or read as a
  // head, a chunked body, then CRLF and LF mixed.
  client.Send(
      "GET /echo?a HTTP/1.1\nHost: x\n\n"
      "POST /echo?b HTTP/1.1\nHost: x\nContent-Length: 6\n\nGET \n\n"
      "POST /echo?c HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n\n"
      "2\r\n\n\n\r\n0\r\n\r\n"
      "GET /echo?d HTTP/1.1\r\nHost: x\n\r\n");
  for (const char* want :
       {"GET /echo ?a host=x v=11", "POST /echo ?b host=x v=11",
        "POST /echo ?c host=x v=11", "GET /echo ?d host=x v=11"}) {
    SCOPED_TRACE(want);
    auto a = client.Read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, want);
    EXPECT_FALSE(a->HasHeader("connection"));
  }
  auto after = client.Get("/echo?e");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body, "GET /echo ?e host=test v=11");

  Client old(port_);
  old.Send("GET /echo HTTP/1.0\n\n");
  auto a = old.Read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "GET /echo ? host= v=10");
  EXPECT_TRUE(old.Closed());
}

TEST_F(ServerTest, LineEndsThatStayRefused) {
  Start();
  const std::vector<RefusalCase> cases = {
      // A CR alone could end a line for one reader and not for another.
      {"bare CR ends the request line", "GET /echo HTTP/1.1\rHost: a\r\n\r\n",
       400, "400 Bad Request"},
      {"bare CR ends a field", "GET /echo HTTP/1.1\nHost: a\rX: y\n\n", 400,
       "400 Bad Request"},
      {"empty line first", "\nGET /echo HTTP/1.1\nHost: a\n\n", 400,
       "400 Bad Request"},
      // Refused on its line alone: such a client sends nothing more.
      {"HTTP/0.9", "GET /echo\n", 400, "400 Bad Request"},
      {"HTTP/2 with LF", "GET /echo HTTP/2.0\nHost: a\n\n", 505,
       "505 HTTP Version Not Supported"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505,
       "505 HTTP Version Not Supported"},
  };
  ExpectEachRefusedAndClosed(cases);
}

TEST_F(ServerTest, OversizedHeadsAreAnswered431AndLoggedOnce) {
  LogLines header_log;
  ServerOptions options;
  options.header_limit = 100 * 1024;
  options.header_log = header_log.Sink();
  Start(options);
  const std::string request = "GET /echo HTTP/1.1\r\nHost: a\r\n";
  // The longest line taken: 64 KiB with its line end.
  const std::string longest = "X: " + std::string(64 * 1024 - 5, 'v');
  struct Case {
    std::string name;
    std::string head;
    std::string why;  // in the log line; empty: served
  };
  const std::vector<Case> cases = {
      {"longest line", request + longest + "\r\n\r\n", ""},
      {"longest line, LF only", request + longest + "\n\n", ""},
      {"a line a byte longer", request + longest + "v\r\n\r\n",
       "a header line longer than 65536 bytes"},
      {"a line that never ends", request + "X: " + std::string(70000, 'v'),
       "a header line longer than 65536 bytes"},
      {"a long request line",
       "GET /" + std::string(70000, 'p') + " HTTP/1.1\r\n\r\n",
       "a header line longer than 65536 bytes"},
      {"a head over the limit",
       request + "A: " + std::string(40000, 'v') +
           "\r\nB: " + std::string(40000, 'v') +
           "\r\nC: " + std::string(40000, 'v') + "\r\n\r\n",
       "a request header longer than 102400 bytes"},
      {"a folded field over what the parser folds",
       request + "X: a\r\n " + std::string(5000, 'v') + "\r\n\r\n",
       "a header field longer than the server keeps"},
  };
  std::size_t logged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.Send(c.head);
    auto a = client.Read();
    ASSERT_TRUE(a.has_value());
    const auto lines = header_log.Lines();
    if (c.why.empty()) {
      EXPECT_EQ(a->status, 200);
      EXPECT_EQ(lines.size(), logged);
      continue;
    }
    ExpectRefusedAndClosed(client, *a, 431,
                           "431 Request Header Fields Too Large");
    ASSERT_EQ(lines.size(), logged + 1);
    EXPECT_EQ(lines.back(), "http: request header too large from 127.0.0.1:" +
                                std::to_string(client.LocalPort()) + ": " +
                                c.why);
    logged = lines.size();
  }
  EXPECT_TRUE(Log().empty());
}

// Trailer fields and chunk extensions are head bytes sent after the body
// has begun: the head's limits hold for them too, or a client could make the
// server keep them growing without end.
TEST_F(ServerTest, TrailersAndChunkExtensionsCountAgainstTheHeadLimits) {
  LogLines header_log;
  ServerOptions options;
  options.header_limit = 100 * 1024;
  options.header_log = header_log.Sink();
  Start(options);
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string line_too_long = "a header line longer than 65536 bytes";
  const std::string block_too_large =
      "a request header longer than 102400 bytes";
  auto extension_chunks = [](int n, std::size_t size) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += "1;e=" + std::string(size, 'x') + "\r\nb\r\n";
    return out;
  };
  struct Case {
    std::string name;
    std::string body;
    std::string why;  // in the log line; empty: served
  };
  const std::vector<Case> cases = {
      {"small trailers and extensions",
       "3;name=value\r\nabc\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", ""},
      {"a trailer line over the line limit",
       "3\r\nabc\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n",
       line_too_long},
      {"a trailer line that never ends",
       "3\r\nabc\r\n0\r\nX-T: " + std::string(70000, 't'), line_too_long},
      {"trailers over the head limit",
       "0\r\nA: " + std::string(40000, 't') +
           "\r\nB: " + std::string(40000, 't') +
           "\r\nC: " + std::string(40000, 't') + "\r\n\r\n",
       block_too_large},
      {"one chunk extension over the line limit",
       "1;e=" + std::string(70000, 'x') + "\r\nb\r\n0\r\n\r\n", line_too_long},
      {"chunk extensions over the head limit together",
       extension_chunks(4, 30000) + "0\r\n\r\n", block_too_large},
  };
  std::size_t logged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.Send(head + c.body);
    auto a = client.Read();
    ASSERT_TRUE(a.has_value());
    const auto lines = header_log.Lines();
    if (c.why.empty()) {
      EXPECT_EQ(a->status, 200);
      EXPECT_EQ(lines.size(), logged);
      auto next = client.Get("/echo");
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->status, 200);
      continue;
    }
    ExpectRefusedAndClosed(client, *a, 431,
                           "431 Request Header Fields Too Large");
    ASSERT_EQ(lines.size(), logged + 1);
    EXPECT_EQ(lines.back(), "http: request header too large from 127.0.0.1:" +
                                std::to_string(client.LocalPort()) + ": " +
                                c.why);
    logged = lines.size();
  }
}

// Unfinished heads across connections are capped together: past the cap
// the connection holding the most is closed, and the others are served.
TEST_F(ServerTest, PendingBytesCapClosesTheLargestHolder) {
  LogLines header_log;
  ServerOptions options;
  options.max_pending_bytes = 300 * 1024;
  options.header_log = header_log.Sink();
  Start(options);
  auto unfinished = [](std::size_t bytes) {
    std::string head = "GET /echo HTTP/1.1\r\nHost: a\r\n";
    while (head.size() < bytes) {
      const std::size_t n = std::min<std::size_t>(60000, bytes - head.size());
      head += "X: " + std::string(n, 'v') + "\r\n";
    }
    return head;
  };
  // Whatever order the server reads them in, the total passes the cap only
  // once the first holds more than 200 KiB: always the largest.
  Client largest(port_);
  largest.Send(unfinished(250 * 1024));
  Client smaller(port_);
  smaller.Send(unfinished(100 * 1024));
  EXPECT_TRUE(largest.Closed());
  smaller.Send("\r\n");
  auto a = smaller.Read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  const auto lines = header_log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              StartsWith("http: closed connection from 127.0.0.1:" +
                         std::to_string(largest.LocalPort()) + " holding "));
  EXPECT_THAT(lines[0], HasSubstr("(max_pending_bytes 307200)"));
  // Freed: a new large head fits again.
  Client again(port_);
  again.Send(unfinished(250 * 1024) + "\r\n");
  a = again.Read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
}

TEST_F(ServerTest, ConnectionCapClosesTheLongestWaiting) {
  LogLines connection_log;
  ServerOptions options;
  options.max_connections = 3;
  options.connection_log = connection_log.Sink();
  Start(options);
  // Waiting since it opened, then two waiting after an answer; the pauses
  // keep their order plain.
  Client silent(port_);
  std::this_thread::sleep_for(50ms);
  Client first(port_);
  ASSERT_TRUE(first.Get("/echo").has_value());
  std::this_thread::sleep_for(50ms);
  Client second(port_);
  ASSERT_TRUE(second.Get("/echo").has_value());
  std::this_thread::sleep_for(50ms);

  Client third(port_);
  auto a = third.Get("/echo");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(silent.Closed());
  std::this_thread::sleep_for(50ms);

  Client fourth(port_);
  a = fourth.Get("/echo");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(first.Closed());
  // The others are served on as before.
  for (Client* kept : {&second, &third, &fourth}) {
    a = kept->Get("/echo");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
  }
  const std::string room = " (max_connections 3)";
  EXPECT_THAT(
      connection_log.Lines(),
      ::testing::ElementsAre("http: closed idle connection from 127.0.0.1:" +
                                 std::to_string(silent.LocalPort()) +
                                 " to make room for 127.0.0.1:" +
                                 std::to_string(third.LocalPort()) + room,
                             "http: closed idle connection from 127.0.0.1:" +
                                 std::to_string(first.LocalPort()) +
                                 " to make room for 127.0.0.1:" +
                                 std::to_string(fourth.LocalPort()) + room));
}

TEST_F(ServerTest, ConnectionCapWithNoneWaitingClosesTheNewcomer) {
  LogLines connection_log;
  ServerOptions options;
  options.max_connections = 2;
  options.connection_log = connection_log.Sink();
  Start(options);
  // One inside its handler, one in the middle of its request.
  Client busy(port_);
  busy.Send("GET /gate HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(gate_->WaitInside(1));
  Client reading(port_);
  reading.Send("GET /echo HTTP/1.1\r\nHost: h\r\n");
  ASSERT_TRUE(WaitFor([&] { return ServerReadAll(2); }));

  Client turned_away(port_);
  EXPECT_TRUE(turned_away.Closed());
  ASSERT_EQ(connection_log.Lines().size(), 1u);
  EXPECT_THAT(connection_log.Lines()[0],
              ::testing::MatchesRegex(
                  "http: closed new connection from 127\\.0\\.0\\.1:[0-9]+: 2 "
                  "connections open, none idle \\(max_connections 2\\)"));

  // Neither lost anything.
  reading.Send("\r\n");
  auto a = reading.Read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  gate_->Open();
  a = busy.Read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "through\n");
  // Both wait now, so a newcomer gets in.
  Client later(port_);
  a = later.Get("/echo");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
}

// Clients that send a few bytes of a head and stall hold their places only
// for the grace: then the cap closes them like idle ones.
TEST_F(ServerTest, StalledHeadsPastTheGraceMakeRoom) {
  LogLines connection_log;
  ServerOptions options;
  options.max_connections = 2;
  options.head_grace = 200ms;
  options.connection_log = connection_log.Sink();
  Start(options);
  // In this order: the cap closes the one whose grace began first.
  Client first(port_);
  first.Send("GET /ec");
  ASSERT_TRUE(WaitFor([&] { return ServerReadAll(1); }));
  Client second(port_);
  second.Send("GET /echo HTTP/1.1\r\nHo");
  ASSERT_TRUE(WaitFor([&] { return ServerReadAll(2); }));
  // Each try that finds no room is closed at once; after the grace one of
  // the stalled connections makes room.
  std::optional<Answer> a;
  EXPECT_TRUE(WaitFor([&] {
    Client newcomer(port_);
    a = newcomer.Get("/echo");
    if (!a) std::this_thread::sleep_for(20ms);
    return a.has_value();
  }));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(first.Closed());
  EXPECT_THAT(connection_log.Lines().back(),
              HasSubstr("to make room for 127.0.0.1:"));
}

TEST_F(ServerTest, ThrowingHandlerDropsOnlyItsConnection) {
  Start();
  Client broken(port_);
  broken.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(broken.Read().has_value());
  EXPECT_THAT(
      Log(), ::testing::Contains(::testing::MatchesRegex(
                 "http: panic serving 127\\.0\\.0\\.1:[0-9]+: handler broke")));
  Client fine(port_);
  auto a = fine.Get("/echo");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
}

TEST_F(ServerTest, BlockingHandlersLeaveTheIoThreadFree) {
  ServerOptions options;
  options.io_threads = 1;
  Start(options);
  // More waiting scrapes than any small pool would hold, each on its own
  // connection, all inside their handlers at once.
  constexpr int kWaiting = 12;
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Client>(port_));
    waiting.back()->Send("GET /gate HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  ASSERT_TRUE(gate_->WaitInside(kWaiting));
  // The single I/O thread still answers inline routes meanwhile.
  Client other(port_);
  auto a = other.Get("/echo");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  gate_->Open();
  for (auto& c : waiting) {
    auto w = c->Read();
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->body, "through\n");
  }
}

TEST_F(ServerTest, ShutdownClosesIdleConnections) {
  Start();
  Client used(port_);
  ASSERT_TRUE(used.Get("/echo").has_value());  // idle between requests now
  Client silent(port_);                        // never sent a byte
  // Until the server accepts it, the connection is the kernel's: closing the
  // listener resets it with a single packet that is never sent again, and
  // on a busy machine the loopback queue may drop it. Once accepted, the
  // server closes it like any idle connection.
  ASSERT_TRUE(WaitFor([&] { return ServerSockets().size() == 3; }));
  auto done = server_->Shutdown(In(20s));
  EXPECT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_TRUE(used.Closed());
  EXPECT_TRUE(silent.Closed());
  ASSERT_EQ(serving_.wait_for(20s), std::future_status::ready);
  const Failure served = serving_.get();
  EXPECT_TRUE(IsServerClosed(served));
  EXPECT_EQ(served.Text(), "http: Server closed");
  EXPECT_TRUE(RefusesConnections());
  // Once shut down, it stays so.
  EXPECT_TRUE(IsServerClosed(server_->ListenAndServe()));
}

TEST_F(ServerTest, ShutdownLetsRequestsInProgressFinish) {
  Start();
  Client busy(port_);
  busy.Send("GET /gate HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(gate_->WaitInside(1));
  auto stopping = std::async(std::launch::async,
                             [this] { return server_->Shutdown(In(20s)); });
  ASSERT_TRUE(RefusesConnections());  // stopped listening at once
  // The listener is gone but the request in progress still gets its answer.
  ASSERT_EQ(serving_.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(IsServerClosed(serving_.get()));
  EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout);
  gate_->Open();
  auto a = busy.Read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "through\n");
  EXPECT_EQ(a->Header("connection"), "close");
  EXPECT_TRUE(busy.Closed());
  auto done = stopping.get();
  EXPECT_TRUE(done.has_value()) << done.error().Text();
}

TEST_F(ServerTest, ShutdownDeadlinePassesWithRequestStillRunning) {
  Start();
  Client busy(port_);
  busy.Send("GET /gate HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(gate_->WaitInside(1));
  auto late = server_->Shutdown(In(100ms));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(late.error()));
  EXPECT_FALSE(IsServerClosed(late.error()));
  EXPECT_EQ(late.error().Text(), "context deadline exceeded");
  // The request still runs and is answered; then a second Shutdown completes.
  gate_->Open();
  auto a = busy.Read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "through\n");
  auto done = server_->Shutdown(In(20s));
  EXPECT_TRUE(done.has_value()) << done.error().Text();
}

TEST_F(ServerTest, InlineRequestInProgressAlsoDelaysShutdown) {
  Start();
  Client busy(port_);
  busy.Send("GET /inline-gate HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(gate_->WaitInside(1));
  auto late = server_->Shutdown(In(100ms));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(late.error()));
  gate_->Open();
  ASSERT_TRUE(busy.Read().has_value());
}

TEST_F(ServerTest, DestroyedAfterTimedOutShutdownWhileHandlerRuns) {
  // The handler owns a probe; it is released only when the server's state is
  // freed, which must wait for the handler that still runs.
  auto probe = std::make_shared<int>(0);
  std::weak_ptr<int> watch = probe;
  ServeMux mux;
  ASSERT_TRUE(mux.Handle(
                     "/slow",
                     [gate = gate_, probe](const Request&) {
                       gate->Enter();
                       return Text("late\n");
                     },
                     Dispatch::kBlocking)
                  .has_value());
  probe.reset();
  std::unique_ptr<Server> server;
  std::unique_ptr<Client> client;
  ASSERT_NO_FATAL_FAILURE(StartStuck(std::move(mux), {},
                                     "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n",
                                     server, client));
  server.reset();  // bounded: does not wait for the handler
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(client->Closed());
  gate_->Open();
  EXPECT_TRUE(WaitFor([&] { return watch.expired(); }));
}

TEST_F(ServerTest, ShutdownBeforeListenAndServe) {
  server_ = std::make_unique<Server>("127.0.0.1:0", TestMux(gate_));
  EXPECT_TRUE(server_->Shutdown(In(1s)).has_value());
  EXPECT_TRUE(IsServerClosed(server_->ListenAndServe()));
  EXPECT_EQ(server_->LocalPort(), 0);
}

constexpr std::uint64_t kMiB = 1024 * 1024;

enum class Framing { kLength, kChunked, kUntilClose };

TEST_F(ServerTest, StreamedAnswersAreFramedBySize) {
  Start();
  struct Case {
    std::string name;
    std::string version;  // of the request
    std::uint64_t bytes;
    std::string query;  // more of the query after bytes=N
    std::string extra;  // request header lines
    Framing framing;
    bool reads_whole;  // the client can take the body for complete
    bool keeps_alive;
  };
  const std::vector<Case> cases = {
      {"empty", "1.1", 0, "", "", Framing::kLength, true, true},
      {"one byte", "1.1", 1, "", "", Framing::kLength, true, true},
      {"a plain body beside it", "1.1", 10, "&plain=1", "", Framing::kLength,
       true, true},
      {"just under the limit", "1.1", kMiB - 1, "", "", Framing::kLength, true,
       true},
      {"exactly the limit", "1.1", kMiB, "", "", Framing::kLength, true, true},
      {"just over the limit", "1.1", kMiB + 1, "", "", Framing::kChunked, true,
       true},
      {"large", "1.1", 5 * kMiB, "", "", Framing::kChunked, true, true},
      {"large, the client asks to close", "1.1", 5 * kMiB, "",
       "Connection: close\r\n", Framing::kChunked, true, false},
      {"large, the answer asks to close", "1.1", 5 * kMiB, "&close=1", "",
       Framing::kChunked, true, false},
      {"small to HTTP/1.0", "1.0", 10, "", "", Framing::kLength, true, false},
      {"small to HTTP/1.0 keep-alive", "1.0", 10, "",
       "Connection: keep-alive\r\n", Framing::kLength, true, true},
      {"large to HTTP/1.0", "1.0", 5 * kMiB, "", "", Framing::kUntilClose, true,
       false},
      // Without a length there is no keeping the connection.
      {"large to HTTP/1.0 keep-alive", "1.0", 5 * kMiB, "",
       "Connection: keep-alive\r\n", Framing::kUntilClose, true, false},
      // Cut short: the head may already be out, so never a complete answer.
      {"fails before writing", "1.1", 0, "&fail=return", "", Framing::kChunked,
       false, false},
      {"fails small", "1.1", 10, "&fail=return", "", Framing::kChunked, false,
       false},
      {"throws small", "1.1", 10, "&fail=throw", "", Framing::kChunked, false,
       false},
      {"fails at the limit", "1.1", kMiB, "&fail=return", "", Framing::kChunked,
       false, false},
      {"fails large", "1.1", 3 * kMiB, "&fail=return", "", Framing::kChunked,
       false, false},
      {"throws large", "1.1", 3 * kMiB, "&fail=throw", "", Framing::kChunked,
       false, false},
      // An HTTP/1.0 client cannot be told; at least no length claims it whole.
      {"fails small to HTTP/1.0", "1.0", 10, "&fail=return", "",
       Framing::kUntilClose, true, false},
      {"fails large to HTTP/1.0", "1.0", 3 * kMiB, "&fail=return",
       "Connection: keep-alive\r\n", Framing::kUntilClose, true, false},
      // Shared bytes go out by reference, in order with the copied ones.
      {"shared, small", "1.1", 400000, "&shared=1", "", Framing::kLength, true,
       true},
      {"shared, exactly the limit", "1.1", kMiB, "&shared=1", "",
       Framing::kLength, true, true},
      {"shared, large", "1.1", 5 * kMiB, "&shared=1", "", Framing::kChunked,
       true, true},
      {"shared, large to HTTP/1.0", "1.0", 3 * kMiB, "&shared=1", "",
       Framing::kUntilClose, true, false},
      {"shared, fails large", "1.1", 3 * kMiB, "&shared=1&fail=return", "",
       Framing::kChunked, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.Send("GET /stream?bytes=" + std::to_string(c.bytes) + c.query +
                " HTTP/" + c.version + "\r\n" +
                (c.version == "1.1" ? "Host: h\r\n" : "") + c.extra + "\r\n");
    const Reception r = client.Receive();
    ASSERT_TRUE(r.head_read) << r.error.message();
    const Answer& a = r.answer;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("content-type"), "application/octet-stream");
    EXPECT_EQ(a.Header("x-streamed"), "yes");
    switch (c.framing) {
      case Framing::kLength:
        EXPECT_EQ(a.Header("content-length"), std::to_string(c.bytes));
        EXPECT_FALSE(a.HasHeader("transfer-encoding"));
        EXPECT_EQ(r.chunks, 0);
        break;
      case Framing::kChunked:
        EXPECT_EQ(a.Header("transfer-encoding"), "chunked");
        EXPECT_FALSE(a.HasHeader("content-length"));
        break;
      case Framing::kUntilClose:
        EXPECT_FALSE(a.HasHeader("transfer-encoding"));
        EXPECT_FALSE(a.HasHeader("content-length"));
        break;
    }
    EXPECT_EQ(r.complete, c.reads_whole) << r.error.message();
    if (c.reads_whole) {
      EXPECT_TRUE(IsPattern(a.body, c.bytes));
      EXPECT_EQ(r.last_chunk, c.framing == Framing::kChunked);
    } else {
      EXPECT_FALSE(r.last_chunk);
      EXPECT_LE(a.body.size(), c.bytes);
      EXPECT_TRUE(IsPattern(a.body, a.body.size()));
    }
    if (c.keeps_alive) {
      EXPECT_NE(a.Header("connection"), "close");
      auto next = client.Get("/echo");
      ASSERT_TRUE(next.has_value()) << "connection not kept";
      EXPECT_EQ(next->status, 200);
    } else if (c.reads_whole) {
      if (c.framing == Framing::kChunked) {
        EXPECT_EQ(a.Header("connection"), "close");
      }
      EXPECT_TRUE(client.Closed());
    } else {
      // Nothing follows but what the parser left of the last chunk's framing.
      boost::system::error_code end;
      const std::string rest = client.ReadToEnd(&end);
      EXPECT_TRUE(rest.empty() || rest == "\r\n") << rest.size() << " bytes";
      EXPECT_TRUE(end == boost::asio::error::eof ||
                  end == boost::asio::error::connection_reset)
          << end.message();
    }
  }
}

TEST_F(ServerTest, StreamedAnswersOnOneConnection) {
  Start();
  Client client(port_);
  // Alternating framings: each answer must end exactly where the next begins.
  const std::vector<std::uint64_t> sizes = {3 * kMiB, 10, 2 * kMiB + 5, 0,
                                            kMiB + 1};
  for (const std::uint64_t n : sizes) {
    SCOPED_TRACE(n);
    auto a = client.Get("/stream?bytes=" + std::to_string(n));
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(IsPattern(a->body, n));
  }
  EXPECT_EQ(probe_->calls.load(), static_cast<int>(sizes.size()));
}

TEST_F(ServerTest, StreamNotRunWhereNoBodyIsSent) {
  Start();
  Client client(port_);
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string content_length;  // "" for none
  };
  const std::vector<Case> cases = {
      {"HEAD, small", "HEAD /stream?bytes=10", 200, "0"},
      {"HEAD, large", "HEAD /stream?bytes=5242880", 200, "0"},
      {"204", "GET /stream?bytes=10&status=204", 204, ""},
      {"304", "GET /stream?bytes=10&status=304", 304, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pipelined GET right behind reads correctly only if no body bytes came.
    client.Send(c.request +
                " HTTP/1.1\r\nHost: h\r\n\r\nGET /echo HTTP/1.1\r\nHost: "
                "h\r\n\r\n");
    auto a = client.Read(/*head=*/true);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->Header("content-length"), c.content_length);
    EXPECT_EQ(a->HasHeader("content-length"), !c.content_length.empty());
    EXPECT_FALSE(a->HasHeader("transfer-encoding"));
    EXPECT_EQ(a->Header("x-streamed"), "yes");
    EXPECT_EQ(a->body, "");
    auto after = client.Read();
    ASSERT_TRUE(after.has_value());
    EXPECT_THAT(after->body, StartsWith("GET /echo"));
  }
  EXPECT_EQ(probe_->calls.load(), 0);
  // The count does move when a body is sent.
  auto get = client.Get("/stream?bytes=10");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(probe_->calls.load(), 1);
}

// Small limits, so that a client that holds still loses its connection within
// a fraction of the tests' 20 s read bound.
ServerOptions Limited() {
  ServerOptions o;
  // Long enough that a well-behaved client on a loaded machine (sanitizers,
  // a parallel suite) still gets its header in; a trickle at one byte per
  // 20 ms is cut all the same.
  o.read_header_timeout = 1s;
  o.idle_timeout = 300ms;
  o.write_timeout = 300ms;
  return o;
}

TEST_F(ServerTest, SilentAndTricklingClientsLoseTheirConnection) {
  Start(Limited());
  Client silent(port_);  // never sends a byte
  Client trickle(port_);
  // A byte at a time, each well within the limit: the whole header is due
  // within the limit, not each byte.
  const std::string request = "GET /echo HTTP/1.1\r\nHost: h\r\nX-Slow: ";
  bool cut = false;
  for (int i = 0; i < 200 && !cut; ++i) {
    try {
      trickle.Send(std::string(1, request[i % request.size()]));
    } catch (const std::exception&) {
      cut = true;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(cut) << "a trickling client kept its connection for 4 s";
  EXPECT_TRUE(trickle.Closed());
  EXPECT_TRUE(silent.Closed());
  // Well-behaved clients are served as before.
  Client client(port_);
  auto a = client.Get("/echo");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
}

TEST_F(ServerTest, IdleKeepAliveConnectionIsClosed) {
  Start(Limited());
  Client client(port_);
  ASSERT_TRUE(client.Get("/echo").has_value());
  ASSERT_TRUE(client.Get("/echo").has_value());  // kept alive meanwhile
  EXPECT_TRUE(client.Closed());                  // then idle too long
}

TEST_F(ServerTest, ClientThatTakesNothingIsDroppedAndItsProducerFreed) {
  Start(Limited());
  Client client(port_);
  client.Send("GET /stream?bytes=1099511627776 HTTP/1.1\r\nHost: h\r\n\r\n");
  // Never read: the socket buffers fill, the write stalls, the limit ends it.
  ASSERT_TRUE(WaitFor([&] { return probe_->ended.load() == 1; }))
      << "producer still held after " << probe_->written.load() << " bytes";
  EXPECT_TRUE(probe_->refused.load());
  const Reception r = client.Receive();
  EXPECT_FALSE(r.complete);
  Client other(port_);
  auto a = other.Get("/echo");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
}

TEST_F(ServerTest, ClientLeavingMidBodyStopsTheProducer) {
  Start();
  {
    Client client(port_);
    // As good as endless: it ends only when told the body is not wanted.
    client.Send("GET /stream?bytes=1099511627776 HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(WaitFor([&] { return probe_->written.load() > 2 * kMiB; }));
  }  // closed with the answer unread: the server's next write fails
  ASSERT_TRUE(WaitFor([&] { return probe_->ended.load() == 1; }))
      << "producer still writing after " << probe_->written.load() << " bytes";
  EXPECT_TRUE(probe_->refused.load());
  Client other(port_);
  auto a = other.Get("/echo");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
}

TEST_F(ServerTest, ShutdownLetsAStreamInProgressFinish) {
  struct Case {
    std::string name;
    std::uint64_t bytes;
    std::uint64_t hold;  // where the producer waits while Shutdown starts
    Framing framing;
  };
  const std::vector<Case> cases = {
      {"held before the head is out", 10000, 1000, Framing::kLength},
      // Past the first MiB and the chunks that may wait: the head is out.
      {"held mid-way through a chunked body", 5 * kMiB, 3 * kMiB,
       Framing::kChunked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gate_ = std::make_shared<Gate>();
    probe_ = std::make_shared<StreamProbe>();
    Start();
    Client busy(port_);
    busy.Send("GET /stream?bytes=" + std::to_string(c.bytes) + "&hold=" +
              std::to_string(c.hold) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(gate_->WaitInside(1));
    auto stopping = std::async(std::launch::async,
                               [this] { return server_->Shutdown(In(20s)); });
    ASSERT_TRUE(RefusesConnections());
    ASSERT_EQ(serving_.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(IsServerClosed(serving_.get()));
    EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout);
    gate_->Open();
    const Reception r = busy.Receive();
    ASSERT_TRUE(r.head_read) << r.error.message();
    EXPECT_TRUE(r.complete) << r.error.message();
    EXPECT_TRUE(IsPattern(r.answer.body, c.bytes));
    if (c.framing == Framing::kLength) {
      EXPECT_EQ(r.answer.Header("content-length"), std::to_string(c.bytes));
      EXPECT_EQ(r.answer.Header("connection"), "close");
    } else {
      EXPECT_EQ(r.answer.Header("transfer-encoding"), "chunked");
      EXPECT_TRUE(r.last_chunk);
    }
    EXPECT_TRUE(busy.Closed());
    auto done = stopping.get();
    EXPECT_TRUE(done.has_value()) << done.error().Text();
    TearDown();
    server_.reset();
  }
}

TEST_F(ServerTest, DestroyedWhileAStreamWaitsForRoom) {
  // A client that never reads: the socket fills, then the pipe, and the
  // producer waits for room that only a live connection could make.
  Start();
  Client stalled(port_);
  stalled.Send("GET /stream?bytes=1099511627776 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return probe_->written.load() > 2 * kMiB; }));
  auto late = server_->Shutdown(In(50ms));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(late.error()));
  ASSERT_EQ(serving_.wait_for(20s), std::future_status::ready);
  server_.reset();
  // Else a pool thread stays blocked for the life of the process.
  ASSERT_TRUE(WaitFor([&] { return probe_->ended.load() == 1; }))
      << "producer still waiting after " << probe_->written.load() << " bytes";
  EXPECT_TRUE(probe_->refused.load());
}

TEST_F(ServerTest, ServerSocketsAreCloseOnExec) {
  Start();
  Client client(port_);
  ASSERT_TRUE(client.Get("/echo").has_value());
  const std::vector<int> fds = ServerSockets();
  EXPECT_GE(fds.size(), 2u);  // the listener and the accepted connection
  for (const int fd : fds) {
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
}

TEST_F(ServerTest, ListenAddressForms) {
  // No host: every interface, reachable over IPv4.
  Start({}, ":0");
  Client any(port_);
  EXPECT_TRUE(any.Get("/echo").has_value());
  TearDown();

  Start({}, "localhost:0");
  Client named("127.0.0.1", port_);
  EXPECT_TRUE(named.Get("/echo").has_value());
  TearDown();

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io);
  boost::system::error_code ec;
  probe.open(boost::asio::ip::tcp::v6(), ec);
  if (!ec) probe.bind({boost::asio::ip::make_address("::1"), 0}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  probe.close();
  Start({}, "[::1]:0");
  Client v6("::1", port_);
  auto a = v6.Get("/echo");
  ASSERT_TRUE(a.has_value());
  EXPECT_THAT(a->Header("x-remote"), StartsWith("[::1]:"));
}

TEST(ServerListen, FailuresReadLikeGo) {
  // A port that is taken.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(
      io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  const std::string address = "127.0.0.1:" + std::to_string(port);

  struct Case {
    std::string address;
    std::string error;
  };
  const std::vector<Case> cases = {
      {address, "listen tcp " + address + ": bind: address already in use"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"192.0.2.1:0",
       "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Server server(c.address, ServeMux());
    const Failure f = server.ListenAndServe();
    EXPECT_EQ(f.Text(), c.error);
    EXPECT_FALSE(IsServerClosed(f));
    // Nothing runs, so stopping is immediate.
    EXPECT_TRUE(server.Shutdown(In(1s)).has_value());
  }
}

TEST(OpenFiles, SoftLimitRaisedToHard) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max < 64)
    GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = original;
  lowered.rlim_cur = original.rlim_max / 2;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto raised = RaiseOpenFileLimit();
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(raised.has_value()) << raised.error().Text();
  EXPECT_EQ(raised->before, lowered.rlim_cur);
  EXPECT_EQ(raised->after, original.rlim_max);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
  EXPECT_NE(OriginalOpenFileLimit(), 0u);
}

// The test server in a process of its own, with its output read line by line.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    args.insert(args.begin(), HTTP_TEST_SERVER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, HTTP_TEST_SERVER, &actions, nullptr,
                               argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  std::optional<std::string> StdoutLine() { return ReadLine(out_, out_buf_); }
  std::optional<std::string> StderrLine() { return ReadLine(err_, err_buf_); }

  // Exit status after a signal, or -1.
  int Stop(int sig) {
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static std::optional<std::string> ReadLine(int fd, std::string& buf) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[1024];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buf_;
  std::string err_buf_;
};

TEST(ServerProcess, OutOfDescriptorsBacksOffAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan checks a pointer's readability through a pipe it opens; with no
  // descriptor left that fails and reads as a fault. The plain build runs this.
  GTEST_SKIP() << "needs free descriptors for the sanitizers' own checks; runs "
                  "in the plain build";
#endif
  // A connection cap above the descriptors: a true shortage.
  ServerProcess server({"--nofile", "48", "--max-connections", "1000"});
  auto listening = server.StdoutLine();
  ASSERT_TRUE(listening.has_value());
  ASSERT_THAT(*listening, StartsWith("listening "));
  const auto port =
      static_cast<std::uint16_t>(std::stoi(listening->substr(10)));

  // More connections than the server has descriptors: the kernel completes
  // them all, the server runs out while accepting.
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 80; ++i) flood.push_back(std::make_unique<Client>(port));

  // With nothing freed, each retry fails again and the wait doubles up to a
  // second: exactly this sequence, where a spinning loop would print a flood.
  const std::vector<std::string> delays = {"5ms",  "10ms",  "20ms",  "40ms",
                                           "80ms", "160ms", "320ms", "640ms",
                                           "1s",   "1s"};
  const std::regex line(
      R"(http: Accept error: accept tcp 127\.0\.0\.1:\d+: accept4: too many open files; retrying in (\S+))");
  for (const auto& want : delays) {
    auto got = server.StderrLine();
    ASSERT_TRUE(got.has_value()) << "no retry line for " << want;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*got, m, line)) << *got;
    EXPECT_EQ(m[1].str(), want);
  }

  // Freeing descriptors lets it accept again.
  flood.clear();
  Client client(port);
  auto a = client.Get("/hello");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "hello\n");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(ServerProcess, StopsOnSignalWithRequestRunning) {
  ServerProcess server({});
  auto listening = server.StdoutLine();
  ASSERT_TRUE(listening.has_value());
  const auto port =
      static_cast<std::uint16_t>(std::stoi(listening->substr(10)));
  Client idle(port);
  ASSERT_TRUE(idle.Get("/hello").has_value());
  // A sleep far past the 1-second deadline: the process must end anyway.
  Client busy(port);
  busy.Send("GET /sleep?ms=60000 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(server.StdoutLine(), "sleep started");
  EXPECT_EQ(server.Stop(SIGTERM), 3);
  EXPECT_EQ(server.StdoutLine(), "shutdown timed out");
}

// A web configuration with basic auth for alice ("right" is her password) and
// one header on every answer. Each check of her password counts in `checks`
// and waits on the gate first.
Result<std::unique_ptr<webconfig::Reloader>> GatedAuth(
    const std::shared_ptr<Gate>& gate,
    std::shared_ptr<std::atomic<int>> checks) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quorvane-auth-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string hash = "$2y$04$" + std::string(53, 'a');
  {
    std::ofstream web(dir / "web.yml");
    web << "basic_auth_users:\n  alice: " << hash
        << "\nhttp_server_config:\n  headers:\n    X-Test: yes\n";
  }
  webconfig::ReloaderOptions ropts;
  ropts.hash = [gate, checks, hash](
                   const std::string& password,
                   const std::string& setting) -> std::optional<std::string> {
    if (setting != hash) return setting;  // the dummy of an unknown user
    ++*checks;
    gate->Enter();
    return password == "right" ? setting : std::string("no");
  };
  auto reloader = webconfig::Reloader::New((dir / "web.yml").string(), ropts);
  std::filesystem::remove_all(dir);
  return reloader;
}

// Basic auth from a web configuration file, with a password check that waits
// on the gate: the check must run off the I/O thread, before any route, and a
// verified pair must not be checked again.
TEST_F(ServerTest, BasicAuthComesFirstAndChecksOffTheIoThread) {
  auto counted = std::make_shared<std::atomic<int>>(0);
  const std::atomic<int>& checks = *counted;
  auto reloader = GatedAuth(gate_, counted);
  ASSERT_FALSE(reloader.has_error()) << reloader.error().Text();
  std::vector<std::string> refused;
  std::mutex refused_mu;
  ServerOptions options;
  options.io_threads = 1;
  options.web_config = std::move(*reloader);
  options.auth_log = [&](std::string_view line) {
    std::lock_guard lock(refused_mu);
    refused.emplace_back(line);
  };
  Start(options);

  const std::string right =
      "Authorization: Basic YWxpY2U6cmlnaHQ=\r\n";  // alice:right
  const std::string wrong =
      "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n";  // alice:wrong
  Client waiting(port_);
  waiting.Send("GET /echo HTTP/1.1\r\nHost: test\r\n" + right + "\r\n");
  ASSERT_TRUE(gate_->WaitInside(1));
  // The single I/O thread answers others while the check waits.
  for (const std::string target : {"/echo", "/nowhere", "/metrics"}) {
    SCOPED_TRACE(target);
    Client other(port_);
    auto a = other.Get(target);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 401);
    EXPECT_EQ(a->Header("www-authenticate"), "Basic");
    EXPECT_EQ(a->Header("x-test"), "yes");
    EXPECT_EQ(a->body, "Unauthorized\n");
  }
  gate_->Open();
  auto a = waiting.Read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->Header("x-test"), "yes");
  EXPECT_EQ(checks.load(), 1);
  // Remembered: no second check.
  a = waiting.Get("/echo", right);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(checks.load(), 1);
  a = waiting.Get("/echo", wrong);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 401);
  EXPECT_EQ(checks.load(), 2);
  std::lock_guard lock(refused_mu);
  ASSERT_FALSE(refused.empty());
  EXPECT_THAT(refused.back(), ::testing::HasSubstr("\"alice\""));
  EXPECT_THAT(refused.back(), ::testing::HasSubstr("wrong password"));
  for (const auto& line : refused) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("right")));
  }
}

// A password check still running when the server is destroyed keeps the
// server's state alive; the check's thread then frees it, and nothing the
// check holds may outlive it (under AddressSanitizer a stray executor of the
// freed I/O context shows as a use after free).
TEST_F(ServerTest, DestroyedWhileAPasswordCheckRuns) {
  const std::size_t threads_before = detail::BlockingPool::Shared().Threads();
  auto reloader = GatedAuth(gate_, std::make_shared<std::atomic<int>>(0));
  ASSERT_FALSE(reloader.has_error()) << reloader.error().Text();
  auto probe = std::make_shared<int>(0);
  std::weak_ptr<int> watch = probe;
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/", [probe](const Request&) { return Text("in\n"); })
                  .has_value());
  probe.reset();
  ServerOptions options;
  options.web_config = std::move(*reloader);
  std::unique_ptr<Server> server;
  std::unique_ptr<Client> client;
  ASSERT_NO_FATAL_FAILURE(
      StartStuck(std::move(mux), std::move(options),
                 "GET / HTTP/1.1\r\nHost: h\r\n"
                 "Authorization: Basic YWxpY2U6cmlnaHQ=\r\n\r\n",
                 server, client));
  server.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(client->Closed());
  gate_->Open();
  // The check's thread ends only once its job is gone, with all it held.
  EXPECT_TRUE(WaitFor([&] {
    return watch.expired() &&
           detail::BlockingPool::Shared().Threads() <= threads_before;
  }));
}

// Wrong passwords cost a bcrypt each: the checks run on their own bounded
// pool, a check that cannot be queued is answered 503 at once, and a client
// that keeps failing is refused unchecked for a while. A refused request's
// body is never waited for.
TEST_F(ServerTest, PasswordChecksAreBoundedAndFailuresBackOff) {
  auto counted = std::make_shared<std::atomic<int>>(0);
  const std::atomic<int>& checks = *counted;
  auto reloader = GatedAuth(gate_, counted);
  ASSERT_FALSE(reloader.has_error()) << reloader.error().Text();
  LogLines auth_log;
  ServerOptions options;
  options.web_config = std::move(*reloader);
  options.auth_log = auth_log.Sink();
  Start(options);
  const std::string right =
      "Authorization: Basic YWxpY2U6cmlnaHQ=\r\n";  // alice:right
  const std::string wrong =
      "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n";  // alice:wrong

  // The pool's two threads wait at the gate; 64 more checks fill its queue.
  detail::BoundedPool& pool = detail::BoundedPool::PasswordChecks();
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 66; ++i) {
    waiting.push_back(std::make_unique<Client>(port_));
    waiting.back()->Send("GET /echo HTTP/1.1\r\nHost: h\r\n" + wrong + "\r\n");
    if (i == 1) {
      ASSERT_TRUE(gate_->WaitInside(2));
    }
  }
  ASSERT_TRUE(WaitFor([&] { return pool.Queued() == 64; }));
  {
    Client refused(port_);
    auto a = refused.Get("/echo", right);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 503);
    EXPECT_EQ(a->body, "too many password checks waiting\n");
  }
  gate_->Open();
  for (auto& client : waiting) {
    auto a = client->Read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 401);
  }
  EXPECT_EQ(checks.load(), 66);
  // Backed off: the password that kept failing is refused without a check.
  {
    Client client(port_);
    auto a = client.Get("/echo", wrong);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 401);
  }
  EXPECT_EQ(checks.load(), 66);
  EXPECT_THAT(auth_log.Lines().back(),
              HasSubstr("too many failed password checks, not checked"));
  // Other credentials from the same address get one check per second: the
  // first is checked, the next within that second is not; a right password
  // passes at its check.
  const std::string other =
      "Authorization: Basic YWxpY2U6b3RoZXI=\r\n";  // alice:other
  auto ask = [&](const std::string& credentials, int status, int checked) {
    Client client(port_);
    auto a = client.Get("/echo", credentials);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, status);
    EXPECT_EQ(checks.load(), checked);
  };
  ask(other, 401, 67);
  ask(right, 401, 67);
  std::this_thread::sleep_for(1100ms);  // the probe interval is the behaviour
  ask(right, 200, 68);
  // A refused request's body is not read: the answer comes at once and the
  // connection then closes.
  Client with_body(port_);
  with_body.Send("POST /echo HTTP/1.1\r\nHost: h\r\n" + wrong +
                 "Content-Length: 1000000\r\n\r\n");
  auto a = with_body.Read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 401);
  EXPECT_EQ(a->Header("connection"), "close");
  EXPECT_TRUE(with_body.Closed());
}

// Users are checked against the web configuration in force at each request:
// a kept-alive connection loses a changed or removed user's access at once,
// while an unchanged user's verified password is kept across the reload.
TEST_F(ServerTest, ChangedAndRemovedUsersFailOnKeptAliveConnections) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quorvane-revoke-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string web = (dir / "web.yml").string();
  auto write = [&](const std::string& users) {
    // A new inode each time: the reloader sees every change.
    const std::string next = web + ".new";
    std::ofstream(next, std::ios::trunc) << "basic_auth_users:\n" << users;
    std::filesystem::rename(next, web);
  };
  int salts = 0;
  auto hash = [&salts](const std::string& password) {
    const std::string setting =
        "$2b$04$" + std::string(21, static_cast<char>('a' + salts++)) + ".";
    return webconfig::CryptHash(password, setting).value_or("");
  };
  const std::string bob = "  bob: " + hash("bobpw") + "\n";
  write("  alice: " + hash("one") + "\n" + bob);
  auto checks = std::make_shared<std::atomic<int>>(0);
  webconfig::ReloaderOptions ropts;
  ropts.check_interval = std::chrono::seconds(0);
  ropts.error_log = [](std::string_view) {};
  ropts.info_log = [](std::string_view) {};
  ropts.hash = [checks](const std::string& password, const std::string& h) {
    ++*checks;
    return webconfig::CryptHash(password, h);
  };
  auto reloader = webconfig::Reloader::New(web, ropts);
  ASSERT_FALSE(reloader.has_error()) << reloader.error().Text();
  ServerOptions options;
  options.web_config = std::move(*reloader);
  options.auth_log = [](std::string_view) {};
  Start(options);
  const std::string alice =
      "Authorization: Basic YWxpY2U6b25l\r\n";  // alice:one
  const std::string bob_right =
      "Authorization: Basic Ym9iOmJvYnB3\r\n";  // bob:bobpw
  Client client(port_);
  for (const std::string& credentials : {alice, bob_right, alice}) {
    auto a = client.Get("/echo", credentials);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
  }
  EXPECT_EQ(checks->load(), 2);

  write("  alice: " + hash("two") + "\n" + bob);
  auto a = client.Get("/echo", alice);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 401);
  const int after_change = checks->load();
  a = client.Get("/echo", bob_right);  // unchanged: still remembered
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(checks->load(), after_change);

  write(bob);
  Client other(port_);
  a = other.Get("/echo", bob_right);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  write("  alice: " + hash("one") + "\n");
  a = other.Get("/echo", bob_right);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 401);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::http
