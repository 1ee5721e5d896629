// The generator works on one list of triangles; all arithmetic is in single
// precision, in the order the algorithm prescribes, so that frames match
// other implementations of it corner for corner.
#include "tangents/mikktspace.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

namespace rovuvirod::scene::tangents {
namespace {

struct V3 {
  float x = 0, y = 0, z = 0;
};

V3 add(V3 a, V3 b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
V3 sub(V3 a, V3 b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
V3 scale(float s, V3 v) {
  return {s * v.x, s * v.y, s * v.z};
}
float dot(V3 a, V3 b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
float length(V3 v) {
  return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}
V3 normalize(V3 v) {
  return scale(1 / length(v), v);
}
bool not_zero(float f) {
  return std::fabs(f) > FLT_MIN;
}
bool not_zero(V3 v) {
  return not_zero(v.x) || not_zero(v.y) || not_zero(v.z);
}
bool equal(V3 a, V3 b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}
// v without its component along n, normalised when not zero.
V3 project(V3 v, V3 n) {
  V3 out = sub(v, scale(dot(n, v), n));
  return not_zero(out) ? normalize(out) : out;
}

constexpr unsigned kDegenerate = 1, kGroupWithAny = 2, kOrientPreserving = 4;

// The default threshold of 180 degrees, as the algorithm computes it.
const float kThresholdCos =
    static_cast<float>(std::cos(static_cast<double>((180.0f * static_cast<float>(M_PI)) / 180.0f)));

// A larger group compares no pairs of its triangles: every triangle joins
// every subgroup, which the 180-degree threshold gives anyway unless two
// projected frames point exactly apart. It keeps a fan around one vertex
// from costing the square of its size.
constexpr std::size_t kPairwiseLimit = 1024;

struct Corner {
  V3 p, n;
  float u = 0, v = 0;
};

struct Triangle {
  int neighbours[3] = {-1, -1, -1};
  int group[3] = {-1, -1, -1};
  V3 os, ot;
  float mag_s = 0, mag_t = 0;
  int source = 0;  // index in the list of triangles read, for the output slots
  unsigned flags = 0;
};

struct Group {
  int vertex = 0;  // welded vertex the group is built around
  bool preserving = false;
  std::size_t first = 0, count = 0;
};

struct Frame {
  V3 os{1, 0, 0};
  bool preserving = false;
};

std::uint32_t bits(float f) {
  if (f == 0) f = 0;  // -0 welds with +0
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

bool same_corner(const Corner& a, const Corner& b) {
  return equal(a.p, b.p) && equal(a.n, b.n) && a.u == b.u && a.v == b.v;
}

// Every corner points at the first corner equal to it in position, normal
// and texture coordinate (itself when none; a NaN never equals anything).
std::vector<int> weld(const std::vector<Corner>& corners) {
  const std::size_t n = corners.size();
  std::size_t size = 16;
  while (size < 2 * n) size <<= 1;
  std::vector<int> table(size, -1);
  std::vector<int> rep(n);
  for (std::size_t c = 0; c < n; ++c) {
    const Corner& k = corners[c];
    const float values[8] = {k.p.x, k.p.y, k.p.z, k.n.x, k.n.y, k.n.z, k.u, k.v};
    bool nan = false;
    std::uint64_t h = 1469598103934665603ull;
    for (float f : values) {
      nan |= std::isnan(f);
      h = (h ^ bits(f)) * 1099511628211ull;
      h ^= h >> 29;
    }
    if (nan) {
      rep[c] = static_cast<int>(c);
      continue;
    }
    std::size_t slot = h & (size - 1);
    while (table[slot] >= 0 && !same_corner(corners[table[slot]], k)) slot = (slot + 1) & (size - 1);
    if (table[slot] < 0) table[slot] = static_cast<int>(c);
    rep[c] = table[slot];
  }
  return rep;
}

class Generator {
 public:
  explicit Generator(Geometry& g) : geometry_(g) {}

  bool run() {
    read();
    if (faces_.empty()) return false;
    const std::size_t total = faces_.size();
    order_triangles();
    init_triangles();
    build_neighbours();
    build_groups();
    frames_.assign(3 * total, Frame{});
    generate_frames();
    degenerate_epilogue();
    for (std::size_t t = 0; t < total; ++t)
      for (std::size_t k = 0; k < 3; ++k) {
        const Frame& f = frames_[3 * t + k];
        geometry_.set_tangent(faces_[t], k, {f.os.x, f.os.y, f.os.z}, f.preserving);
      }
    return true;
  }

 private:
  void read() {
    const std::size_t count = geometry_.face_count();
    for (std::size_t f = 0; f < count; ++f)
      if (geometry_.corners_of_face(f) == 3) faces_.push_back(f);
    corners_.resize(3 * faces_.size());
    for (std::size_t t = 0; t < faces_.size(); ++t)
      for (std::size_t k = 0; k < 3; ++k) {
        const Float3 p = geometry_.position(faces_[t], k), n = geometry_.normal(faces_[t], k);
        const Float2 uv = geometry_.texcoord(faces_[t], k);
        corners_[3 * t + k] = {{p[0], p[1], p[2]}, {n[0], n[1], n[2]}, uv[0], uv[1]};
      }
  }

  const Corner& vertex(int i) const { return corners_[i]; }

  // Healthy triangles first in their order, degenerate ones (two corners at
  // one position) after them.
  void order_triangles() {
    const std::vector<int> rep = weld(corners_);
    const std::size_t total = faces_.size();
    std::vector<int> good, bad;
    for (std::size_t t = 0; t < total; ++t) {
      const V3 p0 = vertex(rep[3 * t]).p, p1 = vertex(rep[3 * t + 1]).p, p2 = vertex(rep[3 * t + 2]).p;
      (equal(p0, p1) || equal(p0, p2) || equal(p1, p2) ? bad : good).push_back(static_cast<int>(t));
    }
    healthy_ = good.size();
    good.insert(good.end(), bad.begin(), bad.end());
    triangles_.resize(total);
    indices_.resize(3 * total);
    for (std::size_t i = 0; i < total; ++i) {
      const int t = good[i];
      triangles_[i].source = t;
      if (i >= healthy_) triangles_[i].flags |= kDegenerate;
      for (int k = 0; k < 3; ++k) indices_[3 * i + k] = rep[3 * t + k];
    }
  }

  void init_triangles() {
    for (std::size_t f = 0; f < healthy_; ++f) {
      Triangle& tri = triangles_[f];
      tri.flags |= kGroupWithAny;  // assumed bad
      const Corner &c1 = vertex(indices_[3 * f]), &c2 = vertex(indices_[3 * f + 1]),
                   &c3 = vertex(indices_[3 * f + 2]);
      const float t21x = c2.u - c1.u, t21y = c2.v - c1.v, t31x = c3.u - c1.u, t31y = c3.v - c1.v;
      const V3 d1 = sub(c2.p, c1.p), d2 = sub(c3.p, c1.p);
      const float signed_area = t21x * t31y - t21y * t31x;
      const V3 os = sub(scale(t31y, d1), scale(t21y, d2));
      const V3 ot = add(scale(-t31x, d1), scale(t21x, d2));
      if (signed_area > 0) tri.flags |= kOrientPreserving;
      if (not_zero(signed_area)) {
        const float abs_area = std::fabs(signed_area);
        const float len_os = length(os), len_ot = length(ot);
        const float sign = (tri.flags & kOrientPreserving) == 0 ? -1.0f : 1.0f;
        if (not_zero(len_os)) tri.os = scale(sign / len_os, os);
        if (not_zero(len_ot)) tri.ot = scale(sign / len_ot, ot);
        tri.mag_s = len_os / abs_area;
        tri.mag_t = len_ot / abs_area;
        if (not_zero(tri.mag_s) && not_zero(tri.mag_t)) tri.flags &= ~kGroupWithAny;
      }
    }
  }

  // Which edge of triangle `f` joins i0 and i1, and its two ends in the
  // triangle's winding.
  std::tuple<int, int, int> edge_of(std::size_t f, int i0, int i1) const {
    const int* v = &indices_[3 * f];
    if (v[0] == i0 || v[0] == i1) {
      if (v[1] == i0 || v[1] == i1) return {0, v[0], v[1]};
      return {2, v[2], v[0]};
    }
    return {1, v[1], v[2]};
  }

  // Pairs each edge with an unpaired edge of opposite winding, walking the
  // edges in the order of (lower vertex, higher vertex, triangle).
  void build_neighbours() {
    struct Edge {
      int i0, i1, f;
    };
    std::vector<Edge> edges;
    edges.reserve(3 * healthy_);
    for (std::size_t f = 0; f < healthy_; ++f)
      for (int i = 0; i < 3; ++i) {
        const int a = indices_[3 * f + i], b = indices_[3 * f + (i < 2 ? i + 1 : 0)];
        edges.push_back({std::min(a, b), std::max(a, b), static_cast<int>(f)});
      }
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
      return std::tie(a.i0, a.i1, a.f) < std::tie(b.i0, b.i1, b.f);
    });
    for (std::size_t i = 0; i < edges.size(); ++i) {
      const Edge& e = edges[i];
      const auto [edge_a, a0, a1] = edge_of(e.f, e.i0, e.i1);
      if (triangles_[e.f].neighbours[edge_a] != -1) continue;
      for (std::size_t j = i + 1; j < edges.size() && edges[j].i0 == e.i0 && edges[j].i1 == e.i1; ++j) {
        const int t = edges[j].f;
        const auto [edge_b, b1, b0] = edge_of(t, e.i0, e.i1);  // ends flipped
        if (a0 == b0 && a1 == b1 && triangles_[t].neighbours[edge_b] == -1) {
          triangles_[e.f].neighbours[edge_a] = t;
          triangles_[t].neighbours[edge_b] = e.f;
          break;
        }
      }
    }
  }

  int corner_at(std::size_t f, int vertex) const {
    for (int i = 0; i < 3; ++i)
      if (indices_[3 * f + i] == vertex) return i;
    return -1;
  }

  // Grows group g from triangle `start` across neighbours that share the
  // group's vertex and orientation, depth first, left neighbour first.
  void assign(int start, int g) {
    std::vector<int> stack{start};
    while (!stack.empty()) {
      const int t = stack.back();
      stack.pop_back();
      Triangle& tri = triangles_[t];
      const int i = corner_at(t, groups_[g].vertex);
      if (i < 0 || tri.group[i] != -1) continue;
      if ((tri.flags & kGroupWithAny) != 0 && tri.group[0] == -1 && tri.group[1] == -1 &&
          tri.group[2] == -1) {
        // The first group to reach such a triangle decides its orientation.
        tri.flags &= ~kOrientPreserving;
        if (groups_[g].preserving) tri.flags |= kOrientPreserving;
      }
      if (((tri.flags & kOrientPreserving) != 0) != groups_[g].preserving) continue;
      group_faces_.push_back(t);
      ++groups_[g].count;
      tri.group[i] = g;
      push_neighbours(stack, t, i);
    }
  }

  void push_neighbours(std::vector<int>& stack, int t, int i) {
    const int left = triangles_[t].neighbours[i], right = triangles_[t].neighbours[i > 0 ? i - 1 : 2];
    if (right >= 0) stack.push_back(right);
    if (left >= 0) stack.push_back(left);
  }

  void build_groups() {
    for (std::size_t f = 0; f < healthy_; ++f)
      for (int i = 0; i < 3; ++i) {
        Triangle& tri = triangles_[f];
        if ((tri.flags & kGroupWithAny) != 0 || tri.group[i] != -1) continue;
        const int g = static_cast<int>(groups_.size());
        groups_.push_back(
            {indices_[3 * f + i], (tri.flags & kOrientPreserving) != 0, group_faces_.size(), 0});
        tri.group[i] = g;
        group_faces_.push_back(static_cast<int>(f));
        groups_[g].count = 1;
        std::vector<int> stack;
        push_neighbours(stack, static_cast<int>(f), i);
        // Each neighbour is grown in full before the next, as a recursion would.
        while (!stack.empty()) {
          const int next = stack.back();
          stack.pop_back();
          assign(next, g);
        }
      }
  }

  Frame evaluate(const std::vector<int>& members, int vertex_index) const {
    V3 os;
    for (int f : members) {
      const Triangle& tri = triangles_[f];
      if ((tri.flags & kGroupWithAny) != 0) continue;
      const int i = corner_at(f, vertex_index);
      const V3 n = vertex(indices_[3 * f + i]).n;
      const V3 vos = project(tri.os, n);
      const int i2 = indices_[3 * f + (i < 2 ? i + 1 : 0)];
      const int i1 = indices_[3 * f + i];
      const int i0 = indices_[3 * f + (i > 0 ? i - 1 : 2)];
      const V3 v1 = project(sub(vertex(i0).p, vertex(i1).p), n);
      const V3 v2 = project(sub(vertex(i2).p, vertex(i1).p), n);
      float c = dot(v1, v2);
      c = c > 1 ? 1 : (c < -1 ? -1 : c);
      const float angle = static_cast<float>(std::acos(c));
      os = add(os, scale(angle, vos));
    }
    if (not_zero(os)) os = normalize(os);
    return {os, false};
  }

  void generate_frames() {
    std::vector<V3> proj_s, proj_t;
    std::vector<int> members, sorted_all;
    struct Subgroup {
      std::vector<int> members;
      Frame frame;
    };
    std::vector<Subgroup> unique;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      const Group& group = groups_[g];
      const int* faces = &group_faces_[group.first];
      const V3 n = vertex(group.vertex).n;
      proj_s.clear();
      proj_t.clear();
      for (std::size_t j = 0; j < group.count; ++j) {
        proj_s.push_back(project(triangles_[faces[j]].os, n));
        proj_t.push_back(project(triangles_[faces[j]].ot, n));
      }
      unique.clear();
      if (group.count > kPairwiseLimit) {
        sorted_all.assign(faces, faces + group.count);
        std::sort(sorted_all.begin(), sorted_all.end());
        unique.push_back({{}, evaluate(sorted_all, group.vertex)});
      }
      for (std::size_t i = 0; i < group.count; ++i) {
        const int f = faces[i];
        const Frame* frame = unique.empty() ? nullptr : &unique.front().frame;
        if (group.count <= kPairwiseLimit) {
          members.clear();
          for (std::size_t j = 0; j < group.count; ++j) {
            const int t = faces[j];
            const bool any = ((triangles_[f].flags | triangles_[t].flags) & kGroupWithAny) != 0;
            if (any || f == t ||
                (dot(proj_s[i], proj_s[j]) > kThresholdCos && dot(proj_t[i], proj_t[j]) > kThresholdCos))
              members.push_back(t);
          }
          std::sort(members.begin(), members.end());
          auto it = std::find_if(unique.begin(), unique.end(),
                                 [&](const Subgroup& s) { return s.members == members; });
          if (it == unique.end()) {
            unique.push_back({members, evaluate(members, group.vertex)});
            it = unique.end() - 1;
          }
          frame = &it->frame;
        }
        Frame& out = frames_[3 * triangles_[f].source + corner_at(f, group.vertex)];
        out = *frame;
        out.preserving = group.preserving;
      }
    }
  }

  // A degenerate triangle's corner takes the frame of the first healthy
  // corner of the same welded vertex.
  void degenerate_epilogue() {
    if (healthy_ == triangles_.size()) return;
    std::vector<int> first(corners_.size(), -1);
    for (std::size_t j = 0; j < 3 * healthy_; ++j)
      if (first[indices_[j]] < 0) first[indices_[j]] = static_cast<int>(j);
    for (std::size_t t = healthy_; t < triangles_.size(); ++t)
      for (int i = 0; i < 3; ++i) {
        const int j = first[indices_[3 * t + i]];
        if (j < 0) continue;
        frames_[3 * triangles_[t].source + i] = frames_[3 * triangles_[j / 3].source + j % 3];
      }
  }

  Geometry& geometry_;
  std::vector<std::size_t> faces_;  // the three-corner faces, in order
  std::vector<Corner> corners_;     // three per face read
  std::vector<int> indices_;        // welded corner per triangle corner, healthy triangles first
  std::vector<Triangle> triangles_;
  std::size_t healthy_ = 0;
  std::vector<Group> groups_;
  std::vector<int> group_faces_;
  std::vector<Frame> frames_;  // three per face read, in reading order
};

}  // namespace

bool generate(Geometry& geometry) {
  return Generator(geometry).run();
}

}  // namespace rovuvirod::scene::tangents
