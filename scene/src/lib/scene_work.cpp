// The decode phase and the scene model's side of the driver: one decoded
// scene carried through the phases after "decode".
#include <nlohmann/json.hpp>

#include "fbx_in/fbx_in.h"
#include "glb_out/glb_out.h"
#include "gltf_in/gltf_in.h"
#include "lib/scene_phases.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/graph.h"
#include "rovuvirod/scene/pose.h"
#include "splat_in/splat_in.h"
#include "stl_ply_in/stl_ply_in.h"
#include "textures/textures.h"
#include "usd_in/reader.h"

namespace rovuvirod::scene::lib {
namespace {

// Chooses a reader by the job's family, lets it build a scene, and wraps that scene in an object
// the driver steps through the later phases. The overrides work on this one owned scene, so what
// one phase changes is what the next one sees. record_normalized stores measurements that present
// uses up, and keep_texture_copies has to run before restore_texture_copies, which would otherwise
// put empty lists into the scene.
class ModelSceneWork final : public SceneWork {
 public:
  explicit ModelSceneWork(Scene scene) : scene_(std::move(scene)) {}

  job::JobStatus normalize(job::ConversionContext& ctx, const job::Job& job) override {
    // The qualifier is needed: inside the class the bare name finds this member, which hides the
    // free function.
    return lib::normalize(scene_, job, ctx);
  }

  void record_normalized(job::ConversionContext& ctx) override {
    ctx.stats_before = measure_scene(scene_);
    job::SceneHeader header;
    header.meters_per_unit = scene_.meters_per_unit;
    header.origin_offset = scene_.origin_offset;
    header.up_axis = job::name(scene_.up_axis);
    header.up_axis_source = provenance_text(scene_.up_axis_provenance);
    header.up_axis_override = scene_.up_axis_override;
    ctx.scene_header = std::move(header);
    summarize_animations(scene_.animations, ctx);
    pose_ = pose_default_animation(scene_);
    // The matrices follow from the pose, and the extent below needs both, so these three steps
    // keep their order.
    world_ = world_matrices(scene_, pose_.node_transforms);
    const std::optional<PosedExtent> extent = posed_extent(scene_, pose_, world_);
    // Cleared first, so that a scene without an extent leaves both values empty instead of keeping
    // earlier ones.
    ctx.scene_box.reset();
    ctx.yaw_radius.reset();
    if (extent) {
      ctx.scene_box = extent->box;
      ctx.yaw_radius = extent->yaw_radius;
    }
    // Set even when no extent was found: present then hands on the empty box as a finished
    // measurement.
    bounds_measured_ = true;
  }

  job::JobStatus present(job::ConversionContext& ctx, const job::Job& job) override {
    // The scene is as record_normalized measured it: its bounds hold.
    if (!bounds_measured_) return present_phase(ctx, scene_, job);
    // The reducer changes the scene: the matrices serve the presentation only.
    const std::vector<Mat4d> world = std::move(world_);
    // A null pointer, the default, means the bounds were not measured, while a pointer to an empty
    // optional means they were and none exist. The local matrices are freed on return, so a second
    // call would pass an empty span.
    return present_phase(ctx, scene_, job, &ctx.scene_box, world);
  }
  job::JobStatus reduce(job::ConversionContext& ctx, const job::Job& job) override {
    return reduce_phase(ctx, scene_, job);
  }

  bool has_splat_clouds() const override { return !scene_.splat_clouds.empty(); }
  std::uint64_t drawn_triangles() const override { return count_drawn(scene_).triangles; }
  std::optional<bool> splat_anti_aliased() const override {
    for (const SplatCloud& c : scene_.splat_clouds)
      if (c.antialiased) return c.antialiased;
    return std::nullopt;
  }
  job::JobStatus sh_projection(job::ConversionContext& ctx, const job::Job& job,
                               std::uint64_t budget) override {
    return sh_projection_phase(ctx, scene_, job, budget);
  }

  void keep_texture_copies() override {
    // Copied, not moved: the scene still needs its images and materials for the texture phase that
    // follows.
    kept_images_ = scene_.images;
    kept_materials_ = scene_.materials;
  }
  void restore_texture_copies() override {
    // Copied back, so the kept lists survive and another attempt with a different halvings value
    // can start from the same state. Only images and materials are restored; other changes to the
    // scene stay.
    scene_.images = kept_images_;
    scene_.materials = kept_materials_;
  }
  bool has_images() const override { return !scene_.images.empty(); }
  job::JobStatus textures(job::ConversionContext& ctx, const job::Job& job, unsigned halvings) override {
    return textures::texture_phase(ctx, scene_, job, halvings);
  }
  job::SceneStats statistics() const override { return measure_scene(scene_); }
  job::JobResult<std::vector<std::uint8_t>> encode(job::Recipe emit, const nlohmann::json& carried) override {
    return glb_out::write_glb(scene_, emit, carried);
  }
  std::optional<std::uint32_t> first_sh_degree() const override {
    for (const SplatCloud& c : scene_.splat_clouds)
      if (sh_degree(c.sh.size()) >= 1) return sh_degree(c.sh.size());
    return std::nullopt;
  }
  void truncate_sh(std::size_t sets) override {
    // sets counts coefficient lists, not degrees. Clouds with fewer lists are left alone, since a
    // plain resize would add empty ones to them.
    for (SplatCloud& c : scene_.splat_clouds)
      if (c.sh.size() > sets) c.sh.resize(sets);
  }

 private:
  Scene scene_;
  Pose pose_;  // the opening pose, kept to the end of the job
  std::vector<Mat4d> world_;  // its world matrices, from record_normalized to present
  bool bounds_measured_ = false;
  std::vector<Image> kept_images_;
  std::vector<Material> kept_materials_;
};

}  // namespace

job::JobResult<Scene> decode_scene(job::ConversionContext& ctx, const job::Job& job, SharedBytes source,
                                   fdio::DependencyIndex& files) {
  switch (job.family) {
    // The glTF road validates its scene before the carried report is read.
    case job::Family::gltf:
      // Outside files are loaded only when the reader asks for them through the callback, which
      // borrows files by reference and so must not outlive this call.
      return gltf_in::read_gltf(
          source, {.recipe = job.emit, .selected_scene = job.selection.scene},
          [&files](std::string_view reference) { return files.load_dependency(reference); }, ctx);
    // The other readers validate their own scenes.
    case job::Family::stl:
      return stl_ply_in::read_stl(source->bytes(), ctx);
    case job::Family::ply:
      return stl_ply_in::read_ply(source->bytes(), ctx);
    case job::Family::splat:
    case job::Family::ksplat:
    case job::Family::spz:
      // The three splat formats share one reader, which is told by the family which of them it
      // has.
      return splat_in::read_splat_family(source->bytes(), job.family, ctx);
    case job::Family::fbx:
    case job::Family::obj: {
      // The braces around this case give the object its own scope; without them a later case label
      // would jump past its initialisation, which C++ forbids.
      fbx_in::JobDependencies dependencies(files);
      return fbx_in::read(source->bytes(), job.family, dependencies, ctx);
    }
    case job::Family::alembic:
    case job::Family::vdb:
      // A known family that is not converted comes back as an ordinary failure result, unlike the
      // exception at the end, which is for values no case matches.
      return job::fail(job::JobFailure::declined(job::RefusalReason::unsupported_container,
                                                 "Alembic and OpenVDB are not converted"));
    case job::Family::usd: {
      usd_in::UsdReaderInput input;
      input.source_name = job.source.name;
      // The reader's input takes over this reference to the bytes, so source must not be used
      // below; the fetch callback gets the root's bytes through files instead.
      input.source_bytes = std::move(source);
      for (const job::Dependency& d : job.dependencies)
        if (d.role == job::DependencyRole::texture || d.role == job::DependencyRole::layer)
          input.dependency_names.push_back(d.reference);
      input.scene_selection = job.selection.scene;
      input.limits = usd_in::import_limits_for(job.memory_limit_bytes);
      input.context = &ctx;
      // The reader keeps (a copy of) what it is served, and asks for the root
      // again only after it has freed its bytes.
      input.fetch = [&files, root = usd_in::root_identifier_for(job.source.name)](
                        std::string_view name) -> job::JobResult<std::optional<SharedBytes>> {
        // The root is the job's own source, not a dependency, so its name is matched before the
        // index is asked. The name is computed once and held by value, while files is only
        // borrowed.
        if (name == root) return std::optional<SharedBytes>(ROVU_TRY(files.reread_source()));
        return files.take_dependency(name);
      };
      // The converter's process ends with its job.
      input.keep_failed_stage = true;
      return usd_in::import_usd(std::move(input));
    }
  }
  // Every family is handled above; a value outside the enumeration is a fault.
  throw job::InternalFault("decode: unknown source family");
}

job::JobResult<std::unique_ptr<SceneWork>> decode(job::ConversionContext& ctx, const job::Job& job,
                                                  SharedBytes source, fdio::DependencyIndex& files) {
  // A reader's failure returns from here, so the wrapper is built only around a decoded scene.
  Scene scene = ROVU_TRY(decode_scene(ctx, job, std::move(source), files));
  return std::unique_ptr<SceneWork>(std::make_unique<ModelSceneWork>(std::move(scene)));
}

}  // namespace rovuvirod::scene::lib
