// Copies of morph targets, for readers that give every primitive of a mesh
// one entry per target starting from the same value.
#pragma once

#include <cstddef>
#include <vector>

#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene {

// An independent copy: present lists copied, absent ones left absent (an
// empty present list stays present).
MorphTarget clone_morph_target(const MorphTarget& target);

// n morph targets equal to `target`: n - 1 copies, then `target` itself
// moved into the last place; none for n = 0.
std::vector<MorphTarget> repeat_morph_targets(MorphTarget target, std::size_t n);

}  // namespace rovuvirod::scene
