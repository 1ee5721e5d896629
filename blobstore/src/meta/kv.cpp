#include "meta/kv.h"

#include <sqlite3.h>

#include <map>

#include <fmt/format.h>

namespace rovuvirod::blobstore::kv {

namespace {

std::unexpected<Error> fail(Stage stage, std::string msg) {
  return std::unexpected(Error{stage, std::move(msg)});
}

std::optional<Error> injected(std::string_view op, std::string_view table, std::span<const uint8_t> key) {
  const FaultHook& hook = fault_hook();
  if (!hook) return std::nullopt;
  auto message = hook(FaultPoint{op, table, key});
  if (!message) return std::nullopt;
  return Error{Stage::storage, std::move(*message)};
}

// SQL identifiers of the tables are built from fixed definitions only.
std::string quoted_table(std::string_view name) {
  return fmt::format("\"kv:{}\"", name);
}

}  // namespace

class Connection {
 public:
  ~Connection() {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    if (db_) sqlite3_close(db_);
  }

  static Result<std::shared_ptr<Connection>> open(const std::filesystem::path& path, bool create) {
    auto c = std::make_shared<Connection>();
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &c->db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = c->db_ ? sqlite3_errmsg(c->db_) : sqlite3_errstr(rc);
      return fail(Stage::database, fmt::format("cannot open {}: {}", path.string(), msg));
    }
    sqlite3_extended_result_codes(c->db_, 1);
    sqlite3_busy_timeout(c->db_, 5000);
    for (const char* pragma :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=OFF"}) {
      if (auto r = c->exec(pragma, Stage::database); !r) return std::unexpected(r.error());
    }
    return c;
  }

  Result<void> exec(const char* sql, Stage stage) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      return fail(stage, msg);
    }
    return {};
  }

  Result<sqlite3_stmt*> prepare(const std::string& sql, Stage stage) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      return fail(stage, sqlite3_errmsg(db_));
    }
    cache_.emplace(sql, st);
    return st;
  }

  Error error(Stage stage) const { return Error{stage, sqlite3_errmsg(db_)}; }

  sqlite3* db_ = nullptr;

 private:
  std::map<std::string, sqlite3_stmt*> cache_;
};

namespace {

// Resets a cached statement when the step loop is done with it.
struct StmtGuard {
  sqlite3_stmt* st;
  ~StmtGuard() { sqlite3_reset(st); }
};

void bind_blob(sqlite3_stmt* st, int i, std::span<const uint8_t> b) {
  // A zero-length blob must still be a blob, not NULL.
  static const uint8_t kEmpty = 0;
  sqlite3_bind_blob(st, i, b.empty() ? &kEmpty : b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
}

Blob column_blob(sqlite3_stmt* st, int i) {
  auto p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
  int n = sqlite3_column_bytes(st, i);
  return p ? Blob(p, p + n) : Blob();
}

std::string width_text(std::optional<uint32_t> w) {
  return w ? fmt::format("fixed({})", *w) : "variable";
}

}  // namespace

FaultHook& fault_hook() {
  static FaultHook hook;
  return hook;
}

Result<std::optional<Blob>> Table::get(std::span<const uint8_t> key) const {
  if (auto e = injected("get", name_, key)) return std::unexpected(std::move(*e));
  auto st = conn_->prepare(fmt::format("SELECT v FROM {} WHERE k = ?1", quoted_table(name_)), Stage::storage);
  if (!st) return std::unexpected(st.error());
  StmtGuard g{*st};
  bind_blob(*st, 1, key);
  int rc = sqlite3_step(*st);
  if (rc == SQLITE_ROW) return std::optional<Blob>(column_blob(*st, 0));
  if (rc == SQLITE_DONE) return std::optional<Blob>();
  return std::unexpected(conn_->error(Stage::storage));
}

Result<void> Table::put(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  ROVU_CHECK(writable_, "put on a read-only table");
  if (auto e = injected("put", name_, key)) return std::unexpected(std::move(*e));
  auto st = conn_->prepare(
      fmt::format("INSERT OR REPLACE INTO {}(k, v) VALUES (?1, ?2)", quoted_table(name_)), Stage::storage);
  if (!st) return std::unexpected(st.error());
  StmtGuard g{*st};
  bind_blob(*st, 1, key);
  bind_blob(*st, 2, value);
  if (sqlite3_step(*st) != SQLITE_DONE) return std::unexpected(conn_->error(Stage::storage));
  return {};
}

Result<std::optional<Blob>> Table::remove(std::span<const uint8_t> key) {
  ROVU_CHECK(writable_, "remove on a read-only table");
  if (auto e = injected("remove", name_, key)) return std::unexpected(std::move(*e));
  auto old = get(key);
  if (!old || !*old) return old;
  auto st = conn_->prepare(fmt::format("DELETE FROM {} WHERE k = ?1", quoted_table(name_)), Stage::storage);
  if (!st) return std::unexpected(st.error());
  StmtGuard g{*st};
  bind_blob(*st, 1, key);
  if (sqlite3_step(*st) != SQLITE_DONE) return std::unexpected(conn_->error(Stage::storage));
  return old;
}

Result<void> Table::range(
    const std::optional<Blob>& from, const std::optional<Blob>& to,
    const std::function<bool(std::span<const uint8_t>, std::span<const uint8_t>)>& visit) const {
  if (auto e = injected("range", name_, {})) return std::unexpected(std::move(*e));
  std::string sql =
      fmt::format("SELECT k, v FROM {} WHERE (?1 IS NULL OR k >= ?1) AND (?2 IS NULL OR k < ?2) ORDER BY k",
                  quoted_table(name_));
  auto st = conn_->prepare(sql, Stage::storage);
  if (!st) return std::unexpected(st.error());
  StmtGuard g{*st};
  if (from) bind_blob(*st, 1, *from);
  if (to) bind_blob(*st, 2, *to);
  for (;;) {
    int rc = sqlite3_step(*st);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(conn_->error(Stage::storage));
    auto k = static_cast<const uint8_t*>(sqlite3_column_blob(*st, 0));
    int kn = sqlite3_column_bytes(*st, 0);
    auto v = static_cast<const uint8_t*>(sqlite3_column_blob(*st, 1));
    int vn = sqlite3_column_bytes(*st, 1);
    if (!visit({k, static_cast<size_t>(kn)}, {v, static_cast<size_t>(vn)})) return {};
  }
}

Txn::Txn(std::shared_ptr<Connection> c, bool writable,
         std::function<void(std::shared_ptr<Connection>)> release)
    : conn_(std::move(c)), writable_(writable), release_(std::move(release)) {}

Txn::Txn(Txn&& o) noexcept
    : conn_(std::move(o.conn_)), writable_(o.writable_), open_(o.open_), release_(std::move(o.release_)) {
  o.open_ = false;
}

Txn::~Txn() {
  if (conn_ && open_) (void)conn_->exec("ROLLBACK", Stage::transaction);
  if (conn_ && release_) release_(std::move(conn_));
}

Result<Table> Txn::open_table(const TableDef& def) {
  auto lookup = conn_->prepare(
      "SELECT key_type, key_width, value_type, value_width FROM kv_definitions WHERE name = ?1",
      Stage::table);
  if (!lookup) {
    // No definitions table yet: a fresh file.
    if (!writable_) return fail(Stage::table, fmt::format("table '{}' does not exist", def.name));
  }
  std::optional<std::tuple<std::string, std::optional<uint32_t>, std::string, std::optional<uint32_t>>> found;
  if (lookup) {
    StmtGuard g{*lookup};
    sqlite3_bind_text(*lookup, 1, def.name.data(), static_cast<int>(def.name.size()), SQLITE_STATIC);
    int rc = sqlite3_step(*lookup);
    if (rc == SQLITE_ROW) {
      auto width = [&](int i) -> std::optional<uint32_t> {
        if (sqlite3_column_type(*lookup, i) == SQLITE_NULL) return std::nullopt;
        return static_cast<uint32_t>(sqlite3_column_int64(*lookup, i));
      };
      found.emplace(reinterpret_cast<const char*>(sqlite3_column_text(*lookup, 0)), width(1),
                    reinterpret_cast<const char*>(sqlite3_column_text(*lookup, 2)), width(3));
    } else if (rc != SQLITE_DONE) {
      return std::unexpected(conn_->error(Stage::table));
    }
  }
  if (!found) {
    if (!writable_) return fail(Stage::table, fmt::format("table '{}' does not exist", def.name));
    if (auto r = conn_->exec(
            "CREATE TABLE IF NOT EXISTS kv_definitions(name TEXT PRIMARY KEY, key_type TEXT NOT NULL, "
            "key_width INTEGER, key_align INTEGER NOT NULL, value_type TEXT NOT NULL, value_width INTEGER, "
            "value_align INTEGER NOT NULL) WITHOUT ROWID",
            Stage::table);
        !r) {
      return std::unexpected(r.error());
    }
    std::string create = fmt::format(
        "CREATE TABLE IF NOT EXISTS {}(k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL) WITHOUT ROWID",
        quoted_table(def.name));
    if (auto r = conn_->exec(create.c_str(), Stage::table); !r) return std::unexpected(r.error());
    auto ins = conn_->prepare("INSERT INTO kv_definitions VALUES (?1, ?2, ?3, 1, ?4, ?5, 1)", Stage::table);
    if (!ins) return std::unexpected(ins.error());
    StmtGuard g{*ins};
    sqlite3_bind_text(*ins, 1, def.name.data(), static_cast<int>(def.name.size()), SQLITE_STATIC);
    sqlite3_bind_text(*ins, 2, def.key_type.data(), static_cast<int>(def.key_type.size()), SQLITE_STATIC);
    if (def.key_width) sqlite3_bind_int64(*ins, 3, *def.key_width);
    sqlite3_bind_text(*ins, 4, def.value_type.data(), static_cast<int>(def.value_type.size()), SQLITE_STATIC);
    if (def.value_width) sqlite3_bind_int64(*ins, 5, *def.value_width);
    if (sqlite3_step(*ins) != SQLITE_DONE) return std::unexpected(conn_->error(Stage::table));
    return Table(conn_.get(), std::string(def.name), writable_);
  }
  auto& [key_type, key_width, value_type, value_width] = *found;
  if (key_type != def.key_type || value_type != def.value_type) {
    return fail(Stage::table, fmt::format("{} is of type Table<{}, {}>", def.name, key_type, value_type));
  }
  if (key_width != def.key_width) {
    return fail(Stage::table,
                fmt::format("{} type definition changed: width {}", def.key_type, width_text(key_width)));
  }
  if (value_width != def.value_width) {
    return fail(Stage::table,
                fmt::format("{} type definition changed: width {}", def.value_type, width_text(value_width)));
  }
  return Table(conn_.get(), std::string(def.name), writable_);
}

Result<void> Txn::commit() {
  ROVU_CHECK(open_, "commit of a finished transaction");
  open_ = false;
  if (auto r = conn_->exec("COMMIT", Stage::commit); !r) {
    (void)conn_->exec("ROLLBACK", Stage::commit);
    return r;
  }
  return {};
}

Result<void> Txn::mark() {
  ROVU_CHECK(open_ && writable_, "mark outside a write transaction");
  return conn_->exec("SAVEPOINT kv_mark", Stage::storage);
}

Result<void> Txn::undo() {
  ROVU_CHECK(open_ && writable_, "undo outside a write transaction");
  if (auto r = conn_->exec("ROLLBACK TO kv_mark", Stage::storage); !r) return r;
  return conn_->exec("RELEASE kv_mark", Stage::storage);
}

Result<void> Txn::keep() {
  ROVU_CHECK(open_ && writable_, "keep outside a write transaction");
  return conn_->exec("RELEASE kv_mark", Stage::storage);
}

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& path) {
  std::unique_ptr<Database> db(new Database(path));
  auto w = Connection::open(path, true);
  if (!w) return std::unexpected(w.error());
  // A file that is not a database fails here rather than at the first read.
  if (auto r = (*w)->exec("SELECT count(*) FROM sqlite_master", Stage::database); !r)
    return std::unexpected(r.error());
  db->writer_ = std::move(*w);
  return db;
}

Database::~Database() = default;

Result<Txn> Database::begin_write() {
  if (auto r = writer_->exec("BEGIN IMMEDIATE", Stage::transaction); !r) return std::unexpected(r.error());
  return Txn(writer_, true, nullptr);
}

Result<std::shared_ptr<Connection>> Database::reader() {
  {
    std::lock_guard l(pool_->mu);
    if (!pool_->idle.empty()) {
      auto c = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      return c;
    }
  }
  return Connection::open(path_, false);
}

Result<Txn> Database::begin_read() {
  auto c = reader();
  if (!c) return std::unexpected(Error{Stage::transaction, c.error().message});
  if (auto r = (*c)->exec("BEGIN", Stage::transaction); !r) return std::unexpected(r.error());
  // The snapshot starts with the first read, so read at once.
  if (auto r = (*c)->exec("SELECT count(*) FROM sqlite_master", Stage::transaction); !r)
    return std::unexpected(r.error());
  return Txn(std::move(*c), false, [pool = pool_](std::shared_ptr<Connection> conn) {
    std::lock_guard l(pool->mu);
    if (pool->idle.size() < 4) pool->idle.push_back(std::move(conn));
  });
}

}  // namespace rovuvirod::blobstore::kv
