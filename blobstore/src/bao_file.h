// One blob's storage state, held in a watch cell so that observers and
// exports see every change: where its bytes and outboard live (nowhere, in
// memory, in files), whether it is partial or complete, and whether it is
// usable at all. Batches of verified items are applied under the cell's
// exclusive lock; readers take the shared lock per read.
#pragma once

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "context.h"
#include "file_io.h"
#include "prefetch.h"
#include "rovuvirod/blobstore/bitfield.h"
#include "rovuvirod/blobstore/outboard.h"
#include "rovuvirod/common/async/watch.h"

namespace rovuvirod::blobstore {

// A growable byte vector that records which byte ranges were written.
struct SparseMemFile {
  std::vector<uint8_t> data;
  ByteRanges written;
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes);
  Status copy_to_file(const StoreFile& f) const;
};

struct SizeMark {
  uint64_t offset = 0, size = 0;
  void record(uint64_t o, uint64_t s) {
    if (o >= offset) offset = o, size = s;
  }
};

struct PartialMemStorage {
  SparseMemFile data, outboard;
  Bitfield bitfield;
  SizeMark mark;
};

struct PartialFileSet {
  Bitfield bitfield;
  SharedFile data, outboard, sizes;
};

// Bytes in memory, or an open file with its size.
struct BytesOrFile {
  std::variant<Bytes, std::pair<SharedFile, uint64_t>> v;
  uint64_t size() const;
  Status read_exact_at(uint64_t offset, std::span<uint8_t> out) const;
};

struct CompleteData {
  BytesOrFile data, outboard;
};

struct BaoFileStorage {
  struct Initial {};
  struct Loading {};
  struct Absent {};
  struct Poisoned {};
  std::variant<Initial, Loading, Absent, PartialMemStorage, PartialFileSet, CompleteData, Poisoned> v;
};

using StorageCell = common::async::WatchCell<BaoFileStorage>;

// The blob's handle: its hash, storage cell and the store context.
struct BaoFileHandle {
  Hash hash;
  std::shared_ptr<StorageCell> cell;
  std::shared_ptr<StoreContext> ctx;
};

// What one sequential reader of a complete blob's file has read ahead: runs
// of reads that each begin where the last one ended are served from one
// positioned read, which doubles up to 1 MiB. The files of a complete blob
// never change, so what was read stays good; partial blobs are read afresh.
struct ReadAhead {
  Bytes bytes;  // the file's bytes from `start`
  uint64_t start = 0;
  uint64_t next = 0;  // where the last read ended
  size_t run = 0;     // bytes the last positioned read asked for
  // A long run's next blocks, read on a thread of their own.
  std::unique_ptr<Prefetch> prefetch;
};

namespace bao_file {

// Makes sure the state is loaded from the database (or the partial files).
asio::awaitable<void> load(const BaoFileHandle& h);
// Applies one batch of verified items with the incoming bitfield.
asio::awaitable<Status> write_batch(const BaoFileHandle& h, std::vector<BaoChunkItem> batch,
                                    Bitfield incoming);
// Applies batches one after the other, as write_batch would, under one hold
// of the lock: their file writes are joined and observers are woken once.
struct Batch {
  std::vector<BaoChunkItem> items;
  Bitfield incoming;
};
asio::awaitable<Status> write_batches(const BaoFileHandle& h, std::vector<Batch> batches);
Result<uint64_t> current_size(const BaoFileHandle& h);
// Fails for states without a bitfield (initial, loading, poisoned).
Result<Bitfield> bitfield_of(const BaoFileHandle& h);

Result<Bytes> read_bytes_at(const BaoFileHandle& h, uint64_t offset, uint64_t len,
                            ReadAhead* ahead = nullptr);
// A complete blob's data file and its size, when its data lies in a file:
// for a reader that goes through all of it on its own (the file of a
// complete blob never changes).
std::optional<std::pair<SharedFile, uint64_t>> complete_data_file(const BaoFileHandle& h);
Status read_outboard_at(const BaoFileHandle& h, uint64_t offset, std::span<uint8_t> out,
                        ReadAhead* ahead = nullptr);
// At the end of the handle's life: writes a partial blob's bitfield file.
void persist(const BaoFileHandle& h, std::string_view cause);
// A complete blob (`entry`, its database entry) whose stored bytes or
// outboard no longer hash to it: the store's own data file keeps the chunks
// that still verify, as a partial blob that a fetch can complete; bytes in
// the database, or a file of which nothing verifies, leave the store. Logs
// what became of it, once. A referenced file is the caller's to drop.
asio::awaitable<void> keep_what_verifies(const BaoFileHandle& h, const EntryState::Complete& entry);

// Readers over the cell for the exporter; each read takes the shared lock.
class DataReader final : public PositionalReader {
 public:
  explicit DataReader(const BaoFileHandle& h) : h_(h) {}
  Status read_exact_at(uint64_t offset, std::span<uint8_t> out) override;
  Result<Bytes> read_bytes_at(uint64_t offset, size_t len) override {
    return bao_file::read_bytes_at(h_, offset, len, &ahead_);
  }

 private:
  const BaoFileHandle& h_;
  ReadAhead ahead_;
};
class OutboardReader final : public PositionalReader {
 public:
  explicit OutboardReader(const BaoFileHandle& h) : h_(h) {}
  Status read_exact_at(uint64_t offset, std::span<uint8_t> out) override {
    return read_outboard_at(h_, offset, out, &ahead_);
  }

 private:
  const BaoFileHandle& h_;
  ReadAhead ahead_;
};

// Opens a complete blob's storage from its entry locations.
Result<CompleteData> open_complete(const StoreContext& ctx, const Hash& hash, const EntryState::Complete& c);

}  // namespace bao_file

}  // namespace rovuvirod::blobstore
