// The conversion phases that the driver strings together, as the scene
// model, the readers, the reducer, the texture step and the GLB writer
// provide them. The driver owns the phase pattern: it writes the progress
// lines and appends the Phase record around every call below, so these
// functions do their work only.
//
// The scene itself is the scene model's: the driver sees it through
// SceneWork, which the decode step returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "alloc/ceiling_allocator.h"
#include "fdio/fdio.h"
#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/job.h"

namespace rovuvirod::scene::lib {

// One decoded scene on its way through the phases after "decode".
class SceneWork {
 public:
  virtual ~SceneWork() = default;

  virtual job::JobStatus normalize(job::ConversionContext& ctx, const job::Job& job) = 0;
  // What the report needs of the normalised scene: stats_before, the scene
  // header, the animation summary, the posed box and the yaw radius.
  virtual void record_normalized(job::ConversionContext& ctx) = 0;
  virtual job::JobStatus present(job::ConversionContext& ctx, const job::Job& job) = 0;
  virtual job::JobStatus reduce(job::ConversionContext& ctx, const job::Job& job) = 0;

  virtual bool has_splat_clouds() const = 0;
  // count_drawn's triangles, for telling mesh from points.
  virtual uint64_t drawn_triangles() const = 0;
  // The flag of the first splat cloud that states one.
  virtual std::optional<bool> splat_anti_aliased() const = 0;
  virtual job::JobStatus sh_projection(job::ConversionContext& ctx, const job::Job& job, uint64_t budget) = 0;

  // The file-budget loop: copies of images and materials, texture work,
  // statistics, encoding, and the two reductions.
  virtual void keep_texture_copies() = 0;
  virtual void restore_texture_copies() = 0;
  virtual bool has_images() const = 0;
  virtual job::JobStatus textures(job::ConversionContext& ctx, const job::Job& job, unsigned halvings) = 0;
  virtual job::SceneStats statistics() const = 0;
  virtual job::JobResult<std::vector<uint8_t>> encode(job::Recipe emit, const nlohmann::json& carried) = 0;
  // The SH degree of the first cloud whose degree is at least 1, if any.
  virtual std::optional<uint32_t> first_sh_degree() const = 0;
  // Keeps the first `sets` coefficient sets of every cloud.
  virtual void truncate_sh(std::size_t sets) = 0;
};

// The decode phase: picks the reader by family and builds the scene. It
// owns the source's bytes, so a reader can free them before it is done.
using DecodePhase = std::function<job::JobResult<std::unique_ptr<SceneWork>>(
    job::ConversionContext& ctx, const job::Job& job, SharedBytes source, fdio::DependencyIndex& files)>;

}  // namespace rovuvirod::scene::lib
