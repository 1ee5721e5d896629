/*
 * Serves one blob per stream to a peer that was granted one hash. serve_blob_stream() takes a
 * permit, reads the request and checks it with admits(); a refused request resets the stream and
 * counts towards closing the connection. An admitted one goes through send_blob(), which opens an
 * export from the store, to write_items(), which writes the exported items in batches and keeps
 * the byte counters. The stream is finished on success and reset on failure.
 */
#include "rovuvirod/blobstore/provider.h"

#include <fmt/format.h>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::blobstore {

namespace {

constexpr std::string_view kLogTarget = "kelv_blobs::provider";

using platform::transport::SendStream;

// Export items taken from the store's stream and written at once: about
// 512 KiB of leaves, so that the reader is woken once for that much.
constexpr size_t kWriteRun = 64;

template <class Variant>
std::unexpected<ExportBaoError> failed(Variant v) {
  return std::unexpected(ExportBaoError{std::move(v)});
}

}  // namespace

namespace provider {

// Runs until a Done or an error item arrives. A channel that closes before either is itself a
// failure, so a cut-off export is not taken for a complete one.
asio::awaitable<common::Expected<void, ExportBaoError>> write_items(
    common::async::Receiver<EncodedItem> items, SendStream& out, RequestCounters& counters) {
  // Each run of items the store hands over goes out as one write of its pieces.
  std::vector<EncodedItem> run;
  // pieces[i] belongs to run[i]: each branch below adds exactly one piece per item. The counters
  // and the error report rely on this when they use one index for both.
  std::vector<std::span<const uint8_t>> pieces;
  std::vector<std::array<uint8_t, 8>> sizes;  // what the size pieces point into
  // The pieces point into this vector, so it must not reallocate while a run is built. clear()
  // keeps the capacity for the next run.
  sizes.reserve(kWriteRun);
  for (;;) {
    run.clear();
    bool more = co_await items.recv_many(run, kWriteRun);
    if (!more) break;
    pieces.clear();
    sizes.clear();
    size_t end = 0;  // items before the first Done or Error
    for (; end < run.size(); ++end) {
      const auto& v = run[end].v;
      if (auto* size = std::get_if<EncodedItem::Size>(&v)) {
        auto& le = sizes.emplace_back();
        // Little-endian: a size of 1025 goes out as 01 04 followed by six zero bytes.
        for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(size->size >> (8 * i));
        pieces.push_back(le);
      } else if (auto* parent = std::get_if<EncodedItem::Parent>(&v)) {
        pieces.push_back(parent->pair);
      } else if (auto* leaf = std::get_if<EncodedItem::Leaf>(&v)) {
        pieces.push_back(leaf->data.span());
      } else {
        break;
      }
    }
    size_t written = 0;
    auto w = co_await out.write_all_chunks(pieces, written);
    // Done before the failure check, so that pieces which went out ahead of a failed write are
    // counted too.
    for (size_t i = 0; i < written; ++i) {
      if (std::holds_alternative<EncodedItem::Leaf>(run[i].v)) {
        counters.payload_bytes_written += pieces[i].size();
      } else {
        counters.other_bytes_written += pieces[i].size();
      }
    }
    if (!w) {
      // The first piece not written. A parent is reported by its node and a leaf by its chunk
      // number; a size has neither, so it falls through to the transport's error.
      const auto& v = run[written].v;
      if (auto* parent = std::get_if<EncodedItem::Parent>(&v))
        co_return failed(ExportBaoError::ExportBaoInner{{EncodeError::Kind::parent_write, parent->node, {}}});
      if (auto* leaf = std::get_if<EncodedItem::Leaf>(&v)) {
        co_return failed(
            ExportBaoError::ExportBaoInner{{EncodeError::Kind::leaf_write, leaf->offset / kChunkSize, {}}});
      }
      co_return failed(ExportBaoError::ExportBaoIo{w.error().to_error()});
    }
    // The items ahead of the final one have been written by now, even when that final one is an
    // error.
    if (end < run.size()) {
      if (auto* err = std::get_if<EncodeError>(&run[end].v))
        co_return failed(ExportBaoError::ExportBaoInner{*err});
      co_return common::Expected<void, ExportBaoError>{};  // Done
    }
  }
  co_return failed(
      ExportBaoError::MpscRecv{{common::ErrorKind::unavailable, "export ended without its final item"}});
}

asio::awaitable<common::Expected<void, ExportBaoError>> send_blob(const StoreClient& store, const Hash& hash,
                                                                  const ChunkRanges& ranges, SendStream& out,
                                                                  RequestCounters& counters) {
  auto items = co_await blobs::export_bao(store, hash, ranges);
  co_return co_await write_items(std::move(items), out, counters);
}

// Accepts only a get of the granted hash whose ranges have the two entries that
// ChunkRangesSeq::root_only() builds: some set at offset 0, then an empty set from offset 1 on.
// The set at offset 0 may be partial or empty.
bool admits(const BlobRequest& request, const Hash& granted) {
  // Must come first: the body holds another type for other requests, and std::get would throw.
  if (request.type != BlobRequest::Type::get) return false;
  const auto& get = std::get<GetRequest>(request.body);
  auto entries = get.ranges.entries();
  return get.hash == granted && entries.size() == 2 && entries[0].start == 0 && entries[1].start == 1 &&
         entries[1].ranges.empty();
}

}  // namespace provider

namespace origin {

asio::awaitable<void> serve_blob_stream(platform::transport::BiStream stream, ServeContext context) {
  // Held until the coroutine ends, so it covers reading the request as well as sending the blob.
  auto permit = co_await context.permits->acquire();
  auto request = co_await stream::read_request(*stream.recv);
  // A request that cannot be read resets the stream but does not count as a refusal.
  if (!request) {
    stream.send->reset(kRequestFailedCode);
    co_return;
  }
  if (!provider::admits(*request, context.granted)) {
    stream.send->reset(kRequestRefusedCode);
    stream.recv->stop(kRequestRefusedCode);
    // The count before this refusal decides: the third closes, whatever the order of concurrent ones.
    if (context.refusals->fetch_add(1) >= 2)
      context.connection->close(kThreeStrikesCode, kThreeStrikesReason);
    co_return;
  }
  ROVU_LOG_DEBUG(kLogTarget,
                 fmt::format("[provider] get received request hash={}", context.granted.to_hex()));
  const auto& get = std::get<GetRequest>(request->body);
  RequestCounters counters;
  // The walk yields pointers into the request's own entries, so request must stay alive while the
  // blob is sent. If the root's set is empty, the walk yields nothing and the stream is finished
  // without data.
  auto walk = get.ranges.non_empty();
  // The admission rule leaves at most the root to send.
  if (auto next = walk.next()) {
    auto sent =
        co_await provider::send_blob(context.store, context.granted, *next->second, *stream.send, counters);
    if (!sent) {
      stream.send->reset(kRequestFailedCode);
      co_return;
    }
  }
  (void)stream.send->finish();
}

}  // namespace origin
}  // namespace rovuvirod::blobstore
