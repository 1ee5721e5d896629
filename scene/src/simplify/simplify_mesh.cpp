// Quadric edge-collapse simplification with attribute quadrics.
//
// Each position (vertices with bit-identical positions form one, their
// members are its wedges) carries a plane quadric: the area-weighted planes
// of its triangles plus planes along open edges that hold borders and seams
// in place. Each wedge carries an attribute quadric: per attribute, the
// area-weighted linear field of its triangles. A collapse moves every wedge
// of one position onto a wedge of a neighbouring position; its error is the
// mean squared plane distance at the new place plus the mean squared
// attribute deviation there, all in a space where the mesh's largest extent
// is 1.
//
// Collapses run in passes: every edge proposes its cheaper direction, and of
// the cheapest proposals those that are the cheapest at both their ends are
// applied. Passes repeat until the target is reached or nothing more fits
// under the error limit.
//
// Meshes without wedges (every vertex its own position) take a leaner path:
// one corner list, and no wedge bookkeeping in the passes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "rovuvirod/common/error.h"
#include "simplify/simplify.h"
#include "simplify/unit_box.h"

namespace rovuvirod::scene::simplify {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::uint64_t kNoOrder = ~std::uint64_t(0);
constexpr std::size_t kMaxAttributes = 32;
constexpr float kEdgeWeight = 10.0f;       // open-edge planes against triangle planes
constexpr double kRegularizeWeight = 1.0;  // edge length in the order of collapses
constexpr int kMaxPasses = 1000;
constexpr std::size_t kMinPassShare = 16;  // a pass may look at 1/16 of its proposals
constexpr int kMaxRounds = 8;              // rounds of local minima in one pass
// Attributes count for a hundredth of their weighted squared deviation, so
// that weights near 1 do not freeze curved meshes whose normals turn fast.
constexpr double kAttributeScale = 0.01;
// Neighbourhoods up to this many triangles are compared pairwise; larger
// ones are sorted first, so that a vertex shared by a huge fan stays cheap.
constexpr std::size_t kSmallRing = 24;

struct V3 {
  float x, y, z;
};
inline V3 sub(V3 a, V3 b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline V3 cross(V3 a, V3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float dot(V3 a, V3 b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Symmetric 3 x 3 part, linear part, constant and weight of a quadric.
struct Quadric {
  float a00 = 0, a11 = 0, a22 = 0, a01 = 0, a02 = 0, a12 = 0;
  float b0 = 0, b1 = 0, b2 = 0;
  float c = 0, w = 0;

  void add_plane(V3 n, float d, float weight) {
    a00 += weight * n.x * n.x, a11 += weight * n.y * n.y, a22 += weight * n.z * n.z;
    a01 += weight * n.x * n.y, a02 += weight * n.x * n.z, a12 += weight * n.y * n.z;
    b0 += weight * n.x * d, b1 += weight * n.y * d, b2 += weight * n.z * d;
    c += weight * d * d;
    w += weight;
  }
  void add(const Quadric& q) {
    a00 += q.a00, a11 += q.a11, a22 += q.a22, a01 += q.a01, a02 += q.a02, a12 += q.a12;
    b0 += q.b0, b1 += q.b1, b2 += q.b2, c += q.c, w += q.w;
  }
  // p^T A p + 2 b.p + c, in double.
  double value(V3 p) const {
    const double x = p.x, y = p.y, z = p.z;
    return x * (a00 * x + 2.0 * (a01 * y + a02 * z)) + y * (a11 * y + 2.0 * a12 * z) + a22 * z * z +
           2.0 * (b0 * x + b1 * y + b2 * z) + c;
  }
};

// A proposed collapse: the float bits of its order (its error, or the error
// and the edge length when regularizing), its ends and its error. Ties of
// the order are broken by the position it moves.
struct Proposal {
  std::uint32_t key, from, to;
  float error;
  std::uint64_t order() const { return std::uint64_t(key) << 32 | from; }
};

// The largest order key among the `count` smallest of `proposals`, to
// 1/65536 of the key range: every key up to the returned one is taken, so
// slightly more than `count` may be.
std::uint32_t key_threshold(const std::vector<Proposal>& proposals, std::size_t count) {
  if (count >= proposals.size()) return 0xFFFFFFFFu;
  std::vector<std::uint32_t> histogram(1u << 16, 0);
  for (const Proposal& p : proposals) ++histogram[p.key >> 16];
  std::size_t seen = 0;
  for (std::uint32_t bucket = 0;; ++bucket) {
    seen += histogram[bucket];
    if (seen >= count) return bucket << 16 | 0xFFFFu;
  }
}

// The mesh being simplified: positions scaled to the unit extent, the
// position groups, the quadrics and the live triangle list.
class Simplifier {
 public:
  Simplifier(const std::uint32_t* indices, std::size_t index_count, const float* positions,
             std::size_t vertex_count, std::size_t stride, const float* attributes,
             std::size_t attribute_stride, const float* weights, std::size_t attribute_count,
             const unsigned char* lock, unsigned options)
      : n_(vertex_count), k_(attribute_count), options_(options) {
    load_positions(positions, stride);
    if (k_ > 0) {
      attrs_.resize(n_ * k_);
      for (std::size_t v = 0; v < n_; ++v) {
        const float* row = detail::strided_row(attributes, attribute_stride, v);
        for (std::size_t a = 0; a < k_; ++a) attrs_[v * k_ + a] = row[a] * weights[a];
      }
    }
    group_positions();
    load_triangles(indices, index_count);
    build_adjacency();
    classify(lock);
    build_quadrics();
  }

  std::size_t run(std::size_t target_index_count, float target_error, std::uint32_t* destination,
                  float* result_error) {
    const double limit = double(target_error) * double(target_error);
    const std::size_t target = target_index_count / 3;
    if (options_ & kPrune) prune(target, target_error);
    for (int pass = 0; pass < kMaxPasses && tris_.size() / 3 > target; ++pass)
      if (!collapse_pass(target, limit)) break;
    std::copy(tris_.begin(), tris_.end(), destination);
    if (result_error) *result_error = static_cast<float>(std::sqrt(max_error_));
    return tris_.size();
  }

 private:
  enum Kind : std::uint8_t { kManifold, kBorder, kLocked };

  void load_positions(const float* positions, std::size_t stride) {
    pos_.resize(n_);
    const detail::UnitBox box = detail::unit_box(positions, n_, stride);
    for (std::size_t v = 0; v < n_; ++v) {
      const float* p = detail::strided_row(positions, stride, v);
      pos_[v] = {(p[0] - box.lo[0]) * box.scale, (p[1] - box.lo[1]) * box.scale,
                 (p[2] - box.lo[2]) * box.scale};
    }
  }

  // canon_: the first vertex of each vertex's position; ring_: the next
  // wedge of the same position, around a cycle. Both stay empty when every
  // vertex is its own position.
  void group_positions() {
    std::size_t size = 16;
    while (size < 2 * n_) size <<= 1;
    std::vector<std::uint32_t> table(size, kNone);
    std::vector<std::uint32_t> canon(n_);
    for (std::uint32_t v = 0; v < n_; ++v) {
      std::uint32_t key[3];
      std::memcpy(key, &pos_[v], sizeof key);
      std::uint64_t h = (std::uint64_t(key[0]) * 0x9E3779B97F4A7C15ull) ^
                        (std::uint64_t(key[1]) * 0xC2B2AE3D27D4EB4Full) ^
                        (std::uint64_t(key[2]) * 0x165667B19E3779F9ull);
      h ^= h >> 29;
      std::size_t slot = h & (size - 1);
      while (table[slot] != kNone && std::memcmp(&pos_[table[slot]], &pos_[v], sizeof(V3)) != 0)
        slot = (slot + 1) & (size - 1);
      if (table[slot] == kNone) {
        table[slot] = v;
        canon[v] = v;
      } else {
        canon[v] = table[slot];
        wedges_ = true;
      }
    }
    if (!wedges_) return;
    canon_ = std::move(canon);
    ring_.resize(n_);
    for (std::uint32_t v = 0; v < n_; ++v) {
      const std::uint32_t c = canon_[v];
      if (c == v) {
        ring_[v] = v;
      } else {
        ring_[v] = ring_[c];
        ring_[c] = v;
      }
    }
  }

  std::uint32_t canon(std::uint32_t v) const { return wedges_ ? canon_[v] : v; }
  std::uint32_t next_wedge(std::uint32_t v) const { return wedges_ ? ring_[v] : v; }
  bool single_wedge(std::uint32_t p) const { return !wedges_ || ring_[p] == p; }

  // The live triangles, without those whose corners share a position.
  void load_triangles(const std::uint32_t* indices, std::size_t index_count) {
    tris_.resize(index_count);
    if (wedges_) ptris_.resize(index_count);
    std::size_t out = 0;
    for (std::size_t i = 0; i + 3 <= index_count; i += 3) {
      const std::uint32_t a = indices[i], b = indices[i + 1], c = indices[i + 2];
      const std::uint32_t pa = canon(a), pb = canon(b), pc = canon(c);
      if (pa == pb || pa == pc || pb == pc) continue;
      tris_[out] = a, tris_[out + 1] = b, tris_[out + 2] = c;
      if (wedges_) ptris_[out] = pa, ptris_[out + 1] = pb, ptris_[out + 2] = pc;
      out += 3;
    }
    tris_.resize(out);
    if (wedges_) ptris_.resize(out);
  }

  // Position of corner i at the start of the pass.
  std::uint32_t pcorner(std::size_t i) const { return wedges_ ? ptris_[i] : tris_[i]; }
  std::uint32_t pcorner(std::uint32_t t, int c) const { return pcorner(3 * std::size_t(t) + c); }
  static std::size_t next_corner(std::size_t i) { return i % 3 == 2 ? i - 2 : i + 1; }

  // Triangles around each position, from the live triangle list. Counts go
  // into offsets_[p + 1], the fill walks offsets_[p] up to the next start,
  // and one shift puts every list's start back in place.
  void build_adjacency() {
    offsets_.assign(n_ + 1, 0);
    const std::size_t corners = tris_.size();
    for (std::size_t i = 0; i < corners; ++i) ++offsets_[pcorner(i) + 1];
    for (std::size_t p = 0; p < n_; ++p) offsets_[p + 1] += offsets_[p];
    adjacency_.resize(corners);
    for (std::size_t i = 0; i < corners; ++i) adjacency_[offsets_[pcorner(i)]++] = std::uint32_t(i / 3);
    for (std::size_t p = n_; p > 0; --p) offsets_[p] = offsets_[p - 1];
    offsets_[0] = 0;
  }

  int corner_of(std::uint32_t t, std::uint32_t position) const {
    for (int c = 0; c < 3; ++c)
      if (pcorner(t, c) == position) return c;
    return -1;
  }

  // How many triangles run from position `from` to `to`, at the pass start.
  std::size_t count_half_edges(std::uint32_t from, std::uint32_t to) const {
    std::size_t count = 0;
    for (std::uint32_t e = offsets_[from]; e < offsets_[from + 1]; ++e) {
      const std::uint32_t t = adjacency_[e];
      const int c = corner_of(t, from);
      if (pcorner(t, (c + 1) % 3) == to) ++count;
    }
    return count;
  }
  bool has_half_edge(std::uint32_t from, std::uint32_t to) const { return count_half_edges(from, to) > 0; }

  // Position edges: a border vertex has exactly one open edge out and one
  // in; anything else with open or repeated edges is locked, as are the
  // vertices the caller pins (and borders under kLockBorder).
  void classify(const unsigned char* lock) {
    kind_.assign(n_, kManifold);
    std::vector<std::uint32_t> outs, ins;
    for (std::uint32_t v = 0; v < n_; ++v) {
      if (offsets_[v] == offsets_[v + 1]) continue;
      outs.clear();
      ins.clear();
      for (std::uint32_t e = offsets_[v]; e < offsets_[v + 1]; ++e) {
        const std::uint32_t t = adjacency_[e];
        const int c = corner_of(t, v);
        outs.push_back(pcorner(t, (c + 1) % 3));
        ins.push_back(pcorner(t, (c + 2) % 3));
      }
      // An edge out to x is open when no edge comes in from x, and the other
      // way round; an edge out twice is repeated.
      std::size_t open_out = 0, open_in = 0;
      bool repeated = false;
      const std::size_t ring = outs.size();
      if (ring <= kSmallRing) {
        const std::uint32_t* o = outs.data();
        const std::uint32_t* in = ins.data();
        auto has = [ring](const std::uint32_t* list, std::uint32_t x) {
          for (std::size_t j = 0; j < ring; ++j)
            if (list[j] == x) return true;
          return false;
        };
        for (std::size_t i = 0; i < ring; ++i) {
          open_out += !has(in, o[i]);
          open_in += !has(o, in[i]);
          for (std::size_t j = i + 1; j < ring; ++j) repeated |= o[i] == o[j];
        }
      } else {
        std::sort(outs.begin(), outs.end());
        std::sort(ins.begin(), ins.end());
        for (std::size_t i = 0; i < outs.size(); ++i) {
          open_out += !std::binary_search(ins.begin(), ins.end(), outs[i]);
          open_in += !std::binary_search(outs.begin(), outs.end(), ins[i]);
          repeated |= i > 0 && outs[i] == outs[i - 1];
        }
      }
      if (repeated || open_out != open_in || open_out > 1)
        kind_[v] = kLocked;
      else if (open_out == 1)
        kind_[v] = (options_ & kLockBorder) ? kLocked : kBorder;
    }
    if (lock)
      for (std::uint32_t v = 0; v < n_; ++v)
        if (lock[v]) kind_[canon(v)] = kLocked;
  }

  // Whether some live triangle runs from wedge a to wedge b. An edge between
  // two single-wedge positions, one of them manifold, always has its twin.
  bool has_wedge_half_edge(std::uint32_t a, std::uint32_t b) const {
    const std::uint32_t pa = canon(a), pb = canon(b);
    if (single_wedge(pa) && single_wedge(pb) && (kind_[pa] == kManifold || kind_[pb] == kManifold))
      return true;
    for (std::uint32_t e = offsets_[pa]; e < offsets_[pa + 1]; ++e) {
      const std::size_t t = adjacency_[e];
      for (int c = 0; c < 3; ++c)
        if (tris_[3 * t + c] == a && tris_[3 * t + (c + 1) % 3] == b) return true;
    }
    return false;
  }

  void build_quadrics() {
    pq_.assign(n_, Quadric{});
    if (k_ > 0) {
      aq_.assign(n_, Quadric{});
      grad_.assign(n_ * k_ * 4, 0.0f);
    }
    std::vector<float> g(k_ * 4);
    for (std::size_t t = 0; t < tris_.size() / 3; ++t) {
      const std::uint32_t v[3] = {tris_[3 * t], tris_[3 * t + 1], tris_[3 * t + 2]};
      const std::uint32_t pv[3] = {pcorner(3 * t), pcorner(3 * t + 1), pcorner(3 * t + 2)};
      const V3 p0 = pos_[v[0]], p1 = pos_[v[1]], p2 = pos_[v[2]];
      const V3 e1 = sub(p1, p0), e2 = sub(p2, p0);
      const V3 normal = cross(e1, e2);
      const float area2 = std::sqrt(dot(normal, normal));
      if (!(area2 > 0)) continue;
      const V3 n{normal.x / area2, normal.y / area2, normal.z / area2};
      const float area = 0.5f * area2;
      for (std::uint32_t p : pv) pq_[p].add_plane(n, -dot(n, p0), area);

      // Planes through the open edges, perpendicular to the triangle.
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t a = v[c], b = v[(c + 1) % 3];
        if (has_wedge_half_edge(b, a)) continue;
        const V3 edge = sub(pos_[b], pos_[a]);
        V3 m = cross(edge, n);
        const float len = std::sqrt(dot(m, m));
        if (!(len > 0)) continue;
        m = {m.x / len, m.y / len, m.z / len};
        const float weight = dot(edge, edge) * kEdgeWeight;
        pq_[pv[c]].add_plane(m, -dot(m, pos_[a]), weight);
        pq_[pv[(c + 1) % 3]].add_plane(m, -dot(m, pos_[a]), weight);
      }

      if (k_ == 0) continue;
      // Per attribute the linear field s(p) = g.p + d over the triangle.
      const float inv = 1.0f / dot(normal, normal);
      const V3 u = cross(e2, normal), w = cross(normal, e1);
      for (std::size_t a = 0; a < k_; ++a) {
        const float s0 = attrs_[v[0] * k_ + a], s1 = attrs_[v[1] * k_ + a], s2 = attrs_[v[2] * k_ + a];
        const float d1 = (s1 - s0) * inv, d2 = (s2 - s0) * inv;
        const V3 grad{d1 * u.x + d2 * w.x, d1 * u.y + d2 * w.y, d1 * u.z + d2 * w.z};
        g[4 * a] = grad.x, g[4 * a + 1] = grad.y, g[4 * a + 2] = grad.z;
        g[4 * a + 3] = s0 - dot(grad, p0);
      }
      for (std::uint32_t c : v) {
        Quadric& q = aq_[c];
        float* gc = &grad_[std::size_t(c) * k_ * 4];
        for (std::size_t a = 0; a < k_; ++a) {
          const V3 ga{g[4 * a], g[4 * a + 1], g[4 * a + 2]};
          const float d = g[4 * a + 3];
          q.a00 += area * ga.x * ga.x, q.a11 += area * ga.y * ga.y, q.a22 += area * ga.z * ga.z;
          q.a01 += area * ga.x * ga.y, q.a02 += area * ga.x * ga.z, q.a12 += area * ga.y * ga.z;
          q.b0 += area * ga.x * d, q.b1 += area * ga.y * d, q.b2 += area * ga.z * d;
          q.c += area * d * d;
          gc[4 * a] += area * ga.x, gc[4 * a + 1] += area * ga.y, gc[4 * a + 2] += area * ga.z;
          gc[4 * a + 3] += area * d;
        }
        q.w += area;
      }
    }
  }

  // Mean squared plane distance of position `from` at the place of `to`.
  double position_error(std::uint32_t from, V3 at) const {
    const Quadric& q = pq_[from];
    return q.w > 0 ? std::fabs(q.value(at)) / q.w : 0.0;
  }

  // Mean squared attribute deviation of wedge `w` at wedge `to`.
  double attribute_error(std::uint32_t w, std::uint32_t to) const {
    const Quadric& q = aq_[w];
    if (!(q.w > 0)) return 0.0;
    const V3 p = pos_[to];
    double r = q.value(p);
    const float* gw = &grad_[std::size_t(w) * k_ * 4];
    const float* s = &attrs_[std::size_t(to) * k_];
    for (std::size_t a = 0; a < k_; ++a) {
      const double field =
          double(gw[4 * a]) * p.x + double(gw[4 * a + 1]) * p.y + double(gw[4 * a + 2]) * p.z + gw[4 * a + 3];
      r += -2.0 * s[a] * field + double(q.w) * s[a] * s[a];
    }
    return std::fabs(r) / q.w;
  }

  // The common collapse: a manifold position of one wedge onto a position of
  // one wedge, where the wedge simply goes onto the other.
  bool simple(std::uint32_t from, std::uint32_t to) const {
    return kind_[from] == kManifold && single_wedge(from) && single_wedge(to);
  }
  double simple_error(std::uint32_t from, std::uint32_t to) const {
    double error = position_error(from, pos_[to]);
    if (k_ > 0) error += kAttributeScale * attribute_error(from, to);
    return error;
  }

  // Where every live wedge of `from` goes when it collapses onto `to`, and
  // the error of it; false when the collapse is not allowed. Strictly, each
  // wedge must share an edge with exactly one wedge of `to`; permissively a
  // wedge may also take the wedge of `to` that fits its attributes best.
  bool plan(std::uint32_t from, std::uint32_t to, double& error) {
    if (kind_[from] == kLocked) return false;
    mapping_.clear();
    if (simple(from, to)) {
      error = simple_error(from, to);
      mapping_.push_back({from, to});
      return true;
    }
    pairs_.clear();
    for (std::uint32_t e = offsets_[from]; e < offsets_[from + 1]; ++e) {
      const std::uint32_t t = adjacency_[e];
      if (collapsed(t)) continue;
      const int cf = current_corner_of(t, from), ct = current_corner_of(t, to);
      if (cf >= 0 && ct >= 0) pairs_.push_back({wedge(t, cf), wedge(t, ct)});
    }
    if (pairs_.empty()) return false;
    if (kind_[from] == kBorder && !(open_position_edge(from, to))) return false;

    const bool permissive = (options_ & kPermissive) != 0;
    std::sort(pairs_.begin(), pairs_.end());
    pairs_.erase(std::unique(pairs_.begin(), pairs_.end()), pairs_.end());
    error = position_error(from, pos_[to]);
    std::uint32_t w = from;
    do {
      if (live(w)) {
        auto it = std::lower_bound(pairs_.begin(), pairs_.end(), std::pair{w, 0u});
        std::uint32_t choice = kNone;
        if (it != pairs_.end() && it->first == w) {
          choice = it->second;
          const bool several = it + 1 != pairs_.end() && (it + 1)->first == w;
          if (several && !permissive) return false;
          for (; it != pairs_.end() && it->first == w; ++it)
            if (k_ > 0 && attribute_error(w, it->second) < attribute_error(w, choice)) choice = it->second;
        } else {
          if (!permissive) return false;
          // No shared edge: the live wedge of `to` whose attributes fit best.
          std::uint32_t x = to;
          do {
            if (live(x) &&
                (choice == kNone || (k_ > 0 && attribute_error(w, x) < attribute_error(w, choice))))
              choice = x;
            x = next_wedge(x);
          } while (x != to);
          if (choice == kNone) return false;
        }
        if (k_ > 0) error += kAttributeScale * attribute_error(w, choice);
        mapping_.push_back({w, choice});
      }
      w = next_wedge(w);
    } while (w != from);
    return !mapping_.empty();
  }

  bool open_position_edge(std::uint32_t a, std::uint32_t b) const {
    const bool ab = has_half_edge(a, b), ba = has_half_edge(b, a);
    return ab != ba;
  }

  // Corner c of triangle t as this pass's collapses so far left it (they
  // rewrite the corners in place): its position, and its wedge.
  std::uint32_t current(std::uint32_t t, int c) const { return pcorner(t, c); }
  std::uint32_t wedge(std::uint32_t t, int c) const { return tris_[3 * std::size_t(t) + c]; }
  int current_corner_of(std::uint32_t t, std::uint32_t position) const {
    for (int c = 0; c < 3; ++c)
      if (current(t, c) == position) return c;
    return -1;
  }
  bool collapsed(std::uint32_t t) const {
    const std::uint32_t a = current(t, 0), b = current(t, 1), c = current(t, 2);
    return a == b || a == c || b == c;
  }

  // A wedge is live while some live triangle uses it.
  bool live(std::uint32_t w) const { return !wedges_ || use_[w] != 0; }

  // No triangle around `from` turns over when `from` moves to `to`; counts
  // the triangles the collapse removes.
  bool keeps_facing(std::uint32_t from, std::uint32_t to, std::size_t& removes) const {
    const V3 target = pos_[to];
    removes = 0;
    for (std::uint32_t e = offsets_[from]; e < offsets_[from + 1]; ++e) {
      const std::uint32_t t = adjacency_[e];
      const std::uint32_t q0 = current(t, 0), q1 = current(t, 1), q2 = current(t, 2);
      if (q0 == q1 || q0 == q2 || q1 == q2) continue;  // gone
      if (q0 == to || q1 == to || q2 == to) {          // collapses away
        ++removes;
        continue;
      }
      const int c = q0 == from ? 0 : q1 == from ? 1 : q2 == from ? 2 : -1;
      if (c < 0) continue;
      const V3 p0 = pos_[q0], p1 = pos_[q1], p2 = pos_[q2];
      const V3 before = cross(sub(p1, p0), sub(p2, p0));
      if (dot(before, before) == 0) continue;  // no facing to keep
      V3 q[3] = {p0, p1, p2};
      q[c] = target;
      const V3 after = cross(sub(q[1], q[0]), sub(q[2], q[0]));
      const double d = dot(before, after);
      const double lengths = std::sqrt(double(dot(before, before)) * double(dot(after, after)));
      if (!(d > 1e-3 * lengths)) return false;
    }
    return true;
  }

  void count_uses() {
    use_.assign(n_, 0);
    for (std::uint32_t v : tris_) use_[v] = 1;
  }

  // Removes whole connected parts no larger than the error limit, smallest
  // first, while the mesh is over its target.
  void prune(std::size_t target, float target_error) {
    std::vector<std::uint32_t> parent(n_);
    std::iota(parent.begin(), parent.end(), 0u);
    auto find = [&](std::uint32_t x) {
      while (parent[x] != x) x = parent[x] = parent[parent[x]];
      return x;
    };
    for (std::size_t i = 0; i < tris_.size(); i += 3) {
      const std::uint32_t a = find(pcorner(i));
      for (int c = 1; c < 3; ++c) {
        const std::uint32_t b = find(pcorner(i + c));
        if (a != b) parent[b] = a;
      }
    }
    struct Part {
      V3 lo{1e30f, 1e30f, 1e30f}, hi{-1e30f, -1e30f, -1e30f};
      std::size_t triangles = 0;
    };
    std::vector<std::uint32_t> part_of(n_, kNone);
    std::vector<Part> parts;
    for (std::size_t i = 0; i < tris_.size(); ++i) {
      const std::uint32_t root = find(pcorner(i));
      if (part_of[root] == kNone) part_of[root] = std::uint32_t(parts.size()), parts.emplace_back();
      Part& p = parts[part_of[root]];
      const V3 v = pos_[tris_[i]];
      p.lo = {std::min(p.lo.x, v.x), std::min(p.lo.y, v.y), std::min(p.lo.z, v.z)};
      p.hi = {std::max(p.hi.x, v.x), std::max(p.hi.y, v.y), std::max(p.hi.z, v.z)};
      if (i % 3 == 0) ++p.triangles;
    }
    std::vector<double> radius(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const V3 d = sub(parts[i].hi, parts[i].lo);
      radius[i] = 0.5 * std::sqrt(double(dot(d, d)));
    }
    std::vector<std::uint32_t> order(parts.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return radius[a] < radius[b]; });
    std::vector<std::uint8_t> removed(parts.size(), 0);
    std::size_t triangles = tris_.size() / 3;
    for (std::size_t i = 0; i < order.size() && triangles > target; ++i) {
      const std::uint32_t p = order[i];
      if (radius[p] > target_error) break;
      removed[p] = 1;
      triangles -= parts[p].triangles;
      max_error_ = std::max(max_error_, radius[p] * radius[p]);
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < tris_.size(); i += 3) {
      if (removed[part_of[find(pcorner(i))]]) continue;
      for (int c = 0; c < 3; ++c) {
        tris_[out + c] = tris_[i + c];
        if (wedges_) ptris_[out + c] = ptris_[i + c];
      }
      out += 3;
    }
    tris_.resize(out);
    if (wedges_) ptris_.resize(out);
    build_adjacency();
  }

  // The proposal of the edge between positions a and b: its cheaper
  // allowed direction under the limit, if any.
  void propose_edge(std::uint32_t a, std::uint32_t b, double limit) {
    double best = INFINITY, best_error = 0;
    bool reversed = false;
    for (const bool r : {false, true}) {
      const std::uint32_t from = r ? b : a, to = r ? a : b;
      if (kind_[from] == kLocked) continue;
      double error = 0;
      if (simple(from, to))
        error = simple_error(from, to);
      else if (!plan(from, to, error))
        continue;
      if (!(error <= limit)) continue;
      double order = error;
      if (options_ & kRegularize) {
        const V3 d = sub(pos_[to], pos_[from]);
        order += kRegularizeWeight * dot(d, d);
      }
      if (order < best) best = order, best_error = error, reversed = r;
    }
    if (best == INFINITY) return;
    std::uint32_t key;
    const float f = static_cast<float>(best);
    std::memcpy(&key, &f, sizeof key);
    proposals_.push_back({key, reversed ? b : a, reversed ? a : b, static_cast<float>(best_error)});
  }

  // Every edge's proposal, walking the corners.
  void propose(double limit) {
    proposals_.clear();
    const std::size_t corners = tris_.size();
    // About one proposal per edge, two corners each: no regrowth copies.
    proposals_.reserve(corners / 2 + 16);
    for (std::size_t i = 0; i < corners; ++i) {
      const std::uint32_t a = pcorner(i), b = pcorner(next_corner(i));
      // An edge with a manifold end has its twin, which proposes it when
      // its own start is the smaller.
      if (a > b && (kind_[a] == kManifold || kind_[b] == kManifold)) continue;
      propose_edge(a, b, limit);
    }
  }

  // A position whose proposals may differ from the last pass's: one that a
  // collapse moved or merged into, or one whose collapses need more than
  // its quadric (borders, seams, locks).
  bool dirty(std::uint32_t p) const { return locked_[p] || kind_[p] != kManifold || !single_wedge(p); }

  // The proposals after a pass: an edge between two clean positions keeps
  // its triangles, its quadrics and so its proposal; the edges around every
  // dirty position are proposed anew, each once.
  void repropose(double limit) {
    std::erase_if(proposals_, [&](const Proposal& p) { return dirty(p.from) || dirty(p.to); });
    std::vector<std::uint32_t>& around = neighbours_;
    for (std::uint32_t p = 0; p < n_; ++p) {
      if (offsets_[p] == offsets_[p + 1] || !dirty(p)) continue;
      // Around a manifold position every edge runs out of it in exactly one
      // triangle; elsewhere edges in and out are gathered and made unique.
      const bool manifold = kind_[p] == kManifold;
      around.clear();
      for (std::uint32_t e = offsets_[p]; e < offsets_[p + 1]; ++e) {
        const std::uint32_t t = adjacency_[e];
        const int c = corner_of(t, p);
        around.push_back(pcorner(t, (c + 1) % 3));
        if (!manifold) around.push_back(pcorner(t, (c + 2) % 3));
      }
      if (!manifold) {
        std::sort(around.begin(), around.end());
        around.erase(std::unique(around.begin(), around.end()), around.end());
      }
      for (const std::uint32_t x : around)
        if (!(dirty(x) && x < p)) propose_edge(p, x, limit);
    }
  }

  bool collapse_pass(std::size_t target, double limit) {
    if (pass_ > 0) build_adjacency();  // the first pass uses the set-up's
    ++pass_;
    if (wedges_) count_uses();
    if (pass_ == 1)
      propose(limit);
    else
      repropose(limit);
    if (proposals_.empty()) return false;

    const std::size_t triangles = tris_.size() / 3;
    const std::size_t goal = triangles - target;
    // A pass considers only the cheapest proposals, as many as there are
    // triangles still to remove (a collapse removes two) but at least a
    // small share of all. In rounds, it applies those that are the cheapest
    // at both their ends: no two share an end, so every check made from the
    // pass's adjacency stays valid. A proposal whose end has moved, or that
    // turned out not to be allowed, leaves the pass; the others wait for the
    // next round, now that a cheaper neighbour has gone. Walking the
    // proposals in mesh order keeps the memory they touch close together.
    std::size_t count = std::max(goal, proposals_.size() / kMinPassShare);
    std::size_t removed = 0, collapses = 0;
    locked_.assign(n_, 0);  // read by the next pass's proposals
    for (;;) {
      const std::uint32_t threshold = key_threshold(proposals_, count);
      selected_.clear();
      for (const Proposal& p : proposals_)
        if (p.key <= threshold) selected_.push_back(p);
      apply_rounds(goal, removed, collapses);
      // When every cheap proposal failed its checks, look further.
      if (collapses > 0 || count >= proposals_.size()) break;
      count *= 4;
    }
    if (collapses == 0) return false;

    // Drop the triangles the collapses closed.
    std::size_t out = 0;
    for (std::size_t i = 0; i < tris_.size(); i += 3) {
      const std::uint32_t pa = pcorner(i), pb = pcorner(i + 1), pc = pcorner(i + 2);
      if (pa == pb || pa == pc || pb == pc) continue;
      tris_[out] = tris_[i], tris_[out + 1] = tris_[i + 1], tris_[out + 2] = tris_[i + 2];
      if (wedges_) ptris_[out] = pa, ptris_[out + 1] = pb, ptris_[out + 2] = pc;
      out += 3;
    }
    tris_.resize(out);
    if (wedges_) ptris_.resize(out);
    return true;
  }

  // Rewrites the live corners of position `from` to `to`, each wedge to the
  // one the collapse's mapping gives it.
  void move_corners(std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t e = offsets_[from]; e < offsets_[from + 1]; ++e) {
      const std::size_t t = adjacency_[e];
      if (collapsed(std::uint32_t(t))) continue;
      for (std::size_t i = 3 * t; i < 3 * t + 3; ++i) {
        if (pcorner(i) != from) continue;
        if (!wedges_) {
          tris_[i] = to;
          continue;
        }
        const auto m = std::find_if(mapping_.begin(), mapping_.end(),
                                    [&](const auto& w) { return w.first == tris_[i]; });
        ROVU_CHECK(m != mapping_.end(), "simplify: a live wedge without a place");
        tris_[i] = m->second;
        ptris_[i] = to;
      }
    }
  }

  // Rounds over the selected proposals: each applies those that are the
  // cheapest at both their ends.
  void apply_rounds(std::size_t goal, std::size_t& removed, std::size_t& collapses) {
    if (best_.size() != n_) best_.assign(n_, kNoOrder);
    for (int round = 0; round < kMaxRounds && !selected_.empty() && removed < goal; ++round) {
      for (const Proposal& p : selected_) best_[p.from] = best_[p.to] = kNoOrder;
      for (const Proposal& p : selected_) {
        best_[p.from] = std::min(best_[p.from], p.order());
        best_[p.to] = std::min(best_[p.to], p.order());
      }
      std::size_t kept = 0;
      for (const Proposal& p : selected_) {
        const std::uint32_t from = p.from, to = p.to;
        if (locked_[from] || locked_[to]) continue;
        if (best_[from] != p.order() || best_[to] != p.order()) {
          selected_[kept++] = p;
          continue;
        }
        double error = p.error;
        std::size_t removes = 0;
        if (removed >= goal) continue;
        if (simple(from, to))
          mapping_.assign(1, {from, to});
        else if (!plan(from, to, error))
          continue;
        if (!keeps_facing(from, to, removes)) continue;
        removed += removes;
        move_corners(from, to);
        for (const auto& [w, onto] : mapping_) {
          if (k_ > 0) {
            aq_[onto].add(aq_[w]);
            float* go = &grad_[std::size_t(onto) * k_ * 4];
            const float* gw = &grad_[std::size_t(w) * k_ * 4];
            for (std::size_t a = 0; a < 4 * k_; ++a) go[a] += gw[a];
          }
        }
        pq_[to].add(pq_[from]);
        locked_[from] = locked_[to] = 1;
        max_error_ = std::max(max_error_, error);
        ++collapses;
      }
      selected_.resize(kept);
    }
  }

  std::size_t n_, k_;
  unsigned options_;
  bool wedges_ = false;  // some position has more than one vertex
  int pass_ = 0;
  std::vector<V3> pos_;
  std::vector<float> attrs_;  // k_ per vertex, weighted
  std::vector<std::uint32_t> canon_, ring_;
  std::vector<std::uint8_t> kind_;           // per position
  std::vector<std::uint32_t> tris_, ptris_;  // wedge corners; their positions (with wedges only)
  std::vector<std::uint32_t> offsets_, adjacency_;
  std::vector<Quadric> pq_;  // per position (its first vertex)
  std::vector<Quadric> aq_;  // per wedge
  std::vector<float> grad_;  // per wedge and attribute: area-weighted gradient and offset
  std::vector<std::uint8_t> use_, locked_;
  std::vector<std::uint64_t> best_;  // per position: the order of its cheapest proposal in the round
  std::vector<std::uint32_t> neighbours_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_, mapping_;
  std::vector<Proposal> proposals_, selected_;
  double max_error_ = 0;
};

}  // namespace

std::size_t simplify_with_attributes(std::uint32_t* destination, const std::uint32_t* indices,
                                     std::size_t index_count, const float* vertex_positions,
                                     std::size_t vertex_count, std::size_t vertex_positions_stride,
                                     const float* vertex_attributes, std::size_t vertex_attributes_stride,
                                     const float* attribute_weights, std::size_t attribute_count,
                                     const unsigned char* vertex_lock, std::size_t target_index_count,
                                     float target_error, unsigned options, float* result_error) {
  ROVU_CHECK(index_count % 3 == 0, "simplify: index count is not a multiple of three");
  ROVU_CHECK(
      vertex_positions_stride >= 12 && vertex_positions_stride <= 256 && vertex_positions_stride % 4 == 0,
      "simplify: position stride");
  ROVU_CHECK(attribute_count <= kMaxAttributes, "simplify: too many attributes");
  ROVU_CHECK(attribute_count == 0 || (vertex_attributes && attribute_weights &&
                                      vertex_attributes_stride >= attribute_count * sizeof(float) &&
                                      vertex_attributes_stride <= 256 && vertex_attributes_stride % 4 == 0),
             "simplify: attribute stride");
  ROVU_CHECK(target_index_count <= index_count, "simplify: target above the index count");
  ROVU_CHECK(vertex_count < kNone, "simplify: vertex count past 32 bits");
  ROVU_CHECK(index_count < (std::size_t(1) << 31), "simplify: index count past 31 bits");
  ROVU_CHECK(index_count == 0 || (destination && indices && vertex_positions), "simplify: missing buffers");
  for (std::size_t i = 0; i < index_count; ++i)
    ROVU_CHECK(indices[i] < vertex_count, "simplify: index past the vertex count");
  if (result_error) *result_error = 0;
  if (index_count == 0) return 0;
  Simplifier s(indices, index_count, vertex_positions, vertex_count, vertex_positions_stride,
               vertex_attributes, vertex_attributes_stride, attribute_weights, attribute_count, vertex_lock,
               options);
  return s.run(target_index_count, target_error, destination, result_error);
}

}  // namespace rovuvirod::scene::simplify
