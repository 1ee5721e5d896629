/*
 * These tests run the wrapper against real database files in a temporary directory and check its
 * settings, statement reuse, transactions and refusals. Failures that are hard to provoke are
 * injected through the process-wide fault hook, which ScopedFault installs and removes, while all
 * other statements still reach SQLite.
 */
#include "rovuvirod/platform/sqlite.h"

#include <sqlite3.h>

#include <fstream>

#include <gtest/gtest.h>

#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::platform::sqlite {
namespace {

using common::ErrorKind;

// Fails the statements whose text starts with `prefix` with `code` while in scope.
class ScopedFault {
 public:
  ScopedFault(std::string prefix, int code) {
    set_fault_hook([prefix = std::move(prefix), code](std::string_view sql) -> std::optional<int> {
      if (sql.starts_with(prefix)) return code;
      return std::nullopt;
    });
  }
  // Clears the hook rather than restoring an earlier one, so these scopes must not be nested.
  ~ScopedFault() { set_fault_hook(nullptr); }
};

int64_t count_rows(Database& db) {
  auto st = db.prepare("SELECT count(*) FROM t");
  EXPECT_TRUE(st && st->step().value_or(false));
  return st->integer(0);
}

TEST(Sqlite, OpensDurableAndKeepsStatementsByTheirText) {
  // Declared before `db`, so the connection is closed before the directory object is destroyed.
  test_support::TempDir tmp;
  auto db = Database::open(tmp / "a.db");
  ASSERT_TRUE(db) << db.error().message;
  auto pragma = [&](const char* sql) {
    auto st = (*db)->prepare(sql);
    EXPECT_TRUE(st && st->step().value_or(false)) << sql;
    return st->text(0);
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA synchronous"), "2");  // FULL

  ASSERT_TRUE((*db)->exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)"));
  ASSERT_TRUE((*db)->transaction([&]() -> common::Status {
    for (int64_t k = 1; k <= 3; ++k) {
      // The same text each round gives the same kept statement; `put` goes at the end of the
      // round, which resets it for the next.
      auto put = (*db)->prepare("INSERT INTO t(k, v) VALUES(?1, ?2)");
      if (!put) return std::unexpected(put.error());
      // Lengths 0, 1 and 2 for keys 1, 2 and 3, so row 1 holds the empty blob read back below.
      const std::vector<uint8_t> value(static_cast<size_t>(k - 1), 7);
      put->bind(1, k).bind_blob(2, value);
      if (auto r = put->run(); !r) return r;
    }
    return {};
  }));
  // The kept statement comes back reset and unbound: the second use sees no
  // binding of the first.
  for (int pass = 0; pass < 2; ++pass) {
    // Selecting ?2 makes a leftover binding visible: column 1 is "bound" in pass 0 and must be
    // NULL in pass 1.
    auto get = (*db)->prepare("SELECT v, ?2 FROM t WHERE k = ?1");
    ASSERT_TRUE(get);
    get->bind(1, int64_t{1});
    if (pass == 0) get->bind(2, std::string_view("bound"));
    ASSERT_TRUE(get->step().value_or(false));
    EXPECT_FALSE(get->is_null(0));  // an empty blob is a blob
    EXPECT_TRUE(get->blob(0).empty());
    EXPECT_EQ(get->is_null(1), pass == 1);
  }
  EXPECT_EQ(count_rows(**db), 3);
}

TEST(Sqlite, AFailedTransactionLeavesNothingAndSaysWhy) {
  test_support::TempDir tmp;
  auto db = Database::open(tmp / "a.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->exec("CREATE TABLE t(k INTEGER PRIMARY KEY)"));
  // The key is fixed, so a row left behind by a failed case would make the next insert break the
  // primary key.
  auto insert = [&]() -> common::Status {
    auto put = (*db)->prepare("INSERT INTO t(k) VALUES(1)");
    if (!put) return std::unexpected(put.error());
    return put->run();
  };
  struct Case {
    const char* fails;
    int code;
    ErrorKind kind;
  };
  // The INSERT case fails inside the body, so COMMIT is never sent. In the COMMIT cases the row is
  // already written and SQLite's transaction is still open, so only the ROLLBACK, which the prefix
  // lets through, removes it.
  for (const Case& c : {Case{"INSERT", SQLITE_FULL, ErrorKind::resource_exhausted},
                        Case{"COMMIT", SQLITE_IOERR_FSYNC, ErrorKind::io},
                        Case{"COMMIT", SQLITE_BUSY, ErrorKind::unavailable}}) {
    SCOPED_TRACE(c.fails);
    {
      ScopedFault fault(c.fails, c.code);
      auto r = (*db)->transaction(insert);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.kind);
      // SQLite itself did not fail, so its last code differs from the injected one and the text
      // comes from the code alone.
      EXPECT_EQ(r.error().message, sqlite3_errstr(c.code));
    }
    EXPECT_EQ(count_rows(**db), 0);
  }
  EXPECT_TRUE((*db)->transaction(insert));
  EXPECT_EQ(count_rows(**db), 1);
}

TEST(Sqlite, AFileThatIsNotADatabaseIsRefusedAtOnce) {
  test_support::TempDir tmp;
  // The stream is a temporary, closed before the open below. The file must have content, since
  // SQLite takes an empty one for a new database.
  std::ofstream(tmp / "not.db") << std::string(4096, 'x');
  auto db = Database::open(tmp / "not.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, ErrorKind::corrupt);
  EXPECT_FALSE(Database::open(tmp / "missing.db", {.create = false}));
}

}  // namespace
}  // namespace rovuvirod::platform::sqlite
