// Conversion to the target space, node transforms, geometric transforms,
// mesh finishing (normals, parts, counts) for FBX and OBJ scenes alike.
#include <algorithm>
#include <cmath>

#include "build_internal.h"

namespace rovuvirod::platform::fbx {
namespace {

// Moves a freshly built scene from the file's axes and unit into those asked for in the load
// options, and completes its meshes. The free functions supply the vector and axis maths;
// finish_scene builds a Finisher, whose run method drives the steps through shared members. The
// conversion matrices come first, then the per-node corrections, then the split between geometric
// transforms that go into a mesh and those that go to helper nodes, then the node matrices. Mesh
// data follow, because their conversion reads the baked flags and generated normals must come from
// converted positions.
Vec3 axis_vec(CoordinateAxis a) {
  switch (a) {
    case CoordinateAxis::positive_x:
      return {1, 0, 0};
    case CoordinateAxis::negative_x:
      return {-1, 0, 0};
    case CoordinateAxis::positive_y:
      return {0, 1, 0};
    case CoordinateAxis::negative_y:
      return {0, -1, 0};
    case CoordinateAxis::positive_z:
      return {0, 0, 1};
    case CoordinateAxis::negative_z:
      return {0, 0, -1};
    default:
      return {};
  }
}

// Columns right, up, front; false when the axes do not span space.
bool basis(const CoordinateAxes& a, Matrix& out) {
  if (a.right == CoordinateAxis::unknown || a.up == CoordinateAxis::unknown ||
      a.front == CoordinateAxis::unknown)
    return false;
  // Halving folds both signs of one direction into one number, provided the enumerators come in
  // positive/negative pairs starting at an even value. Right on +x with up on -x is thus refused:
  // the columns would be dependent and transpose3 would no longer invert the matrix.
  int r = static_cast<int>(a.right) / 2, u = static_cast<int>(a.up) / 2, f = static_cast<int>(a.front) / 2;
  if (r == u || u == f || r == f) return false;
  out = Matrix{{axis_vec(a.right), axis_vec(a.up), axis_vec(a.front), {0, 0, 0}}};
  return true;
}

// For the matrices made by basis this is also the inverse, because their columns are perpendicular
// unit vectors.
Matrix transpose3(const Matrix& m) {
  Matrix r;
  r.cols[0] = {m.cols[0].x, m.cols[1].x, m.cols[2].x};
  r.cols[1] = {m.cols[0].y, m.cols[1].y, m.cols[2].y};
  r.cols[2] = {m.cols[0].z, m.cols[1].z, m.cols[2].z};
  return r;
}

// The linear map taking `from` axes to `to` axes (identity when either is
// incomplete).
Matrix axes_change(const CoordinateAxes& from, const CoordinateAxes& to) {
  Matrix f, t;
  if (!basis(from, f) || !basis(to, t)) return Matrix{};
  // The transpose reads a vector's right, up and front amounts in the source axes, and t lays them
  // out along the target axes. With source up +z and target up +y, (0, 0, 1) has an up amount of 1
  // and becomes (0, 1, 0). If the two systems differ in handedness the determinant is -1, and
  // convert_mesh then has to turn the faces round.
  return matrix_mul(t, transpose3(f));
}

bool is_identity(const Matrix& m) {
  return m == Matrix{};
}

Matrix scaled(const Matrix& m, double s) {
  Matrix r = m;
  for (Vec3& c : r.cols) c = {c.x * s, c.y * s, c.z * s};
  return r;
}

// Builds translation * rotation * scale, so a vertex is scaled first, then turned, then moved.
Matrix geometric_matrix(const Node& n) {
  Vec3 t = prop_vec3(n.props, "GeometricTranslation", {});
  Vec3 r = prop_vec3(n.props, "GeometricRotation", {});
  Vec3 s = prop_vec3(n.props, "GeometricScaling", {1, 1, 1});
  auto fin = [](Vec3 v, Vec3 d) {
    // Each component falls back on its own: a NaN in the x scale becomes 1 while y and z keep
    // their values.
    return Vec3{std::isfinite(v.x) ? v.x : d.x, std::isfinite(v.y) ? v.y : d.y,
                std::isfinite(v.z) ? v.z : d.z};
  };
  t = fin(t, {});
  r = fin(r, {});
  s = fin(s, {1, 1, 1});
  Matrix m = euler_matrix(r, RotationOrder::xyz);
  m.cols[0] = {m.cols[0].x * s.x, m.cols[0].y * s.x, m.cols[0].z * s.x};
  m.cols[1] = {m.cols[1].x * s.y, m.cols[1].y * s.y, m.cols[1].z * s.y};
  m.cols[2] = {m.cols[2].x * s.z, m.cols[2].y * s.z, m.cols[2].z * s.z};
  m.cols[3] = t;
  return m;
}

Vec3 normalized(Vec3 v, Vec3 fallback) {
  double l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  // The negated comparison also catches a NaN length, which a plain l <= 1e-300 would let through
  // to the division.
  if (!(l > 1e-300) || !std::isfinite(l)) return fallback;
  return {v.x / l, v.y / l, v.z / l};
}

double dot(Vec3 a, Vec3 b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec3 sub(Vec3 a, Vec3 b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}

class Finisher {
 public:
  Finisher(const LoadOptions& o, Scene& s) : opts_(o), scene_(s) {}

  void run() {
    space();
    adjustments();
    geometric_transforms();
    node_transforms();
    for (uint32_t i = 0; i < scene_.meshes.size(); ++i) convert_mesh(i);
    for (Mesh& m : scene_.meshes) finish_mesh(m);
    // These are lengths, so they take the change of unit but no rotation; a camera's turn is
    // carried by its node.
    for (Camera& c : scene_.cameras) {
      c.near_plane *= unit_;
      c.far_plane *= unit_;
      c.orthographic_size = {c.orthographic_size.x * unit_, c.orthographic_size.y * unit_};
    }
  }

 private:
  const LoadOptions& opts_;
  Scene& scene_;
  Matrix crot_;      // change of axes
  double unit_ = 1;  // change of unit
  Matrix conv_;      // crot_ scaled by unit_
  Matrix conv_inv_;
  List<uint8_t> baked_;    // per mesh: its geometric transform went into the mesh
  List<Matrix> mesh_geo_;  // per mesh: that transform (file space)

  void space() {
    const SceneSettings& st = scene_.settings;
    crot_ = axes_change(st.axes, opts_.target_axes);
    // A file in centimetres (0.01) loaded for metres (1) gives 0.01, so a length of 250 becomes
    // 2.5. A target or file unit that is not positive leaves the factor at 1.
    if (opts_.target_unit_meters > 0 && st.unit_meters > 0) unit_ = st.unit_meters / opts_.target_unit_meters;
    // The quotient of two valid units can still overflow to infinity or underflow to zero, and
    // conv_ could not be inverted with either.
    if (!std::isfinite(unit_) || !(unit_ > 0)) unit_ = 1;
    conv_ = scaled(crot_, unit_);
    conv_inv_ = matrix_invert(conv_);
  }

  // The turn Q of a node's converted frame: its world becomes
  // C * W * C^-1 * Q. Identity except for cameras and lights, whose own axes
  // are turned to the target's (Q = C * own * target^-1).
  Matrix correction(const Node& n) {
    CoordinateAxes own, target;
    if (n.attrib_type == AttribType::camera) {
      own = {CoordinateAxis::positive_z, CoordinateAxis::positive_y, CoordinateAxis::negative_x};
      target = opts_.target_camera_axes;
    } else if (n.attrib_type == AttribType::light) {
      own = {CoordinateAxis::positive_x, CoordinateAxis::negative_z, CoordinateAxis::positive_y};
      target = opts_.target_light_axes;
    } else {
      return Matrix{};
    }
    Matrix t;
    // Target axes that are unknown or share a direction mean that the node keeps its own frame.
    if (!basis(target, t)) return Matrix{};
    Matrix o;
    basis(own, o);
    return matrix_mul(crot_, matrix_mul(o, transpose3(t)));
  }

  // Splits the change of space into a factor before and one after each local transform L, so that
  // the products cancel along the hierarchy. For a child below a top-level node: (C * L1 * C^-1 *
  // Q1) * (Q1^-1 * C * L2 * C^-1 * Q2) = C * L1 * L2 * C^-1 * Q2. The child therefore has to undo
  // its parent's turn, or everything under a camera or light would inherit it.
  void adjustments() {
    List<Matrix> q(scene_.nodes.size());
    for (uint32_t i = 0; i < scene_.nodes.size(); ++i) {
      Node& n = scene_.nodes[i];
      if (n.is_root) {
        q[i] = Matrix{};
        continue;
      }
      q[i] = correction(n);
      // Reads the parent's entry from this same pass, so parents must come before their children
      // in the node list. node_transforms depends on that order too.
      Matrix qp = n.parent != kNone && !scene_.nodes[n.parent].is_root ? q[n.parent] : Matrix{};
      if (n.parent != kNone && !scene_.nodes[n.parent].is_root) {
        n.adjust_pre = matrix_mul(linear_inverse(qp), crot_);
      } else {
        n.adjust_pre = crot_;
      }
      n.adjust_post = matrix_mul(linear_inverse(crot_), q[i]);
      n.adjust_scale = unit_;
    }
  }

  // Decides per mesh whether its geometric transform can be applied to the vertices. That works
  // only when all nodes carrying the mesh have the same one: two nodes with translations (0, 0, 1)
  // and (0, 0, 2) clear the baked flag, since one vertex list cannot hold both. mesh_geo_ keeps
  // the transform of the first such node, and a mesh that no node carries stays baked with
  // identity.
  void geometric_transforms() {
    size_t nm = scene_.meshes.size();
    baked_.assign(nm, 1);
    mesh_geo_.assign(nm, Matrix{});
    List<uint8_t> seen(nm, 0);
    for (uint32_t i = 0; i < scene_.nodes.size(); ++i) {
      const Node& n = scene_.nodes[i];
      if (n.mesh == kNone) continue;
      Matrix g = geometric_matrix(n);
      if (!seen[n.mesh]) {
        seen[n.mesh] = 1;
        mesh_geo_[n.mesh] = g;
      } else if (!(g == mesh_geo_[n.mesh])) {
        baked_[n.mesh] = 0;
      }
    }
    // Meshes whose nodes disagree keep their geometry; each node with a
    // geometric transform gets a helper child carrying it.
    size_t count = scene_.nodes.size();
    // The bound is the count before any helper was added, so the helpers appended here are not
    // visited themselves.
    for (uint32_t i = 0; i < count; ++i) {
      if (scene_.nodes[i].mesh == kNone) continue;
      uint32_t mi = scene_.nodes[i].mesh;
      if (baked_[mi]) continue;
      Matrix g = geometric_matrix(scene_.nodes[i]);
      // A node without a geometric transform can go on carrying the unbaked mesh directly.
      if (is_identity(g)) continue;
      Node helper;
      helper.element_id = next_element_id();
      Arena& arena = scene_.storage->arena;
      std::string_view base = scene_.nodes[i].name;
      std::string_view suffix = "_GeometricTransform";
      // The joined name lives in the scene's arena, as the helper's name only refers to the bytes
      // and the scene outlives this function.
      uint8_t* buf = arena.alloc(base.size() + suffix.size());
      std::copy(base.begin(), base.end(), buf);
      std::copy(suffix.begin(), suffix.end(), buf + base.size());
      helper.name = {reinterpret_cast<const char*>(buf), base.size() + suffix.size()};
      helper.parent = i;
      helper.attrib_type = AttribType::mesh;
      helper.mesh = mi;
      helper.is_geometry_transform_helper = true;
      helper.materials.assign(scene_.nodes[i].materials.begin(), scene_.nodes[i].materials.end());
      Vec3 gt = prop_vec3(scene_.nodes[i].props, "GeometricTranslation", {});
      Vec3 gr = prop_vec3(scene_.nodes[i].props, "GeometricRotation", {});
      Vec3 gs = prop_vec3(scene_.nodes[i].props, "GeometricScaling", {1, 1, 1});
      helper.helper_transform = {gt, matrix_to_quat(euler_matrix(gr, RotationOrder::xyz)), gs};
      // The helper is a child of node i, so its leading factor undoes that node's turn, as in
      // adjustments, while the trailing one has no turn of its own to add. This must run before
      // attrib_type is reset below, because correction chooses by it.
      helper.adjust_pre = matrix_mul(linear_inverse(correction(scene_.nodes[i])), crot_);
      helper.adjust_post = linear_inverse(crot_);
      helper.adjust_scale = unit_;
      uint32_t hi = static_cast<uint32_t>(scene_.nodes.size());
      helper.typed_id = hi;
      scene_.nodes.push_back(std::move(helper));
      // Taken only after push_back, which may move the node list and would leave an earlier
      // reference dangling. The mesh then passes from the node to the helper, so it is not
      // instanced twice.
      Node& n = scene_.nodes[i];
      n.children.push_back(hi);
      n.mesh = kNone;
      n.attrib_type = AttribType::none;
    }
    // Instances follow the nodes that now carry each mesh.
    for (Mesh& m : scene_.meshes) m.instances.clear();
    for (uint32_t i = 0; i < scene_.nodes.size(); ++i) {
      if (scene_.nodes[i].mesh != kNone) scene_.meshes[scene_.nodes[i].mesh].instances.push_back(i);
    }
  }

  // Hands out ids above those already in use. The first call scans the element lists for the
  // highest id and later calls just count up: with 41 as the highest, the helpers get 42, 43 and
  // so on. Entries equal to kNone are left out, since they mark a missing id.
  uint32_t next_element_id() {
    uint32_t m = 0;
    if (max_id_ == 0) {
      auto bump = [&](const auto& list) {
        for (const auto& e : list) {
          if (e.element_id != kNone) m = std::max(m, e.element_id);
        }
      };
      bump(scene_.nodes);
      bump(scene_.meshes);
      bump(scene_.materials);
      bump(scene_.textures);
      bump(scene_.cameras);
      bump(scene_.lights);
      bump(scene_.bones);
      bump(scene_.skin_deformers);
      bump(scene_.skin_clusters);
      bump(scene_.blend_deformers);
      bump(scene_.blend_channels);
      bump(scene_.blend_shapes);
      bump(scene_.anim_stacks);
      bump(scene_.anim_layers);
      bump(scene_.anim_values);
      bump(scene_.anim_curves);
      max_id_ = m;
    }
    return ++max_id_;
  }
  uint32_t max_id_ = 0;

  // Runs once over the list, parents first, as each node needs its parent's finished world matrix
  // and raw scale. Helpers were appended after their parents, so they fit that order.
  void node_transforms() {
    size_t n = scene_.nodes.size();
    List<Vec3> raw_scale(n, Vec3{1, 1, 1});
    for (uint32_t i = 0; i < n; ++i) {
      Node& node = scene_.nodes[i];
      if (node.is_root) {
        node.node_to_world = node.node_to_parent = node.geometry_to_world = Matrix{};
        continue;
      }
      RawLocal raw;
      if (node.is_geometry_transform_helper) {
        raw.translation = node.helper_transform.translation;
        raw.rotation = quat_to_matrix(node.helper_transform.rotation);
        raw.scale = node.helper_transform.scale;
      } else {
        raw = stack_local(node, static_prop, nullptr);
      }
      raw_scale[i] = raw.scale;
      // The scale before conversion is passed on, because convert_local expects the parent's value
      // as the file states it, not the converted one.
      Vec3 ps = node.parent != kNone ? raw_scale[node.parent] : Vec3{1, 1, 1};
      node.local_transform = convert_local(node, raw, ps);
      node.node_to_parent = transform_to_matrix(node.local_transform);
      const Matrix& pw = node.parent != kNone ? scene_.nodes[node.parent].node_to_world : Matrix{};
      node.node_to_world = matrix_mul(pw, node.node_to_parent);
      // No geometric transform is added here: it is either in the vertices already or in a helper
      // node's own local transform.
      node.geometry_to_world = node.node_to_world;
    }
  }

  void convert_mesh(uint32_t mi) {
    Mesh& mesh = scene_.meshes[mi];
    Matrix g = baked_[mi] ? mesh_geo_[mi] : Matrix{};
    Matrix m = matrix_mul(conv_, g);
    // Skin bind matrices follow the geometry.
    Matrix unbaked = baked_[mi] ? Matrix{} : mesh_geo_[mi];
    // Done before the identity check below, since an unbaked mesh in a scene that needs no
    // conversion has an identity m while its clusters still need the geometric transform. A baked
    // mesh has it in its vertices, so multiplying it in again would apply it twice.
    for (uint32_t d : mesh.skin_deformers) {
      SkinDeformer& skin = scene_.skin_deformers[d];
      for (uint32_t c : skin.clusters) {
        if (cluster_done_.size() < scene_.skin_clusters.size())
          cluster_done_.resize(scene_.skin_clusters.size(), 0);
        // Clusters can be reached through several meshes; the flag keeps the conversion from being
        // applied a second time.
        if (cluster_done_[c]) continue;
        cluster_done_[c] = 1;
        SkinCluster& cl = scene_.skin_clusters[c];
        cl.geometry_to_bone =
            matrix_mul(matrix_mul(conv_, matrix_mul(cl.geometry_to_bone, unbaked)), conv_inv_);
      }
    }
    if (is_identity(m)) return;
    // Normals need the inverse transpose to stay perpendicular under uneven scale. With scale (2,
    // 1, 1), the surface direction (1, -1, 0) becomes (2, -1, 0) and the normal (1, 1, 0) becomes
    // (0.5, 1, 0); their dot product is still 0.
    Matrix normal_m = transpose3(linear_inverse(m));
    for (Vec3& v : mesh.vertices) v = transform_position(m, v);
    if (mesh.storage != nullptr) {
      for (Vec3& v : mesh.storage->normals) v = normalized(transform_direction(normal_m, v), v);
    }
    if (shape_done_.size() < scene_.blend_shapes.size()) shape_done_.resize(scene_.blend_shapes.size(), 0);
    for (uint32_t d : mesh.blend_deformers) {
      for (uint32_t c : scene_.blend_deformers[d].channels) {
        for (const BlendKeyframe& k : scene_.blend_channels[c].keyframes) {
          if (k.shape == kNone || shape_done_[k.shape]) continue;
          shape_done_[k.shape] = 1;
          BlendShape& shape = scene_.blend_shapes[k.shape];
          // Offsets are differences between positions, so they take the linear part but not the
          // translation. They keep their length, unlike the normals above, because it is part of
          // the shape.
          for (Vec3& v : shape.position_offsets) v = transform_direction(m, v);
          for (Vec3& v : shape.normal_offsets) v = transform_direction(normal_m, v);
        }
      }
    }
    // A mirroring transform turns the faces inside out, so their corner order is reversed to
    // match.
    if (linear_det(m) < 0) flip_winding(mesh);
  }
  List<uint8_t> cluster_done_, shape_done_;

  // Keeps each face's first corner and reverses the rest: 0 1 2 3 becomes 0 3 2 1. The per-corner
  // lists in storage get the same change, or attributes would end up on the wrong corners.
  static void flip_winding(Mesh& mesh) {
    auto flip = [&](uint32_t* data, size_t size) {
      for (const Face& f : mesh.faces) {
        // A list too short for the face is left alone there. The sum is taken in 64 bits so that
        // it cannot wrap round.
        if (f.index_begin + uint64_t{f.num_indices} > size || f.num_indices < 3) continue;
        std::reverse(data + f.index_begin + 1, data + f.index_begin + f.num_indices);
      }
    };
    flip(mesh.vertex_indices.data(), mesh.vertex_indices.size());
    if (mesh.storage != nullptr) {
      for (auto& list : mesh.storage->index_lists) flip(list.data(), list.size());
    }
  }

  void finish_mesh(Mesh& mesh) {
    if (mesh.storage == nullptr) mesh.storage = std::make_unique<MeshStorage>();
    mesh.vertex_position.exists = true;
    mesh.vertex_position.values = std::span<const Vec3>(mesh.vertices.data(), mesh.vertices.size());
    mesh.vertex_position.indices =
        std::span<const uint32_t>(mesh.vertex_indices.data(), mesh.vertex_indices.size());
    if (!mesh.vertex_normal.exists && opts_.generate_missing_normals && !mesh.vertices.empty())
      generate_normals(mesh);
    if (opts_.normalize_normals) {
      for (Vec3& v : mesh.storage->normals) v = normalized(v, v);
    }
    // Counts and material parts.
    uint32_t slots = std::max<uint32_t>(1, static_cast<uint32_t>(mesh.materials.size()));
    mesh.material_parts.clear();
    mesh.material_parts.resize(slots);
    for (uint32_t p = 0; p < slots; ++p) mesh.material_parts[p].index = p;
    if (mesh.face_material.size() < mesh.faces.size()) mesh.face_material.resize(mesh.faces.size(), 0);
    mesh.num_triangles = mesh.num_point_faces = mesh.num_line_faces = mesh.num_empty_faces = 0;
    mesh.max_face_triangles = 0;
    for (uint32_t f = 0; f < mesh.faces.size(); ++f) {
      uint32_t& mat = mesh.face_material[f];
      // Writes the clamped slot back through the reference, which lets the second loop index
      // material_parts directly. With two slots, a face asking for 5 goes to slot 1.
      if (mat >= slots) mat = slots - 1;
      MeshPart& part = mesh.material_parts[mat];
      ++part.num_faces;
      uint32_t n = mesh.faces[f].num_indices;
      if (n == 0)
        ++mesh.num_empty_faces;
      else if (n == 1)
        ++mesh.num_point_faces;
      else if (n == 2)
        ++mesh.num_line_faces;
      else {
        // A polygon of n corners splits into n - 2 triangles: a quad adds 2, a pentagon 3.
        part.num_triangles += n - 2;
        mesh.num_triangles += n - 2;
        mesh.max_face_triangles = std::max(mesh.max_face_triangles, n - 2);
      }
    }
    for (MeshPart& part : mesh.material_parts) part.face_indices.reserve(part.num_faces);
    for (uint32_t f = 0; f < mesh.faces.size(); ++f)
      mesh.material_parts[mesh.face_material[f]].face_indices.push_back(f);
    mesh.num_indices = mesh.vertex_indices.size();
  }

  // Smooth normals per control point, weighted by the corner angle.
  void generate_normals(Mesh& mesh) {
    List<Vec3>& normals = mesh.storage->normals;
    normals.assign(mesh.vertices.size(), Vec3{});
    const auto& idx = mesh.vertex_indices;
    // Relies on each face's range lying within vertex_indices and each index within vertices.
    for (const Face& f : mesh.faces) {
      if (f.num_indices < 3) continue;
      // Newell's normal of the face.
      Vec3 fn{};
      // Summing over all edges also copes with concave or slightly bent polygons. For (0,0,0),
      // (1,0,0), (0,1,0) only the second edge adds to z, (1 - 0) * (0 + 1) = 1, so
      // counter-clockwise corners give +z.
      for (uint32_t k = 0; k < f.num_indices; ++k) {
        Vec3 a = mesh.vertices[idx[f.index_begin + k]];
        Vec3 b = mesh.vertices[idx[f.index_begin + (k + 1) % f.num_indices]];
        fn.x += (a.y - b.y) * (a.z + b.z);
        fn.y += (a.z - b.z) * (a.x + b.x);
        fn.z += (a.x - b.x) * (a.y + b.y);
      }
      fn = normalized(fn, Vec3{});
      if (fn == Vec3{}) continue;
      for (uint32_t k = 0; k < f.num_indices; ++k) {
        uint32_t vi = idx[f.index_begin + k];
        Vec3 p = mesh.vertices[vi];
        Vec3 prev = mesh.vertices[idx[f.index_begin + (k + f.num_indices - 1) % f.num_indices]];
        Vec3 next = mesh.vertices[idx[f.index_begin + (k + 1) % f.num_indices]];
        Vec3 e0 = normalized(sub(prev, p), Vec3{}), e1 = normalized(sub(next, p), Vec3{});
        // Rounding can push the dot product just past 1, where acos returns NaN, hence the clamp.
        // Weighting by angle makes a square corner count 90 degrees whether it belongs to one quad
        // or to two triangles of 45 degrees each.
        double angle = std::acos(std::clamp(dot(e0, e1), -1.0, 1.0));
        if (!std::isfinite(angle)) continue;
        Vec3& n = normals[vi];
        n = {n.x + fn.x * angle, n.y + fn.y * angle, n.z + fn.z * angle};
      }
    }
    // Vertices used by no proper face still hold zero and get +z, so the list has no zero normals.
    for (Vec3& n : normals) n = normalized(n, Vec3{0, 0, 1});
    mesh.vertex_normal.exists = true;
    mesh.vertex_normal.values = std::span<const Vec3>(normals.data(), normals.size());
    mesh.vertex_normal.indices =
        std::span<const uint32_t>(mesh.vertex_indices.data(), mesh.vertex_indices.size());
    mesh.generated_normals = true;
  }
};

}  // namespace

// Converts the scene in place and leaves its settings as they were, so it must run exactly once
// per scene, after the builder.
void finish_scene(const LoadOptions& options, Scene& scene) {
  Finisher f(options, scene);
  f.run();
}

}  // namespace rovuvirod::platform::fbx
