// The scene an FBX or OBJ file loads into (see load.h).
//
// Everything is already converted when load_memory() returns: the scene is
// in the target axes and unit of the load options, node transforms hold the
// whole FBX transform stack (pivots, offsets, pre- and post-rotation, Euler
// order) as translation, rotation and scale, non-default inherit types are
// compensated in the local transforms, and geometric transforms are baked
// into the meshes. Elements refer to each other by index into the scene's
// lists (kNone for none); every element also has a scene-wide element_id
// (its position in creation order) and a typed_id (its index in its own
// list).
//
// A Scene owns its storage and is move-only; texts and spans in it stay
// valid while the Scene lives, across moves. A scene built in code may point
// them at anything that outlives it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "rovuvirod/platform/fbx/types.h"

namespace rovuvirod::platform::fbx {

// ---- properties --------------------------------------------------------

enum class PropType : uint8_t {
  unknown = 0,
  boolean = 1,
  integer = 2,
  number = 3,
  vector = 4,
  color = 5,
  color_with_alpha = 6,
  string = 7,
  date_time = 8,
  translation = 9,
  rotation = 10,
  scaling = 11,
  distance = 12,
  compound = 13,
  blob = 14,
  reference = 15,
};

inline constexpr uint32_t kPropAnimated = 0x1;  // some animation layer drives it
inline constexpr uint32_t kPropUser = 0x2;      // a user-defined property ("U" flag)

// One property as the file states it. Every numeric form is filled: a
// number gives value_int (truncated) and value_vec4.x; a vector fills the
// first components of value_vec4.
struct Prop {
  String name;
  PropType type = PropType::unknown;
  uint32_t flags = 0;
  int64_t value_int = 0;
  Vec4 value_vec4;
  String value_str;
  std::span<const uint8_t> value_blob;

  double value_real() const { return value_vec4.x; }
  Vec3 value_vec3() const { return {value_vec4.x, value_vec4.y, value_vec4.z}; }
};

// An element's own properties, sorted by name in byte order, and the
// template of its object type (FBX 7 "Definitions") for names it lacks.
struct Props {
  List<Prop> props;
  const Props* defaults = nullptr;
};

// The property named `name`: the element's own, else its template's; null
// when neither has it.
const Prop* find_prop(const Props& props, std::string_view name);

struct Element {
  String name;
  Props props;
  uint32_t element_id = kNone;
  uint32_t typed_id = kNone;
};

// ---- nodes --------------------------------------------------------------

// The numeric codes are fixed: callers store and compare them.
enum class AttribType : uint8_t {
  none = 0,
  mesh = 2,
  light = 3,
  camera = 4,
  bone = 5,
  empty = 6,
  marker = 15,
  lod_group = 16,
};

// FBX "InheritType": how a node combines with its parent's rotation and
// scale. The loaded local transforms are compensated so that plain parent *
// child composition gives the authored result: a node that ignores its
// parent's scale has its translation and scale divided by that scale per
// axis (exact for uniform parent scale; the shear of a non-uniform one is
// lost); "scale after rotation" is taken as normal, which it equals for
// uniform parent scale.
enum class InheritType : uint8_t {
  normal = 0,                // RrSs
  scale_after_rotation = 1,  // RSrs
  ignore_parent_scale = 2,   // Rrs
};

// Euler orders of "RotationOrder": XYZ rotates about X first.
enum class RotationOrder : uint8_t { xyz = 0, xzy = 1, yzx = 2, yxz = 3, zxy = 4, zyx = 5, spheric = 6 };

struct Node : Element {
  uint32_t parent = kNone;
  List<uint32_t> children;
  bool is_root = false;
  AttribType attrib_type = AttribType::none;
  // Indices into the scene's lists of the node's attribute, by kind.
  uint32_t mesh = kNone;
  uint32_t light = kNone;
  uint32_t camera = kNone;
  uint32_t bone = kNone;
  // The node's own material slots (FBX connects materials to the node).
  List<uint32_t> materials;
  // "Visibility" and "Show" of the node itself (inheritance is the caller's
  // concern, see the "Visibility Inheritance" property).
  bool visible = true;
  InheritType inherit_type = InheritType::normal;
  RotationOrder rotation_order = RotationOrder::xyz;
  // Made by the loader to carry a geometric transform that could not be
  // baked (a mesh shared by nodes with different geometric transforms).
  bool is_geometry_transform_helper = false;

  // The local transform after every conversion, relative to the parent.
  Transform local_transform;
  Matrix node_to_parent;
  Matrix node_to_world;
  // Where the node's attribute geometry sits in the world; equal to
  // node_to_world because geometric transforms are baked.
  Matrix geometry_to_world;

  // Evaluation inputs for animation: the converted local matrix is
  // adjust_pre * L(t) * adjust_post with L(t) the file's transform stack at
  // time t scaled by adjust_scale (space conversion and the camera and light
  // axis corrections). Linear parts only.
  Matrix adjust_pre;
  Matrix adjust_post;
  double adjust_scale = 1.0;
  // The geometric transform kept on a helper node (identity elsewhere).
  Transform helper_transform;
};

// ---- meshes -------------------------------------------------------------

// A per-index attribute: value of mesh index i is values[indices[i]].
template <class T>
struct VertexAttrib {
  bool exists = false;
  std::span<const T> values;
  std::span<const uint32_t> indices;
};

struct UvSet {
  String name;
  uint32_t index = 0;
  VertexAttrib<Vec2> vertex_uv;
};

struct Face {
  uint32_t index_begin = 0;
  uint32_t num_indices = 0;
};

// The faces of one material slot.
struct MeshPart {
  uint32_t index = 0;
  uint32_t num_faces = 0;
  uint32_t num_triangles = 0;
  List<uint32_t> face_indices;
};

enum class SubdivisionDisplayMode : uint8_t { disabled = 0, hull = 1, hull_and_smooth = 2, smooth = 3 };

// Storage behind a mesh's spans.
struct MeshStorage {
  List<Vec3> normals;
  List<Vec4> colors;
  List<List<Vec2>> uvs;
  List<List<uint32_t>> index_lists;
};

struct Mesh : Element {
  // Control points and, per mesh index, the control point it uses.
  List<Vec3> vertices;
  List<uint32_t> vertex_indices;
  // vertex_position is vertices through vertex_indices.
  VertexAttrib<Vec3> vertex_position;
  VertexAttrib<Vec3> vertex_normal;
  VertexAttrib<Vec2> vertex_uv;  // the first UV set
  VertexAttrib<Vec4> vertex_color;
  List<UvSet> uv_sets;
  List<Face> faces;
  // Per face, 1 for a hole; may be shorter than faces (missing = no hole).
  List<uint8_t> face_hole;
  // Per face, its material slot.
  List<uint32_t> face_material;
  uint32_t max_face_triangles = 0;
  uint64_t num_indices = 0;
  uint64_t num_triangles = 0;
  uint32_t num_point_faces = 0;
  uint32_t num_line_faces = 0;
  uint32_t num_empty_faces = 0;
  // One part per material slot (at least one), in slot order.
  List<MeshPart> material_parts;
  // Material slots of the first node that uses the mesh.
  List<uint32_t> materials;
  List<uint32_t> skin_deformers;
  List<uint32_t> blend_deformers;
  // Nodes that use the mesh.
  List<uint32_t> instances;
  SubdivisionDisplayMode subdivision_display_mode = SubdivisionDisplayMode::disabled;
  uint32_t subdivision_preview_levels = 0;
  // The loader made the normals (the file had none).
  bool generated_normals = false;
  std::unique_ptr<MeshStorage> storage;
};

// The triangles of one face, as mesh indices, three per triangle, into
// `indices`: a face of n >= 3 corners gives n - 2 triangles (0 for fewer
// corners, or when `indices` holds fewer than 3 * (n - 2) entries). Concave
// and non-planar faces are cut by ear clipping on the face's best-fit plane;
// faces of more than 512 corners are fanned from their first corner, and
// a face whose clipping finds no ear within 8n tests clips the rest as it is.
//
// `point_tests`, when given, is what the caller's faces may still spend on
// testing corners against ears; clipping takes from it and, once it is
// spent, clips the rest of every face as it is. Clipping one face costs up
// to its corner count squared, so a budget linear in a mesh's corner count
// keeps a mesh of many large concave faces linear too.
uint32_t triangulate_face(std::span<uint32_t> indices, const Mesh& mesh, Face face,
                          uint64_t* point_tests = nullptr);

// ---- deformers ----------------------------------------------------------

struct SkinWeight {
  uint32_t cluster_index = 0;
  double weight = 0;
};
struct SkinVertex {
  uint32_t weight_begin = 0;
  uint32_t num_weights = 0;
};

struct SkinCluster : Element {
  uint32_t bone_node = kNone;
  // From the mesh's (converted, baked) geometry to the bone's local space at
  // bind time.
  Matrix geometry_to_bone;
  List<uint32_t> vertices;
  List<double> weights;
};

struct SkinDeformer : Element {
  List<uint32_t> clusters;  // indices into Scene::skin_clusters
  // Per control point of the mesh, its range of `weights` (cluster order).
  List<SkinVertex> vertices;
  List<SkinWeight> weights;  // cluster_index indexes `clusters`
};

struct BlendShape : Element {
  // Sorted ascending, no repeats; offsets are in the converted space.
  List<uint32_t> offset_vertices;
  List<Vec3> position_offsets;
  List<Vec3> normal_offsets;  // empty, or one per offset vertex
};

// The position of `vertex` in the shape's offset lists, or kNone.
uint32_t get_blend_shape_offset_index(const BlendShape& shape, uint32_t vertex);

struct BlendKeyframe {
  uint32_t shape = kNone;
  double target_weight = 1.0;  // 1 = full ("FullWeights" / 100)
};

struct BlendChannel : Element {
  double weight = 0;  // "DeformPercent" / 100
  // By ascending target weight (in-between shapes first).
  List<BlendKeyframe> keyframes;
  // The keyframe shape at target weight 1, or kNone when no keyframe is
  // there (only in-betweens).
  uint32_t target_shape = kNone;
};

struct BlendDeformer : Element {
  List<uint32_t> channels;  // indices into Scene::blend_channels
};

// ---- materials and textures ---------------------------------------------

enum class ShaderType : uint8_t {
  unknown = 0,
  fbx_lambert = 1,
  fbx_phong = 2,
  osl_standard_surface = 3,
  arnold_standard_surface = 4,
  max_physical_material = 5,
  max_pbr_metal_rough = 6,
  max_pbr_spec_gloss = 7,
  gltf_material = 8,
  openpbr_material = 9,
  shaderfx_graph = 10,
  blender_phong = 11,
  wavefront_mtl = 12,
};

struct MaterialMap {
  Vec4 value_vec4;
  bool has_value = false;
  uint32_t texture = kNone;  // index into Scene::textures
  bool texture_enabled = false;
  double value_real() const { return value_vec4.x; }
};

struct MaterialPbr {
  MaterialMap base_factor, base_color, roughness, metalness, specular_factor, specular_color, opacity,
      emission_factor, emission_color, normal_map, ambient_occlusion, transmission_factor, subsurface_factor,
      coat_factor, sheen_factor, displacement_map;
};

struct MaterialFeatures {
  bool pbr = false, transmission = false, coat = false, sheen = false, unlit = false, double_sided = false,
       roughness_as_glossiness = false;
};

struct Material : Element {
  ShaderType shader_type = ShaderType::unknown;
  String shading_model_name;
  MaterialPbr pbr;
  MaterialFeatures features;
};

enum class WrapMode : uint8_t { repeat = 0, clamp = 1 };

struct Texture : Element {
  // As written in the file ("FileName"/"RelativeFilename", or the MTL map
  // name); the text forms have invalid UTF-8 replaced, the raw forms are the
  // file's bytes. `filename` is the relative name when there is one, else
  // the absolute one: no file system is consulted.
  String filename, absolute_filename, relative_filename;
  std::span<const uint8_t> raw_filename, raw_absolute_filename, raw_relative_filename;
  // Embedded image bytes (FBX "Video" content), else empty.
  std::span<const uint8_t> content;
  WrapMode wrap_u = WrapMode::repeat, wrap_v = WrapMode::repeat;
  bool has_uv_transform = false;
  Transform uv_transform;
  String uv_set;
};

// ---- cameras, lights, bones ---------------------------------------------

enum class ProjectionMode : uint8_t { perspective = 0, orthographic = 1 };

struct Camera : Element {
  ProjectionMode projection_mode = ProjectionMode::perspective;
  double aspect_ratio = 0;
  Vec2 field_of_view_deg;  // horizontal, vertical
  // Full extents in target units: 30 file units tall at "OrthoZoom" 1, the
  // width by the aspect ratio.
  Vec2 orthographic_size;
  double near_plane = 0, far_plane = 0;  // in target units
  double focal_length_mm = 0;
  Vec2 aperture_size_inch;  // film gate
};

enum class LightType : uint8_t { point = 0, directional = 1, spot = 2, area = 3, volume = 4 };

struct Light : Element {
  LightType type = LightType::point;
  Vec3 color{1, 1, 1};
  double intensity = 1;
  double inner_angle = 0, outer_angle = 45;  // degrees
  bool cast_light = true;
};

struct Bone : Element {
  double radius = 1;
  double relative_length = 1;
  bool is_root = false;
};

// ---- animation ----------------------------------------------------------

enum class Interpolation : uint8_t { constant_prev = 0, constant_next = 1, linear = 2, cubic = 3 };

// Times in seconds; slopes in value units per second; weights are the
// tangent lengths as fractions of the interval (1/3 is plain Hermite).
struct Keyframe {
  double time = 0;
  double value = 0;
  Interpolation interpolation = Interpolation::linear;
  double slope_left = 0, slope_right = 0;
  double weight_left = 1.0 / 3, weight_right = 1.0 / 3;
};

struct AnimCurve : Element {
  List<Keyframe> keyframes;  // by time
};

// The animated value of one property: per component a curve or kNone (the
// component keeps default_value).
struct AnimValue : Element {
  Vec3 default_value;
  uint32_t curves[3] = {kNone, kNone, kNone};
};

struct AnimProp {
  uint32_t element_id = kNone;
  String prop_name;
  uint32_t anim_value = kNone;
};

struct AnimLayer : Element {
  double weight = 1;
  bool additive = false;
  List<AnimProp> anim_props;  // by element_id, then prop name
};

// Layers apply in order: an override layer blends toward its values by its
// weight, an additive layer adds weight * its values.
struct AnimStack : Element {
  double time_begin = 0, time_end = 0;  // seconds
  List<uint32_t> layers;
};

// ---- the scene ----------------------------------------------------------

// Signed axes; the numeric codes are fixed.
enum class CoordinateAxis : uint8_t {
  positive_x = 0,
  negative_x = 1,
  positive_y = 2,
  negative_y = 3,
  positive_z = 4,
  negative_z = 5,
  unknown = 6,
};

struct CoordinateAxes {
  CoordinateAxis right = CoordinateAxis::unknown;
  CoordinateAxis up = CoordinateAxis::unknown;
  CoordinateAxis front = CoordinateAxis::unknown;
};

struct SceneSettings {
  Props props;                   // FBX "GlobalSettings"
  CoordinateAxes axes;           // of the file as loaded (before conversion)
  double unit_meters = 0;        // of the file; 0 when unknown
  double frames_per_second = 0;  // 0 when the file states none
  String default_camera;
};

enum class FileFormat : uint8_t { unknown = 0, fbx = 1, obj = 2 };

enum class Exporter : uint8_t {
  unknown = 0,
  fbx_sdk = 1,
  blender_binary = 2,
  blender_ascii = 3,
  motion_builder = 4
};

struct Application {
  String vendor, name, version;
};

struct Metadata {
  FileFormat file_format = FileFormat::unknown;
  bool ascii = false;
  uint32_t version = 0;  // FBX version, 7400 for 7.4
  Exporter exporter = Exporter::unknown;
  String creator;
  Application original_application, latest_application;
  // OBJ: the file names of the first "mtllib" statement, as written; empty
  // when the file names no material library.
  String obj_material_library;
  // OBJ: the "f", "p" and "l" statements dropped because none of their
  // corners could be read (no index that is a number other than 0, or no
  // vertex before them). Indices out of range are clamped, not dropped.
  uint64_t obj_unreadable_faces = 0;
};

struct Scene {
  Scene();
  ~Scene();
  Scene(Scene&&) noexcept;
  Scene& operator=(Scene&&) noexcept;
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  Metadata metadata;
  SceneSettings settings;

  List<Node> nodes;  // nodes[root_node] is the root; parents come before children
  uint32_t root_node = 0;
  List<Mesh> meshes;
  List<Light> lights;
  List<Camera> cameras;
  List<Bone> bones;
  List<Material> materials;
  List<Texture> textures;
  List<SkinDeformer> skin_deformers;
  List<SkinCluster> skin_clusters;
  List<BlendDeformer> blend_deformers;
  List<BlendChannel> blend_channels;
  List<BlendShape> blend_shapes;
  List<AnimStack> anim_stacks;
  List<AnimLayer> anim_layers;
  List<AnimValue> anim_values;
  List<AnimCurve> anim_curves;
  uint32_t default_anim_stack = kNone;

  // Owned storage behind the texts, blobs and template pointers above.
  struct Storage;
  std::unique_ptr<Storage> storage;
};

}  // namespace rovuvirod::platform::fbx
