// The blob service's peer port as a host on the network sees it: floods of
// connections that never become peers, driven from outside against the
// program running as an ordinary account. Memory is the service's resident
// set as the kernel reports it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ordinary_account.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/crypto/random.h"
#include "rovuvirod/platform/endpoint.h"
#include "rovuvirod/testing/controller.h"
#include "rovuvirod/testing/coro_steps.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::blobs {
namespace {

namespace fs = std::filesystem;
namespace pt = platform::transport;
using test_controller::Controller;
using test_controller::Json;
using namespace std::chrono_literals;

const std::string kProgram = ROVUVIROD_BINARY_ROOT "/blobs/rovuvirod-blobs";
constexpr int kFlood = 5000;

// Sanitizer builds keep freed memory in quarantine and add shadow memory:
// there the resident set says nothing of what the service keeps, and only
// the handshakes are checked.
#if defined(ROVUVIROD_SANITIZED)
constexpr bool kResidentSetTells = false;
#else
constexpr bool kResidentSetTells = true;
#endif

// The resident set and its peak, in MiB.
struct Memory {
  double rss = 0, peak = 0;
};

Memory memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) m.rss = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("VmHWM:")) m.peak = std::stod(line.substr(6)) / 1024;
  }
  return m;
}

// A TCP connection to 127.0.0.1:port from `from`; -1 when it fails.
int connect_from(const char* from, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

struct Fds {
  std::vector<int> fds;
  ~Fds() { close_all(); }
  void close_all() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

// A TLS 1.3 client as any host could run it: a self-signed Ed25519
// certificate, the peer protocol's ALPN, X25519.
class TlsClient {
 public:
  TlsClient() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* cert = X509_new();
    X509_NAME* name = X509_get_subject_name(cert);
    const auto* cn = reinterpret_cast<const unsigned char*>("flood");
    const bool made = key && cert && X509_set_version(cert, X509_VERSION_3) == 1 &&
                      ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
                      X509_gmtime_adj(X509_getm_notBefore(cert), -3600) &&
                      X509_gmtime_adj(X509_getm_notAfter(cert), 3600) &&
                      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1 &&
                      X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, key) == 1 &&
                      X509_sign(cert, key, nullptr) > 0;
    ctx_ = SSL_CTX_new(TLS_client_method());
    static const unsigned char alpn[] = "\x10rovuvirod/peer/1";
    ok_ = made && ctx_ && SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION) == 1 &&
          SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1 &&
          SSL_CTX_set1_groups_list(ctx_, "X25519") == 1 &&
          SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn - 1) == 0;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~TlsClient() {
    for (auto& c : conns_) {
      SSL_free(c.ssl);
      ::close(c.fd);
    }
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }

  // Connects from `from` and sends the ClientHello at once, as a dialler
  // does.
  bool open(const char* from, uint16_t port) {
    const int fd = connect_from(from, port);
    if (fd < 0) return false;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    conns_.push_back({fd, ssl, false});
    step(conns_.back());
    return true;
  }
  // Drives the handshakes for at most `limit`; how many have completed.
  size_t drive(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      std::vector<pollfd> waiting;
      std::vector<Conn*> of;
      for (auto& c : conns_) {
        if (c.over) continue;
        waiting.push_back({c.fd, static_cast<short>(c.wants_write ? POLLOUT : POLLIN), 0});
        of.push_back(&c);
      }
      if (waiting.empty()) break;
      if (::poll(waiting.data(), waiting.size(), limit.count() > 0 ? 50 : 0) <= 0) continue;
      for (size_t i = 0; i < waiting.size(); ++i)
        if (waiting[i].revents) step(*of[i]);
    } while (std::chrono::steady_clock::now() < end);
    return done_;
  }
  // Handshakes neither completed nor failed.
  size_t under_way() const {
    return static_cast<size_t>(
        std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return !c.over; }));
  }
  void close_all() {
    for (auto& c : conns_) {
      SSL_free(c.ssl);
      ::close(c.fd);
    }
    conns_.clear();
  }

 private:
  struct Conn {
    int fd;
    SSL* ssl;
    bool over;
    bool wants_write = false;
  };
  void step(Conn& c) {
    const int r = SSL_connect(c.ssl);
    if (r == 1) {
      c.over = true;
      ++done_;
      return;
    }
    const int e = SSL_get_error(c.ssl, r);
    c.wants_write = e == SSL_ERROR_WANT_WRITE;
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      c.over = true;
      ++failed_;
    }
  }
  SSL_CTX* ctx_ = nullptr;
  bool ok_ = false;
  std::vector<Conn> conns_;
  size_t done_ = 0;

 public:
  size_t failed() const { return failed_; }

 private:
  size_t failed_ = 0;
};

class PeerPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both this process and the service hold every connection of a flood.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max < kFlood + 1000) GTEST_SKIP() << "fewer descriptors than a flood needs";
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    // Root may do anything: the service runs as nobody, as it would for a user.
    if (::geteuid() == 0 && test_support::locate_program("setpriv").empty())
      GTEST_SKIP() << "setpriv is missing";
    const std::vector<std::string> prefix = as_ordinary_account(dir_.path());
    ASSERT_TRUE(ctl_.spawn(kProgram,
                           {"ROVUVIROD_BLOBS_STORE_DIR=" + (dir_ / "store").string(),
                            "ROVUVIROD_BLOBS_MDNS=0", "ROVUVIROD_BLOBS_PORTMAPPER=0"},
                           prefix));
    auto r = ctl_.accept();
    ASSERT_TRUE(r) << r.error().message << "\n" << ctl_.stderr_text();
    auto status = ctl_.call("status", nullptr);
    ASSERT_TRUE(status) << ctl_.stderr_text();
    const Json& s = (*status)["result"];
    ASSERT_FALSE(s["directAddrs"].empty()) << s;
    const std::string direct = s["directAddrs"].front();
    port_ = static_cast<uint16_t>(std::stoi(direct.substr(direct.rfind(':') + 1)));
    auto id = common::hex_decode(s["endpoint"].get<std::string>());
    ASSERT_TRUE(id && id->size() == 32);
    std::copy(id->begin(), id->end(), id_.begin());
  }

  // Waits until the service's resident set is at most `mib`; the last
  // figure read.
  double settles_to(double mib) {
    double rss = memory_of(ctl_.pid()).rss;
    for (int i = 0; i < 300 && rss > mib; ++i) {
      std::this_thread::sleep_for(100ms);
      rss = memory_of(ctl_.pid()).rss;
    }
    return rss;
  }

  // A handshake of a peer built to the same rules, with the peer protocol.
  bool handshake() {
    return test_support::run_to_end([&]() -> asio::awaitable<bool> {
      pt::EndpointOptions options;
      options.secret_key = crypto::random_array<32>();
      options.alpns = {"rovuvirod/peer/1"};
      options.bind_addresses = {asio::ip::address_v4::loopback()};
      auto ep = pt::Endpoint::bind(co_await asio::this_coro::executor, options);
      if (!ep) co_return false;
      std::shared_ptr<pt::Endpoint> endpoint = std::move(*ep);
      pt::EndpointAddr to{id_, {}, {asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_)}};
      auto conn = co_await endpoint->connect(std::move(to), "rovuvirod/peer/1");
      if (conn) (*conn)->close(0, "");
      endpoint->close();
      co_return conn.has_value();
    });
  }

  test_support::TempDir dir_;
  Controller ctl_;
  uint16_t port_ = 0;
  pt::EndpointId id_{};
};

// Connections that finish their TLS handshake and then say nothing cost a
// bounded amount each, and what they cost goes back once they are gone.
TEST_F(PeerPortTest, AFloodOfTlsConnectionsIsHeldCheaplyAndItsMemoryGoesBack) {
  TlsClient client;
  ASSERT_TRUE(client.ok());
  const Memory before = memory_of(ctl_.pid());
  // A flood that is after memory comes from many hosts and keeps fewer
  // handshakes under way than there are places for first bytes, so that
  // the defences against silent connections do not end it, however busy
  // the machine.
  std::vector<std::string> hosts;
  for (int h = 2; h < 202; ++h) hosts.push_back("127.0.0." + std::to_string(h));
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_TRUE(client.open(hosts[i % hosts.size()].c_str(), port_)) << i;
    while (client.under_way() >= 128) client.drive(50ms);
  }
  const size_t done = client.drive(60s);
  EXPECT_GT(done, kFlood * 9 / 10u) << client.failed() << " failed, " << client.under_way() << " under way";
  // The service has taken in everything before a dial that came after.
  EXPECT_TRUE(handshake());
  client.close_all();
  if (kResidentSetTells) {
    const double after = settles_to(before.rss + 64);
    const double peak = memory_of(ctl_.pid()).peak;
    EXPECT_LE(peak, before.rss + 400) << "before " << before.rss << " MiB, " << done << " handshakes";
    EXPECT_LE(after, before.rss + 64) << "before " << before.rss << " MiB, peak " << peak << " MiB";
  }
  EXPECT_TRUE(handshake());
}

// Connections that send one byte of a record and no more are held where
// first bytes are awaited, not in handshakes.
TEST_F(PeerPortTest, AFloodOfOneByteConnectionsCostsNextToNothing) {
  const Memory before = memory_of(ctl_.pid());
  Fds flood;
  const uint8_t first = 0x16;
  for (int i = 0; i < kFlood; ++i) {
    const int fd = connect_from("127.0.0.1", port_);
    ASSERT_GE(fd, 0) << i;
    flood.fds.push_back(fd);
    ASSERT_EQ(::send(fd, &first, 1, MSG_NOSIGNAL), 1);
  }
  // The service has taken in everything before a dial that came after.
  EXPECT_TRUE(handshake());
  flood.close_all();
  if (kResidentSetTells) {
    const double after = settles_to(before.rss + 32);
    const double peak = memory_of(ctl_.pid()).peak;
    EXPECT_LE(peak, before.rss + 64) << "before " << before.rss << " MiB";
    EXPECT_LE(after, before.rss + 32) << "before " << before.rss << " MiB, peak " << peak << " MiB";
  }
}

// The port that the firewall opens: hundreds of silent connections, from
// another host and from the dialler's own, do not keep a peer out.
TEST_F(PeerPortTest, AHandshakeGetsThroughWhileHundredsOfSilentConnectionsAreHeld) {
  for (const char* host : {"127.0.0.2", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Fds silent;
    for (int i = 0; i < 300; ++i) {
      const int fd = connect_from(host, port_);
      ASSERT_GE(fd, 0) << i;
      silent.fds.push_back(fd);
    }
    EXPECT_TRUE(handshake()) << ctl_.stderr_text();
  }
}

}  // namespace
}  // namespace rovuvirod::blobs
