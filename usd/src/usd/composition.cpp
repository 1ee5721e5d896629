/*
 * Looks up and stores composition errors by path and then by field key, scanning a list within
 * each path.
 */
#include "rovuvirod/usd/usd/composition.h"

namespace rovuvirod::usd::usd::composition {

const pcp::CompositionErrorSet* FieldErrorCache::find(const sdf::Path& path, const FieldErrorKey& key) const {
  auto it = entries.find(path);
  if (it == entries.end() || !it->second) return nullptr;
  for (const auto& [k, group] : *it->second)
    if (k == key) return &group;
  return nullptr;
}

void store_field_errors(FieldErrorCache& cache, const sdf::Path& path, FieldErrorKey key,
                        pcp::CompositionErrorSet group) {
  auto it = cache.entries.find(path);
  // A path without an entry, or with a null one, is not created here; the errors are dropped, so
  // the entry must exist before storing.
  if (it == cache.entries.end() || !it->second) return;
  for (auto& [k, existing] : *it->second) {
    if (k == key) {
      existing = std::move(group);
      return;
    }
  }
  it->second->emplace_back(std::move(key), std::move(group));
}

}  // namespace rovuvirod::usd::usd::composition
