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
// Collapses run in passes: every half-edge proposes its collapse, the
// proposals are sorted by error, and the cheapest are applied while their
// neighbourhoods are untouched in the pass, so that every check made from
// the pass's adjacency stays valid. Passes repeat until the target is
// reached or nothing more fits under the error limit.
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
constexpr std::size_t kMaxAttributes = 32;
constexpr float kEdgeWeight = 10.0f;       // open-edge planes against triangle planes
constexpr double kRegularizeWeight = 1.0;  // edge length in the order of collapses
constexpr int kMaxPasses = 1000;
constexpr std::size_t kPassSlack = 2;  // proposals a pass may take, per triangle still to remove
// Attributes count for a hundredth of their weighted squared deviation, so
// that weights near 1 do not freeze curved meshes whose normals turn fast.
constexpr double kAttributeScale = 0.01;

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
        const float* row =
            reinterpret_cast<const float*>(reinterpret_cast<const char*>(attributes) + v * attribute_stride);
        for (std::size_t a = 0; a < k_; ++a) attrs_[v * k_ + a] = row[a] * weights[a];
      }
    }
    group_positions();
    tris_.reserve(index_count);
    for (std::size_t i = 0; i + 3 <= index_count; i += 3) {
      const std::uint32_t a = indices[i], b = indices[i + 1], c = indices[i + 2];
      if (canon_[a] == canon_[b] || canon_[a] == canon_[c] || canon_[b] == canon_[c]) continue;
      tris_.insert(tris_.end(), {a, b, c});
    }
    classify(lock);
    build_quadrics();
    proposals_.reserve(tris_.size());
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
  // wedge of the same position, around a cycle.
  void group_positions() {
    canon_.resize(n_);
    ring_.resize(n_);
    std::size_t size = 16;
    while (size < 2 * n_) size <<= 1;
    std::vector<std::uint32_t> table(size, kNone);
    for (std::uint32_t v = 0; v < n_; ++v) {
      std::uint32_t key[3];
      std::memcpy(key, &pos_[v], sizeof key);
      std::uint64_t h = (key[0] * 73856093u) ^ (key[1] * 19349663u) ^ (key[2] * 83492791u);
      h ^= h >> 15;
      std::size_t slot = h & (size - 1);
      while (table[slot] != kNone && std::memcmp(&pos_[table[slot]], &pos_[v], sizeof(V3)) != 0)
        slot = (slot + 1) & (size - 1);
      if (table[slot] == kNone) {
        table[slot] = v;
        canon_[v] = v;
        ring_[v] = v;
      } else {
        const std::uint32_t c = table[slot];
        canon_[v] = c;
        ring_[v] = ring_[c];
        ring_[c] = v;
      }
    }
  }

  // Position edges: a border vertex has exactly one open edge out and one
  // in; anything else with open or repeated edges is locked, as are the
  // vertices the caller pins (and borders under kLockBorder).
  void classify(const unsigned char* lock) {
    kind_.assign(n_, kManifold);
    build_adjacency();
    for (std::uint32_t v = 0; v < n_; ++v) {
      if (canon_[v] != v) continue;
      std::size_t open_out = 0, open_in = 0;
      bool repeated = false;
      for (std::uint32_t e = offsets_[v]; e < offsets_[v + 1]; ++e) {
        const std::uint32_t t = adjacency_[e];
        const int c = corner_of(t, v);
        const std::uint32_t next = canon_[tris_[3 * t + (c + 1) % 3]],
                            prev = canon_[tris_[3 * t + (c + 2) % 3]];
        if (!has_half_edge(next, v)) ++open_out;
        if (!has_half_edge(v, prev)) ++open_in;
        if (count_half_edges(v, next) > 1) repeated = true;
      }
      if (repeated || open_out != open_in || open_out > 1)
        kind_[v] = kLocked;
      else if (open_out == 1)
        kind_[v] = (options_ & kLockBorder) ? kLocked : kBorder;
    }
    if (lock)
      for (std::uint32_t v = 0; v < n_; ++v)
        if (lock[v]) kind_[canon_[v]] = kLocked;
  }

  // Triangles around each position, from the live triangle list.
  void build_adjacency() {
    offsets_.assign(n_ + 1, 0);
    for (std::uint32_t v : tris_) ++offsets_[canon_[v] + 1];
    std::partial_sum(offsets_.begin(), offsets_.end(), offsets_.begin());
    adjacency_.resize(tris_.size());
    std::vector<std::uint32_t> fill(offsets_.begin(), offsets_.end() - 1);
    for (std::size_t i = 0; i < tris_.size(); ++i)
      adjacency_[fill[canon_[tris_[i]]]++] = std::uint32_t(i / 3);
  }

  int corner_of(std::uint32_t t, std::uint32_t position) const {
    for (int c = 0; c < 3; ++c)
      if (canon_[tris_[3 * t + c]] == position) return c;
    return -1;
  }

  std::size_t count_half_edges(std::uint32_t from, std::uint32_t to) const {
    std::size_t count = 0;
    for (std::uint32_t e = offsets_[from]; e < offsets_[from + 1]; ++e) {
      const std::uint32_t t = adjacency_[e];
      const int c = corner_of(t, from);
      if (canon_[tris_[3 * t + (c + 1) % 3]] == to) ++count;
    }
    return count;
  }
  bool has_half_edge(std::uint32_t from, std::uint32_t to) const { return count_half_edges(from, to) > 0; }

  void build_quadrics() {
    pq_.assign(n_, Quadric{});
    if (k_ > 0) {
      aq_.assign(n_, Quadric{});
      grad_.assign(n_ * k_ * 4, 0.0f);
    }
    std::vector<float> g(k_ * 4);
    for (std::size_t t = 0; t < tris_.size() / 3; ++t) {
      const std::uint32_t v[3] = {tris_[3 * t], tris_[3 * t + 1], tris_[3 * t + 2]};
      const V3 p0 = pos_[v[0]], p1 = pos_[v[1]], p2 = pos_[v[2]];
      const V3 e1 = sub(p1, p0), e2 = sub(p2, p0);
      const V3 normal = cross(e1, e2);
      const float area2 = std::sqrt(dot(normal, normal));
      if (!(area2 > 0)) continue;
      const V3 n{normal.x / area2, normal.y / area2, normal.z / area2};
      const float area = 0.5f * area2;
      for (std::uint32_t c : v) pq_[canon_[c]].add_plane(n, -dot(n, p0), area);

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
        pq_[canon_[a]].add_plane(m, -dot(m, pos_[a]), weight);
        pq_[canon_[b]].add_plane(m, -dot(m, pos_[a]), weight);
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

  // Whether some live triangle runs from wedge a to wedge b.
  bool has_wedge_half_edge(std::uint32_t a, std::uint32_t b) const {
    const std::uint32_t pa = canon_[a];
    for (std::uint32_t e = offsets_[pa]; e < offsets_[pa + 1]; ++e) {
      const std::uint32_t t = adjacency_[e];
      for (int c = 0; c < 3; ++c)
        if (tris_[3 * t + c] == a && tris_[3 * t + (c + 1) % 3] == b) return true;
    }
    return false;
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

  // Where every live wedge of `from` goes when it collapses onto `to`, and
  // the error of it; false when the collapse is not allowed. Strictly, each
  // wedge must share an edge with exactly one wedge of `to`; permissively a
  // wedge may also take the wedge of `to` that fits its attributes best.
  bool plan(std::uint32_t from, std::uint32_t to, double& error) {
    if (kind_[from] == kLocked) return false;
    if (ring_[from] == from && ring_[to] == to && kind_[from] == kManifold) {
      // One wedge on each side: it goes onto the other.
      error = position_error(from, pos_[to]);
      if (k_ > 0) error += kAttributeScale * attribute_error(from, to);
      mapping_.assign(1, {from, to});
      return true;
    }
    pairs_.clear();
    for (std::uint32_t e = offsets_[from]; e < offsets_[from + 1]; ++e) {
      const std::uint32_t t = adjacency_[e];
      if (collapsed(t)) continue;
      const int cf = current_corner_of(t, from), ct = current_corner_of(t, to);
      if (cf >= 0 && ct >= 0) pairs_.push_back({corner(t, cf), corner(t, ct)});
    }
    if (pairs_.empty()) return false;
    if (kind_[from] == kBorder && !(open_position_edge(from, to))) return false;

    const bool permissive = (options_ & kPermissive) != 0;
    std::sort(pairs_.begin(), pairs_.end());
    pairs_.erase(std::unique(pairs_.begin(), pairs_.end()), pairs_.end());
    error = position_error(from, pos_[to]);
    mapping_.clear();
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
            x = ring_[x];
          } while (x != to);
          if (choice == kNone) return false;
        }
        if (k_ > 0) error += kAttributeScale * attribute_error(w, choice);
        mapping_.push_back({w, choice});
      }
      w = ring_[w];
    } while (w != from);
    return !mapping_.empty();
  }

  bool open_position_edge(std::uint32_t a, std::uint32_t b) const {
    const bool ab = has_half_edge(a, b), ba = has_half_edge(b, a);
    return ab != ba;
  }

  // Corner c of triangle t as this pass's collapses so far left it.
  std::uint32_t corner(std::uint32_t t, int c) const { return remap_[tris_[3 * t + c]]; }
  int current_corner_of(std::uint32_t t, std::uint32_t position) const {
    for (int c = 0; c < 3; ++c)
      if (canon_[corner(t, c)] == position) return c;
    return -1;
  }
  bool collapsed(std::uint32_t t) const {
    const std::uint32_t a = canon_[corner(t, 0)], b = canon_[corner(t, 1)], c = canon_[corner(t, 2)];
    return a == b || a == c || b == c;
  }

  // A wedge is live while some live triangle uses it.
  bool live(std::uint32_t w) const { return use_[w] != 0; }

  // No triangle around `from` turns over when `from` moves to `to`.
  bool keeps_facing(std::uint32_t from, std::uint32_t to) const {
    const V3 target = pos_[to];
    for (std::uint32_t e = offsets_[from]; e < offsets_[from + 1]; ++e) {
      const std::uint32_t t = adjacency_[e];
      if (collapsed(t) || current_corner_of(t, to) >= 0) continue;  // gone, or collapses away
      const int c = current_corner_of(t, from);
      if (c < 0) continue;
      const V3 p0 = pos_[corner(t, 0)], p1 = pos_[corner(t, 1)], p2 = pos_[corner(t, 2)];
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
      const std::uint32_t a = find(canon_[tris_[i]]);
      for (int c = 1; c < 3; ++c) {
        const std::uint32_t b = find(canon_[tris_[i + c]]);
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
      const std::uint32_t root = find(canon_[tris_[i]]);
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
    for (std::size_t i = 0; i < tris_.size(); i += 3)
      if (!removed[part_of[find(canon_[tris_[i]])]])
        for (int c = 0; c < 3; ++c) tris_[out++] = tris_[i + c];
    tris_.resize(out);
  }

  struct Proposal {
    float order;
    std::uint32_t from, to;
  };

  bool collapse_pass(std::size_t target, double limit) {
    build_adjacency();
    count_uses();
    remap_.resize(n_);
    std::iota(remap_.begin(), remap_.end(), 0u);
    proposals_.clear();
    const bool regularize = (options_ & kRegularize) != 0;
    for (std::size_t i = 0; i < tris_.size(); ++i) {
      const std::uint32_t from = canon_[tris_[i]];
      const std::uint32_t to = canon_[tris_[i - i % 3 + (i % 3 + 1) % 3]];
      double error = 0;
      if (!plan(from, to, error) || error > limit) continue;
      double order = error;
      if (regularize) {
        const V3 d = sub(pos_[to], pos_[from]);
        order += kRegularizeWeight * dot(d, d);
      }
      proposals_.push_back({static_cast<float>(order), from, to});
    }
    if (proposals_.empty()) return false;

    const std::size_t triangles = tris_.size() / 3;
    const std::size_t goal = triangles - target;
    // A pass takes only the cheapest proposals, as many as there are
    // triangles still to remove (a collapse removes two, an edge proposes
    // twice); proposals that turn out not to be allowed do not count. Cheap
    // collapses that this pass's locks blocked then come before dearer ones
    // in the next pass.
    std::size_t budget = kPassSlack * goal;
    locked_.assign(n_, 0);
    std::size_t removed = 0, collapses = 0;
    // Only the head of the list is put in order, more when the pass runs past it.
    auto cheaper = [](const Proposal& a, const Proposal& b) { return a.order < b.order; };
    std::size_t sorted = 0;
    for (std::size_t i = 0; i < proposals_.size(); ++i) {
      if (i == sorted) {
        const std::size_t head = std::min(proposals_.size() - i, std::max<std::size_t>(2 * budget, 4096));
        std::nth_element(proposals_.begin() + i, proposals_.begin() + (i + head - 1), proposals_.end(),
                         cheaper);
        std::sort(proposals_.begin() + i, proposals_.begin() + (i + head), cheaper);
        sorted = i + head;
      }
      const Proposal& p = proposals_[i];
      if (budget == 0 && collapses > 0) break;
      if (locked_[p.from] || locked_[p.to]) {
        budget -= budget > 0;
        continue;
      }
      double error = 0;
      if (!plan(p.from, p.to, error) || !keeps_facing(p.from, p.to)) continue;
      budget -= budget > 0;
      for (std::uint32_t e = offsets_[p.from]; e < offsets_[p.from + 1]; ++e) {
        const std::uint32_t t = adjacency_[e];
        removed += !collapsed(t) && current_corner_of(t, p.to) >= 0;
      }
      for (const auto& [w, onto] : mapping_) {
        remap_[w] = onto;
        if (k_ > 0) {
          aq_[onto].add(aq_[w]);
          float* go = &grad_[std::size_t(onto) * k_ * 4];
          const float* gw = &grad_[std::size_t(w) * k_ * 4];
          for (std::size_t a = 0; a < 4 * k_; ++a) go[a] += gw[a];
        }
      }
      pq_[p.to].add(pq_[p.from]);
      locked_[p.from] = locked_[p.to] = 1;
      max_error_ = std::max(max_error_, error);
      ++collapses;
      if (removed >= goal) break;
    }
    if (collapses == 0) return false;

    std::size_t out = 0;
    for (std::size_t i = 0; i < tris_.size(); i += 3) {
      const std::uint32_t a = remap_[tris_[i]], b = remap_[tris_[i + 1]], c = remap_[tris_[i + 2]];
      if (canon_[a] == canon_[b] || canon_[a] == canon_[c] || canon_[b] == canon_[c]) continue;
      tris_[out++] = a, tris_[out++] = b, tris_[out++] = c;
    }
    tris_.resize(out);
    return true;
  }

  std::size_t n_, k_;
  unsigned options_;
  std::vector<V3> pos_;
  std::vector<float> attrs_;  // k_ per vertex, weighted
  std::vector<std::uint32_t> canon_, ring_;
  std::vector<std::uint8_t> kind_;
  std::vector<std::uint32_t> tris_;
  std::vector<std::uint32_t> offsets_, adjacency_;
  std::vector<Quadric> pq_;  // per position (its first vertex)
  std::vector<Quadric> aq_;  // per wedge
  std::vector<float> grad_;  // per wedge and attribute: area-weighted gradient and offset
  std::vector<std::uint8_t> use_, locked_;
  std::vector<std::uint32_t> remap_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_, mapping_;
  std::vector<Proposal> proposals_;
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
