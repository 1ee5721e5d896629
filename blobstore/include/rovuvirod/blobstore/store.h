// The blob store: options, the request and progress records of its command
// set, tags and temporary tags, and the Store that owns the running store.
//
// This header carries no Asio: the awaitable calls on a StoreClient are in
// rovuvirod/blobstore/api.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "rovuvirod/blobstore/bitfield.h"
#include "rovuvirod/blobstore/bytes.h"
#include "rovuvirod/blobstore/hash.h"
#include "rovuvirod/blobstore/ranges.h"
#include "rovuvirod/blobstore/tree.h"
#include "rovuvirod/common/clock.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::blobstore {

using common::Error;
using common::ErrorKind;
using common::Result;
using common::Status;

// ---------------------------------------------------------------- options

// A batch takes its first command, then further ones while it is below its
// count and inside its window (measured on the store's clock from the moment
// its transaction is open); a window that has run out ends the batch even
// when a command is waiting, and that command starts the next one.
struct BatchOptions {
  size_t max_read_batch = 1;
  size_t max_write_batch = 1;
  std::chrono::nanoseconds max_read_duration = std::chrono::milliseconds(1);
  std::chrono::nanoseconds max_write_duration = std::chrono::milliseconds(1);
};

enum class ProtectDecision : uint8_t { proceed, abort };
// Called before each collection with the live set; may add hashes.
using ProtectCallback = std::function<ProtectDecision(std::vector<Hash>& live)>;

struct GcOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  ProtectCallback protect;
};

struct StoreOptions {
  std::filesystem::path data_dir;
  std::filesystem::path temp_dir;
  uint64_t inline_data_limit = 16384;
  uint64_t inline_outboard_limit = 16384;
  BatchOptions batch;
  // Time of batch windows and of auto tag names; the real clock when none.
  common::Clock* clock = nullptr;
  std::optional<GcOptions> gc;
  // Worker threads of the store's runtime.
  unsigned threads = 4;
  // Called once, from a thread of the store, when its metadata database
  // failed and could not be opened again: the store then serves no more.
  std::function<void(const std::string& why)> on_stopped;
};

// The service's options for a store directory: data/ and temp/ beneath it,
// 16 KiB inline limits, batches of one command within 1 ms, collection
// every 60 s.
StoreOptions store_options(const std::filesystem::path& store_dir);

// ---------------------------------------------------------------- tags

// A tag name: any bytes. Debug form Tag("name"), or Tag(hex) when not UTF-8.
struct Tag {
  std::string name;
  std::string debug() const;
  friend auto operator<=>(const Tag&, const Tag&) = default;
};

// A temp-tag scope number; 0 is Global.
using Scope = uint64_t;
inline constexpr Scope kGlobalScope = 0;
std::string scope_debug(Scope s);  // "Global" / "Scope(7)"

struct TagEntry {
  Tag name;
  HashAndFormat value;
  friend bool operator==(const TagEntry&, const TagEntry&) = default;
};

struct TempCounters {
  uint64_t raw = 0;
  uint64_t hash_seq = 0;
};

// One scope's protections; shared by the registry, a batch task, and weakly
// by every TempTag counted in it.
class TempTagScope {
 public:
  void count(const HashAndFormat& v);
  // Gives back one count; a value the scope does not count only warns.
  void release(const HashAndFormat& v);
  // (hash, Raw) before (hash, HashSeq) for every counted hash.
  void list(std::vector<HashAndFormat>& out) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<Hash, TempCounters, HashHasher> counters_;
};

// Keeps one HashAndFormat alive while it exists. Move-only; dropping it
// gives its count back unless the scope is gone or the tag was leaked.
class TempTag {
 public:
  TempTag() = default;
  TempTag(HashAndFormat value, std::weak_ptr<TempTagScope> scope) : value_(value), scope_(std::move(scope)) {}
  TempTag(TempTag&& o) noexcept : value_(o.value_), scope_(std::move(o.scope_)) { o.scope_.reset(); }
  TempTag& operator=(TempTag&& o) noexcept;
  TempTag(const TempTag&) = delete;
  ~TempTag() { release(); }

  const HashAndFormat& value() const { return value_; }
  const Hash& hash() const { return value_.hash; }
  // Detaches the drop handler: the count stays until the scope is cleared.
  void leak() { scope_.reset(); }

 private:
  void release();
  HashAndFormat value_;
  std::weak_ptr<TempTagScope> scope_;
};

// ---------------------------------------------------------------- items

enum class PathImportMode : uint8_t { copy = 0, try_reference = 1 };
enum class PathExportMode : uint8_t { copy = 0, try_reference = 1 };

struct ImportProgress {
  struct Copying {
    uint64_t offset;
  };
  struct SizeKnown {
    uint64_t size;
  };
  struct CopyComplete {};
  struct Hashing {
    uint64_t offset;
  };
  struct Finished {
    std::shared_ptr<TempTag> tag;
  };
  struct Failed {
    Error error;
  };
  std::variant<Copying, SizeKnown, CopyComplete, Hashing, Finished, Failed> v;
};

struct ExportPathProgress {
  struct Size {
    uint64_t size;
  };
  struct CopyProgress {
    uint64_t offset;
  };
  struct Done {};
  struct Failed {
    Error error;
  };
  std::variant<Size, CopyProgress, Done, Failed> v;
};

// Failures of the verified-stream exporter.
struct EncodeError {
  enum class Kind : uint8_t {
    parent_hash_mismatch,
    leaf_hash_mismatch,
    parent_write,
    leaf_write,
    size_mismatch,
    io
  };
  Kind kind = Kind::io;
  uint64_t node_or_chunk = 0;
  Error io;  // for Kind::io
  // "ParentHashMismatch(TreeNode(7))", "LeafHashMismatch(12)", ...
  std::string message() const;
  friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

// One item of a verified export (the items of a verified stream).
struct EncodedItem {
  struct Size {
    uint64_t size;
  };
  struct Parent {
    TreeNode node;
    std::array<uint8_t, 64> pair;  // left hash, right hash
  };
  struct Leaf {
    uint64_t offset;
    Bytes data;
  };
  struct Done {};
  std::variant<Size, Parent, Leaf, EncodeError, Done> v;
};

// What import_bao takes: verified parents and leaves.
struct BaoChunkItem {
  std::variant<EncodedItem::Parent, EncodedItem::Leaf> v;
};

struct RangeDataItem {
  struct Piece {
    uint64_t offset;
    Bytes data;
  };
  std::variant<Piece, Error> v;
};

struct BlobStatus {
  enum class Kind : uint8_t { not_found, partial, complete } kind = Kind::not_found;
  std::optional<uint64_t> size;
  friend bool operator==(const BlobStatus&, const BlobStatus&) = default;
};

// ---------------------------------------------------------------- requests

struct ListRequest {};
struct BatchRequest {};
struct BlobDeleteRequest {
  std::vector<Hash> hashes;
  bool force = false;
};
struct ImportBaoRequest {
  Hash hash;
  uint64_t size = 0;
};
struct ExportBaoRequest {
  Hash hash;
  ChunkRanges ranges;
};
struct ExportRangesRequest {
  Hash hash;
  ByteRanges ranges;
};
struct ObserveRequest {
  Hash hash;
};
struct BlobStatusRequest {
  Hash hash;
};
struct ImportBytes {
  Bytes data;
  BlobFormat format = BlobFormat::raw;
  Scope scope = kGlobalScope;
};
struct ImportByteStreamRequest {
  BlobFormat format = BlobFormat::raw;
  Scope scope = kGlobalScope;
};
struct ImportPathRequest {
  std::filesystem::path path;
  PathImportMode mode = PathImportMode::copy;
  BlobFormat format = BlobFormat::raw;
  Scope scope = kGlobalScope;
};
struct ExportPathRequest {
  Hash hash;
  PathExportMode mode = PathExportMode::copy;
  std::filesystem::path target;
};
struct ListTagsRequest {
  bool hash_seq = true;
  bool raw = true;
  std::optional<Tag> from;
  std::optional<Tag> to;
};
struct SetTagRequest {
  Tag name;
  HashAndFormat value;
};
struct DeleteTagsRequest {
  std::optional<Tag> from;
  std::optional<Tag> to;
};
struct RenameTagRequest {
  Tag from;
  Tag to;
};
struct CreateTagRequest {
  HashAndFormat value;
};
struct ListTempTagsRequest {};
struct CreateTempTagRequest {
  Scope scope = kGlobalScope;
  HashAndFormat value;
};
struct SyncDbRequest {};
struct WaitIdleRequest {};
struct ShutdownRequest {};
struct ClearProtectedRequest {};

enum class BatchUpdateKind : uint8_t { release, keep_alive };
struct BatchUpdate {
  BatchUpdateKind kind = BatchUpdateKind::keep_alive;
  HashAndFormat value;  // for release
};

// An item a byte-stream import reads: bytes, or the end.
struct ImportStreamUpdate {
  std::optional<Bytes> chunk;  // none: End
};

// ---------------------------------------------------------------- the store

class StoreClient;

// The running store: its runtime, actors and database. Opening creates the
// data and temp folders and blobs.db; destroying it drops its own client,
// closes the command channel, lets every entity persist and joins the
// runtime. Hand clones of client() to users; they must not outlive the Store.
class Store {
 public:
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& db_path, StoreOptions options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const StoreClient& client() const { return *client_; }
  // Why the metadata database stopped serving, once it did (every later
  // call that needs it fails), or that its file is no longer where the
  // store opened it (the store's folder was moved or removed).
  std::optional<std::string> metadata_failure() const;

  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<StoreClient> client_;
};

}  // namespace rovuvirod::blobstore
