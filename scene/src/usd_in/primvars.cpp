// Primvars of a mesh: the readers that hand back one primvar's values,
// indices and interpolation class unexpanded, the coverage test against the
// topology, face normals and generated normals, display colour and opacity,
// and the table of texture-coordinate sets.
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "usd_in/usd_in.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

// Turns a mesh record's raw primvars into typed values with an interpolation class, and decides
// which of them the mesh can use. A reader finds a primvar by name, converts its value and leaves
// the indices unexpanded; the coverage test then measures it against the topology. What falls
// short is dropped with a note and does not fail the import. The whole-mesh reader takes face
// normals first, because generated vertex normals are summed from them, then authored normals,
// display colour and opacity, and texture coordinates. The single-primvar readers know no
// topology, so their callers must check coverage themselves.
constexpr std::string_view kPrefix = "primvars:";

std::string_view without_prefix(std::string_view name) {
  return name.starts_with(kPrefix) ? name.substr(kPrefix.size()) : name;
}

// The class of a named primvar's interpolation: unauthored is constant,
// anything unreadable or unknown is vertex.
PrimvarInterpolation reader_class(const PrimvarInput& p) {
  // Tested first, so that an unreadable token is not taken for an absent one, which would be
  // constant.
  if (p.interpolation_unreadable) return PrimvarInterpolation::vertex;
  if (!p.interpolation || *p.interpolation == "constant") return PrimvarInterpolation::constant;
  if (*p.interpolation == "uniform") return PrimvarInterpolation::uniform;
  if (*p.interpolation == "faceVarying") return PrimvarInterpolation::face_varying;
  return PrimvarInterpolation::vertex;
}

// The schema's reading, used for the texture-coordinate sets: an absent or
// unknown token is constant, an unreadable one vertex.
PrimvarInterpolation schema_class(const PrimvarInput& p) {
  if (p.interpolation_unreadable) return PrimvarInterpolation::vertex;
  if (!p.interpolation) return PrimvarInterpolation::constant;
  const std::string& t = *p.interpolation;
  if (t == "uniform") return PrimvarInterpolation::uniform;
  if (t == "varying" || t == "vertex") return PrimvarInterpolation::vertex;
  if (t == "faceVarying") return PrimvarInterpolation::face_varying;
  // An unknown token ends differently in the two functions: "foo" is constant here and needs one
  // value, but is vertex in reader_class and needs one for each vertex up to the largest index.
  return PrimvarInterpolation::constant;
}

// Nullopt stands alike for a missing primvar, one without a value, one with grouped elements and
// one whose type convert refuses. No note is written, so the caller cannot tell these apart.
template <class T, class Convert>
std::optional<PrimvarData<T>> read_primvar(const MeshInput& mesh, std::string_view name, Convert convert) {
  const PrimvarInput* p = find_primvar(mesh, name);
  if (p == nullptr || !p->value) return std::nullopt;
  // Coverage is counted in single values, so a primvar that groups several values into one element
  // cannot be measured by it.
  if (p->element_size && *p->element_size != 1) return std::nullopt;
  auto values = convert(*p->value);
  if (!values) return std::nullopt;
  return PrimvarData<T>{std::move(*values), nonempty_indices(p->indices), reader_class(*p)};
}

// Whether a primvar covers the topology: enough elements, every index
// (also past the needed count) naming a value.
template <class T>
bool covers(const PrimvarData<T>& p, const MeshTopology& topology) {
  // With indices, it is the indices that are counted, and the values need only reach as far as the
  // indices do. Two quads read as face-varying need 8: four values with eight indices in 0..3
  // cover them, four values alone do not.
  const std::uint64_t needed = coverage_count(p.interpolation, topology);
  if (!p.indices) return p.values.size() >= needed;
  if (p.indices->size() < needed) return false;
  for (std::int32_t i : *p.indices)
    if (i < 0 || static_cast<std::uint64_t>(i) >= p.values.size()) return false;
  return true;
}

void note_dropped(job::ConversionContext& ctx, std::string_view subject, std::string_view what) {
  ctx.add_note(FeatureCategory::approximated, NoteCode::usd_primvar_invalid, subject,
               fmt::format("{} does not cover the mesh; dropped", what));
}

// Looks at each stored value, even one that no index names, so a single NaN or infinity
// disqualifies the list.
bool all_finite(std::span<const Vec3f> values) {
  for (const Vec3f& v : values)
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) return false;
  return true;
}

// A varying colour or opacity is kept for the vertices; a constant or single
// one is the display material's business.
template <class T>
std::optional<PrimvarData<T>> keep_varying(std::optional<PrimvarData<T>> p, const MeshTopology& topology,
                                           job::ConversionContext& ctx, std::string_view subject,
                                           std::string_view what) {
  if (!p) return std::nullopt;
  // Coverage comes before the constant test, so a constant primvar with an empty list (needs 1,
  // has 0) is noted as dropped, while a usable constant one leaves without a note.
  if (!covers(*p, topology)) {
    note_dropped(ctx, subject, what);
    return std::nullopt;
  }
  // The size is that of the value list, not of the indices: a face-varying primvar whose indices
  // all name its one value is a single colour, and is treated like a constant.
  if (p->interpolation == PrimvarInterpolation::constant || p->values.size() < 2) return std::nullopt;
  return p;
}

}  // namespace

// The result is a copy, so the record stays whole for later readers. An empty list of an accepted
// type comes back as an empty list; nullopt means the type did not fit.
std::optional<std::vector<Vec3f>> value_into_vec3f_list(const Value& value) {
  if (const auto* v = std::get_if<std::vector<Vec3f>>(&value)) return *v;
  if (const auto* v = std::get_if<std::vector<Vec3d>>(&value)) {
    std::vector<Vec3f> out;
    out.reserve(v->size());
    for (const Vec3d& d : *v)
      out.push_back({static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])});
    return out;
  }
  return std::nullopt;
}

// This type test is what picks out texture coordinates in read_mesh_primvars, which has no list of
// expected set names.
std::optional<std::vector<Vec2f>> value_into_vec2f_list(const Value& value) {
  if (const auto* v = std::get_if<std::vector<Vec2f>>(&value)) return *v;
  if (const auto* v = std::get_if<std::vector<Vec2d>>(&value)) {
    std::vector<Vec2f> out;
    out.reserve(v->size());
    for (const Vec2d& d : *v) out.push_back({static_cast<float>(d[0]), static_cast<float>(d[1])});
    return out;
  }
  return std::nullopt;
}

// A small double vector is also read as a list of its components, so a Vec3d gives three floats.
std::optional<std::vector<float>> value_into_float_list(const Value& value) {
  const auto narrow = [](auto first, auto last) {
    std::vector<float> out;
    for (; first != last; ++first) out.push_back(static_cast<float>(*first));
    return out;
  };
  if (const auto* v = std::get_if<std::vector<float>>(&value)) return *v;
  if (const auto* v = std::get_if<std::vector<double>>(&value)) return narrow(v->begin(), v->end());
  if (const auto* v = std::get_if<Vec2d>(&value)) return narrow(v->begin(), v->end());
  if (const auto* v = std::get_if<Vec3d>(&value)) return narrow(v->begin(), v->end());
  if (const auto* v = std::get_if<Vec4d>(&value)) return narrow(v->begin(), v->end());
  return std::nullopt;
}

// Left in place, an empty index list would make covers count zero indices and reject a value list
// that is long enough.
std::optional<std::vector<std::int32_t>> nonempty_indices(std::optional<std::vector<std::int32_t>> indices) {
  if (indices && indices->empty()) return std::nullopt;
  return indices;
}

// The pointer refers into mesh.primvars and lasts only as long as that list is unchanged. The
// prefix is stripped from the requested name alone, so stored names must lack it to match. With
// duplicates the first one wins.
const PrimvarInput* find_primvar(const MeshInput& mesh, std::string_view name) {
  name = without_prefix(name);
  for (const PrimvarInput& p : mesh.primvars)
    if (p.name == name) return &p;
  return nullptr;
}

std::optional<PrimvarData<Vec3f>> read_vec3_primvar(const MeshInput& mesh, std::string_view name) {
  return read_primvar<Vec3f>(mesh, name, value_into_vec3f_list);
}

std::optional<PrimvarData<float>> read_display_opacity(const MeshInput& mesh) {
  return read_primvar<float>(mesh, "displayOpacity", value_into_float_list);
}

// Each corner adds its face's normal to the vertex it names, and the sum is scaled to length one.
// The inputs from face_normals have unit length, so a large face weighs no more than a small one.
// Neither offsets nor indices are checked here: each index must be below vertex_count.
std::optional<std::vector<Vec3f>> smooth_vertex_normals(const MeshTopology& topology,
                                                        std::uint64_t vertex_count,
                                                        std::span<const Vec3f> normals, bool enabled) {
  if (!enabled) return std::nullopt;
  std::vector<Vec3f> acc(vertex_count, Vec3f{0, 0, 0});
  // If there are fewer normals than faces, the remaining faces add nothing and the span is not
  // read past its end.
  const std::uint64_t faces = std::min<std::uint64_t>(topology.face_count, normals.size());
  for (std::uint64_t f = 0; f < faces; ++f)
    for (std::uint64_t k = topology.face_offsets[f]; k < topology.face_offsets[f + 1]; ++k) {
      Vec3f& a = acc[topology.indices[k]];
      a[0] += normals[f][0], a[1] += normals[f][1], a[2] += normals[f][2];
    }
  for (Vec3f& a : acc) {
    // Normals (1,0,0) and (0,1,0) sum to (1,1,0), whose squared length is 2, giving about (0.707,
    // 0.707, 0).
    const float l = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
    if (l > 0) {
      const float s = std::sqrt(l);
      a = {a[0] / s, a[1] / s, a[2] / s};
    } else {
      // Vertices that no face uses, or whose normals cancel out, have no direction; a fixed unit
      // vector avoids dividing by zero.
      a = {0, 1, 0};
    }
  }
  return acc;
}

// For two triangles with indices 0,1,2 and 0,2,3 the counts are constant 1, uniform 2, vertex 4
// and face-varying 6. The vertex count follows the largest index used, so points after it need no
// value.
std::uint64_t coverage_count(PrimvarInterpolation interpolation, const MeshTopology& topology) {
  switch (interpolation) {
    case PrimvarInterpolation::constant:
      return 1;
    case PrimvarInterpolation::uniform:
      return topology.face_count;
    case PrimvarInterpolation::vertex: {
      if (topology.indices.empty()) return 0;
      std::uint32_t largest = 0;
      for (std::uint32_t i : topology.indices) largest = std::max(largest, i);
      // Widened before the addition, since the largest 32-bit index plus one would wrap to zero.
      return std::uint64_t{largest} + 1;
    }
    case PrimvarInterpolation::face_varying:
      return topology.indices.size();
  }
  return 0;
}

// Gives exactly one entry per face, in face order, because smooth_vertex_normals looks them up by
// face number. Indices must already lie within points.
std::vector<Vec3f> face_normals(const MeshTopology& topology, std::span<const Vec3f> points) {
  std::vector<Vec3f> out;
  out.reserve(topology.face_count);
  for (std::uint64_t f = 0; f < topology.face_count; ++f) {
    const std::uint64_t begin = topology.face_offsets[f], n = topology.corners(f);
    const auto corner = [&](std::uint64_t k) {
      const Vec3f& c = points[topology.indices[begin + k]];
      return std::array<double, 3>{c[0], c[1], c[2]};
    };
    // Each corner is read once, as the end of one edge and the start of the
    // next; the last edge closes on the first corner.
    double nx = 0, ny = 0, nz = 0;
    // An empty face has no corner of its own to read; its sum stays zero and it gets the zero
    // normal.
    const std::array<double, 3> first = n > 0 ? corner(0) : std::array<double, 3>{};
    std::array<double, 3> a = first;
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::array<double, 3> b = k + 1 < n ? corner(k + 1) : first;
      // Newell's method: summing over all edges also suits concave and slightly bent polygons. For
      // the unit square (0,0), (1,0), (1,1), (0,1) at z 0, only the third edge adds to nz, (1 - 0)
      // * (1 + 1) = 2, so the normal is (0,0,1).
      nx += (a[1] - b[1]) * (a[2] + b[2]);
      ny += (a[2] - b[2]) * (a[0] + b[0]);
      nz += (a[0] - b[0]) * (a[1] + b[1]);
      a = b;
    }
    const double s = nx * nx + ny * ny + nz * nz;
    const double l = std::sqrt(s);
    // Collapsed faces give zero and non-finite points give NaN or infinity; both take the zero
    // normal.
    if (s > 0 && std::isfinite(l))
      out.push_back({static_cast<float>(nx / l), static_cast<float>(ny / l), static_cast<float>(nz / l)});
    else
      out.push_back({0, 0, 0});
  }
  return out;
}

DecodeResult<MeshPrimvars> read_mesh_primvars(const MeshInput& mesh, const MeshTopology& topology,
                                              std::span<const Vec3f> points, bool smooth,
                                              job::ConversionContext& ctx) {
  const std::string_view subject = mesh.path;
  MeshPrimvars out;
  out.face_normals = face_normals(topology, points);

  // Normals: the primvar, else the plain attribute (vertex unless its
  // metadata says otherwise, never indexed); generated when neither is usable.
  std::optional<PrimvarData<Vec3f>> normals = read_vec3_primvar(mesh, "normals");
  // The attribute is consulted only when the primvar reader gave nothing. A primvar that reads but
  // fails the check below goes straight to generated normals.
  if (!normals && mesh.normals && !mesh.normals->values.empty()) {
    PrimvarInterpolation interpolation = PrimvarInterpolation::vertex;
    if (const auto& t = mesh.normals->interpolation) {
      if (*t == "constant") interpolation = PrimvarInterpolation::constant;
      if (*t == "uniform") interpolation = PrimvarInterpolation::uniform;
      if (*t == "faceVarying") interpolation = PrimvarInterpolation::face_varying;
    }
    normals = PrimvarData<Vec3f>{mesh.normals->values, std::nullopt, interpolation};
  }
  if (normals && (!covers(*normals, topology) || !all_finite(normals->values))) {
    note_dropped(ctx, subject, "normals");
    normals.reset();
  }
  if (normals) {
    out.normals = std::move(*normals);
  } else if (auto generated = smooth_vertex_normals(topology, points.size(), out.face_normals, smooth)) {
    out.normals = SmoothNormals{std::move(*generated)};
  } else {
    out.normals = FlatNormals{};
  }

  out.display_colour =
      keep_varying(read_vec3_primvar(mesh, "displayColor"), topology, ctx, subject, "displayColor");
  out.display_opacity = keep_varying(read_display_opacity(mesh), topology, ctx, subject, "displayOpacity");

  // Records that are not candidates are passed over without a note; only a two-component list that
  // fails coverage is reported.
  for (const PrimvarInput& p : mesh.primvars) {
    const std::string& name = p.name;
    if (name.empty() || name.find(':') != std::string::npos || name == "normals" || name == "displayColor")
      continue;
    if (!p.value) continue;
    if (p.element_size && *p.element_size != 1) continue;
    auto values = value_into_vec2f_list(*p.value);
    if (!values) continue;
    PrimvarData<Vec2f> uv{std::move(*values), nonempty_indices(p.indices), schema_class(p)};
    if (!covers(uv, topology)) {
      note_dropped(ctx, subject, fmt::format("primvar {}", name));
      continue;
    }
    // With duplicate names the last covering set wins, whereas find_primvar takes the first.
    out.uvs.insert_or_assign(name, std::move(uv));
  }
  return out;
}

}  // namespace rovuvirod::scene::usd_in
