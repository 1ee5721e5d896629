// Mesh emission: one material group's faces triangulated, their corners
// welded into vertices by the primvar indices they use (never by comparing
// floats), and each vertex's attributes gathered once.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "alloc/ceiling_allocator.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/allocation.h"
#include "rovuvirod/scene/morph.h"
#include "usd_in/usd_in.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

// Turns one group of faces into a drawable primitive in two passes. The first cuts the faces and
// numbers the vertices, recognising a repeated corner through a per-point table, the same table
// restamped for each face, or a hash table over key words. It records only the face and
// face-vertex that made each vertex, and the second pass reads the attributes back through those
// two lists, so they must grow in step with the vertex count. `EmitScratch` may still hold an
// earlier primitive's data; clearing, refilling and stamps keep that out of the result.
constexpr std::size_t kMaxUvSets = 4;
constexpr std::uint32_t kUnset = 0xFFFFFFFF;
// Vertex numbers go into 32-bit indices and into the low word of a `point_vertex` entry, so none
// may reach this count.
constexpr std::uint64_t kVertexLimit = std::uint64_t{1} << 32;

// Where one corner sits.
struct Corner {
  std::uint64_t face = 0;
  std::uint32_t point = 0;
  // Position in the whole mesh's index list, not within the face: corner 2 of the second quad in
  // an all-quad mesh is 4 + 2 = 6.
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
  // An unindexed element is returned without a range test; `value_at` makes that test against the
  // values. With face-varying indices {0, 1, 1, -1}, face-vertex 2 reads element 1 and face-vertex
  // 3 reads none.
  if (!p.indices) return element;
  if (element >= p.indices->size() || (*p.indices)[element] < 0) return std::nullopt;
  return static_cast<std::uint64_t>((*p.indices)[element]);
}

template <class T>
T value_at(const PrimvarData<T>* p, const Corner& c, const T& fallback) {
  if (p == nullptr) return fallback;
  const auto at = resolve(*p, c);
  // An index past the end of the values gives the fallback, just as an absent primvar or a
  // negative index does, so bad indices never read outside the list.
  return at && *at < p->values.size() ? p->values[*at] : fallback;
}

Vec3f normalised(Vec3f n) {
  const float s = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
  const float l = std::sqrt(s);
  // The first test rejects zero and NaN, the second a sum that overflowed. {0, 0, 2} gives {0, 0,
  // 1}, while {0, 0, 0} falls through to the +y default instead of dividing by zero.
  if (s > 0 && std::isfinite(l)) return {n[0] / l, n[1] / l, n[2] / l};
  return {0, 1, 0};
}

// One word of a corner's weld key: a primvar's index (0 when it has none),
// the face, or the face-vertex, cut to 32 bits.
struct KeyWord {
  enum class Kind : std::uint8_t { face, face_vertex, vec3, vec2, scalar } kind = Kind::face;
  // Borrowed from the mesh's primvars, which must outlive the key. The type is erased, so `kind`
  // must name the real value type or the casts below read the wrong structure.
  const void* primvar = nullptr;

  template <class T>
  static std::uint32_t index_word(const PrimvarData<T>& p, const Corner& c) {
    return static_cast<std::uint32_t>(resolve(p, c).value_or(0));
  }
  std::uint32_t operator()(const Corner& c) const {
    switch (kind) {
      case Kind::face:
        return static_cast<std::uint32_t>(c.face);
      case Kind::face_vertex:
        return static_cast<std::uint32_t>(c.face_vertex);
      case Kind::vec3:
        return index_word(*static_cast<const PrimvarData<Vec3f>*>(primvar), c);
      case Kind::vec2:
        return index_word(*static_cast<const PrimvarData<Vec2f>*>(primvar), c);
      case Kind::scalar:
        return index_word(*static_cast<const PrimvarData<float>*>(primvar), c);
    }
    return 0;
  }
};

// The words a corner is welded on besides its point. A corner's vertex is
// keyed by its point, the index every drawn primvar reads and, for flat
// normals, its face; words that cannot tell two corners of one point apart
// (an absent primvar, a constant one, a per-point one) are left out, and
// equal words are kept once.
class KeyWords {
 public:
  void add_face() { add({KeyWord::Kind::face, nullptr}); }
  template <class T>
  void add(const PrimvarData<T>* p) {
    if (p == nullptr) return;
    if (p->interpolation == PrimvarInterpolation::constant) return;
    if (p->interpolation == PrimvarInterpolation::vertex) return;
    if (!p->indices) {
      // An unindexed primvar reads the face or face-vertex number itself, so it is keyed on that
      // with a null pointer. Flat normals and an unindexed per-face colour then share one word,
      // which keeps `face_only` true and avoids hashing.
      add({p->interpolation == PrimvarInterpolation::uniform ? KeyWord::Kind::face
                                                             : KeyWord::Kind::face_vertex,
           nullptr});
      return;
    }
    if constexpr (std::is_same_v<T, Vec3f>) add({KeyWord::Kind::vec3, p});
    if constexpr (std::is_same_v<T, Vec2f>) add({KeyWord::Kind::vec2, p});
    if constexpr (std::is_same_v<T, float>) add({KeyWord::Kind::scalar, p});
  }
  std::size_t size() const { return count_; }
  const KeyWord& operator[](std::size_t i) const { return words_[i]; }
  bool face_only() const { return count_ == 1 && words_[0].kind == KeyWord::Kind::face; }

 private:
  void add(KeyWord w) {
    for (std::size_t i = 0; i < count_; ++i)
      if (words_[i].kind == w.kind && words_[i].primvar == w.primvar) return;
    words_[count_++] = w;
  }
  // At most seven are used: authored normals or the flat-normal face, never both, then colour,
  // opacity and four UV sets. With the point in front that fills the eight-entry `key` array, so a
  // further drawn primvar needs both arrays enlarged.
  std::array<KeyWord, 8> words_{};
  std::size_t count_ = 0;
};

// The weld table wraps its probes with a mask, which works only for a power of two. 100 quads have
// 400 corners, ask for 800 slots and get 1024; small requests get 16.
std::uint64_t next_power_of_two(std::uint64_t n) {
  std::uint64_t p = 16;
  while (p < n) p <<= 1;
  return p;
}

// Takes the next stamp of the per-point table, wiping the table when the
// stamps run out.
std::uint64_t next_stamp(EmitScratch& s) {
  // Zero is the stamp of untouched entries and must never be current. After the wipe, numbering
  // restarts at 1, so entries written 2^32 stamps ago cannot pass for fresh ones.
  if (++s.stamp == 0) {
    std::fill(s.point_vertex.begin(), s.point_vertex.end(), 0);
    s.stamp = 1;
  }
  return std::uint64_t{s.stamp} << 32;
}

template <class T>
DecodeStatus sized(std::vector<T>& list, std::uint64_t n, std::string_view name) {
  // The reservation reports a refusal as a status, and the resize then only fills room already
  // obtained.
  ROVU_TRY(try_reserve(list, n, name));
  list.resize(n);
  return {};
}

}  // namespace

// For a single primitive. Callers emitting many should pass their own scratch to the other
// overload, so that its lists keep their capacity between calls.
DecodeResult<Primitive> emit_primitive(const EmitInput& in, job::ConversionContext& ctx,
                                       std::string_view subject) {
  EmitScratch scratch;
  return emit_primitive(in, ctx, subject, scratch);
}

DecodeResult<Primitive> emit_primitive(const EmitInput& in, job::ConversionContext& ctx,
                                       std::string_view subject, EmitScratch& scratch) {
  const MeshTopology& topo = in.topology;
  const MeshPrimvars& pv = in.primvars;

  // Every face of three or more corners gives corners - 2 triangles, however
  // it is cut.
  std::uint64_t corner_total = 0, triangle_total = 0;
  bool distinct_faces = true;
  for (std::size_t i = 0; i < in.faces.size(); ++i) {
    const std::uint64_t f = in.faces[i], k = topo.corners(f);
    if (k >= 3) corner_total += k, triangle_total += k - 2;
    // Strictly rising numbers prove that no face repeats without a lookup. A list such as {5, 2}
    // is distinct but fails this test; it merely takes the hashed route and gets the same
    // vertices.
    distinct_faces = distinct_faces && (i == 0 || in.faces[i - 1] < f);
  }

  Primitive out;
  out.material = in.material;
  // Saturates instead of wrapping, so that an absurd triangle count asks for a huge reservation
  // and not a small one. One quad gives 2 triangles and 6 indices.
  const std::uint64_t index_count = triangle_total > std::numeric_limits<std::uint64_t>::max() / 3
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : 3 * triangle_total;
  scratch.list_steps.before(index_count > std::numeric_limits<std::uint64_t>::max() / 4
                                ? std::numeric_limits<std::uint64_t>::max()
                                : 4 * index_count);
  ROVU_TRY(try_reserve(out.indices, index_count, "USD indices"));

  std::array<const PrimvarData<Vec2f>*, kMaxUvSets> uvs{};
  const std::size_t uv_sets = std::min(in.uv_names.size(), kMaxUvSets);
  bool uv_missing = false;
  // A missing name leaves a null entry and does not close the gap, so set `s` still belongs to
  // name `s`. Names past the fourth are ignored.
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

  // Either primvar alone is enough. The other then reads its fallback, so opacity 0.5 without a
  // colour gives white at alpha 0.5.
  const bool colours = in.display_fallback && (pv.display_colour || pv.display_opacity);
  const PrimvarData<Vec3f>* colour = colours && pv.display_colour ? &*pv.display_colour : nullptr;
  const PrimvarData<float>* opacity = colours && pv.display_opacity ? &*pv.display_opacity : nullptr;
  const MeshSkinning* skin = in.skinning;
  const auto* authored = std::get_if<PrimvarData<Vec3f>>(&pv.normals);
  const auto* smooth = std::get_if<SmoothNormals>(&pv.normals);
  const bool flat = std::holds_alternative<FlatNormals>(pv.normals);

  // Joints, weights, smooth normals and blend shape offsets need no word: they are looked up by
  // point, which is part of every key. An attribute that can differ between two corners of one
  // point must be added here, or the weld would give both the first corner's value.
  KeyWords words;
  words.add(authored);
  words.add(colour);
  words.add(opacity);
  for (std::size_t s = 0; s < uv_sets; ++s) words.add(uvs[s]);
  if (flat) words.add_face();
  const std::size_t width = words.size();
  // A point alone keys its vertex for the whole primitive; a point and its
  // face key it while that face is cut, when no face comes twice.
  const bool by_point = width == 0;
  // A repeated face would take a second stamp and make its vertices again, whereas the hash table
  // finds the old ones. Hence the need for distinct faces.
  const bool by_point_in_face = words.face_only() && distinct_faces;
  const bool hashed = !by_point && !by_point_in_face;

  // Weld: cut the faces, number each corner's vertex as it first comes, and
  // remember the corner that made it.
  EmitScratch& s = scratch;
  std::uint64_t slot_mask = 0;
  if (hashed) {
    // No more keys than corners can be stored, so at least half the slots stay free. The probe
    // loop below relies on that: it ends only at a match or a free slot.
    const std::uint64_t slot_count = next_power_of_two(2 * corner_total);
    if (!try_make_room(s.slots, slot_count))
      return std::unexpected(memory_limit_failure("USD weld", slot_count));
    // All slots are refilled, not just new ones, because the numbers of the previous primitive
    // would otherwise look like vertices of this one.
    s.slots.assign(slot_count, kUnset);
    slot_mask = slot_count - 1;
  } else if (s.point_vertex.size() < in.points.size()) {
    if (!try_make_room(s.point_vertex, in.points.size()))
      return std::unexpected(memory_limit_failure("USD weld", in.points.size()));
    // The table only grows. New entries are zero and old ones carry past stamps, so neither kind
    // matches the current stamp.
    s.point_vertex.resize(in.points.size(), 0);
  }
  s.keys.clear();
  s.faces.clear();
  s.face_vertices.clear();
  std::uint64_t stamp = by_point ? next_stamp(s) : 0;

  std::uint64_t fanned = 0, degenerate = 0, vertex_count = 0;
  // One allowance for the whole primitive, handed by pointer to every cut, so the faces draw on a
  // common total that grows with the corner count.
  std::uint64_t point_tests = std::max(kClipTestFloor, kClipTestsPerCorner * corner_total);
  std::array<std::uint32_t, 8> key{};
  for (std::uint64_t f : in.faces) {
    const std::uint64_t begin = topo.face_offsets[f], k = topo.corners(f);
    if (k < 3) {
      ++degenerate;
      continue;
    }
    const std::span<const std::uint32_t> face(topo.indices.data() + begin, k);
    if (triangulate_face(in.points, face, pv.face_normals[f], s.triangles, &point_tests)) ++fanned;
    // A new stamp makes the whole table stale at once, without clearing it. If faces 0 and 1 share
    // point 5, its entry from face 0 no longer matches in face 1, and the point gets a second
    // vertex.
    if (by_point_in_face) stamp = next_stamp(s);
    for (Triangle t : s.triangles) {
      // Swapping two corners reverses the winding, (0, 1, 2) becoming (0, 2, 1). Computed normals
      // are negated to match in `facing` below.
      if (in.left_handed) std::swap(t[1], t[2]);
      for (std::uint32_t at : t) {
        if (vertex_count >= kVertexLimit)
          return std::unexpected(
              DecodeFailure::declined(RefusalReason::oversized, "USD primitive over 2^32 vertices"));
        const std::uint32_t point = topo.indices[begin + at];
        std::uint32_t vertex = 0;
        bool fresh = false;
        if (!hashed) {
          std::uint64_t& entry = s.point_vertex[point];
          // The high word tells whether this entry belongs to the current primitive or face. Stamp
          // 3 with vertex 7 is stored as 0x0000000300000007, and the cast below keeps just the 7.
          fresh = (entry & 0xFFFFFFFF00000000ull) != stamp;
          if (fresh) entry = stamp | vertex_count;
          vertex = static_cast<std::uint32_t>(entry);
        } else {
          const Corner c{f, point, begin + at};
          key[0] = point;
          std::uint64_t h = point * 0x9E3779B97F4A7C15ull;
          // Each word is both stored for comparison and mixed into the hash. Point 5 with UV index
          // 2 in one face and 9 in the next gives keys (5, 2) and (5, 9), hence two vertices.
          for (std::size_t w = 0; w < width; ++w) {
            key[w + 1] = words[w](c);
            h = (h ^ (h >> 29) ^ key[w + 1]) * 0xBF58476D1CE4E5B9ull;
          }
          h ^= h >> 31;
          const std::size_t stride = width + 1;
          // Linear probing. The hash only picks the starting slot; the full key is compared below,
          // so two keys that collide are never merged.
          for (std::uint64_t i = h & slot_mask;; i = (i + 1) & slot_mask) {
            const std::uint32_t v = s.slots[i];
            if (v == kUnset) {
              s.slots[i] = vertex = static_cast<std::uint32_t>(vertex_count);
              // Keys lie back to back in vertex order, so that the key of vertex `v` starts at `v
              // * stride`. This must happen for every new vertex and for no other corner.
              s.keys.insert(s.keys.end(), key.begin(), key.begin() + static_cast<std::ptrdiff_t>(stride));
              fresh = true;
              break;
            }
            if (std::equal(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(stride),
                           s.keys.begin() + static_cast<std::ptrdiff_t>(std::uint64_t{v} * stride))) {
              vertex = v;
              break;
            }
          }
        }
        if (fresh) {
          s.faces.push_back(f);
          s.face_vertices.push_back(begin + at);
          ++vertex_count;
        }
        out.indices.push_back(vertex);
      }
    }
  }

  if (fanned > 0)
    ctx.add_note(FeatureCategory::approximated, NoteCode::usd_polygon_fan, subject,
                 fmt::format("{} polygons fan-triangulated (no ear found or too many corners)", fanned));
  if (degenerate > 0)
    ctx.add_note(FeatureCategory::approximated, NoteCode::usd_degenerate_faces, subject,
                 fmt::format("{} faces with fewer than 3 corners dropped", degenerate));

  // Gather: each vertex's attributes from the corner that made it, one list
  // at a time, into lists of their final length.
  const std::uint64_t n = vertex_count;
  const auto corner = [&](std::uint64_t v) {
    const std::uint64_t fv = s.face_vertices[v];
    return Corner{s.faces[v], topo.indices[fv], fv};
  };

  // A position and a normal are always counted, so the division in the next statement never has a
  // zero divisor.
  const std::uint64_t vertex_bytes =
      2 * sizeof(Vec3f) + uv_sets * sizeof(Vec2f) + (colours ? sizeof(Vec4f) : 0) +
      (skin ? sizeof(Joints4) + sizeof(Vec4f) + skin->blend_shape_offsets.size() * sizeof(Vec3f) : 0);
  s.list_steps.before(n > std::numeric_limits<std::uint64_t>::max() / vertex_bytes
                          ? std::numeric_limits<std::uint64_t>::max()
                          : n * vertex_bytes);
  ROVU_TRY(sized(out.positions, n, "USD positions"));
  // Each position is tested as it is written, not in a pass of its own.
  bool finite = true;
  const auto keep = [&](std::uint64_t v, const Vec3f& p) {
    out.positions[v] = p;
    finite = finite && std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
  };
  if (in.offset.present) {
    // The subtraction runs in double because the centre need not fit a float. Points at 16777216
    // and 16777218 have the centre 16777217, which float cannot hold, yet they come out as exactly
    // -1 and 1.
    const Vec3d o = in.offset.centre;
    for (std::uint64_t v = 0; v < n; ++v) {
      const Vec3f& p = in.points[topo.indices[s.face_vertices[v]]];
      keep(v, {static_cast<float>(double{p[0]} - o[0]), static_cast<float>(double{p[1]} - o[1]),
               static_cast<float>(double{p[2]} - o[2])});
    }
  } else {
    for (std::uint64_t v = 0; v < n; ++v) keep(v, in.points[topo.indices[s.face_vertices[v]]]);
  }

  out.normals.emplace();
  ROVU_TRY(sized(*out.normals, n, "USD normals"));
  std::vector<Vec3f>& normals = *out.normals;
  if (authored) {
    for (std::uint64_t v = 0; v < n; ++v)
      normals[v] = normalised(value_at(authored, corner(v), Vec3f{0, 1, 0}));
  } else {
    // Applies to smooth and flat normals, which are computed from the faces. Authored normals are
    // kept in the direction they were given.
    const auto facing = [&](const Vec3f& g) {
      return normalised(in.left_handed ? Vec3f{-g[0], -g[1], -g[2]} : g);
    };
    if (smooth) {
      for (std::uint64_t v = 0; v < n; ++v)
        normals[v] = facing(smooth->normals[topo.indices[s.face_vertices[v]]]);
    } else {
      // Vertices are made face by face: a face's normal is worked out once
      // for the run of vertices it made.
      std::uint64_t face = std::numeric_limits<std::uint64_t>::max();
      Vec3f normal{};
      for (std::uint64_t v = 0; v < n; ++v) {
        // The initial face number matches no real face, so the first vertex always computes a
        // normal. Flat normals put the face into the key, so no vertex is shared between faces.
        if (s.faces[v] != face) face = s.faces[v], normal = facing(pv.face_normals[face]);
        normals[v] = normal;
      }
    }
  }

  out.uv_sets.resize(uv_sets);
  for (std::size_t set = 0; set < uv_sets; ++set) {
    std::vector<Vec2f>& list = out.uv_sets[set];
    ROVU_TRY(sized(list, n, "USD UVs"));
    for (std::uint64_t v = 0; v < n; ++v) {
      const Vec2f uv = value_at(uvs[set], corner(v), Vec2f{0, 0});
      // Flips the vertical direction, so that v = 0 becomes 1. The shapes in implicit.cpp write
      // their UVs already flipped.
      list[v] = {uv[0], 1 - uv[1]};
    }
  }

  if (colours) {
    out.colours.emplace();
    ROVU_TRY(sized(*out.colours, n, "USD colours"));
    for (std::uint64_t v = 0; v < n; ++v) {
      const Corner c = corner(v);
      const Vec3f rgb = value_at(colour, c, Vec3f{1, 1, 1});
      // Only alpha is limited to 0..1; the colour channels pass through as authored.
      const float a = std::clamp(value_at(opacity, c, 1.0f), 0.0f, 1.0f);
      (*out.colours)[v] = {rgb[0], rgb[1], rgb[2], a};
    }
  }

  if (skin) {
    out.joints.emplace();
    out.weights.emplace();
    ROVU_TRY(sized(*out.joints, n, "USD joints"));
    ROVU_TRY(sized(*out.weights, n, "USD weights"));
    for (std::uint64_t v = 0; v < n; ++v) {
      const std::uint32_t point = topo.indices[s.face_vertices[v]];
      (*out.joints)[v] = skin->joints[point];
      (*out.weights)[v] = skin->weights[point];
    }
    // The template holds an engaged, empty position list, which the dereference in the loop needs.
    // Offsets are displacements, so recentring the positions does not touch them.
    out.morph_targets = repeat_morph_targets(MorphTarget{std::vector<Vec3f>{}, std::nullopt, std::nullopt},
                                             skin->blend_shape_offsets.size());
    for (std::size_t t = 0; t < skin->blend_shape_offsets.size(); ++t) {
      std::vector<Vec3f>& offsets = *out.morph_targets[t].positions;
      ROVU_TRY(sized(offsets, n, "USD blend shape"));
      for (std::uint64_t v = 0; v < n; ++v)
        offsets[v] = skin->blend_shape_offsets[t][topo.indices[s.face_vertices[v]]];
    }
  }

  // Only points that a vertex uses were tested, so a bad point that no drawn face refers to does
  // not reject the mesh.
  if (!finite)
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
      // NaN is skipped so that it cannot spoil the bounds. If no x coordinate is a number, `lo[0]`
      // stays above `hi[0]` and no offset is given.
      if (std::isnan(v)) continue;
      lo[a] = std::min(lo[a], v);
      hi[a] = std::max(hi[a], v);
    }
  if (lo[0] > hi[0]) return {};
  const Vec3d c{(lo[0] + hi[0]) * 0.5, (lo[1] + hi[1]) * 0.5, (lo[2] + hi[2]) * 0.5};
  const double r = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
  const Vec3d d{hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
  const double t = 0.5 * std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  // The centre must lie over 1000 units out and over four half-diagonals away. A 2-unit cube at x
  // = 5000 has a half-diagonal of about 1.7 and qualifies; a thin strip from x = 0 to 4000 has
  // 2000 for both and does not.
  if (r > 4 * std::max(t, 1e-9) && r > 1000) return {true, c};
  return {};
}

// Takes the skinning by value and moves out only the skeleton path and inverse binds. Joints,
// weights and offsets go with the argument, so a caller that moves its copy in must emit the
// primitives first.
SkinnedMeshRecord take_skinned_mesh(std::vector<std::string> blend_shape_names, std::string_view mesh_path,
                                    MeshSkinning skinning) {
  return SkinnedMeshRecord{std::move(skinning.skeleton_path), std::move(skinning.inverse_binds),
                           std::string(mesh_path), std::move(blend_shape_names), ~std::uint64_t{0}};
}

}  // namespace rovuvirod::scene::usd_in
