// Calls into the modules of the converter that are not built yet: the scene
// readers and the texture stage. Each
// answers with a declined failure saying so, never with a made-up result;
// replace the call by the real one when its module lands.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "job/context.h"
#include "job/failure.h"
#include "job/job.h"
#include "rovuvirod/scene/scene.h"

namespace rovuvirod::scene::pending {

job::JobResult<Scene> read_scene(job::Family family);
job::JobStatus texture_phase(Scene& scene, const job::Job& job, unsigned halvings,
                             job::ConversionContext& ctx);
std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_size(std::span<const std::uint8_t> bytes);

}  // namespace rovuvirod::scene::pending
