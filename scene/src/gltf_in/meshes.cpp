// Meshes: triangle and point primitives with their attributes, skin
// influences and morph targets; Gaussian-splat primitives; GPU instancing.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "gltf_in/internal.h"
#include "rovuvirod/scene/allocation.h"
#include "rovuvirod/scene/animation.h"
#include "scene/scan.h"

namespace rovuvirod::scene::gltf_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

// The size of the set arrays and the bound of the digit test in AttributeFields. That test reads a
// single digit, so a value above 10 would need a different parser as well as longer name tables.
constexpr std::uint64_t kMaxSets = 8;
// The attribute names of each set, so that a primitive's look-ups format nothing.
constexpr std::string_view kTexcoords[kMaxSets] = {"TEXCOORD_0", "TEXCOORD_1", "TEXCOORD_2", "TEXCOORD_3",
                                                   "TEXCOORD_4", "TEXCOORD_5", "TEXCOORD_6", "TEXCOORD_7"};
constexpr std::string_view kJoints[kMaxSets] = {"JOINTS_0", "JOINTS_1", "JOINTS_2", "JOINTS_3",
                                                "JOINTS_4", "JOINTS_5", "JOINTS_6", "JOINTS_7"};
constexpr std::string_view kWeights[kMaxSets] = {"WEIGHTS_0", "WEIGHTS_1", "WEIGHTS_2", "WEIGHTS_3",
                                                 "WEIGHTS_4", "WEIGHTS_5", "WEIGHTS_6", "WEIGHTS_7"};

// The accessors a primitive's attributes name, found in one walk over them
// rather than a look-up each; an absent one is null.
struct AttributeFields {
  // The pointers aim at kAbsent or into the document tree and are never null pointers, so callers
  // dereference them without a test. They hold only while the tree does.
  const Json* position = &kAbsent;
  const Json* normal = &kAbsent;
  const Json* tangent = &kAbsent;
  const Json* colour = &kAbsent;
  std::array<const Json*, kMaxSets> texcoords, joints, weights;

  explicit AttributeFields(const Json& attributes) {
    texcoords.fill(&kAbsent);
    joints.fill(&kAbsent);
    weights.fill(&kAbsent);
    // The set digit of `key` when it is `prefix` and one digit below kMaxSets.
    const auto set = [](std::string_view key, std::string_view prefix) -> std::optional<std::size_t> {
      // The exact length keeps out longer numbers: "TEXCOORD_3" gives 3, while "TEXCOORD_10" is
      // one character too long and "TEXCOORD_8" fails the digit bound below.
      if (key.size() != prefix.size() + 1 || !key.starts_with(prefix)) return std::nullopt;
      const char digit = key.back();
      if (digit < '0' || digit >= static_cast<char>('0' + kMaxSets)) return std::nullopt;
      return static_cast<std::size_t>(digit - '0');
    };
    // Attributes that are not an object have no items, so every field stays absent and the
    // primitive later fails for want of POSITION. Names that match nothing are passed over.
    for (const JsonMember& m : attributes.items()) {
      const std::string_view k = m.key();
      if (k == "POSITION")
        position = &m.value;
      else if (k == "NORMAL")
        normal = &m.value;
      else if (k == "TANGENT")
        tangent = &m.value;
      else if (k == "COLOR_0")
        colour = &m.value;
      else if (const auto n = set(k, "TEXCOORD_"))
        texcoords[*n] = &m.value;
      else if (const auto n = set(k, "JOINTS_"))
        joints[*n] = &m.value;
      else if (const auto n = set(k, "WEIGHTS_"))
        weights[*n] = &m.value;
    }
  }
};

// The list of the accessor that `value`, the member `key`, names; none when absent.
template <std::size_t N>
DecodeResult<std::optional<std::vector<std::array<float, N>>>> optional_attribute(GltfImport& import,
                                                                                  const Json& value,
                                                                                  std::string_view key,
                                                                                  std::string_view label) {
  // An absent attribute gives an empty optional and not an empty list, so callers can tell "not
  // given" from "given with no elements". `key` names the member that holds the index, `label` the
  // accessor being read.
  const auto index = ROVU_TRY(index_value(value, key));
  if (!index) return std::optional<std::vector<std::array<float, N>>>{};
  return std::optional(ROVU_TRY(read_vec_attribute<N>(import, *index, label)));
}

// COLOR_0 as RGBA: four components kept, three given alpha 1; no finiteness test.
DecodeResult<std::vector<Vec4f>> read_colours(GltfImport& import, std::uint64_t index) {
  // The plan gives the width before any values are read, which decides between filling the result
  // in place and going through a temporary list.
  const AccessorPlan plan = ROVU_TRY(plan_float_accessor(import, index));
  if (plan.width == 4) {
    std::vector<Vec4f> out;
    // Room is made before the resize so that running out of memory comes back as a failure. The
    // amount reported is in floats, four per vertex.
    if (!try_make_room(out, plan.count))
      return std::unexpected(memory_limit_failure("accessor", plan.count * 4));
    out.resize(plan.count);
    // Views the list of Vec4f as one flat run of floats, which relies on the four components lying
    // together without padding.
    ROVU_TRY(fill_float_accessor(import, plan, std::span<float>(out.front().data(), plan.count * 4)));
    return out;
  }
  // The narrower case reads the accessor afresh and widens it afterwards. Any width other than 3
  // is refused here, 4 having returned above.
  const FloatAccessor values = ROVU_TRY(read_float_accessor(import, index));
  if (values.width != 3) return std::unexpected(corrupt("COLOR_0 must be VEC3 or VEC4"));
  return colors_to_rgba(values);
}

// JOINTS_n and WEIGHTS_n sets merged into four influences per vertex.
DecodeStatus read_skin_influences(GltfImport& import, const AttributeFields& attributes, Primitive& p) {
  struct Set {
    UintAccessor joints;
    std::vector<Vec4f> weights;
  };
  std::vector<Set> sets;
  for (std::uint64_t n = 0; n < kMaxSets; ++n) {
    const auto joints = ROVU_TRY(index_value(*attributes.joints[n], kJoints[n]));
    const auto weights = ROVU_TRY(index_value(*attributes.weights[n], kWeights[n]));
    // Sets must run from 0 without a gap, and each needs both halves. With sets 0 and 2 present
    // only set 0 is used, and JOINTS_0 without WEIGHTS_0 means no skin at all.
    if (!joints || !weights) break;
    Set set;
    set.joints = ROVU_TRY(read_uint_accessor(import, *joints, "JOINTS"));
    set.weights = ROVU_TRY(read_vec_attribute<4>(import, *weights, "WEIGHTS"));
    if (set.joints.width != 4) return std::unexpected(corrupt("JOINTS must be VEC4"));
    sets.push_back(std::move(set));
  }
  if (sets.empty()) return {};
  const std::size_t v = p.vertex_count();
  // The loop below indexes every set without bounds checks, so all counts are settled here first.
  // Joints are a flat list, four per vertex, while weights have one entry per vertex.
  for (const Set& set : sets)
    if (set.joints.values.size() != 4 * v || set.weights.size() != v)
      return std::unexpected(corrupt("JOINTS/WEIGHTS count differs from POSITION"));
  std::vector<Joints4> joints;
  std::vector<Vec4f> weights;
  ROVU_TRY(try_reserve(joints, v, "joints"));
  ROVU_TRY(try_reserve(weights, v, "weights"));
  // One scratch list serves all vertices; its room is set aside for four influences per set, so
  // the loop does not allocate for it.
  std::vector<Influence> influences;
  influences.reserve(4 * sets.size());
  std::uint64_t crowded = 0;
  for (std::size_t i = 0; i < v; ++i) {
    influences.clear();
    for (const Set& set : sets)
      for (std::size_t c = 0; c < 4; ++c) {
        // Component c of vertex i lies at i * 4 + c: the second joint of vertex 2 is value 9.
        const std::uint32_t joint = set.joints.values[i * 4 + c];
        // Joints are stored in 16 bits, so 65535 is the last that fits. Without the test 65536
        // would turn into joint 0 in the cast. Whether the joint exists in a skin is not decided
        // here.
        if (joint > 65535) return std::unexpected(out_of_range("joint index"));
        influences.push_back({static_cast<std::uint16_t>(joint), set.weights[i][c]});
      }
    const FourInfluences kept = keep_four_influences(influences);
    joints.push_back(kept.joints);
    weights.push_back(kept.weights);
    // Counted per vertex but reported once per primitive, so that a dense mesh does not flood the
    // notes.
    crowded += kept.more_than_four ? 1 : 0;
  }
  p.joints = std::move(joints);
  p.weights = std::move(weights);
  if (crowded > 0)
    import.ctx.add_note(FeatureCategory::approximated, NoteCode::skin_influences, std::nullopt,
                        fmt::format("{} vertices had more than 4 influences; the 4 strongest kept", crowded));
  return {};
}

// Makes a points primitive's vertices follow its index list.
DecodeStatus expand_indexed_points(Primitive& p, std::span<const std::uint32_t> indices) {
  // Vertices are gathered in index order and may repeat: positions A, B, C with indices 2, 0, 2
  // become C, A, C. The caller has already checked that each index is below the vertex count, so
  // none is checked again.
  std::vector<Vec3f> positions;
  ROVU_TRY(try_reserve(positions, indices.size(), "POSITION"));
  for (std::uint32_t i : indices) positions.push_back(p.positions[i]);
  p.positions = std::move(positions);
  if (p.normals) {
    std::vector<Vec3f> normals;
    ROVU_TRY(try_reserve(normals, indices.size(), "NORMAL"));
    for (std::uint32_t i : indices) normals.push_back((*p.normals)[i]);
    p.normals = std::move(normals);
  }
  if (p.colours) {
    std::vector<Vec4f> colours;
    ROVU_TRY(try_reserve(colours, indices.size(), "COLOR_0"));
    for (std::uint32_t i : indices) colours.push_back((*p.colours)[i]);
    p.colours = std::move(colours);
  }
  // These are not rebuilt along the index list. Left alone they would still follow the old vertex
  // order and count, so they are cleared.
  p.uv_sets.clear();
  p.tangents.reset();
  p.joints.reset();
  p.weights.reset();
  p.morph_targets.clear();
  return {};
}

// Each of the three lists may be absent. Tangents have three components here against four in the
// base mesh, because a morph target moves the direction and leaves the handedness alone.
DecodeResult<MorphTarget> read_morph_target(GltfImport& import, const Json& target) {
  MorphTarget t;
  t.positions =
      ROVU_TRY(optional_attribute<3>(import, member(target, "POSITION"), "POSITION", "morph POSITION"));
  t.normals = ROVU_TRY(optional_attribute<3>(import, member(target, "NORMAL"), "NORMAL", "morph NORMAL"));
  t.tangents = ROVU_TRY(optional_attribute<3>(import, member(target, "TANGENT"), "TANGENT", "morph TANGENT"));
  return t;
}

// One triangle or points primitive.
DecodeResult<Primitive> read_primitive(GltfImport& import, const Json& object, std::uint64_t mode) {
  Primitive p;
  const AttributeFields attributes(member(object, "attributes"));
  const auto position = ROVU_TRY(index_value(*attributes.position, "POSITION"));
  if (!position) return std::unexpected(corrupt("primitive without POSITION"));
  // Read before all other attributes, since the vertex count used for skins and indices comes from
  // it.
  p.positions = ROVU_TRY(read_vec_attribute<3>(import, *position, "POSITION"));
  p.material = ROVU_TRY(index_member(object, "material"));
  p.normals = ROVU_TRY(optional_attribute<3>(import, *attributes.normal, "NORMAL", "NORMAL"));
  p.tangents = ROVU_TRY(optional_attribute<4>(import, *attributes.tangent, "TANGENT", "TANGENT"));
  // Stops at the first absent set, so uv_sets[n] is always TEXCOORD_n. With sets 0 and 2 in the
  // document only set 0 is kept; closing the gap would make texture references pick the wrong
  // coordinates.
  for (std::uint64_t n = 0; n < kMaxSets; ++n) {
    auto set = ROVU_TRY(optional_attribute<2>(import, *attributes.texcoords[n], kTexcoords[n], "TEXCOORD"));
    if (!set) break;
    p.uv_sets.push_back(std::move(*set));
  }
  if (const auto colour = ROVU_TRY(index_value(*attributes.colour, "COLOR_0")))
    p.colours = ROVU_TRY(read_colours(import, *colour));
  ROVU_TRY(read_skin_influences(import, attributes, p));

  const std::size_t v = p.vertex_count();
  const auto indices_index = ROVU_TRY(index_member(object, "indices"));
  std::vector<std::uint32_t> indices;
  if (indices_index) {
    UintAccessor read = ROVU_TRY(read_uint_accessor(import, *indices_index, "indices"));
    if (read.width != 1) return std::unexpected(corrupt("indices must be SCALAR"));
    indices = std::move(read.values);
    // The one range check on indices. The points expansion relies on it to look vertices up
    // unchecked, and strips and fans only rearrange the values it has passed.
    if (!all_below(indices, v)) return std::unexpected(corrupt("index past the vertex count"));
  } else if (mode != 0) {
    // Without indices the vertices are taken in order. Plain triangles drop an incomplete last
    // one, so 8 vertices give 6 indices; strips and fans use every vertex. Points need no list and
    // skip this branch.
    const std::size_t n = mode == 4 ? v / 3 * 3 : v;
    ROVU_TRY(try_reserve(indices, n, "indices"));
    for (std::size_t i = 0; i < n; ++i) indices.push_back(static_cast<std::uint32_t>(i));
  }

  // read_mesh lets through only the modes 0, 4, 5 and 6, which is why the default case can stand
  // for 6.
  switch (mode) {
    case 0:
      p.points = true;
      // Only indexed points are rewritten. Points without indices keep all their attributes and go
      // on to read their morph targets below.
      if (indices_index) {
        ROVU_TRY(expand_indexed_points(p, indices));
        return p;  // keeps no morph targets
      }
      break;
    case 4:
      p.indices = std::move(indices);
      break;
    case 5:
      p.indices = ROVU_TRY(strip_to_triangles(indices));
      break;
    default:  // 6
      p.indices = ROVU_TRY(fan_to_triangles(indices));
      break;
  }
  // Strips and fans produce whole triangles, so this can fail only for a mode 4 primitive with its
  // own index list. Such a list is refused, not trimmed as vertices without indices are.
  if (!p.points && p.indices.size() % 3 != 0)
    return std::unexpected(corrupt("triangle index count is not a multiple of 3"));

  const auto targets = ROVU_TRY(array_member(object, "targets"));
  ROVU_TRY(try_reserve(p.morph_targets, targets.size(), "targets"));
  for (const Json& target : targets) p.morph_targets.push_back(ROVU_TRY(read_morph_target(import, target)));
  return p;
}

}  // namespace

// Every vertex from the third on closes a triangle with the two before it, and every second
// triangle has its first two corners swapped to keep the winding. The strip 0, 1, 2, 3 gives (0,
// 1, 2) and (2, 1, 3).
DecodeResult<std::vector<std::uint32_t>> strip_to_triangles(std::span<const std::uint32_t> s) {
  std::vector<std::uint32_t> out;
  // Also guards the unsigned subtraction in the next line. A strip too short for a triangle gives
  // an empty list and no error.
  if (s.size() < 3) return out;
  ROVU_TRY(try_reserve(out, 3 * (s.size() - 2), "indices"));
  for (std::size_t k = 0; k + 2 < s.size(); ++k) {
    // The parity comes from the position in the strip and not from the number of triangles
    // written, so the winding stays right after skipped ones.
    const std::uint32_t a = k % 2 == 0 ? s[k] : s[k + 1];
    const std::uint32_t b = k % 2 == 0 ? s[k + 1] : s[k];
    const std::uint32_t c = s[k + 2];
    // Strips repeat a vertex to join separate pieces. In 0, 1, 2, 2, 3 the triangles at positions
    // 1 and 2 each hold vertex 2 twice and are dropped; the room reserved above is thus an upper
    // limit.
    if (a == b || b == c || a == c) continue;
    out.insert(out.end(), {a, b, c});
  }
  return out;
}

DecodeResult<std::vector<std::uint32_t>> fan_to_triangles(std::span<const std::uint32_t> s) {
  std::vector<std::uint32_t> out;
  if (s.size() < 3) return out;
  ROVU_TRY(try_reserve(out, 3 * (s.size() - 2), "indices"));
  // The shared first vertex is written last: the fan 0, 1, 2, 3 gives (1, 2, 0) and (2, 3, 0),
  // which wind the same way as (0, 1, 2) and (0, 2, 3). Unlike the strip, triangles with repeated
  // vertices are kept.
  for (std::size_t j = 2; j < s.size(); ++j) out.insert(out.end(), {s[j - 1], s[j], s[0]});
  return out;
}

// Returns the drawable primitives and, apart from them, at most one splat cloud. Primitives that
// are skipped or become the cloud leave no entry, so a position in mesh.primitives need not match
// the one in the document.
DecodeResult<MeshRead> read_mesh(GltfImport& import, const Json& object) {
  MeshRead read;
  Mesh& mesh = read.mesh;
  mesh.name = read_name(object);
  const auto weights = ROVU_TRY(array_member(object, "weights"));
  ROVU_TRY(try_reserve(mesh.weights, weights.size(), "weights"));
  // A weight that is not a number becomes 0 instead of being skipped, so that the weights after it
  // stay with their own morph targets.
  for (const Json& w : weights)
    mesh.weights.push_back(w.is_number() ? static_cast<float>(w.get<double>()) : 0.0f);
  if (const Json& extras = member(object, "extras"); extras.is_object()) {
    const auto names = ROVU_TRY(array_member(extras, "targetNames"));
    // Names that are not strings are left out, which shifts the later ones. The count then falls
    // short, and the comparison at the end discards the whole list unless it happens to equal the
    // target count.
    for (const Json& name : names)
      if (name.is_string()) mesh.target_names.push_back(job::cap_text(name.string()));
  }
  const auto primitives = ROVU_TRY(array_member(object, "primitives"));
  for (const Json& primitive : primitives) {
    const Json& extensions = member(primitive, "extensions");
    if (member(extensions, "KHR_draco_mesh_compression").is_object())
      return std::unexpected(declined(RefusalReason::unsupported_compression,
                                      "a Draco primitive was not decoded before conversion"));
    // An absent mode means 4, plain triangles.
    const std::uint64_t mode = ROVU_TRY(uint_field(primitive, "mode", 4));
    // Tested before the mode filters, so a splat primitive with a line mode is an error and not a
    // skipped line. The flag passed on is taken before the assignment and tells whether an earlier
    // primitive already gave a cloud.
    if (member(extensions, "KHR_gaussian_splatting").is_object()) {
      read.cloud = ROVU_TRY(read_splat_primitive(import, primitive, mode, read.cloud.has_value()));
      continue;
    }
    // Lines are noted and passed over; the other primitives of the mesh are still read.
    if (mode >= 1 && mode <= 3) {
      import.ctx.add_note(job::FeatureCategory::unsupported, job::NoteCode::line_primitive, mesh.name,
                          "lines are not drawn");
      continue;
    }
    if (mode >= 7) return std::unexpected(corrupt(fmt::format("primitive mode {}", mode)));
    mesh.primitives.push_back(ROVU_TRY(read_primitive(import, primitive, mode)));
  }
  // The first primitive kept speaks for the whole mesh. Its target count supplies zero weights
  // when the document gives none, and decides whether the target names can be matched.
  const std::size_t targets = mesh.primitives.empty() ? 0 : mesh.primitives.front().morph_targets.size();
  if (mesh.weights.empty() && targets > 0) mesh.weights.assign(targets, 0.0f);
  if (mesh.target_names.size() != targets) mesh.target_names.clear();
  return read;
}

DecodeResult<SplatCloud> read_splat_primitive(GltfImport& import, const Json& primitive, std::uint64_t mode,
                                              bool mesh_has_cloud) {
  if (mode != 0) return std::unexpected(corrupt("KHR_gaussian_splatting primitive is not POINTS"));
  if (mesh_has_cloud) return std::unexpected(corrupt("a mesh holds two KHR_gaussian_splatting primitives"));
  const Json& attributes = member(primitive, "attributes");
  // For the attributes a cloud cannot do without: it adds the extension's prefix to the name and
  // turns absence into an error, where index_member alone would give none.
  const auto splat_index = [&](std::string_view name) -> DecodeResult<std::uint64_t> {
    const std::string key = fmt::format("KHR_gaussian_splatting:{}", name);
    const auto index = ROVU_TRY(index_member(attributes, key));
    if (!index) return std::unexpected(corrupt(fmt::format("KHR_gaussian_splatting without {}", name)));
    return *index;
  };

  SplatCloud cloud;
  const auto position = ROVU_TRY(index_member(attributes, "POSITION"));
  if (!position) return std::unexpected(corrupt("KHR_gaussian_splatting without POSITION"));
  cloud.positions = ROVU_TRY(read_vec_attribute<3>(import, *position, "POSITION"));
  const std::size_t n = cloud.positions.size();

  cloud.rotations = ROVU_TRY(read_vec_attribute<4>(import, ROVU_TRY(splat_index("ROTATION")), "ROTATION"));
  // Rotations are brought to unit length here, so {0, 0, 3, 4} becomes {0, 0, 0.6, 0.8}. The sum
  // of squares is taken in float first, and the slower double path is used only when that
  // overflows.
  for (Vec4f& q : cloud.rotations) {
    const float s = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    if (s > 0 && std::isfinite(s)) {
      const float length = std::sqrt(s);
      for (float& c : q) c /= length;
    } else if (s > 0) {
      // Components so large that their squares overflow: the length in double.
      const double length =
          std::sqrt(double{q[0]} * q[0] + double{q[1]} * q[1] + double{q[2]} * q[2] + double{q[3]} * q[3]);
      // Dividing in double keeps large components usable: 1e20 squared is beyond a float but well
      // within a double. In float the length would be infinite and every finite component would
      // become 0.
      for (float& c : q) c = static_cast<float>(c / length);
    } else {
      // A zero quaternion has no direction to normalise, so it becomes the identity, the last
      // component being the scalar part. A NaN sum fails both tests above and ends here too.
      q = {0, 0, 0, 1};
    }
  }
  cloud.scales = ROVU_TRY(read_vec_attribute<3>(import, ROVU_TRY(splat_index("SCALE")), "SCALE"));

  const FloatAccessor opacity = ROVU_TRY(read_float_accessor(import, ROVU_TRY(splat_index("OPACITY"))));
  if (opacity.width != 1)
    return std::unexpected(
        corrupt(fmt::format("OPACITY accessor has {} components, needs 1", opacity.width)));
  // Has to come before the clamp, which would let a NaN through unchanged and turn an infinity
  // into an ordinary 0 or 1.
  for (float v : opacity.values)
    if (!std::isfinite(v)) return std::unexpected(corrupt("OPACITY has a non-finite value"));
  cloud.opacities = opacity.values;
  // Finite values outside the range are accepted and limited: 1.2 becomes 1 and -0.1 becomes 0.
  for (float& v : cloud.opacities) v = std::clamp(v, 0.0f, 1.0f);

  // Degree l has 2l + 1 coefficients, so the list can end up with 1, 4, 9 or 16 entries. Reading
  // stops at the first incomplete degree, and higher ones are not looked at.
  for (std::uint32_t l = 0; l <= 3; ++l) {
    // Collected apart from cloud.sh until the degree is complete. If degree 1 lacks its last
    // coefficient, the two already read are thrown away and only degree 0 remains.
    std::vector<std::vector<Vec3f>> degree;
    bool complete = true;
    for (std::uint32_t m = 0; m <= 2 * l; ++m) {
      const auto index = ROVU_TRY(
          index_member(attributes, fmt::format("KHR_gaussian_splatting:SH_DEGREE_{}_COEF_{}", l, m)));
      if (!index) {
        complete = false;
        break;
      }
      degree.push_back(ROVU_TRY(read_vec_attribute<3>(import, *index, "SH")));
    }
    if (!complete) break;
    // Appending whole degrees in order puts coefficient m of degree l at l * l + m: degree 2,
    // coefficient 3 is entry 7.
    for (auto& list : degree) cloud.sh.push_back(std::move(list));
  }
  if (cloud.sh.empty()) return std::unexpected(corrupt("KHR_gaussian_splatting without SH_DEGREE_0_COEF_0"));
  // Every list must have one entry per position, including each coefficient list, so later code
  // can use one splat index for all of them.
  bool counts_agree = cloud.rotations.size() == n && cloud.scales.size() == n && cloud.opacities.size() == n;
  for (const auto& list : cloud.sh) counts_agree = counts_agree && list.size() == n;
  if (!counts_agree) return std::unexpected(corrupt("KHR_gaussian_splatting attribute counts differ"));

  const Json& colour_space =
      member(member(member(primitive, "extensions"), "KHR_gaussian_splatting"), "colorSpace");
  // An absent or non-string colorSpace leaves the default of SplatCloud. An unknown name is
  // declined as unsupported and not called corrupt, since the document may be valid.
  if (colour_space.is_string()) {
    const std::string_view text = colour_space.string();
    if (text != "srgb_rec709_display" && text != "lin_rec709_display")
      return std::unexpected(declined(RefusalReason::unsupported_version,
                                      "KHR_gaussian_splatting colorSpace " + common::debug_quoted(text)));
    cloud.colour_space = text;
  }
  if (const Json& antialiased = member(member(primitive, "extras"), "antialiased"); antialiased.is_boolean())
    cloud.antialiased = antialiased.get<bool>();
  return cloud;
}

// Each instance gets a translation, a rotation and a scale, even if the extension gives only one
// of them; `node_name` serves only the note on custom attributes.
DecodeResult<Instances> read_gpu_instancing(GltfImport& import, const Json& extension,
                                            std::optional<std::string_view> node_name) {
  const Json& attributes = member(extension, "attributes");
  auto translations = ROVU_TRY(optional_attribute<3>(import, member(attributes, "TRANSLATION"), "TRANSLATION",
                                                     "instance TRANSLATION"));
  auto rotations = ROVU_TRY(
      optional_attribute<4>(import, member(attributes, "ROTATION"), "ROTATION", "instance ROTATION"));
  auto scales =
      ROVU_TRY(optional_attribute<3>(import, member(attributes, "SCALE"), "SCALE", "instance SCALE"));
  if (!translations && !rotations && !scales)
    return std::unexpected(corrupt("EXT_mesh_gpu_instancing without attributes"));
  // The longest given list sets the instance count. It is taken before the lists are moved into
  // the result, since their sizes say nothing afterwards.
  std::size_t n = 0;
  if (translations) n = std::max(n, translations->size());
  if (rotations) n = std::max(n, rotations->size());
  if (scales) n = std::max(n, scales->size());
  if (attributes.is_object())
    for (const JsonMember& m : attributes.items())
      if (m.key().starts_with('_')) {
        import.ctx.add_note(job::FeatureCategory::unsupported, job::NoteCode::instance_custom_attribute,
                            node_name, std::nullopt);
        // One note covers all custom attributes of the node, however many there are.
        break;
      }
  Instances out;
  if (rotations)
    for (Vec4f& q : *rotations) {
      // The squares are summed in double from the start, so large float components need no
      // separate path as they do for splats. A zero or non-finite length gives the identity
      // rotation.
      const double length =
          std::sqrt(double{q[0]} * q[0] + double{q[1]} * q[1] + double{q[2]} * q[2] + double{q[3]} * q[3]);
      if (std::isfinite(length) && length > 0)
        for (float& c : q) c = static_cast<float>(c / length);
      else
        q = {0, 0, 0, 1};
    }
  // A missing list is filled with values that change nothing: no shift, the identity rotation,
  // scale 1. With 10 translations alone, all three lists have 10 entries.
  if (translations)
    out.translations = std::move(*translations);
  else
    out.translations = ROVU_TRY(try_filled<Vec3f>(n, {0, 0, 0}, "instance TRANSLATION"));
  if (rotations)
    out.rotations = std::move(*rotations);
  else
    out.rotations = ROVU_TRY(try_filled<Vec4f>(n, {0, 0, 0, 1}, "instance ROTATION"));
  if (scales)
    out.scales = std::move(*scales);
  else
    out.scales = ROVU_TRY(try_filled<Vec3f>(n, {1, 1, 1}, "instance SCALE"));
  // Filled lists have n entries by construction, so this fails only when given lists disagree: 10
  // translations with 8 rotations make n 10, and the rotations fall short. Shorter lists are not
  // padded.
  if (out.translations.size() != n || out.rotations.size() != n || out.scales.size() != n)
    return std::unexpected(corrupt("EXT_mesh_gpu_instancing attribute counts differ"));
  return out;
}

}  // namespace rovuvirod::scene::gltf_in
