// Start-up pieces in process: the key file, binding with its fallback, the
// clone probe, and the home relay watcher.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include "endpoint_setup.h"
#include "rovuvirod/testing/log_capture.h"
#include "rovuvirod/testing/temp_dir.h"
#include "service.h"
#include "store_setup.h"

namespace rovuvirod::blobs {
namespace {

namespace fs = std::filesystem;
using endpoint_setup::TransportAddress;

TEST(SecretKey, CreatedOwnerOnlyKeptAndRefusedWhenWrong) {
  test_support::TempDir dir;
  const fs::path key = dir / "new" / "endpoint.key";
  auto first = endpoint_setup::load_or_create_secret_key(key);
  ASSERT_TRUE(first) << first.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto again = endpoint_setup::load_or_create_secret_key(key);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  for (size_t n : {0u, 31u, 33u, 5000u}) {
    const fs::path bad = dir / ("key" + std::to_string(n));
    std::ofstream(bad) << std::string(n, 'k');
    auto r = endpoint_setup::load_or_create_secret_key(bad);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message, "bad secret key file length at " + bad.string());
    EXPECT_EQ(fs::file_size(bad), n);
  }
}

// A factory that fails the first `socket_failures` binds as sockets would.
struct FakeBinds {
  int socket_failures = 0;
  bool other_failure = false;
  std::vector<endpoint_setup::EndpointOptions> seen;
  endpoint_setup::EndpointFactory factory() {
    return [this](const asio::any_io_executor& ex, const endpoint_setup::EndpointOptions& o)
               -> std::expected<std::shared_ptr<endpoint_setup::Endpoint>, endpoint_setup::BindFailure> {
      seen.push_back(o);
      if (other_failure)
        return std::unexpected(endpoint_setup::BindFailure{false, {common::ErrorKind::io, "tls"}});
      if (socket_failures-- > 0)
        return std::unexpected(endpoint_setup::BindFailure{true, {common::ErrorKind::unavailable, "in use"}});
      endpoint_setup::EndpointOptions none = o;
      none.ip_transports = false;
      return endpoint_setup::bind_listeners()(ex, none);
    };
  }
};

TEST(BindEndpoint, FallbackOnlyForAnExplicitPortsSockets) {
  asio::io_context io;
  struct Case {
    const char* name;
    std::optional<uint16_t> port;
    bool relay_only;
    int socket_failures;
    bool other_failure;
    std::optional<bool> fallback;  // none: the bind fails
    size_t binds;
    bool warned;
  } cases[] = {
      {"default ports", {}, false, 0, false, false, 1, false},
      {"explicit port", 4444, false, 0, false, false, 1, false},
      {"explicit port held", 4444, false, 1, false, true, 2, true},
      {"held, and the retry fails too", 4444, false, 2, false, {}, 2, true},
      {"another failure", 4444, false, 0, true, {}, 1, false},
      {"relay only ignores the port", 4444, true, 0, false, false, 1, false},
  };
  for (const auto& c : cases) {
    test_support::LogCapture log("warn");
    FakeBinds fake{c.socket_failures, c.other_failure, {}};
    ServiceConfig config;
    config.bind_port = c.port;
    config.relay_only = c.relay_only;
    auto r = endpoint_setup::bind_endpoint(io.get_executor(), {}, config, fake.factory());
    EXPECT_EQ(r.has_value(), c.fallback.has_value()) << c.name;
    if (r && c.fallback) {
      EXPECT_EQ(r->bind_fallback, *c.fallback) << c.name;
    }
    EXPECT_EQ(fake.seen.size(), c.binds) << c.name;
    EXPECT_EQ(log.contains("UDP port 4444 unavailable (in use); binding an OS-chosen port"), c.warned)
        << c.name;
    if (c.relay_only) {
      EXPECT_FALSE(fake.seen[0].ip_transports) << c.name;
    } else if (c.warned) {
      EXPECT_EQ(fake.seen[1].bind_port, std::nullopt) << c.name;
    }
  }
}

TEST(CloneProbe, AFolderThatCannotBeUsedIsUndeterminedWithOneWarning) {
  test_support::TempDir dir;
  {
    test_support::LogCapture log("warn");
    auto c = store_setup::probe_clone_capability(dir.path());
    EXPECT_NE(c, store_setup::CloneCapability::undetermined);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the scratch files are removed";
  }
  std::ofstream(dir / "file") << "x";
  test_support::LogCapture log("warn");
  EXPECT_EQ(store_setup::probe_clone_capability(dir / "file"), store_setup::CloneCapability::undetermined);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].message.find("store clone capability unknown: ") != std::string::npos)
      << log.lines()[0].message;
}

TEST(HomeRelay, OneEventPerChangeOfTheFirstRelay) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  auto socket = std::make_unique<asio::ip::tcp::socket>(io);
  socket->connect(acceptor.local_endpoint());
  asio::ip::tcp::socket peer = acceptor.accept();
  auto control = std::make_shared<control_client::ControlClient>(std::move(socket));
  auto cell = std::make_shared<common::async::WatchCell<std::vector<TransportAddress>>>(
      std::vector<TransportAddress>{{false, "10.0.0.1:1"}, {true, "https://a.test/"}});
  asio::co_spawn(io, home_relay_watcher(control, cell), asio::detached);
  auto set = [&](std::vector<TransportAddress> v) {
    cell->modify([&](auto& x) { x = std::move(v); });
    io.restart();
    io.poll();
  };
  io.poll();
  set({{false, "10.0.0.2:1"}, {true, "https://a.test/"}});      // a new direct address: nothing
  set({{false, "10.0.0.2:1"}});                                 // the relay is gone: nothing
  set({{true, "https://a.test/"}});                             // back with the same URL: nothing
  set({{true, "https://b.test/"}, {true, "https://a.test/"}});  // another URL: one event
  set({{true, "https://b.test/"}, {true, "https://c.test/"}});  // only the second changed: nothing
  cell->close();
  io.restart();
  io.poll();
  control.reset();
  io.restart();
  io.poll();
  std::string got;
  std::error_code ec;
  char buf[4096];
  peer.non_blocking(true);
  for (;;) {
    size_t n = peer.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  EXPECT_EQ(got,
            "{\"data\":{\"url\":\"https://a.test/\"},\"event\":\"homeRelayChanged\"}\n"
            "{\"data\":{\"url\":\"https://b.test/\"},\"event\":\"homeRelayChanged\"}\n");
}

}  // namespace
}  // namespace rovuvirod::blobs
