#pragma once
// A small HTTP/1.1 client for the server tests: raw bytes out (so tests can
// send pipelined, malformed or HTTP/1.0 requests), answers read back with
// Beast's response parser over one buffer kept across reads. Every read is
// bounded, so a server that never answers fails the test instead of hanging.

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quorvane::http::testing {

inline constexpr std::chrono::seconds kReadBound{20};

struct Answer {
  int status = 0;
  std::string reason;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& lower_name) const {
    return headers.count(lower_name) > 0;
  }
};

// One answer as it came over the wire, also when it was cut short.
struct Reception {
  bool head_read = false;   // the status line and header fields arrived
  bool complete = false;    // the body ended by its own framing
  Answer answer;            // the body holds what arrived, chunks decoded
  int chunks = 0;           // chunk headers seen, the last chunk included
  bool last_chunk = false;  // the zero-size chunk that ends a chunked body
  boost::system::error_code error;
};

class Client {
 public:
  Client(const std::string& host, std::uint16_t port) : socket_(io_) {
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::connect(socket_, resolver.resolve(host, std::to_string(port)));
  }
  explicit Client(std::uint16_t port) : Client("127.0.0.1", port) {}

  void Send(const std::string& raw) {
    boost::asio::write(socket_, boost::asio::buffer(raw));
  }

  // Reads one answer; head: the request was HEAD, so no body follows.
  // Nothing when the connection ended, failed or stayed silent too long.
  std::optional<Answer> Read(bool head = false) {
    Reception r = Receive(head);
    if (r.error || !r.complete) return std::nullopt;
    return std::move(r.answer);
  }

  // Reads one answer and keeps what arrived even when the connection ended
  // before its end, with the chunk framing seen on the way.
  Reception Receive(bool head = false) {
    namespace bhttp = boost::beast::http;
    Reception r;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(head);
    auto on_chunk = [&r](std::uint64_t size, boost::beast::string_view,
                         boost::beast::error_code&) {
      ++r.chunks;
      if (size == 0) r.last_chunk = true;
    };
    parser.on_chunk_header(on_chunk);
    r.error = boost::asio::error::timed_out;
    bhttp::async_read(
        socket_, buffer_, parser,
        [&](boost::beast::error_code ec, std::size_t) { r.error = ec; });
    RunBounded();
    r.complete = !r.error && parser.is_done();
    r.head_read = parser.is_header_done();
    if (!r.head_read) return r;
    const auto& msg = parser.get();
    r.answer.status = static_cast<int>(msg.result_int());
    r.answer.reason = std::string(msg.reason());
    for (const auto& f : msg) {
      std::string name(f.name_string());
      for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.answer.headers.emplace(std::move(name), std::string(f.value()));
    }
    r.answer.body = msg.body();
    return r;
  }

  std::optional<Answer> Get(const std::string& target,
                            const std::string& extra_headers = "") {
    Send("GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra_headers +
         "\r\n");
    return Read();
  }

  // Every byte until the server closes (bounded); the end's error in *end.
  // Read with poll and recv, not Asio: after a read that met the end, Asio
  // 1.81 waits for readiness the kernel will not signal again.
  std::string ReadToEnd(boost::system::error_code* end = nullptr) {
    std::string out(static_cast<const char*>(buffer_.data().data()),
                    buffer_.size());
    buffer_.consume(buffer_.size());
    boost::system::error_code result = boost::asio::error::timed_out;
    const auto deadline = std::chrono::steady_clock::now() + kReadBound;
    const int fd = socket_.native_handle();
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) {
        result =
            boost::system::error_code(errno, boost::system::system_category());
        break;
      }
      if (ready <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        out.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        result = boost::asio::error::eof;
        break;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      result =
          boost::system::error_code(errno, boost::system::system_category());
      break;
    }
    if (end != nullptr) *end = result;
    return out;
  }

  // True when the server closed the connection with nothing more to read.
  bool Closed() {
    boost::system::error_code end;
    const std::string rest = ReadToEnd(&end);
    return rest.empty() && (end == boost::asio::error::eof ||
                            end == boost::asio::error::connection_reset);
  }

  std::uint16_t LocalPort() const { return socket_.local_endpoint().port(); }

 private:
  void RunBounded() {
    io_.restart();
    io_.run_for(kReadBound);
    if (!io_.stopped()) {
      socket_.cancel();
      io_.restart();
      io_.run();
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace quorvane::http::testing
