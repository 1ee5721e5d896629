/*
 * Builds the table that reorders values from a source name order into a target name order, with
 * flags for an unchanged order and for full coverage.
 */
#include "rovuvirod/usd_schemas/skel/anim_mapper.h"

#include <string_view>
#include <unordered_map>

namespace rovuvirod::usd_schemas::skel {

AnimMapper::AnimMapper(std::span<const std::string> source, std::span<const std::string> target)
    : source_size(source.size()) {
  std::unordered_map<std::string_view, int32_t> where;
  where.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) where.insert_or_assign(source[i], static_cast<int32_t>(i));
  index_map.reserve(target.size());
  is_identity = source.size() == target.size();
  all_targets_mapped = true;
  // Source {a, b, c} and target {c, x} give {2, -1}; a name repeated in the source resolves to its
  // last position.
  for (size_t t = 0; t < target.size(); ++t) {
    auto it = where.find(target[t]);
    const int32_t index = it == where.end() ? -1 : it->second;
    index_map.push_back(index);
    if (index != static_cast<int32_t>(t)) is_identity = false;
    if (index < 0) all_targets_mapped = false;
  }
}

}  // namespace rovuvirod::usd_schemas::skel
