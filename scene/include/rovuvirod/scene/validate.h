// Validation of the scene model and its size limits: the one check every
// reader's scene passes before the phases trust its indices.
#pragma once

#include <cstdint>

#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene {

// What a reader proved of every primitive as it built it: validate then
// leaves those lists unwalked (a scene of many meshes is tens of MiB).
struct ReaderProof {
  bool indices_in_range = false;  // every index below its vertex count
  bool positions_finite = false;  // no position coordinate infinite or NaN
};

// Checks every invariant of the model `proof` leaves open; the first fault
// is the failure (declined `oversized` for the node count and draw totals,
// else corrupt).
DecodeStatus validate(const Scene& scene, ReaderProof proof = {});

// Four saturating counters of what a scene draws.
struct DrawTotals {
  std::uint64_t triangles = 0;
  std::uint64_t vertices = 0;
  std::uint64_t points = 0;  // points or splats
  std::uint64_t primitives = 0;
  friend bool operator==(const DrawTotals&, const DrawTotals&) = default;
};
inline constexpr DrawTotals kDrawLimits{200'000'000, 600'000'000, 500'000'000, 64'000'000};

// totals += record x multiplier (saturating), then the limits in order:
// declined `oversized` "draws {} {} with placements and instances multiplied
// out, over {}" for the first total over its limit.
DecodeStatus add_draw_estimate(DrawTotals& totals, const DrawTotals& record, std::uint64_t multiplier);

}  // namespace rovuvirod::scene
