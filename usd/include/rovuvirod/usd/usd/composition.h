// Composed-field bookkeeping shared by the composed objects: the cache of
// the composition errors that composing a field (a relationship's targets,
// an attribute's connections) produced, per path and field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rovuvirod/usd/pcp/composition_error.h"

namespace rovuvirod::usd::usd::composition {

struct FieldErrorKey {
  uint8_t kind = 0;
  std::string field;
  friend bool operator==(const FieldErrorKey&, const FieldErrorKey&) = default;
};

// Path -> optional table of {kind, field} -> error group. Only paths whose
// entry holds a table take errors.
struct FieldErrorCache {
  using Table = std::vector<std::pair<FieldErrorKey, pcp::CompositionErrorSet>>;
  std::unordered_map<sdf::Path, std::optional<Table>> entries;

  const pcp::CompositionErrorSet* find(const sdf::Path& path, const FieldErrorKey& key) const;
};

// Files the group under the key (replacing an earlier group of that key);
// drops it when the path has no entry or its entry no table.
void store_field_errors(FieldErrorCache& cache, const sdf::Path& path, FieldErrorKey key,
                        pcp::CompositionErrorSet group);

}  // namespace rovuvirod::usd::usd::composition
