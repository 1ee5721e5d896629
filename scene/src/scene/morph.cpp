/*
 * Copies morph targets; repeating one n times clones it n - 1 times and moves the original in
 * last, so n = 1 clones nothing.
 */
#include "rovuvirod/scene/morph.h"

#include <utility>

namespace rovuvirod::scene {

MorphTarget clone_morph_target(const MorphTarget& target) {
  return target;
}

std::vector<MorphTarget> repeat_morph_targets(MorphTarget target, std::size_t n) {
  std::vector<MorphTarget> out;
  if (n == 0) return out;
  out.reserve(n);
  for (std::size_t i = 1; i < n; ++i) out.push_back(clone_morph_target(target));
  out.push_back(std::move(target));
  return out;
}

}  // namespace rovuvirod::scene
