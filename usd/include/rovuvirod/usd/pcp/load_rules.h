// Load rules: which parts of a scene are loaded. An ordered map from path to
// a rule; a deeper rule overrides the rules above it for its own subtree.
// An empty map loads everything.
#pragma once

#include <cstdint>
#include <map>

#include "rovuvirod/usd/path/path.h"

namespace rovuvirod::usd::pcp {

class LoadRules {
 public:
  // Rule values.
  static constexpr uint8_t kAll = 0;   // the path and everything below it
  static constexpr uint8_t kOnly = 1;  // the path itself, not what lies below it
  static constexpr uint8_t kNone = 2;  // nothing at or below the path

  // Load states: 0 the path and its whole subtree are loaded, 1 the path but
  // not its whole subtree, 2 not the path. Every state but 2 counts as loaded.
  uint8_t load_state(const sdf::Path& path) const;

  std::map<sdf::Path, uint8_t> rules;  // in path text order, a prefix first
};

}  // namespace rovuvirod::usd::pcp
