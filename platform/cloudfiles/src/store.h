// What the layer keeps beside the roots' folders: the registry of sync roots
// (one SQLite file) and, per root, a store folder with the entries' state
// (SQLite, keyed by the entry's file id). The entries' bytes are the files in
// the root's folder itself; a store of the first layout kept them in the
// store folder's "data" (sparse files named by the id) and is moved into the
// folder once (Engine).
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
#include "rovuvirod/platform/sqlite.h"

namespace rovuvirod::platform::cloudfiles {

// How a store keeps the entries' bytes: in its own "data" folder (the first
// layout), or as the files of the root's folder.
inline constexpr int kLayoutStoreData = 1;
inline constexpr int kLayoutInFolder = 2;
inline constexpr int kLayoutMoving = 3;  // from the first into the second, not finished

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
  uint64_t ino = 0;              // the file's inode in the root's folder; 0 unknown
};

struct StoredRoot {
  std::vector<EntryRow> entries;
  std::vector<std::pair<uint64_t, std::vector<ByteRange>>> ranges;
  uint64_t next_id = 2;
  int layout = kLayoutStoreData;  // a store that says nothing is of the first layout
  bool fresh = false;             // made just now: nothing to move
};

// The state of one root's entries. Not thread-safe: the root's lock guards it.
class EntryStore {
 public:
  // Opens (creating when missing) `dir`/state.db.
  static common::Result<std::unique_ptr<EntryStore>> open(const std::filesystem::path& dir);

  common::Result<StoredRoot> load();

  // What changes in a file's range rows: the rows (by start) that go, and
  // those written (new, or with a new end).
  struct RangeRows {
    uint64_t entry = 0;
    std::vector<uint64_t> gone;
    std::vector<ByteRange> put;
  };
  // The rows that turn a file's stored ranges `before` into `after` (both
  // sorted by start, as RangeSet::list gives them).
  static RangeRows rows_between(uint64_t entry, const std::vector<ByteRange>& before,
                                const std::vector<ByteRange>& after);
  struct Batch {
    std::vector<EntryRow> upserts;
    std::vector<uint64_t> deletes;  // rows and ranges
    std::vector<RangeRows> ranges;
    uint64_t next_id = 0;  // 0: unchanged
    int layout = 0;        // 0: unchanged
    bool empty() const {
      return upserts.empty() && deletes.empty() && ranges.empty() && next_id == 0 && layout == 0;
    }
  };
  // One transaction.
  common::Status commit(const Batch& batch);

 private:
  std::unique_ptr<sqlite::Database> db_;
  bool fresh_ = false;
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
  std::unique_ptr<sqlite::Database> db_;
};

}  // namespace rovuvirod::platform::cloudfiles
