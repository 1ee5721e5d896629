// The blob service as a program, driven by the controller double over a
// loopback control connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>

#include "rovuvirod/common/encoding.h"
#include "rovuvirod/crypto/ed25519.h"
#include "rovuvirod/testing/closed_port.h"
#include "rovuvirod/testing/controller.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::blobs {
namespace {

namespace fs = std::filesystem;
using test_controller::Controller;
using test_controller::HelloScript;
using test_controller::Json;
using namespace std::chrono_literals;

// The macro has to expand to a string literal, since the path is joined to it at compile time.
const std::string kProgram = ROVUVIROD_BINARY_ROOT "/blobs/rovuvirod-blobs";

// Fills a file with bytes that depend on the seed alone, so a failing run can be repeated with the
// same content. Each 32-bit draw is cut down to its low byte. The stream is a temporary that
// closes at the end of its statement, so the data has left its buffer before a service is asked to
// read the file.
void write_random(const fs::path& p, size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Asks the external b3sum tool for a reference hash. Without the tool the result is empty, and
// callers then skip their comparison instead of failing. The first 64 characters are the hex form
// of a 32-byte digest, which cuts off the newline after it.
std::string b3sum_of(const fs::path& p) {
  auto b3 = test_support::find_oracle("b3sum");
  if (b3.empty()) return {};
  auto r = test_support::run_process({b3, "--no-names", p.string()});
  EXPECT_TRUE(r && r->ok());
  return r ? r->out.substr(0, 64) : std::string();
}

// A loopback port another socket listens on for the test's lifetime, so the
// service's bind to it must fail.
class HeldPort {
 public:
  // The port is left at zero in the address, so the kernel picks one, and getsockname writes the
  // choice back into the same struct. If a step fails, port() stays 0, which the tests check
  // before they use it. The descriptor is closed by the destructor in either case.
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would own the same descriptor and close it a second time.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// GoogleTest builds a new fixture for each test, so each test has its own folder. Services started
// one after another within a test share store(), which is how the tests look at what survives a
// restart.
class ServiceTest : public ::testing::Test {
 protected:
  fs::path store() const { return dir_ / "store"; }
  // Builds the settings for one service run. Extra entries follow the defaults. An entry with a
  // value sets a variable, while a bare name takes it away: the "no secret" case below relies on
  // that. The control address and the secret are not listed here, as the double supplies them when
  // it spawns the program.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e{"ROVUVIROD_BLOBS_STORE_DIR=" + store().string(), "ROVUVIROD_BLOBS_MDNS=0",
                               "ROVUVIROD_BLOBS_PORTMAPPER=0"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // Returns once the double has accepted the service, which can be before the store is open; tests
  // that need a finished start-up make a status call first. The ASSERT macros leave only this
  // helper, so after a failed start the calling test still runs on.
  void start(Controller& c, std::vector<std::string> extra = {}) {
    ASSERT_TRUE(c.spawn(kProgram, env(std::move(extra))));
    auto r = c.accept();
    ASSERT_TRUE(r) << r.error().message << "\n" << c.stderr_text();
  }
  // Hands back the whole answer, so callers pick "result" or "error" from it themselves. An error
  // answer from the service still counts as a successful call here. When no answer comes at all, a
  // failure is recorded and a null value returned, and the test goes on.
  Json call(Controller& c, const std::string& method, Json params) {
    auto r = c.call(method, std::move(params));
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message) << "\n" << c.stderr_text();
    return r ? *r : Json();
  }
  test_support::TempDir dir_;
};

TEST_F(ServiceTest, ConfigurationAndStartUpFailuresEndWithTheirExitCodes) {
  fs::create_directories(store());
  // Five bytes where a key of 32 belongs. The cases in the table end before the key is read, so
  // the file matters only to the last run of this test, which also checks that its size is still
  // 5.
  std::ofstream(store() / "endpoint.key") << "short";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    int code;
    std::string text;
  };
  const std::string port = "ROVUVIROD_BLOBS_CONTROL_PORT=";
  const test_support::ClosedPort nobody;
  // Exit code 2 stands for settings that are refused, 1 for a start that fails with acceptable
  // settings. The last case drops the port variable before it names a socket, because having both
  // is an error of its own, as the second case shows.
  std::vector<Case> cases = {
      {"port 0", {port + "0"}, 2, "ROVUVIROD_BLOBS_CONTROL_PORT is not a TCP port: 0"},
      {"both addresses", {"ROVUVIROD_BLOBS_CONTROL_SOCKET="}, 2, "are both set"},
      {"no secret",
       {"ROVUVIROD_BLOBS_CONTROL_SECRET"},
       2,
       "required env var ROVUVIROD_BLOBS_CONTROL_SECRET is not set"},
      {"bad flag",
       {"ROVUVIROD_BLOBS_RELAY_ONLY=yes"},
       2,
       "env var ROVUVIROD_BLOBS_RELAY_ONLY has an invalid value \"yes\""},
      {"nobody listens",
       {port + std::to_string(nobody.port())},
       1,
       "Error: could not connect to control address 127.0.0.1:"},
      {"nobody at the socket",
       {"ROVUVIROD_BLOBS_CONTROL_PORT", "ROVUVIROD_BLOBS_CONTROL_SOCKET=" + (dir_ / "nobody.sock").string()},
       1,
       "Error: could not connect to control address " + (dir_ / "nobody.sock").string() + ": "},
  };
  for (const auto& c : cases) {
    Controller ctl;
    ASSERT_TRUE(ctl.spawn(kProgram, env(c.env)));
    auto exit = ctl.wait_exit(20s);
    ASSERT_TRUE(exit) << c.name;
    EXPECT_EQ(exit->code, c.code) << c.name;
    EXPECT_NE(ctl.stderr_text().find(c.text), std::string::npos) << c.name << ": " << ctl.stderr_text();
    // Refused settings are reported with an upper-case ERROR, while the texts for exit code 1
    // begin with "Error:". The search is case-sensitive, so the two forms cannot stand in for each
    // other.
    if (c.code == 2) {
      EXPECT_NE(ctl.stderr_text().find("ERROR"), std::string::npos) << c.name;
    }
  }
  // A key file of the wrong length ends the start-up after the hello and is left as it was.
  Controller ctl;
  // The hello succeeds, so start() passes here although the service is about to end by itself.
  start(ctl);
  auto exit = ctl.wait_exit(20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 1);
  EXPECT_NE(
      ctl.stderr_text().find("Error: bad secret key file length at " + (store() / "endpoint.key").string()),
      std::string::npos)
      << ctl.stderr_text();
  EXPECT_EQ(fs::file_size(store() / "endpoint.key"), 5u);
}

TEST_F(ServiceTest, HelloFaultsEndTheStartUp) {
  using F = HelloScript::Fault;
  // Each fault is paired with the start of the message the service must print. The last text stops
  // after the host because the port differs from run to run.
  struct Case {
    F fault;
    std::string text;
  } cases[] = {
      {F::wrong_secret, "Error: controller's hello proof does not verify"},
      {F::bad_proof_text, "Error: controller's hello answer carries no proof"},
      {F::refuse, "Error: controller refused the hello: denied: no"},
      {F::oversized, "Error: controller's hello answer exceeds 4096 bytes"},
      {F::close, "Error: controller closed the control connection during hello"},
      {F::event_first,
       "Error: expected the controller's hello answer, got Event { id: None, event: \"surprise\", data: null "
       "}"},
      {F::silence, "Error: control hello with 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    Controller ctl;
    ASSERT_TRUE(ctl.spawn(kProgram, env()));
    ASSERT_TRUE(ctl.accept(HelloScript{c.fault}));
    // In the silence case nothing arrives that could end the hello, so the service has to give up
    // by its own time limit. The 20 seconds here must stay longer than that limit.
    auto exit = ctl.wait_exit(20s);
    ASSERT_TRUE(exit) << c.text;
    EXPECT_EQ(exit->code, 1) << c.text;
    EXPECT_NE(ctl.stderr_text().find(c.text), std::string::npos) << ctl.stderr_text();
    // Nothing was opened before the hello succeeded.
    EXPECT_FALSE(fs::exists(store() / "blobs.db")) << c.text;
  }
}

// Runs one long session over a single connection: status, key file, signatures, refused requests,
// odd frames. Since the same connection serves all of it, each later answer also shows that the
// refusals before it did not end the session. The last part restarts the service on the same
// store.
TEST_F(ServiceTest, KeyStatusSignAndDispatch) {
  Controller ctl;
  start(ctl);
  EXPECT_TRUE(ctl.attest_verified());
  Json status = call(ctl, "status", nullptr)["result"];
  EXPECT_EQ(status["storeRoot"], store().string());
  EXPECT_EQ(status["bindFallback"], false);
  EXPECT_EQ(status["relayOnly"], false);
  EXPECT_TRUE(status["homeRelay"].is_null());
  EXPECT_GT(status["storeFreeBytes"].get<uint64_t>(), 0u);
  EXPECT_FALSE(status["directAddrs"].empty());
  const std::string endpoint = status["endpoint"];
  // This is an ASSERT because the spans below take 32 bytes from the decoded id without checking
  // its length: 64 hex digits give exactly 32 bytes.
  ASSERT_EQ(endpoint.size(), 64u);

  // The key: 32 bytes, owner-only in an owner-only folder.
  struct stat key_st {
  }, dir_st{};
  ASSERT_EQ(::stat((store() / "endpoint.key").c_str(), &key_st), 0);
  ASSERT_EQ(::stat(store().c_str(), &dir_st), 0);
  EXPECT_EQ(key_st.st_size, 32);
  // The mask removes the file type bits from st_mode, leaving just the permissions to compare.
  EXPECT_EQ(key_st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir_st.st_mode & 0777, 0700u);

  // Signatures verify against the endpoint id over the bare payloads, in order.
  Json signed_ = call(ctl, "sign", {{"payloads", {"aGVsbG8=", ""}}})["result"]["signatures"];
  ASSERT_EQ(signed_.size(), 2u);
  auto id = common::hex_decode(endpoint).value();
  for (auto [i, message] : {std::pair{0, std::string("hello")}, std::pair{1, std::string()}}) {
    // Base64 turns each started group of 3 bytes into 4 characters, so 64 bytes become 22 groups
    // and 88 characters.
    ASSERT_EQ(signed_[i].get<std::string>().size(), 88u);
    auto sig = common::base64_decode(signed_[i].get<std::string>()).value();
    // The fixed-size span below would read past the end of a shorter signature.
    ASSERT_EQ(sig.size(), 64u);
    const std::span<const uint8_t, 32> key(id.data(), 32);
    const std::span<const uint8_t, 64> signature(sig.data(), 64);
    EXPECT_TRUE(crypto::ed25519::verify(key, common::byte_view(message), signature)) << i;
    // The same signature must fail for a changed message; otherwise a verify that accepts
    // everything would pass unnoticed.
    EXPECT_FALSE(crypto::ed25519::verify(key, common::byte_view(message + "!"), signature)) << i;
  }

  // The error is compared as a whole object, so an additional field or a changed wording fails
  // too. Some rows differ from accepted input by little: a hash of 64 "A" is refused while 64 "a"
  // gets as far as the target check, and the payload "aGVsbG8" is refused for want of the padding
  // that the sign request above carries.
  struct Case {
    std::string method;
    Json params;
    Json error;
  } cases[] = {
      {"Status", nullptr, {{"class", "protocol"}, {"detail", "unknown method: Status"}}},
      {"", nullptr, {{"class", "protocol"}, {"detail", "unknown method: "}}},
      {"gossip.broadcastx",
       nullptr,
       {{"class", "protocol"}, {"detail", "unknown method: gossip.broadcastx"}}},
      {"sign", {{"payloads", {"aGVsbG8"}}}, {{"class", "protocol"}, {"detail", "payload is not base64"}}},
      {"sign", Json::object(), {{"class", "protocol"}, {"detail", "missing payloads"}}},
      {"blob.forget", Json::array(), {{"class", "protocol"}, {"detail", "missing fileId"}}},
      {"blob.forget", {{"fileId", 7}}, {{"class", "protocol"}, {"detail", "missing fileId"}}},
      {"blob.observe",
       {{"hash", std::string(64, 'A')}},
       {{"class", "protocol"}, {"detail", "invalid hash: " + std::string(64, 'A')}}},
      {"blob.export",
       {{"hash", std::string(64, 'a')}, {"target", "relative.bin"}},
       {{"class", "protocol"}, {"detail", "target must be absolute"}}},
      {"blob.export",
       {{"hash", std::string(64, 'a')}, {"target", "/"}},
       {{"class", "unavailable"}, {"detail", "export target has no parent directory: /"}}},
      {"configure",
       {{"relays", {{{"url", "http://[::1"}}}}},
       {{"class", "protocol"}, {"detail", "invalid relay url http://[::1: unclosed IPv6 address"}}},
      {"peer.connect", Json::object(), {{"class", "protocol"}, {"detail", "missing teamId"}}},
      {"fetch.renew", {{"jobId", "j"}, {"grant", "g"}}, {{"class", "protocol"}, {"detail", "unknown jobId"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call(ctl, c.method, c.params)["error"], c.error) << c.method;

  // A well-formed hash the store does not know is a normal result and not an error; its size is
  // null because nobody has told the service how long the blob is.
  EXPECT_EQ(call(ctl, "blob.observe", {{"hash", std::string(64, 'a')}})["result"],
            (Json{{"status", "missing"}, {"verifiedBytes", 0}, {"size", nullptr}}));
  // Closing a file that was not opened in this session succeeds, so a controller may repeat the
  // request.
  EXPECT_EQ(call(ctl, "serve.close", {{"fileId", "f"}})["result"], Json::object());
  // A relay entry whose url is a number does not fail the request, unlike the malformed url text
  // in the table above.
  EXPECT_EQ(call(ctl, "configure", {{"relays", {{{"url", 5}}, {{"url", "https://relay.test/"}}}}})["result"],
            Json::object());

  // An event from the controller is logged and skipped; the next request is served.
  ASSERT_TRUE(ctl.send_raw("{\"event\":\"odd\"}\r\n\r\n"));
  // This answer also shows that the carriage return before the newline and the blank line after it
  // did not upset the framing.
  EXPECT_TRUE(call(ctl, "status", nullptr).contains("result"));
  // A request whose method is no text reads as an answer nobody waits for:
  // the controller still hears why; an answer without a method is dropped.
  ASSERT_TRUE(ctl.send_raw("{\"id\":\"stray\",\"result\":1}\n{\"id\":\"x\",\"method\":5}\n"));
  auto odd = ctl.wait_answer("x", 10s);
  ASSERT_TRUE(odd) << ctl.stderr_text();
  EXPECT_EQ(*odd, (Json{{"error", {{"class", "protocol"}, {"detail", "request method is not a string"}}},
                        {"id", "x"}}));
  // The stray frame was sent ahead of "x" on the same stream, so once "x" is answered the service
  // has already read it. That is what makes the absence meaningful without a further wait.
  EXPECT_FALSE(ctl.has_answer("stray"));

  // A second start keeps the key and so the endpoint id.
  ctl.close();
  // The first service must be gone before the second opens the same store. Waiting for the exit
  // also comes before the search through its log.
  auto exit = ctl.wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << ctl.stderr_text();
  EXPECT_NE(ctl.stderr_text().find("unexpected event from controller: odd"), std::string::npos);
  Controller again;
  start(again);
  EXPECT_EQ(call(again, "status", nullptr)["result"]["endpoint"], endpoint);
}

// Ties the help text to the program's behaviour: the example is cut out of the printed help and
// executed, so a change to the help, the options or the double's input format has to keep the
// three in step.
TEST_F(ServiceTest, HelpVersionAndTheHandRunTheHelpShows) {
  auto help = test_support::run_process({kProgram, "--help"});
  ASSERT_TRUE(help);
  EXPECT_EQ(help->exit_code, 0);
  for (const char* var :
       {"ROVUVIROD_BLOBS_CONTROL_PORT", "ROVUVIROD_BLOBS_CONTROL_SOCKET", "ROVUVIROD_BLOBS_CONTROL_SECRET",
        "ROVUVIROD_BLOBS_STORE_DIR", "ROVUVIROD_BLOBS_BIND_PORT", "ROVUVIROD_BLOBS_RELAY_ONLY",
        "ROVUVIROD_BLOBS_PORTMAPPER", "ROVUVIROD_BLOBS_MDNS", "ROVUVIROD_BLOBS_LOG", "NO_COLOR",
        "Exit status"})
    EXPECT_NE(help->out.find(var), std::string::npos) << var;

  // The hand run works as the help writes it: its command line (with the
  // build folder and the store put where this test keeps them) and the
  // request lines under it as the double's input.
  std::istringstream lines(help->out);
  std::string line;
  std::vector<std::string> argv;
  std::string input;
  // Works in two phases. While argv is empty, lines are skipped until the indented command line
  // turns up; after it, each line is input for the double until a blank line ends the example.
  // substr(2) takes off the two-space indent, so "  status {}" would become "status {}".
  while (std::getline(lines, line)) {
    if (!argv.empty()) {
      if (line.empty()) break;
      input += line.substr(2) + "\n";
    } else if (line.starts_with("  build/testing/controller/")) {
      std::istringstream words(line);
      for (std::string w; words >> w;) {
        // Only the word "build" is replaced: substr(5) keeps the slash, so "build/x" becomes the
        // binary root followed by "/x".
        if (w.starts_with("build/")) w = ROVUVIROD_BINARY_ROOT + w.substr(5);
        if (w.starts_with("ROVUVIROD_BLOBS_STORE_DIR=")) w = "ROVUVIROD_BLOBS_STORE_DIR=" + store().string();
        argv.push_back(w);
      }
    }
  }
  // If the help no longer holds a line with the expected beginning, argv is empty and the test
  // stops here, printing the help, instead of trying to run nothing.
  ASSERT_EQ(argv.size(), 4u) << help->out;
  ASSERT_FALSE(input.empty());
  auto run = test_support::run_process(argv, input);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0) << run->err;
  // The output is searched as text, so this counts on JSON written without spaces around the
  // colon. The signature check below includes an opening quote, so an empty list does not satisfy
  // it.
  EXPECT_NE(run->out.find("\"storeRoot\":\"" + store().string() + "\""), std::string::npos) << run->out;
  EXPECT_NE(run->out.find("\"signatures\":[\""), std::string::npos) << run->out;

  auto version = test_support::run_process({kProgram, "--version"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->exit_code, 0);
  // regex_match has to cover the entire output, so extra text or a missing newline fails.
  EXPECT_TRUE(std::regex_match(version->out, std::regex("rovuvirod-blobs [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version->out;
  auto stray = test_support::run_process({kProgram, "--verbose"});
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->exit_code, 2);
  EXPECT_NE(stray->err.find("unexpected argument --verbose"), std::string::npos) << stray->err;
}

TEST_F(ServiceTest, TheControllerMayListenOnAUnixSocket) {
  // Both sides bind the proofs to the two processes on the socket.
  Controller ctl(test_controller::ControllerOptions{.unix_socket = (dir_ / "control.sock").string()});
  start(ctl);
  EXPECT_TRUE(ctl.attest_verified());
  EXPECT_EQ(call(ctl, "status", nullptr)["result"]["storeRoot"], store().string());
  ctl.close();
  auto exit = ctl.wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << ctl.stderr_text();
}

TEST_F(ServiceTest, ServeAddTagsTheOriginalWithTheFilesBlake3) {
  Controller ctl;
  start(ctl);
  const fs::path file = dir_ / "movie.bin";
  // 3 MiB and 17 bytes, 3145745 in all, so the file does not end on a round block boundary.
  write_random(file, (3 << 20) + 17, 5);
  // Sent without call() because the request id is needed below to match the hashing event to this
  // import.
  auto id = ctl.send_request("serve.add", {{"fileId", "a/b"}, {"path", file.string()}});
  auto answer = ctl.wait_answer(id);
  ASSERT_TRUE(answer) << ctl.stderr_text();
  Json result = (*answer)["result"];
  const std::string expected = b3sum_of(file);
  if (!expected.empty()) {
    EXPECT_EQ(result["hash"], expected);
  }
  EXPECT_EQ(result["size"], (3 << 20) + 17);
  auto hashing = ctl.wait_event([&](const Json& e) { return e["event"] == "hashing" && e["id"] == id; }, 1s);
  ASSERT_TRUE(hashing);
  EXPECT_TRUE((*hashing)["data"]["hashedBytes"].is_number_unsigned());

  const std::string hash = result["hash"];
  EXPECT_EQ(call(ctl, "blob.observe", {{"hash", hash}})["result"],
            (Json{{"size", (3 << 20) + 17}, {"status", "complete"}, {"verifiedBytes", (3 << 20) + 17}}));
  // Export next to the store: the same bytes, and how much of the file is its own.
  const fs::path out = store() / "export.bin";
  Json exported = call(ctl, "blob.export", {{"hash", hash}, {"target", out.string()}})["result"];
  EXPECT_EQ(exported["inlined"], false);
  EXPECT_TRUE(exported.contains("privateBytes"));
  // The export and the status must agree on cloning; the value itself depends on the file system
  // under the temporary folder, so neither outcome is demanded.
  EXPECT_EQ(exported["cloneCapable"], call(ctl, "status", nullptr)["result"]["cloneCapable"]);
  if (!expected.empty()) {
    EXPECT_EQ(b3sum_of(out), expected);
  }

  // An empty file, a missing one, and the tag removed again.
  std::ofstream(dir_ / "empty.bin").close();
  // BLAKE3 of empty input is a fixed value, so this hash can be written out and is checked even
  // where the b3sum tool is not installed.
  EXPECT_EQ(
      call(ctl, "serve.add", {{"fileId", "e"}, {"path", (dir_ / "empty.bin").string()}})["result"],
      (Json{{"hash", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"}, {"size", 0}}));
  Json missing = call(ctl, "serve.add", {{"fileId", "m"}, {"path", (dir_ / "nope").string()}})["error"];
  EXPECT_EQ(missing["class"], "unavailable");
  // Only the beginning is compared, as the rest of the text comes from the failed file access.
  EXPECT_TRUE(missing["detail"].get<std::string>().starts_with("import error for m: ")) << missing;
  EXPECT_EQ(call(ctl, "serve.remove", {{"fileId", "a/b"}})["result"], Json::object());
  // Removing a file id that was not added gives the same empty result as a real removal.
  EXPECT_EQ(call(ctl, "serve.remove", {{"fileId", "never"}})["result"], Json::object());
  EXPECT_EQ(call(ctl, "blob.tag", {{"fileId", "x"}, {"hash", std::string(64, '0')}})["result"],
            Json::object());
}

// A served file that changed or went is found out by the first export,
// which fails whole and drops the blob: the store no longer claims it.
TEST_F(ServiceTest, AServedFileThatChangedOrWentIsNotExportedAndNoLongerComplete) {
  Controller ctl;
  start(ctl);
  // Each case damages the original after it was added. The bit flip keeps the file's length, so
  // the length alone cannot give the change away.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"one bit flipped",
       [](const fs::path& file) {
         // Opening for both reading and writing keeps the existing content; writing alone would
         // truncate it. The byte at offset 1048576, about the middle of the file, is read, one bit
         // of it is inverted, and the position is set back because the read had moved it on.
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(1 << 20);
         const char was = static_cast<char>(f.get());
         f.seekp(1 << 20);
         f.put(static_cast<char>(was ^ 0x40));
       }},
      {"deleted", [](const fs::path& file) { fs::remove(file); }},
  };
  // A seed for each case gives the files different content and so different hashes. With one seed
  // the second case would ask for the blob that the first has just made the store drop.
  uint32_t seed = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / (std::string(c.name) + ".bin");
    write_random(file, (2 << 20) + 3, seed++);
    const std::string hash =
        call(ctl, "serve.add", {{"fileId", c.name}, {"path", file.string()}})["result"]["hash"];
    ASSERT_EQ(hash.size(), 64u);
    c.change(file);
    const fs::path out = store() / "take.out";
    Json refused = call(ctl, "blob.export", {{"hash", hash}, {"target", out.string()}});
    EXPECT_EQ(refused["error"],
              (Json{{"class", "source-changed"},
                    {"detail", "export error: " + file.string() + " no longer holds the blob's bytes"}}))
        << refused;
    // A refused export must not leave a partial target behind. Both cases use the same target
    // path, so a leftover from the first would show in the second as well.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(call(ctl, "blob.observe", {{"hash", hash}})["result"],
              (Json{{"size", nullptr}, {"status", "missing"}, {"verifiedBytes", 0}}));
  }
}

TEST_F(ServiceTest, TheServiceShutsDownInOrderWhenTheControllerGoesOrOnASignal) {
  // The results of send_raw are dropped on purpose, as the service may end the connection while
  // the line is still being written. The last case sends 5242880 bytes without a newline, more
  // than the 4194304 allowed, so the limit has to act on an unfinished line.
  struct Case {
    const char* name;
    std::function<void(Controller&)> end;
    int code;
    std::string log;
  } cases[] = {
      {"controller closes", [](Controller& c) { c.close(); }, 0, "control socket closed by controller"},
      {"SIGTERM", [](Controller& c) { c.kill(SIGTERM); }, 0, ""},
      {"SIGINT", [](Controller& c) { c.kill(SIGINT); }, 0, ""},
      // A controller that breaks the framing ends the service as a failure, with the reason.
      {"a line that is no JSON", [](Controller& c) { (void)c.send_raw("plain words\n"); }, 1,
       "Error: control frame parse error: "},
      {"a JSON line that is no object", [](Controller& c) { (void)c.send_raw("[1]\n"); }, 1,
       "Error: control frame parse error: control frame is not a JSON object"},
      {"a request without a string id",
       [](Controller& c) { (void)c.send_raw("{\"method\":\"status\",\"id\":7}\n"); }, 1,
       "Error: control frame parse error: request frame missing string id"},
      {"a line that is no UTF-8", [](Controller& c) { (void)c.send_raw("{\"id\":\"\xff\"}\n"); }, 1,
       "Error: control frame parse error: stream did not contain valid UTF-8"},
      {"a line past the limit", [](Controller& c) { (void)c.send_raw(std::string(5u << 20, 'x')); }, 1,
       "Error: control frame parse error: control line exceeds 4194304 bytes"},
  };
  // Every case starts a new service on the same store, so each way of ending must also leave a
  // store that the next start can open.
  for (const auto& c : cases) {
    Controller ctl;
    start(ctl, {"ROVUVIROD_BLOBS_LOG=info"});
    // Waits until the service is serving, so that the signal or the broken line meets a running
    // service and not one in its start-up.
    ASSERT_TRUE(call(ctl, "status", nullptr).contains("result"));
    c.end(ctl);
    auto exit = ctl.wait_exit(20s);
    ASSERT_TRUE(exit) << c.name;
    EXPECT_EQ(exit->code, c.code) << c.name << "\n" << ctl.stderr_text();
    EXPECT_NE(ctl.stderr_text().find(c.log), std::string::npos) << c.name << "\n" << ctl.stderr_text();
    // An orderly end must not be reported as a framing error, although a closing connection also
    // interrupts the reading of lines.
    if (c.code == 0) {
      EXPECT_EQ(ctl.stderr_text().find("parse error"), std::string::npos) << c.name << "\n"
                                                                          << ctl.stderr_text();
    }
  }
}

// The resident peak of a process, from its status file.
uint64_t peak_rss_kib(pid_t pid) {
  // VmHWM is the high-water mark that Linux keeps in kibibytes. The number follows six characters
  // of label; stoull skips the blanks before it and stops at the unit. A process that has gone has
  // no such file, which gives 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

TEST_F(ServiceTest, PipelinedRequestsAreReadNoFasterThanServedAndAnsweredInOrder) {
  Controller ctl;
  start(ctl);
  ASSERT_TRUE(call(ctl, "status", nullptr).contains("result"));
  const uint64_t before = peak_rss_kib(ctl.pid());
  constexpr size_t kFlood = 200000;
  // The whole flood is built in advance, so it reaches the service as fast as the connection takes
  // it and not at the speed of building strings.
  std::string flood;
  for (size_t i = 0; i < kFlood; ++i)
    flood += "{\"id\":\"f-" + std::to_string(i) + "\",\"method\":\"status\",\"params\":null}\n";
  // Written in one go while the answers are read; then one more request.
  ASSERT_TRUE(ctl.send_raw(flood));
  auto last = ctl.wait_answer(ctl.send_request("sign", {{"payloads", Json::array()}}), 120s);
  ASSERT_TRUE(last) << ctl.stderr_text();
  EXPECT_EQ((*last)["result"], (Json{{"signatures", Json::array()}}));
  // Read before the service is closed, because its /proc entry goes with it. Being a high-water
  // mark, the value still includes a peak that has already passed.
  const uint64_t peak = peak_rss_kib(ctl.pid());
  std::cout << "peak RSS of the service: " << before / 1024 << " MiB before " << kFlood
            << " pipelined requests, " << peak / 1024 << " MiB after\n";
#if !defined(ROVUVIROD_SANITIZED)  // the sanitizer's quarantine keeps freed blocks resident
  // The allowance is 64 * 1024 KiB, or 64 MiB, above the peak before the flood.
  EXPECT_LT(peak, before + 64 * 1024) << "memory grew with what was read ahead";
#endif
  // Every request was answered, the last one after all but the few that ran
  // beside it; those may still be on their way when its answer is seen.
  for (size_t i = 0; i < kFlood; ++i)
    ASSERT_TRUE(ctl.wait_answer("f-" + std::to_string(i), 30s)) << "no answer to request " << i;
  auto order = ctl.answer_order();
  // Two answers come on top of the flood: the status call at the beginning and the final sign
  // request.
  ASSERT_GE(order.size(), kFlood + 2);
  const auto at = std::find(order.begin(), order.end(), (*last)["id"].get<std::string>()) - order.begin();
  // At most 256 answers may follow that of the last request. With 200002 answers in the list its
  // index has to be 199745 or more.
  EXPECT_GE(static_cast<size_t>(at), order.size() - 1 - 256);
  ctl.close();
  auto exit = ctl.wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << ctl.stderr_text();
}

// The names in a folder.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

// Killed while an import hashes, the service leaves its temp file behind;
// the next start sweeps it, and the import then completes.
TEST_F(ServiceTest, KilledDuringServeAddTheStoreStaysConsistent) {
  const fs::path file = dir_ / "big.bin";
  // 64 MiB, so that the hashing is likely to be still under way when the kill arrives.
  write_random(file, 64u << 20, 9);
  {
    Controller ctl;
    start(ctl);
    ctl.send_request("serve.add", {{"fileId", "big"}, {"path", file.string()}});
    // The event proves that the import has begun; a kill straight after the request might come
    // before there is a temp file.
    ASSERT_TRUE(ctl.wait_event([](const Json& e) { return e["event"] == "hashing"; }, 20s));
    // SIGKILL cannot be caught, so no clean-up code of the service gets to run.
    ctl.kill(SIGKILL);
    auto exit = ctl.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, SIGKILL);
  }
  // Guards the rest of the test: if the import had already finished there would be nothing to
  // sweep, and the checks below would prove nothing.
  ASSERT_FALSE(names_in(store() / "temp").empty()) << "the kill came after the import";
  Controller ctl;
  start(ctl);
  ASSERT_TRUE(call(ctl, "status", nullptr).contains("result"));  // the store is open
  // Looked at after the status answer, as the folder may still hold the old file while the
  // start-up is in progress.
  EXPECT_EQ(names_in(store() / "temp"), std::vector<std::string>{});
  Json result = call(ctl, "serve.add", {{"fileId", "big"}, {"path", file.string()}})["result"];
  const std::string expected = b3sum_of(file);
  if (!expected.empty()) {
    EXPECT_EQ(result["hash"], expected);
  }
  EXPECT_EQ(call(ctl, "blob.observe", {{"hash", result["hash"]}})["result"]["status"], "complete");
}

TEST_F(ServiceTest, AHeldBindPortFallsBackAndRelayOnlyBindsNothing) {
  const HeldPort held;
  // Port 0 means that the constructor of HeldPort gave up part way.
  ASSERT_NE(held.port(), 0);
  const std::string port = std::to_string(held.port());
  {
    Controller ctl;
    start(ctl, {"ROVUVIROD_BLOBS_BIND_PORT=" + port});
    Json status = call(ctl, "status", nullptr)["result"];
    EXPECT_EQ(status["bindFallback"], true);
    EXPECT_NE(ctl.stderr_text().find("UDP port " + port + " unavailable"), std::string::npos)
        << ctl.stderr_text();
  }
  Controller ctl;
  // Relay-only keeps the same port setting but leaves it unused. With no bind there is no fallback
  // to report, no warning in the log and no direct address.
  start(ctl, {"ROVUVIROD_BLOBS_BIND_PORT=" + port, "ROVUVIROD_BLOBS_RELAY_ONLY=1"});
  Json status = call(ctl, "status", nullptr)["result"];
  EXPECT_EQ(status["bindFallback"], false);
  EXPECT_EQ(status["relayOnly"], true);
  EXPECT_TRUE(status["directAddrs"].empty());
  EXPECT_EQ(ctl.stderr_text().find("unavailable ("), std::string::npos) << ctl.stderr_text();
}

TEST_F(ServiceTest, AKeyFileThatCannotBeReadIsKeptAndEndsTheStartUp) {
  // A folder in place of the key file cannot be read as a file even by root, whom file permissions
  // alone would not stop.
  fs::create_directories(store() / "endpoint.key");
  Controller ctl;
  start(ctl);
  auto exit = ctl.wait_exit(20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 1);
  EXPECT_NE(ctl.stderr_text().find("Error: cannot read secret key file"), std::string::npos)
      << ctl.stderr_text();
  EXPECT_TRUE(fs::is_directory(store() / "endpoint.key"));
}

// In a network namespace of its own with only the loopback interface, the
// service starts and serves (the controller runs in the same namespace).
TEST_F(ServiceTest, StartsAndServesInANetworkNamespaceWithOnlyLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string controller = ROVUVIROD_BINARY_ROOT "/testing/controller/rovuvirod-test-controller";
  // The loopback interface of a new namespace is down, so it is brought up before the program
  // starts. With exec the controller replaces the shell, and its exit status is the one the test
  // receives.
  const std::string script = "ip link set lo up && exec " + controller + " " + kProgram +
                             " ROVUVIROD_BLOBS_STORE_DIR=" + store().string() +
                             " ROVUVIROD_BLOBS_MDNS=0 ROVUVIROD_BLOBS_PORTMAPPER=0";
  auto r = test_support::run_process({"unshare", "--net", "sh", "-c", script}, "status {}\nip.links {}\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  // Parsing with exceptions turned off yields a discarded value for bad input, so the is_object
  // check below fails with the output printed instead of the test ending in a throw.
  auto first = Json::parse(r->out.substr(0, r->out.find('\n')), nullptr, false);
  ASSERT_TRUE(first.is_object()) << r->out;
  EXPECT_EQ(first["result"]["storeRoot"], store().string());
  for (const auto& a : first["result"]["directAddrs"]) {
    const std::string text = a;
    EXPECT_TRUE(text.starts_with("127.0.0.1:") || text.starts_with("[::1]:")) << text;
  }
}

}  // namespace
}  // namespace rovuvirod::blobs

namespace rovuvirod::blobs {
namespace {

// The log filter variable: absent or malformed gives warnings and above,
// empty gives errors only.
TEST_F(ServiceTest, TheLogFilterFallsBackToWarningsAndEmptyMeansErrorsOnly) {
  // A bind port that another socket holds gives one warning at start-up.
  const HeldPort held;
  ASSERT_NE(held.port(), 0);
  const std::string port = std::to_string(held.port());
  struct Case {
    std::optional<std::string> filter;
    bool warning_shown;  // "UDP port ... unavailable", logged at warn
    bool info_shown;
  } cases[] = {
      {std::nullopt, true, false},
      {"info,bad filter!", true, false},
      {"", false, false},
      {"rovuvirod_blobs=info", true, true},
  };
  for (const auto& c : cases) {
    Controller ctl;
    std::vector<std::string> extra{"ROVUVIROD_BLOBS_BIND_PORT=" + port};
    // Without a filter the variable is not passed at all, which is a different case from passing
    // it with no value.
    if (c.filter) extra.push_back("ROVUVIROD_BLOBS_LOG=" + *c.filter);
    start(ctl, extra);
    ASSERT_TRUE(call(ctl, "status", nullptr).contains("result"));
    ctl.close();
    ASSERT_TRUE(ctl.wait_exit());
    // Taken after the exit, so lines written during the shutdown are included and a missing line
    // is really missing.
    const std::string err = ctl.stderr_text();
    EXPECT_EQ(err.find("UDP port " + port + " unavailable") != std::string::npos, c.warning_shown)
        << c.filter.value_or("<unset>");
    // This text serves as the sample of an info line: the fixture turns the port mapper off in
    // each run. Comparing with the expected flag tests its absence as well as its presence.
    EXPECT_EQ(err.find("port mapping off") != std::string::npos, c.info_shown)
        << c.filter.value_or("<unset>");
  }
}

}  // namespace
}  // namespace rovuvirod::blobs
