// The multiplexer against a peer that breaks its rules, over a plain socket
// pair: each fault closes the connection with the QUIC transport code that
// names it, sent to the peer and read back by this side.
#include "mux.h"

#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "harness.h"
#include "mux_frame.h"
#include "plain_link.h"
#include "rovuvirod/common/encoding.h"

namespace rovuvirod::platform::transport::mux {
namespace {

using asio::local::stream_protocol;
using Bytes = std::vector<uint8_t>;
using testing_harness::run_until;
using testing_harness::spawn;

// A connection (the acceptor's side) whose peer is raw bytes written by
// the test.
struct Victim {
  // Declared first so that it is destroyed last: the socket and the connection below both depend
  // on it.
  asio::io_context io;
  stream_protocol::socket raw{io};
  Started started;

  // One end of the pair goes to the connection, with `settings` as the limits it enforces; `raw`
  // stays with the test, which plays the dialler.
  explicit Victim(Settings settings) {
    stream_protocol::socket ours(io);
    asio::local::connect_pair(ours, raw);
    started = start(asio::make_strand(io.get_executor()), std::make_unique<PlainLink>(std::move(ours)),
                    Role::acceptor, settings, Facts{}, {});
  }
  // The handles go first, then the socket, so the connection's pending reads end. The context must
  // be restarted, since a stopped one would return at once, and is then run for up to three
  // seconds so the coroutines finish while it still exists.
  ~Victim() {
    started = {};
    std::error_code ec;
    raw.close(ec);
    io.restart();
    io.run_for(std::chrono::seconds(3));
  }

  // Blocks until the bytes are written, while nothing runs the context to read them, so the input
  // must fit in the socket's buffer.
  void send(const Bytes& b) { asio::write(raw, asio::buffer(b)); }

  // Everything the connection wrote until it ended its side.
  Bytes written() {
    Bytes out;
    raw.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    io.restart();
    while (std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(std::chrono::milliseconds(20));
      uint8_t buf[4096];
      std::error_code ec;
      size_t n = raw.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::eof) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
};

// Limits small enough to pass by one: 17 bytes break the stream window of 16, 16 + 9 = 25 break
// the connection window of 24, and a third stream breaks the limit of 2.
Settings small() {
  Settings s;
  s.stream_window = 16;
  s.connection_window = 24;
  s.max_concurrent_bi_streams = 2;
  return s;
}

// The peer's opening frame. It has to come before anything else, or the connection closes with a
// protocol violation.
Bytes settings_frame() {
  Bytes b;
  put_settings(b, 1 << 16, 1 << 20, 10);
  return b;
}

TEST(MuxRules, FaultsOfThePeerCloseWithTheirTransportCodes) {
  struct Case {
    const char* name;
    // Appends to a buffer that already holds the peer's SETTINGS; the first case clears it to
    // leave them out. Stream ids are numbered as in QUIC: 0, 4 and 8 are the dialler's first three
    // bidirectional streams, 1 is the acceptor's first, and 2 is unidirectional.
    std::function<void(Bytes&)> frames;
    TransportCode code;
    const char* reason;
  } cases[] = {
      {"frame before SETTINGS", [](Bytes& b) { b.clear(), put_ping(b, 1); },
       TransportCode::protocol_violation, "PROTOCOL_VIOLATION: frame before SETTINGS"},
      {"second SETTINGS", [](Bytes& b) { put_settings(b, 1, 1, 1); }, TransportCode::protocol_violation,
       "PROTOCOL_VIOLATION: second SETTINGS"},
      {"unknown frame", [](Bytes& b) { b.push_back(0x0e); }, TransportCode::frame_encoding_error,
       "FRAME_ENCODING_ERROR: unknown frame type 0x0e"},
      {"stream frame over its cap",
       [](Bytes& b) {
         // Written by hand up to the length, with no payload, so the length alone must bring the
         // close.
         b.push_back(0x02);
         put_varint(b, 0);
         put_varint(b, kMaxStreamData + 1);
       },
       TransportCode::frame_encoding_error,
       "FRAME_ENCODING_ERROR: stream frame of 65537 bytes over the cap of 65536"},
      {"close reason over its cap",
       [](Bytes& b) {
         // put_close() would cut the reason to the cap, so an overlong one has to be built field
         // by field.
         b.push_back(0x0b);
         put_varint(b, 0);
         put_varint(b, kMaxReason + 1);
       },
       TransportCode::frame_encoding_error,
       "FRAME_ENCODING_ERROR: close reason of 1025 bytes over the cap of 1024"},
      {"data beyond the stream window", [](Bytes& b) { put_stream(b, 0, Bytes(17, 'x'), false); },
       TransportCode::flow_control_error, "FLOW_CONTROL_ERROR: stream 0: 1 bytes beyond its window of 16"},
      {"data beyond the connection window",
       [](Bytes& b) {
         // Fills stream 0 exactly, which is allowed. The 9 bytes on stream 4 are within that
         // stream's own window, so just the shared window is exceeded, by 16 + 9 - 24 = 1.
         put_stream(b, 0, Bytes(16, 'x'), false);
         put_stream(b, 4, Bytes(9, 'x'), false);
       },
       TransportCode::flow_control_error, "FLOW_CONTROL_ERROR: 1 bytes beyond the connection window of 24"},
      {"a stream beyond the limit", [](Bytes& b) { put_stream(b, 8, {}, true); },
       TransportCode::stream_limit_error, "STREAM_LIMIT_ERROR: stream 8 beyond the limit of 2 streams"},
      {"a stream this side never opened", [](Bytes& b) { put_stop_sending(b, 1, 0); },
       TransportCode::stream_state_error, "STREAM_STATE_ERROR: frame on stream 1 that was never opened"},
      {"a unidirectional stream", [](Bytes& b) { put_stream(b, 2, {}, false); },
       TransportCode::stream_state_error, "STREAM_STATE_ERROR: frame on unidirectional stream 2"},
      {"data after the finish",
       [](Bytes& b) {
         put_stream(b, 0, {}, true);
         put_stream(b, 0, Bytes(1, 'x'), false);
       },
       TransportCode::stream_state_error, "STREAM_STATE_ERROR: data after the finish of stream 0"},
      {"end read of a stream not finished",
       [](Bytes& b) {
         // The stream has data but no finish, so the peer claims to have seen an end that doesn't
         // exist yet.
         put_stream(b, 0, Bytes(1, 'x'), false);
         put_stream_end_read(b, 0);
       },
       TransportCode::stream_state_error, "STREAM_STATE_ERROR: end of stream 0 read before it was finished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Victim v(small());
    Bytes in = settings_frame();
    c.frames(in);
    v.send(in);
    // The outer dereference of the slot gives its optional, the next one the error, hence **closed
    // below.
    auto closed = spawn(v.io, v.started.core->closed());
    ASSERT_TRUE(run_until(v.io, closed));
    const ConnectionError want{ConnectionError::Kind::transport_error, static_cast<uint64_t>(c.code),
                               c.reason};
    EXPECT_EQ(**closed, want);

    // The peer is told: SETTINGS, perhaps window updates, then the close.
    Bytes out = v.written();
    std::optional<Frame> close;
    // Walks whole frames to the very end of the output. A partial frame fails the assertion, which
    // also stops the loop from standing still on one that consumes nothing.
    for (size_t at = 0; at < out.size();) {
      Decoded d = decode(std::span(out).subspan(at));
      ASSERT_EQ(d.status, Decoded::Status::frame);
      if (d.frame.type == FrameType::close_transport) close = d.frame;
      at += d.consumed;
    }
    ASSERT_TRUE(close);
    EXPECT_EQ(close->value, static_cast<uint64_t>(c.code));
    EXPECT_EQ(close->reason, c.reason);
  }
}

// Each byte is sent alone and the context polled after it, so the decoder meets every possible
// cut, inside SETTINGS as well as inside the stream frame. restart() is needed each time, because
// poll() does nothing on a stopped context.
TEST(MuxRules, FramesArrivingByteByByteAreReassembled) {
  Victim v(small());
  Bytes in = settings_frame();
  put_stream(in, 0, testing_harness::bytes_of("hello"), true);
  auto accepted = spawn(v.io, v.started.connection->accept_bi());
  for (uint8_t b : in) {
    v.send({b});
    v.io.restart();
    v.io.poll();
  }
  ASSERT_TRUE(run_until(v.io, accepted));
  ASSERT_TRUE(**accepted);
  auto& recv = *(**accepted)->recv;
  std::array<uint8_t, 16> buf{};
  // The buffer holds 16 bytes but the stream ends after 5, so read_full() returns a count of 5
  // rather than failing, and only that many bytes are compared.
  auto got = spawn(v.io, recv.read_full(buf));
  ASSERT_TRUE(run_until(v.io, got));
  ASSERT_TRUE(**got);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), ***got), "hello");
  // The finish ends one stream and must not close the connection.
  EXPECT_FALSE(v.started.connection->close_reason());
}

TEST(MuxRules, AnEndWithoutACloseIsAFailureNotAClose) {
  Victim v(small());
  v.send(settings_frame());
  // Shuts just the sending direction: the connection reads an end of file with no close frame
  // before it. It must report a transport error with code 0, so callers can tell a lost peer from
  // one that closed on purpose.
  v.raw.shutdown(stream_protocol::socket::shutdown_send);
  auto closed = spawn(v.io, v.started.core->closed());
  ASSERT_TRUE(run_until(v.io, closed));
  EXPECT_EQ(**closed, (ConnectionError{ConnectionError::Kind::transport_error, 0,
                                       "the peer ended the connection without a close"}));
}

}  // namespace
}  // namespace rovuvirod::platform::transport::mux
