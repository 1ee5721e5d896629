// Bringing authored path-list items (relationship targets, attribute
// connections) into the stage namespace through a node's map function,
// list by list, before the list operations are combined.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rovuvirod/usd/path/path.h"
#include "rovuvirod/usd/sdf/list_op.h"

namespace rovuvirod::usd::sdf {

// A node's mapping from its source namespace to the stage namespace.
using MapPathFn = std::function<std::optional<Path>(const Path&)>;

// Maps a target path; variant selections outside target brackets are stripped first.
std::optional<Path> map_target_path(const MapPathFn& map, const Path& path);

// A set of (path, path) pairs.
class PathPairSet {
 public:
  // True when the pair was already present; false after inserting it.
  bool insert(Path a, Path b);
  bool contains(const Path& a, const Path& b) const;

 private:
  struct Hash {
    size_t operator()(const std::pair<Path, Path>& p) const noexcept {
      return static_cast<size_t>((p.first.hash() ^ (p.second.hash() * 0x9E3779B97F4A7C15ULL)) *
                                 0xFF51AFD7ED558CCDULL);
    }
  };
  std::unordered_set<std::pair<Path, Path>, Hash> pairs_;
};

struct TargetErrorRecord {
  std::optional<Path> mapped;  // none when the target did not map
  Path authored;               // made absolute
  Path anchor;
  Path site_path;
  uint32_t site_number = 0;
  uint8_t site_byte = 0;
  bool was_mapped = false;
};

struct MappingContext {
  Path anchor;
  MapPathFn map;
  const PathPairSet* refused_pairs = nullptr;  // (absolute target, anchor) pairs that are refused
  bool collect = false;
  std::vector<TargetErrorRecord>* errors = nullptr;
  Path site_path;
  uint32_t site_number = 0;
  uint8_t site_byte = 0;
  std::unordered_set<Path>* deleted = nullptr;  // receives the mapped paths of the deleted list
};

// Maps one item list of a list op and makes it unique by the list's mode.
std::vector<Path> map_list_op_items(MappingContext& context, ListOpKind kind, std::vector<Path> authored);

}  // namespace rovuvirod::usd::sdf
