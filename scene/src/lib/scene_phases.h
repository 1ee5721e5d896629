// The conversion phases over the scene model, as the driver calls them
// through SceneWork. The driver writes the progress lines and the Phase
// records around each call; these functions do the work only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "lib/phases.h"
#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/job.h"
#include "rovuvirod/scene/model.h"
#include "rovuvirod/scene/pose.h"

namespace rovuvirod::scene::lib {

// The decode phase: the reader chosen by the job's family alone.
job::JobResult<std::unique_ptr<SceneWork>> decode(job::ConversionContext& ctx, const job::Job& job,
                                                  SharedBytes source, fdio::DependencyIndex& files);
// The reader's scene before it is wrapped for the driver.
job::JobResult<Scene> decode_scene(job::ConversionContext& ctx, const job::Job& job, SharedBytes source,
                                   fdio::DependencyIndex& files);

// (base, level) of a node name ending in "_lod<digits>", case-insensitively.
std::optional<std::pair<std::string, std::uint32_t>> parse_lod_name(std::string_view name);

// Exclusion, the drawable check, the up-axis override, recentring, the splat
// merge, clip selection and the vertex-colour unlit adaptation.
job::JobStatus normalize(Scene& scene, const job::Job& job, job::ConversionContext& ctx);

// Brings every value the GLB will hold inside glTF's rules, noting what that
// loses or invents: unit normals (zero or non-finite ones recomputed from
// the faces), tangents and rotations; finite numbers everywhere; clamped
// colours and material factors; weights that sum to 1; texture coordinates
// for every texture a primitive's material reads; skins with unique joints
// under one root; animation times that rise from 0. Normalize runs it on the
// read scene and reduce on what its steps computed.
void make_values_valid(Scene& scene, job::ConversionContext& ctx);

// Width and height of an encoded image without decoding it, when readable.
using SizeProbe =
    std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>(std::span<const std::uint8_t>)>;
// count_drawn plus the used textures and their largest edge.
job::DrawnCounts measure_scene(const Scene& scene);
job::DrawnCounts measure_scene(const Scene& scene, const SizeProbe& probe);

// The clip list and the frame rate with its source.
void summarize_animations(std::span<const Animation> animations, job::ConversionContext& ctx);

// The presentation verdict: taken over from a carried report, or analysed;
// the collision grid travels as the attachment "collisionGrid".
// `bounds`: the scene's posed bounds when the caller has measured them, and
// `world` the world matrices it measured them at (see present::analyze).
job::JobStatus present_phase(job::ConversionContext& ctx, Scene& scene, const job::Job& job,
                             const std::optional<SceneBox>* bounds = nullptr,
                             std::span<const Mat4d> world = {});

// The reducer, then the render-helper profile.
using Reducer =
    std::function<job::JobStatus(Scene&, job::Recipe, const job::Budgets&, job::ConversionContext&)>;
job::JobStatus reduce_phase(job::ConversionContext& ctx, Scene& scene, const job::Job& job);
job::JobStatus reduce_phase(job::ConversionContext& ctx, Scene& scene, const job::Job& job,
                            const Reducer& reducer);

// The highest SH degree per cloud whose projected file fits the budget.
using GlbWriter = std::function<job::JobResult<Bytes>(const Scene&, job::Recipe, const nlohmann::json&)>;
job::JobStatus sh_projection_phase(job::ConversionContext& ctx, Scene& scene, const job::Job& job,
                                   std::uint64_t budget);
job::JobStatus sh_projection_phase(job::ConversionContext& ctx, Scene& scene, const job::Job& job,
                                   std::uint64_t budget, const GlbWriter& writer);

}  // namespace rovuvirod::scene::lib
