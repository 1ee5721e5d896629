// Posing at the opening frame, the posed bounds and the drawn counts.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "posed.h"
#include "rovuvirod/scene/animation.h"
#include "rovuvirod/scene/model.h"
#include "rovuvirod/scene/pose.h"

namespace rovuvirod::scene {

Pose rest_pose(std::span<const Node> nodes) {
  Pose pose;
  pose.node_transforms.reserve(nodes.size());
  pose.node_weights.reserve(nodes.size());
  for (const Node& n : nodes) {
    pose.node_transforms.push_back(n.transform());
    pose.node_weights.emplace_back(n.weights().begin(), n.weights().end());
  }
  return pose;
}

Pose pose_default_animation(const Scene& scene) {
  Pose pose = rest_pose(scene.nodes);
  if (!scene.default_animation) return pose;
  const Animation& anim = scene.animations[*scene.default_animation];

  float start = 0;
  bool first = true;
  for (const Channel& ch : anim.channels) {
    if (first || ch.times[0] < start) start = ch.times[0];
    first = false;
  }
  const float at = start + scene.opening_time.value_or(0.0f);

  for (const Channel& ch : anim.channels) {
    NodeTransform& t = pose.node_transforms[ch.node];
    switch (ch.path) {
      case ChannelPath::translation: {
        const auto v = sample_channel(ch, 3, at);
        t.translation = {v[0], v[1], v[2]};
        break;
      }
      case ChannelPath::scale: {
        const auto v = sample_channel(ch, 3, at);
        t.scale = {v[0], v[1], v[2]};
        break;
      }
      case ChannelPath::rotation: {
        const auto v = sample_channel(ch, 4, at);
        const double x = v[0], y = v[1], z = v[2], w = v[3];
        const double s = ((x * x + y * y) + z * z) + w * w;
        const double len = std::sqrt(s);
        if (s <= 0 || std::isnan(s) || std::isinf(len))
          t.rotation = {0, 0, 0, 1};
        else
          t.rotation = {x / len, y / len, z / len, w / len};
        break;
      }
      case ChannelPath::weights: {
        const Node& node = scene.nodes[ch.node];
        if (!node.mesh) break;
        const Mesh& mesh = scene.meshes[*node.mesh];
        if (mesh.primitives.empty() || mesh.primitives.front().morph_targets.empty()) break;
        pose.node_weights[ch.node] = sample_channel(ch, mesh.primitives.front().morph_targets.size(), at);
        break;
      }
    }
  }
  return pose;
}

std::optional<MeshMorphBox> mesh_morph_box(std::span<const Primitive> primitives) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  MeshMorphBox box{{}, {inf, inf, inf}, {-inf, -inf, -inf}};
  bool any = false;
  for (const Primitive& p : primitives) {
    for (const Vec3f& v : p.positions) {
      any = true;
      for (int a = 0; a < 3; ++a) {
        const double c = v[a];
        if (std::isnan(c)) continue;
        box.min[a] = std::min(box.min[a], c);
        box.max[a] = std::max(box.max[a], c);
      }
    }
  }
  if (!any || box.min[0] > box.max[0]) return std::nullopt;
  const std::size_t targets = primitives.empty() ? 0 : primitives.front().morph_targets.size();
  box.morph_ranges.resize(targets);
  for (std::size_t t = 0; t < targets; ++t) {
    MorphRange& range = box.morph_ranges[t];
    range.lo = {0, 0, 0};
    range.hi = {0, 0, 0};
    for (const Primitive& p : primitives) {
      if (t >= p.morph_targets.size() || !p.morph_targets[t].positions) continue;
      for (const Vec3f& d : *p.morph_targets[t].positions)
        for (int a = 0; a < 3; ++a) {
          const double c = d[a];
          if (std::isnan(c)) continue;
          range.lo[a] = std::min(range.lo[a], c);
          range.hi[a] = std::max(range.hi[a], c);
        }
    }
  }
  return box;
}

namespace {

// A box grown point by point. fmin and fmax keep the other operand when one
// is NaN, and return the second of two equal ones; inline, as a walk over
// every vertex needs. Six scalars rather than two arrays, so that they stay
// in registers.
struct BoxFold {
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  double x0 = kInf, y0 = kInf, z0 = kInf, x1 = -kInf, y1 = -kInf, z1 = -kInf;

  static double fmin(double x, double y) { return x < y ? x : std::isnan(y) ? x : y; }
  static double fmax(double x, double y) { return x > y ? x : std::isnan(y) ? x : y; }
  void add(const Vec3d& p) {
    x0 = fmin(x0, p[0]), y0 = fmin(y0, p[1]), z0 = fmin(z0, p[2]);
    x1 = fmax(x1, p[0]), y1 = fmax(y1, p[1]), z1 = fmax(z1, p[2]);
  }
  // The box of b's points added after these, as adding them one by one
  // gives it: b keeps the last of its equal extremes, and so does this.
  void add(const BoxFold& b) {
    x0 = fmin(x0, b.x0), y0 = fmin(y0, b.y0), z0 = fmin(z0, b.z0);
    x1 = fmax(x1, b.x1), y1 = fmax(y1, b.y1), z1 = fmax(z1, b.z1);
  }
  std::optional<SceneBox> box() const {
    if (!(x0 <= x1)) return std::nullopt;
    return SceneBox{{x0, y0, z0}, {x1, y1, z1}};
  }
};

// How far ahead of a walk in node order a node's primitives and positions
// are asked for (see detail::ask_ahead).
constexpr std::size_t kAskPrimitives = 8, kAskPositions = 4;

// The horizontal part of a box.
struct Footprint {
  double x0, z0, x1, z1;
};

}  // namespace

std::optional<SceneBox> posed_bounds(const Scene& scene, const Pose& pose) {
  BoxFold fold;
  detail::PosedWalk walk(scene, pose);
  for (std::size_t i = 0; i < scene.nodes.size(); ++i) {
    detail::ask_ahead(scene, i + kAskPrimitives, i + kAskPositions);
    walk.node_box(i, [&](const Vec3d& p) { fold.add(p); });
  }
  return fold.box();
}

std::optional<PosedExtent> posed_extent(const Scene& scene, const Pose& pose, std::span<const Mat4d> world) {
  // The box, and each node's footprint, in one walk in node order: each
  // node's box is added to the whole as it is done, and the box comes out
  // as posed_bounds gives it.
  detail::PosedWalk walk(scene, pose, world);
  BoxFold all;
  std::vector<Footprint> own(scene.nodes.size());
  for (std::size_t i = 0; i < scene.nodes.size(); ++i) {
    BoxFold node;
    detail::ask_ahead(scene, i + kAskPrimitives, i + kAskPositions);
    walk.node_box(i, [&](const Vec3d& p) { node.add(p); });
    all.add(node);
    own[i] = {node.x0, node.z0, node.x1, node.z1};
  }
  const std::optional<SceneBox> box = all.box();
  if (!box) return std::nullopt;

  const double cx = (box->min[0] + box->max[0]) * 0.5, cz = (box->min[2] + box->max[2]) * 0.5;
  const auto reach = [&](double x, double z) {
    const double dx = x - cx, dz = z - cz;
    return dx * dx + dz * dz;
  };
  // Subtracting and squaring never reverse an order, so no point of a node
  // reaches farther than a corner of its box; NaN never compares greater,
  // so a point with one reaches nowhere. The farthest point is then found
  // among the nodes that may hold it, farthest corner first, and is the
  // one a walk of every point finds.
  std::vector<std::pair<double, std::size_t>> nodes;
  for (std::size_t i = 0; i < own.size(); ++i) {
    const Footprint& b = own[i];
    if (!(b.x0 <= b.x1) || !(b.z0 <= b.z1)) continue;
    double corner = 0;  // NaN, of an infinite centre, as far as can be
    for (const double r : {reach(b.x0, b.z0), reach(b.x0, b.z1), reach(b.x1, b.z0), reach(b.x1, b.z1)})
      corner = std::isnan(r) ? BoxFold::kInf : std::max(corner, r);
    nodes.emplace_back(corner, i);
  }
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  double best = 0;
  for (const auto& [corner, i] : nodes) {
    if (!(corner > best)) break;
    walk.node(i, [&](const Vec3d& p) {
      const double d2 = reach(p[0], p[2]);
      if (d2 > best) best = d2;  // NaN never compares greater
    });
  }
  return PosedExtent{*box, std::sqrt(best)};
}

DrawnCounts count_drawn(const Scene& scene) {
  DrawnCounts c;
  c.nodes = scene.nodes.size();
  c.meshes = scene.meshes.size();
  c.skins = scene.skins.size();
  c.animations = scene.animations.size();
  c.cameras = scene.cameras.size();
  std::vector<std::uint64_t> placements(scene.meshes.size(), 0);
  for (const Node& n : scene.nodes) {
    if (n.mesh) {
      placements[*n.mesh] += n.multiplicity();
      c.draw_calls += scene.meshes[*n.mesh].primitives.size();
    }
    if (n.splat_cloud) c.draw_calls += 1;
  }
  // The primitives, a few meshes ahead (see ask_ahead.h).
  constexpr std::size_t kAhead = 8;
  const auto ask = [&](std::size_t m) {
    for (const Primitive& p : scene.meshes[m].primitives) {
      ask_for(&p.positions);
      ask_for(&p.indices);
      ask_for(&p.morph_targets);
      ask_for(&p.points);
    }
  };
  for (std::size_t m = 0; m < std::min(kAhead, scene.meshes.size()); ++m) ask(m);
  for (std::size_t m = 0; m < scene.meshes.size(); ++m) {
    if (m + kAhead < scene.meshes.size()) ask(m + kAhead);
    std::uint64_t triangles = 0, points = 0;
    for (const Primitive& p : scene.meshes[m].primitives) {
      c.primitives += 1;
      c.morph_targets = std::max<std::uint64_t>(c.morph_targets, p.morph_targets.size());
      if (p.points) {
        points += p.positions.size();
      } else {
        triangles += p.indices.size() / 3;
        c.vertices += p.positions.size();
      }
    }
    c.triangles += triangles;
    c.placed_triangles += triangles * placements[m];
    c.placed_points += points * placements[m];
  }
  for (const SplatCloud& cloud : scene.splat_clouds) {
    c.splats += cloud.positions.size();
    c.sh_degree = std::max(c.sh_degree, sh_degree(cloud.sh.size()));
  }
  return c;
}

}  // namespace rovuvirod::scene
