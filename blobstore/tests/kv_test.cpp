/*
 * Exercises the transactional table store on a fresh temporary database in each test. Tables are
 * opened through a transaction: a write transaction creates a missing one and a read transaction
 * does not, so the tests commit a table before they read it. Changes reach later readers through
 * commit, and a write transaction that goes out of scope without it leaves nothing behind.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>

#include "meta/kv.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::blobstore::kv {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// After the table name come the key's type name and width, then the value's; nullopt stands for a
// variable width. A tag's value is 33 bytes, 32 of hash and one of format.
constexpr TableDef kHashes{"blobs-0", "kelv_blobs::Hash", 32, "EntryState", std::nullopt};
constexpr TableDef kTags{"tags-0", "Tag", std::nullopt, "kelv_blobs::HashAndFormat", 33};

Blob b(std::string_view s) {
  return Blob(s.begin(), s.end());
}

TEST(Kv, ReadBeforeCreateFailsAndWriteCreates) {
  TempDir dir;
  auto db = Database::open(dir / "blobs.db");
  ASSERT_TRUE(db) << db.error().message;
  {
    auto r = (*db)->begin_read();
    ASSERT_TRUE(r);
    auto t = r->open_table(kHashes);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().stage, Stage::table);
    // The message has to name the table, since the stage alone does not say which one was absent.
    EXPECT_NE(t.error().message.find("blobs-0"), std::string::npos);
  }
  auto w = (*db)->begin_write();
  ASSERT_TRUE(w);
  // Opening is enough to create the table: no row is written, yet the reader below finds it after
  // the commit.
  ASSERT_TRUE(w->open_table(kTags));
  ASSERT_TRUE(w->commit());
  auto r = (*db)->begin_read();
  EXPECT_TRUE(r->open_table(kTags));
}

TEST(Kv, TableDefinitionsAreCheckedOnEveryOpen) {
  TempDir dir;
  auto db = *Database::open(dir / "blobs.db");
  {
    auto w = *db->begin_write();
    ASSERT_TRUE(w.open_table(kTags));
    ASSERT_TRUE(w.commit());
  }
  // Each definition differs from the stored one in one respect: value type, value width or key
  // width. The error reports what is stored, so asking for 34 answers fixed(33).
  struct Case {
    TableDef def;
    std::string expect;
  } cases[] = {
      {{"tags-0", "Tag", std::nullopt, "Other", 33},
       "tags-0 is of type Table<Tag, kelv_blobs::HashAndFormat>"},
      {{"tags-0", "Tag", std::nullopt, "kelv_blobs::HashAndFormat", 34},
       "kelv_blobs::HashAndFormat type definition changed: width fixed(33)"},
      {{"tags-0", "Tag", 8, "kelv_blobs::HashAndFormat", 33}, "Tag type definition changed: width variable"},
  };
  for (const auto& c : cases) {
    // Dropped uncommitted at the end of each pass, so every case meets the definition stored
    // above.
    auto w = *db->begin_write();
    auto t = w.open_table(c.def);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, c.expect);
  }
}

TEST(Kv, ByteOrderRangesAndSnapshots) {
  TempDir dir;
  auto db = *Database::open(dir / "blobs.db");
  {
    auto w = *db->begin_write();
    auto t = *w.open_table(kTags);
    for (auto k : {"b", "a", "aa", "B", "a1"}) ASSERT_TRUE(t.put(b(k), b(std::string("v") + k)));
    ASSERT_TRUE(t.put(b("empty"), {}));
    ASSERT_TRUE(w.commit());
  }
  // The snapshot must be taken, and its table opened, before the removal below for the check to
  // mean anything.
  auto snap = *db->begin_read();
  auto st = *snap.open_table(kTags);
  {
    // A later commit does not show in the earlier snapshot.
    auto w = *db->begin_write();
    auto t = *w.open_table(kTags);
    ASSERT_TRUE(t.remove(b("a")));
    ASSERT_TRUE(w.commit());
  }
  std::vector<std::string> keys;
  ASSERT_TRUE(st.range(std::nullopt, std::nullopt, [&](auto k, auto) {
    keys.emplace_back(k.begin(), k.end());
    return true;
  }));
  // Keys compare as raw bytes: 'B' (42) comes before 'a' (61), and "a1" before "aa" because '1' is
  // 31.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "a1", "aa", "b", "empty"}));
  keys.clear();
  ASSERT_TRUE(st.range(b("a"), b("b"), [&](auto k, auto) {
    keys.emplace_back(k.begin(), k.end());
    return true;
  }));
  // The lower bound is included and the upper is not: "a" is listed, "b" is left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a1", "aa"}));
  auto empty = st.get(b("empty"));
  // Two layers are unwrapped: whether the read worked, then whether the key exists. An empty value
  // is present, unlike a removed key.
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
  auto fresh = *db->begin_read();
  EXPECT_EQ(*fresh.open_table(kTags)->get(b("a")), std::nullopt);
}

TEST(Kv, UncommittedWritesAreRolledBack) {
  TempDir dir;
  auto db = *Database::open(dir / "blobs.db");
  {
    // The table is committed first, so that the final read can fail to find only the row and not
    // the table.
    auto w = *db->begin_write();
    ASSERT_TRUE(w.open_table(kHashes));
    ASSERT_TRUE(w.commit());
  }
  {
    auto w = *db->begin_write();
    auto t = *w.open_table(kHashes);
    ASSERT_TRUE(t.put(b("k"), b("v")));
  }
  auto r = *db->begin_read();
  EXPECT_EQ(*r.open_table(kHashes)->get(b("k")), std::nullopt);
}

TEST(Kv, NotADatabaseFailsToOpen) {
  TempDir dir;
  {
    std::FILE* f = std::fopen((dir / "blobs.db").c_str(), "wb");
    std::fputs("this is not a database file, it is plain text and long enough to fail", f);
    // Closing flushes the text to disk before the database opens the file.
    std::fclose(f);
  }
  auto db = Database::open(dir / "blobs.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().stage, Stage::database);
}

}  // namespace
}  // namespace rovuvirod::blobstore::kv
