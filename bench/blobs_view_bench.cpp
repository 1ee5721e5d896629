// A blob to headless Chromium through a view session of the blob service
// (the real program, driven by the controller double): the page asks for
// "/blob" over the session's data channel (a head, an end, the widest
// credit window, more credit as the body is consumed), fetches the same
// bytes over plain HTTP from the same loopback upstream, and, as the
// client's own figure for a data channel, sends them between two peer
// connections of its own. Rounds are paired: each round runs all three,
// the first one rotating, and ratios are taken round by round. All are
// timed in the page, from the request to the last byte; each copies what
// it receives into one buffer whose SHA-256 (taken after the clock stops)
// must be the blob's. Reports the median and best ratio of the channel to
// HTTP, the median ratio to the browser's own channel, each one's median
// MB/s, the service's CPU seconds per GiB through the channel and the load
// average.
//
// ROVUVIROD_BENCH_SMOKE=1 shrinks the blob to 8 MiB and the rounds to 1.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench_support.h"
#include "loopback_http_server.h"
#include "peer_harness.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/crypto/sha256.h"
#include "rovuvirod/testing/controller.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::bench {
namespace {

using test_controller::Controller;
using json = nlohmann::json;

// ROVUVIROD_BENCH_PROGRAM names another build of the service (a paired
// comparison of two builds runs the bench once with each, alternating).
std::string program() {
  const char* other = getenv("ROVUVIROD_BENCH_PROGRAM");
  return other && *other ? other : ROVUVIROD_BINARY_ROOT "/blobs/rovuvirod-blobs";
}
constexpr const char* kCredential = "bench-credential";

const char* kScenario = R"(
async function scenario(ch) {
  const total = %TOTAL%, rounds = %ROUNDS%;
  const HEAD = 1, BODY = 2, END = 3, REFUSAL = 6, CREDIT = 7;
  const frame = (kind, id, payload) => {
    const f = new Uint8Array(5 + payload.length);
    f[0] = kind;
    new DataView(f.buffer).setUint32(1, id);
    f.set(payload, 5);
    return f;
  };
  const u32 = (n) => { const b = new Uint8Array(4); new DataView(b.buffer).setUint32(0, n); return b; };
  // What each contestant received, hashed once its clock has stopped.
  const buffer = new Uint8Array(total);
  // Its pages are made resident before the first round, not by whichever
  // contestant runs first.
  buffer.fill(255);
  buffer.fill(0);
  const finish = async (t0, bytes) => {
    const seconds = (performance.now() - t0) / 1000;
    const sha256 = bytes === total ? await ch.sha256(buffer) : "";
    buffer.fill(0);
    return { seconds, bytes, sha256 };
  };
  const handlers = new Map();
  ch.onmessage((d) => {
    if (typeof d === "string" || d.length < 5) return;
    const h = handlers.get(new DataView(d.buffer, d.byteOffset, d.length).getUint32(1));
    if (h) h(d[0], d.subarray(5));
  });
  let nextId = 1;
  const viaChannel = () => new Promise((resolve, reject) => {
    const id = nextId++;
    let bytes = 0, consumed = 0;
    const t0 = performance.now();
    handlers.set(id, (kind, payload) => {
      if (kind === BODY) {
        if (bytes + payload.length <= total) buffer.set(payload, bytes);
        bytes += payload.length;
        consumed += payload.length;
        if (consumed >= 8 << 20) { ch.sendBytes(frame(CREDIT, id, u32(consumed))); consumed = 0; }
      } else if (kind === END || kind === REFUSAL) {
        handlers.delete(id);
        if (kind === REFUSAL) reject(new Error("refused"));
        else resolve(finish(t0, bytes));
      }
    });
    ch.sendBytes(frame(HEAD, id, new TextEncoder().encode(JSON.stringify({ method: "GET", path: "/blob" }))));
    ch.sendBytes(frame(END, id, new Uint8Array(0)));
    ch.sendBytes(frame(CREDIT, id, u32(63 << 20)));
  });
  const viaHttp = async () => {
    const t0 = performance.now();
    const reader = (await fetch("/blob")).body.getReader();
    let bytes = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (bytes + value.length <= total) buffer.set(value, bytes);
      bytes += value.length;
    }
    return finish(t0, bytes);
  };
  // The client's own data channel: two peer connections of this page, one
  // sending to the other in messages of the session's largest frame, as
  // fast as the sender's buffer takes them. Neither the buffer's threshold,
  // the message size nor an unordered channel changes what it reaches.
  const a = new RTCPeerConnection(), b = new RTCPeerConnection();
  a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
  b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
  const sender = a.createDataChannel("bench");
  const receiver = new Promise((resolve) => (b.ondatachannel = (e) => resolve(e.channel)));
  await a.setLocalDescription();
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription();
  await a.setRemoteDescription(b.localDescription);
  const other = await receiver;
  other.binaryType = "arraybuffer";
  if (sender.readyState !== "open") await new Promise((r) => (sender.onopen = r));
  const viaBrowserChannel = () => new Promise((resolve) => {
    // The blob's bytes: 65536 is a multiple of 256, so every message is alike.
    const message = new Uint8Array(65536).map((_, i) => (i * 7 + 3) & 255);
    let bytes = 0, sent = 0;
    const t0 = performance.now();
    other.onmessage = (m) => {
      const piece = new Uint8Array(m.data);
      if (bytes + piece.length <= total) buffer.set(piece, bytes);
      bytes += piece.length;
      if (bytes >= total) resolve(finish(t0, bytes));
    };
    sender.bufferedAmountLowThreshold = 1 << 20;
    const pump = () => {
      while (sent < total && sender.bufferedAmount < 4 << 20) {
        const n = Math.min(message.length, total - sent);
        sender.send(n === message.length ? message : message.subarray(0, n));
        sent += n;
      }
    };
    sender.onbufferedamountlow = pump;
    pump();
  });
  const contestants = [["channel", viaChannel], ["http", viaHttp], ["browser", viaBrowserChannel]];
  const out = [];
  for (let r = 0; r < rounds; r++) {
    const round = {};
    for (let i = 0; i < contestants.length; i++) {
      const [name, run] = contestants[(r + i) % contestants.length];
      round[name] = await run();
    }
    out.push(round);
  }
  a.close();
  b.close();
  await ch.close();
  return { rounds: out, total };
}
)";
// User and system seconds of a process so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) {
      stime = std::stoull(f);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The SHA-256 of the upstream's blob: byte i is (7 i + 3) mod 256.
std::string blob_sha256(uint64_t total) {
  std::vector<uint8_t> blob(total);
  for (uint64_t i = 0; i < total; ++i) blob[i] = static_cast<uint8_t>(i * 7 + 3);
  return common::hex_encode(crypto::sha256(blob));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ViewSessionBesideHttp(benchmark::State& state) {
  const uint64_t total = smoke() ? (8u << 20) : (64u << 20);
  const int rounds = smoke() ? 1 : 6;
  const std::string chromium = test_support::locate_program("chromium");
  const std::string chromedriver = test_support::locate_program("chromedriver");
  if (chromium.empty() || chromedriver.empty()) {
    state.SkipWithError("chromium and chromedriver are needed");
    return;
  }
  test_support::TempDir dir;
  std::string scenario = kScenario;
  scenario.replace(scenario.find("%TOTAL%"), 7, std::to_string(total));
  scenario.replace(scenario.find("%ROUNDS%"), 8, std::to_string(rounds));
  const auto scenario_file = dir.path() / "view_bench.js";
  std::ofstream(scenario_file) << scenario;
  const std::string expected = blob_sha256(total);

  for (auto _ : state) {
    LoopbackHttpServer upstream(total);
    Controller control;
    if (!control.spawn(program(), {"ROVUVIROD_BLOBS_STORE_DIR=" + (dir.path() / "store").string(),
                                   "ROVUVIROD_BLOBS_MDNS=0", "ROVUVIROD_BLOBS_PORTMAPPER=0"}) ||
        !control.accept()) {
      state.SkipWithError("the blob service did not start");
      return;
    }
    platform::webrtc::test::Script page;
    if (!page.start({"/usr/bin/python3",
                     std::string(ROVUVIROD_SOURCE_ROOT) + "/platform/webrtc/tests/data/chromium_peer.py",
                     chromium, chromedriver, scenario_file.string(), upstream.origin() + "/"},
                    {"CHROMIUM_PEER_TIMEOUT_S=3600"})) {
      state.SkipWithError("cannot start the browser driver");
      return;
    }
    auto offer = page.read_line(std::chrono::seconds(60));
    if (!offer) {
      state.SkipWithError("no offer from the page");
      return;
    }
    auto opened = control.call("view.open", {{"sessionId", "bench"},
                                             {"offer", json::parse(*offer)["offer"].get<std::string>()},
                                             {"credential", kCredential},
                                             {"upstream", upstream.origin()}});
    if (!opened || !opened->contains("result")) {
      state.SkipWithError(
          ("view.open failed: " + (opened ? opened->dump() : opened.error().message)).c_str());
      return;
    }
    const double cpu_before = cpu_seconds(control.pid());
    page.write_line(json{{"answer", (*opened)["result"]["answer"].get<std::string>()}}.dump());
    auto last = page.read_line(std::chrono::minutes(60));
    const double cpu = cpu_seconds(control.pid()) - cpu_before;
    json out = last ? json::parse(*last, nullptr, false) : json();
    if (!out.contains("done")) {
      state.SkipWithError(("the page did not finish: " + out.dump()).c_str());
      return;
    }
    std::vector<double> ratios, to_browser, channel, http, browser;
    for (const auto& r : out["done"]["rounds"]) {
      auto rate = [&](const char* name) {
        return r[name]["bytes"].get<double>() / r[name]["seconds"].get<double>() / 1e6;
      };
      for (const char* name : {"channel", "http", "browser"}) {
        if (r[name]["bytes"].get<uint64_t>() != total) {
          state.SkipWithError((std::string(name) + ": the transfer came short").c_str());
          return;
        }
        if (r[name]["sha256"].get<std::string>() != expected) {
          state.SkipWithError((std::string(name) + ": the bytes differ from the blob's").c_str());
          return;
        }
      }
      channel.push_back(rate("channel"));
      http.push_back(rate("http"));
      browser.push_back(rate("browser"));
      ratios.push_back(channel.back() / http.back());
      to_browser.push_back(channel.back() / browser.back());
    }
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    state.counters["ratio_median"] = median(ratios);
    state.counters["ratio_best"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["to_browser_median"] = median(to_browser);
    state.counters["channel_MBps"] = median(channel);
    state.counters["http_MBps"] = median(http);
    state.counters["browser_MBps"] = median(browser);
    state.counters["service_cpu_s_per_GiB"] =
        cpu / (static_cast<double>(total) * static_cast<double>(rounds) / double(1u << 30));
    state.counters["rounds"] = rounds;
    state.counters["load1"] = load[0];
    control.close();
    (void)control.wait_exit(std::chrono::seconds(20));
  }
}
BENCHMARK(BM_ViewSessionBesideHttp)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace rovuvirod::bench

BENCHMARK_MAIN();
