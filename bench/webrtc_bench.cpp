// One WebRTC data channel on loopback, to headless Chromium: 1 GiB sent by a
// PeerConnection of this process in 64 KiB messages, beside the same number
// of bytes downloaded by the same page over plain HTTP from a loopback server
// of this process, in the same run. Both are timed in the page, from the
// request to the last byte. MB/s of each; "ratio" is the channel's rate over
// HTTP's.
//
// ROVUVIROD_BENCH_SMOKE=1 shrinks the data to 8 MiB.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench_support.h"
#include "loopback_http_server.h"
#include "peer_harness.h"
#include "rovuvirod/testing/oracle.h"

namespace {

using namespace rovuvirod;
using namespace rovuvirod::platform::webrtc;
using json = nlohmann::json;

// The page runs its two transfers one after the other, so neither takes bandwidth from the other.
// The message handler is in place before the text goes out, because that text starts the stream
// and an early message would otherwise go uncounted. Each clock starts before its request, so the
// time to the first byte is part of both figures.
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
  // 1ull << 30 is 1,073,741,824 bytes, which the 64 KiB chunk below divides into 16,384 messages;
  // the smoke size of 8,388,608 bytes gives 128.
  const uint64_t total = bench::smoke() ? (8u << 20) : (1ull << 30);
  std::string python = "/usr/bin/python3";
  std::string chromium = test_support::locate_program("chromium");
  std::string chromedriver = test_support::locate_program("chromedriver");
  if (chromium.empty() || chromedriver.empty()) {
    state.SkipWithError("chromium and chromedriver are needed");
    return;
  }
  std::string scenario = kScenario;
  // 7 is the length of "%TOTAL%". One replacement is enough, since the script names the
  // placeholder once and reads its own constant afterwards.
  scenario.replace(scenario.find("%TOTAL%"), 7, std::to_string(total));
  // The process id keeps the script files of concurrent runs apart. The temporary stream on the
  // next line closes at the end of its statement, so the file is complete before the browser
  // driver is given its path.
  auto file = std::filesystem::temp_directory_path() / ("webrtc_bench_" + std::to_string(getpid()) + ".js");
  std::ofstream(file) << scenario;

  // Failures inside the loop leave by break rather than return, so that the script file is still
  // removed below.
  for (auto _ : state) {
    bench::LoopbackHttpServer http(total);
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
    // A text message from the page is the signal to start; its content is not parsed, as the size
    // is already known here. Binary messages and other events are passed over.
    peer.on_event([&](test::LoopbackPeer& self, const Event& e) {
      auto* d = std::get_if<ChannelData>(&e);
      if (!d || d->binary) return;
      uint64_t left = total;
      // The lambda owns its copy of left and counts it down from call to call. A remainder smaller
      // than the chunk would go out as a shorter last message, and the call after that returns
      // nullopt to end the stream.
      self.set_source(d->id, [&chunk, left]() mutable -> std::optional<std::vector<uint8_t>> {
        if (left == 0) return std::nullopt;
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), left));
        left -= n;
        return std::vector<uint8_t>(chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
      });
    });
    test::Script script;
    std::string page = "http://127.0.0.1:" + std::to_string(http.port()) + "/";
    // The 1800 seconds given to the driver match the 30 minute deadline of the wait loop below.
    if (!script.start(
            {python, std::string(ROVUVIROD_SOURCE_ROOT) + "/platform/webrtc/tests/data/chromium_peer.py",
             chromium, chromedriver, file.string(), page},
            {"CHROMIUM_PEER_TIMEOUT_S=1800"})) {
      state.SkipWithError("cannot start the browser driver");
      break;
    }
    auto offer = script.read_line(std::chrono::seconds(60));
    // A missing offer becomes an error of the same type as a refused one, so the single check
    // below handles both.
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
    // This thread drives the peer: data moves only while io runs, so the script is polled with a
    // zero timeout between slices of 50 ms. The polling delay does not enter the rates, which the
    // page measures itself.
    while (!last && std::chrono::steady_clock::now() < deadline) {
      io.run_for(std::chrono::milliseconds(50));
      last = script.read_line(std::chrono::milliseconds(0));
    }
    peer.stop();
    io.run_for(std::chrono::milliseconds(50));
    // Parsing without exceptions yields a discarded value for malformed text, and a timeout yields
    // null. Neither contains "done", so both end in the error below.
    json out = last ? json::parse(*last, nullptr, false) : json();
    if (!out.contains("done")) {
      state.SkipWithError(("the page did not finish: " + out.dump()).c_str());
      break;
    }
    const json& d = out["done"];
    // Megabytes here are 10^6 bytes: 1,073,741,824 bytes in 4 seconds give about 268.4 MB/s. The
    // rate uses the bytes the page counted, not the size requested.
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
