// Face triangulation: quads by their convex diagonal, larger faces by ear
// clipping in the plane of the face's Newell normal.
#include <cmath>

#include "internal.h"

namespace rovuvirod::platform::fbx {
namespace {

constexpr uint32_t kEarClipMax = 512;

struct P2 {
  double x, y;
};

double cross2(P2 o, P2 a, P2 b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

bool inside(P2 p, P2 a, P2 b, P2 c) {
  return cross2(a, b, p) >= 0 && cross2(b, c, p) >= 0 && cross2(c, a, p) >= 0;
}

}  // namespace

uint32_t triangulate_face(std::span<uint32_t> out, const Mesh& mesh, Face face, uint64_t* point_tests) {
  uint32_t n = face.num_indices;
  if (n < 3) return 0;
  uint32_t tris = n - 2;
  if (out.size() < uint64_t{tris} * 3) return 0;
  if (uint64_t{face.index_begin} + n > mesh.vertex_position.indices.size()) return 0;
  uint32_t b = face.index_begin;
  if (n == 3) {
    out[0] = b;
    out[1] = b + 1;
    out[2] = b + 2;
    return 1;
  }
  const auto& vp = mesh.vertex_position;
  auto pos = [&](uint32_t ix) { return vp.values[vp.indices[ix]]; };
  // Newell normal.
  double nx = 0, ny = 0, nz = 0;
  for (uint32_t k = 0; k < n; ++k) {
    Vec3 a = pos(b + k), c = pos(b + (k + 1) % n);
    nx += (a.y - c.y) * (a.z + c.z);
    ny += (a.z - c.z) * (a.x + c.x);
    nz += (a.x - c.x) * (a.y + c.y);
  }
  auto fan = [&](uint32_t from) {
    uint32_t t = 0;
    for (uint32_t k = 1; k + 1 < n; ++k) {
      out[t * 3] = b + from;
      out[t * 3 + 1] = b + (from + k) % n;
      out[t * 3 + 2] = b + (from + k + 1) % n;
      ++t;
    }
    return tris;
  };
  if (!std::isfinite(nx + ny + nz) || n > kEarClipMax) return fan(0);
  // Project onto the plane: drop the dominant axis, keeping orientation.
  double ax = std::abs(nx), ay = std::abs(ny), az = std::abs(nz);
  auto project = [&](Vec3 v) -> P2 {
    if (az >= ax && az >= ay) return nz >= 0 ? P2{v.x, v.y} : P2{v.y, v.x};
    if (ax >= ay) return nx >= 0 ? P2{v.y, v.z} : P2{v.z, v.y};
    return ny >= 0 ? P2{v.z, v.x} : P2{v.x, v.z};
  };
  if (n == 4) {
    P2 p[4];
    for (uint32_t k = 0; k < 4; ++k) p[k] = project(pos(b + k));
    // Split along the diagonal 0-2 when 1 and 3 lie on its two sides.
    bool ok02 = cross2(p[0], p[1], p[2]) > 0 && cross2(p[0], p[2], p[3]) > 0;
    return fan(ok02 ? 0 : 1);
  }
  // Ear clipping over a ring of corners.
  uint32_t prev[kEarClipMax], next[kEarClipMax];
  P2 pt[kEarClipMax];
  for (uint32_t k = 0; k < n; ++k) {
    prev[k] = (k + n - 1) % n;
    next[k] = (k + 1) % n;
    pt[k] = project(pos(b + k));
  }
  uint32_t t = 0, left = n, cur = 0, misses = 0;
  // Bounded work: past 8n ear tests the rest of the ring is clipped as is.
  uint64_t budget = uint64_t{8} * n;
  while (left > 3) {
    uint32_t a = prev[cur], c = next[cur];
    bool ear = cross2(pt[a], pt[cur], pt[c]) > 0;
    if (ear && point_tests != nullptr && *point_tests < left) budget = 0;
    if (ear && budget > 0) {
      --budget;
      if (point_tests != nullptr) *point_tests -= left;
      for (uint32_t k = next[c]; k != a; k = next[k]) {
        if (inside(pt[k], pt[a], pt[cur], pt[c]) && cross2(pt[prev[k]], pt[k], pt[next[k]]) <= 0) {
          ear = false;
          break;
        }
      }
    }
    if (ear || misses >= left || budget == 0) {
      // A ring with no ear left (self-intersecting or degenerate) clips anyway.
      out[t * 3] = b + a;
      out[t * 3 + 1] = b + cur;
      out[t * 3 + 2] = b + c;
      ++t;
      next[a] = c;
      prev[c] = a;
      --left;
      cur = a;
      misses = 0;
    } else {
      cur = c;
      ++misses;
    }
  }
  out[t * 3] = b + prev[cur];
  out[t * 3 + 1] = b + cur;
  out[t * 3 + 2] = b + next[cur];
  return t + 1;
}

}  // namespace rovuvirod::platform::fbx
