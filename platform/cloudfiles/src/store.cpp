/*
 * Reads and writes two kinds of SQLite database: the state.db with one root's entries, and the
 * registry of roots. For a root, open() prepares the file and its tables, load() reads all rows
 * into memory, and commit() writes batches of changes back. Unsigned ids, sizes and offsets pass
 * through SQLite's signed 64-bit integers by casts in both directions. A statement that fails to
 * step or run is reported through failed(), which names the step.
 */
#include "store.h"

#include <fmt/format.h>

#include "rovuvirod/platform/file.h"

namespace rovuvirod::platform::cloudfiles {

namespace {

// A failure of a store's step, said with what it was doing.
std::unexpected<common::Error> failed(std::string_view what, const common::Error& error) {
  // The kind is kept so that callers can still tell errors apart; only the message grows, as in
  // "read ranges: <message>".
  return common::fail(error.kind, fmt::format("{}: {}", what, error.message));
}

std::vector<uint8_t> copy(std::span<const uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace

// --- EntryStore -----------------------------------------------------------------

namespace {

// Runs on every open. IF NOT EXISTS leaves an existing table as it is, so a new column needs a
// place here for new stores and an ALTER TABLE in open() for old ones. The key of `ranges` allows
// one row per entry and start, which is why a range with a new end replaces its row.
constexpr const char* kEntrySchema = R"(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS entries(
  id INTEGER PRIMARY KEY,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  is_dir INTEGER NOT NULL,
  placeholder INTEGER NOT NULL,
  identity BLOB,
  in_sync INTEGER NOT NULL,
  pin INTEGER NOT NULL,
  populated INTEGER NOT NULL,
  size INTEGER NOT NULL,
  attributes INTEGER NOT NULL,
  creation INTEGER NOT NULL,
  access INTEGER NOT NULL,
  write INTEGER NOT NULL,
  change INTEGER NOT NULL,
  mode INTEGER NOT NULL DEFAULT -1,
  ino INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS ranges(
  entry INTEGER NOT NULL,
  start INTEGER NOT NULL,
  end INTEGER NOT NULL,
  PRIMARY KEY(entry, start)) WITHOUT ROWID;
)";

// load() reads these columns by position, so a change in their order has to be made there too.
constexpr std::string_view kSelectEntries =
    "SELECT id, parent, name, is_dir, placeholder, identity, in_sync, pin, populated, size, attributes, "
    "creation, access, write, change, mode, ino FROM entries ORDER BY id";
// The order matters: load() groups neighbouring rows by entry, and rows_between() needs ranges
// sorted by start.
constexpr std::string_view kSelectRanges = "SELECT entry, start, end FROM ranges ORDER BY entry, start";
constexpr std::string_view kSelectMeta = "SELECT value FROM meta WHERE key = ?1";
constexpr std::string_view kUpsertEntry =
    "INSERT OR REPLACE INTO entries(id, parent, name, is_dir, placeholder, identity, in_sync, pin, "
    "populated, size, attributes, creation, access, write, change, mode, ino) VALUES(?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
constexpr std::string_view kDeleteEntry = "DELETE FROM entries WHERE id = ?1";
constexpr std::string_view kDeleteRanges = "DELETE FROM ranges WHERE entry = ?1";
constexpr std::string_view kDeleteRange = "DELETE FROM ranges WHERE entry = ?1 AND start = ?2";
constexpr std::string_view kPutRange = "INSERT OR REPLACE INTO ranges(entry, start, end) VALUES(?1, ?2, ?3)";
constexpr std::string_view kPutMeta = "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)";

// Whether the entries table has a column of that name.
common::Result<bool> has_column(sqlite::Database& db, std::string_view name) {
  auto st = ROVU_TRY(db.prepare("SELECT COUNT(*) FROM pragma_table_info('entries') WHERE name = ?1"));
  st.bind(1, name);
  auto row = st.step();
  // COUNT(*) gives one row even when nothing matches, so having no row at all is treated as a
  // failure, with a default Error as there is none to pass on.
  if (!row || !*row) return failed("read the entries' columns", row ? common::Error{} : row.error());
  return st.integer(0) != 0;
}

// Keeps a missing key (an empty optional) apart from a failed read (an error), so that load() can
// fall back to a default for the first and stop on the second.
common::Result<std::optional<int64_t>> meta(sqlite::Database& db, std::string_view key) {
  auto st = ROVU_TRY(db.prepare(kSelectMeta));
  st.bind(1, key);
  auto row = st.step();
  if (!row) return failed(fmt::format("read {}", key), row.error());
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(st.integer(0));
}

common::Status put_meta(sqlite::Database& db, std::string_view key, int64_t value) {
  auto st = ROVU_TRY(db.prepare(kPutMeta));
  st.bind(1, key).bind(2, value);
  if (auto r = st.run(); !r) return failed(fmt::format("write {}", key), r.error());
  return {};
}

}  // namespace

common::Result<std::unique_ptr<EntryStore>> EntryStore::open(const std::filesystem::path& dir) {
  auto store = std::make_unique<EntryStore>();
  const auto file = dir / "state.db";
  // Has to be asked before the database is opened, since opening creates the file and every store
  // would then look old.
  store->fresh_ = !file::path_info(file).has_value();
  store->db_ = ROVU_TRY(sqlite::Database::open(file));
  ROVU_TRY(store->db_->exec(kEntrySchema));
  // Columns that later stores added: -1 stands for the mode the attributes
  // give, 0 for an inode not known yet.
  if (!ROVU_TRY(has_column(*store->db_, "mode")))
    ROVU_TRY(store->db_->exec("ALTER TABLE entries ADD COLUMN mode INTEGER NOT NULL DEFAULT -1"));
  if (!ROVU_TRY(has_column(*store->db_, "ino")))
    ROVU_TRY(store->db_->exec("ALTER TABLE entries ADD COLUMN ino INTEGER NOT NULL DEFAULT 0"));
  return store;
}

common::Result<StoredRoot> EntryStore::load() {
  StoredRoot out;
  out.fresh = fresh_;
  {
    auto st = ROVU_TRY(db_->prepare(kSelectEntries));
    for (;;) {
      auto row = st.step();
      if (!row) return failed("read entries", row.error());
      if (!*row) break;
      EntryRow e;
      e.id = static_cast<uint64_t>(st.integer(0));
      e.parent = static_cast<uint64_t>(st.integer(1));
      e.name = st.text(2);
      e.is_dir = st.integer(3) != 0;
      e.placeholder = st.integer(4) != 0;
      // SQLite's column memory lasts only until the statement steps again, so the bytes are copied
      // into the row.
      e.identity = copy(st.blob(5));
      e.in_sync = st.integer(6) != 0;
      // Just the low byte counts: a stored 257 would be read as 1.
      e.pin = static_cast<PinState>(st.integer(7) & 0xFF);
      e.populated = st.integer(8) != 0;
      e.size = static_cast<uint64_t>(st.integer(9));
      e.attributes = static_cast<uint32_t>(st.integer(10));
      e.creation = st.integer(11);
      e.access = st.integer(12);
      e.write = st.integer(13);
      e.change = st.integer(14);
      // A negative value leaves `mode` empty, matching the -1 that commit() writes for none.
      // Otherwise the permission, set-id and sticky bits are kept: 0100644 becomes 0644.
      if (const int64_t mode = st.integer(15); mode >= 0) e.mode = static_cast<uint32_t>(mode & 07777);
      e.ino = static_cast<uint64_t>(st.integer(16));
      out.entries.push_back(std::move(e));
    }
  }
  {
    auto st = ROVU_TRY(db_->prepare(kSelectRanges));
    for (;;) {
      auto row = st.step();
      if (!row) return failed("read ranges", row.error());
      if (!*row) break;
      auto entry = static_cast<uint64_t>(st.integer(0));
      ByteRange r{static_cast<uint64_t>(st.integer(1)), static_cast<uint64_t>(st.integer(2))};
      // Comparing with the last group is enough because rows come sorted by entry. Rows (5, 0,
      // 10), (5, 20, 30), (7, 0, 4) give two ranges for entry 5 and one for entry 7. An entry
      // without rows gets no group.
      if (out.ranges.empty() || out.ranges.back().first != entry) out.ranges.push_back({entry, {}});
      out.ranges.back().second.push_back(r);
    }
  }
  // With no row stored, StoredRoot's initial next_id stays.
  if (auto next = ROVU_TRY(meta(*db_, "next_id"))) out.next_id = static_cast<uint64_t>(*next);
  // A stored layout wins. Without one, a store made just now takes the in-folder layout, while an
  // older file keeps StoredRoot's default, the first layout.
  if (auto layout = ROVU_TRY(meta(*db_, "layout")))
    out.layout = static_cast<int>(*layout);
  else if (fresh_)
    out.layout = kLayoutInFolder;
  return out;
}

// Walks both sorted lists side by side, matching rows by start. From [0, 10), [20, 30) to [0, 30):
// start 0 is in both with another end, so [0, 30) is put; start 20 is only in `before`, so it
// goes.
EntryStore::RangeRows EntryStore::rows_between(uint64_t entry, const std::vector<ByteRange>& before,
                                               const std::vector<ByteRange>& after) {
  RangeRows rows;
  rows.entry = entry;
  size_t i = 0, j = 0;
  while (i < before.size() || j < after.size()) {
    // The tests for an exhausted list come first, so that neither list is indexed past its end.
    if (j == after.size() || (i < before.size() && before[i].start < after[j].start)) {
      rows.gone.push_back(before[i++].start);
    } else if (i == before.size() || after[j].start < before[i].start) {
      rows.put.push_back(after[j++]);
    } else {
      // Same start and same end means the row is already right, and nothing is written for it.
      if (before[i].end != after[j].end) rows.put.push_back(after[j]);
      ++i, ++j;
    }
  }
  return rows;
}

// An empty batch returns before a transaction is started. Inside, each early return leaves the
// lambda and not commit() itself, so that transaction() gets to see the failure.
common::Status EntryStore::commit(const Batch& batch) {
  if (batch.empty()) return {};
  return db_->transaction([&]() -> common::Status {
    // Deletes come first: an id that is also among the upserts ends up with its new row and
    // without its old ranges, and the range rows further down are not wiped again.
    for (uint64_t id : batch.deletes) {
      for (auto sql : {kDeleteEntry, kDeleteRanges}) {
        auto st = ROVU_TRY(db_->prepare(sql));
        st.bind(1, static_cast<int64_t>(id));
        if (auto r = st.run(); !r) return failed("delete entry", r.error());
      }
    }
    for (const auto& r : batch.upserts) {
      auto st = ROVU_TRY(db_->prepare(kUpsertEntry));
      // The numbers follow the column list of kUpsertEntry. As the statement replaces the whole
      // row, an EntryRow must be complete; a field left at its default overwrites what was stored.
      st.bind(1, static_cast<int64_t>(r.id))
          .bind(2, static_cast<int64_t>(r.parent))
          .bind(3, r.name)
          .bind(4, int64_t{r.is_dir})
          .bind(5, int64_t{r.placeholder})
          .bind_blob(6, r.identity)
          .bind(7, int64_t{r.in_sync})
          .bind(8, static_cast<int64_t>(r.pin))
          .bind(9, int64_t{r.populated})
          .bind(10, static_cast<int64_t>(r.size))
          .bind(11, int64_t{r.attributes})
          .bind(12, r.creation)
          .bind(13, r.access)
          .bind(14, r.write)
          .bind(15, r.change)
          .bind(16, r.mode ? static_cast<int64_t>(*r.mode) : int64_t{-1})
          .bind(17, static_cast<int64_t>(r.ino));
      if (auto done = st.run(); !done) return failed("write entry", done.error());
    }
    for (const auto& rows : batch.ranges) {
      for (uint64_t start : rows.gone) {
        auto st = ROVU_TRY(db_->prepare(kDeleteRange));
        st.bind(1, static_cast<int64_t>(rows.entry)).bind(2, static_cast<int64_t>(start));
        if (auto r = st.run(); !r) return failed("delete range", r.error());
      }
      // Putting a range whose start is already stored replaces that row, which is how a range gets
      // a new end without being listed in `gone`.
      for (const auto& range : rows.put) {
        auto st = ROVU_TRY(db_->prepare(kPutRange));
        st.bind(1, static_cast<int64_t>(rows.entry))
            .bind(2, static_cast<int64_t>(range.start))
            .bind(3, static_cast<int64_t>(range.end));
        if (auto r = st.run(); !r) return failed("write range", r.error());
      }
    }
    if (batch.next_id != 0) ROVU_TRY(put_meta(*db_, "next_id", static_cast<int64_t>(batch.next_id)));
    if (batch.layout != 0) ROVU_TRY(put_meta(*db_, "layout", batch.layout));
    return {};
  });
}

// --- Registry -------------------------------------------------------------------

namespace {

constexpr const char* kRegistrySchema = R"(
CREATE TABLE IF NOT EXISTS roots(
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  icon TEXT NOT NULL,
  version TEXT NOT NULL,
  hydration INTEGER NOT NULL,
  population INTEGER NOT NULL,
  allow_pinning INTEGER NOT NULL,
  context BLOB,
  path TEXT NOT NULL,
  store TEXT NOT NULL);
)";
// rowid order lists roots in the order they were first registered, as long as kPutRoot updates
// rows in place.
constexpr std::string_view kSelectRoots =
    "SELECT id, display_name, icon, version, hydration, population, allow_pinning, context, path, store "
    "FROM roots ORDER BY rowid";
// Updates on conflict where INSERT OR REPLACE would delete the row and insert another: the row
// keeps its rowid, and so its place in list(), when a root is registered again.
constexpr std::string_view kPutRoot =
    "INSERT INTO roots(id, display_name, icon, version, hydration, population, allow_pinning, context, path, "
    "store) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(id) DO UPDATE SET "
    "display_name = ?2, icon = ?3, version = ?4, hydration = ?5, population = ?6, allow_pinning = ?7, "
    "context = ?8, path = ?9, store = ?10";
constexpr std::string_view kDeleteRoot = "DELETE FROM roots WHERE id = ?1";

}  // namespace

common::Result<std::unique_ptr<Registry>> Registry::open(const std::filesystem::path& path) {
  auto registry = std::make_unique<Registry>();
  registry->db_ = ROVU_TRY(sqlite::Database::open(path));
  ROVU_TRY(registry->db_->exec(kRegistrySchema));
  return registry;
}

// All or nothing: a failed step drops the rows read so far and returns the error.
common::Result<std::vector<RegistryRow>> Registry::list() {
  std::vector<RegistryRow> out;
  auto st = ROVU_TRY(db_->prepare(kSelectRoots));
  for (;;) {
    auto row = st.step();
    if (!row) return failed("read registrations", row.error());
    if (!*row) break;
    RegistryRow r;
    r.info.id = st.text(0);
    r.info.display_name = st.text(1);
    r.info.icon = st.text(2);
    r.info.version = st.text(3);
    r.info.hydration_policy = static_cast<HydrationPolicy>(st.integer(4) & 0xFF);
    r.info.population_policy = static_cast<PopulationPolicy>(st.integer(5) & 0xFF);
    r.info.allow_pinning = st.integer(6) != 0;
    r.info.context = copy(st.blob(7));
    r.info.path = st.text(8);
    r.store = st.text(9);
    out.push_back(std::move(r));
  }
  return out;
}

// Inserts a new id or overwrites every other column of a known one, so the caller passes the full
// registration.
common::Status Registry::put(const RegistryRow& row) {
  auto st = ROVU_TRY(db_->prepare(kPutRoot));
  st.bind(1, row.info.id)
      .bind(2, row.info.display_name)
      .bind(3, row.info.icon)
      .bind(4, row.info.version)
      .bind(5, static_cast<int64_t>(row.info.hydration_policy))
      .bind(6, static_cast<int64_t>(row.info.population_policy))
      .bind(7, int64_t{row.info.allow_pinning})
      .bind_blob(8, row.info.context)
      .bind(9, row.info.path.string())
      .bind(10, row.store);
  if (auto r = st.run(); !r) return failed("write registration", r.error());
  return {};
}

// Takes away the row alone; the store folder it names is not touched here. An id without a row
// deletes nothing, which SQLite does not count as an error.
common::Status Registry::remove(std::string_view id) {
  auto st = ROVU_TRY(db_->prepare(kDeleteRoot));
  st.bind(1, id);
  if (auto r = st.run(); !r) return failed("delete registration", r.error());
  return {};
}

}  // namespace rovuvirod::platform::cloudfiles
