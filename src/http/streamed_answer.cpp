#include <boost/asio/write.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "http/blocking_pool.h"
#include "http/body_pipe.h"
#include "http/server_impl.h"
#include "http/watchdog.h"

namespace quorvane::http {

namespace {

asio::awaitable<detail::Chunk> NextChunk(detail::BodyPipe& pipe) {
  auto initiate = [&pipe](auto&& completion) {
    // The pipe keeps a copyable callback; the awaitable's handler moves only.
    auto done = std::make_shared<std::decay_t<decltype(completion)>>(
        std::forward<decltype(completion)>(completion));
    pipe.Next([done](detail::Chunk chunk) { (*done)(std::move(chunk)); });
  };
  return asio::async_initiate<decltype(asio::use_awaitable),
                              void(detail::Chunk)>(std::move(initiate),
                                                   asio::use_awaitable);
}

asio::awaitable<bool> SendBodyPart(Stream& stream, std::string_view data,
                                   bool chunked) {
  if (data.empty()) co_return true;  // an empty chunk would end the body
  if (chunked) {
    auto [ec, n] = co_await asio::async_write(
        stream, bhttp::make_chunk(asio::buffer(data)), kTuple);
    co_return !ec;
  }
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), kTuple);
  co_return !ec;
}

// Up to this much a streamed answer is held and sent whole, with a
// Content-Length, as clients of small answers are used to.
constexpr std::size_t kWholeBodyLimit = 1024 * 1024;

}  // namespace

asio::awaitable<bool> Server::Impl::WriteWhole(
    Connection& c, const Response& response, const Exchange& exchange,
    const std::vector<detail::Chunk>& body, std::size_t size) {
  bhttp::response<bhttp::empty_body> res;
  if (!Head(c, response, res)) co_return false;
  bool keep_alive = KeepAlive(response, exchange);
  res.insert(bhttp::field::content_length, std::to_string(size));
  if (exchange.version >= 11) {
    if (!keep_alive) res.insert(bhttp::field::connection, "close");
  } else if (keep_alive) {
    res.insert(bhttp::field::connection, "keep-alive");
  }
  bhttp::response_serializer<bhttp::empty_body> head(res);
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(body.size());
  for (const detail::Chunk& part : body) buffers.push_back(asio::buffer(*part));
  Arm(c, options_.write_timeout);
  auto [ec, n] = co_await bhttp::async_write_header(c.stream, head, kTuple);
  if (!ec) {
    std::tie(ec, n) = co_await asio::async_write(c.stream, buffers, kTuple);
  }
  Disarm(c);
  co_return !ec && keep_alive;
}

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

  // The chunks themselves are kept, not a copy of their bytes: they may be
  // shared with other answers.
  std::vector<detail::Chunk> first;
  std::size_t first_size = 0;
  bool ended = false;
  // One byte past the limit decides: a body of exactly the limit still goes
  // whole.
  while (first_size <= kWholeBodyLimit) {
    detail::Chunk chunk = co_await NextChunk(*pipe);
    if (!chunk) {
      ended = true;
      break;
    }
    first_size += chunk->size();
    first.push_back(std::move(chunk));
  }
  if (ended && pipe->Complete()) {
    co_return co_await WriteWhole(c, response, exchange, first, first_size);
  }

  // Too large to hold, or cut short: framed by chunks, or for HTTP/1.0 by
  // the end of the connection.
  bhttp::response<bhttp::empty_body> res;
  if (!Head(c, response, res)) co_return false;
  const bool chunked = exchange.version >= 11;
  // Without chunks (HTTP/1.0) only the connection's end frames the body.
  bool keep_alive = chunked && KeepAlive(response, exchange);
  if (chunked) {
    res.chunked(true);
    if (!keep_alive) res.insert(bhttp::field::connection, "close");
  }
  bhttp::response_serializer<bhttp::empty_body> head(res);
  Arm(c, options_.write_timeout);
  if (auto [ec, n] = co_await bhttp::async_write_header(c.stream, head, kTuple);
      ec) {
    co_return false;
  }
  for (const detail::Chunk& part : first) {
    if (!co_await SendBodyPart(c.stream, *part, chunked)) co_return false;
  }
  Disarm(c);
  first.clear();
  while (!ended) {
    detail::Chunk chunk = co_await NextChunk(*pipe);
    if (!chunk) break;
    Arm(c, options_.write_timeout);
    if (!co_await SendBodyPart(c.stream, *chunk, chunked)) co_return false;
    Disarm(c);
  }
  // A body cut short must not look complete: no last chunk, and the
  // connection ends.
  if (!pipe->Complete()) co_return false;
  if (chunked) {
    Arm(c, options_.write_timeout);
    auto [ec, n] =
        co_await asio::async_write(c.stream, bhttp::make_chunk_last(), kTuple);
    Disarm(c);
    if (ec) co_return false;
  }
  co_return keep_alive;
}

}  // namespace quorvane::http
