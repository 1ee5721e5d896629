// Start-up pieces in process: the key file, binding with its fallback, the
// clone probe, and the home relay watcher.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "endpoint_setup.h"
#include "export.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/testing/log_capture.h"
#include "rovuvirod/testing/temp_dir.h"
#include "service.h"
#include "store_setup.h"

namespace rovuvirod::blobs {
namespace {

namespace fs = std::filesystem;

// Two connected ends of a loopback TCP connection: ours, and the peer's.
std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> loopback_pair(asio::io_context& io) {
  // Port 0 lets the system choose. The connect completes against the listening socket before
  // accept is called, so one thread can make both blocking calls in this order. The acceptor
  // closes on return, which leaves the two connected sockets open.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket ours(io);
  ours.connect(acceptor.local_endpoint());
  return {std::move(ours), acceptor.accept()};
}
using endpoint_setup::TransportAddress;

TEST(SecretKey, CreatedOwnerOnlyKeptAndRefusedWhenWrong) {
  test_support::TempDir dir;
  // The parent folder does not exist yet, so the call has to create it, with owner-only
  // permissions of its own.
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
  // 31 and 33 lie on either side of the one accepted length, 32. A file of the wrong length must
  // be refused and not replaced, hence the size check after each call.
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
  // The returned factory refers to this object, so the object must outlive it. Options are
  // recorded before the outcome is decided, which means that failed attempts are counted in `seen`
  // too.
  endpoint_setup::EndpointFactory factory() {
    return [this](const asio::any_io_executor& ex, const endpoint_setup::EndpointOptions& o)
               -> common::Expected<std::shared_ptr<endpoint_setup::Endpoint>, endpoint_setup::BindFailure> {
      seen.push_back(o);
      if (other_failure)
        return std::unexpected(endpoint_setup::BindFailure{false, {common::ErrorKind::io, "tls"}});
      // Counts down once per attempt: with 1 the first bind fails and the second goes through. The
      // leading true marks a failure of the sockets, as opposed to the false above.
      if (socket_failures-- > 0)
        return std::unexpected(endpoint_setup::BindFailure{true, {common::ErrorKind::unavailable, "in use"}});
      // The successful bind is a real endpoint with its IP transports off, so the test does not
      // need port 4444 to be free. Only the copy is changed; `seen` keeps what bind_endpoint asked
      // for.
      endpoint_setup::EndpointOptions none = o;
      none.ip_transports = false;
      return endpoint_setup::bind_transport()(ex, none);
    };
  }
};

TEST(BindEndpoint, FallbackOnlyForAnExplicitPortsSockets) {
  asio::io_context io;
  // The retry is made once and only for an explicit port whose sockets failed. With one failure
  // there are 2 binds and the fallback is reported; with two failures there are still 2 binds, the
  // warning has been logged, and the result is an error. A failure of another kind gets no second
  // attempt.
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
    // A new capture for each case, so a warning from one row cannot satisfy the next.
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
      // The second attempt carries no port, which is how the choice is left to the system.
      EXPECT_EQ(fake.seen[1].bind_port, std::nullopt) << c.name;
    }
  }
}

TEST(CloneProbe, AFolderThatCannotBeUsedIsUndeterminedWithOneWarning) {
  test_support::TempDir dir;
  {
    test_support::LogCapture log("warn");
    auto c = store_setup::probe_clone_capability(dir.path());
    // Whether cloning works depends on the file system of the temporary folder, so either definite
    // answer is accepted.
    EXPECT_NE(c, store_setup::CloneCapability::undetermined);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the scratch files are removed";
  }
  // A regular file stands where a folder is expected, so no scratch file can be created inside it.
  std::ofstream(dir / "file") << "x";
  test_support::LogCapture log("warn");
  EXPECT_EQ(store_setup::probe_clone_capability(dir / "file"), store_setup::CloneCapability::undetermined);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].message.find("store clone capability unknown: ") != std::string::npos)
      << log.lines()[0].message;
}

TEST(HomeRelay, OneEventPerChangeOfTheFirstRelay) {
  asio::io_context io;
  auto [tcp, peer] = loopback_pair(io);
  auto control = std::make_shared<control_client::ControlClient>(
      std::make_unique<control_client::Socket>(std::move(tcp)));
  auto cell = std::make_shared<common::async::WatchCell<std::vector<TransportAddress>>>(
      std::vector<TransportAddress>{{false, "10.0.0.1:1"}, {true, "https://a.test/"}});
  asio::co_spawn(io, home_relay_watcher(control, cell), asio::detached);
  // Publishes one value and runs the loop until it is idle, so the watcher deals with each list
  // before the next replaces it. An io_context that has run out of work stays stopped, and poll()
  // would do nothing without the restart.
  auto set = [&](std::vector<TransportAddress> v) {
    cell->modify([&](auto& x) { x = std::move(v); });
    io.restart();
    io.poll();
  };
  // Lets the watcher see the starting list, whose relay accounts for the first of the two expected
  // events.
  io.poll();
  set({{false, "10.0.0.2:1"}, {true, "https://a.test/"}});      // a new direct address: nothing
  set({{false, "10.0.0.2:1"}});                                 // the relay is gone: nothing
  set({{true, "https://a.test/"}});                             // back with the same URL: nothing
  set({{true, "https://b.test/"}, {true, "https://a.test/"}});  // another URL: one event
  set({{true, "https://b.test/"}, {true, "https://c.test/"}});  // only the second changed: nothing
  // Closing the cell tells the watcher that no more values will come. The test then gives up its
  // own reference to the client, and the loop is run again after both steps so that remaining work
  // can finish.
  cell->close();
  io.restart();
  io.poll();
  control.reset();
  io.restart();
  io.poll();
  std::string got;
  std::error_code ec;
  char buf[4096];
  // Both ends are served by this one thread, so a blocking read would hang once the data is used
  // up. In non-blocking mode the loop ends with an error code instead.
  peer.non_blocking(true);
  for (;;) {
    size_t n = peer.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  // Five lists were published after the first, yet only the change to b.test adds a line. The
  // whole text is compared, so a surplus event or a different order fails. "data" precedes "event"
  // because the JSON object keeps its keys sorted.
  EXPECT_EQ(got,
            "{\"data\":{\"url\":\"https://a.test/\"},\"event\":\"homeRelayChanged\"}\n"
            "{\"data\":{\"url\":\"https://b.test/\"},\"event\":\"homeRelayChanged\"}\n");
}

}  // namespace
}  // namespace rovuvirod::blobs

namespace rovuvirod::blobs {
namespace {

// What the extent map says, for the probe of an exported file.
std::optional<std::vector<export_blob::Extent>> g_extents;
common::Result<std::optional<std::vector<export_blob::Extent>>> fake_extents(const platform::file::File&) {
  // The replacement receives nothing but the file, so each case passes its extents through the
  // global.
  return g_extents;
}

TEST(ExportProbe, CountsBytesNoOtherFileShares) {
  test_support::TempDir dir;
  const fs::path file = dir / "out.bin";
  std::ofstream(file) << std::string(10000, 'x');
  // The extent map is a hook shared by the whole process. Putting it back in a destructor also
  // covers the early return of a failed ASSERT.
  struct Restore {
    export_blob::ExtentMap saved = export_blob::extent_map();
    ~Restore() { export_blob::extent_map() = saved; }
  } restore;
  export_blob::extent_map() = fake_extents;
  using E = export_blob::Extent;
  // An extent is a start, a length and whether it is shared. For {8192, 4096, not shared} the
  // extent reaches 12288 while the file ends at 10000, so 10000 - 8192 = 1808 bytes count. An
  // empty list counts the whole file as its own, while having no map at all gives no number.
  struct Case {
    const char* name;
    std::optional<std::vector<E>> extents;
    std::optional<uint64_t> expected;
  } cases[] = {
      {"no extent map", std::nullopt, std::nullopt},
      {"no extents of its own", std::vector<E>{}, 10000},
      {"all shared", std::vector<E>{{0, 8192, true}, {8192, 4096, true}}, 0},
      {"last extent past the end counts to the end", std::vector<E>{{0, 8192, true}, {8192, 4096, false}},
       1808},
      {"all its own", std::vector<E>{{0, 12288, false}}, 10000},
  };
  for (const auto& c : cases) {
    g_extents = c.extents;
    auto r = export_blob::probe_export_volume(file);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
  std::ofstream(dir / "empty.bin").close();
  // The extents of the last case, 12288 bytes long, are still in place here, and the result must
  // be 0 all the same.
  EXPECT_EQ(export_blob::probe_export_volume(dir / "empty.bin").value(), 0u);
  EXPECT_FALSE(export_blob::probe_export_volume(dir / "missing.bin"));
}

// The service's own requests to the controller over a connected pair.
TEST(ControlClient, RequestsGetTheirOwnAnswersOrTheirFailure) {
  asio::io_context io;
  auto [tcp, peer] = loopback_pair(io);
  auto socket = std::make_unique<control_client::Socket>(std::move(tcp));
  // The reader is made from the socket before the client takes ownership. Moving the unique_ptr
  // leaves the socket object at its address, so a reference to it stays valid.
  auto reader = std::make_unique<control_client::LineReader>(*socket);
  auto client = std::make_shared<control_client::ControlClient>(std::move(socket));
  asio::co_spawn(io,
                 control_client::read_control_frames(
                     client, std::move(reader), [](json_rpc::Request, control_client::RequestGate::Place) {}),
                 asio::detached);
  // co_spawn only schedules the coroutine: nothing is sent before the loop is polled below.
  auto a = asio::co_spawn(io, client->request("identity.attest", Json{{"x", 1}}), asio::use_future);
  auto b = asio::co_spawn(io, client->request("peer.authorize", nullptr), asio::use_future);
  io.restart();
  io.poll();
  // Both went out with consecutive ids; answer them in reverse order, with a
  // stray answer for an id nobody waits on in between.
  std::string lines;
  char buf[4096];
  while (std::count(lines.begin(), lines.end(), '\n') < 2)
    lines.append(buf, peer.read_some(asio::buffer(buf)));
  EXPECT_EQ(lines,
            "{\"id\":\"blobs-3\",\"method\":\"identity.attest\",\"params\":{\"x\":1}}\n"
            "{\"id\":\"blobs-4\",\"method\":\"peer.authorize\",\"params\":null}\n");
  asio::write(peer, asio::buffer(std::string("{\"error\":{\"class\":\"permission\"},\"id\":\"blobs-4\"}\n"
                                             "{\"id\":\"blobs-99\",\"result\":1}\n"
                                             "{\"id\":\"blobs-3\",\"result\":{\"ok\":true}}\n")));
  // The futures are polled without waiting, because this same thread has to run the loop that
  // completes them. Waiting on one directly would block for good.
  while (a.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
         b.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(100));
  }
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra);
  EXPECT_EQ(*ra, (Json{{"ok", true}}));
  ASSERT_FALSE(rb);
  // The error came with a class and no detail, so nothing follows the colon.
  EXPECT_EQ(rb.error().message, "permission: ");
  // The controller goes: a request still waiting learns that it will get no answer.
  auto c = asio::co_spawn(io, client->request("identity.verify", nullptr), asio::use_future);
  // Gets the request on its way before the peer closes, so that it is waiting for an answer when
  // the connection goes.
  io.restart();
  io.poll();
  peer.close();
  while (c.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(100));
    // The test ends the pending waits itself and may do so on several turns, until the future has
    // its result.
    client->close_pending();
  }
  auto rc = c.get();
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().message, "control connection closed while awaiting response");
}

// A task that holds no place (a fetch job asking for its attestation) may be
// what the requests holding every place wait for: its own wait lends the
// read loop one more place, so the answer behind a further request read
// ahead still gets read. The loan ends with the wait and the bound is back.
TEST(ControlClient, ARequestOfATaskWithoutAPlaceIsAnsweredWhileThePlacesWaitForIt) {
  asio::io_context io;
  auto [tcp, peer] = loopback_pair(io);
  auto socket = std::make_unique<control_client::Socket>(std::move(tcp));
  auto reader = std::make_unique<control_client::LineReader>(*socket);
  // The second argument limits the gate to one place, so a single waiting request is enough to use
  // up all of them.
  auto client = std::make_shared<control_client::ControlClient>(std::move(socket), 1);
  bool answered = false;
  std::vector<std::string> started;
  std::vector<control_client::RequestGate::Place> held;
  // Plays a request that cannot finish before the task has its answer. It owns its place while it
  // looks at the flag every millisecond, and gives the place back by overwriting it with an empty
  // one.
  auto waits_for_the_task = [&](control_client::RequestGate::Place place) -> asio::awaitable<void> {
    asio::steady_timer tick(io);
    while (!answered) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
    place = {};
  };
  asio::co_spawn(io,
                 control_client::read_control_frames(
                     client, std::move(reader),
                     [&](json_rpc::Request r, control_client::RequestGate::Place place) {
                       // Records the order in which requests are read. "waits" and "holds" keep
                       // their place by moving it on; with "quick" the place is destroyed when
                       // this handler returns and is free again at once.
                       started.push_back(r.id);
                       if (r.method == "waits")
                         asio::co_spawn(io, waits_for_the_task(std::move(place)), asio::detached);
                       else if (r.method == "holds")
                         held.push_back(std::move(place));
                     }),
                 asio::detached);
  common::Result<Json> attested = common::fail(common::ErrorKind::unavailable, "not yet");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        attested = co_await client->request("identity.attest", nullptr);
        answered = true;
      },
      asio::detached);
  // Runs the loop until `done` holds, or fails after ten seconds.
  auto run_until = [&](auto done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  // Until nothing is left to run: whatever could be read has been.
  auto run_out = [&] {
    // Needs 20 polls in a row that ran no handler; a single one that did starts the count again.
    // One empty poll could merely mean that data written to the other end has not arrived yet.
    for (int quiet = 0; quiet < 20;) {
      io.restart();
      quiet = io.poll() == 0 ? quiet + 1 : 0;
      if (quiet) std::this_thread::yield();
    }
  };
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos) {
    io.restart();
    io.poll();
    if (peer.available() > 0) line.append(buf, peer.read_some(asio::buffer(buf)));
  }
  ASSERT_EQ(line, "{\"id\":\"blobs-3\",\"method\":\"identity.attest\",\"params\":null}\n");
  // The one place goes to a request that waits for the task; another request
  // comes before the task's answer.
  asio::write(peer, asio::buffer(std::string("{\"id\":\"c-1\",\"method\":\"waits\",\"params\":null}\n"
                                             "{\"id\":\"c-2\",\"method\":\"quick\",\"params\":null}\n"
                                             "{\"id\":\"blobs-3\",\"result\":{\"ok\":true}}\n")));
  // Waits for the gate to be empty as well as for the answer, because the waiting request frees
  // its place only at its next tick. The second half of the test needs to begin with no place
  // taken.
  ASSERT_TRUE(run_until([&] { return answered && client->gate()->running() == 0; }))
      << "the task's answer was never read";
  ASSERT_TRUE(attested) << attested.error().message;
  EXPECT_EQ(*attested, (Json{{"ok", true}}));
  EXPECT_EQ(started, (std::vector<std::string>{"c-1", "c-2"}));
  // No loan left: one request holds the place, the next waits unread.
  asio::write(peer, asio::buffer(std::string("{\"id\":\"c-3\",\"method\":\"holds\",\"params\":null}\n"
                                             "{\"id\":\"c-4\",\"method\":\"quick\",\"params\":null}\n")));
  ASSERT_TRUE(run_until([&] { return started.size() >= 3; }));
  // Gives the read loop every chance to pick up "c-4", so that its absence shows the limit at work
  // and not a test that looked too early.
  run_out();
  EXPECT_EQ(started, (std::vector<std::string>{"c-1", "c-2", "c-3"}));
  EXPECT_EQ(client->gate()->running(), 1u);
  // Destroying the held place is what allows the read loop to go on to "c-4".
  held.clear();
  ASSERT_TRUE(run_until([&] { return started.size() == 4; }));
  EXPECT_EQ(started.back(), "c-4");
}

}  // namespace
}  // namespace rovuvirod::blobs
