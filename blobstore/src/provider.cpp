#include "rovuvirod/blobstore/provider.h"

#include <fmt/format.h>

#include "rovuvirod/common/log.h"

namespace rovuvirod::blobstore {

namespace {

constexpr std::string_view kLogTarget = "kelv_blobs::provider";

using platform::transport::SendStream;

template <class Variant>
std::unexpected<ExportBaoError> failed(Variant v) {
  return std::unexpected(ExportBaoError{std::move(v)});
}

}  // namespace

namespace provider {

asio::awaitable<std::expected<void, ExportBaoError>> write_items(async::Receiver<EncodedItem> items,
                                                                 SendStream& out, RequestCounters& counters) {
  while (auto item = co_await items.recv()) {
    if (auto* size = std::get_if<EncodedItem::Size>(&item->v)) {
      uint8_t le[8];
      for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(size->size >> (8 * i));
      if (auto w = co_await out.write_all(le); !w)
        co_return failed(ExportBaoError::ExportBaoIo{w.error().to_error()});
      counters.other_bytes_written += 8;
    } else if (auto* parent = std::get_if<EncodedItem::Parent>(&item->v)) {
      if (auto w = co_await out.write_all(parent->pair); !w) {
        co_return failed(ExportBaoError::ExportBaoInner{{EncodeError::Kind::parent_write, parent->node, {}}});
      }
      counters.other_bytes_written += 64;
    } else if (auto* leaf = std::get_if<EncodedItem::Leaf>(&item->v)) {
      if (auto w = co_await out.write_all(leaf->data.span()); !w) {
        co_return failed(
            ExportBaoError::ExportBaoInner{{EncodeError::Kind::leaf_write, leaf->offset / kChunkSize, {}}});
      }
      counters.payload_bytes_written += leaf->data.size();
    } else if (auto* err = std::get_if<EncodeError>(&item->v)) {
      co_return failed(ExportBaoError::ExportBaoInner{*err});
    } else {
      co_return std::expected<void, ExportBaoError>{};  // Done
    }
  }
  co_return failed(
      ExportBaoError::MpscRecv{{common::ErrorKind::unavailable, "export ended without its final item"}});
}

asio::awaitable<std::expected<void, ExportBaoError>> send_blob(const StoreClient& store, const Hash& hash,
                                                               const ChunkRanges& ranges, SendStream& out,
                                                               RequestCounters& counters) {
  auto items = co_await blobs::export_bao(store, hash, ranges);
  co_return co_await write_items(std::move(items), out, counters);
}

bool admits(const BlobRequest& request, const Hash& granted) {
  if (request.type != BlobRequest::Type::get) return false;
  const auto& get = std::get<GetRequest>(request.body);
  auto entries = get.ranges.entries();
  return get.hash == granted && entries.size() == 2 && entries[0].start == 0 && entries[1].start == 1 &&
         entries[1].ranges.empty();
}

}  // namespace provider

namespace origin {

asio::awaitable<void> serve_blob_stream(platform::transport::BiStream stream, ServeContext context) {
  auto permit = co_await context.permits->acquire();
  auto request = co_await stream::read_request(*stream.recv);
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
