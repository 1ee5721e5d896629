// Shared body of the scene reader fuzz targets: read the bytes under a
// memory ceiling (so that declared sizes cannot ask the machine for more),
// check what every successful read promises, then run what the converter
// runs after a read, for each recipe, and check every GLB it writes against
// the glTF rules (compressed views decoded).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>

#include <nlohmann/json.hpp>

#include "alloc/ceiling_allocator.h"
#include "glb_check.h"
#include "glb_out/glb_out.h"
#include "lib/scene_phases.h"
#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/model.h"
#include "rovuvirod/scene/validate.h"
#include "textures/textures.h"

namespace rovuvirod::scene::fuzz {

inline constexpr std::uint64_t kFuzzCeiling = 256u << 20;

// A job as the controller sends one, with budgets small enough that the
// reduction steps run on small inputs too.
inline job::Job fuzz_job(job::Recipe recipe) {
  job::Job j;
  j.emit = recipe;
  j.budgets.triangles = 2000;
  j.budgets.vertices = 3000;
  j.budgets.points = 2000;
  j.budgets.splats = 2000;
  j.budgets.draw_calls = 8;
  j.budgets.textures = {4, 64, 1u << 20};
  if (recipe == job::Recipe::render)
    j.budgets.animation = job::BakeT0{};
  else
    j.budgets.animation = job::AnimationBytes{4096, 4096};
  j.memory_limit_bytes = kFuzzCeiling;
  return j;
}

// The phases from normalize to encode on a copy of the scene, for every
// recipe; aborts with the broken rules when a GLB breaks one. A phase that
// declines the scene ends that recipe's run.
inline void convert_and_check(const Scene& scene, const job::ConversionContext& read_ctx) {
  for (const job::Recipe recipe : {job::Recipe::render, job::Recipe::device, job::Recipe::review}) {
    CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated() + kFuzzCeiling);
    try {
      FallibleRegion region;
      Scene copy = scene;
      job::ConversionContext ctx;
      if (read_ctx.carried_report)
        ctx.carried_report = std::make_unique<job::ConvertedReport>(*read_ctx.carried_report);
      ctx.emit = recipe;
      const job::Job j = fuzz_job(recipe);
      if (!lib::normalize(copy, j, ctx) || !lib::present_phase(ctx, copy, j) ||
          !lib::reduce_phase(ctx, copy, j) || !textures::texture_phase(ctx, copy, j, 0))
        continue;
      const auto glb = glb_out::write_glb(copy, recipe, nullptr);
      if (!glb) continue;
      const auto issues = glb_check::check_glb(*glb);
      if (!issues.empty()) {
        std::fprintf(stderr, "GLB (%s) breaks glTF rules:\n%s", std::string(job::name(recipe)).c_str(),
                     glb_check::to_text(issues).c_str());
        std::abort();
      }
    } catch (const std::bad_alloc&) {
      // The ceiling refused the work: the program declines such a job.
    }
  }
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
}

template <class Read>
int read_and_check(const std::uint8_t* data, std::size_t size, Read&& read) {
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated() + kFuzzCeiling);
  job::ConversionContext ctx;
  const auto scene = read(std::span<const std::uint8_t>(data, size), ctx);
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  if (!scene) return 0;
  // The readers validate their scenes; the drawable values must be finite.
  if (!validate(*scene)) std::abort();
  for (const SplatCloud& cloud : scene->splat_clouds)
    for (std::size_t i = 0; i < cloud.size(); ++i)
      if (!std::isfinite(cloud.positions[i][0]) || !(cloud.opacities[i] >= 0 && cloud.opacities[i] <= 1))
        std::abort();
  convert_and_check(*scene, ctx);
  return 0;
}

}  // namespace rovuvirod::scene::fuzz
