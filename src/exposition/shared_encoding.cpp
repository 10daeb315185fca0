#include "exposition/shared_encoding.h"

#include <exception>

namespace quorvane::exposition {

// The encoder's sink: publishes each full chunk to the readers at once.
class SharedEncodings::Maker final : public ByteSink {
 public:
  Maker(SharedEncodings& owner, Body& body) : owner_(owner), body_(body) {
    pending_.reserve(kRoom);
  }

  Result<void> Write(std::string_view bytes) override {
    pending_.append(bytes);
    if (pending_.size() >= kChunk) Publish();
    return {};
  }

  void End(Result<void> result) {
    Publish();
    {
      std::lock_guard lock(owner_.mu_);
      body_.done = true;
      body_.result = std::move(result);
    }
    owner_.grown_.notify_all();
  }

 private:
  void Publish() {
    if (pending_.empty()) return;
    auto chunk = std::make_shared<const std::string>(std::move(pending_));
    pending_ = std::string();
    {
      std::lock_guard lock(owner_.mu_);
      body_.chunks.push_back(std::move(chunk));
    }
    owner_.grown_.notify_all();
    pending_.reserve(kRoom);
  }

  // A chunk and the encoders' largest write past it, so that no chunk grows
  // by reallocating.
  static constexpr std::size_t kRoom = kChunk + ChunkWriter::kChunk;

  SharedEncodings& owner_;
  Body& body_;
  std::string pending_;
};

Result<void> SharedEncodings::WriteBody(Format format, Encoding encoding,
                                        const Encoder& encode, ByteSink& out) {
  std::shared_ptr<Body> body;
  bool make = false;
  {
    std::lock_guard lock(mu_);
    std::shared_ptr<Body>& slot = bodies_[{format, encoding}];
    if (!slot) {
      slot = std::make_shared<Body>();
      make = true;
    }
    body = slot;
  }
  if (make) {
    // Nothing here waits on a client: the readers, this one included, only
    // read what is done.
    Maker maker(*this, *body);
    Result<void> result = Failure("the encoding stopped");
    try {
      result = encode(maker);
    } catch (const std::exception& e) {
      result = Failure(std::string("encoding: ") + e.what());
    } catch (...) {
      // The readers wait for the end: it must come whatever went wrong.
      result = Failure("encoding: unknown exception");
    }
    maker.End(std::move(result));
  }
  for (std::size_t next = 0;; ++next) {
    std::shared_ptr<const std::string> chunk;
    {
      std::unique_lock lock(mu_);
      grown_.wait(lock,
                  [&] { return next < body->chunks.size() || body->done; });
      if (next == body->chunks.size()) return body->result;
      chunk = body->chunks[next];
    }
    if (auto written = out.WriteShared(std::move(chunk)); !written) {
      return written;
    }
  }
}

std::size_t SharedEncodings::Forms() const {
  std::lock_guard lock(mu_);
  return bodies_.size();
}

}  // namespace quorvane::exposition
