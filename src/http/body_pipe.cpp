/*
 * Passes chunks from a blocking producer to an asynchronous consumer through a short queue under
 * one mutex. When Next has left a callback waiting, Push and Close answer it directly; otherwise
 * the chunk or the end mark stays for a later Next. Callbacks are posted to the consumer's
 * executor after the lock is released. PipeWriter batches small writes in front of the pipe and
 * remembers a failed push.
 */
#include "http/body_pipe.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace quorvane::http::detail {

bool BodyPipe::Push(std::string chunk) {
  return Push(std::make_shared<const std::string>(std::move(chunk)));
}

bool BodyPipe::Push(Chunk chunk) {
  // An empty chunk would read as the end on the wire; there is nothing to send.
  if (!chunk || chunk->empty()) {
    std::lock_guard lock(mu_);
    return !cancelled_ && !closed_;
  }
  std::unique_lock lock(mu_);
  producer_waiting_ = true;
  room_.wait(lock, [&] { return cancelled_ || chunks_.size() < kQueued; });
  producer_waiting_ = false;
  if (cancelled_ || closed_) return false;
  // Next parks a callback only when the queue is empty, so handing this chunk straight over cannot
  // overtake an older one.
  if (waiting_) {
    Deliver deliver = std::exchange(waiting_, nullptr);
    lock.unlock();
    boost::asio::post(consumer_, [deliver = std::move(deliver),
                                  chunk = std::move(chunk)]() mutable {
      deliver(std::move(chunk));
    });
    return true;
  }
  chunks_.push_back(std::move(chunk));
  return true;
}

void BodyPipe::Close(bool complete) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  complete_ = complete;
  // With no callback parked, chunks may still be queued; Next delivers those first and reports the
  // end after them.
  if (!waiting_) return;
  Deliver deliver = std::exchange(waiting_, nullptr);
  lock.unlock();
  boost::asio::post(consumer_,
                    [deliver = std::move(deliver)] { deliver(nullptr); });
}

void BodyPipe::Next(Deliver deliver) {
  std::unique_lock lock(mu_);
  if (!chunks_.empty()) {
    Chunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    lock.unlock();
    room_.notify_one();
    boost::asio::post(consumer_, [deliver = std::move(deliver),
                                  chunk = std::move(chunk)]() mutable {
      deliver(std::move(chunk));
    });
    return;
  }
  if (closed_) {
    lock.unlock();
    boost::asio::post(consumer_,
                      [deliver = std::move(deliver)] { deliver(nullptr); });
    return;
  }
  waiting_ = std::move(deliver);
}

void BodyPipe::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    chunks_.clear();
    waiting_ = nullptr;
  }
  room_.notify_all();
}

bool BodyPipe::Complete() const {
  std::lock_guard lock(mu_);
  return complete_;
}

bool PipeWriter::Write(std::string_view bytes) {
  if (failed_) return false;
  pending_.append(bytes);
  if (pending_.size() >= BodyPipe::kChunk) return Flush();
  return true;
}

bool PipeWriter::WriteShared(std::shared_ptr<const std::string> bytes) {
  // Gathered bytes must go first, or the shared ones would overtake them in the body.
  if (!Flush()) return false;
  if (!pipe_.Push(std::move(bytes))) failed_ = true;
  return !failed_;
}

bool PipeWriter::Flush() {
  if (failed_) return false;
  if (pending_.empty()) return true;
  std::string chunk = std::exchange(pending_, std::string());
  if (!pipe_.Push(std::move(chunk))) failed_ = true;
  // The push took the old buffer; the extra 64 KiB lets a write run past the chunk size by that
  // much without reallocating.
  pending_.reserve(BodyPipe::kChunk + 64 * 1024);
  return !failed_;
}

bool BodyPipe::ProducerWaiting() const {
  std::lock_guard lock(mu_);
  // The flag stays set until the woken producer retakes the lock, so the queue length is checked
  // too: once Next has taken one of two chunks, the producer has room.
  return producer_waiting_ && !cancelled_ && chunks_.size() >= kQueued;
}

}  // namespace quorvane::http::detail
