// Face triangulation: a polygon projected onto the plane of its normal's
// dominant axis, fanned when convex, else clipped ear by ear; fanned when no
// ear is found, when the face has more than 1024 corners or when the
// caller's budget of corner tests runs out.
#include <array>
#include <cmath>

#include "usd_in/usd_in.h"

namespace rovuvirod::scene::usd_in {
namespace {

constexpr std::size_t kClipLimit = 1024;
constexpr std::size_t kSmallFace = 16;

// No initialisers: the corners on the stack are written before they are read.
struct P2 {
  double u, v;
  friend bool operator==(const P2&, const P2&) = default;
};

double cross(const P2& o, const P2& a, const P2& b) {
  return (a.u - o.u) * (b.v - o.v) - (a.v - o.v) * (b.u - o.u);
}

void fan(std::uint32_t k, std::vector<Triangle>& out) {
  for (std::uint32_t i = 1; i + 1 < k; ++i) out.push_back({0, i, i + 1});
}

// The one cut of both forms: corner(i) gives the face's i-th corner.
template <class CornerAt>
bool triangulate(std::uint32_t k, CornerAt&& corner, const Vec3f& normal, std::vector<Triangle>& out,
                 std::uint64_t* point_tests) {
  out.clear();
  if (k == 3) {
    out.push_back({0, 1, 2});
    return false;
  }
  if (k > kClipLimit) {
    fan(k, out);
    return true;
  }

  const double ax = std::abs(normal[0]), ay = std::abs(normal[1]), az = std::abs(normal[2]);
  const int dominant = az >= ax && az >= ay ? 2 : ax >= ay ? 0 : 1;
  const bool negate = normal[dominant] < 0;
  // Most faces are small: their projected corners stay on the stack. The
  // first two are repeated past the end, so that the convexity walk reads
  // three in a row without wrapping.
  std::array<P2, kSmallFace + 2> small_p;
  std::vector<P2> large_p;
  if (k > kSmallFace) large_p.resize(k + 2);
  P2* const p = k > kSmallFace ? large_p.data() : small_p.data();
  for (std::uint32_t i = 0; i < k; ++i) {
    const Vec3f& c = corner(i);
    const double x = c[0], y = c[1], z = c[2];
    P2 q = dominant == 2 ? P2{x, y} : dominant == 0 ? P2{y, z} : P2{z, x};
    if (negate) q.v = -q.v;
    p[i] = q;
  }
  p[k] = p[0], p[k + 1] = p[1];

  bool convex = true;
  for (std::uint32_t j = 0; j < k && convex; ++j) convex = cross(p[j], p[j + 1], p[j + 2]) >= 0;  // NaN fails
  if (convex) {
    fan(k, out);
    return false;
  }

  std::vector<std::uint32_t> r(k);
  for (std::uint32_t i = 0; i < k; ++i) r[i] = i;
  while (r.size() > 3) {
    const std::size_t n = r.size();
    bool clipped = false, spent = false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t a = r[(i + n - 1) % n], b = r[i], c = r[(i + 1) % n];
      const P2 &pa = p[a], &pb = p[b], &pc = p[c];
      if (!(cross(pa, pb, pc) > 0)) continue;
      if (point_tests != nullptr) {
        if (*point_tests < n) {
          spent = true;
          break;
        }
        *point_tests -= n;
      }
      bool blocked = false;
      for (std::uint32_t q : r) {
        if (q == a || q == b || q == c) continue;
        const P2& pq = p[q];
        if (pq == pa || pq == pb || pq == pc) continue;
        if (cross(pa, pb, pq) >= 0 && cross(pb, pc, pq) >= 0 && cross(pc, pa, pq) >= 0) {
          blocked = true;
          break;
        }
      }
      if (blocked) continue;
      out.push_back({a, b, c});
      r.erase(r.begin() + static_cast<std::ptrdiff_t>(i));
      clipped = true;
      break;
    }
    if (!clipped || spent) {
      for (std::size_t j = 1; j + 1 < r.size(); ++j) out.push_back({r[0], r[j], r[j + 1]});
      return true;
    }
  }
  out.push_back({r[0], r[1], r[2]});
  return false;
}

}  // namespace

bool triangulate_face(std::span<const Vec3f> corners, const Vec3f& normal, std::vector<Triangle>& out,
                      std::uint64_t* point_tests) {
  return triangulate(
      static_cast<std::uint32_t>(corners.size()), [&](std::uint32_t i) -> const Vec3f& { return corners[i]; },
      normal, out, point_tests);
}

bool triangulate_face(std::span<const Vec3f> points, std::span<const std::uint32_t> face, const Vec3f& normal,
                      std::vector<Triangle>& out, std::uint64_t* point_tests) {
  return triangulate(
      static_cast<std::uint32_t>(face.size()),
      [&](std::uint32_t i) -> const Vec3f& { return points[face[i]]; }, normal, out, point_tests);
}

}  // namespace rovuvirod::scene::usd_in
