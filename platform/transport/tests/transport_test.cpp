// Contract of the endpoint's connections, run against the in-memory pair and
// the real endpoint (TLS over loopback TCP); then what only the in-memory
// pair offers.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <string>

#include "harness.h"
#include "rovuvirod/platform/transport.h"
#include "rovuvirod/platform/transport_memory.h"
#include "rovuvirod/testing/coro_steps.h"

namespace rovuvirod::platform::transport {
namespace {

using memory::Pair;
using memory::PairOptions;
using memory::Side;
using test_support::drive;
using test_support::spawn;
using testing_harness::bytes_of;
using testing_harness::HarnessOptions;
using testing_harness::MemoryHarness;
using testing_harness::TlsHarness;

// The dialler's side of a new stream.
BiStream open_stream(testing_harness::Harness& h) {
  // The result sits behind three dereferences: the handle from `spawn`, the optional that stays
  // empty until the coroutine ends, and the `Result` itself. A failed open isn't checked here.
  auto opened = spawn(h.io, h.dialler()->open_bi());
  h.settle();
  return std::move(***opened);
}

// Gives back either the whole content or "error: ..." as one string, so a test can compare both
// outcomes the same way; bytes read before an error are not reported. The three-byte buffer forces
// several reads: "hello, world" takes at least four, and then one that returns 0. `r` must outlive
// the coroutine.
asio::awaitable<std::string> read_to_end(RecvStream& r) {
  std::string out;
  uint8_t buf[3];
  for (;;) {
    auto n = co_await r.read(buf);
    if (!n) co_return "error: " + n.error().message();
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

template <class H>
class ConnectionContract : public ::testing::Test {};
using Implementations = ::testing::Types<MemoryHarness, TlsHarness>;
// Each TYPED_TEST below runs once per harness, with `TypeParam` as the harness type, so an
// expectation there has to hold for both transports.
TYPED_TEST_SUITE(ConnectionContract, Implementations);

TYPED_TEST(ConnectionContract, StreamsCarryBytesToTheirEndAndTheWriterLearnsTheyWereRead) {
  TypeParam h;
  auto opened = spawn(h.io, h.dialler()->open_bi());
  auto accepted = spawn(h.io, h.acceptor()->accept_bi());
  h.settle();
  ASSERT_TRUE(opened->has_value() && **opened);
  EXPECT_FALSE(accepted->has_value()) << "the peer learns of a stream from its first bytes";

  BiStream out = std::move(***opened);
  auto wrote = spawn(h.io, out.send->write_all(bytes_of("hello, world")));
  h.settle();
  ASSERT_TRUE(accepted->has_value() && **accepted);
  BiStream in = std::move(***accepted);
  EXPECT_EQ(in.recv->id(), out.send->id());
  ASSERT_TRUE(out.send->finish());
  // `stopped()` is already waiting when the reader starts. It ends with nullopt when the peer took
  // everything without stopping the stream, and with a code otherwise.
  auto stopped = spawn(h.io, out.send->stopped());
  auto got = spawn(h.io, read_to_end(*in.recv));
  h.settle();
  EXPECT_TRUE(wrote->has_value() && **wrote);
  EXPECT_EQ(got->value_or(""), "hello, world");
  ASSERT_TRUE(stopped->has_value() && **stopped);
  EXPECT_EQ(***stopped, std::nullopt);
  // A second `finish` is refused, since the sending half is already over.
  EXPECT_EQ(out.send->finish().error().kind, StreamError::Kind::closed_stream);
  EXPECT_EQ(h.acceptor()->alpn(), "test/1");
}

TYPED_TEST(ConnectionContract, ResetsAndStopsCarryTheirCodes) {
  TypeParam h;
  BiStream out = open_stream(h);
  spawn(h.io, out.send->write_all(bytes_of("abc")));
  auto b = spawn(h.io, h.acceptor()->accept_bi());
  h.settle();
  BiStream in = std::move(***b);

  // Reset: unread bytes are dropped and the reader gets the code.
  out.send->reset(3);
  auto read = spawn(h.io, read_to_end(*in.recv));
  // Stop: the writer's next write fails with the code, and stopped() tells it.
  out.recv->stop(1);
  // The stop has to reach the acceptor before the write below starts, or the write could still
  // succeed.
  h.settle();
  auto write = spawn(h.io, in.send->write_all(bytes_of("more")));
  auto stopped = spawn(h.io, in.send->stopped());
  h.settle();
  EXPECT_EQ(read->value_or(""), "error: stream reset by peer: error 3");
  ASSERT_TRUE(write->has_value());
  EXPECT_EQ((*write)->error(), (StreamError{StreamError::Kind::stopped, 1, {}}));
  EXPECT_EQ((*write)->error().message(), "sending stopped by peer: error 1");
  // The code stays available after the write has failed with it; a stop does not use it up.
  EXPECT_EQ(***stopped, std::optional<AppCode>(1));
}

TYPED_TEST(ConnectionContract, CloseEndsEveryStreamWithTheCodeOnBothSides) {
  TypeParam h;
  BiStream out = open_stream(h);
  spawn(h.io, out.send->write_all(bytes_of("abc")));
  // The acceptor never writes on this stream, so this read can end only through the close.
  auto pending = spawn(h.io, read_to_end(*out.recv));
  auto closed = spawn(h.io, h.dialler()->closed());
  h.settle();
  EXPECT_FALSE(pending->has_value());

  h.acceptor()->close(20, "three-strikes");
  // The first close fixes code and reason; 20 is expected on both sides below, and not 1.
  h.acceptor()->close(1, "later closes do not count");
  testing_harness::run_until(h.io, closed);
  h.settle();
  ConnectionError seen{ConnectionError::Kind::application_closed, 20, "three-strikes"};
  EXPECT_EQ(pending->value_or(""), "error: connection lost: closed by peer: 20 (three-strikes)");
  EXPECT_EQ(closed->value_or(ConnectionError{}), seen);
  EXPECT_EQ(h.dialler()->close_reason(), seen);
  // Both sides keep the same code and reason, and only the kind tells who closed: `locally_closed`
  // here, `application_closed` at the peer.
  EXPECT_EQ(h.acceptor()->close_reason(),
            (ConnectionError{ConnectionError::Kind::locally_closed, 20, "three-strikes"}));
  // Opening a stream on a closed connection fails with the stored close reason and does not wait.
  auto again = spawn(h.io, h.dialler()->open_bi());
  h.settle();
  EXPECT_EQ((*again)->error(), seen);
}

TYPED_TEST(ConnectionContract, StreamLimitHoldsTheOpenerBackUntilAStreamIsOver) {
  TypeParam h;
  h.acceptor()->set_max_concurrent_bi_streams(2);
  // Lets the new limit take effect at the dialler before it opens its first stream.
  h.settle();
  std::vector<BiStream> outs;
  for (int i = 0; i < 2; ++i) {
    outs.push_back(open_stream(h));
    // This ends only the dialler's sending half, so both streams go on counting against the limit
    // of two.
    ASSERT_TRUE(outs.back().send->finish());
  }
  auto third = spawn(h.io, h.dialler()->open_bi());
  h.settle();
  EXPECT_FALSE(third->has_value());

  // Over in one direction only: still counted.
  auto first = spawn(h.io, h.acceptor()->accept_bi());
  h.settle();
  BiStream in = std::move(***first);
  // Reading to the end completes the dialler's direction; the acceptor's own sending half is still
  // open.
  spawn(h.io, read_to_end(*in.recv));
  h.settle();
  EXPECT_FALSE(third->has_value());
  // Dropping the acceptor's sending half finishes it; reading that end frees the slot.
  in.send.reset();
  // The stream accepted first is the one opened first, so its other end is `outs[0]`. Once this
  // read sees the end, one of two slots is free and the third open can complete.
  spawn(h.io, read_to_end(*outs[0].recv));
  h.settle();
  ASSERT_TRUE(third->has_value());
  EXPECT_TRUE(**third);
}

TYPED_TEST(ConnectionContract, WritersWaitForTheWindowAndDroppedReadersStopThem) {
  // With a window of 4, the 20 bytes can't go out until the reader takes some of them.
  TypeParam h(HarnessOptions{.stream_window = 4});
  BiStream out = open_stream(h);
  auto wrote = spawn(h.io, out.send->write_all(bytes_of("0123456789abcdefghij")));
  auto b = spawn(h.io, h.acceptor()->accept_bi());
  h.settle();
  EXPECT_FALSE(wrote->has_value());
  BiStream in = std::move(***b);
  std::array<uint8_t, 6> buf{};
  // Six bytes are more than one window, so this read completes only if reading reopens the window
  // on the way. Afterwards at most 6 + 4 = 10 of the 20 bytes can have left, and the writer is
  // still waiting.
  auto got = spawn(h.io, in.recv->read_full(buf));
  h.settle();
  EXPECT_EQ(got->value_or(StreamResult<size_t>(0)), StreamResult<size_t>(6));
  EXPECT_FALSE(wrote->has_value());
  // Dropping the receiving half acts as a stop with code 0, which releases the blocked writer with
  // an error.
  in.recv.reset();
  h.settle();
  ASSERT_TRUE(wrote->has_value());
  EXPECT_EQ((*wrote)->error(), (StreamError{StreamError::Kind::stopped, 0, {}}));
}

TYPED_TEST(ConnectionContract, PiecesGoOutJoinedAndAFailureNamesTheFirstPieceNotSent) {
  TypeParam h(HarnessOptions{.stream_window = 4});
  BiStream out = open_stream(h);
  const std::span<const uint8_t> pieces[] = {bytes_of("ab"), bytes_of(""), bytes_of("cdef"), bytes_of("g")};
  // The coroutine writes through this reference while it runs, so the variable must outlive the
  // call.
  size_t written = 0;
  auto wrote = spawn(h.io, out.send->write_all_chunks(pieces, written));
  auto b = spawn(h.io, h.acceptor()->accept_bi());
  h.settle();
  EXPECT_FALSE(wrote->has_value()) << "seven bytes wait for a window of four";
  BiStream in = std::move(***b);
  auto got = spawn(h.io, read_to_end(*in.recv));
  h.settle();
  ASSERT_TRUE(wrote->has_value() && **wrote);
  // The count is in pieces and not bytes, and the empty second piece counts too: four pieces,
  // seven bytes.
  EXPECT_EQ(written, 4u);
  ASSERT_TRUE(out.send->finish());
  h.settle();
  EXPECT_EQ(got->value_or(""), "abcdefg");

  // The window takes "01" and half of "2345"; then the reader stops the stream.
  BiStream out2 = open_stream(h);
  const std::span<const uint8_t> more[] = {bytes_of("01"), bytes_of("2345"), bytes_of("67")};
  auto failed = spawn(h.io, out2.send->write_all_chunks(more, written));
  auto d = spawn(h.io, h.acceptor()->accept_bi());
  h.settle();
  EXPECT_FALSE(failed->has_value());
  (***d).recv->stop(9);
  h.settle();
  ASSERT_TRUE(failed->has_value());
  EXPECT_EQ((*failed)->error(), (StreamError{StreamError::Kind::stopped, 9, {}}));
  // "01" went out whole and "2345" only in part, so the count stays at 1, which is also the index
  // of the first piece not fully sent. The 4 left over from the first call is gone.
  EXPECT_EQ(written, 1u);
}

TYPED_TEST(ConnectionContract, BothEndsExportTheSameKeysAndTheLastHandleClosesWithCodeZero) {
  TypeParam h;
  std::shared_ptr<Connection> d = h.dialler(), acc = h.acceptor();
  EXPECT_NE(d->stable_id(), acc->stable_id());
  EXPECT_NE(d->remote_id(), acc->remote_id());
  auto label = bytes_of("label");
  // Both ends derive the same bytes from the same label, context and length; a different label has
  // to give different bytes.
  auto k1 = d->export_keying_material(label, {}, 40);
  auto k2 = acc->export_keying_material(label, {}, 40);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(k1->size(), 40u);
  EXPECT_EQ(*k1, *k2);
  EXPECT_NE(*k1, *d->export_keying_material(bytes_of("other"), {}, 40));

  // A stream of the acceptor keeps its side open; when it and the handle go,
  // the side closes with code 0.
  BiStream out = open_stream(h);
  ASSERT_TRUE(out.send->finish());
  auto in = spawn(h.io, acc->accept_bi());
  h.settle();
  ASSERT_TRUE(in->has_value() && **in);
  // Given the current version, `path_changed` waits for the next change. The connection ends first
  // here, which it reports as nullopt.
  auto watch = spawn(h.io, d->path_changed(d->paths_version()));
  auto closed = spawn(h.io, d->closed());
  // Two handles hold the acceptor's side, this one and the harness's. Both must go before the
  // accepted stream is the last thing keeping it open.
  acc.reset();
  h.drop_acceptor();
  h.settle();
  EXPECT_FALSE(closed->has_value());
  // This empties the optional itself and so destroys the accepted stream it holds, the last owner
  // of the acceptor's side.
  in->reset();
  testing_harness::run_until(h.io, closed);
  EXPECT_EQ(d->close_reason(), (ConnectionError{ConnectionError::Kind::application_closed, 0, ""}));
  testing_harness::run_until(h.io, watch);
  ASSERT_TRUE(watch->has_value());
  EXPECT_EQ(**watch, std::nullopt);
}

TEST(MemoryTransport, TransitHookSeesEveryByteWithItsOffset) {
  asio::io_context io;
  // Declared before the pair because the hook refers to it and may be called for as long as the
  // pair lives.
  std::string seen;
  PairOptions opts;
  opts.on_transit = [&](Side from, uint64_t, uint64_t offset, std::span<uint8_t> b) {
    if (from != Side::dialler) return;
    // The offset counts the stream's bytes before this run, which is just what has been collected
    // so far: 0 at first, and 3 once "abc" has passed.
    EXPECT_EQ(offset, seen.size());
    // Appending comes before the change below, so `seen` holds what was sent and the reader's
    // string holds what arrived.
    seen.append(b.begin(), b.end());
    // Flipping the lowest bit turns 'a' (0x61) into '`' (0x60), so the reader gets "`bcde".
    if (offset == 0) b[0] ^= 1;
  };
  Pair pair(std::move(opts));
  auto a = spawn(io, pair.dialler()->open_bi());
  drive(io);
  BiStream out = std::move(***a);
  spawn(io, out.send->write_all(bytes_of("abc")));
  spawn(io, out.send->write_all(bytes_of("de")));
  auto b = spawn(io, pair.acceptor()->accept_bi());
  drive(io);
  // Dropping the sending half finishes the stream; without it `read_to_end` would wait for more
  // bytes.
  out.send.reset();
  auto got = spawn(io, read_to_end(*(***b).recv));
  drive(io);
  EXPECT_EQ(seen, "abcde");
  EXPECT_EQ(got->value_or(""), "`bcde");
}

TEST(MemoryTransport, PathsKeyingMaterialAndImplicitClose) {
  asio::io_context io;
  PairOptions opts;
  opts.key_exchange_group = 0x11ED;
  opts.tls_secret = std::array<uint8_t, 32>{7};
  opts.dialler.id[0] = 1;
  opts.acceptor.id[0] = 2;
  opts.dialler.paths = {{Path::Kind::relay, "https://relay.test/", true}};
  // Held by pointer so that the test can destroy the pair, and the handles it owns, before the
  // connections are checked for the last time.
  auto pair = std::make_unique<Pair>(std::move(opts));
  std::shared_ptr<Connection> d = pair->dialler(), acc = pair->acceptor();
  EXPECT_EQ(d->remote_id()[0], 2);
  EXPECT_EQ(acc->remote_id()[0], 1);
  EXPECT_NE(d->stable_id(), acc->stable_id());
  EXPECT_EQ(d->key_exchange_group(), 0x11ED);
  EXPECT_EQ(selected_path(*d)->kind, Path::Kind::relay);
  // Only the dialler was given paths, so the acceptor has none to select.
  EXPECT_EQ(selected_path(*acc), std::nullopt);

  auto label = bytes_of("label");
  auto k1 = d->export_keying_material(label, {}, 40);
  auto k2 = acc->export_keying_material(label, {}, 40);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(k1->size(), 40u);
  EXPECT_EQ(*k1, *k2);
  EXPECT_NE(*k1, *d->export_keying_material(bytes_of("other"), {}, 40));
  // Without a `tls_secret` in the options there is nothing to derive from, and the export fails.
  EXPECT_FALSE(Pair(PairOptions{}).dialler()->export_keying_material(label, {}, 32));

  auto changed = spawn(io, d->path_changed(d->paths_version()));
  drive(io);
  EXPECT_FALSE(changed->has_value());
  // Replacing the paths moves the version on, which wakes the waiter with the new version.
  pair->set_paths(Side::dialler, {{Path::Kind::ip, "192.0.2.1:4433", true}});
  drive(io);
  EXPECT_EQ(changed->value_or(std::nullopt), d->paths_version());
  EXPECT_EQ(selected_path(*d)->address, "192.0.2.1:4433");

  // The acceptor's last handle goes: it closes with code 0.
  auto watch = spawn(io, d->path_changed(d->paths_version()));
  // The pair and `acc` both hold the acceptor's side, so both have to go; `d` keeps the dialler's
  // side alive to see the close.
  pair.reset();
  acc.reset();
  drive(io);
  EXPECT_EQ(d->close_reason(), (ConnectionError{ConnectionError::Kind::application_closed, 0, ""}));
  ASSERT_TRUE(watch->has_value());
  EXPECT_EQ(**watch, std::nullopt);
}

TEST(MemoryTransport, ErrorTexts) {
  struct Case {
    ConnectionError error;
    const char* text;
  } cases[] = {
      {{ConnectionError::Kind::application_closed, 7, "expired"}, "closed by peer: 7 (expired)"},
      {{ConnectionError::Kind::application_closed, 0, ""}, "closed by peer: 0"},
      {{ConnectionError::Kind::locally_closed, 2, "x"}, "closed"},
      {{ConnectionError::Kind::timed_out, 0, ""}, "timed out"},
      {{ConnectionError::Kind::reset, 0, ""}, "reset by peer"},
      {{ConnectionError::Kind::transport_error, 0, "path gone"}, "connection lost: path gone"},
  };
  // The reason appears in brackets only when there is one, and a local close shows neither its
  // code nor its reason.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  // A lost connection keeps its cause when it becomes a general error: a timeout stays a
  // `timeout`, while a closed stream becomes plain `io`.
  EXPECT_EQ(StreamError::lost({ConnectionError::Kind::timed_out, 0, ""}).to_error().kind,
            common::ErrorKind::timeout);
  EXPECT_EQ(StreamError{}.to_error(), (common::Error{common::ErrorKind::io, "closed stream"}));
}

}  // namespace
}  // namespace rovuvirod::platform::transport
