#include "http/body_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::http::detail {
namespace {

using namespace std::chrono_literals;

// What one Next delivered, and on which thread.
struct Delivery {
  bool called = false;
  std::optional<std::string> chunk;
  Chunk ref;  // the chunk itself, to tell a reference from a copy
  std::thread::id thread;
};

BodyPipe::Deliver Into(Delivery& d) {
  return [&d](Chunk chunk) {
    d.called = true;
    if (chunk) d.chunk = *chunk;
    d.ref = std::move(chunk);
    d.thread = std::this_thread::get_id();
  };
}

// Runs the consumer's handlers until pred holds, for at most 20 s.
template <class Pred>
bool RunUntil(boost::asio::io_context& io, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io.restart();
    io.run_one_for(10ms);
  }
  return true;
}

// Takes one chunk, running the consumer until it arrives.
std::optional<std::string> Take(boost::asio::io_context& io, BodyPipe& pipe) {
  Delivery d;
  pipe.Next(Into(d));
  EXPECT_TRUE(RunUntil(io, [&] { return d.called; })) << "nothing delivered";
  return d.chunk;
}

// Cancels the pipe on the way out, so that a failed check never leaves a
// producer blocked and the test hanging on its join. Declared after the
// producer's thread or future, so that it runs first.
struct CancelOnExit {
  BodyPipe& pipe;
  ~CancelOnExit() { pipe.Cancel(); }
};

// Waits (bounded) until a producer is blocked in Push for want of room: from
// then on, a producer that could go on would already have done so.
bool ProducerBlocked(const BodyPipe& pipe) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!pipe.ProducerWaiting()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(BodyPipe, ChunksArriveInOrderOnTheConsumer) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  BodyPipe pipe(io.get_executor());
  constexpr int kChunks = 50;
  std::jthread producer([&] {
    for (int i = 0; i < kChunks; ++i) {
      ASSERT_TRUE(pipe.Push("chunk " + std::to_string(i)));
    }
    pipe.Close(true);
  });
  CancelOnExit cancel{pipe};
  const auto consumer = std::this_thread::get_id();
  std::vector<std::string> got;
  for (;;) {
    Delivery d;
    pipe.Next(Into(d));
    ASSERT_TRUE(RunUntil(io, [&] { return d.called; }));
    EXPECT_EQ(d.thread, consumer);
    if (!d.chunk) break;
    got.push_back(*d.chunk);
  }
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kChunks));
  for (int i = 0; i < kChunks; ++i) {
    EXPECT_EQ(got[i], "chunk " + std::to_string(i));
  }
  EXPECT_TRUE(pipe.Complete());
}

TEST(BodyPipe, ProducerWaitsForRoom) {
  boost::asio::io_context io;
  BodyPipe pipe(io.get_executor());
  for (std::size_t i = 0; i < BodyPipe::kQueued; ++i) {
    ASSERT_TRUE(pipe.Push(std::to_string(i)));  // room: no wait
  }
  std::atomic<bool> pushed{false};
  auto extra = std::async(std::launch::async, [&] {
    const bool ok = pipe.Push("extra");
    pushed = true;
    return ok;
  });
  CancelOnExit cancel{pipe};
  ASSERT_TRUE(ProducerBlocked(pipe));
  EXPECT_FALSE(pushed.load()) << "pushed past a full pipe";
  EXPECT_EQ(Take(io, pipe), "0");  // makes room for one
  ASSERT_EQ(extra.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(extra.get());
  for (std::size_t i = 1; i < BodyPipe::kQueued; ++i) {
    EXPECT_EQ(Take(io, pipe), std::to_string(i));
  }
  EXPECT_EQ(Take(io, pipe), "extra");
}

TEST(BodyPipe, CancelReleasesTheProducer) {
  boost::asio::io_context io;
  BodyPipe pipe(io.get_executor());
  for (std::size_t i = 0; i < BodyPipe::kQueued; ++i) {
    ASSERT_TRUE(pipe.Push("queued"));
  }
  auto blocked = std::async(std::launch::async, [&] { return pipe.Push("x"); });
  CancelOnExit cancel{pipe};
  ASSERT_TRUE(ProducerBlocked(pipe));
  ASSERT_EQ(blocked.wait_for(0s), std::future_status::timeout);
  pipe.Cancel();
  ASSERT_EQ(blocked.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(pipe.Push("later"));
  pipe.Cancel();  // twice is fine
  EXPECT_FALSE(pipe.Push("later still"));
}

TEST(BodyPipe, CancelDropsAWaitingConsumer) {
  boost::asio::io_context io;
  BodyPipe pipe(io.get_executor());
  Delivery d;
  pipe.Next(Into(d));
  pipe.Cancel();
  EXPECT_FALSE(pipe.Push("after cancel"));
  pipe.Close(true);
  io.poll();
  EXPECT_FALSE(d.called);
}

TEST(BodyPipe, CloseEndsTheBodyAfterItsChunks) {
  for (const bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "complete" : "cut short");
    boost::asio::io_context io;
    {
      // Closed with a chunk still waiting: the chunk first, then the end.
      BodyPipe pipe(io.get_executor());
      ASSERT_TRUE(pipe.Push("last"));
      pipe.Close(complete);
      EXPECT_FALSE(pipe.Push("after close"));
      EXPECT_EQ(Take(io, pipe), "last");
      EXPECT_EQ(Take(io, pipe), std::nullopt);
      EXPECT_EQ(pipe.Complete(), complete);
      // The end is told again to a consumer that asks again.
      EXPECT_EQ(Take(io, pipe), std::nullopt);
    }
    {
      // Closed while the consumer waits.
      BodyPipe pipe(io.get_executor());
      Delivery d;
      pipe.Next(Into(d));
      pipe.Close(complete);
      EXPECT_FALSE(d.called);
      ASSERT_TRUE(RunUntil(io, [&] { return d.called; }));
      EXPECT_EQ(d.chunk, std::nullopt);
      EXPECT_EQ(pipe.Complete(), complete);
    }
    {
      // Only the first Close counts.
      BodyPipe pipe(io.get_executor());
      pipe.Close(complete);
      pipe.Close(!complete);
      EXPECT_EQ(Take(io, pipe), std::nullopt);
      EXPECT_EQ(pipe.Complete(), complete);
    }
  }
}

TEST(BodyPipe, DeliveryIsAlwaysPosted) {
  // A consumer that asks again from inside its handler would otherwise
  // recurse, or run on the producer's thread.
  boost::asio::io_context io;
  struct Case {
    std::string name;
    std::function<void(BodyPipe&)> before;  // state when Next is called
    std::function<void(BodyPipe&)> after;   // what the producer does next
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a chunk waits", [](BodyPipe& p) { ASSERT_TRUE(p.Push("ready")); },
       [](BodyPipe&) {}, "ready"},
      {"the body has ended", [](BodyPipe& p) { p.Close(true); },
       [](BodyPipe&) {}, std::nullopt},
      {"nothing yet, then a chunk", [](BodyPipe&) {},
       [](BodyPipe& p) { ASSERT_TRUE(p.Push("late")); }, "late"},
      {"nothing yet, then the end", [](BodyPipe&) {},
       [](BodyPipe& p) { p.Close(false); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyPipe pipe(io.get_executor());
    c.before(pipe);
    Delivery d;
    pipe.Next(Into(d));
    EXPECT_FALSE(d.called) << "ran inside Next";
    c.after(pipe);
    EXPECT_FALSE(d.called) << "ran inside the producer's call";
    io.restart();
    io.poll();
    ASSERT_TRUE(d.called);
    EXPECT_EQ(d.chunk, c.want);
  }
}

TEST(BodyPipe, NextBeforeAnyPushGetsTheFirstChunk) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  BodyPipe pipe(io.get_executor());
  Delivery first;
  pipe.Next(Into(first));
  std::jthread producer([&] {
    ASSERT_TRUE(pipe.Push("one"));
    ASSERT_TRUE(pipe.Push("two"));
    pipe.Close(true);
  });
  CancelOnExit cancel{pipe};
  ASSERT_TRUE(RunUntil(io, [&] { return first.called; }));
  EXPECT_EQ(first.chunk, "one");
  EXPECT_EQ(first.thread, std::this_thread::get_id());
  EXPECT_EQ(Take(io, pipe), "two");
  EXPECT_EQ(Take(io, pipe), std::nullopt);
  producer.join();
  EXPECT_TRUE(pipe.Complete());
}

// Everything the pipe holds, until its end.
std::vector<std::string> Drain(boost::asio::io_context& io, BodyPipe& pipe) {
  std::vector<std::string> chunks;
  while (auto chunk = Take(io, pipe)) chunks.push_back(std::move(*chunk));
  return chunks;
}

TEST(PipeWriter, GathersWritesIntoChunks) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  BodyPipe pipe(io.get_executor());
  std::string sent;
  std::jthread producer([&] {
    PipeWriter writer(pipe);
    // Uneven pieces, some far below a chunk and one far above.
    const std::vector<std::size_t> pieces = {
        1, 100, 70000, BodyPipe::kChunk, 3 * BodyPipe::kChunk + 7, 5, 9999};
    char next = 'a';
    for (int round = 0; round < 3; ++round) {
      for (const std::size_t n : pieces) {
        std::string piece(n, next);
        next = next == 'z' ? 'a' : static_cast<char>(next + 1);
        sent += piece;
        ASSERT_TRUE(writer.Write(piece));
      }
    }
    ASSERT_TRUE(writer.Flush());
    ASSERT_TRUE(writer.Flush());  // nothing left: no empty chunk
    pipe.Close(true);
  });
  CancelOnExit cancel{pipe};
  const std::vector<std::string> chunks = Drain(io, pipe);
  producer.join();
  ASSERT_FALSE(chunks.empty());
  std::string got;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(chunks[i].empty());
    // Only the flushed rest may be short of a chunk.
    if (i + 1 < chunks.size()) {
      EXPECT_GE(chunks[i].size(), BodyPipe::kChunk);
    }
    got += chunks[i];
  }
  EXPECT_TRUE(got == sent) << "got " << got.size() << " bytes of "
                           << sent.size() << ", or out of order";
}

TEST(PipeWriter, SharedBytesPassByReferenceInOrder) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  BodyPipe pipe(io.get_executor());
  const auto big = std::make_shared<const std::string>(BodyPipe::kChunk, 'b');
  const auto small = std::make_shared<const std::string>("s");
  std::jthread producer([&] {
    PipeWriter writer(pipe);
    ASSERT_TRUE(writer.Write("head"));  // gathered: goes before `big`
    ASSERT_TRUE(writer.WriteShared(big));
    ASSERT_TRUE(writer.WriteShared(small));
    ASSERT_TRUE(writer.WriteShared(std::make_shared<const std::string>()));
    ASSERT_TRUE(writer.WriteShared(nullptr));
    ASSERT_TRUE(writer.Write("tail"));
    ASSERT_TRUE(writer.Flush());
    pipe.Close(true);
  });
  CancelOnExit cancel{pipe};
  std::vector<Chunk> got;
  for (;;) {
    Delivery d;
    pipe.Next(Into(d));
    ASSERT_TRUE(RunUntil(io, [&] { return d.called; }));
    if (!d.ref) break;
    got.push_back(d.ref);
  }
  producer.join();
  // Empty shared bytes make no chunk: an empty chunk ends a chunked body.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(*got[0], "head");
  EXPECT_EQ(got[1], big) << "shared bytes were copied";
  EXPECT_EQ(got[2], small) << "shared bytes were copied";
  EXPECT_EQ(*got[3], "tail");
  EXPECT_TRUE(pipe.Complete());
}

TEST(PipeWriter, SharedWriteRefusedOnceCancelled) {
  boost::asio::io_context io;
  BodyPipe pipe(io.get_executor());
  PipeWriter writer(pipe);
  const auto bytes = std::make_shared<const std::string>("x");
  pipe.Cancel();
  EXPECT_FALSE(writer.WriteShared(bytes));
  EXPECT_FALSE(writer.Write("y"));
  EXPECT_EQ(bytes.use_count(), 1) << "a cancelled pipe kept the bytes";
}

TEST(PipeWriter, SmallWritesWaitForFlush) {
  boost::asio::io_context io;
  BodyPipe pipe(io.get_executor());
  PipeWriter writer(pipe);
  ASSERT_TRUE(writer.Write("abc"));
  ASSERT_TRUE(writer.Write(""));
  ASSERT_TRUE(writer.Write("def"));
  Delivery d;
  pipe.Next(Into(d));
  io.poll();
  EXPECT_FALSE(d.called) << "a few bytes sent as a chunk of their own";
  ASSERT_TRUE(writer.Flush());
  io.restart();
  io.poll();
  ASSERT_TRUE(d.called);
  EXPECT_EQ(d.chunk, "abcdef");
}

TEST(PipeWriter, RefusesOnceTheConsumerCancelled) {
  boost::asio::io_context io;
  BodyPipe pipe(io.get_executor());
  PipeWriter writer(pipe);
  pipe.Cancel();
  // Gathered bytes reach the pipe at a chunk's worth at the latest; from then
  // on every write is refused.
  bool refused = false;
  for (int i = 0; i < 4 && !refused; ++i) {
    refused = !writer.Write(std::string(BodyPipe::kChunk / 2, 'x'));
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(writer.Write("y"));
  EXPECT_FALSE(writer.Flush());
}

TEST(PipeWriter, FlushRefusedAfterCancel) {
  boost::asio::io_context io;
  BodyPipe pipe(io.get_executor());
  PipeWriter writer(pipe);
  ASSERT_TRUE(writer.Write("pending"));
  pipe.Cancel();
  EXPECT_FALSE(writer.Flush());
  EXPECT_FALSE(writer.Write("more"));
}

TEST(PipeWriter, BlockedWriterReleasedByCancel) {
  // A producer far ahead of a consumer that went away must not wait for ever.
  boost::asio::io_context io;
  BodyPipe pipe(io.get_executor());
  std::atomic<int> writes{0};
  auto producer = std::async(std::launch::async, [&] {
    PipeWriter writer(pipe);
    const std::string piece(BodyPipe::kChunk, 'z');
    for (int i = 0; i < 100; ++i) {
      if (!writer.Write(piece)) return false;
      ++writes;
    }
    return true;
  });
  CancelOnExit cancel{pipe};
  ASSERT_TRUE(RunUntil(io, [&] {
    return writes.load() >= static_cast<int>(BodyPipe::kQueued);
  }));
  ASSERT_TRUE(ProducerBlocked(pipe));
  EXPECT_EQ(producer.wait_for(0s), std::future_status::timeout)
      << "wrote " << writes.load() << " chunks into a full pipe";
  pipe.Cancel();
  ASSERT_EQ(producer.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(producer.get());
}

}  // namespace
}  // namespace quorvane::http::detail
