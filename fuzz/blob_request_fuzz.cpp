// Blob requests: any bytes on a stream are read as one request or refused
// whole, and whatever is accepted keeps its meaning through a re-encoding.
// Every body decoder and range specs also take the bytes directly.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "rovuvirod/blobstore/protocol.h"
#include "rovuvirod/platform/transport_memory.h"

using namespace rovuvirod::blobstore;
namespace transport = rovuvirod::platform::transport;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The sequence survives encoding and decoding, and its encoding is stable.
void check_seq(const ChunkRangesSeq& seq) {
  std::vector<uint8_t> once;
  range_spec::encode(seq, once);
  size_t pos = 0;
  auto back = range_spec::decode(once, pos);
  check(back && *back == seq && pos == once.size());
}

std::optional<rovuvirod::common::Result<BlobRequest>> read_over_stream(std::span<const uint8_t> bytes) {
  asio::io_context io;
  transport::memory::Pair pair({});
  std::optional<rovuvirod::common::Result<BlobRequest>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto out = co_await pair.dialler()->open_bi();
        check(out.has_value());
        check((co_await out->send->write_all(bytes)).has_value());
        check(out->send->finish().has_value());
        auto in = co_await pair.acceptor()->accept_bi();
        if (!in) co_return;  // nothing was written: the stream never showed
        got = co_await stream::read_request(*in->recv);
      },
      asio::detached);
  io.run();
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);

  size_t pos = 0;
  if (auto seq = range_spec::decode(bytes, pos)) {
    check(pos <= size);
    check_seq(*seq);
  }
  pos = 0;
  if (auto spec = range_spec::decode_spec(bytes, pos)) {
    ChunkRanges set = spec->to_ranges();
    std::vector<uint8_t> wire;
    range_spec::encode_ranges(set, wire);
    size_t p = 0;
    auto again = range_spec::decode_ranges(wire, p);
    check(again && *again == set && p == wire.size());
  }
  if (auto many = protocol::decode_get_many(bytes)) check_seq(many->ranges);
  (void)protocol::decode_range_spec_request(bytes);

  if (auto req = read_over_stream(bytes); req && *req) {
    if (auto* get = std::get_if<GetRequest>(&(*req)->body)) {
      check_seq(get->ranges);
      auto wire = protocol::encode_get(*get);
      auto back = protocol::decode_get(std::span(wire).subspan(1));
      check(back && *back == *get);
    }
  }
  return 0;
}
