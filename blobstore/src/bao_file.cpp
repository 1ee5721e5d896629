/*
 * Keeps the stored state of one blob in a locked cell and moves it between absent, partial,
 * complete and poisoned. `load` settles the state from the database entry and has to come first,
 * since the other operations take the state as they find it. `write_batches` stores items, merges
 * their bitfield and passes entry changes to the database; a full bitfield turns the blob
 * complete. Reads pick bytes or files by the current state. `persist` saves a partial blob's
 * bitfield for the next `load`, and `keep_what_verifies` lowers a damaged complete blob to the
 * part that still checks.
 */
#include "bao_file.h"

#include <cstring>
#include <deque>

#include "log.h"
#include "tree_hash.h"

namespace rovuvirod::blobstore {

namespace {

// Null when the state holds another alternative. The pointer goes stale with the next assignment
// to the state.
template <class T>
T* as(BaoFileStorage& s) {
  return std::get_if<T>(&s.v);
}
template <class T>
const T* as(const BaoFileStorage& s) {
  return std::get_if<T>(&s.v);
}

// Meant for callers that have ruled out the partial and complete states, so what is left after the
// three tests counts as poisoned. Only an absent blob gives kNotFound, which lets a caller tell a
// missing blob from an unusable one.
Error state_error(const BaoFileStorage& s) {
  if (as<BaoFileStorage::Absent>(s)) return io::error(io::kNotFound, "not found");
  if (as<BaoFileStorage::Initial>(s)) return io::error(io::kOther, "initial");
  if (as<BaoFileStorage::Loading>(s)) return io::error(io::kOther, "loading");
  return io::error(io::kOther, "poisoned storage");
}

// A blob of 100000 bytes has 7 groups and so 6 hash pairs, 384 bytes. Up to 16384 bytes there is
// one group and the result is 0: such a blob has no outboard.
uint64_t raw_outboard_size(uint64_t size) {
  return tree::outboard_size(size);
}

// Lowest byte first on any machine; `read_size_slot` depends on this order.
void put_u64(uint8_t out[8], uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The sizes file has one 8-byte slot per group, holding the blob size that came with that group.
// The last whole slot is the one that counts: with a length of 20 it starts at 8 * 2 - 8 = 8, and
// the 4 bytes after it are ignored. An empty or unreadable file gives 0.
uint64_t read_size_slot(const StoreFile& sizes) {
  auto len = sizes.len();
  if (!len || *len < 8) return 0;
  uint8_t b[8];
  if (!sizes.read_exact_at(8 * (*len / 8) - 8, b)) return 0;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

// A leaf at offset 40000 lies in group 2, so its slot starts at byte 16.
Status write_size_slot(const StoreFile& sizes, uint64_t offset, uint64_t size) {
  uint8_t b[8];
  put_u64(b, size);
  return sizes.write_all_at((offset / kGroupSize) * 8, b);
}

// Largest read that read-ahead grows to by itself, and the block size of a prefetch.
constexpr size_t kReadAheadLimit = size_t{1} << 20;
// An outboard is read far more slowly than data (64 bytes per 16 KiB group
// that goes by): smaller reads, so that each pair is still in the cache when
// its turn comes.
constexpr size_t kOutboardReadAheadLimit = size_t{64} << 10;

Result<Bytes> read_fresh(const StoreFile& f, uint64_t offset, uint64_t len) {
  auto buf = ByteBuffer::recycled(len);
  ROVU_TRY(f.read_exact_at(offset, buf.span(0, len)));
  return buf.share(0, len);
}

// A sequential run whose reads have grown to this much, with at least
// kPrefetchRest still to go, goes on from a thread of its own.
constexpr uint64_t kPrefetchRest = uint64_t{4} << 20;
constexpr size_t kPrefetchDepth = 4;

// `size` is the file's length as the blob's entry records it.
Result<Bytes> read_ahead(const SharedFile& f, uint64_t size, uint64_t offset, uint64_t len, ReadAhead& ra,
                         size_t limit = kReadAheadLimit) {
  // `ra` holds the last block, from `start` to `end`, and in `next` the place where a sequential
  // reader would go on. A read is served from prefetched blocks first, then from the block in
  // hand, and only then from the file.
  uint64_t end = ra.start + ra.bytes.size();
  // The prefetched blocks follow on from the last one, as long as the reads
  // do; anything else ends the prefetch.
  while (ra.prefetch && offset >= end && offset - end < limit) {
    // Blocks are taken until the one that reaches `offset` is in hand. A failed, missing or
    // misplaced block is not reported: the read falls back to the file, where a lasting error
    // shows again.
    auto block = ra.prefetch->next();
    if (!block || !*block || (*block)->offset != end) {
      ra.prefetch.reset();
      break;
    }
    ra.bytes = std::move((*block)->bytes);
    ra.start = end;
    end = ra.start + ra.bytes.size();
  }
  // `offset <= end` is tested before the subtraction, which would wrap otherwise.
  if (offset >= ra.start && offset <= end && len <= end - offset) {
    ra.next = offset + len;
    return ra.bytes.slice(offset - ra.start, len);
  }
  // A jump ends up here, and so does a read that starts in the block in hand but runs past its
  // end.
  ra.prefetch.reset();
  uint64_t want = len;
  if (offset == ra.next && offset < size) {
    // The window doubles as long as the reads follow on from each other: after a file read of 16
    // KiB the next one takes 32 KiB, then 64 KiB, up to `limit` and not past the recorded size. A
    // read elsewhere fetches just `len` bytes.
    want = std::max<uint64_t>(len, std::min<uint64_t>({2 * ra.run, limit, size - offset}));
  }
  // A file shorter than its entry says fails only where a read needs bytes it lacks.
  auto buf = ByteBuffer::recycled(want);
  size_t got = ROVU_TRY(f->read_at(offset, buf.span(0, want)));
  if (got < len) return io::fail(io::kUnexpectedEof, "failed to fill whole buffer");
  ra.bytes = buf.share(0, got);
  ra.start = offset;
  ra.next = offset + len;
  ra.run = want;
  // The test is against the full 1 MiB and not against `limit`, so outboard reads, whose window
  // stops growing at 64 KiB, do not get to a prefetch that way. A short read starts none either,
  // as the file has ended early.
  if (want == kReadAheadLimit && got == want && size - (offset + got) >= kPrefetchRest)
    ra.prefetch = std::make_unique<Prefetch>(f, offset + got, size, kReadAheadLimit, kPrefetchDepth);
  return ra.bytes.slice(0, len);
}

// A stored part (a file, or bytes or a file) as a reader for the walks over
// the blob's tree that check it.
template <class Part>
class ReaderOf final : public PositionalReader {
 public:
  explicit ReaderOf(const Part& part) : part_(part) {}
  Status read_exact_at(uint64_t offset, std::span<uint8_t> out) override {
    return part_.read_exact_at(offset, out);
  }

 private:
  // Not owned: the part has to outlive the reader.
  const Part& part_;
};

struct OpenedFiles {
  SharedFile data, outboard, sizes;
};

// Missing files are created empty. Those already there keep their bytes, since truncate is not
// among the flags; `load_partial` and `keep_what_verifies` rely on that.
Result<OpenedFiles> open_partial_files(const StoreContext& ctx, const Hash& h) {
  const auto& dir = ctx.options.data_dir;
  int mode = StoreFile::read | StoreFile::write | StoreFile::create;
  auto d = ROVU_TRY(StoreFile::open(paths::data_path(dir, h), mode));
  auto o = ROVU_TRY(StoreFile::open(paths::outboard_path(dir, h), mode));
  auto s = ROVU_TRY(StoreFile::open(paths::sizes_path(dir, h), mode));
  return OpenedFiles{std::make_shared<StoreFile>(std::move(d)), std::make_shared<StoreFile>(std::move(o)),
                     std::make_shared<StoreFile>(std::move(s))};
}

// Moves a partial blob from memory to its files. On success `m` has given its bitfield away and
// must not be used for it again.
Result<PartialFileSet> persist_mem(const StoreContext& ctx, const Hash& h, PartialMemStorage& m) {
  // Done before the files are opened, so that a deletion still queued for this hash does not hit
  // files that are being written.
  ctx.delete_set->protect(h, {FilePart::data, FilePart::outboard, FilePart::sizes, FilePart::bitfield});
  auto f = ROVU_TRY(open_partial_files(ctx, h));
  ROVU_TRY(m.data.copy_to_file(*f.data));
  ROVU_TRY(m.outboard.copy_to_file(*f.outboard));
  // One slot is enough: `read_size_slot` looks at the last one only.
  ROVU_TRY(write_size_slot(*f.sizes, m.mark.offset, m.mark.size));
  // The entry that calls the blob partial goes to the database after this, from `write_batches`,
  // so what was in memory is on the disk before the entry speaks of it.
  ROVU_TRY(f.data->sync());
  ROVU_TRY(f.outboard->sync());
  ROVU_TRY(f.sizes->sync());
  return PartialFileSet{std::move(m.bitfield), std::move(f.data), std::move(f.outboard), std::move(f.sizes)};
}

// Writes to one file, adjacent pieces joined into one call.
class RunWriter {
 public:
  explicit RunWriter(const StoreFile& f) : f_(f) {}
  // Leaves of 16 KiB at 0 and at 16384 are kept and go out as one call at 0. A next one at 65536
  // does not follow on, so the first two are written and a new run starts. Only spans are kept:
  // the bytes must stay in place until the flush.
  Status add(uint64_t offset, std::span<const uint8_t> bytes) {
    if (pieces_.empty() || offset != end_) {
      ROVU_TRY(flush());
      start_ = end_ = offset;
    }
    pieces_.push_back(bytes);
    end_ += bytes.size();
    return {};
  }
  // Nothing flushes on destruction, so the owner has to call this at the end of the run.
  Status flush() {
    if (pieces_.empty()) return {};
    auto r = f_.write_all_at(start_, pieces_);
    // Dropped even when the write failed, so that a later flush does not repeat it.
    pieces_.clear();
    return r;
  }

 private:
  const StoreFile& f_;
  std::vector<std::span<const uint8_t>> pieces_;
  uint64_t start_ = 0, end_ = 0;
};

// The file writes of a run of batches. Leaves, size slots and parents of
// successive batches lie end to end in their files, so the run costs one
// call per file instead of three per batch. The pieces point into the
// batches' items, which outlive the writes.
class FileWrites {
 public:
  explicit FileWrites(const PartialFileSet& fs)
      : files_{fs.data, fs.sizes, fs.outboard}, data_(*fs.data), sizes_(*fs.sizes), outboard_(*fs.outboard) {}
  // The data file alone identifies the set, as the three files are opened and passed on together.
  bool targets(const PartialFileSet& fs) const { return files_[0] == fs.data; }

  Status add(uint64_t size, const std::vector<BaoChunkItem>& items) {
    for (const auto& item : items) {
      if (auto* leaf = std::get_if<EncodedItem::Leaf>(&item.v)) {
        ROVU_TRY(data_.add(leaf->offset, leaf->data.span()));
        auto& slot = slots_.emplace_back();  // a deque: earlier slots stay where they are
        put_u64(slot.data(), size);
        // The slots of neighbouring leaves touch as the leaves do: the leaf at 49152 gets bytes 24
        // to 31, the one at 65536 bytes 32 to 39, so both go out in one call.
        ROVU_TRY(sizes_.add((leaf->offset / kGroupSize) * 8, slot));
      } else {
        const auto& p = std::get<EncodedItem::Parent>(item.v);
        auto pos = tree::outboard_node_offset(size, kBlockLog, p.node);
        // Only parents above the groups have a place in the outboard; others are passed over.
        if (!pos) continue;
        ROVU_TRY(outboard_.add(*pos * 64, p.pair));
      }
    }
    return {};
  }
  // All three files are flushed before the first error is returned, so a failure in one does not
  // hold back what was queued for the others.
  Status flush() {
    auto d = data_.flush();
    auto s = sizes_.flush();
    auto o = outboard_.flush();
    ROVU_TRY(d);
    ROVU_TRY(s);
    return o;
  }

 private:
  // Keeps the files open for the writers, which hold bare references. The run can outlive the
  // state it was queued for, as when a later batch fails and its file set is destroyed.
  SharedFile files_[3];
  RunWriter data_, sizes_, outboard_;
  std::deque<std::array<uint8_t, 8>> slots_;
};

struct Completed {
  CompleteData data;
  EntryState entry;
};

// Data and outboard locations of a complete blob, and the entry recording them.
Completed complete_locations(BytesOrFile data, BytesOrFile outboard, uint64_t size, bool outboard_inline) {
  EntryState::Complete c;
  // The entry mirrors where the parts are: bytes in memory go into the entry itself, while a file
  // is recorded just by its size.
  if (auto* b = std::get_if<Bytes>(&data.v)) {
    c.data.v = DataLocation::Inline{*b};
  } else {
    c.data.v = DataLocation::Owned{size};
  }
  // Tested before `outboard_inline`, because a blob of one group has an outboard of 0 bytes and so
  // counts as inline too.
  if (raw_outboard_size(size) == 0) {
    c.outboard.v = OutboardLocation::NotNeeded{};
  } else if (outboard_inline) {
    // `outboard_inline` has to agree with `outboard`: std::get throws if that holds a file.
    c.outboard.v = OutboardLocation::Inline{std::get<Bytes>(outboard.v)};
  } else {
    c.outboard.v = OutboardLocation::Owned{};
  }
  return Completed{CompleteData{std::move(data), std::move(outboard)}, EntryState{std::move(c)}};
}

// Data and outboard are decided separately, each against its own limit, so a blob can have its
// data in a file and its outboard in the entry.
Result<Completed> complete_from_mem(const StoreContext& ctx, const Hash& h, PartialMemStorage& m,
                                    uint64_t size) {
  const auto& opt = ctx.options;
  BytesOrFile data, outboard;
  if (size <= opt.inline_data_limit) {
    std::vector<uint8_t> v(
        m.data.data.begin(),
        m.data.data.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(size, m.data.data.size())));
    // The buffer may be longer or shorter than the blob: the copy above cuts it to `size`, and
    // this fills a missing tail with zeros.
    v.resize(size);
    data.v = Bytes(std::move(v));
  } else {
    ctx.delete_set->protect(h, {FilePart::data});
    auto f = ROVU_TRY(StoreFile::open(paths::data_path(opt.data_dir, h),
                                      StoreFile::read | StoreFile::write | StoreFile::create));
    ROVU_TRY(m.data.copy_to_file(f));
    data.v = std::make_pair(std::make_shared<StoreFile>(std::move(f)), size);
  }
  uint64_t osize = raw_outboard_size(size);
  bool ob_inline = osize <= opt.inline_outboard_limit;
  if (!ob_inline) {
    ctx.delete_set->protect(h, {FilePart::outboard});
    auto f = ROVU_TRY(StoreFile::open(paths::outboard_path(opt.data_dir, h),
                                      StoreFile::read | StoreFile::write | StoreFile::create));
    ROVU_TRY(m.outboard.copy_to_file(f));
    outboard.v = std::make_pair(std::make_shared<StoreFile>(std::move(f)), osize);
  } else {
    std::vector<uint8_t> v(
        m.outboard.data.begin(),
        m.outboard.data.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(osize, m.outboard.data.size())));
    v.resize(osize);
    outboard.v = Bytes(std::move(v));
  }
  return complete_locations(std::move(data), std::move(outboard), size, ob_inline);
}

// A file shorter than `n` gives fewer bytes and no error, unlike `read_fresh`.
Result<Bytes> read_prefix(const StoreFile& f, uint64_t n) {
  std::vector<uint8_t> v(n);
  size_t got = ROVU_TRY(f.read_at(0, v));
  v.resize(got);
  return Bytes(std::move(v));
}

// Small parts are read back from the files, so writes still queued for them must be flushed first.
// Large parts keep the handles that are already open and nothing is copied.
Result<Completed> complete_from_files(const StoreContext& ctx, PartialFileSet& fs, uint64_t size) {
  const auto& opt = ctx.options;
  BytesOrFile data, outboard;
  if (size <= opt.inline_data_limit) {
    data.v = ROVU_TRY(read_prefix(*fs.data, size));
  } else {
    data.v = std::make_pair(fs.data, size);
  }
  uint64_t osize = raw_outboard_size(size);
  bool ob_inline = osize <= opt.inline_outboard_limit;
  if (ob_inline) {
    outboard.v = osize ? ROVU_TRY(read_prefix(*fs.outboard, osize)) : Bytes();
  } else {
    outboard.v = std::make_pair(fs.outboard, osize);
  }
  return complete_locations(std::move(data), std::move(outboard), size, ob_inline);
}

struct WriteResult {
  BaoFileStorage state;
  // Empty when the database entry stays as it is.
  std::optional<EntryState> update;
};

// Queues the items' writes to the files of `fs` with those of the run so far.
Status stage_writes(std::optional<FileWrites>& writes, const PartialFileSet& fs, uint64_t size,
                    const std::vector<BaoChunkItem>& items) {
  // One run serves one set of files. Writes for the earlier set go out before those for the new
  // one are queued.
  if (writes && !writes->targets(fs)) {
    ROVU_TRY(writes->flush());
    writes.reset();
  }
  if (!writes) writes.emplace(fs);
  return writes->add(size, items);
}

// A batch's new state. File writes are queued in `writes`, and issued before
// anything reads the files back.
Result<WriteResult> write_batch_state(const StoreContext& ctx, const Hash& h, BaoFileStorage state,
                                      const std::vector<BaoChunkItem>& items, const Bitfield& incoming,
                                      std::optional<FileWrites>& writes) {
  // A blob's first batch starts in memory. If it makes a small blob complete, the partial stage in
  // files is skipped; in the other cases `persist_mem` moves the blob to files before this
  // returns, so a state in memory does not outlast the call.
  if (as<BaoFileStorage::Absent>(state)) state.v = PartialMemStorage{};
  if (auto* m = as<PartialMemStorage>(state)) {
    // The highest byte a leaf reaches decides whether memory will do. The buffer grows up to that
    // byte: one 16 KiB leaf at 1 GiB would take more than 1 GiB.
    uint64_t end = 0;
    for (const auto& item : items) {
      if (auto* leaf = std::get_if<EncodedItem::Leaf>(&item.v)) {
        ROVU_CHECK(leaf->offset <= UINT64_MAX - leaf->data.size(), "u64 overflow for leaf end");
        end = std::max<uint64_t>(end, leaf->offset + leaf->data.size());
      }
    }
    if (end <= ctx.options.inline_data_limit) {
      for (const auto& item : items) {
        if (auto* leaf = std::get_if<EncodedItem::Leaf>(&item.v)) {
          // Remembers which slot and size `persist_mem` is to write should the blob go to files.
          m->mark.record(leaf->offset, incoming.size);
          ROVU_TRY(m->data.write_at(leaf->offset, leaf->data.span()));
        } else {
          const auto& p = std::get<EncodedItem::Parent>(item.v);
          auto pos = tree::outboard_node_offset(incoming.size, kBlockLog, p.node);
          if (!pos) continue;
          ROVU_CHECK(*pos <= UINT64_MAX / 64, "u64 overflow multiplying to hash pair offset");
          ROVU_TRY(m->outboard.write_at(*pos * 64, p.pair));
        }
      }
      // Merged after the writes have succeeded, as the bitfield must not claim chunks that are not
      // stored.
      m->bitfield.merge(incoming);
      if (m->bitfield.is_complete()) {
        auto c = ROVU_TRY(complete_from_mem(ctx, h, *m, m->bitfield.size));
        return WriteResult{BaoFileStorage{std::move(c.data)}, std::move(c.entry)};
      }
      auto fs = ROVU_TRY(persist_mem(ctx, h, *m));
      // Taken from `fs`, because the bitfield has moved there from `m`.
      auto size = fs.bitfield.known_size();
      return WriteResult{BaoFileStorage{std::move(fs)}, EntryState{EntryState::Partial{size}}};
    }
    // Writes out what memory held, nothing for a new blob, and the batch itself then goes straight
    // to the files without passing through the buffer.
    auto fs = ROVU_TRY(persist_mem(ctx, h, *m));
    ROVU_TRY(stage_writes(writes, fs, incoming.size, items));
    fs.bitfield.merge(incoming);
    if (fs.bitfield.is_complete()) {
      // `complete_from_files` may read the parts back, and the last leaves are still in the queue.
      ROVU_TRY(writes->flush());
      auto c = ROVU_TRY(complete_from_files(ctx, fs, fs.bitfield.size));
      return WriteResult{BaoFileStorage{std::move(c.data)}, std::move(c.entry)};
    }
    auto size = fs.bitfield.known_size();
    return WriteResult{BaoFileStorage{std::move(fs)}, EntryState{EntryState::Partial{size}}};
  }
  if (auto* fs = as<PartialFileSet>(state)) {
    ROVU_TRY(stage_writes(writes, *fs, incoming.size, items));
    // Here the bitfield runs ahead of the files, since the writes are only queued. That holds
    // because the lock stays taken until the flush, and `apply_batches` poisons the state when the
    // flush fails.
    auto change = fs->bitfield.merge(incoming);
    if (fs->bitfield.is_complete()) {
      ROVU_TRY(writes->flush());
      auto c = ROVU_TRY(complete_from_files(ctx, *fs, fs->bitfield.size));
      return WriteResult{BaoFileStorage{std::move(c.data)}, std::move(c.entry)};
    }
    std::optional<EntryState> update;
    // A partial entry records nothing but the validated size, so the database hears of a batch
    // only when that size first becomes known. Once it is, later batches cause no update until the
    // blob is complete.
    if (change.kind == BitfieldChange::Kind::state_changed && !change.old_state.validated_size &&
        change.new_state.validated_size) {
      update = EntryState{EntryState::Partial{change.new_state.validated_size}};
    }
    return WriteResult{std::move(state), std::move(update)};
  }
  // A complete blob comes out here: it has its bytes already, so the batch is dropped and still
  // counts as applied.
  return WriteResult{std::move(state), std::nullopt};
}

// The batches applied in order under one hold of the lock; their file
// writes go out together at the end. A failure leaves the storage poisoned.
struct Applied {
  // In batch order. `write_batches` sends them after the lock is released, since sending suspends.
  std::vector<EntryState> updates;
  size_t count = 0;  // batches applied before a failure
  bool failed = false;
};

Applied apply_batches(const BaoFileHandle& h, const std::vector<bao_file::Batch>& batches) {
  Applied out;
  // Held over the whole run and its final flush, so that no reader sees a bitfield whose bytes are
  // still queued.
  auto lock = h.cell->lock_exclusive();
  auto& s = h.cell->value_unlocked();
  std::optional<FileWrites> writes;
  for (const auto& batch : batches) {
    ROVU_LOG_TRACE(kStoreLog, fmt::format("[fs] write_batch bitfield={} batch={}", batch.incoming.debug(),
                                          batch.items.size()));
    // Poisoned stands in while the old state is being worked on. Leaving early, by an error or an
    // exception, thus leaves a state that refuses use and not one with its contents moved away.
    BaoFileStorage old = std::exchange(s, BaoFileStorage{BaoFileStorage::Poisoned{}});
    auto r = write_batch_state(*h.ctx, h.hash, std::move(old), batch.items, batch.incoming, writes);
    if (!r) {
      ROVU_LOG_WARN(kStoreLog,
                    fmt::format("[fs] write batch failed for {}: {}", h.hash.fmt_short(), r.error().message));
      out.failed = true;
      break;
    }
    s = std::move(r->state);
    if (r->update) out.updates.push_back(std::move(*r->update));
    ++out.count;
  }
  // What earlier batches verified is written even when a later one failed.
  if (writes) {
    if (auto w = writes->flush(); !w && !out.failed) {
      ROVU_LOG_WARN(kStoreLog,
                    fmt::format("[fs] write batch failed for {}: {}", h.hash.fmt_short(), w.error().message));
      s = BaoFileStorage{BaoFileStorage::Poisoned{}};
      return Applied{{}, 0, true};  // none of the run's bytes may be taken as written
    }
  }
  return out;
}

// The bitfield file of a partial blob: the hash of the serialized bitfield,
// then the bitfield, written once its files are on the disk.
Status write_bitfield_file(const StoreContext& ctx, const Hash& hash, const PartialFileSet& fs) {
  // The bitfield vouches for data, pairs and size, so these have to be on the disk before it is;
  // otherwise a crash could leave it claiming bytes that were lost.
  ROVU_TRY(fs.data->sync());
  ROVU_TRY(fs.outboard->sync());
  ROVU_TRY(fs.sizes->sync());
  // The first 32 bytes are kept free for the hash, which is filled in once the body behind them is
  // complete.
  std::vector<uint8_t> buf(32);
  buf.reserve(160);
  auto body = fs.bitfield.serialize();
  buf.insert(buf.end(), body.begin(), body.end());
  Hash hh = tree_hash::hash(std::span(buf).subspan(32));
  std::copy(hh.bytes.begin(), hh.bytes.end(), buf.begin());
  // Truncated, because the tail of a longer old bitfield would be read as part of the body and
  // spoil the hash.
  auto f = ROVU_TRY(StoreFile::open(paths::bitfield_path(ctx.options.data_dir, hash),
                                    StoreFile::write | StoreFile::create | StoreFile::truncate));
  ROVU_TRY(f.write_all_at(0, buf));
  return f.sync();
}

// Opening a partial blob: its files, and its bitfield from the bitfield file
// or, when that cannot be trusted, rebuilt from the data and the outboard.
// GCC 12 takes the coroutine frame's own operator delete for a mismatch here
// once the frame's lifetime is inlined into the caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<BaoFileStorage> load_partial(const BaoFileHandle& h) {
  const StoreContext& ctx = *h.ctx;
  auto files = open_partial_files(ctx, h.hash);
  if (!files) co_return BaoFileStorage{BaoFileStorage::Poisoned{}};
  auto bpath = paths::bitfield_path(ctx.options.data_dir, h.hash);
  auto read_bitfield = [&]() -> Result<Bitfield> {
    // Opened without create, so a missing file is an error and leads to the rebuild. Write access
    // is needed to empty it.
    auto f = ROVU_TRY(StoreFile::open(bpath, StoreFile::read | StoreFile::write));
    uint64_t len = ROVU_TRY(f.len());
    std::vector<uint8_t> bytes(len);
    ROVU_TRY(f.read_exact_at(0, bytes));
    // The dirty mark: empty until the next persist.
    ROVU_TRY(f.set_len(0));
    // The empty file has to be on the disk before the blob is used again. After a crash the next
    // load then rebuilds, and does not believe a bitfield that later writes have outdated.
    ROVU_TRY(f.sync());
    if (bytes.empty()) return io::fail(io::kInvalidData, "File marked dirty");
    if (bytes.size() < 32) return io::fail(io::kInvalidData, "File too short");
    Hash stored = Hash::from_span(std::span(bytes).first(32));
    if (tree_hash::hash(std::span(bytes).subspan(32)) != stored)
      return io::fail(io::kInvalidData, "Hash mismatch");
    return Bitfield::parse(std::span(bytes).subspan(32));
  };
  auto bf = read_bitfield();
  if (!bf) {
    ROVU_LOG_TRACE(kStoreLog, fmt::format("[bao_file] failed to read bitfield for {} at {}: {}",
                                          h.hash.to_hex(), bpath.string(), bf.error().message));
    ROVU_LOG_TRACE(kStoreLog, fmt::format("[bao_file] reconstructing bitfield from outboard"));
    // The rebuild reads data and outboard and checks them against the root hash, so it takes far
    // longer than reading a bitfield. The size comes from the last slot, as the bitfield that held
    // it is gone.
    uint64_t size = read_size_slot(*files->sizes);
    ReaderOf<StoreFile> ob(*files->outboard), data(*files->data);
    auto valid = outboard::valid_ranges(size, h.hash, ob, data, ChunkRanges::all());
    ROVU_LOG_INFO(kStoreLog, fmt::format("[bao_file] reconstructed range is {}", valid.ranges.to_string()));
    bf = Bitfield::from_ranges(std::move(valid.ranges), size);
  }
  PartialFileSet fs{std::move(*bf), files->data, files->outboard, files->sizes};
  // The files can be whole while the entry still says partial, for instance when the process
  // stopped between the last write and the entry's update.
  if (fs.bitfield.is_complete()) {
    auto c = complete_from_files(ctx, fs, fs.bitfield.size);
    if (!c) co_return BaoFileStorage{BaoFileStorage::Poisoned{}};
    ROVU_LOG_DEBUG(kStoreLog, fmt::format("[bao_file] File was reconstructed as complete"));
    // The complete state is handed out only once the database has the new entry, so that the two
    // do not disagree.
    auto ok2 = co_await ctx.db.set(h.hash, std::move(c->entry));
    if (!ok2) co_return BaoFileStorage{BaoFileStorage::Poisoned{}};
    co_return BaoFileStorage{std::move(c->data)};
  }
  co_return BaoFileStorage{std::move(fs)};
}
#pragma GCC diagnostic pop

}  // namespace

// A gap before `offset` is filled with zeros, and `written` tells real bytes from filler: 4 bytes
// written at 10 into an empty file make it 14 long, with only 10 to 14 recorded.
Status SparseMemFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (offset > UINT64_MAX - bytes.size()) return io::fail(io::kInvalidInput, "write past the end of u64");
  uint64_t end = offset + bytes.size();
  if (data.size() < end) data.resize(end);
  // An empty span may hold a null pointer, which memcpy must not be given.
  if (!bytes.empty()) std::memcpy(data.data() + offset, bytes.data(), bytes.size());
  written.add(offset, end);
  return {};
}

// Writes only what was written before, so gaps stay untouched in the file. Boundaries come as
// start and end in turn, and a last one without a partner runs to the end of the buffer: 0, 100,
// 300 with 500 bytes gives 0 to 100 and 300 to 500.
Status SparseMemFile::copy_to_file(const StoreFile& f) const {
  auto b = written.boundaries();
  for (size_t i = 0; i < b.size(); i += 2) {
    uint64_t start = b[i];
    uint64_t end = i + 1 < b.size() ? b[i + 1] : data.size();
    ROVU_CHECK(end <= data.size(), "written range beyond the buffer");
    ROVU_TRY(f.write_all_at(start, std::span(data).subspan(start, end - start)));
  }
  return {};
}

uint64_t BytesOrFile::size() const {
  if (auto* b = std::get_if<Bytes>(&v)) return b->size();
  // The recorded size, which need not be the file's present length.
  return std::get<1>(v).second;
}

Status BytesOrFile::read_exact_at(uint64_t offset, std::span<uint8_t> out) const {
  if (auto* b = std::get_if<Bytes>(&v)) return MemReader(b->span()).read_exact_at(offset, out);
  return std::get<1>(v).first->read_exact_at(offset, out);
}

namespace bao_file {

// Opens for reading only. A missing file fails here; one that is too short shows up at a later
// read.
Result<CompleteData> open_complete(const StoreContext& ctx, const Hash& hash, const EntryState::Complete& c) {
  CompleteData out;
  if (auto* in = std::get_if<DataLocation::Inline>(&c.data.v)) {
    out.data.v = in->data;
  } else if (auto* o = std::get_if<DataLocation::Owned>(&c.data.v)) {
    auto f = ROVU_TRY(StoreFile::open(paths::data_path(ctx.options.data_dir, hash), StoreFile::read));
    out.data.v = std::make_pair(std::make_shared<StoreFile>(std::move(f)), o->size);
  } else {
    const auto& x = std::get<DataLocation::External>(c.data.v);
    // Of several external paths only the first is tried.
    if (x.paths.empty()) return io::fail(io::kOther, "no external data path");
    auto f = ROVU_TRY(StoreFile::open(x.paths.front(), StoreFile::read));
    out.data.v = std::make_pair(std::make_shared<StoreFile>(std::move(f)), x.size);
  }
  // The length of a stored outboard is not recorded but derived from the data's size, so the data
  // has to be settled first.
  uint64_t size = out.data.size();
  if (auto* in = std::get_if<OutboardLocation::Inline>(&c.outboard.v)) {
    out.outboard.v = in->data;
  } else if (std::holds_alternative<OutboardLocation::Owned>(c.outboard.v)) {
    auto f = ROVU_TRY(StoreFile::open(paths::outboard_path(ctx.options.data_dir, hash), StoreFile::read));
    out.outboard.v = std::make_pair(std::make_shared<StoreFile>(std::move(f)), raw_outboard_size(size));
  } else {
    out.outboard.v = Bytes();
  }
  return out;
}

// The first caller turns Initial into Loading and does the work. Those that come while it runs
// wait for the outcome, and a state settled already returns at once.
asio::awaitable<void> load(const BaoFileHandle& h) {
  bool mine = false;
  {
    // The lock sits in a block of its own, so that it is released before anything suspends.
    auto lock = h.cell->lock_exclusive();
    auto& s = h.cell->value_unlocked();
    if (as<BaoFileStorage::Initial>(s)) {
      s.v = BaoFileStorage::Loading{};
      mine = true;
    } else if (!as<BaoFileStorage::Loading>(s)) {
      co_return;
    }
  }
  if (!mine) {
    h.cell->notify();
    for (;;) {
      // The version is taken before the state is looked at. A change between the two then ends the
      // wait at once; the other way round it would be missed.
      uint64_t seen = h.cell->version();
      bool loading =
          h.cell->read([](const BaoFileStorage& s) { return as<BaoFileStorage::Loading>(s) != nullptr; });
      if (!loading) co_return;
      bool ok3 = co_await h.cell->changed(seen);
      if (!ok3) co_return;
    }
  }
  h.cell->notify();
  // A load that is abandoned hands the state back, so waiters never hang.
  struct Reset {
    const BaoFileHandle& h;
    bool armed = true;
    // Runs also when the coroutine is destroyed at one of the suspensions below or left by an
    // exception. The state is touched only if it is still Loading.
    ~Reset() {
      if (!armed) return;
      h.cell->modify([](BaoFileStorage& s) {
        if (as<BaoFileStorage::Loading>(s)) s.v = BaoFileStorage::Initial{};
      });
    }
  } reset{h};
  BaoFileStorage next;
  if (h.hash == empty_blob_hash()) {
    next.v = CompleteData{BytesOrFile{Bytes()}, BytesOrFile{Bytes()}};
  } else {
    auto entry = co_await h.ctx->db.get(h.hash);
    if (!entry) {
      // A failed lookup must not pass for a missing blob: Absent accepts writes and would start
      // the blob anew, while an entry may well exist.
      next.v = BaoFileStorage::Poisoned{};
    } else if (!*entry) {
      next.v = BaoFileStorage::Absent{};
    } else if (auto* c = std::get_if<EntryState::Complete>(&(*entry)->v)) {
      auto opened = open_complete(*h.ctx, h.hash, *c);
      if (opened) {
        next.v = std::move(*opened);
      } else {
        next.v = BaoFileStorage::Poisoned{};
      }
    } else {
      next = co_await load_partial(h);
    }
  }
  reset.armed = false;
  h.cell->modify([&](BaoFileStorage& s) { s = std::move(next); });
}

// Not a coroutine itself: it passes on the awaitable of `write_batches`, which owns the batches
// but only refers to `h`. The handle has to live until that has run.
asio::awaitable<Status> write_batch(const BaoFileHandle& h, std::vector<BaoChunkItem> batch,
                                    Bitfield incoming) {
  std::vector<Batch> one;
  one.push_back({std::move(batch), std::move(incoming)});
  return write_batches(h, std::move(one));
}

asio::awaitable<Status> write_batches(const BaoFileHandle& h, std::vector<Batch> batches) {
  // Runs without a suspension, file writes included. The state is changed through
  // `value_unlocked`, which is why the cell is notified separately below.
  Applied applied = apply_batches(h, batches);
  // The batches before a failure count as they would have one by one.
  if (applied.count > 0) h.cell->notify();
  for (auto& update : applied.updates) {
    auto ok4 = co_await h.ctx->db.update(h.hash, std::move(update), false);
    // After a failed batch the remaining updates are still tried and the batch's failure is what
    // gets reported. Otherwise the first update that fails ends the call, though the bytes are
    // stored by then.
    if (!ok4 && !applied.failed) co_return io::fail(io::kOther, "send update");
  }
  if (applied.failed) co_return io::fail(io::kOther, "write batch failed");
  co_return Status{};
}

// For a partial blob in files this is the size in the last slot, 0 if none was written, and not
// the bitfield's. An absent blob is an error here, unlike in `bitfield_of`.
Result<uint64_t> current_size(const BaoFileHandle& h) {
  return h.cell->read([](const BaoFileStorage& s) -> Result<uint64_t> {
    if (auto* m = as<PartialMemStorage>(s)) return m->bitfield.size;
    if (auto* f = as<PartialFileSet>(s)) return read_size_slot(*f->sizes);
    if (auto* c = as<CompleteData>(s)) return c->data.size();
    return std::unexpected(state_error(s));
  });
}

Result<Bitfield> bitfield_of(const BaoFileHandle& h) {
  return h.cell->read([](const BaoFileStorage& s) -> Result<Bitfield> {
    if (auto* m = as<PartialMemStorage>(s)) return m->bitfield;
    if (auto* f = as<PartialFileSet>(s)) return f->bitfield;
    if (auto* c = as<CompleteData>(s)) return Bitfield{c->data.size(), ChunkRanges::all()};
    // A missing blob is an answer and not an error: nothing of it is present.
    if (as<BaoFileStorage::Absent>(s)) return Bitfield{};
    return std::unexpected(state_error(s));
  });
}

// The bitfield is not consulted. For a partial blob the caller has to keep to the ranges
// `bitfield_of` gives, since a gap inside the file or buffer reads as zeros.
Result<Bytes> read_bytes_at(const BaoFileHandle& h, uint64_t offset, uint64_t len, ReadAhead* ahead) {
  return h.cell->read([&](const BaoFileStorage& s) -> Result<Bytes> {
    if (auto* c = as<CompleteData>(s)) {
      if (auto* b = std::get_if<Bytes>(&c->data.v)) {
        // Written so that nothing can overflow: for 100 bytes, offset 90 and length 20, it
        // compares 20 with 100 - 90 = 10 and fails.
        if (offset > b->size() || len > b->size() - offset)
          return io::fail(io::kUnexpectedEof, "Read past end of buffer");
        return b->slice(offset, len);
      }
      const auto& [file, size] = std::get<1>(c->data.v);
      if (ahead) return read_ahead(file, size, offset, len, *ahead);
      return read_fresh(*file, offset, len);
    }
    // `ahead` is left unused here: a partial file is still being written, and a block kept from an
    // earlier read could lack newer bytes.
    if (auto* f = as<PartialFileSet>(s)) return read_fresh(*f->data, offset, len);
    if (auto* m = as<PartialMemStorage>(s)) {
      if (offset > m->data.data.size() || len > m->data.data.size() - offset) {
        return io::fail(io::kUnexpectedEof, "failed to fill whole buffer");
      }
      // Copied, because the buffer can move or go away once the lock is released.
      return Bytes::copy_from(std::span(m->data.data).subspan(offset, len));
    }
    return std::unexpected(state_error(s));
  });
}

std::optional<std::pair<SharedFile, uint64_t>> complete_data_file(const BaoFileHandle& h) {
  return h.cell->read([&](const BaoFileStorage& s) -> std::optional<std::pair<SharedFile, uint64_t>> {
    const auto* c = as<CompleteData>(s);
    if (!c) return std::nullopt;
    // The shared handle keeps the file open even if the blob's state changes afterwards. Data held
    // inline gives none.
    if (const auto* f = std::get_if<1>(&c->data.v)) return *f;
    return std::nullopt;
  });
}

Status read_outboard_at(const BaoFileHandle& h, uint64_t offset, std::span<uint8_t> out, ReadAhead* ahead) {
  return h.cell->read([&](const BaoFileStorage& s) -> Status {
    if (auto* c = as<CompleteData>(s)) {
      const auto* file = std::get_if<1>(&c->outboard.v);
      if (!file || !ahead) return c->outboard.read_exact_at(offset, out);
      // A ReadAhead does not know which file its block came from, so the one passed here must not
      // be shared with reads of the data.
      auto b = ROVU_TRY(
          read_ahead(file->first, file->second, offset, out.size(), *ahead, kOutboardReadAheadLimit));
      if (!out.empty()) std::memcpy(out.data(), b.data(), out.size());
      return {};
    }
    if (auto* f = as<PartialFileSet>(s)) return f->outboard->read_exact_at(offset, out);
    if (auto* m = as<PartialMemStorage>(s)) return MemReader(m->outboard.data).read_exact_at(offset, out);
    return std::unexpected(state_error(s));
  });
}

Status DataReader::read_exact_at(uint64_t offset, std::span<uint8_t> out) {
  auto b = ROVU_TRY(read_bytes_at(offset, out.size()));
  if (!out.empty()) std::memcpy(out.data(), b.data(), out.size());
  return {};
}

// Ends the use of this state: it is poisoned afterwards whatever it was, and only a partial blob
// in files has anything to save.
void persist(const BaoFileHandle& h, std::string_view cause) {
  ROVU_LOG_TRACE(kStoreLog, fmt::format("[fs] persist {} due to {}", h.hash.to_hex(), cause));
  auto lock = h.cell->lock_exclusive();
  auto& s = h.cell->value_unlocked();
  BaoFileStorage old = std::exchange(s, BaoFileStorage{BaoFileStorage::Poisoned{}});
  auto* fs = as<PartialFileSet>(old);
  if (!fs) return;
  // A failure is only logged, as no data depends on it: a bitfield that is missing, empty or does
  // not match its hash makes the next load rebuild it.
  if (auto r = write_bitfield_file(*h.ctx, h.hash, *fs); !r) {
    ROVU_LOG_ERROR(kStoreLog, fmt::format("[fs] failed to write bitfield for {} at {}: {}", h.hash.to_hex(),
                                          paths::bitfield_path(h.ctx->options.data_dir, h.hash).string(),
                                          r.error().message));
  }
}

// GCC 12 takes the coroutine frame's own operator delete for a mismatch here,
// as in load_partial.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> keep_what_verifies(const BaoFileHandle& h, const EntryState::Complete& entry) {
  const StoreContext& ctx = *h.ctx;
  const std::string hex = h.hash.to_hex();
  uint64_t size = 0;
  ChunkRanges valid;
  // When the parts cannot be opened `valid` stays empty, and the blob goes on to the removal
  // below.
  if (auto stored = open_complete(ctx, h.hash, entry)) {
    size = stored->data.size();
    ReaderOf<BytesOrFile> ob(stored->outboard), data(stored->data);
    valid = outboard::valid_ranges(size, h.hash, ob, data, ChunkRanges::all()).ranges;
  }
  // Bytes in the database are one group, whole or lost; the store's own file
  // keeps what verifies, as a partial blob that a fetch completes.
  if (!valid.empty() && std::holds_alternative<DataLocation::Owned>(entry.data.v)) {
    // A lambda, so that ROVU_TRY leaves just these steps; a failure in them falls through to the
    // removal.
    auto lowered = [&]() -> Result<PartialFileSet> {
      ctx.delete_set->protect(h.hash,
                              {FilePart::data, FilePart::outboard, FilePart::sizes, FilePart::bitfield});
      auto f = ROVU_TRY(open_partial_files(ctx, h.hash));
      // A partial blob has its outboard in a file, so pairs kept in the entry have to be written
      // out. An outboard that was a file already is in its place.
      if (auto* in = std::get_if<OutboardLocation::Inline>(&entry.outboard.v))
        ROVU_TRY(f.outboard->write_all_at(0, in->data.span()));
      ROVU_TRY(f.sizes->set_len(0));
      // The old slots are gone, so this one is last and therefore the one read back. Byte size - 1
      // lies in the last group: for 40000 bytes that is 39999 / 16384 = 2, the slot at byte 16.
      ROVU_TRY(write_size_slot(*f.sizes, size - 1, size));
      PartialFileSet fs{Bitfield::from_ranges(valid, size), f.data, f.outboard, f.sizes};
      ROVU_TRY(write_bitfield_file(ctx, h.hash, fs));
      return fs;
    }();
    if (lowered) {
      // Counted now, because the bitfield is moved into the cell further down.
      const uint64_t kept = ranges::bytes_within(lowered->bitfield.ranges, size);
      if (auto r =
              co_await ctx.db.set(h.hash, EntryState{EntryState::Partial{lowered->bitfield.known_size()}});
          r) {
        // Only after the database has taken the partial entry. If it did not, the state stays as
        // it was and the removal is tried.
        h.cell->modify([&](BaoFileStorage& s) { s.v = std::move(*lowered); });
        ROVU_LOG_WARN(kStoreLog, fmt::format("[fs] blob {} is damaged in the store: {} of its {} bytes still "
                                             "verify, the rest is to be fetched again",
                                             hex, kept, size));
        co_return;
      }
    }
  }
  auto [tx, rx] = common::async::oneshot<Status>();
  meta::Command forget{meta::DeleteBlobs{BlobDeleteRequest{{h.hash}, true}, std::move(tx)}};
  // A command that could not be sent gives no value, just like a reply that never came, and both
  // are logged as the metadata store being gone. A removal that was refused keeps its own message.
  auto removed = co_await ctx.db.send(std::move(forget)) ? co_await rx.recv() : std::nullopt;
  if (removed && *removed) {
    h.cell->modify([](BaoFileStorage& s) { s.v = BaoFileStorage::Absent{}; });
    ROVU_LOG_WARN(kStoreLog,
                  fmt::format("[fs] blob {} is damaged in the store and nothing of it can be kept: it was "
                              "removed, to be fetched again",
                              hex));
  } else {
    // The entry could not be changed: it is read afresh by the next command.
    h.cell->modify([](BaoFileStorage& s) { s.v = BaoFileStorage::Initial{}; });
    ROVU_LOG_WARN(kStoreLog,
                  fmt::format("[fs] blob {} is damaged in the store, which could not record it: {}", hex,
                              removed ? removed->error().message : "metadata store gone"));
  }
}
#pragma GCC diagnostic pop

}  // namespace bao_file

}  // namespace rovuvirod::blobstore
