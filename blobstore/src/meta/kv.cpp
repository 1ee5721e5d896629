/*
 * Stores ordered byte-string tables in SQLite, with each table a two-column (k, v) SQL table and a
 * row in kv_definitions that records its types and widths. A Database holds one writer connection
 * and a pool of idle readers, and hands out a Txn on one of them. Txn::open_table checks or
 * creates a table and returns a Table that works through the Txn's connection. Changes last only
 * once Txn::commit succeeds, and a Txn dropped while open rolls back. Failures come back as an
 * Error tagged with the stage that was under way.
 */
#include "meta/kv.h"

#include <fmt/format.h>

#include "rovuvirod/platform/sqlite.h"

namespace rovuvirod::blobstore::kv {

namespace {

std::unexpected<Error> fail(Stage stage, std::string msg) {
  return std::unexpected(Error{stage, std::move(msg)});
}

std::unexpected<Error> fail(Stage stage, const common::Error& error) {
  return fail(stage, error.message);
}

// Asks the installed hook whether this operation should fail. No hook, or a hook that returns
// nothing, lets it go on. Callers ask before they prepare any SQL, so an injected failure leaves
// the table untouched.
std::optional<Error> injected(std::string_view op, std::string_view table, std::span<const uint8_t> key) {
  const FaultHook& hook = fault_hook();
  if (!hook) return std::nullopt;
  auto message = hook(FaultPoint{op, table, key});
  if (!message) return std::nullopt;
  return Error{Stage::storage, std::move(*message)};
}

// SQL identifiers of the tables are built from fixed definitions only.
std::string quoted_table(std::string_view name) {
  // The name blobs-0 becomes "kv:blobs-0". The quotes are needed because a colon or hyphen is not
  // allowed in a bare SQL identifier, and the prefix keeps these tables apart from kv_definitions.
  return fmt::format("\"kv:{}\"", name);
}

Blob copy(std::span<const uint8_t> bytes) {
  return Blob(bytes.begin(), bytes.end());
}

std::string width_text(std::optional<uint32_t> w) {
  return w ? fmt::format("fixed({})", *w) : "variable";
}

}  // namespace

// One connection, as the project's SQLite wrapper opens it (WAL,
// synchronous FULL, statements kept by their text).
class Connection {
 public:
  static Result<std::shared_ptr<Connection>> open(const std::filesystem::path& path, bool create) {
    auto db = platform::sqlite::Database::open(path, {.create = create});
    if (!db) return fail(Stage::database, db.error());  // "open <path>: <why>"
    auto c = std::make_shared<Connection>();
    c->db = std::move(*db);
    if (auto r = c->exec("PRAGMA foreign_keys=OFF", Stage::database); !r) return std::unexpected(r.error());
    return c;
  }

  Result<void> exec(const char* sql, Stage stage) {
    if (auto r = db->exec(sql); !r) return fail(stage, r.error());
    return {};
  }

  Result<platform::sqlite::Statement> prepare(const std::string& sql, Stage stage) {
    auto st = db->prepare(sql);
    if (!st) return fail(stage, st.error());
    return std::move(*st);
  }

  std::unique_ptr<platform::sqlite::Database> db;
};

// One hook for the whole process, returned by reference so that a caller can install or clear it.
FaultHook& fault_hook() {
  static FaultHook hook;
  return hook;
}

Result<std::optional<Blob>> Table::get(std::span<const uint8_t> key) const {
  if (auto e = injected("get", name_, key)) return std::unexpected(std::move(*e));
  auto st = conn_->prepare(fmt::format("SELECT v FROM {} WHERE k = ?1", quoted_table(name_)), Stage::storage);
  if (!st) return std::unexpected(st.error());
  st->bind_blob(1, key);
  auto row = st->step();
  if (!row) return fail(Stage::storage, row.error());
  // A missing key is a success that holds an empty optional, not an error.
  if (!*row) return std::optional<Blob>();
  // The column's bytes belong to the statement, so they are copied out before it goes.
  return std::optional<Blob>(copy(st->blob(0)));
}

Result<void> Table::put(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  ROVU_CHECK(writable_, "put on a read-only table");
  if (auto e = injected("put", name_, key)) return std::unexpected(std::move(*e));
  auto st = conn_->prepare(
      fmt::format("INSERT OR REPLACE INTO {}(k, v) VALUES (?1, ?2)", quoted_table(name_)), Stage::storage);
  if (!st) return std::unexpected(st.error());
  st->bind_blob(1, key).bind_blob(2, value);
  if (auto r = st->run(); !r) return fail(Stage::storage, r.error());
  return {};
}

// Returns the value that was removed. The old value is read through get, so a fault hook sees a
// "remove" and then a "get" for the same key.
Result<std::optional<Blob>> Table::remove(std::span<const uint8_t> key) {
  ROVU_CHECK(writable_, "remove on a read-only table");
  if (auto e = injected("remove", name_, key)) return std::unexpected(std::move(*e));
  auto old = get(key);
  // Passes on a read error, or the empty result for an absent key, without running the DELETE.
  if (!old || !*old) return old;
  auto st = conn_->prepare(fmt::format("DELETE FROM {} WHERE k = ?1", quoted_table(name_)), Stage::storage);
  if (!st) return std::unexpected(st.error());
  st->bind_blob(1, key);
  if (auto r = st->run(); !r) return fail(Stage::storage, r.error());
  return old;
}

// Visits rows in ascending byte order, from included and to excluded. With from = 01 and to = 02,
// the keys 01 and 01 ff are visited and 02 is not. A visitor that returns false ends the walk
// early, which is also reported as success. The spans it gets are good only during the call, as
// the next step replaces them.
Result<void> Table::range(
    const std::optional<Blob>& from, const std::optional<Blob>& to,
    const std::function<bool(std::span<const uint8_t>, std::span<const uint8_t>)>& visit) const {
  if (auto e = injected("range", name_, {})) return std::unexpected(std::move(*e));
  std::string sql =
      fmt::format("SELECT k, v FROM {} WHERE (?1 IS NULL OR k >= ?1) AND (?2 IS NULL OR k < ?2) ORDER BY k",
                  quoted_table(name_));
  auto st = conn_->prepare(sql, Stage::storage);
  if (!st) return std::unexpected(st.error());
  // A limit that is not given stays NULL, which makes its half of the WHERE clause true.
  if (from) st->bind_blob(1, *from);
  if (to) st->bind_blob(2, *to);
  for (;;) {
    auto row = st->step();
    if (!row) return fail(Stage::storage, row.error());
    if (!*row) return {};
    if (!visit(st->blob(0), st->blob(1))) return {};
  }
}

Txn::Txn(std::shared_ptr<Connection> c, bool writable,
         std::function<void(std::shared_ptr<Connection>)> release)
    : conn_(std::move(c)), writable_(writable), release_(std::move(release)) {}

// The source loses both its connection and its open flag, so its destructor neither rolls back nor
// releases anything.
Txn::Txn(Txn&& o) noexcept
    : conn_(std::move(o.conn_)), writable_(o.writable_), open_(o.open_), release_(std::move(o.release_)) {
  o.open_ = false;
}

Txn::~Txn() {
  // Ends a read transaction, or discards a write that was never committed. It must come before the
  // release, because a pooled connection still inside a transaction would refuse the next BEGIN.
  if (conn_ && open_) (void)conn_->exec("ROLLBACK", Stage::transaction);
  if (conn_ && release_) release_(std::move(conn_));
}

// In a write transaction a table without a definition is created, while a read transaction reports
// it as missing. The returned Table holds a plain pointer to the connection, so it must not
// outlive it.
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
    lookup->bind(1, def.name);
    auto row = lookup->step();
    if (!row) return fail(Stage::table, row.error());
    if (*row) {
      // A NULL width means variable length.
      auto width = [&](int i) -> std::optional<uint32_t> {
        if (lookup->is_null(i)) return std::nullopt;
        return static_cast<uint32_t>(lookup->integer(i));
      };
      found.emplace(lookup->text(0), width(1), lookup->text(2), width(3));
    }
  }
  if (!found) {
    if (!writable_) return fail(Stage::table, fmt::format("table '{}' does not exist", def.name));
    // The table and its definition row are made inside the caller's transaction, so a rollback
    // takes both away together.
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
    ins->bind(1, def.name).bind(2, def.key_type).bind(4, def.value_type);
    // A variable width is left unbound and stored as NULL. A 32-byte key with a variable value
    // gives key_width 32 and value_width NULL.
    if (def.key_width) ins->bind(3, int64_t{*def.key_width});
    if (def.value_width) ins->bind(5, int64_t{*def.value_width});
    if (auto r = ins->run(); !r) return fail(Stage::table, r.error());
    return Table(conn_.get(), std::string(def.name), writable_);
  }
  auto& [key_type, key_width, value_type, value_width] = *found;
  if (key_type != def.key_type || value_type != def.value_type) {
    return fail(Stage::table, fmt::format("{} is of type Table<{}, {}>", def.name, key_type, value_type));
  }
  // Widths must match exactly, and the message names the stored one: a stored 32 opened as 40
  // reports "width fixed(32)".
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
  // Cleared first, so that the destructor does not roll back a second time, whether or not the
  // commit works.
  open_ = false;
  if (auto r = conn_->exec("COMMIT", Stage::commit); !r) {
    (void)conn_->exec("ROLLBACK", Stage::commit);
    // The caller gets the commit's own error; the rollback only frees the connection for the next
    // transaction.
    return r;
  }
  return {};
}

// Sets a point inside the write transaction that undo returns to and keep accepts. After put a,
// mark, put b, undo and commit, only a is stored.
Result<void> Txn::mark() {
  ROVU_CHECK(open_ && writable_, "mark outside a write transaction");
  return conn_->exec("SAVEPOINT kv_mark", Stage::storage);
}

Result<void> Txn::undo() {
  ROVU_CHECK(open_ && writable_, "undo outside a write transaction");
  if (auto r = conn_->exec("ROLLBACK TO kv_mark", Stage::storage); !r) return r;
  // ROLLBACK TO leaves the savepoint in place, so it is released as well.
  return conn_->exec("RELEASE kv_mark", Stage::storage);
}

// Folds the changes since mark into the transaction; they still need commit to last.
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

// IMMEDIATE takes SQLite's write lock now, so contention shows up here and not at the first put.
// All write transactions share the one writer connection, so a second cannot begin while the first
// is open.
Result<Txn> Database::begin_write() {
  if (auto r = writer_->exec("BEGIN IMMEDIATE", Stage::transaction); !r) return std::unexpected(r.error());
  return Txn(writer_, true, nullptr);
}

// Reuses the connection returned last, or opens a new one after the lock is released, so that file
// work does not hold up other readers. It never creates the file.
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
  // Keeps the message but reports the transaction stage, since the caller was beginning one.
  if (!c) return std::unexpected(Error{Stage::transaction, c.error().message});
  if (auto r = (*c)->exec("BEGIN", Stage::transaction); !r) return std::unexpected(r.error());
  // The snapshot starts with the first read, so read at once.
  if (auto r = (*c)->exec("SELECT count(*) FROM sqlite_master", Stage::transaction); !r)
    return std::unexpected(r.error());
  // The release function captures the pool and not the Database, and runs from the destructor of
  // the Txn after its rollback.
  return Txn(std::move(*c), false, [pool = pool_](std::shared_ptr<Connection> conn) {
    std::lock_guard l(pool->mu);
    // At most four idle readers are kept. If six snapshots end with the pool empty, four
    // connections stay and two are dropped.
    if (pool->idle.size() < 4) pool->idle.push_back(std::move(conn));
  });
}

}  // namespace rovuvirod::blobstore::kv
