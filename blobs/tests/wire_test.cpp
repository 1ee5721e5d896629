// The peer streams' frame reader over the in-memory transport.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "rovuvirod/platform/transport_memory.h"
#include "rovuvirod/testing/coro_steps.h"
#include "wire.h"

namespace rovuvirod::blobs::wire {
namespace {

namespace transport = platform::transport;

std::vector<uint8_t> frame(std::string_view payload, std::optional<uint32_t> declared = {}) {
  const uint32_t n = declared.value_or(static_cast<uint32_t>(payload.size()));
  std::vector<uint8_t> out(4 + payload.size());
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

// A toy message: the first byte says how many bytes of text follow.
common::Result<std::string> decode(std::span<const uint8_t> p) {
  if (p.empty() || p.size() < 1u + p[0]) return common::fail(common::ErrorKind::corrupt, "message cut short");
  return std::string(p.begin() + 1, p.begin() + 1 + p[0]);
}

// Writes `pieces` one write each, finishes, and reads `count` frames.
std::vector<common::Result<std::string>> exchange(std::vector<std::vector<uint8_t>> pieces, int count) {
  return test_support::run_to_end([&]() -> asio::awaitable<std::vector<common::Result<std::string>>> {
    transport::memory::Pair pair(transport::memory::PairOptions{});
    auto bi = co_await pair.dialler()->open_bi();
    // The writer runs beside the reader: a frame may be larger than the window.
    auto writer = [](std::unique_ptr<transport::SendStream> send,
                     std::vector<std::vector<uint8_t>> ps) -> asio::awaitable<void> {
      for (const auto& p : ps) (void)co_await send->write_all(p);
      (void)send->finish();
    };
    asio::co_spawn(co_await asio::this_coro::executor, writer(std::move(bi->send), pieces), asio::detached);
    auto in = co_await pair.acceptor()->accept_bi();
    FrameSource source{in->recv.get(), {}};
    std::vector<common::Result<std::string>> out;
    std::function<common::Result<std::string>(std::span<const uint8_t>)> d = decode;
    for (int i = 0; i < count; ++i) out.push_back(co_await read_frame<std::string>(source, d));
    co_return out;
  });
}

std::string text(const common::Result<std::string>& r) {
  return r ? *r : "error: " + r.error().message;
}

TEST(WireFrames, SplitJoinedOversizedAndCut) {
  auto two = frame("\x02hi");
  auto second = frame("\x03yes");
  two.insert(two.end(), second.begin(), second.end());
  auto split = frame("\x05split");
  std::vector<uint8_t> head(split.begin(), split.begin() + 2), tail(split.begin() + 2, split.end());
  std::string max(kMaxFrame, 'x');
  max[0] = 1;
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> pieces;
    int reads;
    std::vector<std::string> expected;
  } cases[] = {
      {"two frames in one write", {two}, 3, {"hi", "yes", "error: stream closed"}},
      {"length split over writes", {head, tail}, 1, {"split"}},
      {"extra bytes after the message",
       {frame("\x01"
              "abc")},
       1,
       {"a"}},
      {"largest frame", {frame(max)}, 1, {"x"}},
      {"one byte past the largest", {frame("", kMaxFrame + 1)}, 1, {"error: frame too large: 1048577"}},
      {"ends after 3 bytes", {{3, 0, 0}}, 1, {"error: stream closed"}},
      {"ends inside a payload",
       {frame("\x04"
              "ab",
              5)},
       1,
       {"error: stream closed"}},
      {"empty frame does not decode", {frame("")}, 1, {"error: message cut short"}},
  };
  for (const auto& c : cases) {
    auto got = exchange(c.pieces, c.reads);
    std::vector<std::string> texts;
    for (const auto& r : got) texts.push_back(text(r));
    EXPECT_EQ(texts, c.expected) << c.name;
  }
}

TEST(WireFrames, APayloadThatDoesNotDecodeStaysBuffered) {
  auto bad = frame("\x09short");
  auto r = test_support::run_to_end([&]() -> asio::awaitable<std::pair<std::string, size_t>> {
    transport::memory::Pair pair(transport::memory::PairOptions{});
    auto bi = co_await pair.dialler()->open_bi();
    (void)co_await bi->send->write_all(bad);
    (void)bi->send->finish();
    auto in = co_await pair.acceptor()->accept_bi();
    FrameSource source{in->recv.get(), {}};
    std::function<common::Result<std::string>(std::span<const uint8_t>)> d = decode;
    auto first = co_await read_frame<std::string>(source, d);
    co_return std::make_pair(text(first), source.buffer.size());
  });
  EXPECT_EQ(r.first, "error: message cut short");
  EXPECT_EQ(r.second, bad.size());
}

}  // namespace
}  // namespace rovuvirod::blobs::wire
