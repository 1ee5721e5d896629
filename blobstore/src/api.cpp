/*
 * Turns store operations into commands sent over the client's channel and hands back what the
 * store answers. Operations with one answer go through `call`, which sends the command with a
 * oneshot sender inside it and awaits the reply; those with a flow of items go through `stream`,
 * which returns the receiving end as soon as the command is sent. Failures of the exchange have
 * kind rpc, errors the store answered with have kind inner. A streaming operation reports no
 * failed send, so its reader has to judge by the items whether the stream came to its proper end.
 */
#include "rovuvirod/blobstore/api.h"

#include "commands.h"
#include "io_error.h"
#include "log.h"

namespace rovuvirod::blobstore {

namespace {

// Also the room of the channels that carry updates towards the store, in `add_stream` and `batch`.
constexpr size_t kStreamCapacity = 32;
// An export's items waiting for its reader: room for two of its hand-offs
// (about 4 MiB of leaves), so that neither side waits on every run of the
// other.
constexpr size_t kExportCapacity = 512;

// A failure of the exchange itself, as opposed to an error the store answered with: a send that
// was not taken and a reply that never came both end up here.
StoreCallError rpc(std::string what) {
  return StoreCallError{StoreCallError::Kind::rpc, io::error(io::kOther, std::move(what))};
}

// Sends a one-reply command built by `make(reply_sender)` and awaits it.
template <class T, class Make>
asio::awaitable<CallResult<T>> call(const StoreClient& c, Make make) {
  auto tx_rx = common::async::oneshot<Result<T>>();
  auto tx = std::move(tx_rx.first);
  auto rx = std::move(tx_rx.second);
  // A sender of this coroutine's own, alive in its frame across the suspension below.
  auto sender = c.sender().tx;
  // The builders capture their caller's arguments by reference. Those live in the caller's
  // coroutine frame, which stays suspended until this call is over, so they may be moved out of
  // here. For the same reason `make` may run only once.
  StoreCommand command = make(std::move(tx));
  bool ok5 = co_await sender.send(std::move(command));
  if (!ok5) co_return std::unexpected(rpc("the store has stopped"));
  // Two layers come back: no value at all means that the reply sender was dropped, while a value
  // that holds an error is the store's own answer.
  auto r = co_await rx.recv();
  if (!r) co_return std::unexpected(rpc("the reply channel closed without an answer"));
  if (!*r) co_return std::unexpected(StoreCallError{StoreCallError::Kind::inner, r->error()});
  // A Result<void> has no value to move out, so it needs a branch of its own.
  if constexpr (std::is_void_v<T>) {
    co_return CallResult<void>{};
  } else {
    co_return std::move(**r);
  }
}

// Sends a streaming command; the stream just ends when the store is gone.
template <class Item, class Make>
asio::awaitable<common::async::Receiver<Item>> stream(const StoreClient& c, Make make,
                                                      size_t capacity = kStreamCapacity) {
  auto tx_rx = common::async::channel<Item>(capacity);
  auto tx = std::move(tx_rx.first);
  auto rx = std::move(tx_rx.second);
  auto sender = c.sender().tx;
  // From here on the command holds the only sender. When it cannot be delivered and is destroyed,
  // the receiver reads the end of the stream instead of waiting forever; a second copy of `tx`
  // kept here would break that.
  StoreCommand command = make(std::move(tx));
  (void)co_await sender.send(std::move(command));
  co_return std::move(rx);
}

}  // namespace

namespace blobs {

asio::awaitable<CallResult<void>> delete_blobs(const StoreClient& c, std::vector<Hash> hashes, bool force) {
  co_return co_await call<void>(c, [&](Reply<void> tx) {
    return StoreCommand{cmd::DeleteBlobs{BlobDeleteRequest{std::move(hashes), force}, std::move(tx)}};
  });
}

// Errors come as items among the hashes, since a streaming command has no separate reply to carry
// them.
asio::awaitable<common::async::Receiver<Result<Hash>>> list(const StoreClient& c) {
  co_return co_await stream<Result<Hash>>(c, [](Items<Result<Hash>> tx) {
    return StoreCommand{cmd::List{{}, std::move(tx)}};
  });
}

asio::awaitable<common::async::Receiver<ImportProgress>> add_file(const StoreClient& c,
                                                                  ImportPathRequest req) {
  // Logged before the request is moved into the command, after which its path would be gone.
  ROVU_LOG_TRACE(kStoreLog,
                 fmt::format("[api] ImportPathRequest {{ path: {}, mode: {}, format: {}, scope: {} }}",
                             req.path.string(), req.mode == PathImportMode::copy ? "Copy" : "TryReference",
                             format_name(req.format), scope_debug(req.scope)));
  co_return co_await stream<ImportProgress>(c, [&](Items<ImportProgress> tx) {
    return StoreCommand{cmd::ImportPath{std::move(req), std::move(tx)}};
  });
}

asio::awaitable<common::async::Receiver<ImportProgress>> add_bytes(const StoreClient& c, ImportBytes req) {
  co_return co_await stream<ImportProgress>(c, [&](Items<ImportProgress> tx) {
    return StoreCommand{cmd::ImportBytes{std::move(req), std::move(tx)}};
  });
}

// Two channels run in opposite directions: the caller feeds updates in through the returned sender
// and reads progress from the returned receiver. The receiving end of the updates travels inside
// the command.
asio::awaitable<std::pair<common::async::Sender<ImportStreamUpdate>, common::async::Receiver<ImportProgress>>>
add_stream(const StoreClient& c, ImportByteStreamRequest req) {
  auto utx_urx = common::async::channel<ImportStreamUpdate>(kStreamCapacity);
  auto utx = std::move(utx_urx.first);
  auto urx = std::move(utx_urx.second);
  auto rx = co_await stream<ImportProgress>(c, [&](Items<ImportProgress> tx) {
    return StoreCommand{cmd::ImportByteStream{req, std::move(tx), std::move(urx)}};
  });
  co_return std::make_pair(std::move(utx), std::move(rx));
}

asio::awaitable<common::async::Receiver<ExportPathProgress>> export_to_path(const StoreClient& c,
                                                                            ExportPathRequest req) {
  co_return co_await stream<ExportPathProgress>(c, [&](Items<ExportPathProgress> tx) {
    return StoreCommand{cmd::ExportPath{std::move(req), std::move(tx)}};
  });
}

// The stream closes with a Done item when the export is whole. One that stops without it was cut
// short, which is how `get_bytes` tells the two apart.
asio::awaitable<common::async::Receiver<EncodedItem>> export_bao(const StoreClient& c, Hash hash,
                                                                 ChunkRanges ranges) {
  ROVU_LOG_TRACE(kStoreLog, fmt::format("[api] ExportBaoRequest {{ hash: {}, ranges: {} }}", hash.debug(),
                                        ranges.to_string()));
  co_return co_await stream<EncodedItem>(
      c,
      [&](Items<EncodedItem> tx) {
        return StoreCommand{cmd::ExportBao{ExportBaoRequest{hash, std::move(ranges)}, std::move(tx)}};
      },
      kExportCapacity);
}

asio::awaitable<common::async::Receiver<RangeDataItem>> export_ranges(const StoreClient& c, Hash hash,
                                                                      ByteRanges ranges) {
  co_return co_await stream<RangeDataItem>(c, [&](Items<RangeDataItem> tx) {
    return StoreCommand{cmd::ExportRanges{ExportRangesRequest{hash, std::move(ranges)}, std::move(tx)}};
  });
}

// Holds the whole blob in memory. The leaves are joined in the order in which they arrive, without
// a look at their offsets, so this relies on the export sending them in ascending order; the
// tree's parents are passed over.
asio::awaitable<Result<Bytes>> get_bytes(const StoreClient& c, Hash hash) {
  auto all = ChunkRanges::all();
  auto rx = co_await export_bao(c, hash, std::move(all));
  std::vector<uint8_t> out;
  bool done = false;
  while (auto item = co_await rx.recv()) {
    if (auto* s = std::get_if<EncodedItem::Size>(&item->v)) out.reserve(s->size);
    if (auto* l = std::get_if<EncodedItem::Leaf>(&item->v))
      out.insert(out.end(), l->data.data(), l->data.data() + l->data.size());
    // One error item ends the read and the bytes gathered so far are dropped.
    if (auto* e = std::get_if<EncodeError>(&item->v))
      co_return std::unexpected(Error{e->io.kind, e->message()});
    if (std::holds_alternative<EncodedItem::Done>(item->v)) done = true;
  }
  // Covers an export that broke off as well as a command that never reached the store: bytes are
  // returned only after Done was seen.
  if (!done) co_return io::fail(io::kNotFound, "blob not found");
  co_return Bytes(std::move(out));
}

asio::awaitable<common::async::Receiver<Bitfield>> observe(const StoreClient& c, Hash hash) {
  co_return co_await stream<Bitfield>(c, [&](Items<Bitfield> tx) {
    return StoreCommand{cmd::Observe{ObserveRequest{hash}, std::move(tx)}};
  });
}

asio::awaitable<CallResult<Bitfield>> observe_first(const StoreClient& c, Hash hash) {
  // The empty blob is answered on the spot, without asking the store: size 0, everything present.
  if (hash == empty_blob_hash()) co_return Bitfield{0, ChunkRanges::all()};
  auto rx = co_await observe(c, hash);
  auto first = co_await rx.recv();
  // The observe stream carries bitfields and no errors, so an end before the first one can only be
  // reported as a failed exchange.
  if (!first) co_return std::unexpected(rpc("unexpected end of stream"));
  co_return std::move(*first);
}

// Returns before the import has happened. The caller sends the items through the first end and
// then awaits the single result on the second; `capacity` bounds the items under way.
asio::awaitable<BaoImport> import_bao(const StoreClient& c, Hash hash, uint64_t size, size_t capacity) {
  auto itx_irx = common::async::channel<BaoChunkItem>(capacity);
  auto itx = std::move(itx_irx.first);
  auto irx = std::move(itx_irx.second);
  auto rtx_rrx = common::async::oneshot<Result<void>>();
  auto rtx = std::move(rtx_rrx.first);
  auto rrx = std::move(rtx_rrx.second);
  auto sender = c.sender().tx;
  // Built by hand and not through `call`, because the reply must not be awaited here: the caller
  // gets the sender for the items only when this returns, and the answer depends on those items. A
  // failed send shows later, as a result that never arrives.
  StoreCommand command{cmd::ImportBao{ImportBaoRequest{hash, size}, std::move(rtx), std::move(irx)}};
  (void)co_await sender.send(std::move(command));
  co_return BaoImport{std::move(itx), std::move(rrx)};
}

asio::awaitable<CallResult<BlobStatus>> status(const StoreClient& c, Hash hash) {
  co_return co_await call<BlobStatus>(c, [&](Reply<BlobStatus> tx) {
    return StoreCommand{cmd::BlobStatus{BlobStatusRequest{hash}, std::move(tx)}};
  });
}

// Gives every hash of an exported hash sequence with its index in the sequence. Each leaf is
// parsed by itself, so a leaf has to hold whole 32-byte hashes.
asio::awaitable<std::vector<Result<std::pair<uint64_t, Hash>>>> read_hash_seq(
    common::async::Receiver<EncodedItem> rx) {
  std::vector<Result<std::pair<uint64_t, Hash>>> out;
  while (auto item = co_await rx.recv()) {
    if (auto* l = std::get_if<EncodedItem::Leaf>(&item->v)) {
      auto seq = HashSeq::parse(l->data);
      if (!seq) {
        // A leaf that does not parse adds one error to the list, and the leaves after it are still
        // read.
        out.push_back(std::unexpected(seq.error()));
        continue;
      }
      // The leaf's offset gives the index of its first hash: a leaf at byte 16384 starts at 16384
      // / 32 = 512, so its third hash has index 514.
      for (uint64_t i = 0; i < seq->size(); ++i)
        out.push_back(std::make_pair(l->offset / 32 + i, *seq->get(i)));
    } else if (auto* e = std::get_if<EncodeError>(&item->v)) {
      out.push_back(std::unexpected(Error{e->io.kind, e->message()}));
    }
  }
  co_return out;
}

asio::awaitable<CallResult<void>> sync_db(const StoreClient& c) {
  co_return co_await call<void>(c, [](Reply<void> tx) {
    return StoreCommand{cmd::SyncDb{{}, std::move(tx)}};
  });
}
asio::awaitable<CallResult<void>> wait_idle(const StoreClient& c) {
  co_return co_await call<void>(c, [](Reply<void> tx) {
    return StoreCommand{cmd::WaitIdle{{}, std::move(tx)}};
  });
}
asio::awaitable<CallResult<void>> shutdown(const StoreClient& c) {
  co_return co_await call<void>(c, [](Reply<void> tx) {
    return StoreCommand{cmd::Shutdown{{}, std::move(tx)}};
  });
}
asio::awaitable<CallResult<void>> clear_protected(const StoreClient& c) {
  co_return co_await call<void>(c, [](Reply<void> tx) {
    return StoreCommand{cmd::ClearProtected{{}, std::move(tx)}};
  });
}

// The reply is awaited first, since the caller needs the scope along with the sender. When the
// call fails the sender goes away with this frame, and the caller never holds half a batch.
asio::awaitable<CallResult<std::pair<Scope, common::async::Sender<BatchUpdate>>>> batch(
    const StoreClient& c) {
  auto utx_urx = common::async::channel<BatchUpdate>(kStreamCapacity);
  auto utx = std::move(utx_urx.first);
  auto urx = std::move(utx_urx.second);
  auto r = co_await call<Scope>(c, [&](Reply<Scope> tx) {
    return StoreCommand{cmd::Batch{{}, std::move(tx), std::move(urx)}};
  });
  if (!r) co_return std::unexpected(r.error());
  co_return std::make_pair(*r, std::move(utx));
}

}  // namespace blobs

namespace tags {

asio::awaitable<CallResult<void>> set(const StoreClient& c, Tag name, HashAndFormat value) {
  ROVU_LOG_TRACE(kStoreLog,
                 fmt::format("[api] SetTagRequest {{ name: {}, value: {} }}", name.debug(), value.debug()));
  co_return co_await call<void>(c, [&](Reply<void> tx) {
    return StoreCommand{cmd::SetTag{SetTagRequest{std::move(name), value}, std::move(tx)}};
  });
}
asio::awaitable<CallResult<Tag>> create(const StoreClient& c, HashAndFormat value) {
  co_return co_await call<Tag>(c, [&](Reply<Tag> tx) {
    return StoreCommand{cmd::CreateTag{CreateTagRequest{value}, std::move(tx)}};
  });
}
asio::awaitable<CallResult<void>> rename(const StoreClient& c, Tag from, Tag to) {
  co_return co_await call<void>(c, [&](Reply<void> tx) {
    return StoreCommand{cmd::RenameTag{RenameTagRequest{std::move(from), std::move(to)}, std::move(tx)}};
  });
}
// The bounds are passed on as they are, absent ones included; nothing here checks that `from` lies
// before `to`.
asio::awaitable<CallResult<uint64_t>> delete_range(const StoreClient& c, std::optional<Tag> from,
                                                   std::optional<Tag> to) {
  co_return co_await call<uint64_t>(c, [&](Reply<uint64_t> tx) {
    return StoreCommand{cmd::DeleteTags{DeleteTagsRequest{std::move(from), std::move(to)}, std::move(tx)}};
  });
}
// Errors have two levels: the outer one fails the whole listing, while the inner ones belong to
// single entries. A call that succeeded can thus still hold entries that did not.
asio::awaitable<CallResult<std::vector<Result<TagEntry>>>> list(const StoreClient& c, ListTagsRequest req) {
  co_return co_await call<std::vector<Result<TagEntry>>>(c, [&](Reply<std::vector<Result<TagEntry>>> tx) {
    return StoreCommand{cmd::ListTags{std::move(req), std::move(tx)}};
  });
}
asio::awaitable<CallResult<std::vector<HashAndFormat>>> list_temp_tags(const StoreClient& c) {
  co_return co_await call<std::vector<HashAndFormat>>(c, [](Reply<std::vector<HashAndFormat>> tx) {
    return StoreCommand{cmd::ListTempTags{{}, std::move(tx)}};
  });
}
asio::awaitable<CallResult<std::shared_ptr<TempTag>>> create_temp_tag(const StoreClient& c, Scope scope,
                                                                      HashAndFormat value) {
  co_return co_await call<std::shared_ptr<TempTag>>(c, [&](Reply<std::shared_ptr<TempTag>> tx) {
    return StoreCommand{cmd::CreateTempTag{CreateTempTagRequest{scope, value}, std::move(tx)}};
  });
}

}  // namespace tags

}  // namespace rovuvirod::blobstore
