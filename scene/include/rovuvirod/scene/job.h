// The job document: what one run of the converter converts, where its files
// are, which part of the scene to take, and the budgets it must meet. Built
// once by scene_job_parse and read-only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rovuvirod/scene/enum_names.h"
#include "rovuvirod/scene/failure.h"

namespace rovuvirod::scene::job {

// The values of the key "emit".
enum class Recipe : uint8_t { render, device, review };
enum class Family : uint8_t { gltf, fbx, obj, usd, stl, ply, splat, ksplat, spz, alembic, vdb };
enum class DependencyRole : uint8_t { texture, buffer, material_library, layer };
enum class PresentationClass : uint8_t { object, space, landscape, planar };
enum class UpAxis : uint8_t { pos_x, neg_x, pos_y, neg_y, pos_z, neg_z };

inline constexpr EnumNames<Recipe, 3> kRecipeNames{{"render", "device", "review"}};
inline constexpr EnumNames<Family, 11> kFamilyNames{
    {"gltf", "fbx", "obj", "usd", "stl", "ply", "splat", "ksplat", "spz", "alembic", "vdb"}};
inline constexpr EnumNames<DependencyRole, 4> kDependencyRoleNames{
    {"texture", "buffer", "material_library", "layer"}};
inline constexpr EnumNames<PresentationClass, 4> kPresentationClassNames{
    {"object", "space", "landscape", "planar"}};
inline constexpr EnumNames<UpAxis, 6> kUpAxisNames{{"+X", "-X", "+Y", "-Y", "+Z", "-Z"}};

inline std::string_view name(Recipe v) {
  return kRecipeNames.name(v);
}
inline std::string_view name(Family v) {
  return kFamilyNames.name(v);
}
inline std::string_view name(DependencyRole v) {
  return kDependencyRoleNames.name(v);
}
inline std::string_view name(PresentationClass v) {
  return kPresentationClassNames.name(v);
}
inline std::string_view name(UpAxis v) {
  return kUpAxisNames.name(v);
}

using Vec3 = std::array<double, 3>;

// What the controller planned for a path-mode input; the three texts are
// decimal integers that the file layer reads and compares at open time.
struct PlannedIdentity {
  std::string dev;
  std::string ino;
  uint64_t size = 0;
  std::string mtime_ns;
};

struct Source {
  std::optional<uint64_t> slot;
  std::optional<std::string> path;
  std::optional<PlannedIdentity> expect;
  std::string name;  // a basename
};

struct Dependency {
  std::optional<uint64_t> slot;
  std::optional<std::string> path;
  std::optional<PlannedIdentity> expect;
  DependencyRole role = DependencyRole::texture;
  std::string reference;  // the text by which the scene refers to the file
};

struct OutputSlot {
  std::optional<uint64_t> slot;
  std::optional<std::string> path;
};

struct Selection {
  std::optional<std::string> clip;
  std::optional<std::string> scene;
  std::optional<double> time_seconds;
};

struct TextureBudget {
  uint32_t count = 0;
  uint32_t max_edge_px = 0;
  uint64_t gpu_bytes = 0;
};

// "bake_t0": no animation survives; the scene is posed at its opening frame.
struct BakeT0 {
  friend bool operator==(BakeT0, BakeT0) = default;
};

struct AnimationBytes {
  uint64_t clip_bytes = 0;
  uint64_t morph_bytes = 0;
};

using AnimationBudget = std::variant<BakeT0, AnimationBytes>;

struct FileBytes {
  uint64_t mesh = 0;   // largest GLB for a mesh or points scene
  uint64_t splat = 0;  // largest GLB for a splat scene
};

struct Budgets {
  uint64_t triangles = 0;
  uint64_t vertices = 0;
  std::optional<uint64_t> draw_calls;
  TextureBudget textures;
  uint64_t splats = 0;
  uint64_t points = 0;
  AnimationBudget animation;
  std::optional<FileBytes> file_bytes;
};

struct StartView {
  double fov_deg = 0;
  Vec3 position{};
  Vec3 target{};
};

struct ViewOverride {
  std::optional<PresentationClass> presentation_class;  // the key "class"
  std::optional<StartView> start;
  std::optional<UpAxis> up_axis;
};

struct Job {
  uint32_t recipe = 1;  // always 1; the recipe to emit is `emit`
  Recipe emit = Recipe::render;
  Family family = Family::gltf;
  Source source;
  std::vector<Dependency> dependencies;
  OutputSlot output;
  Selection selection;
  Budgets budgets;
  uint64_t memory_limit_bytes = 0;
  std::optional<ViewOverride> view;
  std::optional<bool> confined;
  std::optional<std::string> root;
};

// The files of a job are all slots or all paths.
inline bool path_mode(const Job& job) {
  return job.source.path.has_value();
}

// Reads and validates the job document (at most 1 MiB, one JSON value).
// Every failure is a usage failure carrying the message to print.
JobResult<Job> scene_job_parse(std::string_view text);

}  // namespace rovuvirod::scene::job
