// The mapping from one ordering of named items (joints, blend shapes) to
// another: for each target name, where the same name sits in the source.
// Whoever applies it moves source-ordered values into target order through
// index_map; an identity mapper allows a plain copy.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace rovuvirod::usd_schemas::skel {

struct AnimMapper {
  // One entry per target element: the index of the equally named source
  // element (the last one when a name repeats), or -1.
  std::vector<int32_t> index_map;
  uint64_t source_size = 0;
  // Same length and every target maps to its own index.
  bool is_identity = false;
  // No entry of index_map is -1.
  bool all_targets_mapped = false;

  AnimMapper() = default;
  AnimMapper(std::span<const std::string> source, std::span<const std::string> target);

  friend bool operator==(const AnimMapper&, const AnimMapper&) = default;
};

}  // namespace rovuvirod::usd_schemas::skel
