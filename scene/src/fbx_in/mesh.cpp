// Mesh conversion with its skin weights and blend shapes: one primitive per
// material part, corners triangulated and welded on their attribute indices.
//
// The weld runs first and only records, per output vertex, the mesh index
// that made it; every attribute list is then filled in one pass of its own
// at its final length, so nothing regrows and no list is touched twice.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "fbx_in/fbx_in.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/allocation.h"
#include "rovuvirod/scene/animation.h"

namespace rovuvirod::scene::fbx_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

// One marker serves three uses: an empty slot in the weld map, an attribute the mesh lacks in a
// weld key, and a mesh index that has no vertex yet.
constexpr std::uint32_t kAbsent = 0xFFFFFFFF;
constexpr std::size_t kMaxUvSets = 4;
constexpr std::uint64_t kVertexLimit = std::uint64_t{1} << 32;

// The shape is null when the channel names no usable one. Such a target is still kept and filled
// with zero offsets, so that targets, names, weights and channel ids stay in step.
struct BlendTarget {
  const fbx::BlendChannel* channel = nullptr;
  const fbx::BlendShape* shape = nullptr;
};

// The corner attributes that decide whether two corners are one vertex.
struct WeldInputs {
  std::span<const std::uint32_t> points;  // control point per mesh index
  const fbx::VertexAttrib<fbx::Vec3>* normal = nullptr;
  const fbx::VertexAttrib<fbx::Vec4>* colour = nullptr;
  // Filled from the front without gaps; the remaining entries are null and read as kAbsent in the
  // key.
  std::array<const fbx::VertexAttrib<fbx::Vec2>*, kMaxUvSets> uvs{};
};

using WeldKey = std::array<std::uint32_t, 3 + kMaxUvSets>;

// The key holds attribute indices, not values. A control point used with three different normal
// indices gives three vertices, and two equal normals stored under different indices also stay
// apart.
WeldKey weld_key(const WeldInputs& in, std::uint32_t ix) {
  WeldKey key;
  key[0] = in.points[ix];
  key[1] = in.normal ? in.normal->indices[ix] : kAbsent;
  key[2] = in.colour ? in.colour->indices[ix] : kAbsent;
  for (std::size_t k = 0; k < kMaxUvSets; ++k) key[3 + k] = in.uvs[k] ? in.uvs[k]->indices[ix] : kAbsent;
  return key;
}

// Whether mesh index `ix` has `key`; reads only as far as the first
// difference, which for a probe past another vertex is almost always the
// control point.
bool has_key(const WeldInputs& in, std::uint32_t ix, const WeldKey& key) {
  // The tests must mirror the layout that weld_key builds; an attribute added to one and not the
  // other would merge corners that differ or split ones that match.
  if (in.points[ix] != key[0]) return false;
  if ((in.normal ? in.normal->indices[ix] : kAbsent) != key[1]) return false;
  if ((in.colour ? in.colour->indices[ix] : kAbsent) != key[2]) return false;
  for (std::size_t k = 0; k < kMaxUvSets; ++k)
    if ((in.uvs[k] ? in.uvs[k]->indices[ix] : kAbsent) != key[3 + k]) return false;
  return true;
}

// Whether an attribute has its own value for every mesh index (indices
// 0, 1, 2, ...): then no two mesh indices share a weld key.
template <class T>
bool one_value_per_index(const fbx::VertexAttrib<T>* a) {
  if (a == nullptr) return false;
  // Indices 0, 1, 2 pass, while 0, 1, 1 fail because the last two corners could share a vertex.
  for (std::size_t i = 0; i < a->indices.size(); ++i)
    if (a->indices[i] != i) return false;
  return true;
}

std::uint64_t hash_key(const WeldKey& key) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  for (std::uint32_t v : key) {
    h ^= v;
    h *= 0xFF51AFD7ED558CCDull;
    // The table takes its slot from the low bits, and multiplication only carries changes upward.
    // Folding the high half down lets every input bit reach the slot number.
    h ^= h >> 32;
  }
  return h;
}

// Output vertex ids keyed by the weld key of the mesh index that made them;
// open addressing over ids, the keys recomputed from `makers`.
class WeldMap {
 public:
  static DecodeResult<WeldMap> create(std::uint64_t expected, std::string name) {
    WeldMap map;
    map.name_ = std::move(name);
    // The slot count stays a power of two because probing wraps with a mask. A part of 300 corners
    // asks for 600 slots and gets 1024; the cap below stops the starting size at 2^20.
    std::uint64_t slots = 64;
    while (slots < expected * 2 && slots < (std::uint64_t{1} << 40)) slots *= 2;
    // Start small for large parts: most meshes weld well below their
    // corner count, and the table doubles as it fills.
    slots = std::min<std::uint64_t>(slots, std::uint64_t{1} << 20);
    map.slots_ = ROVU_TRY(try_filled<std::uint32_t>(slots, kAbsent, map.name_));
    return map;
  }

  // The vertex of `key`, or kAbsent with the slot where it goes.
  std::uint32_t find(const WeldInputs& in, std::span<const std::uint32_t> makers, const WeldKey& key,
                     std::size_t& slot) const {
    const std::size_t mask = slots_.size() - 1;
    // Probing steps one slot at a time and ends at a match or an empty slot. It must end, because
    // insert keeps at least half of the table empty.
    for (slot = hash_key(key) & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t v = slots_[slot];
      if (v == kAbsent || has_key(in, makers[v], key)) return v;
    }
  }

  // The slot must come from a find for the same key with no insert in between, as growing moves
  // entries. The vertex must already be in makers, since growing rebuilds its key from there.
  DecodeStatus insert(const WeldInputs& in, std::span<const std::uint32_t> makers, std::size_t slot,
                      std::uint32_t vertex) {
    slots_[slot] = vertex;
    // The table doubles once it is more than half full: with 64 slots the 32nd vertex still fits
    // and the 33rd moves everything to 128.
    if (++size_ * 2 <= slots_.size()) return {};
    std::vector<std::uint32_t> grown = ROVU_TRY(try_filled<std::uint32_t>(slots_.size() * 2, kAbsent, name_));
    const std::size_t mask = grown.size() - 1;
    for (std::uint32_t v : slots_) {
      if (v == kAbsent) continue;
      // The stored vertices all have different keys, so the move needs only the first empty slot
      // and no key comparison.
      std::size_t s = hash_key(weld_key(in, makers[v])) & mask;
      while (grown[s] != kAbsent) s = (s + 1) & mask;
      grown[s] = v;
    }
    slots_ = std::move(grown);
    return {};
  }

 private:
  std::vector<std::uint32_t> slots_;
  std::size_t size_ = 0;
  std::string name_;  // in the refusal of a table the ceiling cannot hold
};

template <class T>
T value_at(const fbx::VertexAttrib<T>& a, std::uint32_t ix) {
  return a.values[a.indices[ix]];
}

Vec3f narrow(const fbx::Vec3& v) {
  return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
}

bool finite(const Vec3f& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// The shape a channel draws: its full-weight shape, else the keyframe of the
// largest target weight (IEEE total order, the later one on a tie).
const fbx::BlendShape* channel_shape(const fbx::Scene& in, const fbx::BlendChannel& c) {
  std::uint32_t shape = c.target_shape;
  if (shape == fbx::kNone && !c.keyframes.empty()) {
    // Starting at 0 and replacing on greater or equal makes the last of equal weights win: 50,
    // 100, 100 picks the third. The total order also ranks NaN, so the choice is the same on each
    // run.
    std::size_t best = 0;
    for (std::size_t k = 1; k < c.keyframes.size(); ++k) {
      const double a = c.keyframes[k].target_weight, b = c.keyframes[best].target_weight;
      if (std::strong_order(a, b) >= 0) best = k;
    }
    shape = c.keyframes[best].shape;
  }
  // An index past the shape list gives null, which fill_targets turns into zero offsets.
  return shape < in.blend_shapes.size() ? &in.blend_shapes[shape] : nullptr;
}

// The first cluster whose bone has no ancestor among the clusters' bones:
// where a vertex without influences is bound.
std::uint16_t root_cluster(const fbx::Scene& in, const fbx::SkinDeformer& skin) {
  // Marking the bones first makes each ancestor test below a single lookup by node.
  std::vector<std::uint8_t> is_bone(in.nodes.size(), 0);
  for (std::uint32_t c : skin.clusters)
    if (c < in.skin_clusters.size() && in.skin_clusters[c].bone_node < in.nodes.size())
      is_bone[in.skin_clusters[c].bone_node] = 1;
  // The result is a 16-bit joint number, so clusters from 65536 on are not considered.
  for (std::size_t k = 0; k < skin.clusters.size() && k < 65536; ++k) {
    const std::uint32_t c = skin.clusters[k];
    if (c >= in.skin_clusters.size()) continue;
    const std::uint32_t bone = in.skin_clusters[c].bone_node;
    if (bone >= in.nodes.size()) continue;
    bool rooted = true;
    std::uint32_t p = in.nodes[bone].parent;
    // The step count bounds the climb at the number of nodes, which stops it even if the parent
    // links form a loop.
    for (std::size_t steps = 0; steps < in.nodes.size() && p < in.nodes.size(); ++steps) {
      if (is_bone[p]) {
        rooted = false;
        break;
      }
      p = in.nodes[p].parent;
    }
    if (rooted) return static_cast<std::uint16_t>(k);
  }
  // With no usable cluster, or none free of a bone above it, the first joint stands in.
  return 0;
}

// What the parts of one mesh share while they are converted. It borrows the scene, the mesh, the
// targets and the index table, so convert_mesh must keep these alive and unmoved until its loop
// over the parts is done.
struct MeshInputs {
  const fbx::Scene& scene;
  const fbx::Mesh& mesh;
  WeldInputs weld;
  // The number of leading entries of weld.uvs that are set, which is also the number of UV sets
  // written.
  std::size_t uv_count = 0;
  const fbx::SkinDeformer* skin = nullptr;
  std::uint16_t root = 0;
  std::span<const BlendTarget> targets;
  // Subtracted from positions only. Blend shape offsets are differences between points, so moving
  // the origin does not change them.
  Vec3d offset{0, 0, 0};
  // "FBX" or "OBJ": the details of refusals name the source's format, which
  // this one loader reads both of.
  std::string_view format = "FBX";
  // When some attribute has a value per mesh index, the weld key is the
  // mesh index itself: the vertex of each mesh index, kAbsent where none is
  // made yet, replaces the weld map (and is cleared after each part).
  std::vector<std::uint32_t>* per_index = nullptr;
};

// Summed over all parts so that convert_mesh writes one note for the mesh. Influences are counted
// per output vertex, so a control point split in two counts twice.
struct PartTallies {
  std::uint64_t many_influences = 0;  // vertices that had more than four
  std::uint64_t non_finite = 0;       // triangles dropped
};

// "{format} {what}", the name of a list or a part in a detail.
std::string named(std::string_view format, std::string_view what) {
  return fmt::format("{} {}", format, what);
}

DecodeFailure corrupt_out_of_range(std::string_view what) {
  return DecodeFailure::corrupt(fmt::format("{} out of range", what));
}

DecodeStatus fill_skin(const MeshInputs& in, std::span<const std::uint32_t> makers, Primitive& p,
                       PartTallies& tallies) {
  const std::size_t v = makers.size();
  std::vector<Joints4> joints;
  std::vector<Vec4f> weights;
  ROVU_TRY(try_reserve(joints, v, named(in.format, "joints")));
  ROVU_TRY(try_reserve(weights, v, named(in.format, "weights")));
  const fbx::SkinDeformer& skin = *in.skin;
  std::vector<Influence> influences;
  for (std::uint32_t ix : makers) {
    influences.clear();
    const std::uint32_t point = in.weld.points[ix];
    // Skin records belong to control points, so vertices split from one point get the same joints
    // and weights. A point past the end of the records simply has no influences.
    if (point < skin.vertices.size()) {
      const fbx::SkinVertex& record = skin.vertices[point];
      // The sum is made in 64 bits so that it cannot wrap, then cut to the weight list so that a
      // record running past its end reads only what exists.
      const std::uint64_t end = std::min<std::uint64_t>(
          std::uint64_t{record.weight_begin} + record.num_weights, skin.weights.size());
      for (std::uint64_t w = record.weight_begin; w < end; ++w) {
        const fbx::SkinWeight& sw = skin.weights[w];
        // Joints are stored in 16 bits; a larger cluster number would be cut to another valid
        // joint and bind the vertex to the wrong bone, so it fails as corrupt instead.
        if (sw.cluster_index > 65535) return std::unexpected(corrupt_out_of_range("skin cluster"));
        influences.push_back({static_cast<std::uint16_t>(sw.cluster_index), static_cast<float>(sw.weight)});
      }
    }
    FourInfluences four = keep_four_influences(influences);
    // A vertex without influences is bound to the root cluster's joint, so it follows the top of
    // the skeleton and not whichever bone happens to be first.
    if (influences.empty()) four.joints = {in.root, 0, 0, 0};
    tallies.many_influences += four.more_than_four ? 1 : 0;
    joints.push_back(four.joints);
    weights.push_back(four.weights);
  }
  p.joints = std::move(joints);
  p.weights = std::move(weights);
  return {};
}

DecodeStatus fill_targets(const MeshInputs& in, std::span<const std::uint32_t> makers, Primitive& p) {
  const std::size_t v = makers.size();
  ROVU_TRY(try_reserve(p.morph_targets, in.targets.size(), named(in.format, "morph targets")));
  for (const BlendTarget& t : in.targets) {
    std::vector<Vec3f> positions, normals;
    ROVU_TRY(try_reserve(positions, v, named(in.format, "morph targets")));
    ROVU_TRY(try_reserve(normals, v, named(in.format, "morph targets")));
    bool any_normal = false;
    for (std::uint32_t ix : makers) {
      Vec3f dp{0, 0, 0}, dn{0, 0, 0};
      if (t.shape != nullptr) {
        // The lookup goes by control point, so vertices that were split for their normals or UVs
        // move together and no crack opens between them.
        const std::uint32_t k = fbx::get_blend_shape_offset_index(*t.shape, in.weld.points[ix]);
        if (k != fbx::kNone && k < t.shape->position_offsets.size())
          dp = narrow(t.shape->position_offsets[k]);
        if (k != fbx::kNone && k < t.shape->normal_offsets.size()) dn = narrow(t.shape->normal_offsets[k]);
      }
      // -0.0 == 0 too: a list of signed zeros moves nothing.
      any_normal = any_normal || dn[0] != 0 || dn[1] != 0 || dn[2] != 0;
      positions.push_back(dp);
      normals.push_back(dn);
    }
    MorphTarget target;
    target.positions = std::move(positions);
    // Normals are stored only if some vertex has a non-zero one; otherwise the list is dropped and
    // the target moves positions alone.
    if (any_normal) target.normals = std::move(normals);
    p.morph_targets.push_back(std::move(target));
  }
  return {};
}

// Every attribute of the welded vertices, in maker order.
DecodeStatus fill_attributes(const MeshInputs& in, std::span<const std::uint32_t> makers, Primitive& p,
                             PartTallies& tallies) {
  const std::size_t v = makers.size();
  const fbx::Mesh& mesh = in.mesh;
  if (mesh.vertex_normal.exists) {
    std::vector<Vec3f> normals;
    ROVU_TRY(try_reserve(normals, v, named(in.format, "normals")));
    for (std::uint32_t ix : makers) normals.push_back(narrow(value_at(mesh.vertex_normal, ix)));
    p.normals = std::move(normals);
  }
  ROVU_TRY(try_reserve(p.uv_sets, in.uv_count, named(in.format, "UV sets")));
  for (std::size_t k = 0; k < in.uv_count; ++k) {
    std::vector<Vec2f> uvs;
    ROVU_TRY(try_reserve(uvs, v, named(in.format, "UVs")));
    for (std::uint32_t ix : makers) {
      const fbx::Vec2 uv = value_at(*in.weld.uvs[k], ix);
      // The vertical coordinate is turned over because the source counts it from the bottom and
      // the output from the top: 0.25 becomes 0.75.
      uvs.push_back({static_cast<float>(uv.x), 1.0f - static_cast<float>(uv.y)});
    }
    p.uv_sets.push_back(std::move(uvs));
  }
  if (mesh.vertex_color.exists) {
    std::vector<Vec4f> colours;
    ROVU_TRY(try_reserve(colours, v, named(in.format, "colours")));
    for (std::uint32_t ix : makers) {
      const fbx::Vec4 c = value_at(mesh.vertex_color, ix);
      colours.push_back({static_cast<float>(c.x), static_cast<float>(c.y), static_cast<float>(c.z),
                         static_cast<float>(c.w)});
    }
    p.colours = std::move(colours);
  }
  if (in.skin != nullptr) ROVU_TRY(fill_skin(in, makers, p, tallies));
  // This runs even without blend shapes, when the target list is empty and nothing is added.
  return fill_targets(in, makers, p);
}

// Turns one material part into one primitive. The corners buffer is scratch space reused between
// faces and parts, which convert_mesh sizes for the largest face. Throughout, makers and the
// positions grow together, so makers[v] is the mesh index whose corner gave position v.
DecodeResult<Primitive> convert_part(const MeshInputs& in, const fbx::MeshPart& part,
                                     std::span<const std::uint32_t> materials,
                                     std::vector<std::uint32_t>& corners, PartTallies& tallies) {
  const fbx::Mesh& mesh = in.mesh;
  // Three corners for each triangle is the most vertices and indices the part can need, so
  // reserving this once covers the case where nothing welds.
  const std::uint64_t n = std::uint64_t{part.num_triangles} * 3;
  Primitive p;
  ROVU_TRY(try_reserve(p.positions, n, named(in.format, "positions")));
  ROVU_TRY(try_reserve(p.indices, n, named(in.format, "indices")));
  std::vector<std::uint32_t> makers;  // the mesh index that made each vertex
  ROVU_TRY(try_reserve(makers, n, named(in.format, "positions")));
  // The weld map is released before the attribute lists are made.
  std::optional<WeldMap> weld;
  // The map is built only when the per-index table is not in use; the corner loop below makes the
  // same choice, so weld is never read while empty.
  if (in.per_index == nullptr) weld = ROVU_TRY(WeldMap::create(n, named(in.format, "weld map")));
  // Ear clipping costs up to a face's corner count squared: what the part's
  // faces may spend together is linear in its corners.
  std::uint64_t point_tests = std::max(kClipTestFloor, kClipTestsPerCorner * n);

  for (std::uint32_t f : part.face_indices) {
    if (f >= mesh.faces.size()) return std::unexpected(corrupt_out_of_range(named(in.format, "face")));
    // Faces marked as holes are skipped without a note, and the hole list may be shorter than the
    // face list.
    if (f < mesh.face_hole.size() && mesh.face_hole[f] != 0) continue;
    // The test budget is passed by address and so is shared by all faces of the part; what one
    // face spends is gone for the next.
    const std::uint32_t triangles = fbx::triangulate_face(corners, mesh, mesh.faces[f], &point_tests);
    for (std::uint32_t t = 0; t < triangles; ++t) {
      const std::uint32_t* tri = corners.data() + 3 * t;
      std::array<Vec3f, 3> at;
      for (int c = 0; c < 3; ++c) {
        // The offset is taken off in double precision before narrowing. At 10,000,000.25 a float
        // would lose the fraction, while the difference from a nearby centre keeps it.
        const fbx::Vec3 q = value_at(mesh.vertex_position, tri[c]);
        at[c] = {static_cast<float>(q.x - in.offset[0]), static_cast<float>(q.y - in.offset[1]),
                 static_cast<float>(q.z - in.offset[2])};
      }
      // The test is on the narrowed values, so a double too large for a float is caught as well.
      // It comes before the corners are added, so a dropped triangle leaves no unused vertices
      // behind.
      if (!finite(at[0]) || !finite(at[1]) || !finite(at[2])) {
        ++tallies.non_finite;
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t ix = tri[c];
        if (in.per_index != nullptr) {
          // A reference into the table, so the assignment below also records the vertex for later
          // corners with the same mesh index.
          std::uint32_t& vertex = (*in.per_index)[ix];
          if (vertex == kAbsent) {
            if (makers.size() >= kVertexLimit)
              return std::unexpected(DecodeFailure::declined(RefusalReason::oversized,
                                                             named(in.format, "part over 2^32 vertices")));
            // The id is taken before the push, which makes it the position the new entry will have
            // in makers.
            vertex = static_cast<std::uint32_t>(makers.size());
            makers.push_back(ix);
            p.positions.push_back(at[c]);
          }
          p.indices.push_back(vertex);
          continue;
        }
        const WeldKey key = weld_key(in.weld, ix);
        std::size_t slot = 0;
        std::uint32_t vertex = weld->find(in.weld, makers, key, slot);
        if (vertex == kAbsent) {
          if (makers.size() >= kVertexLimit)
            return std::unexpected(DecodeFailure::declined(RefusalReason::oversized,
                                                           named(in.format, "part over 2^32 vertices")));
          vertex = static_cast<std::uint32_t>(makers.size());
          // The maker has to be in the list before insert is called, because a growing table
          // rebuilds the key of this very vertex.
          makers.push_back(ix);
          p.positions.push_back(at[c]);
          ROVU_TRY(weld->insert(in.weld, makers, slot, vertex));
        }
        p.indices.push_back(vertex);
      }
    }
  }
  weld.reset();
  // Only the entries this part has set are cleared, which costs as much as its vertices and not
  // the whole mesh. Without it the next part would pick up ids that belong to this one.
  if (in.per_index != nullptr)
    for (std::uint32_t ix : makers) (*in.per_index)[ix] = kAbsent;
  ROVU_TRY(fill_attributes(in, makers, p, tallies));
  // A part with no entry in the material list leaves the primitive's material unset.
  if (part.index < materials.size()) p.material = materials[part.index];
  return p;
}

}  // namespace

Vec3d recentre_offset(std::span<const fbx::Vec3> points) {
  // The bounds start inside out, so an axis without a single finite value still has its low end
  // above its high end and is caught below.
  Vec3d lo{DBL_MAX, DBL_MAX, DBL_MAX}, hi{-DBL_MAX, -DBL_MAX, -DBL_MAX};
  bool any_x = false;
  for (const fbx::Vec3& p : points) {
    const double c[3] = {p.x, p.y, p.z};
    for (int a = 0; a < 3; ++a) {
      // Each axis is judged alone: a point with NaN in x still widens the bounds in y and z.
      if (!std::isfinite(c[a])) continue;
      lo[a] = std::min(lo[a], c[a]);
      hi[a] = std::max(hi[a], c[a]);
      any_x = any_x || a == 0;
    }
  }
  if (!any_x || lo[1] > hi[1] || lo[2] > hi[2]) return {0, 0, 0};
  Vec3d centre;
  double diagonal = 0, distance = 0;
  for (int a = 0; a < 3; ++a) {
    // Halving before adding keeps the sum finite even when both ends are near the largest double.
    centre[a] = lo[a] / 2 + hi[a] / 2;
    const double half = hi[a] / 2 - lo[a] / 2;
    diagonal += half * half;
    distance += centre[a] * centre[a];
  }
  // This is half the diagonal of the bounding box. The floor keeps it above zero for a mesh that
  // is a single point.
  const double r = std::max(std::sqrt(diagonal), DBL_MIN);
  const double d = std::sqrt(distance);
  // The mesh is moved when its centre is over 10000 units out, or over four times its half
  // diagonal. A box from 100 to 102 along x alone has centre 101 and half diagonal 1, so it moves;
  // one from 0 to 10 has 5 and 5 and stays.
  if (d > 10000 || d > 4 * r) return centre;
  return {0, 0, 0};
}

DecodeResult<FbxMeshResult> convert_mesh(job::ConversionContext& ctx, const fbx::Scene& loaded,
                                         const fbx::Mesh& mesh, std::span<const std::uint32_t> materials) {
  FbxMeshResult out;
  const std::string name = job::cap_text(mesh.name);
  const std::string_view format = loaded.metadata.file_format == fbx::FileFormat::obj ? "OBJ" : "FBX";

  std::vector<BlendTarget> targets;
  for (std::uint32_t d : mesh.blend_deformers) {
    // Deformer and channel numbers that point past their lists are skipped, so they produce no
    // target and do not fail the mesh.
    if (d >= loaded.blend_deformers.size()) continue;
    for (std::uint32_t c : loaded.blend_deformers[d].channels) {
      if (c >= loaded.blend_channels.size()) continue;
      ROVU_TRY(try_grow(targets, named(format, "blend channels")));
      targets.push_back({&loaded.blend_channels[c], nullptr});
    }
  }
  for (BlendTarget& t : targets) {
    if (t.channel->keyframes.size() >= 2)
      ctx.add_note(FeatureCategory::approximated, NoteCode::blend_shape_inbetween,
                   job::cap_text(t.channel->name), "in-between shapes reduced to the full-weight shape");
    t.shape = channel_shape(loaded, *t.channel);
  }

  // The caller gets the offset along with the mesh, since the positions no longer hold it; it has
  // to be added back wherever the mesh is placed.
  out.offset = recentre_offset(mesh.vertices);
  out.recentred = out.offset != Vec3d{0, 0, 0};

  // The targets are taken as a span here, so the vector must be complete by now; growing it later
  // would leave the span pointing at freed memory.
  MeshInputs in{loaded, mesh, {}, 0, nullptr, 0, targets, out.offset, format};
  in.weld.points = mesh.vertex_indices;
  if (mesh.vertex_normal.exists) in.weld.normal = &mesh.vertex_normal;
  if (mesh.vertex_color.exists) in.weld.colour = &mesh.vertex_color;
  if (!mesh.uv_sets.empty()) {
    // Sets without UVs are passed over and the rest close up: if sets 0 and 2 have UVs, they
    // become output sets 0 and 1. Only the first four sets are looked at, whether or not they have
    // any.
    for (std::size_t k = 0; k < mesh.uv_sets.size() && k < kMaxUvSets; ++k)
      if (mesh.uv_sets[k].vertex_uv.exists) in.weld.uvs[in.uv_count++] = &mesh.uv_sets[k].vertex_uv;
    if (mesh.uv_sets.size() > kMaxUvSets)
      ctx.add_note(FeatureCategory::unsupported, NoteCode::uv_set, name,
                   fmt::format("{} UV sets; the first 4 kept", mesh.uv_sets.size()));
  } else if (mesh.vertex_uv.exists) {
    in.weld.uvs[in.uv_count++] = &mesh.vertex_uv;
  }
  // Just the first skin deformer is used; if its number is out of range the mesh is converted
  // without a skin.
  if (!mesh.skin_deformers.empty() && mesh.skin_deformers.front() < loaded.skin_deformers.size()) {
    in.skin = &loaded.skin_deformers[mesh.skin_deformers.front()];
    in.root = root_cluster(loaded, *in.skin);
  }

  std::vector<std::uint32_t> per_index;
  // One attribute with its own value per mesh index is enough, since it alone makes every key
  // different. Hashing could then merge nothing but repeats of the same mesh index, which a plain
  // table finds directly.
  bool unique = one_value_per_index(in.weld.normal) || one_value_per_index(in.weld.colour);
  for (std::size_t k = 0; k < in.uv_count && !unique; ++k) unique = one_value_per_index(in.weld.uvs[k]);
  if (unique) {
    // One entry for each mesh index, shared by all parts; convert_part expects it to be all
    // kAbsent on entry and hands it back that way.
    per_index =
        ROVU_TRY(try_filled<std::uint32_t>(mesh.vertex_indices.size(), kAbsent, named(format, "weld map")));
    in.per_index = &per_index;
  }

  std::vector<std::uint32_t> corners = ROVU_TRY(
      try_filled<std::uint32_t>(std::uint64_t{mesh.max_face_triangles} * 3, 0, named(format, "indices")));
  PartTallies tallies;
  ROVU_TRY(try_reserve(out.mesh.primitives, mesh.material_parts.size(), named(format, "primitives")));
  for (const fbx::MeshPart& part : mesh.material_parts) {
    // Parts without triangles make no primitive, so the position of a primitive need not match
    // that of its part. The material is looked up by the part's own index for this reason.
    if (part.num_triangles == 0) continue;
    out.mesh.primitives.push_back(ROVU_TRY(convert_part(in, part, materials, corners, tallies)));
  }

  if (tallies.many_influences > 0)
    ctx.add_note(
        FeatureCategory::approximated, NoteCode::skin_influences, name,
        fmt::format("{} vertices had more than 4 influences; the 4 strongest kept", tallies.many_influences));
  if (tallies.non_finite > 0)
    ctx.add_note(FeatureCategory::excluded, NoteCode::non_finite_dropped, name,
                 fmt::format("{} triangles with NaN or infinite coordinates dropped", tallies.non_finite));
  // Point and line faces have no triangles to draw, so they appear only in this count, which is
  // widened to 64 bits before adding.
  const std::uint64_t dropped_faces = std::uint64_t{mesh.num_point_faces} + mesh.num_line_faces;
  if (dropped_faces > 0)
    ctx.add_note(FeatureCategory::unsupported, NoteCode::point_or_line_faces, name,
                 fmt::format("{} faces dropped", dropped_faces));
  if (mesh.subdivision_display_mode != fbx::SubdivisionDisplayMode::disabled &&
      mesh.subdivision_preview_levels != 0)
    ctx.add_note(FeatureCategory::approximated, NoteCode::subdivision, name,
                 "control cage drawn without subdivision");

  // These three lists follow the order of targets, as do the morph targets in each primitive;
  // entry k has to mean the same channel in all of them.
  ROVU_TRY(try_reserve(out.mesh.target_names, targets.size(), named(format, "blend channels")));
  ROVU_TRY(try_reserve(out.mesh.weights, targets.size(), named(format, "blend channels")));
  ROVU_TRY(try_reserve(out.channel_ids, targets.size(), named(format, "blend channels")));
  for (const BlendTarget& t : targets) {
    out.mesh.target_names.push_back(job::cap_text(t.channel->name));
    const float w = static_cast<float>(t.channel->weight);
    // NaN is tested first because clamp would pass it through. Weights outside the range are cut,
    // so 1.5 becomes 1.
    out.mesh.weights.push_back(std::isnan(w) ? 0.0f : std::clamp(w, -1.0f, 1.0f));
    out.channel_ids.push_back(t.channel->element_id);
  }
  out.mesh.name = name;
  return out;
}

}  // namespace rovuvirod::scene::fbx_in
