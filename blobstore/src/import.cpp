#include "import.h"

#include <array>
#include <bitset>
#include <chrono>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "copy.h"
#include "file_io.h"
#include "group_reader.h"
#include "log.h"
#include "pair_writer.h"
#include "rovuvirod/blobstore/outboard.h"

namespace rovuvirod::blobstore::import {

namespace {

using Progress = Items<ImportProgress>;

Status offer(Progress& tx, ImportProgress item) {
  if (tx.try_send(item) == common::async::TrySend::closed)
    return io::fail(io::kBrokenPipe, "progress receiver gone");
  return {};
}

asio::awaitable<Status> send(Progress& tx, ImportProgress item) {
  bool ok6 = co_await tx.send(std::move(item));
  if (!ok6) co_return io::fail(io::kBrokenPipe, "progress receiver gone");
  co_return Status{};
}

// A path that cannot be recorded (no UTF-8 form) is copied instead.
bool referable(const std::filesystem::path& p) {
  EntryState e{EntryState::Complete{DataLocation{DataLocation::External{{p}, 0}}, OutboardLocation{}}};
  return entry_state::encode(e).has_value();
}

bool fits_inline(uint64_t size, const StoreOptions& o) {
  return size <= o.inline_data_limit && tree::outboard_size(size) <= o.inline_outboard_limit;
}

constexpr uint64_t kReadBlock = uint64_t{1} << 20;
// Sources at least this large are hashed by two threads (GroupReader).
constexpr uint64_t kSharedFrom = uint64_t{8} << 20;
// Hashing items held back at most: the groups of 4 MiB, so that a reader
// on another thread is woken about once a millisecond of hashing. A reader
// that is slower loses some of them, as offers may.
constexpr size_t kProgressBurst = 4 * kReadBlock / kGroupSize;

// One pass over the source: the root hash and the pre-order outboard.
Result<ImportEntry> build_outboard(ImportedData source, BlobFormat format, Scope scope,
                                   const StoreOptions& opt, Progress& tx) {
  uint64_t size = 0;
  std::shared_ptr<const StoreFile> file;
  Bytes mem;
  if (auto* t = std::get_if<ImportedData::TempFile>(&source.v)) {
    size = t->size;
    file = std::make_shared<const StoreFile>(ROVU_TRY(StoreFile::open(t->path.path(), StoreFile::read)));
  } else if (auto* x = std::get_if<ImportedData::External>(&source.v)) {
    size = x->size;
    file = x->file;
  } else {
    mem = std::get<Bytes>(source.v);
    size = mem.size();
  }
  uint64_t osize = tree::outboard_size(size);
  std::vector<uint8_t> ob_mem;
  StoreFile ob_file;
  TempPath ob_path;
  if (osize <= opt.inline_outboard_limit) {
    ROVU_LOG_TRACE(kStoreLog, fmt::format("[import] Creating outboard in memory"));
    ob_mem.resize(osize);
  } else {
    ob_path = TempPath(paths::temp_path(opt.temp_dir));
    ROVU_LOG_TRACE(kStoreLog, fmt::format("[import] Creating outboard file in {}", ob_path.path().string()));
    ob_file =
        ROVU_TRY(StoreFile::open(ob_path.path(), StoreFile::write | StoreFile::create | StoreFile::truncate));
  }
  // A large file is read and hashed by two threads, group values ahead of
  // the walk; a small one is read in blocks of at most 1 MiB through one
  // reused buffer, its groups hashed where they lie in it.
  std::optional<GroupReader> shared;
  if (file && size >= kSharedFrom) shared.emplace(file, size, false);
  std::vector<uint8_t> buf(file && !shared ? std::min<uint64_t>(size, kReadBlock) : 0);
  uint64_t buf_at = 0, buf_len = 0;
  outboard::BuildIo io;
  if (shared) {
    io.leaf = [&](uint64_t start_chunk) { return shared->value(start_chunk * kChunkSize / kGroupSize); };
  }
  io.view = [&](uint64_t offset, size_t len) -> Result<std::span<const uint8_t>> {
    if (!file) {
      if (offset > mem.size() || len > mem.size() - offset)
        return io::fail(io::kUnexpectedEof, "failed to fill whole buffer");
      return mem.span().subspan(static_cast<size_t>(offset), len);
    }
    if (offset < buf_at || offset + len > buf_at + buf_len) {
      if (buf.size() < len) buf.resize(len);  // the root group of a shared pass
      buf_at = offset;
      buf_len = std::min<uint64_t>(buf.size(), size - offset);
      if (len > buf_len) return io::fail(io::kUnexpectedEof, "failed to fill whole buffer");
      ROVU_TRY(file->read_exact_at(buf_at, std::span(buf).first(buf_len)));
    }
    return std::span<const uint8_t>(buf).subspan(static_cast<size_t>(offset - buf_at), len);
  };
  PairWriter pairs(ob_file);
  io.write_pair = [&](uint64_t pos, std::span<const uint8_t, 64> pair) -> Status {
    if (ob_file.valid()) return pairs.write(pos, pair);
    std::memcpy(ob_mem.data() + pos * 64, pair.data(), 64);
    return {};
  };
  // Hashing items are offered in bursts, under one lock and one wake-up: a
  // reader waiting on another thread is woken once a burst instead of once a
  // group (each wake-up a pair of context switches), and takes the burst
  // whole. What does not fit is lost, as offers may be.
  std::vector<ImportProgress> hashed;
  hashed.reserve(kProgressBurst);
  auto offer_hashed = [&]() -> Status {
    size_t sent = 0;
    const bool closed = tx.try_send_many(hashed, sent) == common::async::TrySend::closed;
    hashed.clear();
    if (closed) return io::fail(io::kBrokenPipe, "progress receiver gone");
    return {};
  };
  // The first group's item goes out at once, so that a requester that is
  // already gone stops the pass before it reads anything.
  io.progress = [&](uint64_t offset) -> Status {
    hashed.push_back({ImportProgress::Hashing{offset}});
    if (hashed.size() >= kProgressBurst || offset == 0) ROVU_TRY(offer_hashed());
    return {};
  };
  auto built = outboard::build(size, io);
  auto offered = offer_hashed();
  shared.reset();
  Hash root = ROVU_TRY(std::move(built));
  ROVU_TRY(offered);
  ROVU_TRY(pairs.flush());
  ImportEntry e{root, format, scope, std::move(source), {}};
  file.reset();
  if (ob_file.valid()) {
    ob_file = StoreFile();
    e.outboard.v = std::move(ob_path);
  } else {
    e.outboard.v = Bytes(std::move(ob_mem));
  }
  return e;
}

asio::awaitable<void> finish(Result<ImportEntry> entry, Progress tx, const StoreContext& ctx) {
  if (!entry) {
    ImportProgress failed{ImportProgress::Failed{entry.error()}};
    (void)co_await tx.send(std::move(failed));
    co_return;
  }
  auto internal = ctx.internal;
  InternalCommand finish_cmd{InternalCommand::FinishImport{std::move(*entry), std::move(tx)}};
  (void)co_await internal.send(std::move(finish_cmd));
}

// Gathers a stream into memory, or into a temp file once it outgrows the
// inline data limit.
template <class Source>
asio::awaitable<Result<ImportedData>> collect_stream(Source& src, Progress& tx, const StoreOptions& opt) {
  std::vector<Bytes> held;
  for (int i = 0; i < 2; ++i) {
    auto item = co_await src.next();
    if (!item) co_return std::unexpected(item.error());
    if (!*item) break;
    held.push_back(std::move(**item));
  }
  if (held.empty()) co_return ImportedData{Bytes()};
  if (held.size() == 1 && held[0].size() <= opt.inline_data_limit) co_return ImportedData{held[0]};
  std::vector<uint8_t> mem;
  uint64_t size = 0;
  StoreFile file;
  TempPath path;
  size_t k = 0;
  for (;;) {
    std::optional<Bytes> chunk;
    if (k < held.size()) {
      chunk = held[k++];
    } else {
      auto item = co_await src.next();
      if (!item) co_return std::unexpected(item.error());
      if (!*item) break;
      chunk = std::move(**item);
    }
    if (file.valid()) {
      if (auto r = file.write_all_at(size, chunk->span()); !r) co_return std::unexpected(r.error());
      size += chunk->size();
      ImportProgress item1{ImportProgress::Copying{size}};
      if (auto r = co_await send(tx, std::move(item1)); !r) co_return std::unexpected(r.error());
      continue;
    }
    size += chunk->size();
    if (size <= opt.inline_data_limit) {
      mem.insert(mem.end(), chunk->data(), chunk->data() + chunk->size());
      if (auto r = offer(tx, {ImportProgress::Copying{size}}); !r) co_return std::unexpected(r.error());
      continue;
    }
    path = TempPath(paths::temp_path(opt.temp_dir));
    ROVU_LOG_TRACE(kStoreLog, fmt::format("[import] writing to temp file: {}", path.path().string()));
    auto f = StoreFile::open(path.path(),
                             StoreFile::read | StoreFile::write | StoreFile::create | StoreFile::truncate);
    if (!f) co_return std::unexpected(f.error());
    file = std::move(*f);
    if (auto r = file.write_all_at(0, mem); !r) co_return std::unexpected(r.error());
    if (auto r = file.write_all_at(mem.size(), chunk->span()); !r) co_return std::unexpected(r.error());
    mem = {};
  }
  if (file.valid()) co_return ImportedData{ImportedData::TempFile{std::move(path), size}};
  co_return ImportedData{Bytes(std::move(mem))};
}

template <class Source>
asio::awaitable<Result<ImportEntry>> stream_import(Source& src, BlobFormat format, Scope scope, Progress& tx,
                                                   const StoreOptions& opt) {
  auto source = co_await collect_stream(src, tx, opt);
  if (!source) co_return std::unexpected(source.error());
  uint64_t size = 0;
  if (auto* t = std::get_if<ImportedData::TempFile>(&source->v)) {
    size = t->size;
  } else {
    size = std::get<Bytes>(source->v).size();
  }
  ImportProgress item2{ImportProgress::SizeKnown{size}};
  if (auto r = co_await send(tx, std::move(item2)); !r) co_return std::unexpected(r.error());
  ImportProgress item3{ImportProgress::CopyComplete{}};
  if (auto r = co_await send(tx, std::move(item3)); !r) co_return std::unexpected(r.error());
  co_return build_outboard(std::move(*source), format, scope, opt, tx);
}

}  // namespace

// A stream of exactly one chunk.
struct OneChunk {
  Bytes data;
  bool given = false;
  asio::awaitable<Result<std::optional<Bytes>>> next() {
    if (given) co_return std::optional<Bytes>();
    given = true;
    co_return std::optional<Bytes>(data);
  }
};

// The update channel of a byte-stream import as a stream of chunks.
struct UpdateStream {
  common::async::Receiver<ImportStreamUpdate>& rx;
  asio::awaitable<Result<std::optional<Bytes>>> next() {
    auto item = co_await rx.recv();
    if (!item) co_return io::fail(io::kUnexpectedEof, "");
    if (!item->chunk) co_return std::optional<Bytes>();
    co_return std::optional<Bytes>(std::move(*item->chunk));
  }
};

static asio::awaitable<Result<ImportEntry>> import_bytes_entry(cmd::ImportBytes& c, const StoreOptions& opt) {
  uint64_t n = c.req.data.size();
  if (fits_inline(n, opt)) {
    ImportProgress item4{ImportProgress::SizeKnown{n}};
    if (auto r = co_await send(c.tx, std::move(item4)); !r) co_return std::unexpected(r.error());
    ImportProgress item5{ImportProgress::CopyComplete{}};
    if (auto r = co_await send(c.tx, std::move(item5)); !r) co_return std::unexpected(r.error());
    auto ob = outboard::create_in_memory(c.req.data.span());
    co_return ImportEntry{ob.root, c.req.format, c.req.scope, ImportedData{c.req.data},
                          ImportedOutboard{Bytes(std::move(ob.outboard))}};
  }
  OneChunk source{c.req.data};
  co_return co_await stream_import(source, c.req.format, c.req.scope, c.tx, opt);
}

asio::awaitable<void> import_bytes(cmd::ImportBytes c, std::shared_ptr<StoreContext> ctx) {
  auto entry = co_await import_bytes_entry(c, ctx->options);
  co_await finish(std::move(entry), std::move(c.tx), *ctx);
}

asio::awaitable<void> import_byte_stream(cmd::ImportByteStream c, std::shared_ptr<StoreContext> ctx) {
  UpdateStream source{c.updates};
  auto entry = co_await stream_import(source, c.req.format, c.req.scope, c.tx, ctx->options);
  co_await finish(std::move(entry), std::move(c.tx), *ctx);
}

namespace {

// What says a file is still the one that was read: another file at the
// path, another size, a write or any other change leave a trace here.
struct FileState {
  uint64_t volume, index, size;
  int64_t modified_s, changed_s;
  uint32_t modified_ns, changed_ns;
  friend bool operator==(const FileState&, const FileState&) = default;
};

Result<FileState> state_of(const StoreFile& f) {
  auto info = f.file().info();
  if (!info) return std::unexpected(info.error().error("metadata"));
  return FileState{info->volume,
                   info->index,
                   info->size,
                   info->modified_seconds,
                   info->changed_seconds,
                   info->modified_nanoseconds,
                   info->changed_nanoseconds};
}

// File times tick with the system's coarse clock: a write within one tick
// of the last one may leave them as they were. A file changed this recently
// is read only once its times would show the next change (a time ahead of
// the clock would show it at once).
constexpr auto kTimeTick = std::chrono::milliseconds(50);
bool changed_within_a_tick(const FileState& s) {
  using namespace std::chrono;
  const auto stamp = [](int64_t sec, uint32_t ns) {
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(sec) + nanoseconds(ns)));
  };
  const auto since =
      system_clock::now() - std::max(stamp(s.modified_s, s.modified_ns), stamp(s.changed_s, s.changed_ns));
  return since >= system_clock::duration::zero() && since < kTimeTick;
}

// Reads of a file that it changed under before they ended are done again,
// this many at most; and a file is waited for while it keeps changing this
// many ticks at most. Then the import fails.
constexpr int kReadAttempts = 3;
constexpr int kSettleTicks = 20;

}  // namespace

// One read of the opened file: its bytes into memory, into a temp file, or
// kept by reference; hashed with its outboard.
static asio::awaitable<Result<ImportEntry>> read_path(cmd::ImportPath& c, const StoreOptions& opt,
                                                      const std::shared_ptr<const StoreFile>& file,
                                                      uint64_t size) {
  const auto& path = c.req.path;
  ImportProgress item6{ImportProgress::SizeKnown{size}};
  if (auto r = co_await send(c.tx, std::move(item6)); !r) co_return std::unexpected(r.error());
  ImportedData source;
  if (size <= opt.inline_data_limit) {
    std::vector<uint8_t> v(size);
    if (auto r = file->read_exact_at(0, v); !r) co_return std::unexpected(r.error());
    ImportProgress item7{ImportProgress::CopyComplete{}};
    if (auto r = co_await send(c.tx, std::move(item7)); !r) co_return std::unexpected(r.error());
    source.v = Bytes(std::move(v));
  } else if (c.req.mode == PathImportMode::try_reference && referable(path)) {
    source.v = ImportedData::External{path, file, size};
  } else {
    TempPath t(paths::temp_path(opt.temp_dir));
    auto copied = co_await copy_file(*file, t.path(), size, [&](uint64_t off) {
      return offer(c.tx, {ImportProgress::Copying{off}}).has_value();
    });
    if (!copied) co_return std::unexpected(copied.error());
    bool reflinked = *copied;
    ROVU_LOG_TRACE(kStoreLog, fmt::format("[import] imported {} to {}, {}", path.string(), t.path().string(),
                                          reflinked ? "Reflinked" : "Copied"));
    ImportProgress item8{ImportProgress::CopyComplete{}};
    if (auto r = co_await send(c.tx, std::move(item8)); !r) co_return std::unexpected(r.error());
    source.v = ImportedData::TempFile{std::move(t), size};
  }
  co_return build_outboard(std::move(source), c.req.format, c.req.scope, opt, c.tx);
}

static asio::awaitable<Result<ImportEntry>> import_path_entry(cmd::ImportPath& c, const StoreOptions& opt) {
  const auto& path = c.req.path;
  if (!path.is_absolute()) co_return io::fail(io::kInvalidInput, "path must be absolute");
  if (path.native().find('\0') != std::string::npos)
    co_return io::fail(io::kInvalidInput, "path contains a NUL character");
  using platform::file::FileKind;
  auto info = platform::file::path_info(path);
  if (!info) {
    // A link whose target cannot be looked at reports why.
    auto link = platform::file::path_info(path, false);
    if (link && link->kind == FileKind::symlink)
      co_return std::unexpected(info.error().error("metadata " + path.string()));
    co_return io::fail(io::kInvalidInput, "path is not a file or symlink");
  }
  if (info->kind != FileKind::regular) co_return io::fail(io::kInvalidInput, "path is not a file or symlink");
  auto opened = StoreFile::open(path, StoreFile::read);
  if (!opened) co_return std::unexpected(opened.error());
  auto file = std::make_shared<const StoreFile>(std::move(*opened));
  // What is hashed must be what the file held at one moment: a read that
  // the file changed under (by its times, size or identity) is done again.
  int reads = 0, settles = 0;
  for (;;) {
    auto before = state_of(*file);
    if (!before) co_return std::unexpected(before.error());
    if (changed_within_a_tick(*before)) {
      if (++settles > kSettleTicks) break;
      asio::steady_timer settle(co_await asio::this_coro::executor, kTimeTick);
      co_await settle.async_wait(asio::use_awaitable);
      continue;
    }
    auto entry = co_await read_path(c, opt, file, before->size);
    if (!entry) co_return entry;
    auto after = state_of(*file);
    if (!after) co_return std::unexpected(after.error());
    if (*after == *before) co_return entry;
    if (++reads == kReadAttempts) break;
    ROVU_LOG_DEBUG(kStoreLog,
                   fmt::format("[import] {} changed while it was read; reading it again", path.string()));
  }
  co_return io::fail(io::kBusy, fmt::format("{} changed while it was being imported", path.string()));
}

asio::awaitable<void> import_path(cmd::ImportPath c, std::shared_ptr<StoreContext> ctx) {
  auto entry = co_await import_path_entry(c, ctx->options);
  co_await finish(std::move(entry), std::move(c.tx), *ctx);
}

}  // namespace rovuvirod::blobstore::import
