// Uniform vertex clustering: vertices snap to the cells of a 3-D grid, each
// occupied cell becomes one vertex at the mean of its points, and the grid is
// coarsened by doubling its cell edge until the result fits its limits.
// Memory is bounded by the output (clusters and kept triangles), never by the
// input.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "rovuvirod/scene/allocation.h"
#include "stl_ply_in/stl_ply_in.h"

namespace rovuvirod::scene::stl_ply_in {
namespace {

// Builds a simplified mesh while triangles arrive one at a time. cluster_triangle sends each
// corner through cluster_point, which finds or adds its cell in the CellMap and adds the point to
// that cluster's sums, and stores the triangle as three cluster ids. Once a limit is passed,
// coarsen_clusters merges cells and renumbers those ids, so an id is valid only until the next
// coarsening. cluster_remap comes last and turns the sums into means and the ids into vertex
// indices.
constexpr std::uint32_t kNoVertex = 0xFFFFFFFFu;

// The cell map, which grows with the clusters, is the clusters' list.
DecodeFailure no_room_for_cells(std::size_t clusters) {
  return grown_list_failure("cluster cells", clusters);
}

// Each coordinate gets 21 bits, so keys are unique only while coordinates stay below 2^21. The
// cell {1, 2, 3} gives 2^42 + 2 × 2^21 + 3 = 4,398,050,705,411.
std::uint64_t cell_key(const std::array<std::uint32_t, 3>& c) {
  return std::uint64_t{c[0]} << 42 | std::uint64_t{c[1]} << 21 | c[2];
}

// The mask is the slot count less one, which works as a remainder only because the tables have
// power-of-two sizes.
std::size_t slot_of(std::uint64_t key, std::size_t mask) {
  // Any function of the key will do; this one spreads the packed fields.
  key ^= key >> 31;
  key *= 0x9E3779B97F4A7C15ull;
  key ^= key >> 29;
  return static_cast<std::size_t>(key) & mask;
}

// Rotates a triangle to start with its smallest id, keeping its winding.
ClusterTriangle rotated(const ClusterTriangle& t) {
  // Gives one face one form whichever corner it began with: {5, 2, 9} and {9, 5, 2} both become
  // {2, 9, 5}, while the opposite winding {2, 5, 9} stays different. The ids must differ, which
  // callers ensure by dropping collapsed triangles first.
  if (t[1] < t[0] && t[1] < t[2]) return {t[1], t[2], t[0]};
  if (t[2] < t[0] && t[2] < t[1]) return {t[2], t[0], t[1]};
  return t;
}

// Finds duplicates only among triangles already passed through rotated, as equal faces must have
// equal triples.
void sort_unique(std::vector<ClusterTriangle>& triangles) {
  if (triangles.size() <= 20) {
    for (std::size_t i = 1; i < triangles.size(); ++i)
      for (std::size_t j = i; j > 0 && triangles[j] < triangles[j - 1]; --j)
        std::swap(triangles[j], triangles[j - 1]);
  } else {
    // Equal triples are identical, so any sort gives the list a stable one would.
    std::sort(triangles.begin(), triangles.end());
  }
  triangles.erase(std::unique(triangles.begin(), triangles.end()), triangles.end());
}

// The cluster of `cell` in (clusters, map), appended when new.
DecodeResult<std::uint32_t> find_or_add(std::vector<Cluster>& clusters, CellMap& map,
                                        const std::array<std::uint32_t, 3>& cell) {
  const std::uint64_t key = cell_key(cell);
  if (auto id = map.find(key)) return *id;
  // Both containers get their room before either receives the new entry, so a refusal leaves no
  // key without its cluster.
  if (!map.make_room()) return std::unexpected(no_room_for_cells(clusters.size()));
  ROVU_TRY(try_grow(clusters, "cluster cells"));
  const auto id = static_cast<std::uint32_t>(clusters.size());
  clusters.push_back(Cluster{.cell = cell});
  map.insert(key, id);
  return id;
}

}  // namespace

// ---------------------------------------------------------------------------
// CellMap

std::optional<CellMap> CellMap::with_room(std::size_t n) {
  CellMap map;
  // Doubles until n entries fill at most half the table: n = 100 gives 256 slots.
  std::size_t slots = 16;
  while (slots / 2 < n) slots *= 2;
  if (!map.rehash(slots)) return std::nullopt;
  return map;
}

std::optional<std::uint32_t> CellMap::find(std::uint64_t key) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  // Linear probing. Entries are never removed, so the first empty slot proves the key absent.
  for (std::size_t i = slot_of(key, mask);; i = (i + 1) & mask) {
    if (slots_[i].key == key) return slots_[i].id;
    if (slots_[i].key == kEmpty) return std::nullopt;
  }
}

bool CellMap::make_room() {
  // At most half full, so every probe ends at an empty slot.
  if (!slots_.empty() && (size_ + 1) <= slots_.size() / 2) return true;
  // With 16 slots the eighth entry still fits; the ninth moves the table to 32.
  return rehash(slots_.empty() ? 16 : slots_.size() * 2);
}

// Expects make_room to have succeeded and the key to be absent; it does not look for a duplicate.
void CellMap::insert(std::uint64_t key, std::uint32_t id) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slot_of(key, mask);
  while (slots_[i].key != kEmpty) i = (i + 1) & mask;
  slots_[i] = {key, id};
  ++size_;
}

bool CellMap::rehash(std::size_t slots) {
  if (slots > std::numeric_limits<std::size_t>::max() / sizeof(Slot) / 2) return false;
  // The new table is allocated before the old one is touched, so a refusal leaves the map as it
  // was. During the move both exist.
  auto fresh = try_make_filled<Slot>(slots, Slot{kEmpty, 0});
  if (!fresh) return false;
  std::vector<Slot> old = std::move(slots_);
  slots_ = std::move(*fresh);
  // insert counts the entries again as they move over.
  size_ = 0;
  for (const Slot& s : old)
    if (s.key != kEmpty) insert(s.key, s.id);
  return true;
}

// ---------------------------------------------------------------------------
// The grid

ClusterGrid ClusterGrid::create(const Vec3d& corner, double cell, bool track_colours) {
  ClusterGrid grid;
  // Corner and cell edge stay fixed from here on. Coarsening only raises the level, and at level L
  // a cell is 2^L edges wide.
  grid.corner = corner;
  grid.cell = cell;
  grid.track_colours = track_colours;
  return grid;
}

// A single point or a set of identical points has extent 0 and gets the edge 1.0, so cluster_point
// does not divide by zero.
double cluster_cell_edge(double largest_extent) {
  // A zero, subnormal or non-finite extent would give no usable edge.
  if (!std::isnormal(largest_extent) || largest_extent < 0) return 1.0;
  return largest_extent / kClusterCellDivisor;
}

DecodeResult<std::uint32_t> cluster_point(ClusterGrid& grid, const Vec3d& p, const Vec4f& colour) {
  std::array<std::uint32_t, 3> cell{};
  for (int a = 0; a < 3; ++a) {
    // The limits are applied before the cast, because converting an out-of-range double to an
    // integer is undefined.
    const double q = std::floor((p[a] - grid.corner[a]) / grid.cell);
    // NaN and everything below the corner land in cell 0.
    const std::uint32_t c = !(q >= 0)                 ? 0
                            : q >= kCellCoordinateMax ? kCellCoordinateMax
                                                      : static_cast<std::uint32_t>(q);
    // Always computed on the finest grid and then shifted, so a new point meets the clusters
    // merged before it: coordinate 13 at level 2 gives 3, just as 13 halves to 6 and then 3.
    cell[a] = c >> grid.level;
  }
  const std::uint32_t id = ROVU_TRY(find_or_add(grid.clusters, grid.cells, cell));
  // Looked up after find_or_add, which may move the list when it grows.
  Cluster& cluster = grid.clusters[id];
  for (int a = 0; a < 3; ++a) cluster.position_sum[a] += p[a];
  if (grid.track_colours)
    for (int c = 0; c < 4; ++c) cluster.colour_sum[c] += colour[c];
  ++cluster.count;
  return id;
}

DecodeResult<std::vector<Cluster>> reserve_cluster_cells(std::uint64_t n) {
  std::vector<Cluster> list;
  ROVU_TRY(try_reserve(list, n, "cluster cells"));
  return list;
}

DecodeStatus coarsen_clusters(ClusterGrid& grid) {
  // Raised first, while the lists still belong to the old level. After a failure below the two
  // disagree, and the grid must not be used further.
  grid.level += 1;
  const std::size_t n = grid.clusters.size();
  // A quarter of the old count is a starting size and not a bound; find_or_add grows the map and
  // the list when fewer cells merge.
  auto map = CellMap::with_room(n / 4 + 1);
  if (!map) return std::unexpected(no_room_for_cells(n));
  std::vector<Cluster> merged = ROVU_TRY(reserve_cluster_cells(n / 4 + 1));
  std::vector<std::uint32_t> remap = ROVU_TRY(try_filled_u32(n, 0, "cluster remap"));

  for (std::size_t i = 0; i < n; ++i) {
    const Cluster& old = grid.clusters[i];
    const std::array<std::uint32_t, 3> cell{old.cell[0] >> 1, old.cell[1] >> 1, old.cell[2] >> 1};
    const std::uint32_t id = ROVU_TRY(find_or_add(merged, *map, cell));
    Cluster& to = merged[id];
    // Sums and counts are merged instead of means, so each point keeps equal weight: a sum of 6
    // over 3 points and 10 over 1 give 16 / 4 = 4, not the 6 that averaging 2 and 10 would.
    for (int a = 0; a < 3; ++a) to.position_sum[a] += old.position_sum[a];
    for (int c = 0; c < 4; ++c) to.colour_sum[c] += old.colour_sum[c];
    to.count += old.count;
    remap[i] = id;
  }

  std::size_t kept = 0;
  for (const ClusterTriangle& t : grid.triangles) {
    // Copied out before the write below, which may hit the same element. Compacting in place works
    // because kept never passes the triangle being read.
    const ClusterTriangle r{remap[t[0]], remap[t[1]], remap[t[2]]};
    if (r[0] == r[1] || r[1] == r[2] || r[0] == r[2]) continue;
    grid.triangles[kept++] = rotated(r);
  }
  grid.triangles.resize(kept);
  // Merging can make different triangles equal, so duplicates are removed again before the limits
  // are tested.
  sort_unique(grid.triangles);
  grid.clusters = std::move(merged);
  grid.cells = std::move(*map);
  return {};
}

DecodeStatus cluster_triangle(ClusterGrid& grid, const std::array<Vec3d, 3>& v,
                              const std::array<Vec4f, 3>& colours) {
  // Counts collapsed triangles as well, so it is the size of the input.
  grid.triangles_offered += 1;
  ClusterTriangle t{};
  for (int k = 0; k < 3; ++k) t[k] = ROVU_TRY(cluster_point(grid, v[k], colours[k]));
  if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) return {};
  ROVU_TRY(try_grow(grid.triangles, "cluster triangles"));
  grid.triangles.push_back(rotated(t));

  const std::uint64_t budget = grid.triangle_limit;
  // The gap to the full budget keeps the sort from running for each new triangle. With a budget of
  // 1,000 the 1,001st triangle starts a sort: 700 left are accepted as they are, 800 lead to
  // coarsening until at most 750 remain.
  const std::uint64_t three_quarters = budget - budget / 4;
  bool over = false;
  if (grid.triangles.size() > budget) {
    sort_unique(grid.triangles);
    over = grid.triangles.size() > three_quarters;
  }
  // Coordinates that fit their 21 key bits are all zero at level 21, leaving a single cell, so
  // further coarsening would change nothing.
  if (grid.level <= 20 && (over || grid.clusters.size() > grid.cluster_limit)) {
    do {
      ROVU_TRY(coarsen_clusters(grid));
    } while (grid.level <= 20 &&
             (grid.triangles.size() > three_quarters || grid.clusters.size() > grid.cluster_limit));
  }
  return {};
}

DecodeResult<Primitive> cluster_remap(ClusterGrid&& grid) {
  // Triangles added since the last sort may hold duplicates.
  sort_unique(grid.triangles);
  std::vector<std::uint32_t> vertex_of =
      ROVU_TRY(try_filled_u32(grid.clusters.size(), kNoVertex, "cluster remap"));
  std::uint32_t vertices = 0;
  // Vertices are numbered by first use: {2, 5, 9} and {2, 7, 5} give 2, 5, 9 and 7 the numbers 0
  // to 3. Clusters that no remaining triangle uses keep kNoVertex and get no vertex.
  for (const ClusterTriangle& t : grid.triangles)
    for (std::uint32_t id : t)
      if (vertex_of[id] == kNoVertex) vertex_of[id] = vertices++;

  Primitive out;
  // Memory is asked for through the fallible reserve, so the resize after it has its room already.
  ROVU_TRY(try_reserve(out.positions, vertices, "positions"));
  out.positions.resize(vertices);
  if (grid.track_colours) {
    std::vector<Vec4f> colours;
    ROVU_TRY(try_reserve(colours, vertices, "colors"));
    colours.resize(vertices);
    out.colours = std::move(colours);
  }
  for (std::size_t id = 0; id < grid.clusters.size(); ++id) {
    const std::uint32_t v = vertex_of[id];
    if (v == kNoVertex) continue;
    const Cluster& c = grid.clusters[id];
    const double count = std::max<double>(c.count, 1);
    // Sums are kept in the input's coordinates, so no corner is added back. Narrowing to float
    // happens only now, after the division.
    for (int a = 0; a < 3; ++a) out.positions[v][a] = static_cast<float>(c.position_sum[a] / count);
    if (out.colours)
      for (int k = 0; k < 4; ++k) (*out.colours)[v][k] = static_cast<float>(c.colour_sum[k] / count);
  }
  ROVU_TRY(try_reserve(out.indices, grid.triangles.size() * 3, "indices"));
  for (const ClusterTriangle& t : grid.triangles)
    for (std::uint32_t id : t) out.indices.push_back(vertex_of[id]);
  return out;
}

void record_clustering(job::ConversionContext& ctx, std::uint64_t offered, const Primitive& primitive) {
  // A point primitive counts as 0 triangles; otherwise three indices make one.
  const std::uint64_t after = primitive.points ? 0 : primitive.indices.size() / 3;
  ctx.simplifications.push_back({"source", "vertex_clustering", offered, after, 0.0f});
  ctx.add_note(
      job::FeatureCategory::approximated, job::NoteCode::triangles_simplified, std::nullopt,
      fmt::format("{} triangles clustered to {} while reading (uniform vertex clustering)", offered, after));
}

}  // namespace rovuvirod::scene::stl_ply_in
