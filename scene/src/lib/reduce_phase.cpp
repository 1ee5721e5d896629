// The reduce phase: the mesh reducer, then the render-helper profile.
#include "lib/scene_phases.h"
#include "reduce/reduce.h"
#include "render_profile.h"

namespace rovuvirod::scene::lib {

// Runs a reducer over the scene, adapts the materials and, for the render recipe only, completes
// the geometry. The short overload supplies the standard reducer, and the long one accepts any
// callable.
job::JobStatus reduce_phase(job::ConversionContext& ctx, Scene& scene, const job::Job& job) {
  return reduce_phase(ctx, scene, job,
                      [](Scene& s, job::Recipe emit, const job::Budgets& budgets, job::ConversionContext& c) {
                        reduce::reduce_scene(s, emit, budgets, c);
                        return job::JobStatus{};
                      });
}

job::JobStatus reduce_phase(job::ConversionContext& ctx, Scene& scene, const job::Job& job,
                            const Reducer& reducer) {
  if (auto reduced = reducer(scene, job.emit, job.budgets, ctx); !reduced) return reduced;
  render_profile::adapt_materials(ctx, scene);
  if (job.emit == job::Recipe::render) render_profile::complete_render_geometry(ctx, scene);
  // Last, because the profile steps above can also compute values that need checking.
  make_values_valid(scene, ctx);
  return {};
}

}  // namespace rovuvirod::scene::lib
