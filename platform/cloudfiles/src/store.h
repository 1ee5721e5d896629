// What the layer keeps on disk: the registry of sync roots (one SQLite file)
// and, per root, a store folder with the entries' state (SQLite, keyed by the
// entry's file id) and their backing files (sparse, named by the id).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "range_set.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/cloudfiles.h"

struct sqlite3;
struct sqlite3_stmt;

namespace rovuvirod::platform::cloudfiles {

class Database {
 public:
  static common::Result<std::unique_ptr<Database>> open(const std::filesystem::path& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  common::Status exec(const char* sql);
  // A statement kept for the life of the database, reset for each use.
  common::Result<sqlite3_stmt*> statement(const char* sql);
  common::Error error(std::string_view what) const;
  sqlite3* handle() const { return db_; }

 private:
  Database() = default;
  sqlite3* db_ = nullptr;
  std::vector<std::pair<const char*, sqlite3_stmt*>> statements_;
};

// One entry of a root as stored. Ranges are those known to be on the disk.
struct EntryRow {
  uint64_t id = 0;
  uint64_t parent = 0;
  std::string name;
  bool is_dir = false;
  bool placeholder = false;
  std::vector<uint8_t> identity;
  bool in_sync = false;
  PinState pin = PinState::unspecified;
  bool populated = true;
  uint64_t size = 0;
  uint32_t attributes = 0;
  FileTime creation = 0, access = 0, write = 0, change = 0;
  std::optional<uint32_t> mode;  // permission bits; none in stores older than them
};

struct StoredRoot {
  std::vector<EntryRow> entries;
  std::vector<std::pair<uint64_t, std::vector<ByteRange>>> ranges;
  uint64_t next_id = 2;
};

// The state of one root's entries. Not thread-safe: the root's lock guards it.
class EntryStore {
 public:
  // Opens (creating when missing) `dir`/state.db.
  static common::Result<std::unique_ptr<EntryStore>> open(const std::filesystem::path& dir);

  common::Result<StoredRoot> load();

  struct Batch {
    std::vector<EntryRow> upserts;
    std::vector<uint64_t> deletes;                                    // rows and ranges
    std::vector<std::pair<uint64_t, std::vector<ByteRange>>> ranges;  // replace a file's ranges
    uint64_t next_id = 0;                                             // 0: unchanged
    bool empty() const { return upserts.empty() && deletes.empty() && ranges.empty() && next_id == 0; }
  };
  // One transaction.
  common::Status commit(const Batch& batch);

 private:
  std::unique_ptr<Database> db_;
};

struct RegistryRow {
  SyncRootInfo info;
  std::string store;  // the store folder's name under <state>/roots
};

class Registry {
 public:
  static common::Result<std::unique_ptr<Registry>> open(const std::filesystem::path& path);
  common::Result<std::vector<RegistryRow>> list();
  common::Status put(const RegistryRow& row);
  common::Status remove(std::string_view id);

 private:
  std::unique_ptr<Database> db_;
};

}  // namespace rovuvirod::platform::cloudfiles
