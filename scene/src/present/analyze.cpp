// The presentation analysis: gathers the posed scene's world geometry,
// chooses the mesh or cloud analysis, combines the verdicts with the view
// override, walks a space, and picks the start view.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "present/internal.h"
#include "scene/posed.h"

namespace rovuvirod::scene::present {
namespace {

double det3(const Mat4d& m) {
  return m[0] * (m[5] * m[10] - m[6] * m[9]) - m[4] * (m[1] * m[10] - m[2] * m[9]) +
         m[8] * (m[1] * m[6] - m[2] * m[5]);
}

// The node's placements: one per GPU instance (world x T R S), else the world matrix.
std::vector<Mat4d> node_placements(const Node& node, const Mat4d& world) {
  if (!node.instances()) return {world};
  const Instances& inst = *node.instances();
  std::vector<Mat4d> out;
  out.reserve(inst.translations.size());
  for (std::size_t k = 0; k < inst.translations.size(); ++k) {
    const Vec3f& t = inst.translations[k];
    const Vec4f& q = inst.rotations[k];
    const Vec3f& s = inst.scales[k];
    out.push_back(
        mat_mul(world, compose_trs({t[0], t[1], t[2]}, {q[0], q[1], q[2], q[3]}, {s[0], s[1], s[2]})));
  }
  return out;
}

// The one primitive a scene draws, when it draws it once where it stands:
// the only node with a mesh, of one triangle primitive, unskinned, without
// instances or morph targets, its world matrix the identity bit for bit.
// Its world triangles are then its own index triples, and the box of its
// posed positions is the scene's posed bounds (the walk of the posed scene
// visits exactly those positions, and no -0 comes out of the identity's +0
// translation to make the order of equal values matter).
const Primitive* drawn_as_is(const Scene& scene, std::span<const Mat4d> world) {
  const Primitive* only = nullptr;
  for (std::size_t i = 0; i < scene.nodes.size(); ++i) {
    const Node& node = scene.nodes[i];
    if (!node.mesh) continue;
    const Mesh& m = scene.meshes[*node.mesh];
    if (only || m.primitives.size() != 1) return nullptr;
    const Primitive& p = m.primitives[0];
    if (p.points || node.skin || node.instances() || !p.morph_targets.empty() ||
        std::memcmp(world[i].data(), kIdentity4.data(), sizeof(Mat4d)) != 0)
      return nullptr;
    only = &p;
  }
  return only;
}

DecodeResult<WorldMesh> gather_world_mesh(const Scene& scene, const Pose& pose,
                                          std::span<const Mat4d> world) {
  std::uint64_t vertices = 0, triangles = 0;
  for (const Node& node : scene.nodes) {
    if (!node.mesh) continue;
    for (const Primitive& p : scene.meshes[*node.mesh].primitives) {
      if (p.points) continue;
      vertices += p.positions.size() * node.multiplicity();
      triangles += p.indices.size() / 3 * node.multiplicity();
    }
  }
  WorldMesh mesh;
  const Primitive* as_is = drawn_as_is(scene, world);
  // A primitive drawn as it stands whose coordinates are all finite and none
  // -0 is its own world mesh: posing it changes no bit. Its lists are still
  // asked of the memory ceiling, so that a tight limit fails alike.
  auto kept = [](float x) { return std::isfinite(x) && !(x == 0 && std::signbit(x)); };
  const bool own =
      as_is && std::all_of(as_is->positions.begin(), as_is->positions.end(),
                           [&](const Vec3f& p) { return kept(p[0]) && kept(p[1]) && kept(p[2]); });
  if (own ? !has_room_for<Vec3f>(vertices) : !try_make_room(mesh.own_positions, vertices))
    return std::unexpected(memory_limit_failure("presentation vertices", vertices));
  // The triangle list is asked of the memory ceiling even where the
  // primitive's own index list serves.
  const bool triangles_fit =
      own     ? has_room_for<std::uint8_t>(vertices * sizeof(Vec3f) + triangles * sizeof(Triangle))
      : as_is ? has_room_for<Triangle>(triangles)
              : try_make_room(mesh.own_corners, 3 * triangles);
  if (!triangles_fit) return std::unexpected(memory_limit_failure("presentation triangles", triangles));
  if (own) {
    for (const Vec3f& p : as_is->positions) mesh.grow(p);
    mesh.positions = as_is->positions;
  } else if (as_is) {
    detail::for_each_posed_position(*as_is, {}, kIdentity4, nullptr, [&](const Vec3d& q) {
      mesh.append({static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2])});
    });
    mesh.positions = mesh.own_positions;
  }
  if (as_is) {
    mesh.triangles = TriangleList(std::span<const std::uint32_t>(as_is->indices).first(3 * triangles));
    mesh.as_is = true;
    return mesh;
  }

  // Both lists were given their whole length above: the loops only append.
  std::vector<Mat4d> joints, instanced;
  for (std::size_t i = 0; i < scene.nodes.size(); ++i) {
    detail::ask_ahead(scene, i + 8, i + 4, true);
    const Node& node = scene.nodes[i];
    if (!node.mesh) continue;
    const Mesh& m = scene.meshes[*node.mesh];
    joints.clear();
    if (node.skin) joints = skin_joint_matrices(scene.skins, *node.skin, world);
    // A node's own morph weights, else its mesh's: read in place.
    const std::span<const float> weights =
        pose.node_weights[i].empty() ? std::span<const float>(m.weights) : pose.node_weights[i];
    if (node.instances()) instanced = node_placements(node, world[i]);
    const std::span<const Mat4d> placements =
        node.instances() ? std::span<const Mat4d>(instanced) : std::span<const Mat4d>(&world[i], 1);
    for (const Primitive& p : m.primitives) {
      if (p.points) continue;
      for (const Mat4d& placement : placements) {
        const auto base = static_cast<std::uint32_t>(mesh.own_positions.size());
        // The walk visits every position once, written in place. The box
        // then grows over what it wrote, still in cache, in the floats
        // themselves, three lanes of one register (a float's double is exact
        // and orders alike, and the box holds only such values or
        // infinities): grown inside the walk, it went by way of memory at
        // every vertex.
        mesh.own_positions.resize(base + p.positions.size());
        Vec3f* const from = mesh.own_positions.data() + base;
        Vec3f* to = from;
        detail::for_each_posed_position(
            p, weights, placement, node.skin ? &joints : nullptr, [&](const Vec3d& q) {
              *to++ = {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2])};
            });
        using Lanes = float __attribute__((vector_size(16)));
        Lanes lo{static_cast<float>(mesh.min[0]), static_cast<float>(mesh.min[1]),
                 static_cast<float>(mesh.min[2]), 0};
        Lanes hi{static_cast<float>(mesh.max[0]), static_cast<float>(mesh.max[1]),
                 static_cast<float>(mesh.max[2]), 0};
        for (const Vec3f* at = from; at != to; ++at) {
          // As grow_box: NaN never compares.
          const Lanes v{(*at)[0], (*at)[1], (*at)[2], 0};
          lo = v < lo ? v : lo;
          hi = hi < v ? v : hi;
        }
        mesh.min = {lo[0], lo[1], lo[2]}, mesh.max = {hi[0], hi[1], hi[2]};
        // Skinned vertices leave the placement out, so only they keep their winding.
        const bool skinned = node.skin && p.joints && p.weights;
        const bool mirrored = !skinned && det3(placement) < 0;
        const std::size_t whole = p.indices.size() / 3 * 3;
        const std::size_t at = mesh.own_corners.size();
        mesh.own_corners.resize(at + whole);
        std::uint32_t* out = mesh.own_corners.data() + at;
        const std::uint32_t* in = p.indices.data();
        if (!mirrored) {
          // Corners in their order: four to an SSE2 register.
          using Lanes = std::uint32_t __attribute__((vector_size(16)));
          std::size_t k = 0;
          for (; k + 4 <= whole; k += 4) {
            Lanes v;
            std::memcpy(&v, in + k, sizeof v);
            v += base;
            std::memcpy(out + k, &v, sizeof v);
          }
          for (; k < whole; ++k) out[k] = base + in[k];
        } else {
          for (std::size_t k = 0; k < whole; k += 3) {
            out[k] = base + in[k];
            out[k + 1] = base + in[k + 2];
            out[k + 2] = base + in[k + 1];
          }
        }
      }
    }
  }
  mesh.positions = mesh.own_positions;
  mesh.triangles = TriangleList(mesh.own_corners);
  return mesh;
}

std::optional<Mat4d> unless_identity(const Mat4d& m) {
  if (m == kIdentity4) return std::nullopt;
  return m;
}

struct Framing {
  Vec3d centre{}, size{};
  double radius = kTiny;
};
Framing frame_box(const Vec3d& min, const Vec3d& max) {
  Framing f;
  for (int a = 0; a < 3; ++a) f.centre[a] = (min[a] + max[a]) / 2, f.size[a] = max[a] - min[a];
  f.radius = std::max(std::hypot(f.size[0], f.size[1], f.size[2]) / 2, kTiny);
  return f;
}

}  // namespace

DecodeResult<Presentation> analyze(const Scene& scene, const std::optional<job::ViewOverride>& view,
                                   const std::optional<job::SceneBox>* bounds, std::span<const Mat4d> given) {
  const Pose pose = pose_default_animation(scene);
  std::vector<Mat4d> made;
  if (given.empty() && !scene.nodes.empty()) made = world_matrices(scene, pose.node_transforms);
  const std::span<const Mat4d> world = given.empty() ? std::span<const Mat4d>(made) : given;
  auto posed = [&] { return bounds ? *bounds : posed_bounds(scene, pose); };

  Presentation out;
  bool flat = false;
  Vec3d normal{0, 0, 1};
  Vec3d grid_min{}, grid_max{};
  WorldMesh mesh;
  std::vector<CloudPlacement> placements;
  bool is_mesh = false, has_samples = false;

  const bool splats =
      std::any_of(scene.nodes.begin(), scene.nodes.end(), [](const Node& n) { return n.splat_cloud; });
  if (!splats && count_drawn(scene).triangles != 0) {
    is_mesh = true;
    auto gathered = gather_world_mesh(scene, pose, world);
    if (!gathered) return std::unexpected(gathered.error());
    mesh = std::move(*gathered);
    // A primitive drawn as it stands has the world mesh's box as the posed bounds.
    const auto box = mesh.as_is ? std::optional<SceneBox>(SceneBox{mesh.min, mesh.max}) : posed();
    const Framing f = box ? frame_box(box->min, box->max) : frame_box(mesh.min, mesh.max);
    out.centre = f.centre, out.size = f.size, out.radius = f.radius;
    const MeshMeasures measures = measure_mesh(mesh, out.radius);
    out.trace = measures.trace;
    normal = measures.normal;
    flat = measures.flat;
    grid_min = mesh.min, grid_max = mesh.max;
    if (measures.planar)
      out.cls = PresentationClass::planar, out.basis = PresentationBasis::thin_extent;
    else if (measures.enclosed)
      out.cls = PresentationClass::space, out.basis = PresentationBasis::interior_mesh;
    else if (flat)
      out.cls = PresentationClass::landscape, out.basis = PresentationBasis::footprint;
  } else {
    for (std::size_t i = 0; i < scene.nodes.size(); ++i) {
      const Node& node = scene.nodes[i];
      if (splats) {
        if (!node.splat_cloud) continue;
        const SplatCloud& cloud = scene.splat_clouds[*node.splat_cloud];
        placements.push_back({unless_identity(world[i]), cloud.positions, cloud.opacities, cloud.scales});
      } else if (node.mesh) {
        const std::vector<Mat4d> placed = node_placements(node, world[i]);
        for (const Primitive& p : scene.meshes[*node.mesh].primitives)
          if (p.points)
            for (const Mat4d& m : placed) placements.push_back({unless_identity(m), p.positions, {}, {}});
      }
    }
    auto measured = measure_cloud(placements);
    if (!measured) return std::unexpected(measured.error());
    const CloudMeasures& cloud = *measured;
    out.trace = cloud.trace;
    if (cloud.weighted) {
      has_samples = true;
      out.centre = cloud.c;
      out.radius = std::max(cloud.r90, kTiny);
      for (int a = 0; a < 3; ++a) out.size[a] = cloud.high[a] - cloud.low[a];
      out.robust = true;
      grid_min = cloud.box_min, grid_max = cloud.box_max;
      out.cls = cloud.cls, out.basis = cloud.basis;
      flat = cloud.flat;
    } else {
      const auto box = posed();
      const Framing f = box ? frame_box(box->min, box->max) : Framing{};
      out.centre = f.centre, out.size = f.size, out.radius = f.radius;
    }
  }

  const bool overridden = view && view->presentation_class;
  if (overridden) out.cls = *view->presentation_class, out.basis = PresentationBasis::override_;

  const std::optional<CameraEye> camera = camera_eye(scene, world);

  std::optional<WalkOutcome> walk;
  if (out.cls == PresentationClass::space) {
    WalkInput in;
    in.mesh = is_mesh ? &mesh : nullptr;
    in.placements = placements;
    in.bounds_min = grid_min, in.bounds_max = grid_max;
    in.framing_radius = out.radius;
    in.centre = out.centre;
    in.overridden = overridden;
    if (camera) in.camera_eye = camera->position;
    if (is_mesh || has_samples) {
      auto walked = walk_space(in);
      if (!walked) return std::unexpected(walked.error());
      walk = std::move(*walked);
      out.trace += walk->trace;
    }
    if (walk && walk->kind == WalkOutcome::Kind::kept) {
      out.eye = walk->eye;
      out.collision_grid = std::move(walk->grid);
    } else if (walk && walk->kind == WalkOutcome::Kind::rejected) {
      out.trace += " not interior";
      if (flat)
        out.cls = PresentationClass::landscape, out.basis = PresentationBasis::footprint;
      else
        out.cls = PresentationClass::object, out.basis = PresentationBasis::fallback;
    } else {
      out.trace += " no eye: object";
      out.cls = PresentationClass::object, out.basis = PresentationBasis::fallback;
    }
  }

  const bool kept = walk && walk->kind == WalkOutcome::Kind::kept;
  out.start = start_view(out.cls, view ? view->start : std::nullopt, kept ? &*walk : nullptr, camera, normal,
                         out.centre, out.radius);
  out.trace += fmt::format(" => class={} basis={} start={}", job::name(out.cls), job::name(out.basis),
                           out.start ? "seeded" : "recipe");
  return out;
}

}  // namespace rovuvirod::scene::present
