// Two blob services under two controller doubles: originals, objects and
// gossip between them, directly and through the loopback test relay.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <ranges>

#include "ordinary_account.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/crypto/ed25519.h"
#include "rovuvirod/crypto/random.h"
#include "rovuvirod/platform/endpoint.h"
#include "rovuvirod/testing/controller.h"
#include "rovuvirod/testing/coro_steps.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/relay.h"
#include "rovuvirod/testing/temp_dir.h"
#include "service.h"

namespace rovuvirod::blobs {
namespace {

namespace fs = std::filesystem;
using test_controller::Controller;
using test_controller::Json;
using namespace std::chrono_literals;

// The service program that start() spawns; start_in_process() runs the same service on a thread of
// the test instead.
const std::string kProgram = ROVUVIROD_BINARY_ROOT "/blobs/rovuvirod-blobs";

// The bytes follow from the seed, so a failing run can be repeated, and tests that need distinct
// blobs pass distinct seeds. Each byte is the low eight bits of one draw.
std::string write_random(const fs::path& p, size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::string b64(std::string_view text) {
  return common::base64_encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A file that can't be opened reads as an empty string, with no error of its own.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The digest texts of a file, by the oracles nobody here wrote.
std::string oracle_digest(const std::vector<std::string>& argv) {
  // Expects output that starts with the digest, as in "<hex>  <path>", and cuts at the first
  // blank. A tool that can't be run records a failure and gives an empty string, which then
  // matches no real digest.
  auto r = test_support::run_process(argv);
  EXPECT_TRUE(r && r->ok()) << argv.front();
  if (!r) return {};
  return r->out.substr(0, r->out.find_first_of(" \t\n"));
}
std::string b3sum(const fs::path& p) {
  // The checks here are EXPECT because the ASSERT macros return without a value and so can't stand
  // in a function that returns a string.
  auto tool = test_support::find_oracle("b3sum");
  EXPECT_FALSE(tool.empty()) << "b3sum is missing";
  return tool.empty() ? std::string() : oracle_digest({tool, "--no-names", p.string()});
}
std::string md5(const fs::path& p) {
  // The -r form puts the digest before the file name, which is the order oracle_digest cuts.
  auto tool = test_support::find_oracle("openssl");
  EXPECT_FALSE(tool.empty()) << "openssl is missing";
  return tool.empty() ? std::string() : oracle_digest({tool, "md5", "-r", p.string()});
}

// XXH3 of 64 bits (or of 128) as xxhsum writes it, in lower case.
std::string xxh3(const fs::path& p, bool wide = false) {
  auto tool = test_support::find_oracle("xxhsum");
  EXPECT_FALSE(tool.empty()) << "xxhsum is missing";
  if (tool.empty()) return {};
  auto r = test_support::run_process({tool, wide ? "-H2" : "-H3", p.string()});
  EXPECT_TRUE(r && r->ok());
  if (!r) return {};
  // "XXH3 (<path>) = <hex>" for -H3, "<hex>  <path>" for -H2.
  const std::string out = r->out.substr(0, r->out.find('\n'));
  // The wide form ends at the first space, the other starts after the last one: "XXH3 (/tmp/a b) =
  // 0a1b" gives "0a1b" even with a space in the path.
  return wide ? out.substr(0, out.find(' ')) : out.substr(out.rfind(' ') + 1);
}

// A grant as the controllers make it: three dot-separated parts, the middle
// one URL-safe base64 (no padding) of {"fileId": ...}.
std::string grant_for(const std::string& file_id) {
  // For the file id "x40" the JSON has 16 bytes, so its base64 has 24 characters, two of them
  // padding; the body ends up with 22.
  std::string body = b64(Json{{"fileId", file_id}}.dump());
  for (auto& c : body) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!body.empty() && body.back() == '=') body.pop_back();
  // The outer parts are fixed words. Whether a grant is let through is decided in these tests by
  // the answer of A's controller to "authorize".
  return "head." + body + ".sig";
}

// Wall-clock time since the epoch, as the "exp" in an authorize answer has to be compared with
// another process's clock.
uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// A is the origin and B the consumer, each a service with its own controller double, with one
// relay between them. The test's thread drives both controllers, thread_ runs the relay's
// io_context, and the services run as programs or on a thread of their side. A test starts its
// sides first, since ready() fills in the ids and addresses that later requests name.
class ExchangeTest : public ::testing::Test {
 protected:
  // start() or start_in_process() sets `store`; ready() sets `id` and `direct` from the service's
  // status, so they are empty before that.
  struct Side {
    Controller control;
    fs::path store;
    std::string id;
    std::vector<std::string> direct;
    std::thread in_process;  // a service run by service_main here, not as a program
  };

  void SetUp() override {
    test_support::RelayOptions options;
    // Sees the bytes the relay passes on and may change them in place.
    options.on_copy = [this](bool, std::span<uint8_t> bytes) {
      // The exchange clears the flag as it reads it, so a test that sets it once gets one damaged
      // copy: a single bit in the middle byte.
      if (flip_next_.exchange(false) && !bytes.empty()) bytes[bytes.size() / 2] ^= 0x10;
      // A paced relay lets a test act mid-transfer however fast the fetch is.
      if (paced_) std::this_thread::sleep_for(2ms);
    };
    auto relay = test_support::RelayServer::start(io_.get_executor(), options);
    ASSERT_TRUE(relay) << relay.error().message;
    // The relay is stored before the thread starts, so io_.run() begins with the relay already set
    // up.
    relay_ = std::move(*relay);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Services go before the relay, so they shut down while it still runs. An in-process service
    // must be joined here, because destroying a joinable std::thread ends the whole program; the
    // join comes after its controller has closed.
    for (Side* s : {&a_, &b_}) {
      s->control.close();
      (void)s->control.wait_exit(10s);
      if (s->in_process.joinable()) s->in_process.join();
    }
    relay_->stop();
    // Without this reset the guard would keep io_.run() going and the join below would not return.
    guard_.reset();
    thread_.join();
  }

  // `as_user`: as an ordinary account, as a user's machine runs the service.
  void start(Side& s, const std::string& name, bool as_user = false) {
    s.store = dir_ / name;
    // Discovery and port mapping are off so that the two services meet only through what a test's
    // requests name. An empty last argument means no wrapper command around the program.
    ASSERT_TRUE(s.control.spawn(kProgram,
                                {"ROVUVIROD_BLOBS_STORE_DIR=" + s.store.string(), "ROVUVIROD_BLOBS_MDNS=0",
                                 "ROVUVIROD_BLOBS_PORTMAPPER=0"},
                                as_user ? as_ordinary_account(dir_.path()) : std::vector<std::string>{}));
    ready(s);
  }
  // The service in this process, for what only its seams reach (the
  // collection's interval and its runs).
  void start_in_process(Side& s, const std::string& name, ServiceHooks hooks) {
    // Fills the config directly with what start() passes through the environment; the port and the
    // secret come from the controller, which the service will connect to.
    s.store = dir_ / name;
    ServiceConfig config;
    config.control_port = s.control.port();
    config.control_secret = s.control.secret();
    config.store_dir = s.store.string();
    config.mdns = false;
    config.port_mapping = false;
    // Config and hooks are copied into the thread because it outlives this call. What the hooks
    // point to, such as the fixture, must last until TearDown joins the thread.
    s.in_process = std::thread([config, hooks] { (void)service_main(config, hooks); });
    ready(s);
  }
  // Collections every 20 ms, each counted in `collections_` as it starts.
  ServiceHooks collecting() {
    ServiceHooks hooks;
    // The callback adds no hash to the list of protected ones and lets the run proceed, so a blob
    // survives only by what the store itself holds for it, such as a tag. It runs on the service's
    // side, hence the atomic counter.
    hooks.gc = blobstore::GcOptions{20ms, [this](std::vector<blobstore::Hash>&) {
                                      ++collections_;
                                      return blobstore::ProtectDecision::proceed;
                                    }};
    return hooks;
  }
  // Returns once a whole collection has run since the call.
  void one_whole_collection() {
    // The count rises when a run starts, so one more start does not show that a run has ended.
    // With 5 seen, run 6 starts after this call and the start of run 7 shows that 6 is over. The
    // wait gives up after about 30 seconds.
    const int seen = collections_;
    for (int i = 0; i < 3000 && collections_ < seen + 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(collections_, seen + 2) << "no collection ran";
  }
  // Brings a started service to the point where tests can use it. The order matters: the service
  // connects, then is told its relay, and only then can its status name a home relay.
  void ready(Side& s) {
    auto r = s.control.accept();
    ASSERT_TRUE(r) << r.error().message << "\n" << s.control.stderr_text();
    // The extra pair of braces makes "relays" an array holding one object; with one pair fewer it
    // would become the object itself.
    Json configured = call(s, "configure", {{"relays", {{{"url", relay_->url()}}}}});
    ASSERT_TRUE(configured.contains("result")) << configured;
    // The home relay is in place once the relay knows the endpoint.
    Json status;
    // Asks up to 200 times with 25 ms between, about five seconds plus the time of the calls. The
    // last status is kept, and the id and addresses below come from it.
    for (int i = 0; i < 200; ++i) {
      status = call(s, "status", nullptr)["result"];
      if (!status["homeRelay"].is_null()) break;
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_FALSE(status["homeRelay"].is_null()) << status;
    s.id = status["endpoint"];
    // Direct dials go to loopback only: the listener's port on 127.0.0.1.
    for (const auto& d : status["directAddrs"]) {
      const std::string text = d;
      s.direct.push_back("127.0.0.1" + text.substr(text.rfind(':')));
      break;
    }
  }

  // Fails the test only when no answer comes; an answer with an "error" member is returned like
  // any other, so the caller must look into it. Without an answer the result is a null Json.
  Json call(Side& s, const std::string& method, Json params, std::chrono::milliseconds timeout = 60s) {
    auto r = s.control.call(method, std::move(params), timeout);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message) << "\n" << s.control.stderr_text();
    return r ? *r : Json();
  }

  // A serves `size` random bytes from `name` as the original of `file_id`;
  // their hash as b3sum has it, empty when the service said otherwise.
  std::string serve_original(const std::string& file_id, const std::string& name, size_t size,
                             uint32_t seed) {
    const fs::path file = dir_ / name;
    write_random(file, size, seed);
    // The hash is taken by the outside tool before the service sees the file, so the service is
    // measured against an independent value. Callers assert that the result is not empty, which
    // stops a test whose original was never served properly.
    const std::string expected = b3sum(file);
    Json added = call(a_, "serve.add", {{"fileId", file_id}, {"path", file.string()}})["result"];
    EXPECT_EQ(added["hash"], expected);
    return added["hash"] == expected ? expected : std::string();
  }

  // A's controller lets every grant through for `file`, announcing `xxh3`.
  void authorize(const std::string& hash, uint64_t size, std::string xxh3) {
    // Captured by value, because the handler is called long after this function has returned. The
    // expiry is worked out inside it, so it lies a minute after each request and not after the
    // setup.
    a_.control.on_request("authorize", [=](const Json&) {
      return Json{{"result",
                   {{"decision", "allow"},
                    {"hash", hash},
                    {"size", size},
                    {"xxh3", xxh3},
                    {"exp", now_ms() + 60000}}}};
    });
  }

  // `extra` adds keys at the top level of the params.
  Json fetch(const std::string& job, const std::string& file_id, Json expect, Json extra = Json::object()) {
    // The origin is named by its id and the relay alone, with no direct address. Tests that flip,
    // slow or cut the relay's traffic depend on the bytes taking that way.
    Json params = {{"jobId", job},
                   {"fileId", file_id},
                   {"grant", grant_for(file_id)},
                   {"origin", {{"endpointId", a_.id}, {"relays", {relay_->url()}}}},
                   {"expect", std::move(expect)}};
    // Merged last, so a key in `extra` replaces one of the same name above.
    params.update(extra);
    return call(b_, "fetch.start", std::move(params), 120s);
  }

  // Declared before the guard and the relay that use it, so it is destroyed after them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::unique_ptr<test_support::RelayServer> relay_;
  std::thread thread_;
  // Set by the test's thread and read in the relay's copy callback, so this flag and the next are
  // atomic.
  std::atomic<bool> flip_next_{false};
  std::atomic<bool> paced_{false};
  std::atomic<int> collections_{0};
  // Declared before the sides, so the directory that holds their stores is removed after they are
  // gone.
  test_support::TempDir dir_;
  Side a_, b_;
};

TEST_F(ExchangeTest, AnOriginalMovesVerifiedThroughTheRelayAndAWrongDigestKeepsNoTag) {
  start(a_, "a");
  start(b_, "b");
  // The three bytes past 5 MiB make the last chunk a short one, so the end of the blob is covered
  // as well.
  const std::string expected = serve_original("f1", "movie.bin", (5 << 20) + 3, 7);
  ASSERT_FALSE(expected.empty());
  const uint64_t size = (5 << 20) + 3;

  // Without an expected hash the blob must match the xxh3 the origin
  // announced: a wrong one fails and leaves no tag behind.
  authorize(expected, size, "0123456789abcdef");
  Json wrong = fetch("j0", "f1", {{"sizeBytes", size}});
  ASSERT_TRUE(wrong.contains("error")) << wrong;
  EXPECT_TRUE(wrong["error"]["detail"].get<std::string>().starts_with("xxh3 ")) << wrong;

  // A changed size is refused before any byte moves.
  Json changed = fetch("j1", "f1", {{"sizeBytes", size + 1}, {"blake3", expected}});
  EXPECT_EQ(changed["error"]["class"], "source-changed") << changed;

  Json done = fetch("j2", "f1", {{"sizeBytes", size}, {"blake3", expected}});
  // The answer's own id is put into the expected value, as it differs from request to request.
  // Comparing the whole object shows that a finished fetch answers with an empty result and
  // nothing else.
  ASSERT_EQ(done, (Json{{"id", done["id"]}, {"result", Json::object()}})) << b_.control.stderr_text();
  const fs::path out = b_.store / "got.bin";
  Json exported = call(b_, "blob.export", {{"hash", expected}, {"target", out.string()}});
  ASSERT_TRUE(exported.contains("result")) << exported;
  // Hashing the exported file with the outside tool checks the bytes on disk and not just the
  // service's word.
  EXPECT_EQ(b3sum(out), expected);
}

TEST_F(ExchangeTest, TheExpectedHashIsCheckedAtTheTopLevelAndInsideExpect) {
  start(a_, "a");
  start(b_, "b");
  const std::string expected = serve_original("f4", "clip.bin", (1 << 20) + 9, 23);
  ASSERT_FALSE(expected.empty());
  const uint64_t size = (1 << 20) + 9;
  // Nothing is announced as xxh3, so these cases turn on the blake3 values alone.
  authorize(expected, size, "");
  // As long as a real hash, so it is refused for being different and not for its form.
  const std::string other(64, '0');
  // `expect` goes inside the "expect" object and `top` beside it. A hash in either place is
  // compared with the one the origin serves; two that disagree are the request's own mistake and
  // get the class "protocol".
  struct Case {
    const char* name;
    Json expect;
    Json top;
    Json error;
  } cases[] = {
      {"top level",
       {{"sizeBytes", size}},
       {{"blake3", other}},
       {{"class", "source-changed"}, {"detail", "blake3 " + expected + " != expected " + other}}},
      {"inside expect",
       {{"sizeBytes", size}, {"blake3", other}},
       Json::object(),
       {{"class", "source-changed"}, {"detail", "blake3 " + expected + " != expected " + other}}},
      {"both, differing",
       {{"sizeBytes", size}, {"blake3", expected}},
       {{"blake3", other}},
       {{"class", "protocol"}, {"detail", "blake3 and expect.blake3 differ"}}},
  };
  for (const auto& c : cases) {
    Json answer = fetch("j", "f4", c.expect, c.top);
    EXPECT_EQ(answer["error"], c.error) << c.name << ": " << answer;
  }
  // None of the refused fetches may have brought the whole blob in.
  EXPECT_NE(call(b_, "blob.observe", {{"hash", expected}})["result"]["status"], "complete");
  // The same hash in both places is no conflict. The job id is free again because the earlier
  // fetches with it have been answered.
  Json done = fetch("j", "f4", {{"sizeBytes", size}, {"blake3", expected}}, {{"blake3", expected}});
  EXPECT_EQ(done["result"], Json::object()) << done;
}

TEST_F(ExchangeTest, ABitFlippedInTransitIsRefusedAndNothingUnverifiedIsKept) {
  start(a_, "a");
  start(b_, "b");
  const std::string expected = serve_original("f2", "take.bin", 3 << 20, 11);
  ASSERT_FALSE(expected.empty());
  authorize(expected, 3 << 20, "");

  // Set once both services are up, so the flip can't be spent on the traffic of their start.
  flip_next_ = true;
  Json flipped = fetch("j", "f2", {{"sizeBytes", 3 << 20}, {"blake3", expected}});
  // The class is left open, because the test doesn't control which relayed bytes are hit; what
  // matters is the failure and that no complete blob results.
  EXPECT_TRUE(flipped.contains("error")) << flipped;
  Json observed = call(b_, "blob.observe", {{"hash", expected}})["result"];
  EXPECT_NE(observed["status"], "complete") << observed;

  // The next attempt resumes and completes with the verified bytes.
  Json done = fetch("j", "f2", {{"sizeBytes", 3 << 20}, {"blake3", expected}});
  // The flag was cleared by the first flip, so this attempt gets its bytes unaltered.
  ASSERT_TRUE(done.contains("result")) << done << b_.control.stderr_text();
  EXPECT_EQ(call(b_, "blob.observe", {{"hash", expected}})["result"]["status"], "complete");
}

TEST_F(ExchangeTest, ACutMidTransferResumesFromWhatIsStored) {
  start(a_, "a");
  start(b_, "b");
  // At 2 ms for each copy, 48 MiB take long enough for the cut to land while the transfer still
  // runs.
  paced_ = true;
  const std::string expected = serve_original("f3", "long.bin", 48 << 20, 13);
  ASSERT_FALSE(expected.empty());
  authorize(expected, 48 << 20, "");

  // Sent without waiting for the answer, since the test has to act while the fetch is open. The
  // returned id picks out this request's events and its answer.
  const std::string id = b_.control.send_request(
      "fetch.start", {{"jobId", "j"},
                      {"fileId", "f3"},
                      {"grant", grant_for("f3")},
                      {"origin", {{"endpointId", a_.id}, {"relays", {relay_->url()}}}},
                      {"expect", {{"sizeBytes", 48 << 20}, {"blake3", expected}}}});
  // Cut the relay's pairs once some bytes are stored.
  auto progress = b_.control.wait_event(
      [&](const Json& e) {
        // value() with a default lets the search step over messages that lack these members. The
        // threshold of 8 MiB is a sixth of the blob: enough to be worth resuming, with most still
        // to come.
        if (e.value("id", Json()) != id || e.value("event", Json()) != "progress") return false;
        const Json data = e.value("data", Json::object());
        return data.value("verifiedBytes", uint64_t{0}) >= (8u << 20);
      },
      60s);
  relay_->cut();
  // Full speed again for the second fetch. The progress is asserted only after the answer, by
  // which time the first fetch has ended either way.
  paced_ = false;
  auto first = b_.control.wait_answer(id, 120s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(progress) << "no progress before the cut";
  ASSERT_TRUE(first->contains("error")) << "the transfer outran the cut";
  {
    // A lost connection is laid to the origin's reach and the verified part stays as "partial",
    // which is what the next fetch builds on.
    EXPECT_EQ((*first)["error"]["class"], "source-unavailable") << *first;
    Json partial = call(b_, "blob.observe", {{"hash", expected}})["result"];
    EXPECT_EQ(partial["status"], "partial") << partial;
    Json done = fetch("j", "f3", {{"sizeBytes", 48 << 20}, {"blake3", expected}});
    ASSERT_TRUE(done.contains("result")) << done;
  }
  const fs::path out = b_.store / "long.out";
  ASSERT_TRUE(call(b_, "blob.export", {{"hash", expected}, {"target", out.string()}}).contains("result"));
  EXPECT_EQ(b3sum(out), expected);
}

// A fetched blob's data file, damaged on the consumer's disk: its bytes are
// never exported as the blob; the blob keeps the chunks that still verify,
// logged once, and the next fetch brings the rest from the origin.
TEST_F(ExchangeTest, ADamagedDataFileIsNeverExportedAndTheNextFetchRepairsIt) {
  start(a_, "a", true);
  start(b_, "b", true);
  const uint64_t size = (3 << 20) + 5;
  const std::string expected = serve_original("f9", "fetched.bin", size, 41);
  ASSERT_FALSE(expected.empty());
  authorize(expected, size, "");
  const Json expect = {{"sizeBytes", size}, {"blake3", expected}};
  ASSERT_TRUE(fetch("j", "f9", expect).contains("result"));
  const fs::path data = b_.store / "data" / (expected + ".data");
  // The data file is exactly as long as the blob, so it has no header and an offset in the file is
  // the same offset in the blob.
  ASSERT_EQ(fs::file_size(data), size);
  {
    std::fstream f(data, std::ios::in | std::ios::out | std::ios::binary);
    // Writes 100 bytes at 1048583. The 16 KiB group number 64 covers 1048576 to 1064959, so the
    // damage stays inside one group. Opening for both reading and writing keeps the rest of the
    // file from being truncated.
    f.seekp((1 << 20) + 7);
    f.write(std::string(100, '\0').data(), 100);
  }
  const fs::path out = b_.store / "out.bin";
  EXPECT_EQ(
      call(b_, "blob.export", {{"hash", expected}, {"target", out.string()}})["error"],
      (Json{{"class", "source-changed"},
            {"detail", "export error: the store's copy of blob " + expected + " does not match its hash"}}));
  // The damage must be noticed before anything stays at the target, so a failed export leaves no
  // file there.
  EXPECT_FALSE(fs::exists(out));
  // One 16 KiB group held the damage.
  EXPECT_EQ(call(b_, "blob.observe", {{"hash", expected}})["result"],
            (Json{{"size", size}, {"status", "partial"}, {"verifiedBytes", size - 16384}}));
  ASSERT_TRUE(fetch("j2", "f9", expect).contains("result")) << b_.control.stderr_text();
  EXPECT_EQ(call(b_, "blob.observe", {{"hash", expected}})["result"]["status"], "complete");
  ASSERT_TRUE(call(b_, "blob.export", {{"hash", expected}, {"target", out.string()}}).contains("result"));
  EXPECT_EQ(b3sum(out), expected);
  const std::string err = b_.control.stderr_text();
  size_t logged = 0;
  // Counts each place where the text occurs. One is right even though the blob was exported,
  // observed and fetched again after the damage.
  for (size_t at = err.find("is damaged in the store"); at != std::string::npos;
       at = err.find("is damaged in the store", at + 1))
    ++logged;
  EXPECT_EQ(logged, 1u) << err;
}

// Paused without an expected hash, a fetch keeps what it verified under the
// original's tag: collections leave it, and the next fetch starts from it.
TEST_F(ExchangeTest, APausedFetchKeepsItsPartialThroughCollections) {
  start(a_, "a");
  // Runs in this process because the short collection interval can be set only through the hooks.
  start_in_process(b_, "b", collecting());
  paced_ = true;
  const uint64_t size = 48 << 20;
  const std::string expected = serve_original("f5", "paused.bin", size, 29);
  ASSERT_FALSE(expected.empty());
  // With no blake3 in the request the announced xxh3 is what the finished blob is checked against,
  // so it has to be the true one.
  authorize(expected, size, xxh3(dir_ / "paused.bin"));
  // Kept whole and sent twice, so that the second fetch differs from the first in nothing but its
  // request id.
  const Json params = {{"jobId", "j"},
                       {"fileId", "f5"},
                       {"grant", grant_for("f5")},
                       {"origin", {{"endpointId", a_.id}, {"relays", {relay_->url()}}}},
                       {"expect", {{"sizeBytes", size}}}};
  const std::string id = b_.control.send_request("fetch.start", params);
  ASSERT_TRUE(b_.control.wait_event(
      [&](const Json& e) {
        return e.value("id", Json()) == id && e.value("event", Json()) == "progress" &&
               e["data"].value("verifiedBytes", uint64_t{0}) >= (8u << 20);
      },
      60s));
  // The pause gets its own empty result; the paused fetch is answered separately, with an error of
  // class "paused".
  EXPECT_EQ(call(b_, "fetch.pause", {{"jobId", "j"}})["result"], Json::object());
  paced_ = false;
  auto first = b_.control.wait_answer(id, 10s);
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)["error"], (Json{{"class", "paused"}})) << *first;
  Json partial = call(b_, "blob.observe", {{"hash", expected}})["result"];
  ASSERT_EQ(partial["status"], "partial") << partial;
  // Read after the fetch has ended, so the count no longer moves and can be compared later.
  const uint64_t kept = partial["verifiedBytes"];
  EXPECT_GT(kept, 0u);

  one_whole_collection();
  // The whole status is compared, so a collection that dropped even some of the chunks would show.
  EXPECT_EQ(call(b_, "blob.observe", {{"hash", expected}})["result"], partial);

  // Sent by hand instead of through fetch(), because the request id is needed to find its events.
  const std::string again = b_.control.send_request("fetch.start", params);
  auto done = b_.control.wait_answer(again, 120s);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["result"], Json::object()) << *done;
  std::optional<uint64_t> resumed_from;
  // Events of both fetches are in this list, in order; the id keeps the first fetch's progress
  // out, and the loop stops at the first match.
  for (const Json& e : b_.control.events())
    if (e.value("id", Json()) == again && e.value("event", Json()) == "progress") {
      resumed_from = e["data"]["verifiedBytes"].get<uint64_t>();
      break;
    }
  EXPECT_EQ(resumed_from, kept) << "the first progress of the second fetch counts what was kept";
  const fs::path out = b_.store / "paused.out";
  ASSERT_TRUE(call(b_, "blob.export", {{"hash", expected}, {"target", out.string()}}).contains("result"));
  EXPECT_EQ(b3sum(out), expected);
}

// Without an expected hash the xxh3 that Ready announces is checked where it
// is a digest (16 or 32 hex digits, either case) and passed through
// otherwise; a blob that fails it loses its tag and so its place.
TEST_F(ExchangeTest, TheAnnouncedXxh3IsCheckedOnlyWhereItIsADigest) {
  start(a_, "a");
  start_in_process(b_, "b", collecting());
  const uint64_t size = (1 << 20) + 11;
  // `announce` is a function because the digest can be taken only once the file has been written.
  // `fits` says whether the fetch must succeed: 15 hex digits are no digest and pass, while 16
  // wrong ones are compared and fail.
  struct Case {
    std::string name;
    std::function<std::string(const fs::path&)> announce;
    bool fits;
  };
  auto upper = [](std::string t) {
    // The cast to unsigned char is needed since toupper is undefined for negative values.
    for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
  };
  const std::vector<Case> cases = {
      {"64 bits", [](const fs::path& f) { return xxh3(f); }, true},
      {"128 bits", [](const fs::path& f) { return xxh3(f, true); }, true},
      {"upper case", [&](const fs::path& f) { return upper(xxh3(f)); }, true},
      {"no digest", [](const fs::path&) { return std::string("unknown"); }, true},
      {"empty", [](const fs::path&) { return std::string(); }, true},
      {"hex of another length", [](const fs::path&) { return std::string("0123456789abcde"); }, true},
      {"another digest", [](const fs::path&) { return std::string("0123456789abcdef"); }, false},
  };
  uint32_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file_id = "x" + std::to_string(seed);
    // The seed names the file and fills it, so each case has a blob that B can't already hold from
    // the one before. It is raised here, after the id was made from it: the first case is "x40"
    // with seed 40.
    const std::string hash = serve_original(file_id, file_id + ".bin", size, seed++);
    ASSERT_FALSE(hash.empty());
    const std::string announced = c.announce(dir_ / (file_id + ".bin"));
    authorize(hash, size, announced);
    Json answer = fetch(file_id, file_id, {{"sizeBytes", size}});
    auto ready = b_.control.wait_event(
        [&](const Json& e) { return e.value("event", Json()) == "ready" && e["data"]["hash"] == hash; }, 1s);
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["data"]["xxh3"], announced) << "passed through as it came";
    if (c.fits) {
      EXPECT_EQ(answer["result"], Json::object()) << answer;
      continue;
    }
    // The detail gives the digest B worked out, in the 64-bit form, because the announced one has
    // 16 digits.
    EXPECT_EQ(answer["error"],
              (Json{{"class", "source-changed"},
                    {"detail", "xxh3 " + xxh3(dir_ / (file_id + ".bin")) + " != announced " + announced}}))
        << answer;
    // Losing the tag removes nothing by itself; the blob is gone only after a collection has run.
    one_whole_collection();
    EXPECT_EQ(call(b_, "blob.observe", {{"hash", hash}})["result"]["status"], "missing");
  }
}

// A fetch that fills the consumer's own disk fails as this device's
// trouble, not the origin's.
TEST_F(ExchangeTest, AFetchThatFillsTheConsumersDiskIsNoFaultOfTheOrigin) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  // A mount namespace of this test's own, so the small volume goes with it.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  // Makes the mounts private through the whole tree. Where the root is shared, the small volume
  // would otherwise also appear outside this namespace.
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  fs::create_directories(dir_ / "b");
  // Mounted on the directory that start_in_process() will use for the side named "b". The original
  // lies outside it, so its 16 MiB don't count against these 4 MiB.
  ASSERT_EQ(::mount("tmpfs", (dir_ / "b").c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0)
      << std::strerror(errno);
  struct Unmount {
    fs::path at;
    // A lazy unmount, because B still runs when the test body ends and its open files would keep
    // the volume busy. It has to happen before the temporary directory is removed.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir_ / "b"};
  start(a_, "a");
  start_in_process(b_, "b", {});
  const uint64_t size = 16 << 20;
  const std::string expected = serve_original("f7", "large.bin", size, 31);
  ASSERT_FALSE(expected.empty());
  authorize(expected, size, "");
  Json answer = fetch("j", "f7", {{"sizeBytes", size}, {"blake3", expected}});
  // The class differs from the "source-unavailable" of a lost origin, so a controller can tell the
  // two apart.
  EXPECT_EQ(answer["error"]["class"], "unavailable") << answer;
  EXPECT_EQ(answer["error"].value("detail", ""),
            "local failure: error reading from import stream: write batch failed")
      << answer;
}

TEST_F(ExchangeTest, ObjectsMoveOverAPeerSessionDirectlyAndTheirDigestIsChecked) {
  start(a_, "a");
  start(b_, "b");
  const fs::path object = dir_ / "object.bin";
  write_random(object, (1 << 20) + 5, 17);
  // Taken by openssl, so the service's own check is held against an outside value.
  const std::string digest = md5(object);
  // The device id given here by A's controller is expected back in B's connect result, which shows
  // that the answer crossed the session.
  a_.control.on_request("peer.authorize", [](const Json&) {
    return Json{{"result", {{"decision", "allow"}, {"deviceId", "dev-b"}}}};
  });
  // Captures by reference: `object` must live as long as requests can come, which here is during
  // the calls below.
  a_.control.on_request("peer.resolveObject", [&](const Json&) {
    return Json{{"result", {{"decision", "allow"}, {"path", object.string()}, {"sizeBytes", (1 << 20) + 5}}}};
  });

  // Gives a direct address and no relay, so this session is made over loopback. The peer requests
  // below name the same team and endpoint.
  Json connected = call(b_, "peer.connect",
                        {{"teamId", "team"},
                         {"endpointId", a_.id},
                         {"directAddrs", a_.direct},
                         {"proof", {{"kind", "roster"}}}});
  ASSERT_TRUE(connected.contains("result")) << connected << b_.control.stderr_text();
  EXPECT_EQ(connected["result"]["deviceId"], "dev-b");

  // The two requests differ in id, digest and target only, so the digest alone decides between
  // success and failure.
  auto get = [&](const std::string& request_id, const std::string& hex, const fs::path& target) {
    return call(b_, "peer.request",
                {{"teamId", "team"},
                 {"endpointId", a_.id},
                 {"requestId", request_id},
                 {"request",
                  {{"kind", "getObject"},
                   {"target", target.string()},
                   {"fileId", "f"},
                   {"artifactName", "proxy"},
                   {"sizeBytes", (1 << 20) + 5},
                   {"digest", {{"kind", "md5"}, {"hex", hex}}}}}});
  };
  const fs::path target = dir_ / "got" / "object.bin";
  // A directory of its own, so that the listing at the end shows everything the two requests left.
  fs::create_directories(target.parent_path());
  Json ok = get("r1", digest, target);
  ASSERT_TRUE(ok.contains("result")) << ok;
  EXPECT_EQ(ok["result"]["status"], "ok");
  EXPECT_EQ(read_file(target), read_file(object));

  // A digest the bytes do not match: an error, and no target left behind.
  const fs::path bad = dir_ / "got" / "bad.bin";
  // As long as an MD5 in hex, so the request is accepted and fails at the comparison.
  Json wrong = get("r2", std::string(32, '0'), bad);
  EXPECT_TRUE(wrong.contains("error")) << wrong;
  EXPECT_FALSE(fs::exists(bad));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(target.parent_path()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"object.bin"}) << "the partial sibling is removed";
}

TEST_F(ExchangeTest, GossipReachesTheOtherServiceThroughTheRelay) {
  start(a_, "a");
  start(b_, "b");
  // A joins first with nobody to contact; B then joins through A's id, so the link is made from
  // B's side.
  Json joined = call(a_, "gossip.join", {{"teamId", "team"}, {"bootstrap", Json::array()}});
  ASSERT_EQ(joined["result"], Json::object()) << joined;
  ASSERT_EQ(call(b_, "gossip.join", {{"teamId", "team"}, {"bootstrap", {a_.id}}})["result"], Json::object());
  // Both sides see the other as a neighbour before anything is flooded.
  for (Side* s : {&a_, &b_})
    ASSERT_TRUE(s->control.wait_event([](const Json& e) { return e["event"] == "gossipNeighbor"; }, 30s))
        << s->control.stderr_text();

  const std::string payload = b64("hello team");
  ASSERT_EQ(call(b_, "gossip.broadcast", {{"teamId", "team"}, {"bytes", payload}})["result"], Json::object());
  auto got = a_.control.wait_event([](const Json& e) { return e["event"] == "gossipReceived"; }, 30s);
  ASSERT_TRUE(got) << a_.control.stderr_text();
  EXPECT_EQ((*got)["data"]["bytes"], payload);
  // The sender is given as an endpoint id, the same one B reports in its status.
  EXPECT_EQ((*got)["data"]["from"], b_.id);

  // Over the cap: refused before anything is sent.
  const std::string big = b64(std::string(15361, 'x'));
  EXPECT_EQ(call(b_, "gossip.broadcast", {{"teamId", "team"}, {"bytes", big}})["error"]["class"], "protocol");
}

// A misbehaving device, as a bare endpoint of this process: frames over
// their caps, hellos cut short or of the wrong kind end the connection with
// their close codes, and nothing of it reaches the controller.
TEST_F(ExchangeTest, BadFramesAndHellosEndTheConnectionWithTheirCodes) {
  start(a_, "a");
  using Bytes = std::vector<uint8_t>;
  // Frames start with their length as four bytes, lowest first: 16385 goes out as 01 40 00 00.
  auto header = [](uint32_t n) {
    return Bytes{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                 static_cast<uint8_t>(n >> 24)};
  };
  // A frame whose length is true. The cases that use it are refused for what the payload says, not
  // for its size.
  auto frame = [&](Bytes payload) {
    Bytes out = header(static_cast<uint32_t>(payload.size()));
    for (uint8_t b : payload) out.push_back(b);
    return out;
  };
  // `code` and `reason` are what the other side must give when it closes. They differ by protocol:
  // an oversized hello ends with 2 "protocol" for a peer and with 1 "timeout" for an original.
  struct Case {
    std::string name;
    std::string alpn;
    Bytes bytes;
    uint64_t code;
    std::string reason;
  };
  // The oversized cases send just the length and no payload, so a receiver that waited for the
  // body first would get nothing more.
  const std::vector<Case> cases = {
      {"peer hello over 1 MiB", "rovuvirod/peer/1", header((1u << 20) + 1), 2, "protocol"},
      {"peer hello cut short", "rovuvirod/peer/1",
       [&] {
         // Promises four bytes and brings two; the stream is then finished, so the rest can't
         // come.
         Bytes b = header(4);
         b.push_back(1);
         b.push_back(1);
         return b;
       }(),
       2, "protocol"},
      {"peer hello that does not decode", "rovuvirod/peer/1", frame({1, 1, 't', 9}), 2, "protocol"},
      {"peer hello of another version", "rovuvirod/peer/1", frame({2, 1, 't', 1}), 3, "upgrade-required"},
      {"gossip frame over 16 KiB", "/kelv-gossip/1", header(16385), 2, "gossip-stopped"},
      {"gossip message that does not decode", "/kelv-gossip/1", frame({7}), 2, "gossip-stopped"},
      {"original hello over 1 MiB", "rovuvirod/original/1", header((1u << 20) + 1), 1, "timeout"},
      {"original stream opened with a renewal", "rovuvirod/original/1", frame({3, 1, 'g'}), 2, "protocol"},
  };
  platform::transport::EndpointId id;
  ASSERT_EQ(a_.id.size(), 64u);
  auto decoded = common::hex_decode(a_.id);
  // Checked before the copy, since the target array has a fixed 32 bytes.
  ASSERT_TRUE(decoded && decoded->size() == 32);
  std::copy(decoded->begin(), decoded->end(), id.begin());
  auto at = asio::ip::make_address("127.0.0.1");
  // Needs the direct address that ready() found; only its port is used.
  const uint16_t port =
      static_cast<uint16_t>(std::stoi(a_.direct.front().substr(a_.direct.front().rfind(':') + 1)));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs on an endpoint and a connection of its own, so a close in one case can't show
    // up in the next.
    auto closed = test_support::run_to_end(
        [&]() -> asio::awaitable<std::optional<platform::transport::ConnectionError>> {
          platform::transport::EndpointOptions options;
          // A new random identity for each case, so A meets an unknown device every time.
          options.secret_key = crypto::random_array<32>();
          options.alpns = {c.alpn};
          options.bind_addresses = {asio::ip::address_v4::loopback()};
          auto ep = platform::transport::Endpoint::bind(co_await asio::this_coro::executor, options);
          if (!ep) co_return std::nullopt;
          // The coroutine holds the endpoint itself, which keeps it alive through each wait below.
          std::shared_ptr<platform::transport::Endpoint> endpoint = std::move(*ep);
          platform::transport::EndpointAddr to{id, {}, {asio::ip::tcp::endpoint(at, port)}};
          std::string alpn = c.alpn;
          auto conn = co_await endpoint->connect(std::move(to), std::move(alpn));
          if (!conn) {
            endpoint->close();
            co_return std::nullopt;
          }
          auto stream = co_await (*conn)->open_bi();
          // A failed write is ignored, because A may close before all is written and the close is
          // what counts.
          if (stream) {
            (void)co_await stream->send->write_all(c.bytes);
            // Only this case ends its stream. In the others it stays open, so the close is caused
            // by the bytes sent or by A's own waiting.
            if (c.name.ends_with("cut short")) (void)stream->send->finish();
          }
          // Waited for before this side closes; otherwise the reason could be its own close
          // instead of A's.
          auto why = co_await (*conn)->closed();
          endpoint->close();
          co_return why;
        });
    ASSERT_TRUE(closed) << a_.control.stderr_text();
    // A close with a code, as opposed to a connection that broke or ran into the transport's
    // limit.
    EXPECT_EQ(closed->kind, platform::transport::ConnectionError::Kind::application_closed)
        << closed->message();
    EXPECT_EQ(closed->code, c.code) << closed->message();
    EXPECT_EQ(closed->reason, c.reason) << closed->message();
  }
}

// Two hosts: two network namespaces joined by a veth pair, one service in
// each with local discovery on. Each finds the other by mDNS, and a dial by
// id alone reaches the other through the addresses discovery gave.
TEST(LocalDiscovery, TwoNamespacesFindAndDialEachOther) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  test_support::TempDir dir;
  const std::string controller = ROVUVIROD_BINARY_ROOT "/testing/controller/rovuvirod-test-controller";
  // A's identity is fixed so that B's requests can name it.
  std::array<uint8_t, 32> seed;
  // The seed is written as A's key file before A starts, and the public key derived from it is the
  // id that B will dial.
  seed.fill(0x5a);
  fs::create_directories(dir.path() / "a");
  std::ofstream(dir.path() / "a" / "endpoint.key", std::ios::binary)
      .write(reinterpret_cast<const char*>(seed.data()), seed.size());
  fs::permissions(dir.path() / "a" / "endpoint.key", fs::perms::owner_read | fs::perms::owner_write);
  const std::string a_id = common::hex_encode(crypto::ed25519::public_key(seed));

  // Each host has a default route over the pair, as hosts on a network do:
  // that is how a service finds the address it publishes.
  // Each side asks for its status until it has discovered the other (its
  // output is line-buffered, so the file shows the events as they come);
  // then B dials A by id, and A stays up until B is done.
  const std::string done = (dir.path() / "b.done").string();
  // Writes a script that feeds commands to a test controller. It sends "status" every quarter
  // second, at most 240 times or about a minute, until the output shows a discovery and `until`
  // holds; then it runs `then` as the last command.
  auto service = [&](const std::string& name, const std::string& until, const std::string& then) {
    const fs::path out = dir.path() / (name + ".out");
    const fs::path sh = dir.path() / (name + ".sh");
    std::ofstream(sh) << "(echo 'status {}'; i=0; while [ $i -lt 240 ] && ! { grep -q peerDiscovered "
                      << out.string() << " && " << until
                      << "; }; do sleep 0.25; echo 'status {}'; i=$((i+1)); done; " << then
                      << ") | stdbuf -oL " << controller << " " << kProgram
                      << " ROVUVIROD_BLOBS_STORE_DIR=" << (dir.path() / name).string()
                      << " ROVUVIROD_BLOBS_MDNS=1 ROVUVIROD_BLOBS_PORTMAPPER=0 > " << out.string() << "\n";
    return sh.string();
  };
  // A also waits for the file that marks B's end, and has no command of its own afterwards.
  const std::string a_sh = service("a", "[ -e " + done + " ]", "true");
  // B needs only the discovery to go on. The dial carries neither relay nor address, so it rests
  // on what mDNS found.
  const std::string b_sh = service("b", "true",
                                   "echo 'peer.connect {\"teamId\":\"t\",\"endpointId\":\"" + a_id +
                                       "\",\"proof\":{\"kind\":\"roster\"}}'");
  // One network is the namespace this script runs in, the other is held open by a sleeping process
  // whose pid names it. The exec keeps that pid, and the first pause gives it time to enter its
  // namespace before the link is moved there. B runs in the background and A in front, so the
  // marker file can end A's loop.
  const std::string script =
      "set -e; ip link set lo up\n"
      "unshare --net sh -c 'ip link set lo up; exec sleep 120' & other=$!\n"
      "sleep 0.3\n"
      "ip link add va type veth peer name vb\n"
      "ip link set vb netns $other\n"
      "ip addr add 10.77.0.1/24 dev va; ip link set va up; ip route add default via 10.77.0.2\n"
      "nsenter --net=/proc/$other/ns/net sh -c "
      "'ip addr add 10.77.0.2/24 dev vb; ip link set vb up; ip route add default via 10.77.0.1'\n"
      "sleep 1\n"
      "(nsenter --net=/proc/$other/ns/net sh " +
      b_sh + "; touch " + done +
      ") & b=$!\n"
      "sh " +
      a_sh +
      "\n"
      "wait $b; kill $other\n";
  // The outer unshare keeps the links and routes off the host's own network; they vanish with the
  // namespace.
  auto r = test_support::run_process({"unshare", "--net", "sh", "-c", script});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->err;

  auto lines = [&](const std::string& name) {
    std::vector<Json> out;
    std::ifstream in(dir.path() / (name + ".out"));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
    return out;
  };
  const auto a = lines("a");
  const auto b = lines("b");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // The first command of each script is "status", so the first line of output is its answer and
  // holds the endpoint's id.
  const std::string b_id = b.front()["result"]["endpoint"];
  // Shows that A really took its identity from the prepared key file, on which B's dial depends.
  EXPECT_EQ(a.front()["result"]["endpoint"], a_id);
  auto discovered = [](const std::vector<Json>& out, const std::string& id) {
    return std::ranges::any_of(out, [&](const Json& j) {
      // The id is compared too, so finding some other endpoint is not enough.
      return j.value("event", "") == "peerDiscovered" && j["data"]["endpointId"] == id;
    });
  };
  EXPECT_TRUE(discovered(a, b_id)) << r->err << Json(a).dump() << b_id;
  EXPECT_TRUE(discovered(b, a_id)) << r->err;
  // B dialled A by id alone: A's controller (which answers nothing) is what
  // turned it away, so the connection itself was made.
  std::vector<Json> answers;
  // Lines without an "event" member are answers, in the order of the commands. The dial is B's
  // last command, so the last answer is its own; at least one status answer comes before it.
  std::ranges::copy_if(b, std::back_inserter(answers), [](const Json& j) { return !j.contains("event"); });
  ASSERT_GE(answers.size(), 2u);
  const Json& connect = answers.back();
  EXPECT_EQ(connect["error"]["class"], "refused:unavailable") << connect;
}

}  // namespace
}  // namespace rovuvirod::blobs
