// Animation sampling and the transform helpers of skinning: channel values
// at a time, affine decomposition, four-influence reduction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene {

// The channel's n components at time t (no extrapolation; LINEAR rotations by
// normalised slerp).
std::vector<float> sample_channel(const Channel& channel, std::size_t n, float t);

// Splits an affine column-major matrix; only the x scale carries a mirroring.
NodeTransform decompose_affine(const Mat4d& m);

struct Influence {
  std::uint16_t joint{};
  float weight = 0;
};
struct FourInfluences {
  Joints4 joints{0, 0, 0, 0};
  Vec4f weights{1, 0, 0, 0};
  bool more_than_four = false;
};
// Reduces one vertex's influences to four normalised ones. The list is
// reordered in place and shortened to the kept ones (at most four).
FourInfluences keep_four_influences(std::vector<Influence>& influences);

std::vector<Mat4d> identity_matrices(std::size_t n);

}  // namespace rovuvirod::scene
