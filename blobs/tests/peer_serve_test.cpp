// The responder's side of peer requests in process: a dialler on one end of
// an in-memory connection, the request task on the other, and the
// controller double (reached through the real control hello) answering what
// the task forwards. Scope refusals and their strikes, the hybrid-group
// refusal, the object decisions and a copy cut short.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "peer.h"
#include "rovuvirod/platform/key_exchange.h"
#include "rovuvirod/platform/transport_memory.h"
#include "rovuvirod/testing/controller.h"
#include "rovuvirod/testing/log_capture.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::blobs::peer {
namespace {

namespace fs = std::filesystem;
namespace transport = platform::transport;
using namespace std::chrono_literals;
using peer_wire::ObjectStatus;
using peer_wire::PeerDenyClass;
using peer_wire::PeerRequest;
using peer_wire::PeerResponse;
using test_controller::Controller;

constexpr uint16_t kHybrid = 0x11ED;       // SecP384r1MLKEM1024
constexpr uint16_t kOtherHybrid = 0x11EC;  // X25519MLKEM768: not the one a bound session needs

// A sending half whose writes fail once `pass` bytes have gone through, as
// they do when the peer stops the stream; everything else reaches the real
// half, so the dialler sees what the request task does about it.
class CutSend final : public transport::SendStream {
 public:
  CutSend(std::unique_ptr<transport::SendStream> inner, size_t pass)
      : inner_(std::move(inner)), left_(pass) {}
  uint64_t id() const override { return inner_->id(); }
  asio::awaitable<transport::StreamResult<void>> write_all(std::span<const uint8_t> bytes) override {
    if (bytes.size() > left_)
      co_return std::unexpected(transport::StreamError{transport::StreamError::Kind::stopped, 7, {}});
    left_ -= bytes.size();
    co_return co_await inner_->write_all(bytes);
  }
  transport::StreamResult<void> finish() override { return inner_->finish(); }
  void reset(transport::AppCode code) override { inner_->reset(code); }
  asio::awaitable<transport::StreamResult<std::optional<transport::AppCode>>> stopped() override {
    co_return co_await inner_->stopped();
  }

 private:
  std::unique_ptr<transport::SendStream> inner_;
  size_t left_;
};

// What the dialler got on one stream.
struct Got {
  std::optional<PeerResponse> response;            // none: no frame came
  std::string body;                                // an object's bytes after the header
  std::optional<transport::StreamError> ended_by;  // how the stream ended, when not by a finish
};

class PeerServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
    std::future<common::Status> accepted = std::async(std::launch::async, [this] { return ctl_.accept(); });
    auto connected = asio::co_spawn(
                         io_,
                         [this]() -> asio::awaitable<common::Result<control_client::Connection>> {
                           auto c = co_await control_client::connect(ctl_.port());
                           if (!c) co_return c;
                           if (auto hello = co_await control_client::run_hello(*c, ctl_.secret()); !hello)
                             co_return std::unexpected(hello.error());
                           co_return c;
                         },
                         asio::use_future)
                         .get();
    ASSERT_TRUE(connected) << connected.error().message;
    auto a = accepted.get();
    ASSERT_TRUE(a) << a.error().message;
    auto client = std::make_shared<control_client::ControlClient>(std::move(connected->socket));
    asio::co_spawn(
        io_,
        control_client::read_control_frames(client, std::move(connected->reader),
                                            [](json_rpc::Request, control_client::RequestGate::Place) {}),
        asio::detached);
    ctx_->control = client;
    ctx_->blocking = &pool_;
    ctx_->runtime = io_.get_executor();
    ctx_->timings.request_read = 200ms;
    ctx_->timings.final_answer = 5s;
  }
  void TearDown() override {
    ctl_.close();
    if (ctx_->control) ctx_->control->close_pending();
    guard_.reset();
    io_.stop();
    thread_.join();
    pool_.join();
  }

  struct Session {
    transport::memory::Pair pair;
    std::shared_ptr<const AuthorizedPeer> peer;
    std::shared_ptr<std::atomic<uint32_t>> refusals = std::make_shared<std::atomic<uint32_t>>(0);
  };
  static std::unique_ptr<Session> session(uint8_t scope, std::optional<uint16_t> group = kHybrid) {
    transport::memory::PairOptions options;
    options.alpn = "rovuvirod/peer/1";
    options.key_exchange_group = group;
    options.tls_secret.emplace();
    options.tls_secret->fill(0x42);
    auto s = std::make_unique<Session>(Session{transport::memory::Pair(std::move(options)), nullptr});
    auto peer = std::make_shared<AuthorizedPeer>();
    peer->team_id = "team";
    peer->remote = std::string(64, 'b');
    peer->scope = scope;
    if (scope == 1) peer->credential = wire::Bytes{1, 2, 3};
    s->peer = std::move(peer);
    return s;
  }

  // One stream: the dialler writes `bytes` (a request frame, or less), the
  // request task serves it; what came back. `pass`, when given, cuts the
  // task's writes after that many bytes.
  Got exchange(Session& s, wire::Bytes bytes, std::optional<size_t> pass = std::nullopt) {
    return asio::co_spawn(
               asio::make_strand(io_),
               [&]() -> asio::awaitable<Got> {
                 Got got;
                 auto opened = co_await s.pair.dialler()->open_bi();
                 if (!opened) co_return got;
                 (void)co_await opened->send->write_all(bytes);
                 auto accepted = co_await s.pair.acceptor()->accept_bi();
                 if (!accepted) co_return got;
                 if (pass) accepted->send = std::make_unique<CutSend>(std::move(accepted->send), *pass);
                 asio::co_spawn(
                     asio::make_strand(io_),
                     serve_peer_requests(ctx_, s.pair.acceptor(), std::move(*accepted), s.peer, s.refusals),
                     asio::detached);
                 wire::FramedRecv in;
                 in.stream = opened->recv.get();
                 auto response = co_await peer_wire::read_peer_response_frame(in);
                 if (!response) {
                   uint8_t more = 0;  // the end that failed the frame, again
                   auto n = co_await opened->recv->read(std::span(&more, 1));
                   if (!n) got.ended_by = n.error();
                   co_return got;
                 }
                 got.response = std::move(*response);
                 got.body.assign(in.buffer.begin(), in.buffer.end());
                 std::vector<uint8_t> buffer(65536);
                 for (;;) {
                   auto n = co_await opened->recv->read(buffer);
                   if (!n) {
                     got.ended_by = n.error();
                     break;
                   }
                   if (*n == 0) break;
                   got.body.append(reinterpret_cast<const char*>(buffer.data()), *n);
                 }
                 co_return got;
               },
               asio::use_future)
        .get();
  }
  Got request(Session& s, const PeerRequest& r, std::optional<size_t> pass = std::nullopt) {
    wire::Bytes payload = peer_wire::encode(r);
    const auto n = static_cast<uint32_t>(payload.size());
    wire::Bytes frame = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                         static_cast<uint8_t>(n >> 24)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return exchange(s, std::move(frame), pass);
  }
  // Two bytes of a frame's length, and then nothing.
  Got silent(Session& s) { return exchange(s, {8, 0}); }

  std::optional<transport::ConnectionError> closed(Session& s) { return s.pair.dialler()->close_reason(); }
  std::optional<transport::ConnectionError> wait_closed(Session& s) {
    return asio::co_spawn(
               io_,
               [&]() -> asio::awaitable<transport::ConnectionError> {
                 co_return co_await s.pair.dialler()->closed();
               },
               asio::use_future)
        .get();
  }

  // Counts the controller's requests of `method` and answers them with `answer`.
  std::shared_ptr<std::atomic<int>> answer(const std::string& method, Json answer) {
    auto asked = std::make_shared<std::atomic<int>>(0);
    ctl_.on_request(method, [asked, answer](const Json&) {
      ++*asked;
      return answer;
    });
    return asked;
  }

  static PeerRequest rows() { return PeerRequest{PeerRequest::RowsRead{"dev", 0, 10}}; }
  static PeerRequest object(uint64_t size) {
    return PeerRequest{PeerRequest::GetObject{"f", "proxy", size, {peer_wire::Digest::Kind::xxh3, "00"}}};
  }
  static PeerResponse header(ObjectStatus::Kind kind, uint64_t size = 0) {
    return PeerResponse{PeerResponse::ObjectHeader{{kind, size}}};
  }

  Controller ctl_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
  asio::thread_pool pool_{2};
  std::shared_ptr<PeerContext> ctx_ = std::make_shared<PeerContext>();
  test_support::TempDir dir_;
};

// Each request kind outside its session's scope is refused with Permission
// and counts a strike; the controller never hears of it.
TEST_F(PeerServeTest, RequestsOutsideTheScopeAreRefusedAndCountAStrike) {
  auto rows_asked = answer("peer.readRows",
                           Json{{"result", {{"entries", Json::array()}, {"through", 0}, {"more", false}}}});
  auto revocations_asked = answer("peer.revocations", Json{{"result", {{"records", {"r1"}}}}});
  auto upgrade_asked =
      answer("peer.upgrade", Json{{"result", {{"decision", "deny"}, {"class", "permission"}}}});
  struct Case {
    const char* name;
    uint8_t scope;
    PeerRequest request;
  } cases[] = {
      {"rows on a revocation session", 3, rows()},
      {"upgrade on a full session", 0, PeerRequest{PeerRequest::Upgrade{}}},
      {"revocations on a pairing session", 2, PeerRequest{PeerRequest::Revocations{}}},
      {"revocations on a bound session", 1, PeerRequest{PeerRequest::Revocations{}}},
      {"pair bound on a full session", 0, PeerRequest{PeerRequest::PairBound{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = session(c.scope);
    Got got = request(*s, c.request);
    EXPECT_EQ(got.response, peer_wire::refused(PeerDenyClass::permission));
    EXPECT_FALSE(got.ended_by);
    EXPECT_EQ(s->refusals->load(), 1u);
    EXPECT_FALSE(closed(*s));
  }
  EXPECT_EQ(rows_asked->load() + revocations_asked->load() + upgrade_asked->load(), 0);
  // The same kinds in their own scope reach the controller.
  auto revocation = session(3);
  EXPECT_EQ(request(*revocation, PeerRequest{PeerRequest::Revocations{}}).response,
            PeerResponse{PeerResponse::Revocations{{"r1"}}});
  EXPECT_EQ(revocation->refusals->load(), 0u);
  EXPECT_EQ(revocations_asked->load(), 1);
}

// The third strike of a session closes it with 20 "three-strikes", after the
// refusal of a scope strike has reached the dialler; unreadable requests
// (here: a frame that never completes) count alike.
TEST_F(PeerServeTest, TheThirdStrikeClosesTheConnection) {
  {
    auto s = session(3);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(request(*s, rows()).response, peer_wire::refused(PeerDenyClass::permission));
      EXPECT_FALSE(closed(*s)) << i;
    }
    EXPECT_EQ(request(*s, rows()).response, peer_wire::refused(PeerDenyClass::permission));
    auto why = wait_closed(*s);
    ASSERT_TRUE(why);
    EXPECT_EQ(why->code, 20u);
    EXPECT_EQ(why->reason, "three-strikes");
  }
  {
    auto s = session(3);
    for (int i = 0; i < 2; ++i) {
      Got got = silent(*s);
      EXPECT_FALSE(got.response) << i;
      ASSERT_TRUE(got.ended_by) << i;
      EXPECT_EQ(got.ended_by->kind, transport::StreamError::Kind::reset) << i;
      EXPECT_EQ(got.ended_by->code, kStreamGivenUp) << i;
    }
    EXPECT_FALSE(closed(*s));
    EXPECT_EQ(request(*s, rows()).response, peer_wire::refused(PeerDenyClass::permission));
    auto why = wait_closed(*s);
    ASSERT_TRUE(why);
    EXPECT_EQ(why->code, 20u);
    EXPECT_EQ(why->reason, "three-strikes");
  }
}

// Pairing and upgrades need the one hybrid group: without it they are
// refused UpgradeRequired with a warning, and that is no strike. Pair is
// refused so even with it, without asking the controller.
TEST_F(PeerServeTest, PairingWithoutTheHybridGroupIsRefusedAsAnUpgradeAndIsNoStrike) {
  auto pair_asked = answer("peer.pair", Json{{"result", {{"decision", "deny"}, {"class", "permission"}}}});
  test_support::LogCapture log;
  auto s = session(2, kOtherHybrid);
  for (const PeerRequest& r : {PeerRequest{PeerRequest::Pair{}}, PeerRequest{PeerRequest::PairBound{}}})
    EXPECT_EQ(request(*s, r).response, peer_wire::refused(PeerDenyClass::upgrade_required));
  EXPECT_EQ(s->refusals->load(), 0u);
  const std::string warning = "refusing " + std::string(64, 'b') +
                              "'s request that needs a post-quantum connection: it negotiated " +
                              transport::key_exchange::group_name(kOtherHybrid).value_or("?");
  EXPECT_TRUE(log.contains(warning)) << warning;
  auto hybrid = session(2);
  EXPECT_EQ(request(*hybrid, PeerRequest{PeerRequest::Pair{}}).response,
            peer_wire::refused(PeerDenyClass::upgrade_required));
  EXPECT_EQ(pair_asked->load(), 0);
  // PairBound on the hybrid group is the controller's to decide.
  EXPECT_EQ(request(*hybrid, PeerRequest{PeerRequest::PairBound{}}).response,
            peer_wire::refused(PeerDenyClass::permission));
  EXPECT_EQ(pair_asked->load(), 1);
  EXPECT_EQ(hybrid->refusals->load(), 0u);
}

// The controller's object decisions as the dialler receives them.
TEST_F(PeerServeTest, ObjectDecisionsBecomeHeadersOrRefusals) {
  const fs::path file = dir_ / "object.bin";
  std::string bytes(70000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::ofstream(file, std::ios::binary) << bytes;
  const uint64_t size = bytes.size();
  auto allow = [&](uint64_t announced) {
    return Json{{"result", {{"decision", "allow"}, {"path", file.string()}, {"sizeBytes", announced}}}};
  };
  struct Case {
    const char* name;
    Json answer;
    uint64_t asked_size;
    PeerResponse expected;
  } cases[] = {
      {"deny missing", Json{{"result", {{"decision", "deny"}, {"class", "missing"}}}}, size,
       header(ObjectStatus::Kind::missing)},
      {"deny permission", Json{{"result", {{"decision", "deny"}, {"class", "permission"}}}}, size,
       header(ObjectStatus::Kind::denied)},
      {"deny revoked", Json{{"result", {{"decision", "deny"}, {"class", "revoked"}}}}, size,
       peer_wire::refused(PeerDenyClass::unavailable)},
      {"deny without class", Json{{"result", {{"decision", "deny"}}}}, size,
       peer_wire::refused(PeerDenyClass::unavailable)},
      {"allow without path", Json{{"result", {{"decision", "allow"}, {"sizeBytes", size}}}}, size,
       peer_wire::refused(PeerDenyClass::unavailable)},
      {"the controller fails", Json{{"error", {{"class", "unavailable"}}}}, size,
       peer_wire::refused(PeerDenyClass::unavailable)},
      {"the file is one byte longer", allow(size - 1), size - 1, header(ObjectStatus::Kind::missing)},
      {"the answer's size differs", allow(size + 1), size, header(ObjectStatus::Kind::missing)},
      {"allow", allow(size), size, header(ObjectStatus::Kind::ok, size)},
  };
  auto s = session(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("peer.resolveObject", c.answer);
    Got got = request(*s, object(c.asked_size));
    EXPECT_EQ(got.response, c.expected);
    EXPECT_FALSE(got.ended_by);
    EXPECT_EQ(got.body, c.expected == header(ObjectStatus::Kind::ok, size) ? bytes : "");
  }
  EXPECT_EQ(s->refusals->load(), 0u);
}

// A copy whose writes fail part way resets the stream with code 2: the
// dialler never takes the bytes before the cut for a whole object.
TEST_F(PeerServeTest, AnObjectCopyCutShortIsReset) {
  const fs::path file = dir_ / "object.bin";
  const std::string bytes(100000, 'o');
  std::ofstream(file, std::ios::binary) << bytes;
  answer("peer.resolveObject",
         Json{{"result", {{"decision", "allow"}, {"path", file.string()}, {"sizeBytes", bytes.size()}}}});
  const size_t header_frame = 4 + peer_wire::encode(header(ObjectStatus::Kind::ok, bytes.size())).size();
  auto s = session(0);
  // The header and the first 8 KiB of the copy go out; the next write fails.
  Got got = request(*s, object(bytes.size()), header_frame + 8192);
  EXPECT_EQ(got.response, header(ObjectStatus::Kind::ok, bytes.size()));
  EXPECT_EQ(got.body.size(), 8192u);
  ASSERT_TRUE(got.ended_by) << "the stream ended as if the object were whole";
  EXPECT_EQ(got.ended_by->kind, transport::StreamError::Kind::reset);
  EXPECT_EQ(got.ended_by->code, kStreamGivenUp);
}

}  // namespace
}  // namespace rovuvirod::blobs::peer
