// The GLB writer: turns a finished scene into the bytes of one GLB file.
//
// Two modes, fixed by the recipe: plain ("render": uncompressed views, float
// attributes, at most two UV sets, checked against the render helper's
// profile) and compressed ("device", "review": EXT_meshopt_compression views
// over quantised and filtered data, with KHR_mesh_quantization and a fallback
// buffer). The writer only reads the scene and keeps nothing between calls:
// the same scene, recipe and carried report always give the same bytes.
//
// Failures come in two forms. A failure of the output itself (too large for
// the container, refused by the memory ceiling, text that cannot be
// serialised) is a `job::JobFailure` result. A fault of the converter (a
// scene index out of range, a plain document outside the helper's profile)
// throws `InternalFault`, which the program entry reports as its internal
// fault; a validated scene never raises it except through the profile check.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/job.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::glb_out {

using job::InternalFault;

// Throws InternalFault with `what` when `condition` does not hold.
inline void require(bool condition, const char* what) {
  if (!condition) throw InternalFault(what);
}

// The complete GLB file for `scene` in the recipe's mode, carrying `carried`
// (the conversion report, or null) under the asset's extras "rovuvirod".
// "render" writes plain mode and checks the render helper's profile.
job::JobResult<Bytes> write_glb(const Scene& scene, job::Recipe recipe, const nlohmann::json& carried);

// The same file in a mode chosen directly, without the profile check (which
// belongs to the "render" recipe, not to plain mode).
enum class GlbMode : std::uint8_t { plain, compressed };
job::JobResult<Bytes> write_glb_mode(const Scene& scene, GlbMode mode, const nlohmann::json& carried);

// The container's size rule: total = 28 + J + B must fit 32 bits; otherwise
// "GLB of <total> bytes exceeds 4 GiB".
job::JobResult<std::uint32_t> glb_total_length(std::uint64_t json_length, std::uint64_t bin_length);

// Scene index -> written index for the elements the writer renumbers
// (meshes, splat clouds, skins, textures, images).
class IndexMap {
 public:
  explicit IndexMap(std::size_t size) : entries_(size, kAbsent) {}
  std::optional<Index> find(Index scene_index) const;
  // The entry that must exist; InternalFault when it does not.
  Index at(Index scene_index) const;
  void set(Index scene_index, Index written);

 private:
  static constexpr Index kAbsent = ~Index{0};
  std::vector<Index> entries_;
};

// One camera object per camera, in order.
std::vector<nlohmann::json> camera_json(std::span<const Camera> cameras);

// The material object; adds the material extensions it writes (and
// "KHR_texture_transform") to `extensions_used`.
nlohmann::json material_json(const Material& material, const IndexMap& texture_map,
                             std::set<std::string>& extensions_used);

// A texture-info object, or none when the texture was not written.
std::optional<nlohmann::json> texture_info_json(const TextureRef& ref, const IndexMap& texture_map,
                                                std::set<std::string>& extensions_used);

// The "mimeType" of encoded image bytes that state none of their own.
std::string_view mime_type_from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace rovuvirod::scene::glb_out
