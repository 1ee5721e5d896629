// The present phase: the presentation verdict onto the conversion state.
#include <cstdio>

#include "lib/driver.h"
#include "lib/scene_phases.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/present.h"

namespace rovuvirod::scene::lib {
namespace {
constexpr std::string_view kGridKey = "collisionGrid";

// Fills the presentation state from the carried report instead of analysing the scene. Requires
// ctx.carried_report to be set, which the caller checks.
void take_carried(job::ConversionContext& ctx, const Scene& scene) {
  const job::ConvertedReport& carried = *ctx.carried_report;
  const job::WirePresentation& p = carried.presentation;
  ctx.presentation_class = p.presentation_class;
  ctx.presentation_basis = p.basis;
  ctx.presentation_frame.start = p.start;
  ctx.presentation_frame.eye = p.eye;
  ctx.presentation_frame.collision_grid.reset();
  if (p.collision_grid)
    for (std::size_t i = 0; i < scene.attachments.size(); ++i)
      if (scene.attachments[i].key == kGridKey) {
        job::CollisionGrid grid = *p.collision_grid;
        // The index in the report need not fit this scene's attachment list, so it is replaced by
        // the place where the grid was found. Without such an attachment the grid stays unset.
        grid.buffer_view = i;
        ctx.presentation_frame.collision_grid = grid;
        break;
      }
  ctx.bounds = job::Framing{carried.bounds.center, carried.bounds.radius, carried.dimensions.size,
                            carried.bounds.robust.value_or(false)};
  ctx.yaw_radius = carried.bounds.yaw_radius;
}
}  // namespace

// Takes the carried verdict if there is one; otherwise analyses the scene, prints the trace line
// and stores the result.
job::JobStatus present_phase(job::ConversionContext& ctx, Scene& scene, const job::Job& job,
                             const std::optional<SceneBox>* bounds, std::span<const Mat4d> world) {
  if (ctx.carried_report) {
    take_carried(ctx, scene);
    return {};
  }
  // A failed analysis returns here, before ctx or the attachments are touched.
  present::Presentation p = ROVU_TRY(present::analyze(scene, job.view, bounds, world));
  if (std::fprintf(stderr, "presentation %s\n", p.trace.c_str()) < 0)
    throw InternalFault("presentation line could not be written");

  // Drops any earlier grid, so that at most one attachment has this key after the phase.
  std::erase_if(scene.attachments, [](const Attachment& a) { return a.key == kGridKey; });
  ctx.presentation_class = p.cls;
  ctx.presentation_basis = p.basis;
  ctx.presentation_frame.start = p.start;
  ctx.presentation_frame.eye = p.eye;
  ctx.bounds = job::Framing{p.centre, p.radius, p.size, p.robust};
  ctx.presentation_frame.collision_grid.reset();
  if (p.collision_grid) {
    // The size is read before the push below, so it is the index the new attachment will get: with
    // two attachments left, the grid refers to 2.
    ctx.presentation_frame.collision_grid =
        job::CollisionGrid{scene.attachments.size(), p.collision_grid->cell_size, p.collision_grid->dims,
                           p.collision_grid->origin};
    scene.attachments.push_back({std::string(kGridKey), std::move(p.collision_grid->payload)});
  }
  return {};
}

}  // namespace rovuvirod::scene::lib
