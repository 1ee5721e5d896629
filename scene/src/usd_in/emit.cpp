// Mesh emission: one material group's faces triangulated, their corners
// welded into vertices by the primvar indices they use (never by comparing
// floats), and each vertex's attributes gathered once.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/allocation.h"
#include "rovuvirod/scene/morph.h"
#include "usd_in/usd_in.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

constexpr std::size_t kMaxUvSets = 4;
constexpr std::uint32_t kUnset = 0xFFFFFFFF;
constexpr std::uint64_t kVertexLimit = std::uint64_t{1} << 32;

// Point index, authored normal, colour, opacity, four UV sets, face.
using VertexKey = std::array<std::uint32_t, 9>;

struct VertexKeyHash {
  std::size_t operator()(const VertexKey& key) const {
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    for (std::uint32_t v : key) {
      h ^= v;
      h *= 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    return h;
  }
};

// Where one corner sits.
struct Corner {
  std::uint64_t face = 0;
  std::uint32_t point = 0;
  std::uint64_t face_vertex = 0;
};

// The index a corner reads from a primvar: by class, then through the
// primvar's indices; none for a negative or missing index.
template <class T>
std::optional<std::uint64_t> resolve(const PrimvarData<T>& p, const Corner& c) {
  std::uint64_t element = 0;
  switch (p.interpolation) {
    case PrimvarInterpolation::constant:
      break;
    case PrimvarInterpolation::uniform:
      element = c.face;
      break;
    case PrimvarInterpolation::vertex:
      element = c.point;
      break;
    case PrimvarInterpolation::face_varying:
      element = c.face_vertex;
      break;
  }
  if (!p.indices) return element;
  if (element >= p.indices->size() || (*p.indices)[element] < 0) return std::nullopt;
  return static_cast<std::uint64_t>((*p.indices)[element]);
}

template <class T>
std::uint32_t key_word(const PrimvarData<T>* p, const Corner& c) {
  if (p == nullptr) return 0;
  return static_cast<std::uint32_t>(resolve(*p, c).value_or(0));
}

template <class T>
T value_at(const PrimvarData<T>* p, const Corner& c, const T& fallback) {
  if (p == nullptr) return fallback;
  const auto at = resolve(*p, c);
  return at && *at < p->values.size() ? p->values[*at] : fallback;
}

Vec3f normalised(Vec3f n) {
  const float s = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
  const float l = std::sqrt(s);
  if (s > 0 && std::isfinite(l)) return {n[0] / l, n[1] / l, n[2] / l};
  return {0, 1, 0};
}

}  // namespace

DecodeResult<Primitive> emit_primitive(const EmitInput& in, job::ConversionContext& ctx,
                                       std::string_view subject) {
  const MeshTopology& topo = in.topology;
  const MeshPrimvars& pv = in.primvars;

  std::uint64_t corner_total = 0;
  for (std::uint64_t f : in.faces) corner_total += topo.corners(f);

  Primitive out;
  out.material = in.material;
  ROVU_TRY(try_reserve(out.positions,
                       std::min<std::uint64_t>(4 * std::uint64_t{in.points.size()}, corner_total),
                       "USD positions"));
  const std::uint64_t index_count = corner_total > std::numeric_limits<std::uint64_t>::max() / 3
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : 3 * corner_total;
  ROVU_TRY(try_reserve(out.indices, index_count, "USD indices"));

  std::array<const PrimvarData<Vec2f>*, kMaxUvSets> uvs{};
  const std::size_t uv_sets = std::min(in.uv_names.size(), kMaxUvSets);
  bool uv_missing = false;
  for (std::size_t s = 0; s < uv_sets; ++s) {
    const auto it = pv.uvs.find(in.uv_names[s]);
    if (it == pv.uvs.end())
      uv_missing = true;
    else
      uvs[s] = &it->second;
  }
  if (uv_missing)
    ctx.add_note(FeatureCategory::approximated, NoteCode::usd_uv_missing, subject,
                 "a material's UV primvar is absent on the mesh; zeros used");
  out.uv_sets.resize(uv_sets);

  const bool colours = in.display_fallback && (pv.display_colour || pv.display_opacity);
  const PrimvarData<Vec3f>* colour = colours && pv.display_colour ? &*pv.display_colour : nullptr;
  const PrimvarData<float>* opacity = colours && pv.display_opacity ? &*pv.display_opacity : nullptr;
  if (colours) out.colours.emplace();

  const MeshSkinning* skin = in.skinning;
  if (skin) {
    out.joints.emplace();
    out.weights.emplace();
    out.morph_targets = repeat_morph_targets(MorphTarget{std::vector<Vec3f>{}, std::nullopt, std::nullopt},
                                             skin->blend_shape_offsets.size());
  }

  const auto* authored = std::get_if<PrimvarData<Vec3f>>(&pv.normals);
  const auto* smooth = std::get_if<SmoothNormals>(&pv.normals);
  const bool flat = std::holds_alternative<FlatNormals>(pv.normals);
  out.normals.emplace();

  std::unordered_map<VertexKey, std::uint32_t, VertexKeyHash> weld;
  weld.reserve(out.positions.capacity());
  std::vector<Triangle> triangles;
  std::vector<Vec3f> face_points;
  std::uint64_t fanned = 0, degenerate = 0;

  const auto add_vertex = [&](const Corner& c) {
    const Vec3f& p = in.points[c.point];
    const Vec3d o = in.offset.present ? in.offset.centre : Vec3d{0, 0, 0};
    out.positions.push_back({static_cast<float>(double{p[0]} - o[0]), static_cast<float>(double{p[1]} - o[1]),
                             static_cast<float>(double{p[2]} - o[2])});
    Vec3f n;
    if (authored) {
      n = value_at(authored, c, Vec3f{0, 1, 0});
    } else {
      n = smooth ? smooth->normals[c.point] : pv.face_normals[c.face];
      if (in.left_handed) n = {-n[0], -n[1], -n[2]};
    }
    out.normals->push_back(normalised(n));
    for (std::size_t s = 0; s < uv_sets; ++s) {
      const Vec2f uv = value_at(uvs[s], c, Vec2f{0, 0});
      out.uv_sets[s].push_back({uv[0], 1 - uv[1]});
    }
    if (colours) {
      const Vec3f rgb = value_at(colour, c, Vec3f{1, 1, 1});
      const float a = std::clamp(value_at(opacity, c, 1.0f), 0.0f, 1.0f);
      out.colours->push_back({rgb[0], rgb[1], rgb[2], a});
    }
    if (skin) {
      out.joints->push_back(skin->joints[c.point]);
      out.weights->push_back(skin->weights[c.point]);
      for (std::size_t k = 0; k < skin->blend_shape_offsets.size(); ++k)
        out.morph_targets[k].positions->push_back(skin->blend_shape_offsets[k][c.point]);
    }
  };

  for (std::uint64_t f : in.faces) {
    const std::uint64_t begin = topo.face_offsets[f], k = topo.corners(f);
    if (k < 3) {
      ++degenerate;
      continue;
    }
    face_points.clear();
    for (std::uint64_t i = 0; i < k; ++i) face_points.push_back(in.points[topo.indices[begin + i]]);
    if (triangulate_face(face_points, pv.face_normals[f], triangles)) ++fanned;
    for (Triangle t : triangles) {
      if (in.left_handed) std::swap(t[1], t[2]);
      for (std::uint32_t at : t) {
        if (out.positions.size() >= kVertexLimit)
          return std::unexpected(
              DecodeFailure::declined(RefusalReason::oversized, "USD primitive over 2^32 vertices"));
        const Corner c{f, topo.indices[begin + at], begin + at};
        VertexKey key;
        key.fill(kUnset);
        key[0] = c.point;
        if (authored) key[1] = key_word(authored, c);
        if (colours) key[2] = key_word(colour, c), key[3] = key_word(opacity, c);
        for (std::size_t s = 0; s < uv_sets; ++s) key[4 + s] = key_word(uvs[s], c);
        if (flat) key[8] = static_cast<std::uint32_t>(f);
        const auto [it, fresh] = weld.try_emplace(key, static_cast<std::uint32_t>(out.positions.size()));
        if (fresh) add_vertex(c);
        out.indices.push_back(it->second);
      }
    }
  }

  if (fanned > 0)
    ctx.add_note(FeatureCategory::approximated, NoteCode::usd_polygon_fan, subject,
                 fmt::format("{} polygons fan-triangulated (no ear found or too many corners)", fanned));
  if (degenerate > 0)
    ctx.add_note(FeatureCategory::approximated, NoteCode::usd_degenerate_faces, subject,
                 fmt::format("{} faces with fewer than 3 corners dropped", degenerate));

  for (const Vec3f& p : out.positions)
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
      return std::unexpected(
          DecodeFailure::corrupt(fmt::format("usd: mesh {} has a non-finite point", job::cap_text(subject))));
  return out;
}

RecentreOffset mesh_recentre_offset(std::span<const Vec3f> positions) {
  if (positions.empty()) return {};
  constexpr double kInf = std::numeric_limits<double>::infinity();
  Vec3d lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
  for (const Vec3f& p : positions)
    for (int a = 0; a < 3; ++a) {
      const double v = p[a];
      if (std::isnan(v)) continue;
      lo[a] = std::min(lo[a], v);
      hi[a] = std::max(hi[a], v);
    }
  if (lo[0] > hi[0]) return {};
  const Vec3d c{(lo[0] + hi[0]) * 0.5, (lo[1] + hi[1]) * 0.5, (lo[2] + hi[2]) * 0.5};
  const double r = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
  const Vec3d d{hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
  const double t = 0.5 * std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  if (r > 4 * std::max(t, 1e-9) && r > 1000) return {true, c};
  return {};
}

SkinnedMeshRecord take_skinned_mesh(std::vector<std::string> blend_shape_names, std::string_view mesh_path,
                                    MeshSkinning skinning) {
  return SkinnedMeshRecord{std::move(skinning.skeleton_path), std::move(skinning.inverse_binds),
                           std::string(mesh_path), std::move(blend_shape_names), ~std::uint64_t{0}};
}

}  // namespace rovuvirod::scene::usd_in
