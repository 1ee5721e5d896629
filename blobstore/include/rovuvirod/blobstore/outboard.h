// Outboards and verified streams.
//
// An outboard holds the 64-byte child-hash pairs of a blob's persisted tree
// nodes in pre-order. The exporter turns a stored blob and a chunk selection
// into the items of a verified stream, checking every parent and leaf against
// the root on the way out; the decoder checks every received item against
// the root before handing it on. Both are I/O-free: readers are positional
// callbacks, and the decoder is fed the bytes of the item it asks for.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rovuvirod/blobstore/bytes.h"
#include "rovuvirod/blobstore/hash.h"
#include "rovuvirod/blobstore/ranges.h"
#include "rovuvirod/blobstore/store.h"
#include "rovuvirod/blobstore/tree.h"
#include "rovuvirod/common/expected.h"

namespace rovuvirod::blobstore {

// Reads exactly out.size() bytes at `offset`; a short source fails with
// "failed to fill whole buffer".
class PositionalReader {
 public:
  virtual ~PositionalReader() = default;
  virtual Status read_exact_at(uint64_t offset, std::span<uint8_t> out) = 0;
  // The same bytes as a shared buffer. A reader that holds them already (in
  // memory, or read ahead in one larger read) hands out a slice, not a copy.
  virtual Result<Bytes> read_bytes_at(uint64_t offset, size_t len);
};

class MemReader final : public PositionalReader {
 public:
  explicit MemReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  Status read_exact_at(uint64_t offset, std::span<uint8_t> out) override;

 private:
  std::span<const uint8_t> bytes_;
};

namespace outboard {

struct InMemory {
  Hash root;
  std::vector<uint8_t> outboard;
};

// The root hash and pre-order outboard of bytes in memory.
InMemory create_in_memory(std::span<const uint8_t> data);

// One pass over a blob of `size` bytes: reads each group with `read`, writes
// each persisted pair with `write_pair` (position × 64), reports the start of
// each group to `progress`. Returns the root hash.
struct BuildIo {
  std::function<Status(uint64_t offset, std::span<uint8_t> out)> read;
  // When set, used instead of `read`: `len` bytes at `offset`, valid until
  // the next call (no copy into a group buffer).
  std::function<Result<std::span<const uint8_t>>(uint64_t offset, size_t len)> view;
  // When set, used instead of both for every leaf that is not the root: the
  // chaining value of the chunk group that starts at `start_chunk`, hashed
  // by the caller.
  std::function<Result<Hash>(uint64_t start_chunk)> leaf;
  std::function<Status(uint64_t position, std::span<const uint8_t, 64> pair)> write_pair;
  std::function<Status(uint64_t offset)> progress;
};
Result<Hash> build(uint64_t size, const BuildIo& io);

// The chunk ranges of `selection` whose data verify against the outboard and
// the root. Mismatches only leave ranges out; a read error ends the walk
// (what was found before it is kept).
struct ValidRanges {
  ChunkRanges ranges;
  std::optional<Error> error;
};
ValidRanges valid_ranges(uint64_t size, const Hash& root, PositionalReader& outboard, PositionalReader& data,
                         const ChunkRanges& selection);

// Encodes the selected part of one chunk group (at most 16 KiB) into parents
// and chunk leaves; returns the group's hash. The leaves share `bytes`.
Hash encode_selected(uint64_t start_chunk, const Bytes& bytes, bool is_root, const ChunkRanges& selection,
                     uint32_t min_level, std::vector<EncodedItem>& out);

}  // namespace outboard

// Whole chunk groups of a blob's data, asked for in increasing order, with
// the chaining values the source worked out as it read them: an exporter
// that takes its leaves from one compares values instead of hashing.
class GroupSource {
 public:
  struct Group {
    Bytes bytes;  // 16 KiB, the last group of the data possibly shorter
    Hash value;   // its non-root chaining value
  };
  virtual ~GroupSource() = default;
  virtual Result<Group> group(uint64_t group) = 0;
};

namespace stream {

// The items of a verified export: Size, parents and leaves in pre-order,
// then Done, or an EncodeError at the first failure.
class Exporter {
 public:
  // With `groups`, every whole leaf that is not the root comes from it
  // instead of `data`.
  Exporter(uint64_t size, Hash root, PositionalReader& outboard, PositionalReader& data,
           const ChunkRanges& selection, GroupSource* groups = nullptr);
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;
  // The next item; none after Done or an error.
  std::optional<EncodedItem> next();
  // Appends the next items to `out` until it holds at least `max` (a few
  // more may come along) or the final item is in; false once nothing more
  // follows. The same items as next() one by one, without a queue between.
  bool next_run(std::vector<EncodedItem>& out, size_t max);

 private:
  // Whole leaves checked together at most.
  static constexpr size_t kLeavesAtOnce = 16;
  // Appends the items of the walk up to kLeavesAtOnce whole leaves, and the
  // final item once the walk ends or an item fails.
  void fill(std::vector<EncodedItem>& out);
  uint64_t size_;
  PositionalReader& outboard_;
  PositionalReader& data_;
  GroupSource* groups_;
  PreOrderWalk walk_;
  std::vector<Hash> expected_;
  std::vector<EncodedItem> queued_;  // checked items that next() has not handed out, from taken_ on
  size_t taken_ = 0;
  bool started_ = false, done_ = false, empty_ = false;  // done_: the final item is out
  struct FillScratch;
  std::unique_ptr<FillScratch> scratch_;  // fill()'s room, kept from call to call
};

// The decoder's failures.
struct DecodeError {
  enum class Kind : uint8_t {
    chunk_not_found,
    parent_not_found,
    leaf_not_found,
    parent_hash_mismatch,
    leaf_hash_mismatch,
    read,
    write
  };
  Kind kind = Kind::read;
  uint64_t node_or_chunk = 0;
  Error source;  // read, write
  // "parent hash mismatch: TreeNode(7)", "leaf hash mismatch: 12", ...
  std::string message() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Verifies one blob's section of a verified stream, item by item. Construct
// after the 8-byte size; ask next_item() what to read, then feed() exactly
// that many bytes.
class Decoder {
 public:
  Decoder(Hash root, uint64_t size, const ChunkRanges& selection);

  struct Next {
    bool is_parent;
    uint64_t bytes;        // 64 for a parent
    TreeNode node;         // parent
    uint64_t start_chunk;  // leaf
  };
  // What the next item is; none once the section is complete.
  std::optional<Next> next_item();
  // The bytes of the whole items ahead, the next one first: at least
  // `at_least` of them unless the section ends sooner. A reader that reads
  // no more than this never reads past the section.
  uint64_t bytes_ahead(uint64_t at_least);
  // Verifies the bytes of the item next_item() announced. A leaf shares
  // `bytes`; the span form copies them.
  common::Expected<BaoChunkItem, DecodeError> feed(const Bytes& bytes);
  common::Expected<BaoChunkItem, DecodeError> feed(std::span<const uint8_t> bytes);
  // Verifies the whole items at the front of `bytes`, at most `max_items`,
  // as feed() would one after the other, and appends them to `out`; the
  // leaves share `bytes` and are hashed together. Stops at the first bad
  // item, with everything before it appended.
  struct Run {
    size_t consumed = 0;  // bytes of the appended items
    std::optional<DecodeError> error;
  };
  Run feed_run(const Bytes& bytes, size_t max_items, std::vector<BaoChunkItem>& out);

  uint64_t payload_bytes_read() const { return payload_; }
  uint64_t other_bytes_read() const { return other_; }

  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

 private:
  common::Expected<BaoChunkItem, DecodeError> feed_parent(std::span<const uint8_t> bytes);

  struct RunScratch;
  PreOrderWalk walk_;
  std::deque<TreeItem> ahead_;  // items taken from the walk, the next one first
  uint64_t ahead_bytes_ = 0;
  bool walk_done_ = false;
  std::vector<Hash> expected_;
  uint64_t payload_ = 0, other_ = 8;
  std::unique_ptr<RunScratch> scratch_;  // feed_run's room, kept from run to run
};

}  // namespace stream

}  // namespace rovuvirod::blobstore
