// One WebRTC data channel on loopback, to headless Chromium: 1 GiB sent by a
// PeerConnection of this process in 64 KiB messages, beside the same number
// of bytes downloaded by the same page over plain HTTP from a loopback server
// of this process, in the same run. Both are timed in the page, from the
// request to the last byte. MB/s of each; "ratio" is the channel's rate over
// HTTP's.
//
// ROVUVIROD_BENCH_SMOKE=1 shrinks the data to 8 MiB.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench_support.h"
#include "peer_harness.h"
#include "rovuvirod/testing/oracle.h"

namespace {

using namespace rovuvirod;
using namespace rovuvirod::platform::webrtc;
using asio::ip::tcp;
using json = nlohmann::json;

// Serves "/" (an empty page) and "/blob" (`total` bytes) until destroyed.
// Each connection runs on its own, so a socket the browser opens ahead and
// leaves idle holds nothing up.
class HttpServer {
 public:
  explicit HttpServer(uint64_t total) : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), total_(total) {
    block_.resize(1 << 20);
    for (size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<uint8_t>(i * 7 + 3);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HttpServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket s) {
    std::string request;
    co_await asio::async_read_until(s, asio::dynamic_buffer(request), "\r\n\r\n", asio::use_awaitable);
    bool blob = request.starts_with("GET /blob ");
    std::string body = "<!doctype html><title>bench</title>";
    uint64_t length = blob ? total_ : body.size();
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(blob ? "application/octet-stream" : "text/html") +
        "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
    if (!blob) {
      co_await asio::async_write(s, asio::buffer(body), asio::use_awaitable);
      co_return;
    }
    for (uint64_t sent = 0; sent < total_;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(block_.size(), total_ - sent));
      co_await asio::async_write(s, asio::buffer(block_.data(), n), asio::use_awaitable);
      sent += n;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint64_t total_;
  std::vector<uint8_t> block_;
  std::thread thread_;
};

const char* kScenario = R"(
async function scenario(ch) {
  const total = %TOTAL%;
  let got = 0;
  const t0 = performance.now();
  await new Promise((resolve) => {
    ch.onmessage((d) => { got += d.length; if (got >= total) resolve(); });
    ch.sendText("stream " + total);
  });
  const channelSeconds = (performance.now() - t0) / 1000;
  const t1 = performance.now();
  const response = await fetch("/blob");
  const reader = response.body.getReader();
  let fetched = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    fetched += value.length;
  }
  const httpSeconds = (performance.now() - t1) / 1000;
  await ch.close();
  return { channelSeconds, channelBytes: got, httpSeconds, httpBytes: fetched };
}
)";

void BM_DataChannelBesideHttp(benchmark::State& state) {
  const uint64_t total = bench::smoke() ? (8u << 20) : (1ull << 30);
  std::string python = "/usr/bin/python3";
  std::string chromium = test_support::locate_program("chromium");
  std::string chromedriver = test_support::locate_program("chromedriver");
  if (chromium.empty() || chromedriver.empty()) {
    state.SkipWithError("chromium and chromedriver are needed");
    return;
  }
  std::string scenario = kScenario;
  scenario.replace(scenario.find("%TOTAL%"), 7, std::to_string(total));
  auto file = std::filesystem::temp_directory_path() / ("webrtc_bench_" + std::to_string(getpid()) + ".js");
  std::ofstream(file) << scenario;

  for (auto _ : state) {
    HttpServer http(total);
    asio::io_context io;
    auto pc = PeerConnection::create({}, std::chrono::steady_clock::now());
    if (!pc) {
      state.SkipWithError(pc.error().message.c_str());
      break;
    }
    test::LoopbackPeer peer(io, std::move(*pc));
    (void)peer.peer().add_host_candidate(peer.local());
    std::vector<uint8_t> chunk(65536);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7 + 3);
    peer.on_event([&](test::LoopbackPeer& self, const Event& e) {
      auto* d = std::get_if<ChannelData>(&e);
      if (!d || d->binary) return;
      uint64_t left = total;
      self.set_source(d->id, [&chunk, left]() mutable -> std::optional<std::vector<uint8_t>> {
        if (left == 0) return std::nullopt;
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), left));
        left -= n;
        return std::vector<uint8_t>(chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
      });
    });
    test::Script script;
    std::string page = "http://127.0.0.1:" + std::to_string(http.port()) + "/";
    if (!script.start(
            {python, std::string(ROVUVIROD_SOURCE_ROOT) + "/platform/webrtc/tests/data/chromium_peer.py",
             chromium, chromedriver, file.string(), page},
            {"CHROMIUM_PEER_TIMEOUT_S=1800"})) {
      state.SkipWithError("cannot start the browser driver");
      break;
    }
    auto offer = script.read_line(std::chrono::seconds(60));
    auto answer = offer
                      ? peer.peer().accept_offer(json::parse(*offer)["offer"].get<std::string>())
                      : common::Result<std::string>(common::fail(common::ErrorKind::unavailable, "no offer"));
    if (!answer) {
      state.SkipWithError(answer.error().message.c_str());
      break;
    }
    script.write_line(json{{"answer", *answer}}.dump());
    peer.start();
    std::optional<std::string> last;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(30);
    while (!last && std::chrono::steady_clock::now() < deadline) {
      io.run_for(std::chrono::milliseconds(50));
      last = script.read_line(std::chrono::milliseconds(0));
    }
    peer.stop();
    io.run_for(std::chrono::milliseconds(50));
    json out = last ? json::parse(*last, nullptr, false) : json();
    if (!out.contains("done")) {
      state.SkipWithError(("the page did not finish: " + out.dump()).c_str());
      break;
    }
    const json& d = out["done"];
    double channel = d["channelBytes"].get<double>() / d["channelSeconds"].get<double>() / 1e6;
    double over_http = d["httpBytes"].get<double>() / d["httpSeconds"].get<double>() / 1e6;
    state.counters["channel_MBps"] = channel;
    state.counters["http_MBps"] = over_http;
    state.counters["ratio"] = channel / over_http;
    state.counters["bytes"] = static_cast<double>(total);
  }
  std::filesystem::remove(file);
}
BENCHMARK(BM_DataChannelBesideHttp)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
