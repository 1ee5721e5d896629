// The controller double's HTTPS side as curl sees it: the secret, the
// procedure envelopes, and the stream port's items, listings and ranges.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rovuvirod/testing/controller_https.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::test_controller {
namespace {

constexpr std::string_view kSecret = "s3cr3t-for-the-double";

// Starts a fresh controller with a newly made certificate for each test, so paths, faults and
// recorded calls do not carry over.
class DoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = make_test_certificate();
    ASSERT_TRUE(cert) << cert.error().message;
    // The certificate is self-signed, so curl can verify the server by taking this same file as
    // its CA. The temporary stream closes at the end of the statement, which flushes the file
    // before curl reads it.
    std::ofstream(dir_ / "cert.pem") << cert->cert_pem;
    auto c = HttpsController::start({cert->cert_pem, cert->key_pem, std::string(kSecret)});
    ASSERT_TRUE(c) << c.error().message;
    controller_ = std::move(*c);
  }

  // status is the HTTP code when curl succeeded, the negated exit code when it failed, and 0 when
  // it could not be run.
  struct Answer {
    int status = 0;
    std::string headers, body;
  };
  // Runs curl as a separate process, which writes headers to "h" and body to "b", and prints just
  // the HTTP code on its output. extra goes before the URL and can turn the request into a POST.
  Answer get(const std::string& curl, uint16_t port, const std::string& target,
             std::vector<std::string> extra = {}, bool with_secret = true) {
    std::vector<std::string> argv = {curl,
                                     "-sS",
                                     "--http1.1",
                                     "--cacert",
                                     (dir_ / "cert.pem").string(),
                                     "-D",
                                     (dir_ / "h").string(),
                                     "-o",
                                     (dir_ / "b").string(),
                                     "-w",
                                     "%{http_code}"};
    if (with_secret) argv.insert(argv.end(), {"-H", "x-rovuvirod-transport-secret: " + std::string(kSecret)});
    for (auto& e : extra) argv.push_back(e);
    argv.push_back("https://127.0.0.1:" + std::to_string(port) + target);
    // Removes the body of an earlier call, so that a response for which curl writes no file reads
    // back as empty instead of stale.
    std::filesystem::remove(dir_ / "b");
    auto run = test_support::run_process(argv);
    Answer a;
    if (!run) return a;
    if (!run->ok()) {
      // An HTTP error such as 401 still counts as success for curl, so negative values stand for
      // transport failures alone: exit code 60 becomes -60.
      a.status = -run->exit_code;
      return a;
    }
    a.status = std::stoi(run->out);
    auto slurp = [](const std::filesystem::path& p) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    };
    a.headers = slurp(dir_ / "h");
    a.body = slurp(dir_ / "b");
    return a;
  }

  // Declared before the controller, so the directory is removed after the controller has been
  // destroyed.
  test_support::TempDir dir_;
  std::unique_ptr<HttpsController> controller_;
};

TEST_F(DoubleTest, ProceduresNeedTheSecretAndAnswerInEnvelopes) {
  ROVU_REQUIRE_ORACLE(curl, "curl");
  const uint16_t port = controller_->port();
  EXPECT_EQ(get(curl, port, "/trpc/controller.readyState", {}, false).status, 401);
  controller_->set_ready_state({{"version", "26.12.5"}, {"phase", "ready"}});
  const auto ready = get(curl, port, "/trpc/controller.readyState");
  EXPECT_EQ(ready.status, 200);
  const auto json = Json::parse(ready.body);
  EXPECT_EQ(json["result"]["data"]["phase"], "ready");
  EXPECT_TRUE(json["result"]["data"]["bootBeat"].is_number_unsigned());

  controller_->set_path("file.path", "file_a", "p.jpg", "/somewhere/p.jpg");
  // The input decodes to {"fileId":"file_a","name":"p.jpg"}, the pair registered above; the empty
  // object further down matches nothing and gives 404.
  const auto path =
      get(curl, port, "/trpc/file.path?input=%7B%22fileId%22%3A%22file_a%22%2C%22name%22%3A%22p.jpg%22%7D");
  EXPECT_EQ(path.status, 200);
  EXPECT_EQ(Json::parse(path.body)["result"]["data"]["path"], "/somewhere/p.jpg");
  EXPECT_EQ(get(curl, port, "/trpc/file.path?input=%7B%7D").status, 404);
  EXPECT_EQ(get(curl, port, "/trpc/no.such").status, 404);

  // Echoes its input after 50 ms, which shows that a delayed reply still arrives and that a posted
  // body becomes the call's input.
  controller_->on("x.slow", [](const ProcedureCall& call) {
    Reply r = Reply::data(call.input);
    r.delay = std::chrono::milliseconds(50);
    return r;
  });
  const auto posted = get(curl, port, "/trpc/x.slow", {"--data-binary", R"({"a":1})"});
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(Json::parse(posted.body)["result"]["data"]["a"], 1);
  // ASSERT rather than EXPECT, because the next line indexes the first call.
  ASSERT_EQ(controller_->calls("x.slow").size(), 1u);
  EXPECT_EQ(controller_->calls("x.slow")[0].method, "POST");
}

TEST_F(DoubleTest, StreamPortServesItemsListingsAndRanges) {
  ROVU_REQUIRE_ORACLE(curl, "curl");
  const uint16_t port = controller_->stream_port();
  controller_->set_stream_bytes("/stream/items/i1", "0123456789");
  // The query belongs to the key: this listing answers cursor=2, while cursor=3 gets 404 below.
  controller_->set_stream_json("/stream/list?cursor=2", {{"items", {"i1"}}, {"next", nullptr}});
  controller_->set_stream_fault("/stream/items/broken", Reply::garbage("nonsense"));

  EXPECT_EQ(get(curl, port, "/stream/items/i1", {}, false).status, 401);
  EXPECT_EQ(get(curl, port, "/stream/items/i1").body, "0123456789");
  EXPECT_EQ(Json::parse(get(curl, port, "/stream/list?cursor=2").body)["items"][0], "i1");
  EXPECT_EQ(get(curl, port, "/stream/list?cursor=3").status, 404);
  // The end parameter is exclusive, so 2 to 5 yields bytes 2, 3 and 4, unlike the Range header,
  // where "2-4" names the same bytes.
  EXPECT_EQ(get(curl, port, "/stream/items/i1?start=2&end=5").body, "234");
  // An end past the 10 bytes is refused here, whereas the Range header case "8-100" is shortened
  // to 8-9.
  EXPECT_EQ(get(curl, port, "/stream/items/i1?start=5&end=11").status, 416);

  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  };
  // Covers a closed range, an open end, an end beyond the item, and a start equal to the size of
  // 10. The last has no byte to serve, so it gives 416 and a Content-Range carrying only the size.
  for (const Case& c : {Case{"2-4", 206, "234", "bytes 2-4/10"}, Case{"7-", 206, "789", "bytes 7-9/10"},
                        Case{"8-100", 206, "89", "bytes 8-9/10"}, Case{"10-", 416, "", "bytes */10"}}) {
    const auto a = get(curl, port, "/stream/items/i1", {"-H", std::string("Range: bytes=") + c.range});
    EXPECT_EQ(a.status, c.status) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(a.body, c.body) << c.range;
    }
    EXPECT_NE(a.headers.find(std::string("Content-Range: ") + c.content_range), std::string::npos)
        << c.range << "\n"
        << a.headers;
  }
  // Strictly below 0, so a curl that could not be started, which leaves 0, does not pass for the
  // expected failure.
  EXPECT_LT(get(curl, port, "/stream/items/broken").status, 0);  // curl fails on the garbage
}

}  // namespace
}  // namespace rovuvirod::test_controller
