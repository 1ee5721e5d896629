// The converter's intermediate scene model: its records and their vocabulary.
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
// Index ranges are not guaranteed by construction: `validate` (validate.h)
// checks them, and every operation on a scene except `validate` relies on a
// validated scene. The operations live beside this header: validate.h,
// allocation.h, animation.h, graph.h and pose.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rovuvirod/scene/job.h"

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

// The orientation fields of the scene header: what a reader states about the
// source's axes and units, and the re-orientation it already applied.
struct Orientation {
  Axis up_axis = Axis::pos_y;
  Provenance up_axis_provenance = Provenance::assumed;
  std::optional<double> meters_per_unit{};
  Provenance unit_provenance = Provenance::unknown;
  std::optional<AxisConversion> axis_conversion{};
  Mat3d basis = kIdentity3;
};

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

// An optional value held behind one pointer, for what few nodes have: a
// node that lacks it pays a pointer, not the value's size. Copies copy the
// value; otherwise it reads and assigns as a std::optional does.
template <class T>
class Boxed {
 public:
  Boxed() noexcept = default;
  Boxed(std::nullopt_t) noexcept {}
  Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}
  Boxed(std::optional<T> value) {
    if (value) value_ = std::make_unique<T>(std::move(*value));
  }
  Boxed(const Boxed& other) : value_(other ? std::make_unique<T>(*other) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other ? std::make_unique<T>(*other) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  T& operator*() noexcept { return *value_; }
  const T& operator*() const noexcept { return *value_; }
  T* operator->() noexcept { return value_.get(); }
  const T* operator->() const noexcept { return value_.get(); }
  void reset() noexcept { value_.reset(); }

 private:
  std::unique_ptr<T> value_{};
};

// An optional index in four bytes, for the references a node holds: the
// lists they index stay far below 2^32 entries (at most 1,000,000 nodes, and
// the memory ceiling bounds the rest), and an index past that is a broken
// invariant. Reads and assigns as an OptIndex does; `*` gives the value.
class OptIndex32 {
 public:
  constexpr OptIndex32() noexcept = default;
  constexpr OptIndex32(std::nullopt_t) noexcept {}
  OptIndex32(Index index) : value_(narrow(index)) {}
  OptIndex32(OptIndex index) : value_(index ? narrow(*index) : kNone) {}

  constexpr bool has_value() const noexcept { return value_ != kNone; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr Index operator*() const noexcept { return value_; }
  constexpr Index value_or(Index fallback) const noexcept { return has_value() ? value_ : fallback; }
  constexpr void reset() noexcept { value_ = kNone; }
  operator OptIndex() const noexcept { return has_value() ? OptIndex(value_) : std::nullopt; }

  friend constexpr bool operator==(OptIndex32, OptIndex32) noexcept = default;
  friend constexpr bool operator==(OptIndex32 a, Index b) noexcept { return a.has_value() && a.value_ == b; }
  friend bool operator==(OptIndex32 a, const OptIndex& b) noexcept { return OptIndex(a) == b; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  static std::uint32_t narrow(Index index);
  std::uint32_t value_ = kNone;
};

// An optional text in sixteen bytes, for the names of the numerous records
// (nodes, meshes): up to 15 bytes inline, a longer text in one heap block of
// its own length. Reads as an optional string_view (`*` gives the text, empty
// when absent); copies copy the text.
class Name {
 public:
  Name() noexcept { set_absent(); }
  Name(std::nullopt_t) noexcept { set_absent(); }
  Name(std::string_view text) { assign(text); }
  Name(const char* text) { assign(text); }
  Name(const std::string& text) { assign(text); }
  Name(const std::optional<std::string>& text);
  Name(const Name& other);
  Name(Name&& other) noexcept : bytes_(other.bytes_) { other.set_absent(); }
  Name& operator=(const Name& other);
  Name& operator=(Name&& other) noexcept;
  ~Name() { release(); }

  bool has_value() const noexcept { return tag() != kAbsent; }
  explicit operator bool() const noexcept { return has_value(); }
  std::string_view operator*() const noexcept;
  std::string_view value_or(std::string_view fallback) const noexcept {
    return has_value() ? **this : fallback;
  }
  operator std::optional<std::string_view>() const noexcept {
    return has_value() ? std::optional<std::string_view>(**this) : std::nullopt;
  }
  void reset() noexcept {
    release();
    set_absent();
  }

  friend bool operator==(const Name& a, const Name& b) noexcept {
    return a.has_value() == b.has_value() && *a == *b;
  }

 private:
  // Byte 15 tags the form: 0..15 an inline text of that length, kHeap a
  // pointer (bytes 0..7) and a length (bytes 8..11), kAbsent no text.
  static constexpr unsigned char kHeap = 0x80, kAbsent = 0xFF;
  unsigned char tag() const noexcept { return static_cast<unsigned char>(bytes_[15]); }
  void set_absent() noexcept { bytes_[15] = static_cast<char>(kAbsent); }
  void assign(std::string_view text);
  void release() noexcept;

  alignas(8) std::array<char, 16> bytes_;
};

// What the readers' ear clipping may spend on one primitive: clipping a face
// costs up to its corner count squared, so the faces of a primitive share
// this many corner-in-ear tests per corner, and at least the floor (which
// clips a concave face of a thousand corners on its own). Past it, faces
// are cut without the tests. A mesh of many large concave faces stays linear.
inline constexpr std::uint64_t kClipTestsPerCorner = 64;
inline constexpr std::uint64_t kClipTestFloor = std::uint64_t{1} << 24;

// A node's local transform: translation x rotation x scale.
struct NodeTransform {
  Quatd rotation{0, 0, 0, 1};
  Vec3d translation{0, 0, 0};
  Vec3d scale{1, 1, 1};
  friend bool operator==(const NodeTransform&, const NodeTransform&) = default;
};

struct Node {
  Name name{};
  std::vector<Index> children{};
  OptIndex32 mesh{};
  OptIndex32 skin{};  // only together with `mesh`
  OptIndex32 camera{};
  OptIndex32 splat_cloud{};
  Quatd rotation{0, 0, 0, 1};
  Vec3d translation{0, 0, 0};
  Vec3d scale{1, 1, 1};

  NodeTransform transform() const { return {rotation, translation, scale}; }
  void set_transform(const NodeTransform& t) {
    rotation = t.rotation;
    translation = t.translation;
    scale = t.scale;
  }
  // Morph weights; empty: the mesh's defaults.
  std::span<const float> weights() const {
    return rare_ ? std::span<const float>(rare_->weights) : std::span<const float>();
  }
  std::span<float> weights() { return rare_ ? std::span<float>(rare_->weights) : std::span<float>(); }
  void set_weights(std::vector<float> weights);
  // GPU instancing; null: the node draws its content once.
  const Instances* instances() const { return rare_ && rare_->instances ? &*rare_->instances : nullptr; }
  Instances* instances() { return rare_ && rare_->instances ? &*rare_->instances : nullptr; }
  void set_instances(std::optional<Instances> instances);
  // The number of times the node draws its content: its instance count, or 1.
  std::uint64_t multiplicity() const {
    const Instances* i = instances();
    return i ? i->translations.size() : 1;
  }

 private:
  // What few nodes have, so that a plain node pays one pointer for it.
  struct Rare {
    std::vector<float> weights{};
    std::optional<Instances> instances{};
  };
  Boxed<Rare> rare_{};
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
  // Set where the primitive was welded (reduce::weld_vertices): its vertices
  // are distinct in every list and each one referenced, so welding it again
  // would change nothing. What changes a vertex list or the indices
  // afterwards clears it, and the reducer then welds the primitive again.
  bool welded = false;

  std::size_t vertex_count() const { return positions.size(); }
  // Replaces every per-vertex list (morph deltas included) by its entries at
  // `order`, in that order. The primitive's own index list is not touched.
  // An index at or past a list's length is a broken invariant.
  void expand_by_indices(std::span<const std::uint32_t> order);
};

struct Mesh {
  Name name{};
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
// Every texture slot of the material, set or not, for code that changes
// them: base colour, metallic-roughness, normal, occlusion, emissive, then
// those of clearcoat, sheen and specular when the material has them.
std::vector<std::optional<TextureRef>*> texture_slots(Material& material);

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

// The scene: its lists, then the header. The orientation fields come from
// the reader; the others from the reader or the phases.
struct Scene : Orientation {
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
  std::optional<Axis> up_axis_override{};
  std::optional<Vec3d> origin_offset{};
  std::optional<float> opening_time{};  // seconds after the default animation's start
};

// A deep copy of one primitive.
Primitive clone_primitive(const Primitive& primitive);

}  // namespace rovuvirod::scene
