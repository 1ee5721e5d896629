// The display-colour material of geometry without a bound material, shared
// by every prim with the same colour, opacity, white flag and sidedness.
#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "usd_in/usd_in.h"

namespace rovuvirod::scene::usd_in {
namespace {

// The element a single-valued display primvar stands for: value 0, or the
// value its first index names; none when that index is out of range.
template <class T>
std::optional<T> single_value(const std::optional<PrimvarData<T>>& p) {
  if (!p) return std::nullopt;
  if (p->interpolation != PrimvarInterpolation::constant && p->values.size() != 1) return std::nullopt;
  std::int64_t at = 0;
  if (p->indices) at = p->indices->front();
  if (at < 0 || static_cast<std::uint64_t>(at) >= p->values.size()) return std::nullopt;
  return p->values[static_cast<std::size_t>(at)];
}

}  // namespace

DecodeResult<Index> display_material(UsdImportState& state, const MeshInput& prim, bool double_sided,
                                     bool white) {
  Vec3f colour{0.5f, 0.5f, 0.5f};
  if (white)
    colour = {1, 1, 1};
  else if (const auto c = single_value(read_vec3_primvar(prim, "displayColor")))
    colour = *c;
  const float opacity = std::clamp(single_value(read_display_opacity(prim)).value_or(1.0f), 0.0f, 1.0f);

  UsdImportState::DisplayKey& last = state.last_display_key;
  const std::array<std::uint32_t, 4> bits = {
      std::bit_cast<std::uint32_t>(colour[0]), std::bit_cast<std::uint32_t>(colour[1]),
      std::bit_cast<std::uint32_t>(colour[2]), std::bit_cast<std::uint32_t>(opacity)};
  if (last.text.empty() || last.bits != bits || last.white != white) {
    last.text = fmt::format("display:{:.4f}:{:.4f}:{:.4f}:{:.4f}:{}", colour[0], colour[1], colour[2],
                            opacity, white);
    last.bits = bits;
    last.white = white;
  }
  MaterialTableKey key{last.text, double_sided};
  if (const auto it = state.material_table.find(key); it != state.material_table.end())
    return it->second.material;

  Material m;
  m.name = "displayColor";
  m.base_colour_factor = {colour[0], colour[1], colour[2], opacity};
  m.alpha_mode = opacity < 1 ? AlphaMode::blend : AlphaMode::opaque;
  m.metallic_factor = 0;
  m.roughness_factor = 0.5f;
  m.double_sided = double_sided;
  state.scene.materials.push_back(std::move(m));
  const Index index = state.scene.materials.size() - 1;
  insert_material_table(state, std::move(key), BoundMaterial{{}, index});
  return index;
}

}  // namespace rovuvirod::scene::usd_in
