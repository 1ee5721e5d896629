// The store's in-process API: one awaitable call per command, on a
// StoreClient from Store::client(). Calls may be made from any executor.
//
// Single-reply calls fail with a StoreCallError: `rpc` when the command could
// not be delivered or its reply channel closed unanswered ("rpc error: ..."),
// `inner` when the store answered with its own error: shown plainly as
// "inner error: Error::Io", the store's error text being its cause.
// Stream calls hand back the receiving end of a bounded item channel; the
// command is sent when the call is awaited, and dropping the receiver stops
// the store's work for it.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "rovuvirod/blobstore/store.h"
#include "rovuvirod/common/async/channel.h"

namespace rovuvirod::blobstore {

struct StoreCommandSender;

// A clonable handle to the store's command channel.
class StoreClient {
 public:
  explicit StoreClient(std::unique_ptr<StoreCommandSender> s);
  StoreClient(const StoreClient& o);
  StoreClient& operator=(const StoreClient& o);
  StoreClient(StoreClient&&) noexcept;
  ~StoreClient();
  StoreCommandSender& sender() const { return *s_; }

 private:
  std::unique_ptr<StoreCommandSender> s_;
};

struct StoreCallError {
  enum class Kind : uint8_t { rpc, inner } kind = Kind::rpc;
  Error source;
  // The store's own error is one I/O variant whose message is its name.
  static constexpr std::string_view kStoreErrorMessage = "Error::Io";
  std::string message() const {
    return kind == Kind::rpc ? "rpc error: " + source.message
                             : "inner error: " + std::string(kStoreErrorMessage);
  }
};

template <class T>
using CallResult = std::expected<T, StoreCallError>;

namespace blobs {
asio::awaitable<CallResult<void>> delete_blobs(const StoreClient& c, std::vector<Hash> hashes, bool force);
asio::awaitable<common::async::Receiver<Result<Hash>>> list(const StoreClient& c);
// The path must be absolute: a relative one ends the stream with Failed
// "path must be absolute" (invalid input) and nothing is imported.
asio::awaitable<common::async::Receiver<ImportProgress>> add_file(const StoreClient& c,
                                                                  ImportPathRequest req);
asio::awaitable<common::async::Receiver<ImportProgress>> add_bytes(const StoreClient& c, ImportBytes req);
// The stream of bytes to import, and the progress of the import.
asio::awaitable<std::pair<common::async::Sender<ImportStreamUpdate>, common::async::Receiver<ImportProgress>>>
add_stream(const StoreClient& c, ImportByteStreamRequest req);
asio::awaitable<common::async::Receiver<ExportPathProgress>> export_to_path(const StoreClient& c,
                                                                            ExportPathRequest req);
asio::awaitable<common::async::Receiver<EncodedItem>> export_bao(const StoreClient& c, Hash hash,
                                                                 ChunkRanges ranges);
asio::awaitable<common::async::Receiver<RangeDataItem>> export_ranges(const StoreClient& c, Hash hash,
                                                                      ByteRanges ranges);
// The whole bytes of a complete blob, through export_bao of every chunk.
asio::awaitable<Result<Bytes>> get_bytes(const StoreClient& c, Hash hash);
// The first bitfield of the observe stream; the empty blob is answered here.
asio::awaitable<CallResult<Bitfield>> observe_first(const StoreClient& c, Hash hash);
asio::awaitable<common::async::Receiver<Bitfield>> observe(const StoreClient& c, Hash hash);
// Verified items go into the sender; the result comes once it is dropped.
struct BaoImport {
  common::async::Sender<BaoChunkItem> items;
  common::async::OneshotReceiver<Result<void>> result;
};
asio::awaitable<BaoImport> import_bao(const StoreClient& c, Hash hash, uint64_t size, size_t capacity);
asio::awaitable<CallResult<BlobStatus>> status(const StoreClient& c, Hash hash);
// (index, hash) of each hash-sequence leaf of an export, or an error item.
asio::awaitable<std::vector<Result<std::pair<uint64_t, Hash>>>> read_hash_seq(
    common::async::Receiver<EncodedItem> export_items);
asio::awaitable<CallResult<void>> sync_db(const StoreClient& c);
asio::awaitable<CallResult<void>> wait_idle(const StoreClient& c);
asio::awaitable<CallResult<void>> shutdown(const StoreClient& c);
asio::awaitable<CallResult<void>> clear_protected(const StoreClient& c);
// The batch's scope; dropping the sender ends the batch.
asio::awaitable<CallResult<std::pair<Scope, common::async::Sender<BatchUpdate>>>> batch(const StoreClient& c);
}  // namespace blobs

namespace tags {
asio::awaitable<CallResult<void>> set(const StoreClient& c, Tag name, HashAndFormat value);
asio::awaitable<CallResult<Tag>> create(const StoreClient& c, HashAndFormat value);
asio::awaitable<CallResult<void>> rename(const StoreClient& c, Tag from, Tag to);
asio::awaitable<CallResult<uint64_t>> delete_range(const StoreClient& c, std::optional<Tag> from,
                                                   std::optional<Tag> to);
asio::awaitable<CallResult<std::vector<Result<TagEntry>>>> list(const StoreClient& c, ListTagsRequest req);
asio::awaitable<CallResult<std::vector<HashAndFormat>>> list_temp_tags(const StoreClient& c);
asio::awaitable<CallResult<std::shared_ptr<TempTag>>> create_temp_tag(const StoreClient& c, Scope scope,
                                                                      HashAndFormat value);
}  // namespace tags

}  // namespace rovuvirod::blobstore
