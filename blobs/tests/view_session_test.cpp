// View sessions through the blob service program: view.open and view.close
// as the controller sees them, and a remote viewer (headless Chromium, then
// werift) fetching a 50 MB file from a loopback upstream over the session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "peer_harness.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/crypto/sha256.h"
#include "rovuvirod/testing/controller.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/temp_dir.h"
#include "view_session.h"

namespace rovuvirod::blobs {
namespace {

namespace fs = std::filesystem;
using platform::webrtc::test::Script;
using test_controller::Controller;
using test_controller::Json;
using namespace std::chrono_literals;

const std::string kProgram = ROVUVIROD_BINARY_ROOT "/blobs/rovuvirod-blobs";
const std::string kWebRtcData = ROVUVIROD_SOURCE_ROOT "/platform/webrtc/tests/data";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ViewUpstream, OnlyLoopbackWithAPortIsAccepted) {
  struct Case {
    const char* text;
    std::optional<std::string> canonical;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:08080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:+8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:65535", "http://127.0.0.1:65535"},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:8080/", std::nullopt},
      {"http://127.0.0.1:70000", std::nullopt},
      {"http://127.0.0.1:++80", std::nullopt},
      {"http://127.0.0.1:-80", std::nullopt},
      {"http://localhost:8080", std::nullopt},
      {"http://127.0.0.2:8080", std::nullopt},
      {"https://127.0.0.1:8080", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(view_peer::parse_upstream(c.text), c.canonical) << c.text;
}

TEST(ViewOffer, LinesAreTrimmedAndEndWithCrLf) {
  EXPECT_EQ(view_peer::normalise_offer("  v=0 \n\r\n\ts=-\r\n\n  \nt=0 0"), "v=0\r\ns=-\r\nt=0 0\r\n");
  auto addresses = view_peer::local_addresses();
  ASSERT_GE(addresses.size(), 2u);
  EXPECT_EQ(addresses[0].to_string(), "127.0.0.1");
  EXPECT_EQ(addresses[1].to_string(), "::1");
}

class ViewService : public ::testing::Test {
 protected:
  void start() {
    std::vector<std::string> env{"ROVUVIROD_BLOBS_STORE_DIR=" + (dir_.path() / "store").string(),
                                 "ROVUVIROD_BLOBS_MDNS=0", "ROVUVIROD_BLOBS_PORTMAPPER=0"};
    ASSERT_TRUE(c_.spawn(kProgram, env));
    auto r = c_.accept();
    ASSERT_TRUE(r) << r.error().message << "\n" << c_.stderr_text();
  }
  Json call(const std::string& method, Json params) {
    auto r = c_.call(method, std::move(params));
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message) << "\n" << c_.stderr_text();
    return r ? *r : Json();
  }
  std::optional<Json> view_closed(const std::string& id, std::chrono::milliseconds timeout = 30s) {
    return c_.wait_event(
        [&](const Json& e) { return e["event"] == "viewClosed" && e["data"]["sessionId"] == id; }, timeout);
  }
  Json open(const std::string& id, const std::string& offer,
            const std::string& upstream = "http://127.0.0.1:9") {
    return call("view.open",
                {{"sessionId", id}, {"offer", offer}, {"credential", "c"}, {"upstream", upstream}});
  }

  test_support::TempDir dir_;
  Controller c_;
};

TEST_F(ViewService, OpenAndCloseAsTheControllerSeesThem) {
  start();
  const std::string offer = read_file(kWebRtcData + "/chromium_offer.sdp");
  std::string passive = offer;
  passive.replace(passive.find("actpass"), 7, "passive");
  const Json base{
      {"sessionId", "s"}, {"offer", offer}, {"credential", "c"}, {"upstream", "http://127.0.0.1:9"}};
  auto with = [&](const char* key, Json value) {
    Json p = base;
    if (value.is_null())
      p.erase(key);
    else
      p[key] = value;
    return p;
  };
  struct Case {
    Json params;
    std::string class_word;
    std::string detail;
  } cases[] = {
      {with("sessionId", 7), "protocol", "missing sessionId"},
      {with("offer", ""), "protocol", "missing offer"},
      {with("credential", nullptr), "protocol", "missing credential"},
      {with("upstream", "http://127.0.0.1:0"), "protocol", "upstream must be http://127.0.0.1:{port}"},
      {with("upstream", "http://localhost:80"), "protocol", "upstream must be http://127.0.0.1:{port}"},
      {with("offer", "hello"), "protocol", "offer did not parse: line 1: not a <type>=<value> line"},
      {with("offer", passive), "protocol", "offer refused: the offer asks this side to be the DTLS client"},
  };
  for (const auto& c : cases) {
    Json r = call("view.open", c.params);
    EXPECT_EQ(r["error"]["class"], c.class_word) << c.params.dump();
    EXPECT_EQ(r["error"]["detail"], c.detail) << r.dump();
  }

  for (int i = 1; i <= 8; ++i) {
    Json r = open("s" + std::to_string(i), offer);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    std::string answer = r["result"]["answer"];
    EXPECT_NE(answer.find("a=ice-lite\r\n"), std::string::npos);
    EXPECT_NE(answer.find(" 127.0.0.1 "), std::string::npos) << "a loopback host candidate";
  }
  Json again = open("s1", offer);
  EXPECT_EQ(again["error"], (Json{{"class", "protocol"}, {"detail", "session already open"}}));
  Json ninth = open("s9", offer);
  EXPECT_EQ(ninth["error"], (Json{{"class", "unavailable"}, {"detail", "too many view sessions"}}));

  EXPECT_EQ(call("view.close", {{"sessionId", "s3"}})["result"], Json::object());
  auto closed = view_closed("s3");
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ((*closed)["data"], (Json{{"connected", false},
                                     {"reason", "closed-by-controller"},
                                     {"refusedForeign", 0},
                                     {"sessionId", "s3"}}));
  EXPECT_TRUE(open("s9", offer).contains("result"));

  EXPECT_EQ(call("view.close", {{"sessionId", "s3"}})["result"], Json::object());
  EXPECT_EQ(call("view.close", {{"sessionId", "unknown"}})["result"], Json::object());
  EXPECT_EQ(call("view.close", Json::object())["error"],
            (Json{{"class", "protocol"}, {"detail", "missing sessionId"}}));
  std::this_thread::sleep_for(200ms);
  size_t s3_events = 0;
  for (const auto& e : c_.events())
    if (e["event"] == "viewClosed" && e["data"]["sessionId"] == "s3") ++s3_events;
  EXPECT_EQ(s3_events, 1u);

  // The service ends while eight sessions wait for ICE on their threads.
  c_.close();
  auto exit = c_.wait_exit(20s);
  ASSERT_TRUE(exit.has_value()) << "the service did not end";
  EXPECT_EQ(exit->code, 0) << c_.stderr_text();
}

// A viewer fetches a 50 MB file over the session; the digest must match.
void fetch_through_the_service(ViewService& t, Controller& c, const fs::path& dir,
                               std::vector<std::string> viewer) {
  const fs::path www = dir / "www";
  fs::create_directories(www);
  std::string bytes(50u << 20, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  std::ofstream(www / "big.bin", std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  auto digest = crypto::sha256({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  const std::string expected = common::hex_encode(digest);

  std::string python = test_support::find_python3();
  if (python.empty()) return;
  Script upstream;
  ASSERT_TRUE(
      upstream.start({python, ROVUVIROD_TEST_DATA "/view_upstream.py", www.string(), "credential-1"}));
  auto port = upstream.read_line(10s);
  ASSERT_TRUE(port.has_value());

  Script script;
  ASSERT_TRUE(script.start(viewer));
  auto offer_line = script.read_line(60s);
  ASSERT_TRUE(offer_line.has_value());
  auto r = c.call("view.open", {{"sessionId", "v1"},
                                {"offer", Json::parse(*offer_line)["offer"]},
                                {"credential", "credential-1"},
                                {"upstream", "http://127.0.0.1:" + *port}});
  ASSERT_TRUE(r && r->contains("result")) << (r ? r->dump() : r.error().message);
  script.write_line(Json{{"answer", (*r)["result"]["answer"]}}.dump());

  auto last = script.read_line(170s);
  ASSERT_TRUE(last.has_value()) << "the viewer did not finish";
  Json out = Json::parse(*last);
  ASSERT_TRUE(out.contains("done")) << out.dump();
  const Json& done = out["done"];
  EXPECT_EQ(done["status"], 200);
  EXPECT_EQ(done["contentLength"], std::to_string(bytes.size()));
  EXPECT_EQ(done["length"], bytes.size());
  EXPECT_EQ(done["sha256"], expected);
  EXPECT_EQ(done["refused"], (Json{{"code", "path"}, {"message", "request refused"}}));
  EXPECT_EQ(done["missingStatus"], 404);
  auto closed = c.wait_event(
      [](const Json& e) { return e["event"] == "viewClosed" && e["data"]["sessionId"] == "v1"; }, 30s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ((*closed)["data"]["reason"], "channel-closed");
  EXPECT_EQ((*closed)["data"]["connected"], true);
  EXPECT_EQ((*closed)["data"]["refusedForeign"], 0);
  (void)t;
}

TEST_F(ViewService, ChromiumFetchesAFileThroughTheService) {
  ROVU_REQUIRE_ORACLE(chromium, "chromium");
  ROVU_REQUIRE_ORACLE(chromedriver, "chromedriver");
  std::string python = test_support::find_python3();
  if (python.empty()) return;
  start();
  fetch_through_the_service(*this, c_, dir_.path(),
                            {python, kWebRtcData + "/chromium_peer.py", chromium, chromedriver,
                             ROVUVIROD_TEST_DATA "/view_client.js"});
}

TEST_F(ViewService, WeriftFetchesAFileThroughTheService) {
  auto node = test_support::find_node_oracle("werift");
  if (node.node.empty()) return;
  start();
  fetch_through_the_service(*this, c_, dir_.path(),
                            {node.node, kWebRtcData + "/werift_peer.js", node.node_modules,
                             "--scenario=" ROVUVIROD_TEST_DATA "/view_client.js"});
}

}  // namespace
}  // namespace rovuvirod::blobs
