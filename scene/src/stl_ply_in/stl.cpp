// The STL reader: binary and ASCII facets (Z-up) into one Y-up triangle mesh.
// Up to the clustering threshold the triangles are kept exactly, their
// bit-identical corners welded as they are read; above it they stream into
// the vertex clustering. Either way memory follows the output and not the
// file.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "reduce/meshopt_calls.h"
#include "reduce/reduce.h"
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
// How far past `solid` to look for a second ASCII keyword.
constexpr std::size_t kAsciiProbeWindow = 4'096;

// Describes the source as Z-up by assumption, with unknown units; the facets themselves hold no
// such information.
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

// Bounds of the triangles added so far. It starts inverted, so the first triangle sets both ends.
// Callers must pass finite triangles only, and must check `empty` before using the bounds, which
// are infinite until then.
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
// kept vertex, welded as they are read, so that no pass after the reader
// walks three unshared corners per triangle. Corners gather in a block small
// enough for the library's remap to stay in cache; the block's distinct
// corners are kept and its corners indexed into them. What the blocks kept
// is welded once more at the end, which merges the corners that blocks
// share. Both steps number vertices in order of first use, so the result is
// the whole soup welded at once, without the soup ever being held.
class Soup {
 public:
  // Drops and counts a triangle that is not finite; otherwise appends its three corners to the
  // block and welds the block once it is full.
  DecodeStatus add(const Triangle& t) {
    if (!is_finite(t)) {
      ++non_finite;
      return {};
    }
    // Set after the finite test, so the origin is always a usable point. It must not change later,
    // because the blocks already welded are relative to it.
    if (!origin_) origin_ = t[0];
    ROVU_TRY(try_grow(block_, "positions", 3));
    for (const Vec3d& v : t) {
      block_.push_back({static_cast<float>(v[0] - (*origin_)[0]), static_cast<float>(v[1] - (*origin_)[1]),
                        static_cast<float>(v[2] - (*origin_)[2])});
    }
    // The block size is a multiple of three and corners arrive three at a time, so a block ends
    // between two triangles, at 24,576 corners.
    if (block_.size() >= kBlockCorners) ROVU_TRY(weld_block());
    return {};
  }
  // Room for the corners of `triangles`: the block, then the index list.
  DecodeStatus reserve(std::uint64_t triangles) {
    // A small file needs no full block: 10 triangles reserve 30 corners. The index list, in
    // contrast, gets room for the whole input, as each corner keeps an index after welding.
    ROVU_TRY(try_reserve(block_, std::min<std::uint64_t>(3 * triangles, kBlockCorners), "positions"));
    return try_reserve(indices_, 3 * triangles, "indices");
  }

  // Welds what is left in the block, then merges equal corners across blocks. Call it once, after
  // the last `add`, since it moves the lists out.
  DecodeResult<Scene> finish(job::ConversionContext& ctx, const Orientation& axes,
                             const std::optional<std::string>& colour_note) {
    ROVU_TRY(weld_block());
    // Assigning empty lists releases their memory before the final weld needs its own; `clear`
    // would keep the capacity.
    block_ = {};
    sequence_ = {};
    Primitive primitive;
    primitive.positions = std::move(positions_);
    primitive.indices = std::move(indices_);
    reduce::weld_vertices(primitive);
    record_tail_notes(ctx, colour_note, non_finite);
    return scene_from_primitive(std::move(primitive), origin_.value_or(Vec3d{0, 0, 0}), axes);
  }

  // Static and given its count, so that `Clustered` leaves the same notes in the same order.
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
  // 8,192 triangles: the block, its remap and the library's table take
  // about half of a core's second-level cache.
  static constexpr std::size_t kBlockCorners = 3 * 8192;

  // Room for `extra` more elements, growing as the lists read from the
  // input grow: to the larger of twice the length and the length plus
  // 1,024 (or plus `extra` when that is more).
  template <class T>
  static DecodeStatus grow(std::vector<T>& list, std::size_t extra, std::string_view name) {
    // Unlike `try_grow`, this takes any `extra`, because a block can add thousands of elements at
    // once. With 100 held and 24,576 to add, the candidates are 200, 1,124 and 24,676, and the
    // largest wins.
    const std::size_t n = list.size();
    if (list.capacity() - n >= extra) return {};
    if (!try_make_room(list, std::max({n * 2, n + 1024, n + extra})))
      return job::fail(grown_list_failure(name, n));
    return {};
  }

  // Gives the block's distinct corners a place at the end of `positions_`, appends one index per
  // corner to `indices_` and empties the block.
  DecodeStatus weld_block() {
    if (block_.empty()) return {};
    // The remap wants an index list, and unshared corners are simply 0, 1, 2 and so on. Sized by
    // the block's capacity, the sequence serves later blocks too and is rebuilt only if the block
    // has outgrown it.
    if (sequence_.size() < block_.size()) sequence_ = ROVU_TRY(sequential_indices(block_.capacity()));
    remap_.resize(block_.size());
    const reduce::meshopt::Stream stream{block_.data(), sizeof(Vec3f)};
    const std::size_t unique = reduce::meshopt::vertex_remap(
        remap_, std::span<const std::uint32_t>(sequence_).first(block_.size()), {&stream, 1});
    // The remap numbers each block from 0; adding the count of positions kept earlier turns that
    // into an index into the whole list.
    const std::size_t base = positions_.size();
    // Both lists get their room here, under the memory ceiling, so the `push_back` calls below
    // never reallocate.
    ROVU_TRY(grow(positions_, unique, "positions"));
    ROVU_TRY(grow(indices_, block_.size(), "indices"));
    for (std::size_t k = 0; k < block_.size(); ++k) {
      const std::uint32_t r = remap_[k];
      // Numbers are handed out in order of first use, so a corner is new exactly when its number
      // equals the count of positions this block has added. For the remap 0, 1, 2, 0, 2, 3 with
      // base 10, corners 0, 1, 2 and 5 are kept and the indices become 10, 11, 12, 10, 12, 13.
      if (r == positions_.size() - base) positions_.push_back(block_[k]);  // first use
      indices_.push_back(static_cast<std::uint32_t>(base + r));
    }
    // Keeps the capacity for the next block.
    block_.clear();
    return {};
  }

  // Corners waiting to be welded, relative to `origin_`.
  std::vector<Vec3f> block_{};
  std::vector<std::uint32_t> sequence_{}, remap_{};
  // The distinct corners of the blocks welded so far. Until `finish`, a corner shared by two
  // blocks appears here once for each.
  std::vector<Vec3f> positions_{};
  std::vector<std::uint32_t> indices_{};
  std::optional<Vec3d> origin_{};
};

// The clustered path over a box known from a first pass.
class Clustered {
 public:
  // Sets up the grid from the box of a first pass. The centre becomes the origin, and the grid's
  // corner is given relative to it: for bounds of 2 and 10 on an axis the centre is 6, the corner
  // -4 and the extent 8. The longest extent decides the cell edge.
  static DecodeResult<Clustered> over(const Box& box) {
    // With nothing added the bounds are infinite and the centre would be NaN.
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

  // Expects the same triangles that the box was measured on. They are shifted to the centre in
  // double before they reach the grid, and no colours are passed, matching the grid's creation
  // without them.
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
    // Saved before the grid is moved away.
    const std::uint64_t offered = grid_.triangles_offered;
    Primitive primitive = ROVU_TRY(cluster_remap(std::move(grid_)));
    record_clustering(ctx, offered, primitive);
    Soup::record_tail_notes(ctx, colour_note, non_finite);
    return scene_from_primitive(std::move(primitive), centre_, axes);
  }

  std::uint64_t non_finite = 0;

 private:
  // Private, so that `over`, with its test for an empty box, is the only way in.
  Clustered(const Vec3d& centre, ClusterGrid grid) : centre_(centre), grid_(std::move(grid)) {}
  Vec3d centre_;
  ClusterGrid grid_;
};

// ---------------------------------------------------------------------------
// Binary

DecodeResult<Scene> read_binary(ByteSpan bytes, std::uint64_t count, job::ConversionContext& ctx,
                                const StlLimits& limits) {
  const Orientation axes = stl_axes();
  // Tested before any facet is read. `count` must also match the length of `bytes`, as the facet
  // reads are not checked; `read_stl` derives or compares it from the length.
  if (count > limits.triangle_ceiling)
    return job::fail(DecodeFailure::declined(
        RefusalReason::oversized,
        fmt::format("declares {} triangles, over {}", count, limits.triangle_ceiling)));
  const bool header_colour = as_text(bytes.first(80)).find("COLOR=") != std::string_view::npos;
  std::uint64_t viscam = 0;
  // Call this after `feed`, which does the counting of facet colours. The header marking takes
  // precedence, so at most one colour note results.
  auto colour_note = [&]() -> std::optional<std::string> {
    if (header_colour) return std::string("Materialise COLOR= header colors ignored");
    if (viscam > 0) return fmt::format("{} VisCAM/SolidView facet colors ignored", viscam);
    return std::nullopt;
  };
  // Generic over `Soup` and `Clustered`, which share the shape of `add`. Facets dropped later for
  // their coordinates still count as coloured.
  auto feed = [&](auto& path) -> DecodeStatus {
    for (std::uint64_t i = 0; i < count; ++i) {
      const BinaryTriangle t = read_binary_triangle(bytes, i);
      if (t.attribute & 0x8000) ++viscam;
      ROVU_TRY(path.add(t.corners));
    }
    return {};
  };

  if (count > limits.clustering_threshold) {
    // Two passes over the same bytes: the grid's cell size depends on the extent of the whole
    // model, so the box must be complete before the first triangle is clustered.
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
  // The UTF-8 byte order mark, which some text editors put in front.
  return bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
}

// `solid` alone isn't enough, because the free text at the start of a binary file may begin with
// it too. A second keyword has to follow within the first 4,096 bytes counted from `solid`.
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
    // The one place where the input may end: between solids. One file may hold several, and their
    // triangles all go to the same receiver.
    if (!token) return {};
    if (!equals_ignoring_case(*token, "solid")) return job::fail(corrupt("ASCII STL: expected `solid`"));
    for (;;) {
      token = next_ascii_token(c);
      if (!token) return job::fail(truncated());
      // The rest of the line is the solid's name and is skipped; otherwise its words would be read
      // where the next `solid` is expected.
      if (equals_ignoring_case(*token, "endsolid")) {
        while (c.position < bytes.size() && bytes[c.position] != '\n') ++c.position;
        if (c.position < bytes.size()) ++c.position;
        break;
      }
      if (!equals_ignoring_case(*token, "facet")) continue;  // the solid's name and stray words

      token = next_ascii_token(c);
      if (!token) return job::fail(truncated());
      // The normal may be absent. When present, its numbers must parse, but their values are not
      // used.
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
          // Bounds the memory that one facet can take: the 65,537th vertex fails the read.
          if (vertices.size() == kFacetVertexLimit)
            return job::fail(corrupt("ASCII STL: facet with too many vertices"));
          const Vec3d v = ROVU_TRY(read_triple(c, "ASCII STL vertex"));
          // Z-up to Y-up: (1, 2, 3) becomes (1, 3, -2). The receivers therefore work in output
          // coordinates.
          vertices.push_back({v[0], v[2], -v[1]});
        } else if (equals_ignoring_case(*token, "endloop")) {
          ROVU_TRY(expect_keyword(c, "endfacet"));
          break;
        } else {
          return job::fail(corrupt("ASCII STL: expected `vertex`"));
        }
      }
      // A fan around the first vertex: four vertices give two triangles, and fewer than three give
      // none. A failure from the receiver ends the parse.
      for (std::size_t i = 1; i + 1 < vertices.size(); ++i)
        ROVU_TRY(on_triangle(Triangle{vertices[0], vertices[i], vertices[i + 1]}));
    }
  }
}

}  // namespace

DecodeResult<Scene> read_ascii_stl(ByteSpan bytes, const Orientation& axes, job::ConversionContext& ctx,
                                   const StlLimits& limits) {
  // Parses from the start on each call, which lets it serve both the short input and the second
  // pass of a long one.
  auto read_soup = [&]() -> DecodeResult<Scene> {
    Soup soup;
    ROVU_TRY(parse_ascii(bytes, [&](const Triangle& t) { return soup.add(t); }));
    return soup.finish(ctx, axes, std::nullopt);
  };
  // Short input is read once and takes the exact path, whatever its triangle count.
  if (bytes.size() < limits.ascii_precount_bytes) return read_soup();

  // Too long to risk buffering: count first, then read once more.
  std::uint64_t count = 0;
  Box box;
  // The counting pass keeps no triangles. `count` includes those that are not finite, while the
  // box leaves them out, as its bounds would be spoiled by them.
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
  // The second parse visits the same triangles in the same order; only now do they reach the grid.
  ROVU_TRY(parse_ascii(bytes, [&](const Triangle& t) { return path.add(t); }));
  return path.finish(ctx, axes, std::nullopt);
}

// The order of the tests decides ambiguous input. An exact binary length goes first, so a binary
// file whose header starts with `solid` isn't taken for text. Then comes ASCII, and last a binary
// file whose count disagrees with its length.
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
    // The count is stored with its low byte first. The bytes are widened to 64 bits before
    // shifting, so neither the shift by 24 nor 50 * `declared` below can overflow.
    declared = std::uint64_t{bytes[80]} | std::uint64_t{bytes[81]} << 8 | std::uint64_t{bytes[82]} << 16 |
               std::uint64_t{bytes[83]} << 24;
    // With 2 triangles declared the file must be exactly 84 + 100 = 184 bytes long.
    if (length == 84 + 50 * declared) return read_binary(bytes, declared, ctx, limits);
  }
  if (looks_ascii(bytes)) return read_ascii_stl(bytes, stl_axes(), ctx, limits);
  // The bytes past the head are a whole number of records, so the length replaces the declared
  // count: 234 bytes hold 3 triangles, whatever the header says. A higher count than declared is
  // noted as recomputed, a lower one as truncated. The two can't be equal here, since the exact
  // match has already returned.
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
