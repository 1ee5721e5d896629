// The peer streams' frames over the in-memory transport, and the compact
// record encoding.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "rovuvirod/common/encoding.h"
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
std::vector<common::Result<std::string>> exchange(std::vector<std::vector<uint8_t>> pieces, int count,
                                                  uint32_t cap = kFrameLimit) {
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
    FramedRecv source;
    source.stream = in->recv.get();
    std::vector<common::Result<std::string>> out;
    DecodeFn<std::string> d = decode;
    for (int i = 0; i < count; ++i) out.push_back(co_await read_frame<std::string>(source, cap, d));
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
  std::string max(kFrameLimit, 'x');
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
      {"one byte past the largest", {frame("", kFrameLimit + 1)}, 1, {"error: frame too large: 1048577"}},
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
    FramedRecv source;
    source.stream = in->recv.get();
    DecodeFn<std::string> d = decode;
    auto first = co_await read_frame<std::string>(source, kFrameLimit, d);
    co_return std::make_pair(text(first), source.buffer.size());
  });
  EXPECT_EQ(r.first, "error: message cut short");
  EXPECT_EQ(r.second, bad.size());
}

// The response cap is checked the same way, and a frame split into 1-byte
// writes comes back whole.
TEST(WireFrames, TheResponseCapAndSingleByteWrites) {
  auto over = exchange({frame("", kResponseFrameLimit + 1)}, 1, kResponseFrameLimit);
  EXPECT_EQ(text(over[0]), "error: frame too large: 67108865");
  std::vector<std::vector<uint8_t>> bytes;
  for (uint8_t b : frame("\x04"
                         "drip"))
    bytes.push_back({b});
  EXPECT_EQ(text(exchange(bytes, 1)[0]), "drip");
}

TEST(WireFrames, TheWriterRefusesPastItsCapAndWritesNothing) {
  auto r = test_support::run_to_end([]() -> asio::awaitable<std::pair<std::string, size_t>> {
    transport::memory::Pair pair(transport::memory::PairOptions{});
    auto bi = co_await pair.dialler()->open_bi();
    Bytes big(kFrameLimit + 1, 0);
    auto refused = co_await write_frame(*bi->send, std::move(big), kFrameLimit);
    Bytes fits{1, 2, 3};
    auto ok = co_await write_frame(*bi->send, std::move(fits), kFrameLimit);
    (void)bi->send->finish();
    auto in = co_await pair.acceptor()->accept_bi();
    std::vector<uint8_t> all(64);
    auto n = co_await in->recv->read_full(all);
    co_return std::make_pair(
        refused ? std::string("written") : refused.error().message + (ok ? "" : " and no second"),
        n ? *n : 0);
  });
  EXPECT_EQ(r.first, "frame too large to send: 1048577");
  EXPECT_EQ(r.second, 7u) << "only the second frame went out";
}

TEST(CompactEncoding, VarintLimitsAndFieldErrors) {
  struct Case {
    std::vector<uint8_t> in;
    const char* what;
    std::string expected;
  } cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "u32", "4294967295"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, "u32", std::string(kBadVarint)},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x00}, "u32", std::string(kBadVarint)},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "u64", "18446744073709551615"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, "u64", std::string(kBadVarint)},
      {{0x80}, "u64", std::string(kEndOfBuffer)},
      {{0x02}, "bool", std::string(kBadBool)},
      {{0x02}, "option", std::string(kBadOption)},
      {{0x02, 0xC3, 0x28}, "text", std::string(kBadUtf8)},
      {{0x05, 'a'}, "text", std::string(kEndOfBuffer)},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "bytes", std::string(kEndOfBuffer)},
      {{0x03}, "variant3", "unknown variant index 3"},
  };
  for (const auto& c : cases) {
    Decoder d(c.in);
    const std::string what = c.what;
    std::string got;
    const auto show = [&](const auto& r) {
      if (!r) return r.error().message;
      if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, bool>)
        return std::string(*r ? "true" : "false");
      else if constexpr (std::is_integral_v<std::decay_t<decltype(*r)>>)
        return std::to_string(*r);
      else
        return std::string("ok");
    };
    if (what == "u32") got = show(d.u32());
    if (what == "u64") got = show(d.u64());
    if (what == "bool") got = show(d.boolean());
    if (what == "option") got = show(d.option());
    if (what == "text") got = show(d.text());
    if (what == "bytes") got = show(d.bytes());
    if (what == "variant3") got = show(d.variant(3));
    EXPECT_EQ(got, c.expected) << what << " " << common::hex_encode(c.in);
  }
  // A count never reserves past the bytes that could hold its elements.
  std::vector<uint8_t> huge{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1, 2, 3};
  Decoder d(huge);
  size_t reserve = 99;
  ASSERT_TRUE(d.count(reserve, 8));
  EXPECT_EQ(reserve, 3u);
}

TEST(CompactEncoding, DiagnosticTexts) {
  EXPECT_EQ(quoted("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
  EXPECT_EQ(byte_list(std::vector<uint8_t>{}), "[]");
  EXPECT_EQ(byte_list(std::vector<uint8_t>{0, 255}), "[0, 255]");
}

}  // namespace
}  // namespace rovuvirod::blobs::wire
