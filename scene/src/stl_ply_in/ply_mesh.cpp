// PLY meshes and point clouds: one primitive, a triangle mesh when the file
// has a usable face list, points otherwise. Large meshes stream their
// triangles into the vertex clustering; large point clouds are thinned by a
// uniform stride while they are read.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ply/ply.h"
#include "rovuvirod/scene/allocation.h"
#include "splat_in/splat_in.h"
#include "stl_ply_in/stl_ply_in.h"

namespace rovuvirod::scene::stl_ply_in {

using ply::parse_ply_header;
using ply::PlyCursor;
using ply::PlyElement;
using ply::PlyFormat;
using ply::PlyHeader;
using ply::PlyProperty;
using ply::PlyType;

namespace {

using job::FeatureCategory;
using job::NoteCode;

// Row limits compared with the counts the header declares, before the rows themselves are read.
constexpr std::uint64_t kFaceRowLimit = 200'000'000;
constexpr std::uint64_t kPointRowLimit = 500'000'000;
// Vertex indices are kept in 32 bits. With at most 4,294,967,295 vertices the highest index is
// 4,294,967,294, so the narrowing casts in `read_mesh` lose nothing.
constexpr std::uint64_t kVertexRowLimit = 4'294'967'295;

// Where a vertex row keeps its values: each number is an index into the element's properties, and
// so into the row that `read_row` fills. The scales are divisors that bring a stored channel to
// the range 0 to 1.
struct Layout {
  std::size_t x = 0, y = 0, z = 0;
  std::optional<std::array<std::size_t, 3>> normal{};
  std::optional<std::array<std::size_t, 3>> colour{};
  double colour_scale = 1;
  std::optional<std::size_t> alpha{};
  double alpha_scale = 1;
};

// The divisor for a channel of this type: the largest unsigned value of its width, or 1 for
// floats, which are taken as already running from 0 to 1. A u16 channel of 32,768 becomes about
// 0.5.
double colour_scale(PlyType type) {
  switch (type) {
    case PlyType::i8:
    case PlyType::u8:
      return 255;
    case PlyType::i16:
    case PlyType::u16:
      return 65'535;
    case PlyType::i32:
    case PlyType::u32:
      return 4'294'967'295.0;
    case PlyType::f32:
    case PlyType::f64:
      return 1;
  }
  return 1;
}

// Resolves property names to indices once, so that reading a row needs no lookups. x, y and z are
// dereferenced unchecked: `read_ply` has to establish that they exist, and `read_mesh_or_points`
// that they are not lists, before a reader is built.
Layout vertex_layout(const PlyElement& vertex) {
  Layout layout;
  layout.x = *vertex.find("x");
  layout.y = *vertex.find("y");
  layout.z = *vertex.find("z");
  const auto nx = vertex.find_scalar("nx"), ny = vertex.find_scalar("ny"), nz = vertex.find_scalar("nz");
  // Normals count only when all three components are present as scalars; a partial set is ignored.
  if (nx && ny && nz) layout.normal = std::array{*nx, *ny, *nz};
  static constexpr std::array<std::array<std::string_view, 3>, 3> kColourNames{
      {{"red", "green", "blue"}, {"diffuse_red", "diffuse_green", "diffuse_blue"}, {"r", "g", "b"}}};
  // The first name set that is present in full decides, and the later sets are not tried even when
  // one of its properties turns out to be a list; the vertices then have no colour. The type of
  // the first channel sets the divisor for all three.
  for (const auto& names : kColourNames) {
    const auto r = vertex.find(names[0]), g = vertex.find(names[1]), b = vertex.find(names[2]);
    if (!r || !g || !b) continue;
    if (!vertex.properties[*r].is_list() && !vertex.properties[*g].is_list() &&
        !vertex.properties[*b].is_list()) {
      layout.colour = std::array{*r, *g, *b};
      layout.colour_scale = colour_scale(vertex.properties[*r].value_type);
    }
    break;
  }
  // Alpha is looked up on its own and may carry another type than the colour channels, hence its
  // own divisor. As above, the first name found ends the search.
  for (std::string_view name : {"alpha", "diffuse_alpha", "a"}) {
    const auto a = vertex.find(name);
    if (!a) continue;
    if (!vertex.properties[*a].is_list()) {
      layout.alpha = *a;
      layout.alpha_scale = colour_scale(vertex.properties[*a].value_type);
    }
    break;
  }
  return layout;
}

// The face element's list of vertex indices, when the file has usable faces.
std::optional<std::size_t> face_list(const PlyHeader& header, std::optional<std::size_t> face) {
  // A file that declares a face element with no rows is read as a point cloud.
  if (!face || header.elements[*face].count == 0) return std::nullopt;
  const auto& properties = header.elements[*face].properties;
  for (std::size_t i = 0; i < properties.size(); ++i) {
    const PlyProperty& p = properties[i];
    // The result is an index into the face element's properties, which `read_row` later uses to
    // pick the list to deliver. Lists of floats are passed over, since their entries could not
    // serve as indices.
    if (p.is_list() && is_integer_type(p.value_type) &&
        (p.name == "vertex_indices" || p.name == "vertex_index"))
      return i;
  }
  return std::nullopt;
}

// Looks for the name of a known producer in the header comments and takes its up axis. Without a
// match, meshes are assumed Y-up and point clouds Z-up. The provenance records whether the axis
// came from a hint or from that assumption.
Orientation up_axis(const PlyHeader& header, bool faces) {
  static constexpr std::string_view kZUp[] = {"metashape",   "photoscan", "realitycapture",
                                              "realityscan", "sketchup",  "blender"};
  static constexpr std::string_view kYUp[] = {"maya", "houdini", "cinema 4d", "c4d"};
  Orientation axes;
  axes.unit_provenance = Provenance::unknown;
  std::optional<Axis> hint;
  for (const std::string& comment : header.comments) {
    std::string line = comment;
    // The names searched for are in lower case, so the ASCII letters of the comment are folded
    // first.
    for (char& c : line)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view name : kZUp)
      if (!hint && line.find(name) != std::string::npos) hint = Axis::pos_z;
    for (std::string_view name : kYUp)
      if (!hint && line.find(name) != std::string::npos) hint = Axis::pos_y;
    // The first comment with a match settles the axis. Within one comment the Z-up names are tried
    // before the Y-up ones, so a line that mentions both kinds gives Z-up.
    if (hint) break;
  }
  axes.up_axis = hint.value_or(faces ? Axis::pos_y : Axis::pos_z);
  axes.up_axis_provenance = hint ? Provenance::producer_hint : Provenance::assumed;
  axes.basis = axes.up_axis == Axis::pos_z ? kZUpBasis : kIdentity3;
  return axes;
}

float srgb_to_linear(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// The same for 8-bit channels, looked up.
const std::array<float, 256>& srgb_bytes() {
  // Built on the first call and kept for the life of the process; later calls only return the
  // reference.
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = srgb_to_linear(static_cast<float>(i / 255.0));
    return t;
  }();
  return table;
}

// What one vertex row gives.
struct VertexValues {
  // The defaults stand in for what the file doesn't give: a normal pointing up in the Y-up output,
  // and full opacity.
  Vec3d position{};
  Vec3f normal{0, 1, 0};
  Vec4f colour{0, 0, 0, 1};
  bool finite = false;
};

// Reads vertex rows in file order, one per call of `next`, and turns them into Y-up positions,
// unit normals and linear colours. It keeps a reference to the element, so the header must outlive
// the reader.
class VertexReader {
 public:
  VertexReader(const PlyElement& element, bool z_up)
      : element_(element), layout_(vertex_layout(element)), z_up_(z_up), values_(element.properties.size()) {}

  const Layout& layout() const { return layout_; }

  DecodeResult<VertexValues> next(PlyCursor& cursor) {
    // Each row overwrites `values_`, which has one slot per property and is reused to avoid an
    // allocation per vertex. No list is asked for, so `none_` is there just to fill the parameter.
    ROVU_TRY(read_row(cursor, element_, values_, std::nullopt, none_));
    VertexValues v;
    v.position = oriented({values_[layout_.x], values_[layout_.y], values_[layout_.z]});
    // A vertex that is not finite is still returned with its flag cleared. The callers decide what
    // to do: points are dropped, while mesh vertices need a placeholder.
    v.finite = std::isfinite(v.position[0]) && std::isfinite(v.position[1]) && std::isfinite(v.position[2]);
    if (layout_.normal) {
      const auto& n = *layout_.normal;
      const Vec3d d = oriented({values_[n[0]], values_[n[1]], values_[n[2]]});
      const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      // A normal of zero length, or one with NaN or infinite parts, can't be normalised and keeps
      // the default (0, 1, 0).
      if (std::isfinite(length) && length != 0)
        v.normal = {static_cast<float>(d[0] / length), static_cast<float>(d[1] / length),
                    static_cast<float>(d[2] / length)};
    }
    if (layout_.colour) {
      for (int k = 0; k < 3; ++k) {
        const double value = values_[(*layout_.colour)[k]];
        // Whole 8-bit values take the table instead of a `pow` per channel. The range test also
        // keeps the index within the table's 256 entries.
        if (layout_.colour_scale == 255 && value >= 0 && value <= 255 && value == std::trunc(value)) {
          v.colour[k] = srgb_bytes()[static_cast<std::size_t>(value)];
          continue;
        }
        const float c = std::clamp(static_cast<float>(value / layout_.colour_scale), 0.0f, 1.0f);
        v.colour[k] = srgb_to_linear(c);
      }
      // Alpha is read only beside a usable colour, because it is stored as that colour's fourth
      // component.
      if (layout_.alpha) {
        const float a = static_cast<float>(values_[*layout_.alpha] / layout_.alpha_scale);
        // Alpha is coverage and not light, so it skips the sRGB conversion. NaN counts as opaque.
        v.colour[3] = std::isnan(a) ? 1.0f : std::clamp(a, 0.0f, 1.0f);
      }
    }
    return v;
  }

 private:
  // Turns Z-up into Y-up by a quarter turn about x, which keeps the winding of faces: (1, 2, 3)
  // becomes (1, 3, -2). Normals go through the same turn as positions.
  Vec3d oriented(const Vec3d& p) const { return z_up_ ? Vec3d{p[0], p[2], -p[1]} : p; }

  const PlyElement& element_;
  Layout layout_;
  bool z_up_;
  std::vector<double> values_;
  std::vector<std::int64_t> none_;
};

// The subtraction happens in double and only the small difference is narrowed. As floats,
// 16,777,217 and 16,777,216 would be the same number; relative to the latter as origin, the former
// is kept as exactly 1.
Vec3f relative(const Vec3d& p, const Vec3d& origin) {
  return {static_cast<float>(p[0] - origin[0]), static_cast<float>(p[1] - origin[1]),
          static_cast<float>(p[2] - origin[2])};
}

void note_non_finite(job::ConversionContext& ctx, std::uint64_t dropped, std::string_view noun) {
  if (dropped > 0)
    ctx.add_note(FeatureCategory::excluded, NoteCode::non_finite_dropped, std::nullopt,
                 fmt::format("{} {} with NaN or infinite coordinates dropped", dropped, noun));
}

DecodeResult<Scene> read_points(const PlyHeader& header, PlyCursor& cursor, std::size_t vertex_index,
                                const Orientation& axes, job::ConversionContext& ctx,
                                const PlyLimits& limits) {
  const PlyElement& element = header.elements[vertex_index];
  VertexReader reader(element, axes.up_axis == Axis::pos_z);
  const std::uint64_t rows = element.count;
  // At most this many points are kept, so the lists reserved below follow the cap and not the
  // declared row count.
  const std::uint64_t target = std::min(rows, limits.point_cap);

  Primitive primitive;
  primitive.points = true;
  ROVU_TRY(try_reserve(primitive.positions, target, "positions"));
  if (reader.layout().normal) ROVU_TRY(try_reserve(primitive.normals.emplace(), target, "normals"));
  if (reader.layout().colour) ROVU_TRY(try_reserve(primitive.colours.emplace(), target, "colors"));

  std::optional<Vec3d> origin;
  std::uint64_t dropped = 0;
  // 128-bit arithmetic, so that row number times target can't overflow in the selection below.
  const auto denominator = static_cast<unsigned __int128>(std::max<std::uint64_t>(rows, 1));
  for (std::uint64_t i = 0; i < rows; ++i) {
    // Unselected rows are read as well, because the cursor reaches the next row only by passing
    // through this one.
    const VertexValues v = ROVU_TRY(reader.next(cursor));
    // Keeps a row when the running share i * target / rows, rounded down, steps up at it. This
    // picks exactly `target` rows, evenly spread. With 10 rows and a target of 4, rows 2, 4, 7 and
    // 9 are kept; when the target equals the row count, each row is.
    const bool selected = (static_cast<unsigned __int128>(i + 1) * target / denominator) >
                          (static_cast<unsigned __int128>(i) * target / denominator);
    if (!selected) continue;
    if (!v.finite) {
      // Counts just the selected rows. A dropped point is not replaced by a neighbour, so the
      // result can hold fewer points than the target.
      ++dropped;
      continue;
    }
    // The first kept point becomes the origin and is itself stored as (0, 0, 0).
    if (!origin) origin = v.position;
    primitive.positions.push_back(relative(v.position, *origin));
    if (primitive.normals) primitive.normals->push_back(v.normal);
    if (primitive.colours) primitive.colours->push_back(v.colour);
  }
  if (rows > limits.point_cap)
    ctx.add_note(FeatureCategory::approximated, NoteCode::points_decimated, std::nullopt,
                 fmt::format("{} points sampled to {} while reading (uniform stride)", rows,
                             primitive.positions.size()));
  note_non_finite(ctx, dropped, "points");
  return scene_from_primitive(std::move(primitive), origin.value_or(Vec3d{0, 0, 0}), axes);
}

DecodeResult<Scene> read_mesh(const PlyHeader& header, PlyCursor& cursor, std::size_t vertex_index,
                              std::size_t face_index, std::size_t list_index, const Orientation& axes,
                              job::ConversionContext& ctx, const PlyLimits& limits) {
  const PlyElement& vertex = header.elements[vertex_index];
  const PlyElement& face = header.elements[face_index];
  const std::uint64_t rows = vertex.count;
  if (rows > kVertexRowLimit)
    return job::fail(DecodeFailure::declined(RefusalReason::oversized, fmt::format("{} vertices", rows)));
  // Passing either threshold is enough. From here on the flag decides whether triangles go to the
  // grid or to the index list.
  const bool clustering = rows > limits.cluster_vertices || face.count > limits.cluster_faces;
  VertexReader reader(vertex, axes.up_axis == Axis::pos_z);

  Primitive primitive;
  ROVU_TRY(try_reserve(primitive.positions, rows, "positions"));
  // The clustering takes positions and colours but no normals, so none are collected when it is
  // going to run.
  const bool normals = reader.layout().normal && !clustering;
  if (normals) ROVU_TRY(try_reserve(primitive.normals.emplace(), rows, "normals"));
  if (reader.layout().colour) ROVU_TRY(try_reserve(primitive.colours.emplace(), rows, "colors"));
  // One flag per vertex, 1 until the vertex proves not to be finite. Faces consult it below.
  Bytes usable = ROVU_TRY(filled_byte_list(rows, 1, "vertex flags"));

  std::optional<Vec3d> origin;
  std::uint64_t dropped = 0;
  // Starts inverted, so that the first finite vertex sets both bounds. The box is measured on the
  // stored, origin-relative positions, the same coordinates that the grid receives later.
  Vec3d lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
           std::numeric_limits<double>::infinity()};
  Vec3d hi{-lo[0], -lo[1], -lo[2]};
  for (std::uint64_t i = 0; i < rows; ++i) {
    const VertexValues v = ROVU_TRY(reader.next(cursor));
    // A vertex that is not finite is stored as a zero placeholder. Leaving it out would shift the
    // later vertices and make the file's face indices point at the wrong ones.
    Vec3f stored{0, 0, 0};
    if (!v.finite) {
      usable[i] = 0;
      ++dropped;
    } else {
      if (!origin) origin = v.position;
      stored = relative(v.position, *origin);
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min<double>(lo[a], stored[a]);
        hi[a] = std::max<double>(hi[a], stored[a]);
      }
    }
    primitive.positions.push_back(stored);
    if (normals) primitive.normals->push_back(v.normal);
    if (primitive.colours) primitive.colours->push_back(v.colour);
  }

  // The cursor only moves forward, so elements declared between the vertices and the faces have to
  // be stepped over in header order.
  for (std::size_t e = vertex_index + 1; e < face_index; ++e)
    ROVU_TRY(skip_element(cursor, header.elements[e]));
  // Done before anything is sized by the declared face count.
  ROVU_TRY(check_element_fits(cursor, face));

  std::optional<ClusterGrid> grid;
  if (clustering) {
    double largest = 0;
    Vec3d corner{0, 0, 0};
    // Without a finite vertex there is no box and `lo` is still infinite; the zero corner and zero
    // extent are used instead.
    if (origin) {
      corner = lo;
      for (int a = 0; a < 3; ++a) largest = std::max(largest, hi[a] - lo[a]);
    }
    grid = ClusterGrid::create(corner, cluster_cell_edge(largest), primitive.colours.has_value());
  } else {
    // Exact for a file of triangles. Faces with more corners need more and grow the list below.
    // The caller has capped the face count at 200,000,000, so the product stays far from
    // overflowing.
    ROVU_TRY(try_reserve(primitive.indices, 3 * face.count, "indices"));
  }

  std::vector<double> values(face.properties.size());
  std::vector<std::int64_t> corners;
  std::uint64_t degenerate = 0;
  for (std::uint64_t f = 0; f < face.count; ++f) {
    // Fills `corners` with this face's index list; the face's other properties are read past.
    ROVU_TRY(read_row(cursor, face, values, list_index, corners));
    if (corners.size() < 3) {
      ++degenerate;
      continue;
    }
    bool keep = true;
    for (std::int64_t index : corners) {
      // An index out of range fails the whole read. The entries are signed, so negative values are
      // caught before the cast would turn them into huge ones.
      if (index < 0 || static_cast<std::uint64_t>(index) >= rows)
        return job::fail(
            DecodeFailure::corrupt(fmt::format("PLY face index {} past {} vertices", index, rows)));
      // The loop goes on after an unusable vertex, so a later index that is out of range is still
      // reported. A face with any unusable corner is then dropped as a whole.
      keep = keep && usable[static_cast<std::size_t>(index)] != 0;
    }
    if (!keep) continue;
    // Splits a polygon into a fan around its first corner: 5, 6, 7, 8 gives (5, 6, 7) and (5, 7,
    // 8). A face of n corners yields n - 2 triangles.
    for (std::size_t k = 1; k + 1 < corners.size(); ++k) {
      const std::array<std::uint32_t, 3> t{static_cast<std::uint32_t>(corners[0]),
                                           static_cast<std::uint32_t>(corners[k]),
                                           static_cast<std::uint32_t>(corners[k + 1])};
      if (grid) {
        std::array<Vec3d, 3> v{};
        std::array<Vec4f, 3> c{};
        for (int j = 0; j < 3; ++j) {
          // The stored positions are already relative to `origin`, which is the frame the grid was
          // created in.
          const Vec3f& p = primitive.positions[t[j]];
          v[j] = {p[0], p[1], p[2]};
          if (primitive.colours) c[j] = (*primitive.colours)[t[j]];
        }
        ROVU_TRY(cluster_triangle(*grid, v, c));
      } else {
        for (std::uint32_t index : t) {
          // The reservation usually suffices, so `try_grow` is called just when the list is full.
          // Without it `push_back` would reallocate past the memory ceiling's check.
          if (primitive.indices.size() == primitive.indices.capacity())
            ROVU_TRY(try_grow(primitive.indices, "indices"));
          primitive.indices.push_back(index);
        }
      }
    }
  }

  Vec3d translation = origin.value_or(Vec3d{0, 0, 0});
  if (grid) {
    // Read before the grid is moved away in the next statement.
    const std::uint64_t offered = grid->triangles_offered;
    // Replaces the primitive that held the input's vertices with the reduced one. Its coordinates
    // remain relative to `origin`, so the same translation fits both cases.
    primitive = ROVU_TRY(cluster_remap(std::move(*grid)));
    record_clustering(ctx, offered, primitive);
  }
  if (degenerate > 0)
    ctx.add_note(FeatureCategory::excluded, NoteCode::degenerate_face, std::nullopt,
                 fmt::format("{} faces with fewer than three corners dropped", degenerate));
  note_non_finite(ctx, dropped, "vertices");
  return scene_from_primitive(std::move(primitive), translation, axes);
}

}  // namespace

// Chooses between mesh and points, applies the limits of each and moves the cursor to the vertex
// rows. It relies on the caller having found the vertex element and its x, y and z.
DecodeResult<Scene> read_mesh_or_points(const PlyHeader& header, ByteSpan bytes, job::ConversionContext& ctx,
                                        const PlyLimits& limits) {
  const std::size_t vertex_index = *header.find("vertex");
  const PlyElement& vertex = header.elements[vertex_index];
  const auto face_index = header.find("face");
  const auto list_index = face_list(header, face_index);
  const Orientation axes = up_axis(header, list_index.has_value());

  // The body is read once from front to back, and faces can be checked against the vertex flags or
  // clustered only when the vertices are known.
  if (list_index && *face_index < vertex_index)
    return job::fail(DecodeFailure::declined(RefusalReason::unsupported_version,
                                             "PLY face element precedes the vertex element"));
  if (list_index && header.elements[*face_index].count > kFaceRowLimit)
    return job::fail(DecodeFailure::declined(
        RefusalReason::oversized,
        fmt::format("declares {} triangles, over {}", header.elements[*face_index].count, kFaceRowLimit)));
  if (!list_index && vertex.count > kPointRowLimit)
    return job::fail(DecodeFailure::declined(
        RefusalReason::oversized,
        fmt::format("declares {} points or splats, over {}", vertex.count, kPointRowLimit)));
  // `vertex_layout` and the reader take these three as scalars, so a list is refused before either
  // is used.
  for (std::string_view name : {"x", "y", "z"})
    if (vertex.properties[*vertex.find(name)].is_list())
      return job::fail(DecodeFailure::corrupt("PLY x, y or z is a list"));

  PlyCursor cursor = PlyCursor::at_body(bytes, header);
  for (std::size_t e = 0; e < vertex_index; ++e) ROVU_TRY(skip_element(cursor, header.elements[e]));
  // The declared count is checked against the remaining body before lists are sized by it.
  ROVU_TRY(check_element_fits(cursor, vertex));
  if (list_index) return read_mesh(header, cursor, vertex_index, *face_index, *list_index, axes, ctx, limits);
  return read_points(header, cursor, vertex_index, axes, ctx, limits);
}

// Tells the kinds of PLY apart by the names of the vertex properties. The order matters: both
// splat forms are tested before x, y and z are demanded, and those tests must pass before
// `read_mesh_or_points` may dereference the lookups.
DecodeResult<Scene> read_ply(ByteSpan bytes, job::ConversionContext& ctx, const PlyLimits& limits) {
  const PlyHeader header = ROVU_TRY(parse_ply_header(bytes));
  const auto vertex_index = header.find("vertex");
  if (!vertex_index)
    return job::fail(
        DecodeFailure::declined(RefusalReason::no_renderable_geometry, "PLY has no vertex element"));
  const PlyElement& vertex = header.elements[*vertex_index];
  if (vertex.properties.empty()) return job::fail(DecodeFailure::corrupt("PLY vertex lacks x, y or z"));
  if (vertex.find("packed_position")) {
    if (header.format != PlyFormat::binary_little_endian)
      return job::fail(DecodeFailure::corrupt("compressed PLY must be binary_little_endian"));
    return splat_in::read_compressed_ply(header, bytes, ctx, limits.splat_cap);
  }
  // Counts the four marker properties. All four make a splat file, two or three an incomplete one
  // that is refused. One alone, such as `opacity` on an ordinary cloud, is no evidence, and the
  // file goes on as a mesh or points.
  int gaussian = 0;
  for (std::string_view name : {"f_dc_0", "scale_0", "rot_0", "opacity"})
    gaussian += vertex.find(name) ? 1 : 0;
  if (gaussian == 4) return splat_in::read_gaussian_ply(header, bytes, ctx, limits.splat_cap);
  if (gaussian >= 2)
    return job::fail(DecodeFailure::corrupt(
        "PLY vertex has some Gaussian properties but not f_dc_0, scale_0, rot_0 and opacity"));
  if (!vertex.find("x") || !vertex.find("y") || !vertex.find("z"))
    return job::fail(DecodeFailure::corrupt("PLY vertex lacks x, y or z"));
  return read_mesh_or_points(header, bytes, ctx, limits);
}

}  // namespace rovuvirod::scene::stl_ply_in
