// The STL and PLY readers and the helpers they share: uniform vertex
// clustering for meshes too large to keep exactly, the ASCII token readers,
// the binary facet reader and the one-primitive scene builder.
//
// Every function here reads hostile bytes: declared counts and offsets are
// checked against the data before anything is read, every loop is bounded by
// the data, and lists whose length comes from the input are reserved under
// the memory soft ceiling (a refusal declines the read as `oversized`).
// Nothing keeps a reference to the source bytes past the call.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ply/ply.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/allocation.h"
#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::stl_ply_in {

using ByteSpan = std::span<const std::uint8_t>;

// ---------------------------------------------------------------------------
// Readers.

// Size rules of the STL reader; tests shrink them.
struct StlLimits {
  std::uint64_t triangle_ceiling = 200'000'000;      // more is refused
  std::uint64_t clustering_threshold = 4'000'000;    // more is clustered
  std::uint64_t ascii_precount_bytes = 256'000'064;  // ASCII this long is counted first
};

// Binary or ASCII STL (Z-up) into a validated one-mesh scene (Y-up).
DecodeResult<Scene> read_stl(ByteSpan bytes, job::ConversionContext& ctx, const StlLimits& limits = {});

// Thinning rules of the PLY reader; tests shrink them.
struct PlyLimits {
  std::uint64_t cluster_vertices = 6'000'000;  // a mesh with more vertex rows is clustered
  std::uint64_t cluster_faces = 4'000'000;     // ... or with more face rows
  std::uint64_t point_cap = 4'000'000;         // a point cloud keeps at most this many
  std::uint64_t splat_cap = 4'000'000;         // a splat cloud keeps at most this many
};

// PLY mesh, point cloud, Gaussian-splat or compressed splat file into a
// validated scene.
DecodeResult<Scene> read_ply(ByteSpan bytes, job::ConversionContext& ctx, const PlyLimits& limits = {});

// ---------------------------------------------------------------------------
// The one-primitive scene both readers end with.

// (x, y, z) of a Z-up file read as (x, z, -y).
inline constexpr Mat3d kZUpBasis = {1, 0, 0, 0, 0, 1, 0, -1, 0};

// One mesh of one primitive under one node translated to `origin`; the scene
// is validated and a validation failure is the result.
DecodeResult<Scene> scene_from_primitive(Primitive primitive, const Vec3d& origin, const Orientation& axes);

// n copies of `value`; declined "{label}: {n} elements exceed the memory limit".
inline DecodeResult<std::vector<std::uint32_t>> try_filled_u32(std::uint64_t n, std::uint32_t value,
                                                               std::string_view label) {
  return try_filled<std::uint32_t>(n, value, label);
}
// 0, 1, ..., n - 1; declined as above with "indices".
DecodeResult<std::vector<std::uint32_t>> sequential_indices(std::uint64_t n);

// ---------------------------------------------------------------------------
// STL pieces.

// Corner k (0..2) of the 50-byte binary facet record at `offset`, widened to
// f64 and turned from Z-up to Y-up. The caller guarantees the record lies
// inside the bytes.
static_assert(std::endian::native == std::endian::little, "binary STL is read in place as little-endian");
inline Vec3d facet_vertex(ByteSpan bytes, std::uint64_t offset, int corner) {
  const std::uint8_t* p = bytes.data() + offset + 12 + 12 * corner;
  float v[3];
  std::memcpy(v, p, sizeof v);  // little-endian, like every supported host
  return {v[0], v[2], -static_cast<double>(v[1])};
}

struct BinaryTriangle {
  std::array<Vec3d, 3> corners{};
  std::uint16_t attribute = 0;
};
// Triangle i of a binary STL (record at 84 + 50 i, inside the bytes).
BinaryTriangle read_binary_triangle(ByteSpan bytes, std::uint64_t i);

// The ASCII side of read_stl; `bytes` may start with a byte-order mark.
DecodeResult<Scene> read_ascii_stl(ByteSpan bytes, const Orientation& axes, job::ConversionContext& ctx,
                                   const StlLimits& limits = {});

// The next token as a number: corrupt "{label}: truncated" at the end of the
// data, "{label}: not a number" for anything else.
DecodeResult<double> next_number(ply::AsciiCursor& cursor, std::string_view label);
// The next token must be `keyword` in any ASCII case: corrupt "ASCII STL:
// truncated" at the end, else "ASCII STL: expected `{keyword}` at byte {}"
// with the offset just past the token.
DecodeStatus expect_keyword(ply::AsciiCursor& cursor, std::string_view keyword);

// ---------------------------------------------------------------------------
// Uniform vertex clustering.

struct Cluster {
  Vec4f colour_sum{0, 0, 0, 0};
  Vec3d position_sum{0, 0, 0};
  std::array<std::uint32_t, 3> cell{0, 0, 0};  // at the grid's current level
  std::uint32_t count = 0;
};

// Cell key -> cluster id, open addressing; every growth is reserved under the
// memory ceiling.
class CellMap {
 public:
  // An empty map with room for n keys; none when the ceiling refuses.
  static std::optional<CellMap> with_room(std::size_t n);

  std::optional<std::uint32_t> find(std::uint64_t key) const;
  // Room for one more key; false when the ceiling refuses the growth.
  bool make_room();
  // Inserts a key that is not in the map; make_room() must have succeeded.
  void insert(std::uint64_t key, std::uint32_t id);
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::uint64_t key;
    std::uint32_t id;
  };
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};  // no key has the top bit
  bool rehash(std::size_t slots);
  std::vector<Slot> slots_{};
  std::size_t size_ = 0;
};

using ClusterTriangle = std::array<std::uint32_t, 3>;

// The accumulator of one clustered read, owned by the reader.
struct ClusterGrid {
  // Corner, level-0 cell edge and colour flag; 6,000,000 clusters, 4,000,000
  // triangles, level 0.
  static ClusterGrid create(const Vec3d& corner, double cell, bool track_colours);

  Vec3d corner{};
  double cell = 1;
  std::uint32_t level = 0;
  std::uint64_t cluster_limit = 6'000'000;
  std::uint64_t triangle_limit = 4'000'000;
  bool track_colours = false;
  std::vector<Cluster> clusters{};
  CellMap cells{};
  std::vector<ClusterTriangle> triangles{};
  std::uint64_t triangles_offered = 0;
};

inline constexpr std::uint32_t kCellCoordinateMax = (1u << 21) - 1;
inline constexpr double kClusterCellDivisor = 1732.0508075688772;  // 1000 x sqrt(3)

// Level-0 cell edge for a box's largest extent (1 when that is 0 or not finite).
double cluster_cell_edge(double largest_extent);

// Adds a vertex to the cluster of its cell (made on first touch); the id.
DecodeResult<std::uint32_t> cluster_point(ClusterGrid& grid, const Vec3d& p, const Vec4f& colour);
// Doubles the cell edge: merges clusters, renames and deduplicates triangles.
DecodeStatus coarsen_clusters(ClusterGrid& grid);
// An empty cluster list with room for n.
DecodeResult<std::vector<Cluster>> reserve_cluster_cells(std::uint64_t n);
// Offers one finite triangle (vertices in the grid's frame).
DecodeStatus cluster_triangle(ClusterGrid& grid, const std::array<Vec3d, 3>& v,
                              const std::array<Vec4f, 3>& colours);
// The clustered triangle primitive: one vertex per used cluster at its mean.
DecodeResult<Primitive> cluster_remap(ClusterGrid&& grid);
// The simplification-log entry and the note of one clustered read.
void record_clustering(job::ConversionContext& ctx, std::uint64_t offered, const Primitive& primitive);

}  // namespace rovuvirod::scene::stl_ply_in
