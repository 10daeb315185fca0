#pragma once
// A small HTTP/1.1 client for the server tests: raw bytes out (so tests can
// send pipelined, malformed or HTTP/1.0 requests), answers read back with
// Beast's response parser over one buffer kept across reads. Every read is
// bounded, so a server that never answers fails the test instead of hanging.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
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
    namespace bhttp = boost::beast::http;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(head);
    boost::beast::error_code result = boost::asio::error::timed_out;
    bhttp::async_read(
        socket_, buffer_, parser,
        [&](boost::beast::error_code ec, std::size_t) { result = ec; });
    RunBounded();
    if (result) return std::nullopt;
    Answer a;
    const auto& msg = parser.get();
    a.status = static_cast<int>(msg.result_int());
    a.reason = std::string(msg.reason());
    for (const auto& f : msg) {
      std::string name(f.name_string());
      for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      a.headers.emplace(std::move(name), std::string(f.value()));
    }
    a.body = msg.body();
    return a;
  }

  std::optional<Answer> Get(const std::string& target,
                            const std::string& extra_headers = "") {
    Send("GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra_headers +
         "\r\n");
    return Read();
  }

  // Every byte until the server closes (bounded); the end's error in *end.
  std::string ReadToEnd(boost::system::error_code* end = nullptr) {
    std::string out(static_cast<const char*>(buffer_.data().data()),
                    buffer_.size());
    buffer_.consume(buffer_.size());
    boost::system::error_code result = boost::asio::error::timed_out;
    std::string rest;
    boost::asio::async_read(
        socket_, boost::asio::dynamic_buffer(rest),
        [&](boost::system::error_code ec, std::size_t) { result = ec; });
    RunBounded();
    if (end != nullptr) *end = result;
    return out + rest;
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
