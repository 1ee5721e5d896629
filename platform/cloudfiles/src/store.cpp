#include "store.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace rovuvirod::platform::cloudfiles {

namespace {

// Binds and steps statements with one check per call.
class Step {
 public:
  explicit Step(sqlite3_stmt* st) : st_(st) {}
  ~Step() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Step& i64(int index, int64_t v) {
    ok_ = ok_ && sqlite3_bind_int64(st_, index, v) == SQLITE_OK;
    return *this;
  }
  Step& text(int index, std::string_view v) {
    ok_ = ok_ &&
          sqlite3_bind_text(st_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  Step& blob(int index, std::span<const uint8_t> v) {
    ok_ = ok_ &&
          sqlite3_bind_blob(st_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int run() { return ok_ ? sqlite3_step(st_) : SQLITE_MISUSE; }

 private:
  sqlite3_stmt* st_;
  bool ok_ = true;
};

std::string column_text(sqlite3_stmt* st, int i) {
  const auto* p = sqlite3_column_text(st, i);
  return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st, i)) : std::string();
}

std::vector<uint8_t> column_blob(sqlite3_stmt* st, int i) {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
  return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(st, i)) : std::vector<uint8_t>();
}

}  // namespace

common::Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& path) {
  std::unique_ptr<Database> db(new Database());
  int rc = sqlite3_open_v2(path.c_str(), &db->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db->db_ ? sqlite3_errmsg(db->db_) : sqlite3_errstr(rc);
    return common::fail(common::ErrorKind::io, fmt::format("open {}: {}", path.string(), msg));
  }
  sqlite3_extended_result_codes(db->db_, 1);
  sqlite3_busy_timeout(db->db_, 5000);
  // WAL with NORMAL: a commit survives the process being killed; hydrated
  // ranges are only committed after their data was flushed (see Engine).
  ROVU_TRY(db->exec("PRAGMA journal_mode=WAL"));
  ROVU_TRY(db->exec("PRAGMA synchronous=NORMAL"));
  return db;
}

Database::~Database() {
  for (auto& [sql, st] : statements_) sqlite3_finalize(st);
  if (db_) sqlite3_close(db_);
}

common::Status Database::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return common::fail(common::ErrorKind::io, msg);
  }
  return {};
}

common::Result<sqlite3_stmt*> Database::statement(const char* sql) {
  for (auto& [s, st] : statements_)
    if (s == sql) return st;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return std::unexpected(error("prepare"));
  statements_.emplace_back(sql, st);
  return st;
}

common::Error Database::error(std::string_view what) const {
  return common::Error{common::ErrorKind::io, fmt::format("{}: {}", what, sqlite3_errmsg(db_))};
}

// --- EntryStore -----------------------------------------------------------------

namespace {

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
  mode INTEGER NOT NULL DEFAULT -1);
CREATE TABLE IF NOT EXISTS ranges(
  entry INTEGER NOT NULL,
  start INTEGER NOT NULL,
  end INTEGER NOT NULL,
  PRIMARY KEY(entry, start)) WITHOUT ROWID;
)";

constexpr const char* kSelectEntries =
    "SELECT id, parent, name, is_dir, placeholder, identity, in_sync, pin, populated, size, attributes, "
    "creation, access, write, change, mode FROM entries ORDER BY id";
constexpr const char* kSelectRanges = "SELECT entry, start, end FROM ranges ORDER BY entry, start";
constexpr const char* kSelectNextId = "SELECT value FROM meta WHERE key = 'next_id'";
constexpr const char* kUpsertEntry =
    "INSERT OR REPLACE INTO entries(id, parent, name, is_dir, placeholder, identity, in_sync, pin, "
    "populated, size, attributes, creation, access, write, change, mode) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";
constexpr const char* kDeleteEntry = "DELETE FROM entries WHERE id = ?1";
constexpr const char* kDeleteRanges = "DELETE FROM ranges WHERE entry = ?1";
constexpr const char* kInsertRange = "INSERT INTO ranges(entry, start, end) VALUES(?1, ?2, ?3)";
constexpr const char* kPutNextId = "INSERT OR REPLACE INTO meta(key, value) VALUES('next_id', ?1)";

}  // namespace

common::Result<std::unique_ptr<EntryStore>> EntryStore::open(const std::filesystem::path& dir) {
  auto store = std::make_unique<EntryStore>();
  store->db_ = ROVU_TRY(Database::open(dir / "state.db"));
  ROVU_TRY(store->db_->exec(kEntrySchema));
  // A store written before entries kept their mode: -1 stands for the one
  // their attributes give.
  sqlite3_stmt* columns = ROVU_TRY(
      store->db_->statement("SELECT COUNT(*) FROM pragma_table_info('entries') WHERE name = 'mode'"));
  bool has_mode = false;
  {
    Step step(columns);
    if (step.run() != SQLITE_ROW) return std::unexpected(store->db_->error("read the entries' columns"));
    has_mode = sqlite3_column_int64(columns, 0) != 0;
  }
  if (!has_mode)
    ROVU_TRY(store->db_->exec("ALTER TABLE entries ADD COLUMN mode INTEGER NOT NULL DEFAULT -1"));
  return store;
}

common::Result<StoredRoot> EntryStore::load() {
  StoredRoot out;
  sqlite3_stmt* st = ROVU_TRY(db_->statement(kSelectEntries));
  {
    Step step(st);
    int rc;
    while ((rc = step.run()) == SQLITE_ROW) {
      EntryRow row;
      row.id = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
      row.parent = static_cast<uint64_t>(sqlite3_column_int64(st, 1));
      row.name = column_text(st, 2);
      row.is_dir = sqlite3_column_int64(st, 3) != 0;
      row.placeholder = sqlite3_column_int64(st, 4) != 0;
      row.identity = column_blob(st, 5);
      row.in_sync = sqlite3_column_int64(st, 6) != 0;
      row.pin = static_cast<PinState>(sqlite3_column_int64(st, 7) & 0xFF);
      row.populated = sqlite3_column_int64(st, 8) != 0;
      row.size = static_cast<uint64_t>(sqlite3_column_int64(st, 9));
      row.attributes = static_cast<uint32_t>(sqlite3_column_int64(st, 10));
      row.creation = sqlite3_column_int64(st, 11);
      row.access = sqlite3_column_int64(st, 12);
      row.write = sqlite3_column_int64(st, 13);
      row.change = sqlite3_column_int64(st, 14);
      if (const int64_t mode = sqlite3_column_int64(st, 15); mode >= 0)
        row.mode = static_cast<uint32_t>(mode & 07777);
      out.entries.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return std::unexpected(db_->error("read entries"));
  }
  st = ROVU_TRY(db_->statement(kSelectRanges));
  {
    Step step(st);
    int rc;
    while ((rc = step.run()) == SQLITE_ROW) {
      auto entry = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
      ByteRange r{static_cast<uint64_t>(sqlite3_column_int64(st, 1)),
                  static_cast<uint64_t>(sqlite3_column_int64(st, 2))};
      if (out.ranges.empty() || out.ranges.back().first != entry) out.ranges.push_back({entry, {}});
      out.ranges.back().second.push_back(r);
    }
    if (rc != SQLITE_DONE) return std::unexpected(db_->error("read ranges"));
  }
  st = ROVU_TRY(db_->statement(kSelectNextId));
  {
    Step step(st);
    int rc = step.run();
    if (rc == SQLITE_ROW)
      out.next_id = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
    else if (rc != SQLITE_DONE)
      return std::unexpected(db_->error("read next id"));
  }
  return out;
}

common::Status EntryStore::commit(const Batch& batch) {
  if (batch.empty()) return {};
  ROVU_TRY(db_->exec("BEGIN IMMEDIATE"));
  auto body = [&]() -> common::Status {
    sqlite3_stmt* del_entry = ROVU_TRY(db_->statement(kDeleteEntry));
    sqlite3_stmt* del_ranges = ROVU_TRY(db_->statement(kDeleteRanges));
    sqlite3_stmt* upsert = ROVU_TRY(db_->statement(kUpsertEntry));
    sqlite3_stmt* insert_range = ROVU_TRY(db_->statement(kInsertRange));
    for (uint64_t id : batch.deletes) {
      if (Step(del_entry).i64(1, static_cast<int64_t>(id)).run() != SQLITE_DONE)
        return std::unexpected(db_->error("delete entry"));
      if (Step(del_ranges).i64(1, static_cast<int64_t>(id)).run() != SQLITE_DONE)
        return std::unexpected(db_->error("delete ranges"));
    }
    for (const auto& r : batch.upserts) {
      Step s(upsert);
      s.i64(1, static_cast<int64_t>(r.id))
          .i64(2, static_cast<int64_t>(r.parent))
          .text(3, r.name)
          .i64(4, r.is_dir)
          .i64(5, r.placeholder)
          .blob(6, r.identity)
          .i64(7, r.in_sync)
          .i64(8, static_cast<int64_t>(r.pin))
          .i64(9, r.populated)
          .i64(10, static_cast<int64_t>(r.size))
          .i64(11, r.attributes)
          .i64(12, r.creation)
          .i64(13, r.access)
          .i64(14, r.write)
          .i64(15, r.change)
          .i64(16, r.mode ? static_cast<int64_t>(*r.mode) : -1);
      if (s.run() != SQLITE_DONE) return std::unexpected(db_->error("write entry"));
    }
    for (const auto& [id, list] : batch.ranges) {
      if (Step(del_ranges).i64(1, static_cast<int64_t>(id)).run() != SQLITE_DONE)
        return std::unexpected(db_->error("delete ranges"));
      for (const auto& r : list) {
        if (Step(insert_range)
                .i64(1, static_cast<int64_t>(id))
                .i64(2, static_cast<int64_t>(r.start))
                .i64(3, static_cast<int64_t>(r.end))
                .run() != SQLITE_DONE)
          return std::unexpected(db_->error("write range"));
      }
    }
    if (batch.next_id != 0) {
      sqlite3_stmt* put = ROVU_TRY(db_->statement(kPutNextId));
      if (Step(put).i64(1, static_cast<int64_t>(batch.next_id)).run() != SQLITE_DONE)
        return std::unexpected(db_->error("write next id"));
    }
    return {};
  };
  if (auto r = body(); !r) {
    (void)db_->exec("ROLLBACK");
    return r;
  }
  return db_->exec("COMMIT");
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
constexpr const char* kSelectRoots =
    "SELECT id, display_name, icon, version, hydration, population, allow_pinning, context, path, store "
    "FROM roots ORDER BY rowid";
constexpr const char* kPutRoot =
    "INSERT INTO roots(id, display_name, icon, version, hydration, population, allow_pinning, context, path, "
    "store) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(id) DO UPDATE SET "
    "display_name = ?2, icon = ?3, version = ?4, hydration = ?5, population = ?6, allow_pinning = ?7, "
    "context = ?8, path = ?9, store = ?10";
constexpr const char* kDeleteRoot = "DELETE FROM roots WHERE id = ?1";

}  // namespace

common::Result<std::unique_ptr<Registry>> Registry::open(const std::filesystem::path& path) {
  auto registry = std::make_unique<Registry>();
  registry->db_ = ROVU_TRY(Database::open(path));
  ROVU_TRY(registry->db_->exec(kRegistrySchema));
  return registry;
}

common::Result<std::vector<RegistryRow>> Registry::list() {
  std::vector<RegistryRow> out;
  sqlite3_stmt* st = ROVU_TRY(db_->statement(kSelectRoots));
  Step step(st);
  int rc;
  while ((rc = step.run()) == SQLITE_ROW) {
    RegistryRow row;
    row.info.id = column_text(st, 0);
    row.info.display_name = column_text(st, 1);
    row.info.icon = column_text(st, 2);
    row.info.version = column_text(st, 3);
    row.info.hydration_policy = static_cast<HydrationPolicy>(sqlite3_column_int64(st, 4) & 0xFF);
    row.info.population_policy = static_cast<PopulationPolicy>(sqlite3_column_int64(st, 5) & 0xFF);
    row.info.allow_pinning = sqlite3_column_int64(st, 6) != 0;
    row.info.context = column_blob(st, 7);
    row.info.path = column_text(st, 8);
    row.store = column_text(st, 9);
    out.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return std::unexpected(db_->error("read registrations"));
  return out;
}

common::Status Registry::put(const RegistryRow& row) {
  sqlite3_stmt* st = ROVU_TRY(db_->statement(kPutRoot));
  Step s(st);
  s.text(1, row.info.id)
      .text(2, row.info.display_name)
      .text(3, row.info.icon)
      .text(4, row.info.version)
      .i64(5, static_cast<int64_t>(row.info.hydration_policy))
      .i64(6, static_cast<int64_t>(row.info.population_policy))
      .i64(7, row.info.allow_pinning)
      .blob(8, row.info.context)
      .text(9, row.info.path.string())
      .text(10, row.store);
  if (s.run() != SQLITE_DONE) return std::unexpected(db_->error("write registration"));
  return {};
}

common::Status Registry::remove(std::string_view id) {
  sqlite3_stmt* st = ROVU_TRY(db_->statement(kDeleteRoot));
  if (Step(st).text(1, id).run() != SQLITE_DONE) return std::unexpected(db_->error("delete registration"));
  return {};
}

}  // namespace rovuvirod::platform::cloudfiles
