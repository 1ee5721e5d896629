// The controller's loopback transport, its restart policy, its output log
// and the HTTPS clients that reach it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <regex>
#include <sstream>

#include "controller_manager/controller_log.h"
#include "controller_manager/restart_policy.h"
#include "controller_manager/transport.h"
#include "http_client.h"
#include "ipc.h"
#include "rovuvirod/testing/controller_https.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::desktop {
namespace {

namespace cm = controller_manager;
using test_support::TempDir;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// --- Certificate ---------------------------------------------------------------------

TEST(Certificate, FieldsAsOpensslReadsThem) {
  ROVU_REQUIRE_ORACLE(openssl, "openssl");
  TempDir dir;
  auto pair = cm::make_certificate();
  ASSERT_TRUE(pair) << pair.error().message;
  std::ofstream(dir / "c.pem") << pair->cert_pem;
  auto text =
      test_support::run_process({openssl, "x509", "-noout", "-text", "-in", (dir / "c.pem").string()});
  ASSERT_TRUE(text && text->ok()) << (text ? text->err : text.error().message);
  const std::string& out = text->out;
  EXPECT_NE(out.find("id-ecPublicKey"), std::string::npos) << out;
  EXPECT_NE(out.find("prime256v1"), std::string::npos) << out;
  EXPECT_NE(out.find("ecdsa-with-SHA256"), std::string::npos) << out;
  EXPECT_NE(out.find("DNS:localhost"), std::string::npos) << out;
  EXPECT_NE(out.find("IP Address:127.0.0.1"), std::string::npos) << out;
  EXPECT_NE(out.find("Not Before: Jan  1 00:00:00 1975 GMT"), std::string::npos) << out;
  EXPECT_NE(out.find("Not After : Jan  1 00:00:00 4096 GMT"), std::string::npos) << out;
  EXPECT_NE(pair->key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  // The key belongs to the certificate: openssl derives the same public key from both.
  std::ofstream(dir / "k.pem") << pair->key_pem;
  auto from_cert =
      test_support::run_process({openssl, "x509", "-noout", "-pubkey", "-in", (dir / "c.pem").string()});
  auto from_key = test_support::run_process({openssl, "pkey", "-pubout", "-in", (dir / "k.pem").string()});
  ASSERT_TRUE(from_cert && from_key && from_cert->ok() && from_key->ok());
  EXPECT_EQ(from_cert->out, from_key->out);
}

TEST(Certificate, ReusedWhenThePairBelongsTogetherAndRemadeOtherwise) {
  TempDir dir;
  const auto cert = dir / "localhost.pem", key = dir / "localhost-key.pem";
  auto first = cm::ensure_certificate(cert, key);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(*first, slurp(cert));
  const std::string first_key = slurp(key);

  // Reuse, and the key made owner-only again.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  auto second = cm::ensure_certificate(cert, key);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(slurp(key), first_key);
  EXPECT_EQ(mode_of(key), 0600u);

  // A key of another pair: both remade.
  auto other = cm::make_certificate();
  ASSERT_TRUE(other);
  EXPECT_FALSE(cm::pair_matches(*first, other->key_pem));
  std::ofstream(key, std::ios::trunc) << other->key_pem;
  auto third = cm::ensure_certificate(cert, key);
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *first);
  EXPECT_TRUE(cm::pair_matches(slurp(cert), slurp(key)));

  // Garbage in the certificate file: remade.
  std::ofstream(cert, std::ios::trunc) << "not a certificate";
  auto fourth = cm::ensure_certificate(cert, key);
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(cm::pair_matches(*fourth, slurp(key)));
}

TEST(Transport, SecretIsUrlSafeBase64Of32Bytes) {
  const std::string a = cm::random_token(), b = cm::random_token();
  EXPECT_TRUE(std::regex_match(a, std::regex("[A-Za-z0-9_-]{43}"))) << a;
  EXPECT_NE(a, b);
}

TEST(Transport, FileGolden) {
  ipc::ControllerTransport t;
  t.secret = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  t.cert_path = "/data/certs/localhost.pem";
  t.port = 3001;
  t.stream_port = 40123;
  EXPECT_EQ(cm::transport_json(t),
            "{\n"
            "  \"certPath\": \"/data/certs/localhost.pem\",\n"
            "  \"port\": 3001,\n"
            "  \"secret\": \"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG\",\n"
            "  \"streamPort\": 40123,\n"
            "  \"version\": 1\n"
            "}");
}

TEST(Transport, PreparedOnceOwnerOnlyAndPortsMoveWhenTaken) {
  TempDir dir;
  ipc::TransportCell cell;
  EXPECT_EQ(ipc::controller_base_url(cell), "https://localhost:3001");
  auto url = ipc::controller_trpc_url(cell, "controller.readyState");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://localhost:3001/trpc/controller.readyState");
  auto no_client = ipc::build_controller_async_client(cell);
  ASSERT_FALSE(no_client);
  EXPECT_EQ(no_client.error().message, ipc::kNotWritten);

  // Hold whatever ports the run would want first, so the test does not
  // depend on who else listens on 3001 and 3002.
  auto hold_a = cm::bind_loopback(cm::kFirstPort);
  auto hold_b = cm::bind_loopback(cm::kFirstStreamPort);
  auto first = cm::prepare_transport(cell, dir.path());
  ASSERT_TRUE(first) << first.error().message;
  const uint16_t port = (*first)->port, stream = (*first)->stream_port;
  if (hold_a) {
    EXPECT_NE(port, cm::kFirstPort);
  }
  if (hold_b) {
    EXPECT_NE(stream, cm::kFirstStreamPort);
  }
  EXPECT_NE(port, stream);
  EXPECT_EQ(ipc::controller_base_url(cell), "https://127.0.0.1:" + std::to_string(port));

  const auto file = dir / "transport.json";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir / "certs"), 0700u);
  EXPECT_EQ(mode_of(dir / "certs" / "localhost-key.pem"), 0600u);
  auto json = nlohmann::json::parse(slurp(file));
  EXPECT_EQ(json["secret"], (*first)->secret);
  EXPECT_EQ(json["port"], port);
  EXPECT_EQ(json["streamPort"], stream);

  // The next start keeps the record and tries the same ports first.
  auto second = cm::prepare_transport(cell, dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), first->get());
  EXPECT_EQ((*second)->port, port);
  EXPECT_EQ((*second)->stream_port, stream);

  // A port taken meanwhile: another one, written to the file.
  auto taker = cm::bind_loopback(port);
  ASSERT_TRUE(taker);
  auto third = cm::prepare_transport(cell, dir.path());
  ASSERT_TRUE(third);
  EXPECT_NE((*third)->port, port);
  EXPECT_EQ(nlohmann::json::parse(slurp(file))["port"], (*third)->port.load());
}

// A controller killed with connections open leaves them in TIME_WAIT on its
// ports; the next start keeps the same ports all the same.
TEST(Transport, PortsStayAfterAControllerDiedWithOpenConnections) {
  TempDir dir;
  ipc::TransportCell cell;
  auto first = cm::prepare_transport(cell, dir.path());
  ASSERT_TRUE(first) << first.error().message;
  const uint16_t port = (*first)->port, stream = (*first)->stream_port;
  for (uint16_t p : {port, stream}) {
    // The controller listens as it does (address reuse), a client talks to it,
    // and the controller's end closes first, as a killed process's does.
    auto listener = cm::bind_loopback(p);
    ASSERT_TRUE(listener) << std::strerror(listener.error());
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(p);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const int accepted = ::accept(listener->fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);
    char byte;
    EXPECT_EQ(::read(client, &byte, 1), 0);  // the controller's FIN has come
    ::close(client);
  }
  auto second = cm::prepare_transport(cell, dir.path());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)->port, port);
  EXPECT_EQ((*second)->stream_port, stream);
}

// --- Restart policy --------------------------------------------------------------------

TEST(RestartPolicy, Delays) {
  const uint32_t expected[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (uint32_t seq = 0; seq < std::size(expected); ++seq)
    EXPECT_EQ(cm::backoff_delay(seq), expected[seq]) << seq;
  EXPECT_EQ(cm::backoff_delay(UINT32_MAX), 30u);
}

TEST(RestartPolicy, SequencesOfExits) {
  struct Exit {
    std::optional<int> code;
    uint64_t uptime;
    bool respawn;
    uint32_t delay;
    std::optional<std::string> text;
  };
  struct Case {
    const char* name;
    std::vector<Exit> exits;
  };
  const std::string crashed(cm::kCrashedOnStartup);
  const Case cases[] = {
      {"fast crashes give up at the fifth",
       {{1, 0, true, 1, {}},
        {1, 1, true, 2, {}},
        {{}, 2, true, 4, {}},
        {1, 0, true, 8, {}},
        {1, 0, false, 0, crashed}}},
      {"slow exits give up at the fifth restart",
       {{1, 10, true, 1, {}},
        {1, 10, true, 2, {}},
        {1, 10, true, 4, {}},
        {1, 10, true, 8, {}},
        {1, 10, false, 0, {}}}},
      {"a long run resets everything",
       {{1, 10, true, 1, {}},
        {1, 10, true, 2, {}},
        {1, 10, true, 4, {}},
        {1, 10, true, 8, {}},
        {1, 600, true, 1, {}},
        {1, 10, true, 2, {}}}},
      {"exit 75 respawns at once and resets",
       {{1, 0, true, 1, {}},
        {75, 0, true, 0, {}},
        {75, 0, true, 0, {}},
        {75, 0, true, 0, {}},
        {75, 0, true, 0, {}},
        {75, 0, true, 0, {}},
        {75, 0, true, 0, {}},
        {1, 0, true, 1, {}}}},
      {"a run of 3 s is no fast crash but still a restart",
       {{1, 0, true, 1, {}},
        {1, 0, true, 2, {}},
        {1, 0, true, 4, {}},
        {1, 0, true, 8, {}},
        {1, 3, false, 0, {}}}},
      {"a signal without a code is an ordinary crash", {{{}, 0, true, 1, {}}, {{}, 700, true, 1, {}}}},
  };
  for (const Case& c : cases) {
    cm::RestartPolicyState state;
    for (std::size_t i = 0; i < c.exits.size(); ++i) {
      const Exit& e = c.exits[i];
      const auto d = cm::controller_restart_policy(state, e.code.has_value(), e.code.value_or(0), e.uptime);
      EXPECT_EQ(d, (cm::RestartDecision{e.respawn, e.delay, e.text})) << c.name << ", exit " << i;
    }
  }
}

// --- controller.log ----------------------------------------------------------------------

TEST(ControllerLog, TrimsAppendsAndRotatesBeforeTheLimit) {
  TempDir dir;
  { std::ofstream(dir / "controller.log") << "old\n"; }
  auto log = cm::ControllerLog::open(dir.path());
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_EQ(log->count(), 4u);
  log->write_line("first \t\r\n");
  EXPECT_EQ(slurp(dir / "controller.log"), "old\nfirst\n");

  // A line that would make the file reach the limit rotates first.
  const std::string big(cm::kControllerLogLimit - 10, 'x');
  log->write_line(big);
  EXPECT_EQ(slurp(dir / "controller.log.1"), "old\nfirst\n");
  EXPECT_EQ(log->count(), big.size() + 1);
  log->write_line("123456789");  // reaches the limit exactly: rotates
  EXPECT_EQ(slurp(dir / "controller.log"), "123456789\n");
  EXPECT_EQ(slurp(dir / "controller.log.1").size(), big.size() + 1);
  EXPECT_EQ(slurp(dir / "controller.log.2"), "old\nfirst\n");

  // At most five rotated files.
  for (int i = 0; i < 6; ++i) log->write_line(big);
  for (int n = 1; n <= 5; ++n)
    EXPECT_TRUE(std::filesystem::exists(dir / ("controller.log." + std::to_string(n))));
  EXPECT_FALSE(std::filesystem::exists(dir / "controller.log.6"));
}

TEST(ControllerLog, OverlongLineIntoAnEmptyFileIsNotRotated) {
  TempDir dir;
  auto log = cm::ControllerLog::open(dir / "logs");
  ASSERT_TRUE(log);
  log->write_line(std::string(cm::kControllerLogLimit + 5, 'y'));
  EXPECT_FALSE(std::filesystem::exists(dir / "logs" / "controller.log.1"));
  log->write_line("next");
  EXPECT_EQ(slurp(dir / "logs" / "controller.log"), "next\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "logs" / "controller.log.1"));
}

// --- Clients -----------------------------------------------------------------------------

struct Served {
  std::unique_ptr<test_controller::HttpsController> controller;
  std::shared_ptr<ipc::TransportCell> cell = std::make_shared<ipc::TransportCell>();
};

Served serve(bool same_certificate) {
  Served s;
  auto ours = cm::make_certificate();
  auto theirs = cm::make_certificate();
  EXPECT_TRUE(ours && theirs);
  auto t = std::make_shared<ipc::ControllerTransport>();
  t->secret = cm::random_token();
  t->cert_pem = ours->cert_pem;
  test_controller::ControllerOptions options;
  options.cert_pem = same_certificate ? ours->cert_pem : theirs->cert_pem;
  options.key_pem = same_certificate ? ours->key_pem : theirs->key_pem;
  options.secret = t->secret;
  auto c = test_controller::HttpsController::start(options);
  EXPECT_TRUE(c) << c.error().message;
  s.controller = std::move(*c);
  t->port = s.controller->port();
  t->stream_port = s.controller->stream_port();
  s.cell->set(t);
  return s;
}

TEST(ControllerClient, SendsTheSecretAndReadsAnswers) {
  Served s = serve(true);
  s.controller->set_ready_state({{"version", "26.12.5-x"}, {"phase", "ready"}});
  auto client = ipc::controller_http_client(s.cell);
  ASSERT_TRUE(client) << client.error().message;
  ControllerRequest request;
  request.method = ControllerRequest::Method::get;
  request.procedure = "controller.readyState";
  auto response = (*client)->send(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  auto data = trpc_result_data(*parse_controller_answer(response->body));
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["phase"], "ready");
  auto calls = s.controller->calls("controller.readyState");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header(ipc::kSecretHeader), s.cell->get()->secret);

  // A POST with a body, and a second request on the pooled connection.
  request.method = ControllerRequest::Method::post;
  request.procedure = "identity.sync";
  request.body = R"({"userId":"u1"})";
  auto posted = (*client)->send(request);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  ASSERT_EQ(s.controller->calls("identity.sync").size(), 1u);
  EXPECT_EQ(s.controller->calls("identity.sync")[0].input["userId"], "u1");
}

TEST(ControllerClient, RefusesAServerWithAnotherCertificate) {
  Served s = serve(false);
  auto client = ipc::controller_http_client(s.cell);
  ASSERT_TRUE(client);
  ControllerRequest request;
  request.method = ControllerRequest::Method::get;
  request.procedure = "controller.readyState";
  auto response = (*client)->send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, common::ErrorKind::permission_denied) << response.error().message;
  EXPECT_EQ(s.controller->count("controller.readyState"), 0u);
}

TEST(ControllerClient, FaultsOfTheControllerAreErrorsNotHangs) {
  Served s = serve(true);
  s.controller->on("a.hang",
                   [](const test_controller::ProcedureCall&) { return test_controller::Reply::hang(); });
  s.controller->on("a.garbage", [](const test_controller::ProcedureCall&) {
    return test_controller::Reply::garbage("HTTP/1.1 2xx what\r\n\r\n");
  });
  s.controller->on("a.cut", [](const test_controller::ProcedureCall&) {
    auto r = test_controller::Reply::data(std::string(4096, 'z'));
    r.cut_after = 100;
    return r;
  });
  auto client = ipc::controller_http_client(s.cell);
  ASSERT_TRUE(client);
  for (const char* procedure : {"a.hang", "a.garbage", "a.cut"}) {
    ControllerRequest request;
    request.method = ControllerRequest::Method::get;
    request.procedure = procedure;
    request.timeout = std::chrono::milliseconds(500);
    auto response = (*client)->send(request);
    EXPECT_FALSE(response) << procedure << ": " << (response ? response->body : "");
  }
  // The client still works after the faults.
  ControllerRequest ok;
  ok.method = ControllerRequest::Method::get;
  ok.procedure = "controller.readyState";
  EXPECT_TRUE((*client)->send(ok));
}

TEST(HttpClient, HeaderValuesThatCannotBeSentAreErrors) {
  EXPECT_FALSE(ipc::transport_secret_headers("bad\nsecret"));
  EXPECT_TRUE(ipc::transport_secret_headers(cm::random_token()));
  auto pair = cm::make_certificate();
  ASSERT_TRUE(pair);
  http::ClientOptions options;
  options.trusted_root_pem = pair->cert_pem;
  options.default_headers.push_back({"x-a", "s3cr3t\r\nbreak", true});
  auto client = http::Client::build(options);
  ASSERT_FALSE(client);
  // The value stays out of the message.
  EXPECT_NE(client.error().message.find("x-a"), std::string::npos) << client.error().message;
  EXPECT_EQ(client.error().message.find("s3cr3t"), std::string::npos) << client.error().message;
  http::ClientOptions junk;
  junk.trusted_root_pem = "junk";
  auto bad_root = http::Client::build(junk);
  ASSERT_FALSE(bad_root);
}

}  // namespace
}  // namespace rovuvirod::desktop
