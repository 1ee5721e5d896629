#include "rovuvirod/usd/pcp/load_rules.h"

namespace rovuvirod::usd::pcp {
namespace {

// K lies below P: K is not P and has P as its prefix.
bool below(const sdf::Path& key, const sdf::Path& path) {
  return !(key == path) && key.has_prefix(path);
}

}  // namespace

uint8_t LoadRules::load_state(const sdf::Path& path) const {
  if (rules.empty()) return 0;
  std::optional<sdf::Path> at = path;
  std::map<sdf::Path, uint8_t>::const_iterator nearest = rules.end();
  while (at) {
    nearest = rules.find(*at);
    if (nearest != rules.end()) break;
    at = at->parent();
  }
  if (nearest == rules.end() || nearest->second == kAll) return 0;
  if (nearest->second == kOnly && nearest->first == path) return 1;
  // Something below the path may still be loaded: the first keys from the
  // path on, in text order, until one is not below it.
  for (auto it = rules.lower_bound(path); it != rules.end();) {
    if (it->first == path) {
      ++it;
      continue;
    }
    if (!below(it->first, path)) break;
    if (it->second != kNone) return 1;
    const sdf::Path hidden = it->first;
    for (++it; it != rules.end() && below(it->first, hidden); ++it) {
    }
  }
  return 2;
}

}  // namespace rovuvirod::usd::pcp
