// The converter's intermediate scene model and its shared operations.
//
// Every reader fills one `Scene`; the phases change it in place; the GLB
// writer reads it last. Records refer to each other by index into the
// scene's flat lists, never by pointer. Geometry lives in flat lists of plain
// numbers (f32 components, u32 indices, u16 joint slots), one allocation per
// list, so it can be handed to the mesh optimiser and the writer as it is.
// Node transforms, skin matrices and the header are f64.
//
// Ownership: a `Scene` owns every list and text in it; nothing is shared and
// there are no back pointers (a node's parent is found through `children`).
// One thread owns a scene at a time.
//
// Index ranges are not guaranteed by construction: `validate` checks them,
// and every operation below except `validate` relies on a validated scene.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rovuvirod/scene/measures.h"
#include "rovuvirod/scene/failure.h"

namespace rovuvirod::scene {

using Index = std::uint64_t;
using OptIndex = std::optional<Index>;
using Bytes = std::vector<std::uint8_t>;

using Vec2f = std::array<float, 2>;
using Vec3f = std::array<float, 3>;
using Vec4f = std::array<float, 4>;  // also quaternions (x, y, z, w)
using Vec3d = std::array<double, 3>;
using Quatd = std::array<double, 4>;   // (x, y, z, w)
using Mat3d = std::array<double, 9>;   // row by row
using Mat4d = std::array<double, 16>;  // column by column, translation at 12..14
using Joints4 = std::array<std::uint16_t, 4>;

inline constexpr Mat3d kIdentity3 = {1, 0, 0, 0, 1, 0, 0, 0, 1};
inline constexpr Mat4d kIdentity4 = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// ---------------------------------------------------------------------------
// Failures shared by the readers, validation and the phases: `declined` (with
// a reason) or `corrupt`.

using job::RefusalReason;
using DecodeFailure = job::JobFailure;
template <class T>
using DecodeResult = job::JobResult<T>;
using DecodeStatus = job::JobStatus;

// ---------------------------------------------------------------------------
// Header vocabulary.

using Axis = job::UpAxis;  // +X, -X, +Y, -Y, +Z, -Z
Vec3d axis_vector(Axis axis);

// How `up_axis` or `meters_per_unit` was determined.
enum class Provenance : std::uint8_t { authored, assumed, container_default, producer_hint, unknown };
std::string_view provenance_text(Provenance provenance);

// A fixed re-orientation a reader already applied to the data.
enum class AxisConversion : std::uint8_t {
  splat_y_down_rotated_180_about_x,
  supersplat_rotated_180_about_z,
  blender_root_scale_folded,
};
std::string_view axis_conversion_text(AxisConversion conversion);

// ---------------------------------------------------------------------------
// Records.

struct Attachment {
  std::string key{};
  Bytes bytes{};
};

// GPU instancing: three parallel lists, one entry per instance.
struct Instances {
  std::vector<Vec3f> translations{};
  std::vector<Vec4f> rotations{};  // (x, y, z, w)
  std::vector<Vec3f> scales{};
};

// A node's local transform: translation x rotation x scale.
struct NodeTransform {
  Quatd rotation{0, 0, 0, 1};
  Vec3d translation{0, 0, 0};
  Vec3d scale{1, 1, 1};
  friend bool operator==(const NodeTransform&, const NodeTransform&) = default;
};

struct Node {
  std::optional<std::string> name{};
  std::vector<Index> children{};
  OptIndex mesh{};
  OptIndex skin{};  // only together with `mesh`
  OptIndex camera{};
  OptIndex splat_cloud{};
  std::vector<float> weights{};  // morph weights; empty: the mesh's defaults
  std::optional<Instances> instances{};
  Quatd rotation{0, 0, 0, 1};
  Vec3d translation{0, 0, 0};
  Vec3d scale{1, 1, 1};

  NodeTransform transform() const { return {rotation, translation, scale}; }
  void set_transform(const NodeTransform& t) {
    rotation = t.rotation;
    translation = t.translation;
    scale = t.scale;
  }
  // The number of times the node draws its content: its instance count, or 1.
  std::uint64_t multiplicity() const { return instances ? instances->translations.size() : 1; }
};

// Displacements added to a primitive's vertices, one entry per vertex.
struct MorphTarget {
  std::optional<std::vector<Vec3f>> positions{};
  std::optional<std::vector<Vec3f>> normals{};
  std::optional<std::vector<Vec3f>> tangents{};
};

// One draw call's worth of geometry. Every present per-vertex list has as many
// entries as `positions`.
struct Primitive {
  std::vector<Vec3f> positions{};
  std::optional<std::vector<Vec3f>> normals{};
  std::optional<std::vector<Vec4f>> tangents{};  // w: handedness
  std::vector<std::vector<Vec2f>> uv_sets{};     // TEXCOORD_0, TEXCOORD_1, ...
  std::optional<std::vector<Vec4f>> colours{};   // RGBA
  std::optional<std::vector<Joints4>> joints{};  // slots into the skin's joints
  std::optional<std::vector<Vec4f>> weights{};   // present exactly when joints are
  std::vector<std::uint32_t> indices{};          // triangle list; empty for points
  std::vector<MorphTarget> morph_targets{};
  OptIndex material{};  // absent: the default material
  bool points = false;

  std::size_t vertex_count() const { return positions.size(); }
  // Replaces every per-vertex list (morph deltas included) by its entries at
  // `order`, in that order. The primitive's own index list is not touched.
  // An index at or past a list's length is a broken invariant.
  void expand_by_indices(std::span<const std::uint32_t> order);
};

struct Mesh {
  std::optional<std::string> name{};
  std::vector<Primitive> primitives{};  // all with the same morph-target count
  std::vector<float> weights{};         // default morph weights, empty or one per target
  std::vector<std::string> target_names{};
};

struct Skin {
  std::optional<std::string> name{};
  OptIndex skeleton{};
  std::vector<Index> joints{};         // at most 65535
  std::vector<Mat4d> inverse_binds{};  // one per joint
};

struct Perspective {
  double yfov = 0.8;  // radians
  std::optional<double> aspect_ratio{};
  double znear = 0.01;
  std::optional<double> zfar{};  // absent: infinite
};
struct Orthographic {
  double xmag = 1, ymag = 1, znear = 0, zfar = 100;
};
using Projection = std::variant<Perspective, Orthographic>;

struct Camera {
  std::optional<std::string> name{};
  std::optional<double> focal_length_mm{};
  std::optional<std::array<double, 2>> sensor_mm{};  // width, height
  Projection projection{};
};

// KHR_texture_transform; `tex_coord` overrides the slot's own when present.
struct UvTransform {
  Vec2f offset{0, 0};
  float rotation = 0;  // radians
  Vec2f scale{1, 1};
  std::optional<std::uint32_t> tex_coord{};

  bool is_identity() const { return rotation == 0 && offset == Vec2f{0, 0} && scale == Vec2f{1, 1}; }
};

struct TextureRef {
  Index texture = 0;
  std::uint32_t tex_coord = 0;
  std::optional<UvTransform> transform{};

  // The UV set actually sampled: the transform's override, else `tex_coord`.
  std::uint32_t effective_uv_set() const {
    return transform && transform->tex_coord ? *transform->tex_coord : tex_coord;
  }
};

struct Clearcoat {
  float factor = 0;
  std::optional<TextureRef> texture{};
  float roughness_factor = 0;
  std::optional<TextureRef> roughness_texture{};
  std::optional<TextureRef> normal_texture{};
};

struct Sheen {
  Vec3f colour_factor{0, 0, 0};
  std::optional<TextureRef> colour_texture{};
  float roughness_factor = 0;
  std::optional<TextureRef> roughness_texture{};
};

struct Specular {
  float factor = 1;
  std::optional<TextureRef> texture{};
  Vec3f colour_factor{1, 1, 1};
  std::optional<TextureRef> colour_texture{};
};

enum class AlphaMode : std::uint8_t { opaque, mask, blend };

// A metallic-roughness material in the glTF 2.0 sense.
struct Material {
  std::optional<std::string> name{};
  Vec4f base_colour_factor{1, 1, 1, 1};
  std::optional<TextureRef> base_colour_texture{};
  float metallic_factor = 1;
  float roughness_factor = 1;
  std::optional<TextureRef> metallic_roughness_texture{};  // G roughness, B metalness
  std::optional<TextureRef> normal_texture{};
  float normal_scale = 1;
  std::optional<TextureRef> occlusion_texture{};  // R
  float occlusion_strength = 1;
  Vec3f emissive_factor{0, 0, 0};
  std::optional<TextureRef> emissive_texture{};
  float emissive_strength = 1;
  AlphaMode alpha_mode = AlphaMode::opaque;
  float alpha_cutoff = 0.5f;  // used with `mask`
  bool double_sided = false;
  bool unlit = false;
  std::optional<float> ior{};
  std::optional<Clearcoat> clearcoat{};
  std::optional<Sheen> sheen{};
  std::optional<Specular> specular{};
};

// How a texture use reads its image; ordered, smaller wins for a shared image.
enum class TextureRole : std::uint8_t { colour, emissive, normal, data };

struct MaterialTextureUse {
  TextureRef ref{};
  TextureRole role = TextureRole::colour;
};

// The material's present texture references in the fixed order: base colour,
// emissive, normal, metallic-roughness, occlusion, clearcoat (texture,
// roughness, normal), sheen (colour, roughness), specular (texture, colour).
std::vector<MaterialTextureUse> material_texture_refs(const Material& material);

inline constexpr std::uint32_t kWrapRepeat = 10497;

struct Texture {
  Index image = 0;
  std::optional<std::uint32_t> mag_filter{};  // 9728 or 9729
  std::optional<std::uint32_t> min_filter{};  // 9728, 9729, 9984..9987
  std::uint32_t wrap_s = kWrapRepeat;
  std::uint32_t wrap_t = kWrapRepeat;
};

// Where an image's pixels come from.
struct ImageSource {
  // One encoded image file (PNG, JPEG, WebP, ...).
  struct Encoded {
    Bytes bytes{};
  };
  // Encodings of one image in order of preference; the first that decodes wins.
  struct Candidates {
    std::array<std::optional<Bytes>, 3> encodings{};
  };
  // Channels packed from up to three encoded files into R, G and B
  // (occlusion, roughness, metalness). Selectors name the component read
  // from each decoded source (0 R .. 3 A; above 3 reads as 3).
  struct Packed {
    std::array<std::optional<Bytes>, 3> sources{};
    std::array<std::uint8_t, 3> selectors{0, 1, 2};
    bool invert_green = false;  // roughness stored as glossiness
  };
  // The source named an image whose bytes could not be found.
  struct Missing {};

  std::variant<Encoded, Candidates, Packed, Missing> value{Missing{}};

  bool is_missing() const { return std::holds_alternative<Missing>(value); }
  const Bytes* encoded() const {
    const auto* e = std::get_if<Encoded>(&value);
    return e ? &e->bytes : nullptr;
  }
};

struct Image {
  std::optional<std::string> name{};
  std::optional<std::string> uri{};  // the reference by which the source named it
  ImageSource source{};
  std::string origin{};     // "embedded", "resolved" or "missing", as the reader says
  std::string mime_type{};  // empty when not known
  bool udim = false;
  std::uint32_t udim_tiles = 0;
};

enum class ChannelPath : std::uint8_t { translation, rotation, scale, weights };
enum class Interpolation : std::uint8_t { step, linear, cubic_spline };

// One animated property of one node. `values` holds n components per key
// (3 translation/scale, 4 rotation, the morph-target count for weights), and
// three groups (in-tangent, value, out-tangent) per key for cubic splines.
struct Channel {
  Index node = 0;
  ChannelPath path = ChannelPath::translation;
  Interpolation interpolation = Interpolation::linear;
  std::vector<float> times{};  // seconds, at least one, finite, non-decreasing
  std::vector<float> values{};
};

struct Animation {
  std::optional<std::string> name{};
  std::vector<Channel> channels{};
  std::optional<double> authored_fps{};
  std::optional<double> resampled_fps{};
};

inline constexpr std::string_view kDefaultSplatColourSpace = "srgb_rec709_display";

// 3D Gaussian splats; every list has one entry per splat.
struct SplatCloud {
  std::vector<Vec3f> positions{};
  std::vector<Vec4f> rotations{};        // unit quaternions (x, y, z, w)
  std::vector<Vec3f> scales{};           // linear extents
  std::vector<float> opacities{};        // 0..1
  std::vector<std::vector<Vec3f>> sh{};  // list k: coefficient k of every splat, RGB
  std::string colour_space{kDefaultSplatColourSpace};
  std::optional<bool> antialiased{};

  std::size_t size() const { return positions.size(); }
};

// Spherical-harmonic degree from a number of coefficient lists.
constexpr std::uint32_t sh_degree(std::size_t lists) {
  return lists >= 16 ? 3 : lists >= 9 ? 2 : lists >= 4 ? 1 : 0;
}
// Number of coefficient lists that degree d keeps.
constexpr std::size_t sh_lists(std::uint32_t degree) {
  return std::size_t{degree + 1} * (degree + 1);
}

struct Scene {
  std::vector<Node> nodes{};  // at most 1,000,000
  std::vector<Index> roots{};
  std::vector<Mesh> meshes{};
  std::vector<Skin> skins{};
  std::vector<Camera> cameras{};
  std::vector<Material> materials{};
  std::vector<Texture> textures{};
  std::vector<Image> images{};
  std::vector<Animation> animations{};
  std::vector<SplatCloud> splat_clouds{};
  std::vector<Attachment> attachments{};  // written first, one buffer view each

  OptIndex default_animation{};
  OptIndex camera_node{};
  Axis up_axis = Axis::pos_y;
  Provenance up_axis_provenance = Provenance::assumed;
  std::optional<double> meters_per_unit{};
  Provenance unit_provenance = Provenance::unknown;
  std::optional<AxisConversion> axis_conversion{};
  Mat3d basis = kIdentity3;
  std::optional<Axis> up_axis_override{};
  std::optional<Vec3d> origin_offset{};
  std::optional<float> opening_time{};  // seconds after the default animation's start
};

// The scene posed at one instant: one transform and one weight list per node.
struct Pose {
  std::vector<NodeTransform> node_transforms{};
  std::vector<std::vector<float>> node_weights{};
};

// World box of a posed scene, and the sixteen scene counters.
using job::DrawnCounts;
using job::SceneBox;

// ---------------------------------------------------------------------------
// Validation and size limits.

// Checks every invariant of the model; the first fault is the failure
// (declined `oversized` for the node count and draw totals, else corrupt).
DecodeStatus validate(const Scene& scene);

// Four saturating counters of what a scene draws.
struct DrawTotals {
  std::uint64_t triangles = 0;
  std::uint64_t vertices = 0;
  std::uint64_t points = 0;  // points or splats
  std::uint64_t primitives = 0;
  friend bool operator==(const DrawTotals&, const DrawTotals&) = default;
};
inline constexpr DrawTotals kDrawLimits{200'000'000, 600'000'000, 500'000'000, 64'000'000};

// totals += record x multiplier (saturating), then the limits in order:
// declined `oversized` "draws {} {} with placements and instances multiplied
// out, over {}" for the first total over its limit.
DecodeStatus add_draw_estimate(DrawTotals& totals, const DrawTotals& record, std::uint64_t multiplier);

// Whether the memory ceiling leaves room for `bytes` more; a refusal writes
// the allocator's refusal line.
bool has_headroom(std::size_t bytes);

// A list of n copies of `fill`, or none when the byte size overflows or the
// memory ceiling (or the heap) refuses it. In the program a refused
// infallible allocation ends the process, so the headroom is asked first.
template <class T>
std::optional<std::vector<T>> try_make_filled(std::size_t n, const T& fill) {
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) || !has_headroom(n * sizeof(T)))
    return std::nullopt;
  try {
    return std::vector<T>(n, fill);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::nullopt;
}

// Fallible list reservations: declined `oversized` "{name}: {n} elements exceed
// the memory limit" when the size overflows or the memory ceiling refuses.
DecodeResult<Bytes> filled_byte_list(std::size_t n, std::uint8_t fill, std::string_view name);
DecodeResult<std::vector<float>> try_zeroed_floats(std::size_t n, std::string_view name);
DecodeFailure memory_limit_failure(std::string_view name, std::uint64_t count);

// ---------------------------------------------------------------------------
// Animation sampling and transform helpers.

// The channel's n components at time t (no extrapolation; LINEAR rotations by
// normalised slerp).
std::vector<float> sample_channel(const Channel& channel, std::size_t n, float t);

// Splits an affine column-major matrix; only the x scale carries a mirroring.
NodeTransform decompose_affine(const Mat4d& m);

struct Influence {
  std::uint16_t joint{};
  float weight = 0;
};
struct FourInfluences {
  Joints4 joints{0, 0, 0, 0};
  Vec4f weights{1, 0, 0, 0};
  bool more_than_four = false;
};
// Reduces one vertex's influences to four normalised ones. The list is
// reordered in place and shortened to the kept ones (at most four).
FourInfluences keep_four_influences(std::vector<Influence>& influences);

std::vector<Mat4d> identity_matrices(std::size_t n);

// ---------------------------------------------------------------------------
// Scene graph maintenance.

Mat4d mat_mul(const Mat4d& a, const Mat4d& b);
// Inline: the posed-geometry walks call it for every vertex.
inline Vec3d transform_point(const Mat4d& m, const Vec3d& p) {
  return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12], m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
          m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
}
// T x R x S with the quaternion used as stored (not normalised).
Mat4d compose_trs(const Vec3d& t, const Quatd& q, const Vec3d& s);

// One world matrix per node under the given local transforms; nodes not
// reachable from the roots keep the identity.
std::vector<Mat4d> world_matrices(const Scene& scene, std::span<const NodeTransform> transforms);
// world[joint i] x inverse bind i, for i below min(joints, inverse binds).
std::vector<Mat4d> skin_joint_matrices(std::span<const Skin> skins, Index skin, std::span<const Mat4d> world);
// Linear blend of a point (w != 0) or direction (w == 0); weights not renormalised.
Vec3d skin_point(std::span<const Mat4d> joints, const Joints4& slots, const Vec4f& weights, const Vec3d& p,
                 double w);
// World positions of one primitive of `node`'s mesh: morphed, then skinned
// (when joint matrices are given and it has joints) or placed by world[node].
std::vector<Vec3d> posed_positions(const Scene& scene, Index node, const Primitive& primitive,
                                   std::span<const std::vector<float>> node_weights,
                                   std::span<const Mat4d> world, const std::vector<Mat4d>* joints);
// Removes meshes no node references, renumbering the nodes' mesh indices.
void drop_unused_meshes(Scene& scene);
Primitive clone_primitive(const Primitive& primitive);

// The node's weights if not empty, else the mesh's defaults, else empty.
std::vector<float> copy_floats(const Mesh* mesh, std::span<const float> weights);
// Positions widened to f64 with the weighted morph position deltas added.
std::vector<Vec3d> positions_to_f64(const Primitive& primitive, std::span<const float> weights);
// One byte per node: 1 when some channel targets it directly.
std::vector<std::uint8_t> animated_node_flags(const Scene& scene);

// ---------------------------------------------------------------------------
// Posing, bounds and counts.

Pose rest_pose(std::span<const Node> nodes);
// The rest pose with the default animation applied at its opening frame.
Pose pose_default_animation(const Scene& scene);

// Box of everything drawn at the pose (NaN skipped per axis); absent when
// nothing was measured.
std::optional<SceneBox> posed_bounds(const Scene& scene, const Pose& pose);
// Largest horizontal distance of the drawn points from the box's vertical axis.
double yaw_radius(const Scene& scene, const Pose& pose, const SceneBox& box);

struct MorphRange {
  Vec3d lo{};  // each <= 0
  Vec3d hi{};  // each >= 0
};
// Conservative box of a mesh under any morph weights.
struct MeshMorphBox {
  std::vector<MorphRange> morph_ranges{};
  Vec3d min{};
  Vec3d max{};
};
std::optional<MeshMorphBox> mesh_morph_box(std::span<const Primitive> primitives);

// Posed vertex total above which multiply-placed meshes are bounded by corners.
inline constexpr std::uint64_t kHeavyPosedVertices = 16'000'000;

DrawnCounts count_drawn(const Scene& scene);

}  // namespace rovuvirod::scene
