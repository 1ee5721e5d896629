// The view session's protocol engine against a fake data channel and fake
// relays: refusals, limits, credit, round robin and the byte budget.
#include "view_peer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace rovuvirod::blobs::view_peer {
namespace {

using nlohmann::json;

Frame frame(FrameKind kind, uint32_t id, std::string_view payload = {}) {
  return encode_frame(static_cast<uint8_t>(kind), id,
                      {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
}
Frame head(uint32_t id, const json& h) {
  return frame(FrameKind::head, id, h.dump());
}
Frame get(uint32_t id, std::string path = "/a") {
  return head(id, {{"method", "GET"}, {"path", path}});
}
Frame credit(uint32_t id, uint32_t n) {
  uint8_t b[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                  static_cast<uint8_t>(n)};
  return encode_frame(static_cast<uint8_t>(FrameKind::credit), id, b);
}
Frame body_frame(uint32_t id, size_t n) {
  return frame(FrameKind::body, id, std::string(n, 'b'));
}

uint32_t id_of(const Frame& f) {
  return uint32_t{f[1]} << 24 | uint32_t{f[2]} << 16 | uint32_t{f[3]} << 8 | f[4];
}

struct Written {
  FrameKind kind;
  uint32_t id;
  std::string payload;
};

// The engine with a channel that takes `room` frames and relays the test drives.
class Engine : public ::testing::Test {
 protected:
  Engine() {
    auto [wake_tx, wake_rx] = common::async::channel<char>(1);
    wake_rx_.emplace(std::move(wake_rx));
    engine_ = std::make_unique<ViewProtocol>(
        [this](RelayStart s) {
          uint32_t id = s.request_id;
          relays_[id] = std::move(s);
          return [this, id] { ++aborted_[id]; };
        },
        std::move(wake_tx));
  }

  // The engine aborts its relays when it goes, which the maps below record.
  ~Engine() override { engine_.reset(); }

  void in(const Frame& f) { engine_->on_message(f); }

  std::vector<Written> send(size_t room = SIZE_MAX) {
    std::vector<Written> out;
    auto st = engine_->send_step([&](std::span<const uint8_t> b) -> common::Result<ChannelWrite> {
      if (out.size() >= room) return ChannelWrite::not_now;
      out.push_back({static_cast<FrameKind>(b[0]), id_of(Frame(b.begin(), b.end())),
                     std::string(b.begin() + 5, b.end())});
      return ChannelWrite::accepted;
    });
    EXPECT_TRUE(st.has_value());
    return out;
  }

  // Queues a frame of the relay of `id` (the queue has room for 8).
  void relay(uint32_t id, Frame f) {
    ASSERT_TRUE(relays_.contains(id));
    ASSERT_EQ(relays_[id].frames.try_send(f), common::async::TrySend::sent);
  }
  void relay_ends(uint32_t id) { relays_[id].frames.reset(); }

  std::unique_ptr<ViewProtocol> engine_;
  std::optional<common::async::Receiver<char>> wake_rx_;
  std::map<uint32_t, RelayStart> relays_;
  std::map<uint32_t, int> aborted_;
};

Written refusal(uint32_t id, std::string code, std::string message) {
  return {FrameKind::refusal, id, json{{"code", code}, {"message", message}}.dump()};
}

void expect_frames(const std::vector<Written>& got, const std::vector<Written>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].kind, want[i].kind) << i;
    EXPECT_EQ(got[i].id, want[i].id) << i;
    EXPECT_EQ(got[i].payload, want[i].payload) << i;
  }
}

TEST(ViewFrames, EncodeAndRefusalGoldenBytes) {
  uint8_t payload[] = {0xAA};
  EXPECT_EQ(encode_frame(2, 0x01020304, payload), (Frame{2, 1, 2, 3, 4, 0xAA}));
  EXPECT_EQ(encode_frame(3, 7, {}), (Frame{3, 0, 0, 0, 7}));
  Frame r = refusal_frame(9, "busy", "too many \"requests\"");
  std::string text(r.begin() + 5, r.end());
  EXPECT_EQ(r[0], 6);
  EXPECT_EQ(id_of(r), 9u);
  EXPECT_EQ(text, R"({"code":"busy","message":"too many \"requests\""})");
}

TEST_F(Engine, HeadsAreRefusedByTheirRules) {
  const std::string long_path = "/" + std::string(kMaxPath, 'a');
  struct Case {
    const char* name;
    Frame frame;
    std::string code;
    std::string message;
  } cases[] = {
      {"4-byte message", Frame{1, 0, 0, 0}, "frame-too-short", "frame refused"},
      {"65537-byte message", body_frame(5, 65532), "frame-too-large", "frame refused"},
      {"kind 0", frame(static_cast<FrameKind>(0), 5), "kind", "unknown frame kind"},
      {"kind 4 from the viewer", frame(FrameKind::response_head, 5), "kind", "unknown frame kind"},
      {"kind 6 from the viewer", frame(FrameKind::refusal, 5), "kind", "unknown frame kind"},
      {"kind 8", frame(static_cast<FrameKind>(8), 5), "kind", "unknown frame kind"},
      {"not JSON", frame(FrameKind::head, 5, "{"), "head", "request head did not parse"},
      {"extra key", head(5, {{"method", "GET"}, {"path", "/"}, {"x", 1}}), "head",
       "request head did not parse"},
      {"duplicate key", frame(FrameKind::head, 5, R"({"method":"GET","method":"GET","path":"/"})"), "head",
       "request head did not parse"},
      {"negative bodyLength", frame(FrameKind::head, 5, R"({"method":"POST","path":"/","bodyLength":-1})"),
       "head", "request head did not parse"},
      {"fractional bodyLength", frame(FrameKind::head, 5, R"({"method":"POST","path":"/","bodyLength":1.5})"),
       "head", "request head did not parse"},
      {"letter after the object", frame(FrameKind::head, 5, R"({"method":"GET","path":"/"}x)"), "head",
       "request head did not parse"},
      {"no path", head(5, {{"method", "GET"}}), "head", "request head did not parse"},
      {"lower-case method", head(5, {{"method", "get"}, {"path", "/"}}), "method", "request refused"},
      {"PUT", head(5, {{"method", "PUT"}, {"path", "/"}}), "method", "request refused"},
      {"empty path", get(5, ""), "path", "request refused"},
      {"no leading slash", get(5, "a"), "path", "request refused"},
      {"two leading slashes", get(5, "//a"), "path", "request refused"},
      {"dot-dot segment", get(5, "/a/../b"), "path", "request refused"},
      {"dot-dot at the end", get(5, "/a/.."), "path", "request refused"},
      {"dot-dot after the query mark", get(5, "/a?.."), "path", "request refused"},
      {"encoded dot-dot", get(5, "/a/%2e%2e/b"), "path", "request refused"},
      {"encoded dot-dot, mixed", get(5, "/a/.%2E/b"), "path", "request refused"},
      {"encoded dot-dot, other half", get(5, "/a/%2E./b"), "path", "request refused"},
      {"space", get(5, "/a b"), "path", "request refused"},
      {"non-ASCII", get(5, "/caf\xc3\xa9"), "path", "request refused"},
      {"4097-byte path", get(5, long_path), "path", "request refused"},
      {"GET with a body", head(5, {{"method", "GET"}, {"path", "/"}, {"bodyLength", 1}}), "body",
       "request refused"},
      {"POST too large", head(5, {{"method", "POST"}, {"path", "/"}, {"bodyLength", 25165825}}),
       "body-too-large", "request refused"},
      {"range on POST", head(5, {{"method", "POST"}, {"path", "/"}, {"range", {0, 1}}}), "range",
       "request refused"},
      {"range end below start", head(5, {{"method", "GET"}, {"path", "/"}, {"range", {10, 5}}}), "range",
       "request refused"},
      {"content type with a control byte",
       head(5, {{"method", "POST"}, {"path", "/"}, {"contentType", "text/plain\n"}}), "content-type",
       "request refused"},
      {"content type of 257 bytes",
       head(5, {{"method", "POST"}, {"path", "/"}, {"contentType", std::string(257, 'a')}}), "content-type",
       "request refused"},
  };
  for (const auto& c : cases) {
    in(c.frame);
    auto out = send();
    uint32_t id = c.code.starts_with("frame-") ? 0 : 5;
    ASSERT_EQ(out.size(), 1u) << c.name;
    expect_frames(out, {refusal(id, c.code, c.message)});
    EXPECT_EQ(engine_->in_flight(), 0u) << c.name;
  }
}

TEST_F(Engine, AcceptedHeads) {
  const Frame accepted[] = {
      get(1, "/"),
      get(2, "/a/..b/%2e/c.d?x=1&y=%2e"),  // ".." only as a prefix, a single encoded dot
      head(3, {{"method", "GET"}, {"path", "/"}, {"range", {10, nullptr}}}),
      head(4, {{"method", "POST"}, {"path", "/"}, {"range", nullptr}, {"contentType", "a\tb"}}),
      head(5, {{"method", "HEAD"}, {"path", "/" + std::string(kMaxPath - 1, 'a')}, {"contentType", nullptr}}),
      frame(FrameKind::head, 6, " \t\r\n{\"path\":\"/\",\"method\":\"GET\"}\n "),
  };
  for (const auto& f : accepted) in(f);
  // (the tab in the content type is refused: it is outside 0x20 to 0x7E)
  expect_frames(send(), {refusal(4, "content-type", "request refused")});
  EXPECT_EQ(engine_->in_flight(), 5u);
}

TEST_F(Engine, GetRelaysAfterEndAndItsFramesFollowInOrder) {
  in(get(1));
  EXPECT_TRUE(relays_.empty()) << "the relay waits for End";
  in(frame(FrameKind::end, 1));
  ASSERT_TRUE(relays_.contains(1));
  EXPECT_EQ(relays_[1].head.path, "/a");
  EXPECT_TRUE(relays_[1].body.empty());
  in(frame(FrameKind::end, 1));  // a further End is ignored
  relay(1, frame(FrameKind::response_head, 1, "{}"));
  relay(1, body_frame(1, 3));
  relay(1, frame(FrameKind::end, 1));
  auto out = send();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].kind, FrameKind::response_head);
  EXPECT_EQ(out[1].kind, FrameKind::body);
  EXPECT_EQ(out[2].kind, FrameKind::end);
  EXPECT_EQ(engine_->in_flight(), 0u);
  in(get(1));  // the id is free again
  EXPECT_EQ(engine_->in_flight(), 1u);
}

TEST_F(Engine, BodiesMustMatchTheirDeclaredLength) {
  auto post = [](uint32_t id, uint64_t n) {
    return head(id, {{"method", "POST"}, {"path", "/"}, {"bodyLength", n}});
  };
  in(post(1, 65531));
  in(body_frame(1, 65531));  // a 65536-byte frame is accepted
  in(frame(FrameKind::end, 1));
  ASSERT_TRUE(relays_.contains(1));
  EXPECT_EQ(relays_[1].body.size(), 65531u);

  in(post(2, 4));
  in(body_frame(2, 3));
  in(body_frame(2, 2));
  in(post(3, 4));
  in(body_frame(3, 3));
  in(frame(FrameKind::end, 3));
  in(get(4));
  in(frame(FrameKind::end, 4));
  in(body_frame(4, 1));   // after End: the relay is dropped
  in(body_frame(99, 1));  // unknown ids are ignored
  in(frame(FrameKind::end, 99));
  in(credit(99, 1));
  in(frame(FrameKind::cancel, 99));
  expect_frames(send(), {refusal(2, "body", "body longer than declared"),
                         refusal(3, "body", "body shorter than declared"),
                         refusal(4, "body", "body longer than declared")});
  EXPECT_EQ(aborted_[4], 1);
  EXPECT_EQ(engine_->in_flight(), 1u);
}

TEST_F(Engine, DuplicateIdRefusesOnceAndStopsTheEarlierRelay) {
  in(get(7));
  in(frame(FrameKind::end, 7));
  relay(7, frame(FrameKind::response_head, 7, "{}"));
  in(get(7));
  expect_frames(send(), {refusal(7, "duplicate", "that request id is in flight")});
  EXPECT_EQ(aborted_[7], 1);
  EXPECT_EQ(engine_->in_flight(), 0u);
  EXPECT_TRUE(relays_[7].frames.is_closed()) << "the relay's queue is gone";
}

TEST_F(Engine, ThirtyTwoInFlightThenBusyUntilOneFinishes) {
  for (uint32_t id = 1; id <= 32; ++id) {
    in(get(id));
    in(frame(FrameKind::end, id));
  }
  in(get(33));
  expect_frames(send(), {refusal(33, "busy", "too many requests in flight")});
  relay(5, frame(FrameKind::end, 5));
  EXPECT_EQ(send().size(), 1u);
  in(get(33));
  EXPECT_TRUE(send().empty());
  EXPECT_EQ(engine_->in_flight(), 32u);
}

TEST_F(Engine, DeclaredBodiesShareOneBudget) {
  auto post = [](uint32_t id, uint64_t n) {
    return head(id, {{"method", "POST"}, {"path", "/"}, {"bodyLength", n}});
  };
  EXPECT_TRUE(engine_->within_byte_budget(kMaxBodyBytesInFlight));
  EXPECT_FALSE(engine_->within_byte_budget(kMaxBodyBytesInFlight + 1));
  in(post(1, 20000000));
  in(post(2, 20000000));
  expect_frames(send(), {refusal(2, "busy", "too many request bytes in flight")});
  in(post(3, kMaxBodyBytesInFlight - 20000000));  // exactly the rest fits
  EXPECT_TRUE(send().empty());
  EXPECT_FALSE(engine_->within_byte_budget(1));
  // A request counts while its response is sent, until it leaves.
  in(frame(FrameKind::cancel, 3));
  EXPECT_TRUE(engine_->within_byte_budget(kMaxBodyBytesInFlight - 20000000));
}

TEST_F(Engine, CreditPacesBodiesWithoutHoldingOthersBack) {
  in(get(1));
  in(frame(FrameKind::end, 1));
  in(get(2));
  in(frame(FrameKind::end, 2));
  EXPECT_EQ(engine_->window(1), kInitialResponseWindow);
  // 17 frames of 65531 bytes exceed the 1 MiB window of request 1.
  for (int i = 0; i < 8; ++i) relay(1, body_frame(1, kRelayBodyChunk));
  auto out = send();
  EXPECT_EQ(out.size(), 8u);
  EXPECT_EQ(engine_->window(1), kInitialResponseWindow - 8 * kRelayBodyChunk);
  for (int i = 0; i < 8; ++i) relay(1, body_frame(1, kRelayBodyChunk));
  relay(2, body_frame(2, 10));
  relay(2, frame(FrameKind::end, 2));
  out = send();
  // Request 1 sends until its window is short; request 2 is not held up.
  size_t ones = std::count_if(out.begin(), out.end(), [](const Written& w) { return w.id == 1; });
  EXPECT_EQ(ones, 8u);  // 16 frames of 65531 = 1048496 bytes fit in 1048576
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const Written& w) { return w.id == 2; }), 2);
  relay(1, body_frame(1, kRelayBodyChunk));
  EXPECT_TRUE(send().empty()) << "out of window";
  in(credit(1, kRelayBodyChunk - 81));  // 80 bytes were left: one short
  EXPECT_TRUE(send().empty());
  in(credit(1, 1));
  EXPECT_EQ(send().size(), 1u);
  EXPECT_EQ(engine_->window(1), 0u);

  // The largest u32 over and over never lifts the window past 64 MiB.
  for (int i = 0; i < 40; ++i) in(credit(1, 0xFFFFFFFF));
  EXPECT_EQ(engine_->window(1), kMaxResponseWindow);
  in(frame(FrameKind::credit, 1, "abc"));  // 3 bytes: ignored
  EXPECT_EQ(engine_->window(1), kMaxResponseWindow);
}

TEST_F(Engine, RoundRobinOneFramePerRequestPerPass) {
  for (uint32_t id : {1u, 2u, 3u}) {
    in(get(id));
    in(frame(FrameKind::end, id));
    for (int i = 0; i < 3; ++i) relay(id, body_frame(id, 1));
  }
  auto out = send();
  std::vector<uint32_t> ids;
  for (const auto& w : out) ids.push_back(w.id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 1, 2, 3, 1, 2, 3}));
}

TEST_F(Engine, RefusalsGoFirstAndAFullChannelIsRetried) {
  in(get(1));
  in(frame(FrameKind::end, 1));
  relay(1, frame(FrameKind::response_head, 1, "{}"));
  in(frame(static_cast<FrameKind>(9), 2));
  in(frame(static_cast<FrameKind>(9), 3));
  auto out = send(1);
  expect_frames(out, {refusal(2, "kind", "unknown frame kind")});
  out = send(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, 3u);
  EXPECT_EQ(out[1].kind, FrameKind::response_head);
}

TEST_F(Engine, ARelayEndingWithoutAnAnswerGetsOneUpstreamRefusal) {
  in(get(1));
  in(frame(FrameKind::end, 1));
  relay(1, frame(FrameKind::response_head, 1, "{}"));
  relay_ends(1);
  auto out = send();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].kind, FrameKind::response_head);
  expect_frames({out[1]}, {refusal(1, "upstream", "the request ended without an answer")});
  EXPECT_TRUE(send().empty());
  EXPECT_EQ(engine_->in_flight(), 0u);
}

TEST_F(Engine, DrainingRefusesNewHeadsAndClearAbortsRelays) {
  in(get(1));
  in(frame(FrameKind::end, 1));
  engine_->set_draining();
  in(get(2));
  expect_frames(send(), {refusal(2, "session-ended", "the session ended")});
  engine_->clear();
  EXPECT_EQ(aborted_[1], 1);
  EXPECT_EQ(engine_->in_flight(), 0u);
}

TEST_F(Engine, AWriteErrorIsReported) {
  in(frame(static_cast<FrameKind>(9), 2));
  auto st = engine_->send_step([](std::span<const uint8_t>) -> common::Result<ChannelWrite> {
    return common::fail(common::ErrorKind::io, "gone");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "gone");
}

}  // namespace
}  // namespace rovuvirod::blobs::view_peer
