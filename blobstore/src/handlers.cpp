// The commands on one blob, run as tasks of its entity.
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>

#include "copy.h"
#include "entity.h"
#include "group_reader.h"
#include "log.h"
#include "rovuvirod/platform/file.h"
#include "tree_hash.h"

namespace rovuvirod::blobstore::entity {

using namespace asio::experimental::awaitable_operators;

namespace {

// Export items handed to the caller's stream at once (about 2 MiB of
// leaves): the reader, often on another thread, is woken once for that much,
// and each wake-up of another core costs what hashing tens of KiB does.
constexpr size_t kExportRun = 256;
// Exports of whole blobs at least this large read and hash on two threads.
constexpr uint64_t kSharedExportFrom = uint64_t{8} << 20;
// Import items taken from the requester's stream at once: two of the
// getter's hand-offs, so that a store that fell behind catches up with one
// wake-up and one write call per file.
constexpr size_t kImportRun = 128;

Error busy_or_dead(SpawnArg arg) {
  if (arg == SpawnArg::busy) return io::error(io::kBusy, "");
  return io::error(io::kOther, "entity is dead");
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// A name beside `target` for the export to grow under: the target appears
// only whole, by a rename, or not at all.
std::filesystem::path export_sibling(const std::filesystem::path& target) {
  static std::atomic<uint64_t> next{0};
  return target.parent_path() /
         fmt::format(".{}.{}-{}.export", target.filename().string(), ::getpid(), next.fetch_add(1));
}

// Writes the target through its sibling; `write` fills the sibling.
template <class Write>
asio::awaitable<Status> write_whole(const std::filesystem::path& target, Write write) {
  const auto partial = export_sibling(target);
  Status written = co_await write(partial);
  if (written) written = rename_file(partial, target);
  if (!written) (void)remove_file(partial);
  co_return written;
}

// A referenced file that no longer holds the blob's bytes is dropped from
// the blob's entry. With no other file left the blob leaves the store (its
// status is then "not found") until it is imported or fetched again. The
// failure to record that, if any.
asio::awaitable<Status> drop_reference(const BaoFileHandle& h, EntryState::Complete entry,
                                       const std::filesystem::path& changed) {
  const StoreContext& ctx = *h.ctx;
  auto& paths = std::get<DataLocation::External>(entry.data.v).paths;
  std::erase(paths, changed);
  ROVU_LOG_WARN(kStoreLog, fmt::format("[fs] {} no longer holds blob {}; dropped from the store",
                                       changed.string(), h.hash.to_hex()));
  Status recorded;
  if (!paths.empty()) {
    EntryState kept{std::move(entry)};
    recorded = co_await ctx.db.set(h.hash, std::move(kept));
    h.cell->modify([](BaoFileStorage& s) { s.v = BaoFileStorage::Initial{}; });  // reopened from the entry
  } else {
    auto [tx, rx] = common::async::oneshot<Status>();
    meta::Command forget{meta::DeleteBlobs{BlobDeleteRequest{{h.hash}, true}, std::move(tx)}};
    auto removed = co_await ctx.db.send(std::move(forget)) ? co_await rx.recv() : std::nullopt;
    recorded = removed ? std::move(*removed) : io::fail(io::kOther, "actor down");
    h.cell->modify([&](BaoFileStorage& s) {
      s = recorded ? BaoFileStorage{BaoFileStorage::Absent{}} : BaoFileStorage{BaoFileStorage::Initial{}};
    });
  }
  if (!recorded)
    ROVU_LOG_WARN(kStoreLog, fmt::format("[fs] the store could not drop {} from blob {}: {}",
                                         changed.string(), h.hash.to_hex(), recorded.error().message));
  co_return recorded;
}

// Bytes the store read from a complete blob's stored copy did not hash to
// it (or the copy ended early). A referenced file is dropped from the entry;
// the store's own copy keeps what still verifies (bao_file). The failure for
// whoever read them.
asio::awaitable<Error> stored_copy_failed(const BaoFileHandle& h) {
  const std::string damaged =
      fmt::format("the store's copy of blob {} does not match its hash", h.hash.to_hex());
  auto entry = co_await h.ctx->db.get(h.hash);
  auto* comp = entry && *entry ? std::get_if<EntryState::Complete>(&(*entry)->v) : nullptr;
  if (!comp) co_return io::error(io::kInvalidData, damaged);  // already lowered, or gone
  if (auto* x = std::get_if<DataLocation::External>(&comp->data.v); x && !x->paths.empty()) {
    const std::filesystem::path changed = x->paths.front();  // the file the blob is read from
    std::string text = fmt::format("{} no longer holds the blob's bytes", changed.string());
    if (auto r = co_await drop_reference(h, *comp, changed); !r)
      text += fmt::format(" (the store could not record it: {})", r.error().message);
    co_return io::error(io::kInvalidData, std::move(text));
  }
  co_await bao_file::keep_what_verifies(h, *comp);
  co_return io::error(io::kInvalidData, damaged);
}

// Whether an exporter's failure says the stored copy is not the blob.
bool shows_damage(const EncodeError& e) {
  return e.kind == EncodeError::Kind::parent_hash_mismatch ||
         e.kind == EncodeError::Kind::leaf_hash_mismatch ||
         (e.kind == EncodeError::Kind::io && e.io.kind == io::kUnexpectedEof);
}

bool is_complete(const BaoFileHandle& h) {
  return h.cell->read([](const BaoFileStorage& s) { return std::holds_alternative<CompleteData>(s.v); });
}

// The verified-stream exporter over the blob's storage. An export of a
// whole large blob in a file reads and hashes its groups on two threads,
// each group hashed where it was read (GroupReader).
struct BlobExporter {
  bao_file::DataReader data;
  bao_file::OutboardReader ob;
  std::optional<GroupReader> groups;
  stream::Exporter ex;
  BlobExporter(const BaoFileHandle& h, uint64_t size, const ChunkRanges& selection)
      : data(h), ob(h), ex(size, h.hash, ob, data, selection, shared_groups(h, size, selection)) {}

 private:
  GroupReader* shared_groups(const BaoFileHandle& h, uint64_t size, const ChunkRanges& selection) {
    if (size < kSharedExportFrom || !ranges::is_subset(ChunkRanges::range(0, chunks_of(size)), selection))
      return nullptr;
    auto file = bao_file::complete_data_file(h);
    if (!file) return nullptr;
    return &groups.emplace(file->first, file->second, true);
  }
};

// Cuts verified leaves, which arrive in order, into the pieces of one byte
// range [start, end): from its start, each at most 1024 bytes long.
class PieceCutter {
 public:
  PieceCutter(uint64_t start, uint64_t end) : next_(start), end_(end) {}
  // The pieces that the leaf at `offset` completes.
  void add(uint64_t offset, const Bytes& data, std::vector<RangeDataItem::Piece>& out) {
    uint64_t at = std::max(offset, next_ + carry_.size());
    const uint64_t stop = std::min(offset + data.size(), end_);
    while (at < stop) {
      const uint64_t piece_end = std::min(next_ + kChunkSize, end_);
      const uint64_t take = std::min(stop, piece_end) - at;
      if (carry_.empty() && at == next_ && at + take == piece_end) {
        out.push_back({next_, data.slice(static_cast<size_t>(at - offset), static_cast<size_t>(take))});
      } else {
        const auto bytes = data.span().subspan(static_cast<size_t>(at - offset), static_cast<size_t>(take));
        carry_.insert(carry_.end(), bytes.begin(), bytes.end());
        if (next_ + carry_.size() < piece_end) break;
        out.push_back({next_, Bytes(std::move(carry_))});
        carry_.clear();
      }
      at += take;
      next_ = piece_end;
    }
  }

 private:
  uint64_t next_, end_;
  std::vector<uint8_t> carry_;  // bytes from next_ on, short of a piece
};

}  // namespace

// The task state travels as coroutine parameters: a coroutine lambda's
// captures would die with the lambda.
static asio::awaitable<void> observe_task(cmd::Observe c, SpawnArg arg, const BaoFileHandle* h) {
  if (arg != SpawnArg::active) co_return;  // the caller's stream just ends
  co_await bao_file::load(*h);
  for (;;) {
    uint64_t seen = h->cell->version();
    auto bf = bao_file::bitfield_of(*h);
    if (!bf) co_return;  // no bitfield to report: the observation ends
    bool ok7 = co_await c.tx.send(std::move(*bf));
    if (!ok7) co_return;
    auto r = co_await (c.tx.wait_closed() || h->cell->changed(seen));
    if (r.index() == 0 || !std::get<1>(r)) co_return;
  }
}

// The task state travels as coroutine parameters: a coroutine lambda's
// captures would die with the lambda.
static asio::awaitable<void> import_bao_task(cmd::ImportBao c, SpawnArg arg, const BaoFileHandle* h) {
  if (arg != SpawnArg::active) {
    c.tx.send(std::unexpected(busy_or_dead(arg)));
    co_return;
  }
  co_await bao_file::load(*h);
  ROVU_LOG_TRACE(kStoreLog, fmt::format("[fs] importing bao: {} {} bytes", h->hash.fmt_short(), c.req.size));
  const uint64_t size = c.req.size;
  std::vector<BaoChunkItem> batch;
  ChunkRanges ranges;
  bool last_is_leaf = false;
  // Batches are cut as if the items came one by one; those cut from one run
  // of arrived items (one wake-up) are written together.
  std::vector<bao_file::Batch> cut;
  auto cut_batch = [&] {
    if (batch.empty()) return;
    cut.push_back({std::move(batch), Bitfield{size, std::move(ranges)}});
    batch.clear();
    ranges = ChunkRanges();
  };
  auto write_cut = [&]() -> asio::awaitable<Status> {
    if (cut.empty()) co_return Status{};
    auto r = co_await bao_file::write_batches(*h, std::move(cut));
    cut.clear();
    co_return r;
  };
  Status result;
  std::vector<BaoChunkItem> arrived;
  bool more = true;
  while (result && more) {
    arrived.clear();
    more = co_await c.items.recv_many(arrived, kImportRun);
    for (auto& item : arrived) {
      bool is_leaf = std::holds_alternative<EncodedItem::Leaf>(item.v);
      if (!batch.empty() && last_is_leaf && !is_leaf) cut_batch();
      if (is_leaf) {
        const auto& leaf = std::get<EncodedItem::Leaf>(item.v);
        const uint64_t end = leaf.offset + leaf.data.size();
        const uint64_t first = chunks_of(leaf.offset), past = chunks_of(end);
        // Only a leaf that ends where the blob does may hold its last chunk.
        const uint64_t last_chunk = std::max<uint64_t>(chunks_of(size), 1) - 1;
        if (first <= last_chunk && last_chunk < past && end != size) {
          result = io::fail(io::kInvalidData, "invalid size");
          break;
        }
        ranges::add_range(ranges, first, past);
      }
      last_is_leaf = is_leaf;
      batch.push_back(std::move(item));
    }
    // What was cut before a bad item is written all the same.
    if (auto w = co_await write_cut(); !w && result) result = std::move(w);
  }
  if (result) {
    cut_batch();
    result = co_await write_cut();
  }
  c.tx.send(std::move(result));
}

// The task state travels as coroutine parameters: a coroutine lambda's
// captures would die with the lambda.
static asio::awaitable<void> export_bao_task(cmd::ExportBao c, SpawnArg arg, const BaoFileHandle* h) {
  if (arg != SpawnArg::active) {
    EncodedItem item{EncodeError{EncodeError::Kind::io, 0, busy_or_dead(arg)}};
    (void)co_await c.tx.send(std::move(item));
    co_return;
  }
  co_await bao_file::load(*h);
  auto size = bao_file::current_size(*h);
  if (!size) {
    EncodedItem item{EncodeError{EncodeError::Kind::io, 0, size.error()}};
    (void)co_await c.tx.send(std::move(item));
    co_return;
  }
  if (*size == 0 && h->hash != empty_blob_hash()) co_return;
  ROVU_LOG_TRACE(kStoreLog, fmt::format("[fs] exporting bao: {} {} size={}", h->hash.to_hex(),
                                        c.req.ranges.to_string(), *size));
  const bool complete = is_complete(*h);
  BlobExporter out(*h, *size, c.req.ranges);
  // Items go out in runs, so that a reader on another thread is woken once a run.
  std::vector<EncodedItem> run;
  run.reserve(kExportRun + 64);
  bool damaged = false;
  while (out.ex.next_run(run, kExportRun)) {
    if (auto* e = std::get_if<EncodeError>(&run.back().v)) damaged = complete && shows_damage(*e);
    bool ok8 = co_await c.tx.send_many(run);
    if (!ok8) break;
  }
  // The receiver has its error: the store no longer offers what it could not verify.
  if (damaged) (void)co_await stored_copy_failed(*h);
}

// The task state travels as coroutine parameters: a coroutine lambda's
// captures would die with the lambda.
static asio::awaitable<void> export_ranges_task(cmd::ExportRanges c, SpawnArg arg, const BaoFileHandle* h) {
  if (arg != SpawnArg::active) {
    RangeDataItem item{busy_or_dead(arg)};
    (void)co_await c.tx.send(std::move(item));
    co_return;
  }
  co_await bao_file::load(*h);
  auto run = [&]() -> asio::awaitable<Status> {
    auto bf = bao_file::bitfield_of(*h);
    if (!bf) co_return std::unexpected(bf.error());
    if (h->cell->read(
            [](const BaoFileStorage& st) { return std::holds_alternative<BaoFileStorage::Absent>(st.v); })) {
      co_return io::fail(io::kNotFound, "not found");
    }
    uint64_t size = bf->size;
    const bool complete = is_complete(*h);
    auto b = c.req.ranges.boundaries();
    std::vector<RangeDataItem::Piece> pieces;
    for (size_t i = 0; i < b.size(); i += 2) {
      uint64_t start = std::min(b[i], size);
      uint64_t end = i + 1 < b.size() ? std::min(b[i + 1], size) : size;
      ChunkRanges need = start < end ? ChunkRanges::range(start / kChunkSize, chunks_of(end)) : ChunkRanges();
      if (!ranges::is_subset(need, bf->ranges)) {
        co_return io::fail(io::kOther,
                           fmt::format("missing range: {}, present: {}", need.to_string(), bf->debug()));
      }
      if (start >= end) {
        pieces.push_back({start, Bytes()});
      } else {
        // The bytes go out as they verify against the blob's tree.
        PieceCutter cut(start, end);
        BlobExporter out(*h, size, need);
        while (auto item = out.ex.next()) {
          if (auto* e = std::get_if<EncodeError>(&item->v)) {
            if (complete && shows_damage(*e)) co_return std::unexpected(co_await stored_copy_failed(*h));
            co_return io::fail(io::kInvalidData, e->message());
          }
          if (auto* leaf = std::get_if<EncodedItem::Leaf>(&item->v))
            cut.add(leaf->offset, leaf->data, pieces);
          if (pieces.empty()) continue;
          for (auto& p : pieces) {
            RangeDataItem piece{std::move(p)};
            if (!co_await c.tx.send(std::move(piece))) co_return io::fail(io::kBrokenPipe, "receiver gone");
          }
          pieces.clear();
        }
      }
      for (auto& p : pieces) {
        RangeDataItem piece{std::move(p)};
        if (!co_await c.tx.send(std::move(piece))) co_return io::fail(io::kBrokenPipe, "receiver gone");
      }
      pieces.clear();
    }
    co_return Status{};
  };
  auto r = co_await run();
  if (!r) {
    RangeDataItem failed{r.error()};
    (void)co_await c.tx.send(std::move(failed));
  }
}

// The task state travels as coroutine parameters: a coroutine lambda's
// captures would die with the lambda.
static asio::awaitable<void> export_path_task(cmd::ExportPath c, SpawnArg arg, const BaoFileHandle* h) {
  using P = ExportPathProgress;
  if (arg != SpawnArg::active) {
    P item{P::Failed{busy_or_dead(arg)}};
    (void)co_await c.tx.send(std::move(item));
    co_return;
  }
  co_await bao_file::load(*h);
  const auto& target = c.req.target;
  const StoreContext& ctx = *h->ctx;
  auto run = [&]() -> asio::awaitable<Status> {
    if (!target.is_absolute()) co_return io::fail(io::kInvalidInput, "path is not absolute");
    if (target.native().find('\0') != std::string::npos)
      co_return io::fail(io::kInvalidInput, "path contains a NUL character");
    if (auto r = platform::file::create_dirs(target.parent_path()); !r) co_return r;
    std::optional<EntryState> entry;
    if (h->hash == empty_blob_hash()) {
      entry = EntryState{EntryState::Complete{DataLocation{DataLocation::Inline{}},
                                              OutboardLocation{OutboardLocation::NotNeeded{}}}};
    } else {
      auto e = co_await ctx.db.get(h->hash);
      if (!e) co_return std::unexpected(e.error());
      entry = std::move(*e);
    }
    if (!entry) co_return io::fail(io::kNotFound, "no entry found");
    auto* comp = std::get_if<EntryState::Complete>(&entry->v);
    if (!comp) co_return io::fail(io::kInvalidInput, "cannot export partial entry");
    ROVU_LOG_TRACE(kStoreLog, fmt::format("[fs] exporting {} to {}", h->hash.to_hex(), target.string()));
    auto offer = [&](uint64_t off) {
      P item{P::CopyProgress{off}};
      return c.tx.try_send(item) != common::async::TrySend::closed;
    };
    if (auto* in = std::get_if<DataLocation::Inline>(&comp->data.v)) {
      P sz{P::Size{in->data.size()}};
      bool ok10 = co_await c.tx.send(std::move(sz));
      if (!ok10) co_return io::fail(io::kBrokenPipe, "receiver gone");
      if (tree_hash::hash(in->data.span()) != h->hash)
        co_return std::unexpected(co_await stored_copy_failed(*h));
      auto written =
          co_await write_whole(target, [&](const std::filesystem::path& to) -> asio::awaitable<Status> {
            auto f = StoreFile::open(to, StoreFile::write | StoreFile::create | StoreFile::truncate);
            if (!f) co_return std::unexpected(f.error());
            co_return f->write_all_at(0, in->data.span());
          });
      if (!written) co_return written;
    } else {
      std::filesystem::path source;
      uint64_t size;
      if (auto* o = std::get_if<DataLocation::Owned>(&comp->data.v)) {
        source = paths::data_path(ctx.options.data_dir, h->hash);
        size = o->size;
      } else {
        const auto& x = std::get<DataLocation::External>(comp->data.v);
        if (x.paths.empty()) co_return io::fail(io::kNotFound, "no external data path");
        source = x.paths.front();
        size = x.size;
        // Creating the target would empty the source before it is read.
        for (const auto& p : x.paths) {
          if (same_file(p, target))
            co_return io::fail(io::kInvalidInput, "export target is the blob's own file");
        }
      }
      if (same_file(source, target))
        co_return io::fail(io::kInvalidInput, "export target is the blob's own file");
      P sz{P::Size{size}};
      bool ok11 = co_await c.tx.send(std::move(sz));
      if (!ok11) co_return io::fail(io::kBrokenPipe, "receiver gone");
      const bool external = std::holds_alternative<DataLocation::External>(comp->data.v);
      // What reaches the target is hashed on its way: the store's own file
      // may have been damaged since it was verified, a referenced one changed.
      auto copy_out = [&]() -> asio::awaitable<Status> {
        co_return co_await write_whole(target,
                                       [&](const std::filesystem::path& to) -> asio::awaitable<Status> {
                                         auto r = co_await copy_verified(source, to, size, h->hash, offer);
                                         if (!r) co_return std::unexpected(r.error());
                                         if (*r) co_return Status{};
                                         co_return std::unexpected(co_await stored_copy_failed(*h));
                                       });
      };
      std::vector<std::filesystem::path> new_paths;
      bool referenced = false;
      if (c.req.mode == PathExportMode::copy) {
        if (auto r = co_await copy_out(); !r) co_return r;
      } else if (!external) {
        if (auto r = rename_file(source, target); !r) {
          if (errno != EXDEV) co_return r;
          if (auto c2 = co_await copy_out(); !c2) co_return c2;
        }
        new_paths = {target};
        referenced = true;
      } else {
        if (auto r = co_await copy_out(); !r) co_return r;
        new_paths = std::get<DataLocation::External>(comp->data.v).paths;
        new_paths.push_back(target);
        std::sort(new_paths.begin(), new_paths.end());
        entry_state::dedup_paths(new_paths);
        if (new_paths.size() > 8) new_paths.resize(8);
        referenced = true;
      }
      if (referenced) {
        EntryState e{
            EntryState::Complete{DataLocation{DataLocation::External{new_paths, size}}, comp->outboard}};
        auto r = co_await ctx.db.set(h->hash, std::move(e));
        if (!r) co_return r;
      }
    }
    P done{P::Done{}};
    bool ok12 = co_await c.tx.send(std::move(done));
    if (!ok12) co_return io::fail(io::kBrokenPipe, "receiver gone");
    co_return Status{};
  };
  auto r = co_await run();
  if (!r) {
    P failed{P::Failed{r.error()}};
    (void)co_await c.tx.send(std::move(failed));
  }
}

static asio::awaitable<void> finish_import_task(ImportEntry e, std::shared_ptr<TempTag> tag,
                                                Items<ImportProgress> tx, SpawnArg arg,
                                                const BaoFileHandle* h) {
  if (arg != SpawnArg::active) {
    ImportProgress item{ImportProgress::Failed{busy_or_dead(arg)}};
    (void)co_await tx.send(std::move(item));
    co_return;
  }
  co_await bao_file::load(*h);
  const StoreContext& ctx = *h->ctx;
  auto run = [&]() -> asio::awaitable<Status> {
    if (h->hash == empty_blob_hash()) co_return Status{};
    ctx.delete_set->protect(h->hash, {FilePart::data, FilePart::outboard});
    const auto& dir = ctx.options.data_dir;
    EntryState::Complete loc;
    std::vector<std::filesystem::path> moved;  // the files this import put into the data folder
    if (auto* t = std::get_if<ImportedData::TempFile>(&e.source.v)) {
      auto owned = paths::data_path(dir, h->hash);
      if (auto r = rename_file(t->path.path(), owned); !r) {
        ROVU_LOG_ERROR(kStoreLog,
                       fmt::format("[fs] failed to move temp file {} to owned data location {}: {}",
                                   t->path.path().string(), owned.string(), r.error().message));
        // Never record the blob over a file this import did not produce.
        co_return r;
      }
      t->path.keep();
      moved.push_back(owned);
      loc.data.v = DataLocation::Owned{t->size};
    } else if (auto* x = std::get_if<ImportedData::External>(&e.source.v)) {
      loc.data.v = DataLocation::External{{x->path}, x->size};
    } else {
      loc.data.v = DataLocation::Inline{std::get<Bytes>(e.source.v)};
    }
    if (auto* p = std::get_if<TempPath>(&e.outboard.v)) {
      auto owned = paths::outboard_path(dir, h->hash);
      if (auto r = rename_file(p->path(), owned); !r) {
        ROVU_LOG_ERROR(kStoreLog,
                       fmt::format("[fs] failed to move temp file {} to owned outboard location {}: {}",
                                   p->path().string(), owned.string(), r.error().message));
        co_return r;
      }
      p->keep();
      moved.push_back(owned);
      loc.outboard.v = OutboardLocation::Owned{};
    } else {
      const auto& b = std::get<Bytes>(e.outboard.v);
      if (b.empty()) {
        loc.outboard.v = OutboardLocation::NotNeeded{};
      } else {
        loc.outboard.v = OutboardLocation::Inline{b};
      }
    }
    auto opened = bao_file::open_complete(ctx, h->hash, loc);
    if (!opened) co_return std::unexpected(opened.error());
    h->cell->modify([&](BaoFileStorage& s) {
      if (std::holds_alternative<BaoFileStorage::Absent>(s.v) ||
          std::holds_alternative<PartialMemStorage>(s.v) || std::holds_alternative<PartialFileSet>(s.v)) {
        s.v = std::move(*opened);
      }
    });
    EntryState entry{std::move(loc)};
    auto recorded = co_await ctx.db.update(h->hash, std::move(entry), true);
    if (!recorded) {
      // The blob is what the database says it is; files it does not record
      // would only take space (a full volume is the usual cause).
      auto now = co_await ctx.db.get(h->hash);
      const bool unrecorded = now && !*now;
      h->cell->modify([&](BaoFileStorage& s) {
        if (unrecorded) {
          s.v = BaoFileStorage::Absent{};
        } else {
          s.v = BaoFileStorage::Initial{};  // loaded again from its entry
        }
      });
      if (unrecorded)
        for (const auto& p : moved) (void)remove_file(p);
    }
    co_return recorded;
  };
  auto r = co_await run();
  if (r) {
    ImportProgress item{ImportProgress::Finished{std::move(tag)}};
    (void)co_await tx.send(std::move(item));
  } else {
    tag.reset();
    ImportProgress item{ImportProgress::Failed{r.error()}};
    (void)co_await tx.send(std::move(item));
  }
}

// The entity's task for a command: the command moves into it once.
template <class Cmd, asio::awaitable<void> (*Task)(Cmd, SpawnArg, const BaoFileHandle*)>
TaskFn bind_task(Cmd c) {
  return [c = std::move(c)](SpawnArg a, const BaoFileHandle* h) mutable { return Task(std::move(c), a, h); };
}

TaskFn observe(cmd::Observe c) {
  return bind_task<cmd::Observe, observe_task>(std::move(c));
}
TaskFn import_bao(cmd::ImportBao c) {
  return bind_task<cmd::ImportBao, import_bao_task>(std::move(c));
}
TaskFn export_bao(cmd::ExportBao c) {
  return bind_task<cmd::ExportBao, export_bao_task>(std::move(c));
}
TaskFn export_ranges(cmd::ExportRanges c) {
  return bind_task<cmd::ExportRanges, export_ranges_task>(std::move(c));
}
TaskFn export_path(cmd::ExportPath c) {
  return bind_task<cmd::ExportPath, export_path_task>(std::move(c));
}
TaskFn finish_import(ImportEntry e, std::shared_ptr<TempTag> tag, Items<ImportProgress> tx) {
  return [e = std::move(e), tag = std::move(tag), tx = std::move(tx)](SpawnArg a,
                                                                      const BaoFileHandle* h) mutable {
    return finish_import_task(std::move(e), std::move(tag), std::move(tx), a, h);
  };
}

}  // namespace rovuvirod::blobstore::entity
