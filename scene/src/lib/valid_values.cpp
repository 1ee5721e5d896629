// Values inside glTF's rules: the readers carry many values as the source
// gives them, and the phases after them compute new ones, but the GLB may
// only hold what glTF allows. Every change that loses or invents something
// is noted; normalising a vector that was merely not of unit length is not.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "lib/scene_phases.h"
#include "reduce/reduce.h"
#include "scene/ask_ahead.h"
#include "scene/scan.h"

namespace rovuvirod::scene::lib {
namespace {

using job::FeatureCategory;
using job::NoteCode;

constexpr float kFloatMax = std::numeric_limits<float>::max();
// glTF readers take TEXCOORD_0 to TEXCOORD_7; a texture reading a set past
// them reads set 0.
constexpr std::uint32_t kUvSetLimit = 8;
// The validator's allowance for a sum of weights, per weight summed.
constexpr float kWeightSumStep = 2e-7f;

struct Tally {
  std::uint64_t normals = 0;           // recomputed from the faces
  std::uint64_t values = 0;            // NaN or infinite values replaced
  std::uint64_t vertices = 0;          // dropped for a non-finite position
  std::uint64_t instances = 0;         // dropped for a non-finite transform
  std::uint64_t channels = 0;          // dropped for non-finite values
  std::uint64_t missing_uv_prims = 0;  // given zero texture coordinates
};

bool finite(std::span<const float> v) {
  return all_finite(v);
}

// Replaces a non-finite value by `fallback`; whether it did.
bool replace_non_finite(float& v, float fallback) {
  if (std::isfinite(v)) return false;
  v = fallback;
  return true;
}

// A quaternion of unit length; the identity for one without length.
void unit_quaternion(float* q) {
  const double len2 = double(q[0]) * q[0] + double(q[1]) * q[1] + double(q[2]) * q[2] + double(q[3]) * q[3];
  if (!(len2 > 0)) {
    q[0] = q[1] = q[2] = 0, q[3] = 1;
  } else if (std::abs(len2 - 1) > 1e-6) {
    const double len = std::sqrt(len2);
    for (int i = 0; i < 4; ++i) q[i] = static_cast<float>(q[i] / len);
  }
}

// --- Vertex data ---------------------------------------------------------------

// Unit normals: a normal that is zero or not finite becomes the area-weighted
// sum of the faces around its vertex (up when it has none with area); the
// others are scaled to unit length. A points primitive has no faces: its
// normals go when none of them is usable, else the unusable ones point up.
bool unusable_normal(const Vec3f& n) {
  const double len2 = double(n[0]) * n[0] + double(n[1]) * n[1] + double(n[2]) * n[2];
  return !(len2 > 0) || !std::isfinite(len2);
}

#if defined(__x86_64__)
// The first normal from `at`, at a whole four, of a four that is not all of
// unit length by fix_normals' first test: four at a time in AVX registers,
// each lane's length the scalar sum's own operations.
__attribute__((target("avx2"))) std::size_t past_unit_fours(std::span<const Vec3f> normals, std::size_t at) {
  static_assert(sizeof(Vec3f) == 3 * sizeof(float));
  using Floats = float __attribute__((vector_size(16)));
  using Quad = double __attribute__((vector_size(32)));
  for (; at + 4 <= normals.size(); at += 4) {
    const char* from = reinterpret_cast<const char*>(normals.data() + at);
    Floats a, b, c;  // x0 y0 z0 x1, y1 z1 x2 y2, z2 x3 y3 z3
    std::memcpy(&a, from, sizeof a);
    std::memcpy(&b, from + 16, sizeof b);
    std::memcpy(&c, from + 32, sizeof c);
    const Floats fx = __builtin_shufflevector(__builtin_shufflevector(a, b, 0, 3, 6, 6), c, 0, 1, 2, 5);
    const Floats fy = __builtin_shufflevector(__builtin_shufflevector(a, b, 1, 4, 7, 7), c, 0, 1, 2, 6);
    const Floats fz = __builtin_shufflevector(__builtin_shufflevector(a, b, 2, 5, 5, 5), c, 0, 1, 4, 7);
    const Quad x = __builtin_convertvector(fx, Quad), y = __builtin_convertvector(fy, Quad),
               z = __builtin_convertvector(fz, Quad);
    const Quad d = x * x + y * y + z * z - 1.0;
    const auto unit = (d <= 1e-6) & (d >= -1e-6);  // |d| <= 1e-6; NaN fails
    if (_mm256_movemask_pd(reinterpret_cast<__m256d>(unit)) != 0xF) break;
  }
  return at;
}
#endif

void fix_normals(Primitive& p, Tally& tally) {
  if (!p.normals) return;
  std::vector<Vec3f>& normals = *p.normals;
  std::uint64_t bad_count = 0;
#if defined(__x86_64__)
  const bool by_fours = __builtin_cpu_supports("avx2");
#endif
  for (std::size_t v = 0; v < normals.size();) {
#if defined(__x86_64__)
    if (by_fours) v = past_unit_fours(normals, v);
#endif
    // The four the fast scan stopped at, or the rest, one at a time.
    for (const std::size_t end = std::min(v + 4, normals.size()); v < end; ++v) {
      Vec3f& n = normals[v];
      // A unit normal, nearly every one, answers the first test alone (NaN and
      // infinity fail it).
      const double len2 = double(n[0]) * n[0] + double(n[1]) * n[1] + double(n[2]) * n[2];
      if (std::abs(len2 - 1) <= 1e-6) continue;
      if (unusable_normal(n)) {
        ++bad_count;
        continue;
      }
      n = reduce::unit_or_up(n[0], n[1], n[2]);
    }
  }
  if (bad_count == 0) return;
  if (p.points && bad_count == normals.size()) {
    p.normals.reset();
    return;
  }
  tally.normals += bad_count;
  std::vector<std::uint8_t> bad(normals.size(), 0);
  for (std::size_t v = 0; v < normals.size(); ++v)
    if (unusable_normal(normals[v])) bad[v] = 1, normals[v] = {0, 0, 0};
  for (std::size_t t = 0; t + 3 <= p.indices.size(); t += 3) {
    const std::uint32_t a = p.indices[t], b = p.indices[t + 1], c = p.indices[t + 2];
    if (!bad[a] && !bad[b] && !bad[c]) continue;
    const Vec3f &pa = p.positions[a], &pb = p.positions[b], &pc = p.positions[c];
    const double e1[3] = {double(pb[0]) - pa[0], double(pb[1]) - pa[1], double(pb[2]) - pa[2]};
    const double e2[3] = {double(pc[0]) - pa[0], double(pc[1]) - pa[1], double(pc[2]) - pa[2]};
    const double cross[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                             e1[0] * e2[1] - e1[1] * e2[0]};
    if (!std::isfinite(cross[0]) || !std::isfinite(cross[1]) || !std::isfinite(cross[2])) continue;
    for (const std::uint32_t v : {a, b, c})
      if (bad[v])
        for (int k = 0; k < 3; ++k) normals[v][k] = static_cast<float>(normals[v][k] + cross[k]);
  }
  for (std::size_t v = 0; v < normals.size(); ++v)
    if (bad[v]) normals[v] = reduce::unit_or_up(normals[v][0], normals[v][1], normals[v][2]);
}

// Tangents of unit length whose w is +1 or -1; one that is zero or not
// finite is made perpendicular to its normal.
void fix_tangents(Primitive& p, Tally& tally) {
  if (!p.tangents) return;
  for (std::size_t v = 0; v < p.tangents->size(); ++v) {
    Vec4f& t = (*p.tangents)[v];
    const float w = std::isnan(t[3]) ? 1.0f : t[3] < 0 ? -1.0f : 1.0f;
    if (!std::isfinite(t[3])) ++tally.values;
    const double len2 = double(t[0]) * t[0] + double(t[1]) * t[1] + double(t[2]) * t[2];
    if (!(len2 > 0) || !std::isfinite(len2)) {
      if (!finite(t)) ++tally.values;
      const Vec3f n = p.normals ? (*p.normals)[v] : Vec3f{0, 1, 0};
      t = reduce::tangent_from_normal(n);
    } else if (std::abs(len2 - 1) > 1e-6) {
      const Vec3f u = reduce::unit_or_up(t[0], t[1], t[2]);
      t = {u[0], u[1], u[2], t[3]};
    }
    t[3] = w;
  }
}

// Colours inside [0, 1]: glTF clamps nothing for a float COLOR_0.
void fix_colours(Primitive& p, Tally& tally) {
  if (!p.colours) return;
  for (Vec4f& c : *p.colours)
    for (int k = 0; k < 4; ++k) {
      if (std::isnan(c[k])) {
        c[k] = k == 3 ? 1.0f : 0.0f;
        ++tally.values;
      } else {
        tally.values += std::isinf(c[k]) ? 1 : 0;
        c[k] = std::clamp(c[k], 0.0f, 1.0f);
      }
    }
}

// Whether the weights sum to 1 as a reader sums them: the weights that are
// not zero, added in order in single precision.
bool weights_sum_to_one(const Vec4f& w) {
  float sum = 0, allowed = 0;
  for (float x : w)
    if (x != 0) sum += x, allowed += kWeightSumStep;
  return std::abs(sum - 1.0f) <= allowed;
}

// Four influences a reader accepts: weights not negative and summing to 1,
// each joint once among the weighted ones, unweighted slots on joint 0.
void fix_influences(Joints4& joints, Vec4f& w, Tally& tally) {
  for (float& x : w) {
    if (!std::isfinite(x)) ++tally.values;
    if (!(x > 0) || !std::isfinite(x)) x = 0;
  }
  for (int c = 1; c < 4; ++c)
    for (int d = 0; d < c && w[c] != 0; ++d)
      if (w[d] != 0 && joints[d] == joints[c]) w[d] += w[c], w[c] = 0;
  double sum = 0;
  for (float x : w) sum += x;
  if (!(sum > 0) || !std::isfinite(sum)) w = {1, 0, 0, 0};
  for (int c = 0; c < 4; ++c)
    if (w[c] == 0) joints[c] = 0;
  if (weights_sum_to_one(w)) return;
  for (float& x : w) x = static_cast<float>(x / sum);
  // Rounding may leave the single-precision sum a few steps off: the largest
  // weight takes up the difference.
  const auto largest = static_cast<std::size_t>(std::max_element(w.begin(), w.end()) - w.begin());
  for (int round = 0; round < 4 && !weights_sum_to_one(w); ++round) {
    float others = 0;
    for (std::size_t c = 0; c < 4; ++c)
      if (c != largest && w[c] != 0) others += w[c];
    w[largest] = 1.0f - others;
  }
}

// Drops the vertices whose position is not finite and the triangles that use
// them; positions come from the readers finite, but baking a transform into
// them can overflow.
void drop_non_finite_positions(Primitive& p, Tally& tally) {
  // Every coordinate in one walk, the usual case, rather than a call a vertex.
  static_assert(sizeof(Vec3f) == 3 * sizeof(float));
  if (finite({reinterpret_cast<const float*>(p.positions.data()), 3 * p.positions.size()})) return;
  std::vector<std::uint32_t> remap(p.positions.size());
  std::uint32_t kept = 0;
  std::uint64_t dropped = 0;
  for (std::size_t v = 0; v < p.positions.size(); ++v) {
    if (finite(p.positions[v])) {
      remap[v] = kept++;
    } else {
      remap[v] = reduce::kDropped;
      ++dropped;
    }
  }
  if (dropped == 0) return;
  tally.vertices += dropped;
  std::vector<std::uint32_t> indices;
  indices.reserve(p.indices.size());
  for (std::size_t t = 0; t + 3 <= p.indices.size(); t += 3)
    if (remap[p.indices[t]] != reduce::kDropped && remap[p.indices[t + 1]] != reduce::kDropped &&
        remap[p.indices[t + 2]] != reduce::kDropped)
      indices.insert(indices.end(), p.indices.begin() + t, p.indices.begin() + t + 3);
  p.indices = std::move(indices);
  reduce::remap_vertices(p, remap, p.positions.size(), kept);
}

void fix_primitive(Primitive& p, Tally& tally) {
  // Positions change only where vertices go (and the remap says so); the
  // other lists may change anywhere, normals and tangents without a note.
  if (p.normals || p.tangents || !p.uv_sets.empty() || p.colours || p.joints || !p.morph_targets.empty())
    p.welded = false;
  drop_non_finite_positions(p, tally);
  fix_normals(p, tally);
  fix_tangents(p, tally);
  // Lists finite as a whole, nearly all of them, are passed in one scan.
  const auto zero_non_finite = [&]<std::size_t N>(std::vector<std::array<float, N>>& list) {
    if (list.empty() || finite({list.front().data(), N * list.size()})) return;
    for (std::array<float, N>& e : list)
      for (float& x : e) tally.values += replace_non_finite(x, 0) ? 1 : 0;
  };
  for (std::vector<Vec2f>& set : p.uv_sets) zero_non_finite(set);
  fix_colours(p, tally);
  if (p.joints && p.weights)
    for (std::size_t v = 0; v < p.joints->size(); ++v) fix_influences((*p.joints)[v], (*p.weights)[v], tally);
  for (MorphTarget& target : p.morph_targets)
    for (auto* list : {&target.positions, &target.normals, &target.tangents})
      if (*list) zero_non_finite(**list);
}

// --- Materials -------------------------------------------------------------------

// One factor into [lo, hi]: NaN becomes `fallback`, others are clamped.
struct FactorFix {
  std::vector<std::string_view> names;
  void clamp(std::string_view name, float& v, float lo, float hi, float fallback) {
    const float fixed = std::isnan(v) ? fallback : std::clamp(v, lo, hi);
    if (fixed == v) return;
    v = fixed;
    if (names.empty() || names.back() != name) names.push_back(name);
  }
  template <std::size_t N>
  void clamp(std::string_view name, std::array<float, N>& v, float lo, float hi, float fallback) {
    for (float& x : v) clamp(name, x, lo, hi, fallback);
  }
};

void fix_transform(std::optional<TextureRef>& ref, FactorFix& fix) {
  if (!ref || !ref->transform) return;
  UvTransform& t = *ref->transform;
  fix.clamp("KHR_texture_transform", t.offset, -kFloatMax, kFloatMax, 0);
  fix.clamp("KHR_texture_transform", t.rotation, -kFloatMax, kFloatMax, 0);
  fix.clamp("KHR_texture_transform", t.scale, -kFloatMax, kFloatMax, 1);
}

// The material's factors inside glTF's ranges; the names of those changed.
std::vector<std::string_view> fix_material(Material& m) {
  FactorFix fix;
  fix.clamp("baseColorFactor", m.base_colour_factor, 0, 1, 1);
  fix.clamp("metallicFactor", m.metallic_factor, 0, 1, 1);
  fix.clamp("roughnessFactor", m.roughness_factor, 0, 1, 1);
  fix.clamp("normalTexture.scale", m.normal_scale, -kFloatMax, kFloatMax, 1);
  fix.clamp("occlusionTexture.strength", m.occlusion_strength, 0, 1, 1);
  fix.clamp("alphaCutoff", m.alpha_cutoff, 0, kFloatMax, 0.5f);
  fix.clamp("emissiveStrength", m.emissive_strength, 0, kFloatMax, 1);
  // An emissive colour brighter than 1 keeps its brightness as strength.
  float peak = 0;
  for (float c : m.emissive_factor)
    if (std::isfinite(c) && c > peak) peak = c;
  if (peak > 1 && std::isfinite(peak * m.emissive_strength)) {
    for (float& c : m.emissive_factor)
      if (std::isfinite(c)) c /= peak;
    m.emissive_strength *= peak;
  }
  fix.clamp("emissiveFactor", m.emissive_factor, 0, 1, 0);
  if (m.ior) {
    if (std::isnan(*m.ior)) {
      m.ior.reset();
      fix.names.push_back("ior");
    } else if (*m.ior != 0) {
      fix.clamp("ior", *m.ior, 1, kFloatMax, 1.5f);
    }
  }
  if (m.clearcoat) {
    fix.clamp("clearcoatFactor", m.clearcoat->factor, 0, 1, 0);
    fix.clamp("clearcoatRoughnessFactor", m.clearcoat->roughness_factor, 0, 1, 0);
  }
  if (m.sheen) {
    fix.clamp("sheenColorFactor", m.sheen->colour_factor, 0, 1, 0);
    fix.clamp("sheenRoughnessFactor", m.sheen->roughness_factor, 0, 1, 0);
  }
  if (m.specular) {
    fix.clamp("specularFactor", m.specular->factor, 0, 1, 1);
    fix.clamp("specularColorFactor", m.specular->colour_factor, 0, kFloatMax, 1);
  }
  for (std::optional<TextureRef>* slot : texture_slots(m)) fix_transform(*slot, fix);
  return std::move(fix.names);
}

// Every UV set a primitive's material reads exists on the primitive: the
// sets it lacks are added as zeros (the texture reads one texel).
void supply_texture_coordinates(Scene& scene, Tally& tally) {
  std::vector<std::uint32_t> needed(scene.materials.size(), 0);
  for (std::size_t i = 0; i < scene.materials.size(); ++i)
    for (std::optional<TextureRef>* slot : texture_slots(scene.materials[i])) {
      if (!*slot) continue;
      TextureRef* ref = &**slot;
      if (ref->effective_uv_set() >= kUvSetLimit) {
        ref->tex_coord = 0;
        if (ref->transform) ref->transform->tex_coord.reset();
      }
      needed[i] = std::max(needed[i], ref->effective_uv_set() + 1);
    }
  for (Mesh& mesh : scene.meshes)
    for (Primitive& p : mesh.primitives) {
      if (!p.material || p.points || p.uv_sets.size() >= needed[*p.material]) continue;
      ++tally.missing_uv_prims;
      p.welded = false;
      while (p.uv_sets.size() < needed[*p.material]) p.uv_sets.emplace_back(p.positions.size(), Vec2f{0, 0});
    }
}

void fix_samplers(Scene& scene) {
  static const std::set<std::uint32_t> kMin = {9728, 9729, 9984, 9985, 9986, 9987};
  static const std::set<std::uint32_t> kWrap = {33071, 33648, 10497};
  for (Texture& t : scene.textures) {
    if (t.mag_filter && *t.mag_filter != 9728 && *t.mag_filter != 9729) t.mag_filter.reset();
    if (t.min_filter && !kMin.contains(*t.min_filter)) t.min_filter.reset();
    if (!kWrap.contains(t.wrap_s)) t.wrap_s = kWrapRepeat;
    if (!kWrap.contains(t.wrap_t)) t.wrap_t = kWrapRepeat;
  }
}

// --- Nodes, skins, cameras ---------------------------------------------------------

// Finite also in single precision, as the file holds it.
template <std::size_t N>
bool finite_as_float(const std::array<double, N>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(static_cast<float>(x)); });
}

void fix_nodes(Scene& scene, Tally& tally) {
  for (Node& node : scene.nodes) {
    if (!finite_as_float(node.translation)) node.translation = {0, 0, 0}, ++tally.values;
    if (!finite_as_float(node.scale)) node.scale = {1, 1, 1}, ++tally.values;
    if (!finite_as_float(node.rotation)) {
      // A quaternion too long for single precision still has a direction.
      const Quatd& q = node.rotation;
      const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
      if (len > 0 && std::isfinite(len))
        node.rotation = {q[0] / len, q[1] / len, q[2] / len, q[3] / len};
      else
        node.rotation = {0, 0, 0, 1}, ++tally.values;
    }
    for (float& w : node.weights()) tally.values += replace_non_finite(w, 0) ? 1 : 0;
    if (!node.instances()) continue;
    Instances& in = *node.instances();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < in.translations.size(); ++i) {
      if (!finite(in.translations[i]) || !finite(in.rotations[i]) || !finite(in.scales[i])) {
        ++tally.instances;
        continue;
      }
      in.translations[kept] = in.translations[i];
      in.rotations[kept] = in.rotations[i];
      in.scales[kept] = in.scales[i];
      ++kept;
    }
    in.translations.resize(kept);
    in.rotations.resize(kept);
    in.scales.resize(kept);
    for (Vec4f& q : in.rotations) unit_quaternion(q.data());
  }
  for (Mesh& mesh : scene.meshes)
    for (float& w : mesh.weights) tally.values += replace_non_finite(w, 0) ? 1 : 0;
}

// A node's parent, or none for a root.
std::vector<OptIndex> parents(const Scene& scene) {
  std::vector<OptIndex> out(scene.nodes.size());
  for (Index n = 0; n < scene.nodes.size(); ++n)
    for (Index c : scene.nodes[n].children) out[c] = n;
  return out;
}

// Skins as glTF has them: inverse bind matrices that are finite and affine;
// each node once among the joints (a repeated joint is stood in for by a
// child of it with no transform of its own, which moves with it exactly);
// joints under one common root (a scene whose joints sit under different
// roots gets one root above them all); a skeleton root that is that root.
void fix_skins(Scene& scene, Tally& tally) {
  for (Skin& skin : scene.skins) {
    for (Mat4d& m : skin.inverse_binds) {
      if (!finite_as_float(m)) m = kIdentity4, ++tally.values;
      if (m[3] != 0 || m[7] != 0 || m[11] != 0 || m[15] != 1)
        m[3] = m[7] = m[11] = 0, m[15] = 1, ++tally.values;
    }
    std::set<Index> seen;
    for (Index& joint : skin.joints) {
      if (seen.insert(joint).second) continue;
      const Index stand_in = scene.nodes.size();
      scene.nodes.push_back(Node{});
      scene.nodes[joint].children.push_back(stand_in);
      joint = stand_in;
    }
  }
  std::vector<OptIndex> parent = parents(scene);
  const auto root_of = [&](Index n) {
    while (parent[n]) n = *parent[n];
    return n;
  };
  bool split = false;
  for (const Skin& skin : scene.skins)
    for (Index joint : skin.joints) split = split || root_of(joint) != root_of(skin.joints.front());
  if (split) {
    Node top;
    top.name = "skeleton root";
    top.children = scene.roots;
    scene.roots = {scene.nodes.size()};
    scene.nodes.push_back(std::move(top));
    parent = parents(scene);
  }
  for (Skin& skin : scene.skins) {
    if (!skin.skeleton || skin.joints.empty()) continue;
    // The skeleton root must lie on every joint's way to the root.
    for (Index joint : skin.joints) {
      OptIndex n = joint;
      while (n && *n != *skin.skeleton) n = parent[*n];
      if (!n) {
        skin.skeleton.reset();
        break;
      }
    }
  }
}

void fix_cameras(Scene& scene, Tally& tally) {
  const auto fix = [&](double& v, bool ok, double fallback) {
    if (ok) return;
    v = fallback;
    ++tally.values;
  };
  for (Camera& camera : scene.cameras) {
    if (auto* p = std::get_if<Perspective>(&camera.projection)) {
      fix(p->yfov, p->yfov > 0 && std::isfinite(p->yfov), 0.8);
      fix(p->znear, p->znear > 0 && std::isfinite(p->znear), 0.01);
      if (p->aspect_ratio && !(*p->aspect_ratio > 0 && std::isfinite(*p->aspect_ratio)))
        p->aspect_ratio.reset(), ++tally.values;
      if (p->zfar && !(*p->zfar > p->znear && std::isfinite(*p->zfar))) p->zfar.reset(), ++tally.values;
    } else {
      auto& o = std::get<Orthographic>(camera.projection);
      fix(o.xmag, o.xmag != 0 && std::isfinite(o.xmag), 1);
      fix(o.ymag, o.ymag != 0 && std::isfinite(o.ymag), 1);
      fix(o.znear, o.znear >= 0 && std::isfinite(o.znear), 0);
      fix(o.zfar, o.zfar > o.znear && std::isfinite(o.zfar), o.znear + 1000);
    }
    if (camera.focal_length_mm && !std::isfinite(*camera.focal_length_mm)) camera.focal_length_mm.reset();
    if (camera.sensor_mm && !finite_as_float(*camera.sensor_mm)) camera.sensor_mm.reset();
  }
}

// --- Animations ------------------------------------------------------------------

// Key times that start at 0 or later and rise strictly; rotations of unit
// length; a cubic spline of one key held as a step; each target animated
// once per animation. A channel with a value that is not finite goes.
void fix_animations(Scene& scene, Tally& tally) {
  for (Animation& animation : scene.animations) {
    std::erase_if(animation.channels, [&](const Channel& c) {
      const bool bad = !finite(c.values) || !finite(c.times);
      tally.channels += bad ? 1 : 0;
      return bad;
    });
    std::set<std::pair<Index, ChannelPath>> targets;
    std::erase_if(animation.channels,
                  [&](const Channel& c) { return !targets.emplace(c.node, c.path).second; });
    float first = 0;
    for (const Channel& c : animation.channels)
      if (!c.times.empty()) first = std::min(first, c.times.front());
    for (Channel& c : animation.channels) {
      // A clip that starts before 0 moves as a whole, so its channels keep
      // their timing against each other.
      if (first < 0)
        for (float& t : c.times) t -= first;
      for (std::size_t k = 1; k < c.times.size(); ++k)
        if (!(c.times[k] > c.times[k - 1]))
          c.times[k] = std::nextafter(c.times[k - 1], std::numeric_limits<float>::infinity());
      if (c.interpolation == Interpolation::cubic_spline && c.times.size() == 1) {
        const std::size_t n = c.values.size() / 3;
        c.values.erase(c.values.begin() + 2 * n, c.values.end());
        c.values.erase(c.values.begin(), c.values.begin() + n);
        c.interpolation = Interpolation::step;
      }
      if (c.path == ChannelPath::rotation && c.interpolation != Interpolation::cubic_spline)
        for (std::size_t k = 0; k + 4 <= c.values.size(); k += 4) unit_quaternion(c.values.data() + k);
    }
  }
}

}  // namespace

void make_values_valid(Scene& scene, job::ConversionContext& ctx) {
  Tally tally;
  // Ahead of the checks (see ask_ahead.h): a mesh's primitives, nearer the
  // start of their lists, nearer still that of their texture coordinates,
  // whose lists the primitive only points to.
  const std::size_t meshes = scene.meshes.size();
  for (std::size_t m = 0; m < meshes; ++m) {
    if (m + 8 < meshes) ask_for_primitives(scene.meshes[m + 8]);
    if (m + 4 < meshes)
      for (const Primitive& p : scene.meshes[m + 4].primitives) {
        ask_for_start(std::span<const Vec3f>(p.positions));
        if (p.normals) ask_for_start(std::span<const Vec3f>(*p.normals));
        if (!p.uv_sets.empty()) ask_for(p.uv_sets.data());
      }
    if (m + 2 < meshes)
      for (const Primitive& p : scene.meshes[m + 2].primitives)
        for (const std::vector<Vec2f>& set : p.uv_sets) ask_for_start(std::span<const Vec2f>(set));
    for (Primitive& p : scene.meshes[m].primitives) fix_primitive(p, tally);
  }
  for (Material& m : scene.materials) {
    const std::vector<std::string_view> fixed = fix_material(m);
    if (fixed.empty()) continue;
    std::string names;
    for (std::string_view n : fixed) names += (names.empty() ? "" : ", ") + std::string(n);
    ctx.add_note(FeatureCategory::approximated, NoteCode::material_property_baked,
                 m.name ? std::optional<std::string_view>(*m.name) : std::nullopt,
                 "outside its glTF range, clamped: " + names);
  }
  supply_texture_coordinates(scene, tally);
  fix_samplers(scene);
  fix_nodes(scene, tally);
  fix_skins(scene, tally);
  fix_cameras(scene, tally);
  fix_animations(scene, tally);
  std::erase_if(scene.attachments, [](const Attachment& a) { return a.bytes.empty(); });

  const struct {
    std::uint64_t count;
    FeatureCategory category;
    NoteCode code;
    const char* text;
  } notes[] = {
      {tally.normals, FeatureCategory::synthesized, NoteCode::normals,
       "{} zero or non-finite normals recomputed from their faces"},
      {tally.values, FeatureCategory::approximated, NoteCode::non_finite_dropped,
       "{} NaN, infinite or out-of-range values replaced"},
      {tally.vertices, FeatureCategory::excluded, NoteCode::non_finite_dropped,
       "{} vertices with NaN or infinite positions dropped"},
      {tally.instances, FeatureCategory::excluded, NoteCode::non_finite_dropped,
       "{} instances with NaN or infinite transforms dropped"},
      {tally.channels, FeatureCategory::excluded, NoteCode::non_finite_dropped,
       "{} animation channels with NaN or infinite keys dropped"},
      {tally.missing_uv_prims, FeatureCategory::approximated, NoteCode::uv_set,
       "{} primitives lack the texture coordinates their material reads; zeros used"},
  };
  for (const auto& n : notes)
    if (n.count > 0)
      ctx.add_note(n.category, n.code, std::nullopt, fmt::format(fmt::runtime(n.text), n.count));
}

}  // namespace rovuvirod::scene::lib
