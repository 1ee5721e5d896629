// The local index of a served share (`index.json` in the share's state
// folder): what the engine has placed on disk, the change-feed anchor, whether
// the top folder was populated and which items wait to be read again. Also the
// Location record the controller names a share by.
//
// The file is this program's own, but it is read back as outside input (it may
// be cut short or edited): a file that breaks any rule is unreadable as a
// whole and the share is registered afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rovuvirod/common/error.h"

#include <nlohmann/json_fwd.hpp>

#include "file_streaming/records/wire.h"

namespace rovuvirod::desktop::file_streaming {

inline constexpr std::string_view kRootItem = "root";
// Deeper items have no placement.
inline constexpr size_t kMaxPlacementDepth = 64;

struct FolderShape {
  bool populated = false;
  friend bool operator==(const FolderShape&, const FolderShape&) = default;
};
struct FileShape {
  uint64_t size = 0;
  wire::ByteSource source;
  friend bool operator==(const FileShape&, const FileShape&) = default;
};
using Shape = std::variant<FolderShape, FileShape>;

struct Entry {
  std::string parent;
  std::string wire_name;
  std::string name;  // on disk
  std::string content_version;
  Shape shape;
  friend bool operator==(const Entry&, const Entry&) = default;
};

class Index {
 public:
  // Stored.
  std::optional<std::string> anchor;
  bool root_populated = false;
  std::map<std::string, Entry> entries;  // byte order of ids
  std::set<std::string> pending;

  // In memory only.
  std::map<std::string, std::set<std::string>> children;  // parent id -> child ids
  std::set<std::string> stale;

  // The children sets, from the entries' parents.
  void rebuild_children();

  // "root": rootPopulated; a folder entry: its populated flag; otherwise false.
  bool folder_populated(std::string_view id) const;
  // The names on disk from the top folder down to the item; none when a parent
  // is missing or more than kMaxPlacementDepth names would be needed.
  std::optional<std::filesystem::path> relative_path(std::string_view id) const;
  // Stores the entry and moves the id between children sets.
  void put_entry(const std::string& id, Entry entry);
  // Removes the entry and everything below it (also from pending and stale);
  // the removed ids.
  std::vector<std::string> remove_subtree(const std::string& id);
  // Marks a file entry stale and pending; false for anything else.
  bool mark_stale(const std::string& id);

  friend bool operator==(const Index& a, const Index& b) {
    return a.anchor == b.anchor && a.root_populated == b.root_populated && a.entries == b.entries &&
           a.pending == b.pending;
  }
};

// The compact JSON of the file, keys in the fixed order.
std::string serialize_index(const Index& index);
// Reads the file by its rules; the children sets are rebuilt, the stale set is empty.
common::Result<Index> parse_index(std::string_view bytes);
// Replaces the file at `path` with the index, owner-only; a failure at any
// step leaves the old file whole.
common::Status store_index(const std::filesystem::path& path, const Index& index);

// One location the controller lets this account stream.
struct Location {
  std::string key;
  std::string team_id;
  std::string segment;
  friend bool operator==(const Location&, const Location&) = default;
};

// The `locations` list of the locations answer (an already parsed value).
common::Result<std::vector<Location>> read_locations(const nlohmann::json& value);

}  // namespace rovuvirod::desktop::file_streaming
