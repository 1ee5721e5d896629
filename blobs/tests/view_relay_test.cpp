// The relay of one view request against a scripted HTTP server on loopback:
// what reaches the upstream, and the frames that come back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <thread>

#include "view_session.h"

namespace rovuvirod::blobs::view_peer {
namespace {

using asio::ip::tcp;
using nlohmann::json;

// Accepts one connection, keeps the request, writes `response` and closes.
class Upstream {
 public:
  explicit Upstream(std::string response) : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this, response = std::move(response)] {
      std::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      std::string buffer;
      asio::read_until(s, asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
      size_t head_end = buffer.find("\r\n\r\n") + 4;
      size_t length = 0;
      if (auto at = buffer.find("Content-Length: "); at != std::string::npos && at < head_end)
        length = std::stoul(buffer.substr(at + 16));
      while (buffer.size() < head_end + length && !ec) {
        char chunk[4096];
        size_t n = s.read_some(asio::buffer(chunk), ec);
        buffer.append(chunk, n);
      }
      request_ = buffer;
      asio::write(s, asio::buffer(response), ec);
      s.shutdown(tcp::socket::shutdown_both, ec);
    });
  }
  ~Upstream() {
    // Closing the acceptor does not wake a thread blocked in accept, so a
    // relay that never connected is stood in for by a connection of our own.
    std::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(ec), ec);
    wake.close(ec);
    thread_.join();
    acceptor_.close(ec);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }
  const std::string& request() const { return request_; }  // after the relay ended

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::string request_;
};

struct Relayed {
  std::vector<Frame> frames;
  int wakes = 0;
};

Relayed relay(RequestHead head, std::string url, std::string credential = "cred-1",
              std::vector<uint8_t> body = {}) {
  asio::io_context io;
  auto [frames_tx, frames_rx] = common::async::channel<Frame>(kResponseQueueFrames);
  auto [wake_tx, wake_rx] = common::async::channel<char>(1);
  RelayStart start{9, std::move(head), std::move(body), std::move(frames_tx), std::move(wake_tx)};
  Relayed out;
  asio::co_spawn(io,
                 proxy_view_request(std::move(start), std::move(url), std::move(credential),
                                    std::make_shared<loopback_http::Client>()),
                 asio::detached);
  // The session's side: take frames as they come.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto f = co_await frames_rx.recv()) out.frames.push_back(std::move(*f));
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  while (wake_rx.try_recv()) ++out.wakes;
  return out;
}

std::string payload(const Frame& f) {
  return std::string(f.begin() + 5, f.end());
}

RequestHead get(std::string path = "/media/a.mp4") {
  return {"GET", std::move(path), std::nullopt, std::nullopt, 0};
}

TEST(ViewRelay, RequestCarriesTheSessionCredentialRangeAndContentType) {
  struct Case {
    std::optional<ByteRange> range;
    std::optional<std::string> content_type;
    std::string want;  // a header line that must be there
    std::string never;
  } cases[] = {
      {ByteRange{0, 1023}, std::nullopt, "Range: bytes=0-1023\r\n", "Content-Type"},
      {ByteRange{1024, std::nullopt}, std::nullopt, "Range: bytes=1024-\r\n", "Content-Type"},
      {std::nullopt, "text/plain", "Content-Type: text/plain\r\n", "Range"},
  };
  for (const auto& c : cases) {
    Upstream up("HTTP/1.1 204 No Content\r\n\r\n");
    RequestHead head = get("/media/a.mp4?x=1");
    head.range = c.range;
    head.content_type = c.content_type;
    auto out = relay(head, up.url(head.path));
    ASSERT_EQ(out.frames.size(), 2u);
    EXPECT_EQ(payload(out.frames[0]), R"({"headers":{},"status":204})");
    EXPECT_EQ(out.frames[1][0], static_cast<uint8_t>(FrameKind::end));
    EXPECT_TRUE(up.request().starts_with("GET /media/a.mp4?x=1 HTTP/1.1\r\n")) << up.request();
    EXPECT_NE(up.request().find("x-rovuvirod-session: cred-1\r\n"), std::string::npos);
    EXPECT_NE(up.request().find(c.want), std::string::npos) << up.request();
    EXPECT_EQ(up.request().find(c.never), std::string::npos) << up.request();
    EXPECT_GE(out.wakes, 1);
  }
}

TEST(ViewRelay, PostCarriesItsBody) {
  Upstream up("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
  RequestHead head{"POST", "/upload", std::nullopt, "application/json", 7};
  auto out = relay(head, up.url("/upload"), "c", {'{', '"', 'a', '"', ':', '1', '}'});
  ASSERT_EQ(out.frames.size(), 3u);
  EXPECT_EQ(payload(out.frames[1]), "ok");
  EXPECT_TRUE(up.request().starts_with("POST /upload HTTP/1.1\r\n"));
  EXPECT_NE(up.request().find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_TRUE(up.request().ends_with("\r\n\r\n{\"a\":1}"));
}

TEST(ViewRelay, ResponseHeadKeepsOnlyRelayedVisibleHeaders) {
  Upstream up(
      "HTTP/1.1 404 Not Found\r\nSet-Cookie: a=b\r\nLocation: /x\r\nContent-Length: 4\r\n"
      "Content-Type: text/\x80plain\r\nETag: \"a\tb\"\r\nX-Rovuvirod-Reason: gone\r\nx-rovuvirod-reason: "
      "second\r\n"
      "\r\nnope");
  auto out = relay(get(), up.url("/media/a.mp4"));
  ASSERT_EQ(out.frames.size(), 3u);
  EXPECT_EQ(out.frames[0][0], static_cast<uint8_t>(FrameKind::response_head));
  EXPECT_EQ(
      payload(out.frames[0]),
      "{\"headers\":{\"content-length\":\"4\",\"etag\":\"\\\"a\\tb\\\"\",\"x-rovuvirod-reason\":\"gone\"},"
      "\"status\":404}");
  EXPECT_EQ(payload(out.frames[1]), "nope");
}

TEST(ViewRelay, HeadHasNoBodyAndLargeBodiesAreCutIntoChunks) {
  {
    Upstream up("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    RequestHead head = get();
    head.method = "HEAD";
    auto out = relay(head, up.url("/media/a.mp4"));
    ASSERT_EQ(out.frames.size(), 2u);
    EXPECT_EQ(out.frames[1][0], static_cast<uint8_t>(FrameKind::end));
    EXPECT_TRUE(up.request().starts_with("HEAD "));
  }
  std::string body(200000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13);
  for (bool chunked : {false, true}) {
    std::string response = chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n30d40\r\n" + body +
                                         "\r\n0\r\nTrailer: x\r\n\r\n"
                                   : "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + body;
    Upstream up(response);
    auto out = relay(get(), up.url("/media/a.mp4"));
    ASSERT_GE(out.frames.size(), 6u);
    std::string got;
    for (size_t i = 1; i + 1 < out.frames.size(); ++i) {
      EXPECT_EQ(out.frames[i][0], static_cast<uint8_t>(FrameKind::body));
      EXPECT_LE(out.frames[i].size() - 5, kRelayBodyChunk);
      got += payload(out.frames[i]);
    }
    EXPECT_EQ(out.frames.back()[0], static_cast<uint8_t>(FrameKind::end));
    EXPECT_TRUE(got == body) << (chunked ? "chunked" : "fixed length");
  }
}

TEST(ViewRelay, FailuresBecomeOneUpstreamRefusal) {
  auto refusal_code = [](const Frame& f) {
    EXPECT_EQ(f[0], static_cast<uint8_t>(FrameKind::refusal));
    return json::parse(payload(f))["code"].get<std::string>();
  };
  {
    // Nothing listens there: one refusal, no head.
    uint16_t port;
    {
      asio::io_context io;
      tcp::acceptor gone(io, {asio::ip::address_v4::loopback(), 0});
      port = gone.local_endpoint().port();
    }
    auto out = relay(get("/a"), "http://127.0.0.1:" + std::to_string(port) + "/a");
    ASSERT_EQ(out.frames.size(), 1u);
    EXPECT_EQ(refusal_code(out.frames[0]), "upstream");
  }
  {
    Upstream up("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    auto out = relay(get(), up.url("/media/a.mp4"));
    ASSERT_EQ(out.frames.size(), 3u);
    EXPECT_EQ(out.frames[0][0], static_cast<uint8_t>(FrameKind::response_head));
    EXPECT_EQ(payload(out.frames[1]), "only ten b");
    EXPECT_EQ(refusal_code(out.frames[2]), "upstream");
  }
  {
    Upstream up("HTTP/1.1 200 OK\r\n\r\n");
    auto out = relay(get(), up.url("/media/a.mp4"), "bad\r\ncredential");
    ASSERT_EQ(out.frames.size(), 1u);
    EXPECT_EQ(refusal_code(out.frames[0]), "upstream");
    EXPECT_EQ(json::parse(payload(out.frames[0]))["message"], "invalid header value");
  }
}

TEST(ViewRelay, AClosedQueueStopsTheRelay) {
  std::string body(1 << 20, 'x');
  Upstream up("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + body);
  asio::io_context io;
  auto [frames_tx, frames_rx] = common::async::channel<Frame>(kResponseQueueFrames);
  auto [wake_tx, wake_rx] = common::async::channel<char>(1);
  bool ended = false;
  RelayStart start{1, get(), {}, std::move(frames_tx), std::move(wake_tx)};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await proxy_view_request(std::move(start), up.url("/media/a.mp4"), "c",
                                    std::make_shared<loopback_http::Client>());
        ended = true;
      },
      asio::detached);
  // The session takes the head, then drops the request.
  io.run_for(std::chrono::milliseconds(200));
  ASSERT_FALSE(ended) << "the queue of 8 frames holds the relay back";
  frames_rx.reset();
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace rovuvirod::blobs::view_peer
