// Shared body of the scene reader fuzz targets: read the bytes under a
// memory ceiling (so that declared sizes cannot ask the machine for more),
// and check what every successful read promises.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "alloc/ceiling_allocator.h"
#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/model.h"
#include "rovuvirod/scene/validate.h"

namespace rovuvirod::scene::fuzz {

template <class Read>
int read_and_check(const std::uint8_t* data, std::size_t size, Read&& read) {
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated() + (256u << 20));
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
  return 0;
}

}  // namespace rovuvirod::scene::fuzz
