// Hostile scenes through the real rovuvirod-scene, for the tests: every run
// must be handled (hostile::unhandled: exit 0, 2 or 3, one report line,
// within its CPU time, its peak resident memory within the limit and the
// fixed cost, the ceiling never passed) and every GLB it writes must keep
// the glTF rules, in process (glb_check, which also decodes the meshopt
// views) and by the Khronos validator (missing: the test skips, or fails
// under CI=true).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "rovuvirod/testing/hostile_scenes.h"

namespace rovuvirod::scene::hostile_check {

struct Tally {
  std::size_t runs = 0;
  std::size_t glbs = 0;  // written and checked
};

// Each scene with each of `recipes` (with its own recipe when empty).
Tally expect_handled_and_valid(const std::vector<test_support::hostile::HostileScene>& scenes,
                               std::span<const std::string_view> recipes);

}  // namespace rovuvirod::scene::hostile_check
