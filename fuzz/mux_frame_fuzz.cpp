// The multiplexer's frames: any bytes decode as frames that re-encode to the
// same frames, or are refused; then the same bytes, after a SETTINGS frame,
// drive a connection whose reader must end cleanly (a close with a code, or
// the end of the input) without a crash or a hang.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <cstdlib>

#include "mux.h"
#include "mux_frame.h"
#include "plain_link.h"

using namespace rovuvirod::platform::transport;
using asio::local::stream_protocol;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const mux::Frame& a, const mux::Frame& b) {
  return a.type == b.type && a.stream == b.stream && a.value == b.value && a.value2 == b.value2 &&
         a.value3 == b.value3 && std::equal(a.data.begin(), a.data.end(), b.data.begin(), b.data.end()) &&
         a.reason == b.reason;
}

// Accepts every stream the input opens and reads each to its end.
asio::awaitable<void> drain(std::shared_ptr<Connection> c) {
  for (;;) {
    auto s = co_await c->accept_bi();
    if (!s) co_return;
    uint8_t buf[64];
    for (;;) {
      auto n = co_await s->recv->read(buf);
      if (!n || *n == 0) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  for (size_t at = 0; at < in.size();) {
    mux::Decoded d = mux::decode(in.subspan(at));
    if (d.status != mux::Decoded::Status::frame) break;
    check(d.consumed > 0 && d.consumed <= in.size() - at);
    std::vector<uint8_t> again;
    mux::put_frame(again, d.frame);
    mux::Decoded back = mux::decode(again);
    check(back.status == mux::Decoded::Status::frame && back.consumed == again.size() &&
          same(back.frame, d.frame));
    at += d.consumed;
  }

  // The socket pair's buffer takes the whole input at once.
  if (size > (size_t{32} << 10)) return 0;
  asio::io_context io;
  stream_protocol::socket ours(io), raw(io);
  asio::local::connect_pair(ours, raw);
  mux::Settings settings;
  settings.stream_window = 64;
  settings.connection_window = 256;
  settings.max_concurrent_bi_streams = 4;
  auto started =
      mux::start(asio::make_strand(io.get_executor()), std::make_unique<mux::PlainLink>(std::move(ours)),
                 mux::Role::acceptor, settings, mux::Facts{}, {});
  asio::co_spawn(io, drain(started.connection), asio::detached);
  std::vector<uint8_t> bytes;
  mux::put_settings(bytes, 1024, 4096, 4);
  bytes.insert(bytes.end(), in.begin(), in.end());
  std::error_code ec;
  asio::write(raw, asio::buffer(bytes), ec);
  raw.shutdown(stream_protocol::socket::shutdown_send, ec);
  for (int i = 0; i < 10000 && io.poll() > 0; ++i) {
  }
  check(started.core->close_reason().has_value());
  started = {};
  raw.close(ec);
  io.restart();
  io.run();
  return 0;
}
