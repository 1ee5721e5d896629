// Calls into the modules of the converter that are not built yet: the scene
// readers. Each
// answers with a declined failure saying so, never with a made-up result;
// replace the call by the real one when its module lands.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/job.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::pending {

job::JobResult<Scene> read_scene(job::Family family);

}  // namespace rovuvirod::scene::pending
