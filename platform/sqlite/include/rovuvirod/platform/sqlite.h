// SQLite as every store of the project opens it: one connection to one
// database file, in WAL mode with synchronous=FULL (a commit that returned
// survives a crash and a power cut), in SQLite's serialised threading mode,
// with extended result codes, a 5-second wait for a busy file, and statements
// prepared once and kept for the life of the connection, keyed by their text.
//
// Ownership: a Database owns its connection and its statements; a Statement
// borrows one of them until it goes (it is reset and unbound then), so one
// text is in use once at a time. A Database is used by one thread at a time:
// its callers serialise (SQLite's own mutex guards the connection besides).
//
// Errors are common::Error: SQLITE_FULL and SQLITE_NOMEM are
// resource_exhausted, SQLITE_CORRUPT and SQLITE_NOTADB corrupt, SQLITE_BUSY
// and SQLITE_LOCKED unavailable, SQLITE_READONLY and SQLITE_PERM
// permission_denied, a failed constraint invalid_argument, anything else io;
// the message is SQLite's own text.
//
// Tests fail statements on purpose through set_fault_hook().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace rovuvirod::platform::sqlite {

// Consulted with a statement's text before it runs (exec, and a statement's
// first step after it was prepared or reset): a result code it returns
// (SQLITE_FULL, SQLITE_IOERR, ...) fails the call as if SQLite had answered
// it. For tests; installed for the whole process (empty: none), also while
// other threads use databases.
using FaultHook = std::function<std::optional<int>(std::string_view sql)>;
void set_fault_hook(FaultHook hook);

// The kind of a failure SQLite answered with `code`.
common::ErrorKind kind_of(int code);

class Database;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Bindings count from 1. An empty blob is bound as a blob, not as NULL.
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind_blob(int index, std::span<const uint8_t> bytes);
  Statement& bind_null(int index);

  // The next row: true when there is one, false at the end.
  common::Result<bool> step();
  // Runs a statement that answers no rows.
  common::Status run();

  // The columns of the current row, counted from 0.
  int64_t integer(int column) const;
  std::string text(int column) const;
  // Valid until the next step.
  std::span<const uint8_t> blob(int column) const;
  bool is_null(int column) const;

 private:
  friend class Database;
  Statement(const Database* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  const Database* db_;
  sqlite3_stmt* st_;
  int bind_error_ = 0;    // the first failed binding, reported by the step
  bool started_ = false;  // stepped since it was handed out
};

class Database {
 public:
  struct Options {
    bool create = true;  // create the file when it is missing
  };
  // A file that is not a database fails here, not at its first use.
  static common::Result<std::unique_ptr<Database>> open(const std::filesystem::path& path, Options options);
  static common::Result<std::unique_ptr<Database>> open(const std::filesystem::path& path) {
    return open(path, Options{});
  }
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Statements that answer no rows, one after the other.
  common::Status exec(std::string_view sql);
  common::Result<Statement> prepare(std::string_view sql);
  // `body` inside a write transaction (BEGIN IMMEDIATE): committed when it
  // succeeds, rolled back when it or the commit fails.
  common::Status transaction(const std::function<common::Status()>& body);

  const std::filesystem::path& path() const { return path_; }

 private:
  friend class Statement;
  explicit Database(std::filesystem::path path) : path_(std::move(path)) {}
  common::Error error(int code) const;

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

}  // namespace rovuvirod::platform::sqlite
