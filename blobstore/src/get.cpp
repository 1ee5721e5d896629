#include "rovuvirod/blobstore/get.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::blobstore {

namespace {

constexpr std::string_view kLogTarget = "kelv_blobs::get";

using common::ErrorKind;
using platform::transport::RecvStream;
using Fail = std::unexpected<GetError>;

GetError decode_error(stream::DecodeError::Kind kind, uint64_t at, common::Error source = {}) {
  return GetError{GetError::Decode{stream::DecodeError{kind, at, std::move(source)}}};
}

common::Error short_read() {
  return common::Error{ErrorKind::corrupt, "failed to fill whole buffer"};
}

// Bytes read from the stream at once at most, never past the section: as
// much as the provider writes in a few runs, so that a read takes what
// arrived since the last one in one wake-up.
constexpr size_t kReadBlock = size_t{1} << 20;
// Verified items handed on at once at most: about 512 KiB of leaves, one
// wake-up of the store and one write call per file there.
constexpr size_t kHandOffRun = 64;
// Verified items waiting for the store at most (about 2 MiB of leaves): the
// store writes in bursts, and verifying goes on meanwhile.
constexpr uint64_t kImportDepth = 256;

// Verified items on their way out: each one's progress, then the items.
struct HandOff {
  get::Sink sink;
  common::async::Sender<BaoChunkItem>& items;
  std::vector<GetProgressItem> progress;
  std::vector<BaoChunkItem> run;

  asio::awaitable<std::optional<GetError>> flush() {
    if (run.empty()) co_return std::nullopt;
    bool reported = co_await sink.progress.send_many(progress);
    if (!reported) {
      co_return GetError{GetError::LocalFailure{{ErrorKind::cancelled, "the progress receiver is gone"}}};
    }
    bool handed = co_await items.send_many(run);
    if (!handed)
      co_return GetError{GetError::ChannelSend{{ErrorKind::unavailable, "the import stream is closed"}}};
    co_return std::nullopt;
  }
};

// Reads and verifies the items of one section, reporting each and handing it
// to the import. The stream is read in blocks, and the leaves go on as slices
// of the block they arrived in; whatever was verified goes on before the next
// read waits and before a failure is returned.
asio::awaitable<common::Expected<void, GetError>> write_section(RecvStream& in, const Hash& hash,
                                                                uint64_t size, const ChunkRanges& ranges,
                                                                common::async::Sender<BaoChunkItem>& items,
                                                                get::Sink sink) {
  using K = stream::DecodeError::Kind;
  stream::Decoder decoder(hash, size, ranges);
  const uint64_t payload_base = sink.counters.payload_bytes_read;
  const uint64_t other_base = sink.counters.other_bytes_read - 8;  // the decoder counts the size too
  HandOff out{sink, items, {}, {}};
  ByteBuffer block;
  size_t start = 0, end = 0;  // read but not yet decoded: [start, end) of the block
  while (auto next = decoder.next_item()) {
    if (end - start < next->bytes) {
      auto handed = co_await out.flush();
      if (handed) co_return Fail(std::move(*handed));
      // The undecoded bytes and what the section still holds, up to a block.
      const uint64_t ahead = decoder.bytes_ahead(kReadBlock);
      const uint64_t unread = ahead - (end - start);
      // A fresh block once this one cannot take the item or a good read; the undecoded bytes move along.
      if (block.size() - start < next->bytes ||
          block.size() - end < std::min<uint64_t>(unread, kReadBlock / 4)) {
        auto fresh = ByteBuffer::recycled(std::min<uint64_t>(ahead, kReadBlock));
        if (end > start) std::memcpy(fresh.data(), block.data() + start, end - start);
        end -= start;
        start = 0;
        block = std::move(fresh);
      }
      auto n = co_await in.read(block.span(end, std::min<uint64_t>(block.size() - end, unread)));
      if (!n) co_return Fail(decode_error(K::read, 0, n.error().to_error()));
      if (*n == 0) {
        if (end > start) co_return Fail(decode_error(K::read, 0, short_read()));
        co_return Fail(next->is_parent ? decode_error(K::parent_not_found, next->node)
                                       : decode_error(K::leaf_not_found, next->start_chunk));
      }
      end += *n;
      continue;
    }
    // Every whole item the block holds, up to a hand-off, verified at once.
    const size_t before = out.run.size();
    uint64_t payload = decoder.payload_bytes_read();
    auto run = decoder.feed_run(block.share(start, end - start), kHandOffRun - before, out.run);
    start += run.consumed;
    for (size_t i = before; i < out.run.size(); ++i) {
      if (auto* leaf = std::get_if<EncodedItem::Leaf>(&out.run[i].v)) payload += leaf->data.size();
      out.progress.push_back({GetProgressItem::Progress{payload_base + payload}});
    }
    sink.counters.payload_bytes_read = payload_base + decoder.payload_bytes_read();
    sink.counters.other_bytes_read = other_base + decoder.other_bytes_read();
    if (run.error) {
      auto handed = co_await out.flush();
      if (handed) co_return Fail(std::move(*handed));
      co_return Fail(GetError{GetError::Decode{std::move(*run.error)}});
    }
    if (out.run.size() >= kHandOffRun) {
      auto handed = co_await out.flush();
      if (handed) co_return Fail(std::move(*handed));
    }
  }
  auto handed = co_await out.flush();
  if (handed) co_return Fail(std::move(*handed));
  co_return common::Expected<void, GetError>{};
}

GetError import_failed(std::string cause) {
  return GetError{
      GetError::LocalFailure{{ErrorKind::io, "error reading from import stream: " + std::move(cause)}}};
}

// The import's result, also kept in `taken`: a waiter that loses a race
// after it took the result must not lose it with itself.
asio::awaitable<std::optional<common::Status>> import_result(
    common::async::OneshotReceiver<common::Status>& result, std::optional<common::Status>& taken) {
  auto r = co_await result.recv();
  if (r) taken = *r;
  co_return r;
}

asio::awaitable<common::Expected<void, GetError>> get_all(platform::transport::Connection& connection,
                                                          const GetRequest& request, const StoreClient& store,
                                                          get::Sink sink) {
  auto bi = co_await connection.open_bi();
  if (!bi) {
    co_return Fail(GetError{GetError::LocalFailure{
        {ErrorKind::unavailable, "failed to open stream pair: " + bi.error().message()}}});
  }
  ROVU_LOG_TRACE(kLogTarget, "[get] Getting header");
  ROVU_LOG_DEBUG(kLogTarget, "[get] sending request");
  auto wire = protocol::encode_get(request);
  if (wire.size() > kMaxRequestSize) {
    co_return Fail(GetError{GetError::ConnectedNext{{ConnectedNextError::RequestTooBig{}}}});
  }
  auto wrote = co_await bi->send->write_all(wire);
  if (wrote) wrote = bi->send->finish();
  if (!wrote) co_return Fail(GetError{GetError::ConnectedNext{{ConnectedNextError::Write{wrote.error()}}}});
  sink.counters.other_bytes_written += wire.size();

  RecvStream& in = *bi->recv;
  auto walk = request.ranges.non_empty();
  auto next = walk.next();
  if (next && next->first == 0) {
    auto r = co_await get::read_blob_stream(in, request.hash, *next->second, store, sink);
    if (!r) co_return r;
    next = walk.next();
  }
  bool check_extra = true;
  if (next) {
    auto bytes = co_await blobs::get_bytes(store, request.hash);
    if (!bytes) co_return Fail(GetError{GetError::LocalFailure{std::move(bytes).error()}});
    auto seq = HashSeq::parse(std::move(*bytes));
    if (!seq) co_return Fail(GetError{GetError::BadRequest{std::move(seq).error()}});
    for (; next; next = walk.next()) {
      uint64_t index = next->first - 1;
      auto child = seq->get(index);
      if (!child) {
        check_extra = false;  // the sequence ends before the ranges do
        break;
      }
      ROVU_LOG_TRACE(kLogTarget, fmt::format("[get] getting child {} {}", index, child->fmt_short()));
      auto r = co_await get::read_blob_stream(in, *child, *next->second, store, sink);
      if (!r) co_return r;
    }
  }
  if (check_extra) {
    uint8_t extra = 0;
    auto n = co_await in.read(std::span(&extra, 1));
    if (!n) co_return Fail(GetError{GetError::AtClosingNext{{n.error().to_error()}}});
    if (*n != 0) ROVU_LOG_ERROR(kLogTarget, "[get] Unexpected extra data at the end of the stream");
  }
  co_return common::Expected<void, GetError>{};
}

asio::awaitable<void> run_get(std::shared_ptr<platform::transport::Connection> connection, GetRequest request,
                              StoreClient store, common::async::Sender<GetProgressItem> progress) {
  auto start = std::chrono::steady_clock::now();
  RequestCounters counters;
  auto result = co_await get_all(*connection, request, store, get::Sink{progress, counters});
  GetProgressItem last{GetProgressItem::Done{}};
  if (result) {
    Stats stats{counters, std::chrono::steady_clock::now() - start};
    ROVU_LOG_TRACE(kLogTarget, fmt::format("[get] get hash seq done payload={} other={} elapsed={}ns",
                                           counters.payload_bytes_read, counters.other_bytes_read,
                                           stats.elapsed.count()));
    last.v = GetProgressItem::Done{stats};
  } else {
    last.v = GetProgressItem::Error{std::move(result).error()};
  }
  (void)co_await progress.send(std::move(last));
}

}  // namespace

namespace get {

asio::awaitable<common::Expected<void, GetError>> read_blob_stream(RecvStream& in, const Hash& hash,
                                                                   const ChunkRanges& ranges,
                                                                   const StoreClient& store, Sink sink) {
  std::array<uint8_t, 8> header{};
  auto n = co_await in.read_full(header);
  if (!n)
    co_return Fail(GetError{GetError::AtBlobHeaderNext{{AtBlobHeaderNextError::Read{n.error().to_error()}}}});
  if (*n == 0) co_return Fail(GetError{GetError::AtBlobHeaderNext{{AtBlobHeaderNextError::NotFound{}}}});
  if (*n < header.size())
    co_return Fail(GetError{GetError::AtBlobHeaderNext{{AtBlobHeaderNextError::Read{short_read()}}}});
  sink.counters.other_bytes_read += 8;
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = (size << 8) | header[i];
  if (size == 0) {
    // Nothing follows the size of the empty blob, and nothing goes to the store.
    if (hash == empty_blob_hash()) co_return common::Expected<void, GetError>{};
    co_return Fail(decode_error(stream::DecodeError::Kind::leaf_hash_mismatch, 0));
  }
  size_t depth = static_cast<size_t>(std::min<uint64_t>(size / kGroupSize + 2, kImportDepth));
  ROVU_LOG_TRACE(kLogTarget, fmt::format("[get] get blob size={} depth={}", size, depth));
  auto import = co_await blobs::import_bao(store, hash, size, depth);

  using namespace asio::experimental::awaitable_operators;
  auto writer = write_section(in, hash, size, ranges, import.items, sink);
  std::optional<common::Status> taken;
  auto waiter = import_result(import.result, taken);
  auto first = co_await (std::move(writer) || std::move(waiter));
  if (first.index() == 1) {
    // The store ended the import while the section was still coming.
    auto& result = std::get<1>(first);
    co_return Fail(import_failed(result && !*result ? result->error().message : "the import ended early"));
  }
  if (auto& written = std::get<0>(first); !written) {
    // The store ended the import before the hand-off saw it: its reason (a
    // full disk, say) tells more than the closed channel.
    if (std::holds_alternative<GetError::ChannelSend>(written.error().v)) {
      if (!taken) {
        auto result = co_await import.result.recv();
        if (result) taken = std::move(*result);
      }
      if (taken && !*taken) co_return Fail(import_failed(taken->error().message));
    }
    co_return std::move(written);
  }
  import.items.reset();
  auto result = co_await import.result.recv();
  if (!result) co_return Fail(import_failed("the import ended without a result"));
  if (!*result) co_return Fail(import_failed(result->error().message));
  co_return common::Expected<void, GetError>{};
}

}  // namespace get

namespace remote {

GetProgress fetch_blob(std::shared_ptr<platform::transport::Connection> connection, GetRequest request,
                       StoreClient store) {
  auto [tx, rx] = common::async::channel<GetProgressItem>(kGetProgressCapacity);
  return GetProgress{std::move(rx),
                     run_get(std::move(connection), std::move(request), std::move(store), std::move(tx))};
}

}  // namespace remote
}  // namespace rovuvirod::blobstore
