/*
 * Every statement passes the fault hook on its way to SQLite, and statement failures come back as
 * a common::Error whose kind is taken from the result code. Database keeps the compiled statements
 * in a map and finalises them itself, while Statement holds bare pointers to both, so a Statement
 * must be gone before its Database. Bindings collect their first error silently, and step()
 * reports it before anything runs.
 */
#include "rovuvirod/platform/sqlite.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

namespace rovuvirod::platform::sqlite {

namespace {

std::mutex g_hook_mu;
std::shared_ptr<const FaultHook> g_hook;  // under g_hook_mu
std::atomic<bool> g_hooked{false};        // a hook is installed: the lock is worth taking

// The hook is copied under the lock and called after its release. A call in progress therefore
// keeps its function alive when another thread replaces it, and a hook may itself call
// set_fault_hook().
std::optional<int> injected(std::string_view sql) {
  if (!g_hooked.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_ptr<const FaultHook> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_hook;
  }
  return hook && *hook ? (*hook)(sql) : std::nullopt;
}

}  // namespace

void set_fault_hook(FaultHook hook) {
  std::lock_guard lock(g_hook_mu);
  // Read before the move below empties `hook`. A thread that sees the flag early waits on the
  // mutex and then finds the matching pointer.
  g_hooked = static_cast<bool>(hook);
  g_hook = hook ? std::make_shared<const FaultHook>(std::move(hook)) : nullptr;
}

common::ErrorKind kind_of(int code) {
  using common::ErrorKind;
  // Extended codes carry their primary code in the low byte: SQLITE_IOERR_FSYNC is 1034 (0x40A),
  // which masks to 10, SQLITE_IOERR, and so becomes io.
  switch (code & 0xFF) {
    case SQLITE_FULL:
    case SQLITE_NOMEM:
      return ErrorKind::resource_exhausted;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ErrorKind::corrupt;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::unavailable;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ErrorKind::permission_denied;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
      return ErrorKind::invalid_argument;
    default:
      return ErrorKind::io;
  }
}

// --- Database ---------------------------------------------------------------------

common::Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& path, Options options) {
  std::unique_ptr<Database> db(new Database(path));
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (options.create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &db->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a connection even when opening fails. It holds the message here, and
    // the Database destructor closes it on return.
    std::string msg = db->db_ ? sqlite3_errmsg(db->db_) : sqlite3_errstr(rc);
    return common::fail(kind_of(rc), fmt::format("open {}: {}", path.string(), msg));
  }
  sqlite3_extended_result_codes(db->db_, 1);
  sqlite3_busy_timeout(db->db_, 5000);
  // SQLite reads the file's header only when a statement needs it, so the SELECT comes first to
  // expose a file that is no database. The busy timeout is already set and covers these statements
  // too.
  for (const char* pragma :
       {"SELECT count(*) FROM sqlite_master", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
    if (auto r = db->exec(pragma); !r)
      return common::fail(r.error().kind, fmt::format("open {}: {}", path.string(), r.error().message));
  }
  return db;
}

Database::~Database() {
  // sqlite3_close refuses a connection that still has unfinalised statements, so they go first.
  for (auto& [sql, st] : statements_) sqlite3_finalize(st);
  if (db_) sqlite3_close(db_);
}

common::Error Database::error(int code) const {
  // SQLite's text of the connection's last failure, unless the code is one a
  // test made up.
  const int last = sqlite3_extended_errcode(db_);
  std::string text = last == code ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  return common::Error{kind_of(code), std::move(text)};
}

common::Status Database::exec(std::string_view sql) {
  if (auto code = injected(sql)) return std::unexpected(error(*code));
  // sqlite3_exec wants a terminated string, which a string_view does not promise.
  const std::string text(sql);
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return common::fail(kind_of(rc), std::move(msg));
  }
  return {};
}

// The fault hook is not asked here but at the first step. A text that fails to compile is not
// kept, so the next call compiles it again.
common::Result<Statement> Database::prepare(std::string_view sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error(sqlite3_extended_errcode(db_)));
    it = statements_.emplace(std::string(sql), st).first;
  }
  return Statement(this, it->second);
}

common::Status Database::transaction(const std::function<common::Status()>& body) {
  // IMMEDIATE takes the write lock now, so a busy file is reported before `body` has done
  // anything. SQLite refuses a BEGIN inside an open transaction, so a nested call fails here and
  // leaves the outer one open.
  if (auto r = exec("BEGIN IMMEDIATE"); !r) return r;
  auto done = body();
  if (done) done = exec("COMMIT");
  // A failed commit may leave the transaction open: it is rolled back too.
  if (!done && !sqlite3_get_autocommit(db_)) (void)exec("ROLLBACK");
  // Still the first failure, as the rollback's own result is dropped. SQLite may already have
  // rolled back by itself after some errors; autocommit is then on again and no ROLLBACK is sent.
  return done;
}

// --- Statement ---------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      st_(std::exchange(other.st_, nullptr)),
      bind_error_(other.bind_error_),
      started_(other.started_) {}

Statement::~Statement() {
  if (!st_) return;
  // Ends a SELECT that was not read to its end, which would otherwise hold its read transaction
  // open. The result only repeats the last step's failure.
  sqlite3_reset(st_);
  // A reset alone keeps the bound values.
  sqlite3_clear_bindings(st_);
}

Statement& Statement::bind(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(st_, index, value);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go before the step.
  const int rc = sqlite3_bind_text(st_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const uint8_t> bytes) {
  static const uint8_t kEmpty = 0;
  // SQLite binds NULL for a null pointer, which an empty span may hold, hence the address of a
  // real byte with length 0.
  const int rc = sqlite3_bind_blob(st_, index, bytes.empty() ? &kEmpty : bytes.data(),
                                   static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(st_, index);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

// With two parameters, bind(3, ...) records SQLITE_RANGE, and each step then answers
// invalid_argument without running the statement.
common::Result<bool> Statement::step() {
  if (bind_error_ != 0) return std::unexpected(db_->error(bind_error_));
  if (!started_) {
    // Set before the hook is asked, so it is consulted once per Statement handed out, not once per
    // row.
    started_ = true;
    if (auto code = injected(sqlite3_sql(st_))) return std::unexpected(db_->error(*code));
  }
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_->error(sqlite3_extended_errcode(sqlite3_db_handle(st_))));
}

common::Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(st_, column);
}

// The length is asked for after the text, because fetching the text may convert the value and
// change its size. NULL gives an empty string, as empty text does; is_null() tells them apart.
std::string Statement::text(int column) const {
  const auto* p = sqlite3_column_text(st_, column);
  return p ? std::string(reinterpret_cast<const char*>(p),
                         static_cast<size_t>(sqlite3_column_bytes(st_, column)))
           : std::string();
}

// Both NULL and a zero-length blob give an empty span. The bytes belong to SQLite and also end
// with the Statement.
std::span<const uint8_t> Statement::blob(int column) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, column));
  return p ? std::span<const uint8_t>(p, static_cast<size_t>(sqlite3_column_bytes(st_, column)))
           : std::span<const uint8_t>();
}

// Ask this before reading the column as another type: SQLite leaves the type undefined after a
// conversion.
bool Statement::is_null(int column) const {
  return sqlite3_column_type(st_, column) == SQLITE_NULL;
}

}  // namespace rovuvirod::platform::sqlite
