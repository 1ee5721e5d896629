// Points prims: one point-cloud primitive per prim, coloured per point when
// the display colour fits, drawn with the bound or the display material.
#include <fmt/format.h>

#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/allocation.h"
#include "usd_in/shapes.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

std::string_view path_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

DecodeStatus convert_points(UsdImportState& state, PointsInput input, Index node) {
  job::ConversionContext& ctx = *state.context;
  const std::string& subject = input.path;
  if (!input.points || input.points->empty()) return {};
  const std::uint64_t n = input.points->size();
  if (n > kPointLimit)
    return std::unexpected(DecodeFailure::declined(
        RefusalReason::oversized, fmt::format("declares {} points or splats, over {}", n, kPointLimit)));

  if (input.widths_authored)
    ctx.add_note(FeatureCategory::approximated, NoteCode::usd_point_widths, subject,
                 "point widths ignored; points drawn at the renderer's size");

  // The record's list becomes the primitive's; the ceiling is asked as if it
  // were reserved here.
  if (!has_room_for<Vec3f>(n)) return std::unexpected(memory_limit_failure("USD points", n));
  std::vector<Vec3f> positions = std::move(*input.points);

  // The display material reads the prim's colour primvars; the record's own
  // are lent to it through a mesh record of the same path.
  MeshInput display;
  display.path = input.path;
  display.primvars = std::move(input.primvars);

  std::optional<std::vector<Vec4f>> colours;
  if (auto kept = keep_point_colours(read_vec3_primvar(display, "displayColor"), n)) {
    if (!has_room_for<Vec4f>(n)) return std::unexpected(memory_limit_failure("USD colours", n));
    colours = expand_point_colours(n, std::move(*kept));
  }

  Index material = 0;
  if (const MaterialGroup group = ROVU_TRY(material_for_prim(state, input.binding, false)))
    material = group->material;
  else
    material = ROVU_TRY(display_material(state, display, false, colours.has_value()));

  if (any_non_finite(positions)) {
    ctx.add_note(FeatureCategory::unsupported, NoteCode::usd_invalid_topology, subject, "non-finite point");
    return {};
  }

  Primitive prim;
  prim.positions = std::move(positions);
  prim.colours = std::move(colours);
  prim.material = material;
  prim.points = true;
  Mesh mesh;
  mesh.primitives.push_back(std::move(prim));
  const std::string_view name = path_name(input.path);
  if (!name.empty()) mesh.name = job::cap_text(name);
  state.scene.meshes.push_back(std::move(mesh));
  state.scene.nodes[node].mesh = state.scene.meshes.size() - 1;
  return {};
}

}  // namespace rovuvirod::scene::usd_in
