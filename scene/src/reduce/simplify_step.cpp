// Mesh simplification: the triangle and vertex budgets, by one scene-wide
// factor per pass and a ladder of ever more permissive simplifier settings
// per primitive.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "reduce/internal.h"
#include "reduce/meshopt_calls.h"
#include "reduce/reduce.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/allocation.h"
#include "rovuvirod/scene/graph.h"
#include "rovuvirod/scene/pose.h"
#include "scene/scan.h"
#include "simplify/simplify.h"

namespace rovuvirod::scene::reduce {
namespace {

constexpr std::size_t kMinIndices = 96;  // 32 triangles; smaller primitives stay
// Index lists up to this length are kept aside as they are between attempts.
constexpr std::size_t kPlainCopyIndices = std::size_t{1} << 15;

struct Attempt {
  bool sloppy;
  float error;
  unsigned options;
  const char* mode;
};

constexpr Attempt kLadder[] = {
    {false, 0.01f, simplify::kLockBorder, "attribute"},
    {false, 0.05f, simplify::kLockBorder, "attribute"},
    {false, 0.2f, simplify::kLockBorder | simplify::kPermissive, "permissive"},
    {false, 1.0f, simplify::kLockBorder | simplify::kPrune | simplify::kPermissive, "permissive"},
    {true, std::numeric_limits<float>::max(), 0, "sloppy"},
};

// The per-vertex attribute record: normal (0.5), UV set 0 (1.0), colour RGB
// (1.0), morph displacement relative to the primitive's size (1.0). The
// simplifier reads the first three where the primitive keeps them; only the
// displacement is a list of its own.
struct Attributes {
  std::vector<simplify::AttributeStream> streams;
  std::vector<float> displacement;
};

constexpr float kNormalWeights[3] = {0.5f, 0.5f, 0.5f};
constexpr float kUnitWeights[3] = {1.0f, 1.0f, 1.0f};

float primitive_size(std::span<const Vec3f> positions) {
  float lo[3], hi[3];
  bool seen[3] = {false, false, false};
  for (const Vec3f& p : positions)
    for (int a = 0; a < 3; ++a) {
      if (std::isnan(p[a])) continue;
      if (!seen[a]) lo[a] = hi[a] = p[a], seen[a] = true;
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  float size = 0;
  for (int a = 0; a < 3; ++a)
    if (seen[a]) size = std::max(size, hi[a] - lo[a]);
  return std::max(size, 1e-12f);
}

// Fills `a`, emptied first, with the record of `p`.
void attribute_record(const Primitive& p, Attributes& a) {
  a.streams.clear();
  a.displacement.clear();
  const std::size_t n = p.positions.size();
  if (n == 0) return;
  if (p.normals) a.streams.push_back({p.normals->front().data(), sizeof(Vec3f), 3, kNormalWeights});
  if (!p.uv_sets.empty()) a.streams.push_back({p.uv_sets[0].front().data(), sizeof(Vec2f), 2, kUnitWeights});
  if (p.colours) a.streams.push_back({p.colours->front().data(), sizeof(Vec4f), 3, kUnitWeights});
  bool has_morph = false;
  for (const MorphTarget& t : p.morph_targets) has_morph |= t.positions.has_value();
  if (!has_morph) return;
  const float size = primitive_size(p.positions);
  a.displacement.resize(n);
  for (std::size_t v = 0; v < n; ++v) {
    float largest = 0;
    for (const MorphTarget& t : p.morph_targets) {
      if (!t.positions) continue;
      const Vec3f& d = (*t.positions)[v];
      largest = std::max(largest, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
    }
    a.displacement[v] = largest / size;
  }
  a.streams.push_back({a.displacement.data(), sizeof(float), 1, kUnitWeights});
}

// drop_repeated_hashed's table: a list's triangles are hashed into the
// slots, each stamped with the list's number, so that another list's are
// free without clearing them.
struct TriangleTable {
  std::vector<std::uint64_t> slots;
  std::uint16_t list = 0;  // the number of the list in hand; 0, that of zeroed slots, is none's

  // Gives back its memory.
  void release() {
    std::vector<std::uint64_t>().swap(slots);
    list = 0;
  }
};

// What the ladder keeps from one primitive to the next, for its memory: a
// kit of many small props then allocates for the first few only.
struct Workspace {
  // The simplifier of the primitives before, kept while its lists are small.
  std::optional<simplify::MeshSimplification> mesh;
  Attributes attributes;
  std::vector<std::uint32_t> original, destination;
  std::vector<std::uint32_t> starts, order, lows;  // drop_repeated_triangles'
  std::vector<std::uint8_t> repeated;
  TriangleTable triangles;  // drop_repeated_hashed's

  // Gives back the memory of the lists.
  void release_lists() {
    triangles.release();
    attributes = Attributes();
    for (std::vector<std::uint32_t>* list : {&original, &destination, &starts, &order, &lows})
      std::vector<std::uint32_t>().swap(*list);
    std::vector<std::uint8_t>().swap(repeated);
  }
};

// `list` as n copies of `fill`, in its own memory where that suffices;
// false without room for it.
template <class T>
bool try_fill(std::vector<T>& list, std::size_t n, const T& fill) {
  if (!try_make_room(list, n)) return false;
  list.assign(n, fill);
  return true;
}

// A triangle turned to start at its smallest vertex, keeping its winding.
std::array<std::uint32_t, 3> turned_triangle(const std::uint32_t* corners) {
  const std::uint32_t a = corners[0], b = corners[1], c = corners[2];
  if (a <= b && a <= c) return {a, b, c};
  if (b <= a && b <= c) return {b, c, a};
  return {c, a, b};
}

// Lists of up to this many triangles look their repeats up in a table
// (32 KB), which stays cached: counting them by vertex first costs them
// more than it saves.
constexpr std::size_t kHashedTriangles = 2048;

// drop_repeated_triangles for such a list: each triangle looked up, turned,
// among the ones kept before it, and moved to its place as it is kept.
// Without room for the table it leaves the list as it is.
void drop_repeated_hashed(std::vector<std::uint32_t>& indices, TriangleTable& table) {
  constexpr std::uint64_t kMark = 0xFFFFFFFF00000000ull;  // a slot's list number and hash bits
  if (table.slots.empty() && !try_fill(table.slots, 2 * kHashedTriangles, std::uint64_t{0})) return;
  if (++table.list == 0) {  // numbers used up: every slot free again
    std::fill(table.slots.begin(), table.slots.end(), 0);
    table.list = 1;
  }
  const std::size_t n = indices.size() / 3;
  int bits = 4;
  while ((std::size_t{1} << bits) < 2 * n) ++bits;
  const std::size_t mask = (std::size_t{1} << bits) - 1;
  const std::uint64_t number = table.list;  // in a local: a store to a slot could be one to it
  const std::uint64_t list = number << 48;
  std::uint64_t* const slots = table.slots.data();
  std::uint32_t* const index = indices.data();
  std::uint32_t kept = 0;
  for (std::uint32_t* triangle = index; triangle != index + 3 * n; triangle += 3) {
    const std::array<std::uint32_t, 3> key = turned_triangle(triangle);
    const std::uint64_t h =
        (key[0] * 0x9E3779B97F4A7C15ull + (std::uint64_t{key[1]} << 32 | key[2])) * 0xD6E8FEB86659FD93ull;
    // A slot holds its list's number, 16 bits of the hash and the kept
    // triangle's place + 1: triangles are compared only where those agree.
    const std::uint64_t mark = list | (h & 0x0000FFFF00000000ull);
    bool repeat = false;
    for (std::size_t slot = h >> (64 - bits);; slot = (slot + 1) & mask) {
      std::uint64_t& at = slots[slot];
      if ((at >> 48) != number) {
        at = mark | (kept + 1);
        break;
      }
      if ((at & kMark) == mark && turned_triangle(index + 3 * (std::uint32_t(at) - 1)) == key) {
        repeat = true;
        break;
      }
    }
    if (repeat) continue;
    std::uint32_t* const place = index + 3 * kept++;
    if (place != triangle)  // in place until the first repeat
      place[0] = triangle[0], place[1] = triangle[1], place[2] = triangle[2];
  }
  indices.resize(3 * std::size_t{kept});
}

// Takes out every triangle that repeats an earlier one (the same three
// vertices, turning the same way), keeping the order of the rest. Repeats
// draw nothing more, but they count against the target each time: a mesh of
// the same polygon stacked thousands of times would otherwise be simplified
// down to nothing. Turned to start at its smallest vertex, a triangle can
// only repeat one that starts at the same vertex: the triangles are sorted
// by that vertex (counted, so that each vertex's lie in mesh order) and
// each vertex's are compared among themselves. Where triangles share their
// vertices in mesh order that walks the mesh nearly in order, which a
// table hashed on the whole triangle cannot, unless the table stays cached
// (drop_repeated_hashed). Without room for the lists, or with an index past
// the vertices (reported later), it leaves the list as it is.
void drop_repeated_triangles(std::vector<std::uint32_t>& indices, std::size_t vertex_count, Workspace& ws) {
  const std::size_t n = indices.size() / 3;
  if (n < 2) return;
  if (!all_below(indices, vertex_count)) return;
  if (n <= kHashedTriangles) return drop_repeated_hashed(indices, ws.triangles);
  if (!try_fill(ws.starts, vertex_count + 1, 0u) || !try_make_room(ws.order, n) ||
      !try_make_room(ws.lows, n) || !try_fill(ws.repeated, n, std::uint8_t{0}))
    return;
  ws.order.resize(n), ws.lows.resize(n);  // each written before it is read
  // Through plain pointers: the vectors' own would be read again after every store.
  std::uint32_t* const order = ws.order.data();
  std::uint32_t* const low = ws.lows.data();  // each triangle's smallest vertex, taken once
  std::uint8_t* const repeated = ws.repeated.data();
  const std::uint32_t* const index = indices.data();
  const auto turned = [&](std::size_t t) { return turned_triangle(index + 3 * t); };
  const auto smallest = [&](std::size_t t) {
    return std::min({index[3 * t], index[3 * t + 1], index[3 * t + 2]});
  };
  std::uint32_t* const start = ws.starts.data();
  for (std::size_t t = 0; t < n; ++t) ++start[(low[t] = smallest(t)) + 1];
  for (std::size_t v = 0; v < vertex_count; ++v) start[v + 1] += start[v];
  for (std::size_t t = 0; t < n; ++t) order[start[low[t]]++] = static_cast<std::uint32_t>(t);
  // Each vertex's triangles now end where the next vertex's begin.
  bool any = false;
  std::uint32_t begin = 0;
  for (std::size_t v = 0; v < vertex_count; begin = start[v++]) {
    std::uint32_t* const first = order + begin;
    const std::size_t count = start[v] - begin;
    if (count < 2) continue;
    constexpr std::size_t kCompared = 16;  // more are sorted, for a fan around one vertex
    if (count <= kCompared) {
      // Each triangle turned once; all start at v, so the other two corners
      // tell them apart. A repeat of a repeat also repeats the first.
      std::uint64_t keys[kCompared];
      for (std::size_t j = 0; j < count; ++j) {
        const std::array<std::uint32_t, 3> k = turned(first[j]);
        keys[j] = std::uint64_t{k[1]} << 32 | k[2];
      }
      for (std::size_t j = 1; j < count; ++j)
        for (std::size_t i = 0; i < j; ++i)
          if (keys[i] == keys[j]) {
            repeated[first[j]] = 1, any = true;
            break;
          }
      continue;
    }
    std::sort(first, first + count, [&](std::uint32_t x, std::uint32_t y) {
      const auto kx = turned(x), ky = turned(y);
      return kx != ky ? kx < ky : x < y;
    });
    for (std::size_t j = 1; j < count; ++j)
      if (turned(first[j]) == turned(first[j - 1])) repeated[first[j]] = 1, any = true;
  }
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t t = 0; t < n; ++t) {
    if (repeated[t]) continue;
    if (kept != t)
      for (std::size_t k = 0; k < 3; ++k) indices[3 * kept + k] = indices[3 * t + k];
    ++kept;
  }
  indices.resize(3 * kept);
}

// Runs the ladder on one primitive; the accepted result replaces its indices.
// `groups`: its position groups, where the weld found them (see
// simplify::MeshSimplification).
void simplify_primitive(Primitive& p, std::uint64_t target, bool skinned, const Name& name, Workspace& ws,
                        job::ConversionContext& ctx, std::span<const std::uint32_t> groups = {}) {
  const std::size_t triangles_before = p.indices.size() / 3;
  drop_repeated_triangles(p.indices, p.positions.size(), ws);
  // A large primitive's lists are its own, given back as soon as it is done with them.
  if (3 * triangles_before > kPlainCopyIndices) ws.release_lists();
  const std::size_t index_count = p.indices.size();
  const std::size_t vertex_count = p.positions.size();
  for (const auto& set : p.uv_sets)
    ROVU_CHECK(set.size() == vertex_count, "simplify: UV set of another length than the positions");
  ROVU_CHECK(!p.normals || p.normals->size() == vertex_count, "simplify: normals of another length");
  ROVU_CHECK(!p.colours || p.colours->size() == vertex_count, "simplify: colours of another length");
  for (const MorphTarget& t : p.morph_targets)
    ROVU_CHECK(!t.positions || t.positions->size() == vertex_count,
               "simplify: morph deltas of another length");

  attribute_record(p, ws.attributes);
  const Attributes& attributes = ws.attributes;
  const float* positions = p.positions.empty() ? nullptr : p.positions[0].data();
  const std::size_t target_indices = 3 * target;
  const unsigned regularize = skinned ? simplify::kRegularize : 0u;

  // Each attempt starts from the list as it came. The attribute-aware ones
  // run in place, in the primitive's own list, and the list as it came is
  // kept aside compressed, at a few bytes a triangle: a large mesh then
  // needs no second list of its size. A small one keeps a plain copy, which
  // costs less than coding it, and every attempt reads that copy and writes
  // into the primitive's list: a failed one leaves nothing to put back.
  const bool small = index_count <= kPlainCopyIndices;
  const std::vector<std::uint8_t> original =
      small ? std::vector<std::uint8_t>() : meshopt::encode_indices(p.indices, vertex_count);
  if (small) ws.original.assign(p.indices.begin(), p.indices.end());
  const std::vector<std::uint32_t>& original_small = ws.original;
  bool changed = false;
  std::size_t r = 0;
  float error = 0;
  const char* mode = nullptr;
  // One set-up serves the attempts for as long as they change nothing; a
  // large one is given back before the sloppy attempt and the compaction.
  std::optional<simplify::MeshSimplification>& mesh = ws.mesh;
  if (mesh)
    mesh->reset(positions, vertex_count, sizeof(Vec3f), attributes.streams, nullptr, groups);
  else
    mesh.emplace(positions, vertex_count, sizeof(Vec3f), attributes.streams, nullptr, groups);
  for (std::size_t a = 0; a < std::size(kLadder); ++a) {
    const Attempt& attempt = kLadder[a];
    const Attempt* next = a + 1 < std::size(kLadder) ? &kLadder[a + 1] : nullptr;
    if (index_count <= target_indices) {  // its repeats gone, within the target already
      r = index_count;
      mode = attempt.mode;
      break;
    }
    if (changed && !small) meshopt::decode_indices(p.indices, original);
    changed = true;
    error = 0;
    const std::uint32_t* const indices = small ? original_small.data() : p.indices.data();
    if (attempt.sloppy && small) {
      r = meshopt::simplify_sloppy(p.indices, original_small, {positions, 3 * vertex_count}, target_indices,
                                   attempt.error, &error);
    } else if (attempt.sloppy) {
      mesh.reset();
      ws.destination.assign(index_count, 0);
      r = meshopt::simplify_sloppy(ws.destination, p.indices, {positions, 3 * vertex_count}, target_indices,
                                   attempt.error, &error);
      p.indices.swap(ws.destination);
      std::vector<std::uint32_t>().swap(ws.destination);
    } else {
      const float next_error = next && !next->sloppy && next->options == attempt.options ? next->error : 0;
      // The largest error of the attempts that add kPermissive to these
      // options, pruning or not; after a permissive one, that of the
      // pruning attempt right after it.
      float later_error = 0;
      if (attempt.options & simplify::kPermissive) {
        if (next && !next->sloppy && !(attempt.options & simplify::kPrune) &&
            next->options == (attempt.options | simplify::kPrune))
          later_error = next->error;
      } else {
        for (const Attempt& later : std::span(kLadder).subspan(a + 1))
          if (!later.sloppy &&
              (later.options & ~simplify::kPrune) == (attempt.options | simplify::kPermissive))
            later_error = std::max(later_error, later.error);
      }
      // The permissive attempt right after this one, with the same target.
      const float permissive_error =
          next && !next->sloppy && next->options == (attempt.options | simplify::kPermissive) ? next->error
                                                                                              : 0;
      r = mesh->run(p.indices.data(), indices, index_count, target_indices, attempt.error,
                    attempt.options | regularize, &error, next_error, later_error, permissive_error);
    }
    mode = attempt.mode;
    if (attempt.sloppy || (r >= 1 && r <= target_indices)) break;
  }
  if (!small) mesh.reset();

  p.indices.resize(std::min(r, index_count));
  detail::renumber_by_first_use(p, false);
  ctx.simplifications.push_back(
      {job::cap_text(name.value_or("")), mode, triangles_before, p.indices.size() / 3, error});
  if (!small) ws.release_lists();
}

// The sloppy simplifier may leave a small primitive without a triangle. The
// GLB holds nothing of it, so the scene keeps nothing either (its draw call
// would be counted in the report but never written), and the report lists
// it as left out: a note per primitive, subject the mesh's name. A mesh
// with no primitive left is drawn by no node.
void drop_emptied(Scene& scene, std::vector<std::pair<std::size_t, const Primitive*>> emptied,
                  job::ConversionContext& ctx) {
  if (emptied.empty()) return;
  // Both passes may empty primitives of one mesh: each mesh's go at once.
  std::stable_sort(emptied.begin(), emptied.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  bool emptied_mesh = false;
  for (std::size_t e = 0; e < emptied.size();) {
    Mesh& mesh = scene.meshes[emptied[e].first];
    std::vector<const Primitive*> gone;
    for (; e < emptied.size() && &scene.meshes[emptied[e].first] == &mesh; ++e) {
      gone.push_back(emptied[e].second);
      ctx.add_note(job::FeatureCategory::excluded, job::NoteCode::triangles_simplified, mesh.name,
                   std::string("every triangle simplified away to meet the triangle budget"));
    }
    std::erase_if(mesh.primitives,
                  [&](const Primitive& p) { return std::find(gone.begin(), gone.end(), &p) != gone.end(); });
    emptied_mesh |= mesh.primitives.empty();
  }
  if (!emptied_mesh) return;
  for (Node& node : scene.nodes)
    if (node.mesh && scene.meshes[*node.mesh].primitives.empty()) node.mesh.reset();
  drop_unused_meshes(scene);
}

// The shares of the drawn triangles and vertices that the budgets allow,
// and the smaller one.
struct BudgetShares {
  double triangles, vertices, smaller;
};
BudgetShares budget_shares(const job::DrawnCounts& counts, std::uint64_t T, std::uint64_t V) {
  const double rt = double(T) / double(std::max<std::uint64_t>(counts.triangles, 1));
  const double rv = double(V) / double(std::max<std::uint64_t>(counts.vertices, 1));
  return {rt, rv, std::isnan(rv) ? rt : std::min(rt, rv)};
}

}  // namespace

bool over_budgets(const Scene& scene, std::uint64_t T, std::uint64_t V) {
  return !(budget_shares(count_drawn(scene), T, V).smaller >= 1.0);
}

void simplify_meshes(Scene& scene, std::uint64_t T, std::uint64_t V, job::ConversionContext& ctx,
                     std::vector<FlatSurface> surfaces, const PositionGroups& positions) {
  std::vector<std::uint8_t> skinned(scene.meshes.size(), 0);
  std::vector<std::pair<std::size_t, const Primitive*>> emptied;  // (mesh, primitive), in mesh order
  Workspace workspace;
  for (const Node& node : scene.nodes)
    if (node.mesh && node.skin) skinned[*node.mesh] = 1;

  bool within = false;           // ended on the in-budget test
  std::size_t next_surface = 0;  // of `surfaces`, met in the first pass
  std::size_t next_grouped = 0;  // of `positions`, the same
  for (int pass = 0; pass < 2 && !within; ++pass) {
    const job::DrawnCounts counts = count_drawn(scene);
    const std::uint64_t t = counts.triangles;
    const auto [rt, rv, smaller] = budget_shares(counts, T, V);
    within = smaller >= 1.0;
    if (within) break;

    std::uint64_t fixed = 0;
    for (const Mesh& mesh : scene.meshes)
      for (const Primitive& p : mesh.primitives)
        if (!p.points && p.indices.size() < kMinIndices) fixed += p.indices.size() / 3;

    double f = 1.0;
    if (t != fixed) {
      std::uint64_t goal = detail::saturate_u64(rv * double(T) / std::max(rt, 1e-12));
      goal = std::min(goal, T);
      const std::uint64_t reducible = goal < fixed ? 0 : goal - fixed;
      f = std::min(1.0, double(reducible) / double(t - fixed));
    }
    if (pass == 1 && f >= 0.999) break;

    for (std::size_t m = 0; m < scene.meshes.size(); ++m) {
      Mesh& mesh = scene.meshes[m];
      for (Primitive& p : mesh.primitives) {
        FlatSurface* surface = nullptr;
        if (pass == 0 && next_surface < surfaces.size() && surfaces[next_surface].primitive == &p)
          surface = &surfaces[next_surface++];
        std::span<const std::uint32_t> groups;
        if (pass == 0 && next_grouped < positions.primitives.size() &&
            positions.primitives[next_grouped].first == &p) {
          const std::size_t at = positions.primitives[next_grouped++].second;
          const std::size_t end = next_grouped < positions.primitives.size()
                                      ? positions.primitives[next_grouped].second
                                      : positions.groups.size();
          groups = std::span(positions.groups).subspan(at, end - at);
        }
        if (p.points || p.indices.size() < kMinIndices) continue;
        const std::uint64_t n = p.indices.size() / 3;
        std::uint64_t target = detail::saturate_u64(std::floor(double(n) * f));
        if (target == 0) target = 1;
        if (target >= n) continue;
        // Flat-shaded, every edge would be a seam of its normals, which say
        // nothing the positions do not: the surface is simplified alone,
        // welded where only the normals told corners apart, and shaded flat
        // again.
        const bool flat = surface || flat_shaded(p);
        if (surface)
          weld_surface(p, *surface);
        else if (flat)
          p.normals.reset(), weld_vertices(p);
        simplify_primitive(p, target, skinned[m] != 0, mesh.name, workspace, ctx,
                           flat ? std::span<const std::uint32_t>() : groups);
        if (flat) shade_flat(p);
        if (p.indices.empty()) emptied.push_back({m, &p});
      }
    }
  }

  drop_emptied(scene, std::move(emptied), ctx);
  if (within) return;
  const job::DrawnCounts after = count_drawn(scene);
  if (after.triangles > T || after.vertices > V) {
    ctx.budget_unmet = true;
    ctx.add_note(
        job::FeatureCategory::approximated, job::NoteCode::triangle_budget_unmet, std::nullopt,
        fmt::format("{} triangles, {} vertices remain over the budget", after.triangles, after.vertices));
  }
}

}  // namespace rovuvirod::scene::reduce
