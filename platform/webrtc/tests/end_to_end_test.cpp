// A real remote peer opens a data channel to a PeerConnection on loopback:
// headless Chromium (through chromedriver) and werift under node. The remote
// side runs tests/data/scenario.js: echoes of several sizes, then a 4 MiB
// stream from this side that fills the channel's send buffer, then it closes
// the channel.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peer_harness.h"
#include "rovuvirod/testing/oracle.h"

namespace rovuvirod::platform::webrtc {
namespace {

using json = nlohmann::json;
using test::LoopbackPeer;
using test::Script;

struct Outcome {
  json script;  // the script's last line
  int exit_code = -1;
  std::vector<std::string> labels;
  size_t echoed = 0;
  size_t streamed = 0;
  bool closed = false;
  bool connected = false;
  std::optional<common::Error> failure;
  LoopbackPeer::Sent sent;
};

// The local half of scenario.js.
void serve(LoopbackPeer& self, const Event& event, Outcome& out) {
  if (auto* s = std::get_if<IceStateChanged>(&event)) {
    if (s->state == IceState::connected) out.connected = true;
  } else if (auto* o = std::get_if<ChannelOpened>(&event)) {
    out.labels.push_back(o->label);
  } else if (auto* d = std::get_if<ChannelData>(&event)) {
    if (d->binary) {
      ++out.echoed;
      self.send(d->id, d->bytes);
      return;
    }
    std::string text(d->bytes.begin(), d->bytes.end());
    ASSERT_TRUE(text.starts_with("stream "));
    size_t total = std::stoul(text.substr(7));
    for (size_t at = 0; at < total; at += 65536) {
      std::vector<uint8_t> chunk(std::min<size_t>(65536, total - at));
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>((at + i) * 7 + 3);
      out.streamed += chunk.size();
      self.send(d->id, std::move(chunk));
    }
  } else if (std::holds_alternative<ChannelClosed>(event)) {
    out.closed = true;
  }
}

// Runs one remote script against a fresh peer until the script ends.
Outcome run_remote(const std::vector<std::string>& argv, bool tamper_fingerprint = false,
                   PeerOptions options = {}) {
  Outcome out;
  asio::io_context io;
  auto pc = PeerConnection::create(options, std::chrono::steady_clock::now());
  EXPECT_TRUE(pc.has_value());
  if (!pc) return out;
  LoopbackPeer peer(io, std::move(*pc));
  EXPECT_TRUE(peer.peer().add_host_candidate(peer.local()).has_value());
  peer.on_event([&](LoopbackPeer& self, const Event& e) { serve(self, e, out); });

  Script script;
  EXPECT_TRUE(script.start(argv));
  auto offer_line = script.read_line(std::chrono::seconds(60));
  EXPECT_TRUE(offer_line.has_value());
  if (!offer_line) return out;
  std::string offer = json::parse(*offer_line).at("offer").get<std::string>();
  if (tamper_fingerprint) {
    // Another certificate's digest: the DTLS client must be refused.
    auto at = offer.find("a=fingerprint:sha-256 ");
    EXPECT_NE(at, std::string::npos);
    char& c = offer[at + 22];
    c = c == 'A' ? 'B' : 'A';
  }
  auto answer = peer.peer().accept_offer(offer);
  EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().message);
  if (!answer) return out;
  script.write_line(json{{"answer", *answer}}.dump());

  peer.start();
  std::optional<std::string> last;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(20));
    if (auto line = script.read_line(std::chrono::milliseconds(0))) last = line;
    if (last) break;
  }
  // Let the last datagrams (the close's acknowledgements) go out.
  io.run_for(std::chrono::milliseconds(100));
  peer.stop();
  io.run_for(std::chrono::milliseconds(50));
  out.exit_code = script.wait_exit(std::chrono::seconds(20));
  out.failure = peer.failure();
  out.sent = peer.sent();
  if (last) out.script = json::parse(*last, nullptr, false);
  return out;
}

void expect_scenario_passed(const Outcome& out) {
  EXPECT_FALSE(out.failure.has_value()) << out.failure->message;
  ASSERT_TRUE(out.script.is_object()) << "the script printed nothing at its end";
  ASSERT_TRUE(out.script.contains("done")) << out.script.dump();
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_TRUE(out.connected);
  EXPECT_EQ(out.labels, std::vector<std::string>{"view"});
  size_t sizes = out.script["done"]["sizes"].size();
  EXPECT_GE(sizes, 3u);
  EXPECT_EQ(out.echoed, sizes);
  EXPECT_EQ(out.script["done"]["echoed"], sizes);
  EXPECT_EQ(out.streamed, 4u << 20);
  EXPECT_EQ(out.script["done"]["streamed"], 4 << 20);
  EXPECT_TRUE(out.closed) << "the remote close was not seen";
}

std::string data_file(const char* name) {
  return std::string(ROVUVIROD_TEST_DATA) + "/" + name;
}

TEST(WebRtcEndToEnd, ChromiumOpensAChannelAndExchangesMessages) {
  ROVU_REQUIRE_ORACLE(chromium, "chromium");
  ROVU_REQUIRE_ORACLE(chromedriver, "chromedriver");
  std::string python = test_support::find_python3();
  if (python.empty()) return;
  Outcome out = run_remote({python, data_file("chromium_peer.py"), chromium, chromedriver});
  expect_scenario_passed(out);
}

// werift is on loopback, so the records of the stream share datagrams up to
// the limit, and each datagram is still read as whole records.
TEST(WebRtcEndToEnd, WeriftOpensAChannelAndExchangesMessages) {
  auto node = test_support::find_node_oracle("werift");
  if (node.node.empty()) return;
  PeerOptions options;
  options.local_datagram_bytes = 3000;
  Outcome out = run_remote({node.node, data_file("werift_peer.js"), node.node_modules}, false, options);
  expect_scenario_passed(out);
  EXPECT_GT(out.sent.shared, 0u) << "of " << out.sent.datagrams;
  EXPECT_LE(out.sent.largest, 3000u);
  EXPECT_EQ(out.sent.malformed, 0u);
}

// Without the allowance every record is a datagram of its own.
TEST(WebRtcEndToEnd, WeriftGetsOneRecordPerDatagramWithoutTheAllowance) {
  auto node = test_support::find_node_oracle("werift");
  if (node.node.empty()) return;
  PeerOptions options;
  options.local_datagram_bytes = 0;
  Outcome out = run_remote({node.node, data_file("werift_peer.js"), node.node_modules}, false, options);
  expect_scenario_passed(out);
  EXPECT_EQ(out.sent.shared, 0u) << "of " << out.sent.datagrams;
  EXPECT_LE(out.sent.largest, 1300u);
  EXPECT_EQ(out.sent.malformed, 0u);
}

TEST(WebRtcEndToEnd, AClientCertificateThatMissesTheOffersFingerprintIsRefused) {
  auto node = test_support::find_node_oracle("werift");
  if (node.node.empty()) return;
  Outcome out =
      run_remote({node.node, data_file("werift_peer.js"), node.node_modules, "--expect-failure"}, true);
  ASSERT_TRUE(out.script.contains("done")) << out.script.dump();
  EXPECT_EQ(out.script["done"]["opened"], false);
  EXPECT_TRUE(out.connected) << "ICE should have connected before DTLS";
  EXPECT_TRUE(out.labels.empty());
  ASSERT_TRUE(out.failure.has_value());
  EXPECT_EQ(out.failure->kind, common::ErrorKind::permission_denied) << out.failure->message;
}

}  // namespace
}  // namespace rovuvirod::platform::webrtc
