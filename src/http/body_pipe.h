#pragma once
// Carries a streamed body from the thread that makes it to the connection that
// sends it. The maker blocks while a few chunks wait to be sent, so a slow
// client holds the encoding back instead of letting the body pile up in
// memory. Chunks travel by reference: bytes several answers share (one
// encoding sent to piled-up scrapes) are never copied on the way to the
// socket. Thread-safe: one producer thread, one consumer on the connection's
// executor.

#include <boost/asio/any_io_executor.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/message.h"

namespace quorvane::http::detail {

// Bytes of a body, never changed once made; never empty.
using Chunk = std::shared_ptr<const std::string>;

class BodyPipe {
 public:
  // Called on the consumer's executor with the next chunk, or null once the
  // body has ended.
  using Deliver = std::function<void(Chunk)>;

  // Bytes gathered per chunk, and chunks that may wait unsent.
  static constexpr std::size_t kChunk = 256 * 1024;
  static constexpr std::size_t kQueued = 2;

  explicit BodyPipe(boost::asio::any_io_executor consumer)
      : consumer_(std::move(consumer)) {}

  // Producer side. Push blocks while kQueued chunks wait; false once the
  // consumer cancelled. An empty chunk is dropped.
  bool Push(Chunk chunk);
  bool Push(std::string chunk);
  // The body has ended; `complete` says whether all of it was made.
  void Close(bool complete);

  // Consumer side. Asks for the next chunk; `deliver` runs on the consumer's
  // executor, never inside this call.
  void Next(Deliver deliver);
  // Stops the producer: its pushes fail from now on. Safe to call twice.
  void Cancel();
  // Whether the producer said the body was complete; meaningful once Next
  // delivered the end.
  bool Complete() const;
  // Whether a producer is blocked in Push, waiting for room. Lets tests and
  // diagnostics see the wait itself rather than guess at it from time.
  bool ProducerWaiting() const;

 private:
  const boost::asio::any_io_executor consumer_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<Chunk> chunks_;
  bool closed_ = false;
  bool complete_ = false;
  bool cancelled_ = false;
  bool producer_waiting_ = false;
  Deliver waiting_;
};

// The producer's view of a pipe: gathers writes into chunks of kChunk bytes;
// shared bytes go through as they are, after what was gathered before them.
class PipeWriter final : public BodyWriter {
 public:
  explicit PipeWriter(BodyPipe& pipe) : pipe_(pipe) {}
  bool Write(std::string_view bytes) override;
  bool WriteShared(std::shared_ptr<const std::string> bytes) override;
  // Sends what is gathered; false once the consumer cancelled.
  bool Flush();

 private:
  BodyPipe& pipe_;
  std::string pending_;
  bool failed_ = false;
};

}  // namespace quorvane::http::detail
