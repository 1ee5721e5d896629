// The STL reader: binary and ASCII facets (Z-up) into one Y-up triangle mesh.
// Up to the clustering threshold the triangles are kept exactly as a soup;
// above it they stream into the vertex clustering, so memory follows the
// output and not the file.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "rovuvirod/scene/allocation.h"
#include "stl_ply_in/stl_ply_in.h"

namespace rovuvirod::scene::stl_ply_in {
namespace {

using ply::AsciiCursor;
using ply::equals_ignoring_case;
using ply::is_ascii_space;
using ply::next_ascii_token;

using Triangle = std::array<Vec3d, 3>;
using job::FeatureCategory;
using job::NoteCode;

constexpr std::size_t kFacetVertexLimit = 65'536;
constexpr std::size_t kAsciiProbeWindow = 4'096;

Orientation stl_axes() {
  Orientation axes;
  axes.up_axis = Axis::pos_z;
  axes.up_axis_provenance = Provenance::assumed;
  axes.unit_provenance = Provenance::unknown;
  axes.basis = kZUpBasis;
  return axes;
}

DecodeFailure corrupt(std::string text) {
  return DecodeFailure::corrupt(std::move(text));
}

std::string_view as_text(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_finite(const Triangle& t) {
  for (const Vec3d& v : t)
    for (double c : v)
      if (!std::isfinite(c)) return false;
  return true;
}

struct Box {
  Vec3d min{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::infinity()};
  Vec3d max{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity()};
  bool empty = true;

  void add(const Triangle& t) {
    for (const Vec3d& v : t)
      for (int a = 0; a < 3; ++a) {
        min[a] = std::min(min[a], v[a]);
        max[a] = std::max(max[a], v[a]);
      }
    empty = false;
  }
};

// The exact path: every finite triangle's corners, relative to the first
// kept vertex.
class Soup {
 public:
  DecodeStatus add(const Triangle& t) {
    if (!is_finite(t)) {
      ++non_finite;
      return {};
    }
    if (!origin_) origin_ = t[0];
    ROVU_TRY(try_grow(positions_, "positions", 3));
    for (const Vec3d& v : t) {
      positions_.push_back({static_cast<float>(v[0] - (*origin_)[0]),
                            static_cast<float>(v[1] - (*origin_)[1]),
                            static_cast<float>(v[2] - (*origin_)[2])});
    }
    return {};
  }
  DecodeStatus reserve(std::uint64_t triangles) {
    return try_reserve(positions_, 3 * triangles, "positions");
  }

  DecodeResult<Scene> finish(job::ConversionContext& ctx, const Orientation& axes,
                             const std::optional<std::string>& colour_note) {
    Primitive primitive;
    primitive.indices = ROVU_TRY(sequential_indices(positions_.size()));
    primitive.positions = std::move(positions_);
    record_tail_notes(ctx, colour_note, non_finite);
    return scene_from_primitive(std::move(primitive), origin_.value_or(Vec3d{0, 0, 0}), axes);
  }

  static void record_tail_notes(job::ConversionContext& ctx, const std::optional<std::string>& colour_note,
                                std::uint64_t non_finite) {
    if (colour_note)
      ctx.add_note(FeatureCategory::unsupported, NoteCode::stl_colour_ignored, std::nullopt, *colour_note);
    if (non_finite > 0)
      ctx.add_note(FeatureCategory::excluded, NoteCode::non_finite_dropped, std::nullopt,
                   fmt::format("{} triangles with NaN or infinite coordinates dropped", non_finite));
  }

  std::uint64_t non_finite = 0;

 private:
  std::vector<Vec3f> positions_{};
  std::optional<Vec3d> origin_{};
};

// The clustered path over a box known from a first pass.
class Clustered {
 public:
  static DecodeResult<Clustered> over(const Box& box) {
    if (box.empty)
      return job::fail(DecodeFailure::declined(RefusalReason::no_renderable_geometry, "no finite triangle"));
    Vec3d centre{}, corner{};
    double largest = 0;
    for (int a = 0; a < 3; ++a) {
      centre[a] = (box.min[a] + box.max[a]) / 2;
      corner[a] = box.min[a] - centre[a];
      largest = std::max(largest, box.max[a] - box.min[a]);
    }
    return Clustered(centre, ClusterGrid::create(corner, cluster_cell_edge(largest), false));
  }

  DecodeStatus add(const Triangle& t) {
    if (!is_finite(t)) {
      ++non_finite;
      return {};
    }
    Triangle relative{};
    for (int k = 0; k < 3; ++k)
      for (int a = 0; a < 3; ++a) relative[k][a] = t[k][a] - centre_[a];
    return cluster_triangle(grid_, relative, {});
  }

  DecodeResult<Scene> finish(job::ConversionContext& ctx, const Orientation& axes,
                             const std::optional<std::string>& colour_note) {
    const std::uint64_t offered = grid_.triangles_offered;
    Primitive primitive = ROVU_TRY(cluster_remap(std::move(grid_)));
    record_clustering(ctx, offered, primitive);
    Soup::record_tail_notes(ctx, colour_note, non_finite);
    return scene_from_primitive(std::move(primitive), centre_, axes);
  }

  std::uint64_t non_finite = 0;

 private:
  Clustered(const Vec3d& centre, ClusterGrid grid) : centre_(centre), grid_(std::move(grid)) {}
  Vec3d centre_;
  ClusterGrid grid_;
};

// ---------------------------------------------------------------------------
// Binary

DecodeResult<Scene> read_binary(ByteSpan bytes, std::uint64_t count, job::ConversionContext& ctx,
                                const StlLimits& limits) {
  const Orientation axes = stl_axes();
  if (count > limits.triangle_ceiling)
    return job::fail(DecodeFailure::declined(
        RefusalReason::oversized,
        fmt::format("declares {} triangles, over {}", count, limits.triangle_ceiling)));
  const bool header_colour = as_text(bytes.first(80)).find("COLOR=") != std::string_view::npos;
  std::uint64_t viscam = 0;
  auto colour_note = [&]() -> std::optional<std::string> {
    if (header_colour) return std::string("Materialise COLOR= header colors ignored");
    if (viscam > 0) return fmt::format("{} VisCAM/SolidView facet colors ignored", viscam);
    return std::nullopt;
  };
  auto feed = [&](auto& path) -> DecodeStatus {
    for (std::uint64_t i = 0; i < count; ++i) {
      const BinaryTriangle t = read_binary_triangle(bytes, i);
      if (t.attribute & 0x8000) ++viscam;
      ROVU_TRY(path.add(t.corners));
    }
    return {};
  };

  if (count > limits.clustering_threshold) {
    Box box;
    for (std::uint64_t i = 0; i < count; ++i) {
      const BinaryTriangle t = read_binary_triangle(bytes, i);
      if (is_finite(t.corners)) box.add(t.corners);
    }
    Clustered path = ROVU_TRY(Clustered::over(box));
    ROVU_TRY(feed(path));
    return path.finish(ctx, axes, colour_note());
  }
  Soup soup;
  ROVU_TRY(soup.reserve(count));
  ROVU_TRY(feed(soup));
  return soup.finish(ctx, axes, colour_note());
}

// ---------------------------------------------------------------------------
// ASCII

bool starts_with_bom(ByteSpan bytes) {
  return bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
}

bool looks_ascii(ByteSpan bytes) {
  std::size_t i = starts_with_bom(bytes) ? 3 : 0;
  while (i < bytes.size() && is_ascii_space(bytes[i])) ++i;
  const std::string_view rest = as_text(bytes.subspan(i));
  if (rest.size() < 5 || !rest.starts_with("solid")) return false;
  const std::string_view window = rest.substr(0, kAsciiProbeWindow);
  return window.find("facet") != std::string_view::npos || window.find("endsolid") != std::string_view::npos;
}

DecodeFailure truncated() {
  return corrupt("ASCII STL: truncated");
}

DecodeResult<Vec3d> read_triple(AsciiCursor& c, std::string_view label) {
  const double x = ROVU_TRY(next_number(c, label));
  const double y = ROVU_TRY(next_number(c, label));
  const double z = ROVU_TRY(next_number(c, label));
  return Vec3d{x, y, z};
}

// Parses the whole text and hands every facet's fan triangles to `on_triangle`.
template <class OnTriangle>
DecodeStatus parse_ascii(ByteSpan bytes, OnTriangle&& on_triangle) {
  AsciiCursor c{bytes, starts_with_bom(bytes) ? std::size_t{3} : 0};
  std::vector<Vec3d> vertices;
  for (;;) {
    auto token = next_ascii_token(c);
    if (!token) return {};
    if (!equals_ignoring_case(*token, "solid")) return job::fail(corrupt("ASCII STL: expected `solid`"));
    for (;;) {
      token = next_ascii_token(c);
      if (!token) return job::fail(truncated());
      if (equals_ignoring_case(*token, "endsolid")) {
        while (c.position < bytes.size() && bytes[c.position] != '\n') ++c.position;
        if (c.position < bytes.size()) ++c.position;
        break;
      }
      if (!equals_ignoring_case(*token, "facet")) continue;  // the solid's name and stray words

      token = next_ascii_token(c);
      if (!token) return job::fail(truncated());
      if (equals_ignoring_case(*token, "normal")) {
        ROVU_TRY(read_triple(c, "ASCII STL normal"));
        token = next_ascii_token(c);
        if (!token) return job::fail(truncated());
      }
      if (!equals_ignoring_case(*token, "outer"))
        return job::fail(corrupt("ASCII STL: expected `outer loop`"));
      ROVU_TRY(expect_keyword(c, "loop"));
      vertices.clear();
      for (;;) {
        token = next_ascii_token(c);
        if (!token) return job::fail(truncated());
        if (equals_ignoring_case(*token, "vertex")) {
          if (vertices.size() == kFacetVertexLimit)
            return job::fail(corrupt("ASCII STL: facet with too many vertices"));
          const Vec3d v = ROVU_TRY(read_triple(c, "ASCII STL vertex"));
          vertices.push_back({v[0], v[2], -v[1]});
        } else if (equals_ignoring_case(*token, "endloop")) {
          ROVU_TRY(expect_keyword(c, "endfacet"));
          break;
        } else {
          return job::fail(corrupt("ASCII STL: expected `vertex`"));
        }
      }
      for (std::size_t i = 1; i + 1 < vertices.size(); ++i)
        ROVU_TRY(on_triangle(Triangle{vertices[0], vertices[i], vertices[i + 1]}));
    }
  }
}

}  // namespace

DecodeResult<Scene> read_ascii_stl(ByteSpan bytes, const Orientation& axes, job::ConversionContext& ctx,
                                   const StlLimits& limits) {
  auto read_soup = [&]() -> DecodeResult<Scene> {
    Soup soup;
    ROVU_TRY(parse_ascii(bytes, [&](const Triangle& t) { return soup.add(t); }));
    return soup.finish(ctx, axes, std::nullopt);
  };
  if (bytes.size() < limits.ascii_precount_bytes) return read_soup();

  // Too long to risk buffering: count first, then read once more.
  std::uint64_t count = 0;
  Box box;
  ROVU_TRY(parse_ascii(bytes, [&](const Triangle& t) -> DecodeStatus {
    ++count;
    if (is_finite(t)) box.add(t);
    return {};
  }));
  if (count > limits.triangle_ceiling)
    return job::fail(DecodeFailure::declined(
        RefusalReason::oversized,
        fmt::format("declares {} triangles, over {}", count, limits.triangle_ceiling)));
  if (count <= limits.clustering_threshold) return read_soup();
  Clustered path = ROVU_TRY(Clustered::over(box));
  ROVU_TRY(parse_ascii(bytes, [&](const Triangle& t) { return path.add(t); }));
  return path.finish(ctx, axes, std::nullopt);
}

DecodeResult<Scene> read_stl(ByteSpan bytes, job::ConversionContext& ctx, const StlLimits& limits) {
  const std::uint64_t length = bytes.size();
  if (length >= 11) {
    const std::string_view head = as_text(bytes.first(11));
    const std::string_view page = head.substr(0, 3);
    const std::string_view version = head.substr(3, 8);
    if ((page == "850" || page == "860" || page == "863" || page == "437" || page == "865") &&
        (version == "STL30.01" || version == "STL25.01"))
      return job::fail(DecodeFailure::declined(RefusalReason::unsupported_container,
                                               "EBU Tech 3264 subtitle file, not a mesh"));
  }
  std::uint64_t declared = 0;
  if (length >= 84) {
    declared = std::uint64_t{bytes[80]} | std::uint64_t{bytes[81]} << 8 | std::uint64_t{bytes[82]} << 16 |
               std::uint64_t{bytes[83]} << 24;
    if (length == 84 + 50 * declared) return read_binary(bytes, declared, ctx, limits);
  }
  if (looks_ascii(bytes)) return read_ascii_stl(bytes, stl_axes(), ctx, limits);
  if (length >= 84 && (length - 84) % 50 == 0) {
    const std::uint64_t held = (length - 84) / 50;
    const std::string detail =
        fmt::format("header declares {} triangles; the length holds {}", declared, held);
    if (held > declared)
      ctx.add_note(FeatureCategory::approximated, NoteCode::stl_count_recomputed, std::nullopt, detail);
    if (held < declared)
      ctx.add_note(FeatureCategory::excluded, NoteCode::stl_truncated, std::nullopt, detail);
    return read_binary(bytes, held, ctx, limits);
  }
  return job::fail(DecodeFailure::declined(RefusalReason::unsupported_container,
                                           "not a recognized STL: neither 84 + 50·N bytes nor ASCII"));
}

}  // namespace rovuvirod::scene::stl_ply_in
