// Point and splat decimation within their budgets, and the SH degree the
// recipe carries.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "reduce/internal.h"
#include "reduce/reduce.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/pose.h"
#include "simplify/simplify.h"

namespace rovuvirod::scene::reduce {
namespace {

// Thins points and splats by one ratio of budget to total, applied to each primitive or cloud, so
// that all lose about the same share. Points are chosen by the simplifier from position and
// colour, splats by ranking their importance; either way the per-element lists are then cut to the
// same survivors and stay parallel. Nothing is emptied entirely, so many tiny parts can keep a
// total above its budget. limit_sh_degree works apart from this, cutting coefficient lists rather
// than splats.
constexpr auto kApproximated = job::FeatureCategory::approximated;

// cbrt(|sx sy sz|) x opacity, in single precision.
float importance(const SplatCloud& cloud, std::uint32_t i) {
  // Scales of 2, 2, 2 and opacity 0.5 give cbrt(8) x 0.5 = 1. A splat with one scale of zero
  // scores 0, however wide it is.
  const Vec3f& s = cloud.scales[i];
  const float volume = s[0] * s[1] * s[2];
  return std::cbrt(std::fabs(volume)) * cloud.opacities[i];
}

// The kept elements follow the order of `rows`, each of which must be below the list's length.
template <class T>
void keep_rows(std::vector<T>& list, std::span<const std::uint64_t> rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (std::uint64_t r : rows) out.push_back(list[r]);
  list = std::move(out);
}

}  // namespace

void decimate_points(Scene& scene, const job::Budgets& budgets, job::ConversionContext& ctx) {
  // Counts points as drawn, so a mesh placed twice counts twice. Past the early return the count
  // is above zero, and the division is sound.
  const std::uint64_t before = count_drawn(scene).placed_points;
  if (before <= budgets.points) return;
  const double ratio = double(budgets.points) / double(before);

  for (Mesh& mesh : scene.meshes)
    for (Primitive& p : mesh.primitives) {
      if (!p.points) continue;
      const std::size_t n = p.positions.size();
      // An empty primitive has no point to keep; the simplifier needs
      // target <= vertex count, which the raised target 1 would break.
      if (n == 0) continue;
      // With 4000 points drawn and a budget of 1000 the ratio is 0.25, and a primitive of 8 points
      // keeps 2. One whose share falls below a point still keeps 1.
      std::uint64_t target = std::max<std::uint64_t>(detail::saturate_u64(double(n) * ratio), 1);
      target = std::min<std::uint64_t>(target, n);
      // The simplifier reads three floats a colour, so alpha has no say in the choice.
      std::vector<Vec3f> rgb;
      if (p.colours) {
        ROVU_CHECK(p.colours->size() == n, "decimate_points: colours of another length than the positions");
        rgb.reserve(n);
        for (const Vec4f& c : *p.colours) rgb.push_back({c[0], c[1], c[2]});
      }
      std::vector<std::uint32_t> destination(target, 0);
      const std::size_t kept =
          simplify::simplify_points(destination.data(), p.positions[0].data(), n, sizeof(Vec3f),
                                    rgb.empty() ? nullptr : rgb[0].data(), sizeof(Vec3f), 1.0f, target);
      // The simplifier lists old vertices by new slot; the remap needs the reverse. A destination
      // of {5, 2} gives remap[5] = 0 and remap[2] = 1, the rest dropped.
      std::vector<std::uint32_t> remap(n, kDropped);
      for (std::size_t i = 0; i < std::min<std::size_t>(kept, target); ++i) {
        ROVU_CHECK(destination[i] < n, "decimate_points: chosen point past the vertex count");
        remap[destination[i]] = static_cast<std::uint32_t>(i);
      }
      remap_vertices(p, remap, n, kept);
    }

  const std::uint64_t after = count_drawn(scene).placed_points;
  ctx.add_note(kApproximated, job::NoteCode::points_decimated, std::nullopt,
               fmt::format("{} drawn points reduced to {}", before, after));
  // The raised target can cause this: three single-point primitives, each drawn once, stay three
  // under a budget of 2.
  if (after > budgets.points) {
    ctx.budget_unmet = true;
    ctx.add_note(kApproximated, job::NoteCode::point_budget_unmet, std::nullopt,
                 fmt::format("{} drawn points remain over the budget", after));
  }
}

void decimate_splats(Scene& scene, const job::Budgets& budgets, job::ConversionContext& ctx) {
  if (scene.splat_clouds.empty()) return;
  std::uint64_t total = 0;
  for (const SplatCloud& cloud : scene.splat_clouds) total += cloud.size();
  if (total <= budgets.splats) return;
  const double ratio = double(budgets.splats) / double(total);

  for (SplatCloud& cloud : scene.splat_clouds) {
    const std::size_t n = cloud.size();
    // An empty cloud has no splat for the raised k = 1 to keep.
    if (n == 0) continue;
    ROVU_CHECK(cloud.scales.size() == n && cloud.opacities.size() == n && cloud.rotations.size() == n,
               "decimate_splats: splat lists of unequal length");
    // At least one splat and at most all of them; a cloud of one splat is therefore left alone.
    const std::uint64_t k =
        std::min<std::uint64_t>(std::max<std::uint64_t>(detail::saturate_u64(double(n) * ratio), 1), n);
    if (k == n) continue;
    // Compares order keys, not the floats: a NaN under plain > would break the strict weak
    // ordering the algorithms below require.
    auto ranks_above = [&](std::uint32_t a, std::uint32_t b) {
      return detail::total_order_key(importance(cloud, a)) > detail::total_order_key(importance(cloud, b));
    };
    std::vector<std::uint32_t> candidates = index_sequence(static_cast<std::uint32_t>(n));
    if (k == 1) {
      // The first splat, by index, of the highest importance.
      candidates[0] = *std::min_element(candidates.begin(), candidates.end(), ranks_above);
    } else {
      // Brings the k highest to the front in no particular order; which of several equal ones at
      // the boundary get in is unspecified.
      std::nth_element(candidates.begin(), candidates.begin() + (k - 1), candidates.end(), ranks_above);
    }
    std::vector<std::uint64_t> rows(candidates.begin(), candidates.begin() + k);
    // Swapping with an empty vector frees the memory before the lists are copied, where clear()
    // would keep it.
    std::vector<std::uint32_t>().swap(candidates);
    // Back in index order, so the survivors keep their order in the cloud.
    std::sort(rows.begin(), rows.end());
    keep_rows(cloud.positions, rows);
    keep_rows(cloud.scales, rows);
    keep_rows(cloud.rotations, rows);
    keep_rows(cloud.opacities, rows);
    for (auto& list : cloud.sh) {
      ROVU_CHECK(list.size() == n, "decimate_splats: coefficient list of another length");
      keep_rows(list, rows);
    }
  }
  ctx.add_note(kApproximated, job::NoteCode::splats_pruned, std::nullopt,
               fmt::format("{} splats reduced to {} by opacity × size", total, budgets.splats));
}

void limit_sh_degree(Scene& scene, job::Recipe recipe, job::ConversionContext& ctx) {
  // Degree d takes (d + 1)² coefficients, so 1 list is degree 0 and 16 lists reach degree 3.
  const std::size_t cap = recipe == job::Recipe::render ? 1 : 16;
  for (SplatCloud& cloud : scene.splat_clouds) {
    const std::size_t lists = cloud.sh.size();
    if (lists <= cap) continue;
    // Lower degrees come first, so cutting the tail leaves the remaining coefficients valid as
    // they are.
    cloud.sh.resize(cap);
    cloud.sh.shrink_to_fit();
    // Noted once per cloud, and only if the degree itself falls.
    if (sh_degree(cap) < sh_degree(lists))
      ctx.add_note(kApproximated, job::NoteCode::splat_sh_degree, std::nullopt,
                   fmt::format("SH degree {} reduced to {}", sh_degree(lists), sh_degree(cap)));
  }
}

}  // namespace rovuvirod::scene::reduce
