// The pieces of the glTF reader, for its own files and its tests.
//
// The document is a JsonTree (json_tree.h): objects in ascending byte order
// of their keys (a repeated key keeps its last value), and numbers keep
// their kind (unsigned integer, negative integer, double). Every member is
// read through the rules below; a missing member and null are alike.
//
// Ownership: `GltfImport` borrows the document root and the context for one
// read; the buffers and decoded views it holds are shared read-only bytes
// that live as long as their last holder. The scene owns copies of what it
// keeps.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alloc/ceiling_allocator.h"
#include "gltf_in/gltf_in.h"
#include "gltf_in/json_tree.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/common/json_value.h"

namespace rovuvirod::scene::gltf_in {

using Json = JsonValue;
// What an absent member reads as.
inline const Json kAbsent{};

inline constexpr std::uint64_t kArrayLimit = 4'194'304;
inline constexpr std::uint64_t kCountLimit = std::uint64_t{1} << 31;
inline constexpr std::uint64_t kNotInScene = ~std::uint64_t{0};

// Bytes shared read-only: a span kept alive by its owner.
struct SharedView {
  std::shared_ptr<const void> owner{};
  std::span<const std::uint8_t> bytes{};

  static SharedView of(SharedBytes bytes);
  static SharedView of(Bytes bytes);
};

DecodeFailure corrupt(std::string detail);
DecodeFailure declined(RefusalReason reason, std::string detail);
// Corrupt "{what} out of range".
DecodeFailure out_of_range(std::string_view what);

// ---------------------------------------------------------------------------
// The document (document.cpp).

struct Document {
  JsonTree tree;
  std::optional<std::span<const std::uint8_t>> bin;  // the GLB's BIN chunk, inside the source bytes

  const Json& root() const { return tree.root(); }
};

// One JSON value: at most 127 levels of arrays and objects, only white space
// around it. Corrupt "glTF JSON: {message}" with the line and column.
DecodeResult<JsonTree> parse_json(std::string_view text);

// The GLB container or plain JSON, the root object, the asset's version and
// minimum version; sets the context's producer.
DecodeResult<Document> open_document(std::span<const std::uint8_t> bytes, job::ConversionContext& ctx);

// The member under `key`, or null when `value` is not an object or lacks it.
const Json& member(const Json& value, std::string_view key);
// Absent or null: empty. Not an array: corrupt "{key} is not an array"; more
// than 4,194,304 entries: declined `oversized` "{key}: more than {limit} entries".
DecodeResult<std::span<const Json>> array_member(const Json& value, std::string_view key);
// Absent or null: none; an unsigned integer; else corrupt "{key} is not an index".
DecodeResult<std::optional<std::uint64_t>> index_member(const Json& value, std::string_view key);
// Absent or null: `fallback`; an unsigned integer; else corrupt
// "{key} is not an unsigned integer".
DecodeResult<std::uint64_t> uint_field(const Json& value, std::string_view key, std::uint64_t fallback = 0);
// The same rules for a member already found (`m`, null when absent) under `key`.
DecodeResult<std::optional<std::uint64_t>> index_value(const Json& m, std::string_view key);
DecodeResult<std::uint64_t> uint_value(const Json& m, std::string_view key, std::uint64_t fallback = 0);
// Absent or null: `fallback`; a finite number; else corrupt "{key} is not a number".
DecodeResult<double> number_field(const Json& value, std::string_view key, double fallback);
// Absent or null: `fallback`; else exactly N finite numbers: corrupt
// "{key} is not an array of {N} numbers" or "{key} element is not a number".
template <std::size_t N>
DecodeResult<std::array<double, N>> vec_field(const Json& value, std::string_view key,
                                              const std::array<double, N>& fallback);
// The first two elements when both are positive finite numbers.
std::optional<std::array<double, 2>> positive_pair(std::span<const Json> elements);
// The value as a positive finite double, when it is one.
std::optional<double> positive_number(const Json& value);

// None, or Some("...") with the text quoted, for a member that should be a text.
std::string fmt_optional_text(const Json& value);

// The extensions a file may require; the first other one declines the read.
DecodeStatus check_required_extensions(const Json& root);
// The instance count of a node's EXT_mesh_gpu_instancing attributes: 1
// without attributes, else the largest count of an accessor they name, 0
// when they name none.
std::uint64_t instance_estimate(const Json& attributes, std::span<const Json> accessors);
// The declared-size guard over meshes, then over their placements by nodes.
DecodeStatus check_draw_totals(const Json& root);

// ---------------------------------------------------------------------------
// URIs (uri.cpp).

// "%XX" escapes decoded, the result made valid UTF-8 (U+FFFD for bad bytes).
std::string percent_decode(std::string_view text);
// Whether the text is a data URI: it begins with "data:", in any case (URI
// schemes are case-insensitive).
bool is_data_uri(std::string_view uri);
// The payload of a "data:...;base64,..." URI (";base64," in any case too).
DecodeResult<Bytes> decode_data_uri(std::string_view uri);
// A data URI decoded in place, or a dependency by the uri as written, then
// percent-decoded; none when the job supplies no file for it.
DecodeResult<std::optional<SharedView>> resolve_uri(std::string_view uri,
                                                    const DependencyResolver& dependencies);

// ---------------------------------------------------------------------------
// Buffers and views (buffers.cpp).

using BufferList = std::vector<std::optional<SharedView>>;  // none: a meshopt fallback buffer

struct GltfImport {
  const Json& root;
  BufferList buffers{};
  std::unordered_map<std::uint64_t, SharedView> views{};  // decoded meshopt views, by index
  job::ConversionContext& ctx;
  bool review = false;
  HeapSteps list_steps{};  // for the attribute and index lists
  // The root's "accessors" and "bufferViews" once read: every accessor
  // read looks up both.
  std::optional<std::span<const Json>> accessors{}, buffer_views{};
};

// The root's "accessors" and "bufferViews", as array_member gives them.
DecodeResult<std::span<const Json>> accessor_list(GltfImport& import);
DecodeResult<std::span<const Json>> view_list(GltfImport& import);

DecodeResult<BufferList> load_buffers(const Json& root, std::optional<SharedView> bin,
                                      const DependencyResolver& dependencies);
DecodeResult<std::span<const std::uint8_t>> buffer_range(const BufferList& buffers, std::uint64_t buffer,
                                                         std::uint64_t offset, std::uint64_t length);
// The bytes of a buffer view, cut or decoded once and shared afterwards;
// with `byte_stride`, also where the view's byteStride member is.
DecodeResult<SharedView> view_bytes(GltfImport& import, std::uint64_t view,
                                    const Json** byte_stride = nullptr);
// A meshopt-compressed view: count x byteStride bytes.
DecodeResult<SharedView> decode_meshopt_view(std::span<const std::uint8_t> compressed, const Json& record);

// ---------------------------------------------------------------------------
// Accessors (accessors.cpp).

struct FloatAccessor {
  std::vector<float> values{};
  std::uint32_t width = 0;
};
struct UintAccessor {
  std::vector<std::uint32_t> values{};
  std::uint32_t width = 0;
};

// An accessor's header, checked: its element width, count and component type.
struct AccessorPlan {
  std::uint64_t index = 0;
  // The members the fill reads, found with the header's (null when absent).
  const Json* buffer_view = nullptr;
  const Json* byte_offset = nullptr;
  const Json* sparse = nullptr;
  std::uint32_t width = 0;
  std::uint64_t count = 0;  // 1 to 2^31
  std::uint32_t code = 0;
  std::uint32_t size = 0;  // of one component
  bool normalized = false;
};

DecodeResult<std::uint32_t> component_size(std::uint64_t code);
// The bytes of the lists the document's accessors can fill at most, each
// read once as four-byte components.
std::uint64_t accessor_list_bytes(const Json& root);
// The float reader in two steps: the header, then the values into a list of
// count x width floats that the caller reserved and zero-filled.
DecodeResult<AccessorPlan> plan_float_accessor(GltfImport& import, std::uint64_t index);
DecodeStatus fill_float_accessor(GltfImport& import, const AccessorPlan& plan, std::span<float> out);
float component_to_float(const std::uint8_t* bytes, std::uint32_t code, bool normalized);
DecodeResult<FloatAccessor> read_float_accessor(GltfImport& import, std::uint64_t index);
DecodeResult<UintAccessor> read_uint_accessor(GltfImport& import, std::uint64_t index,
                                              std::string_view label);
std::vector<Vec4f> colors_to_rgba(const FloatAccessor& accessor);
// An accessor of width N as elements: "{label} accessor has {width}
// components, needs {N}", "{label} has a non-finite value".
template <std::size_t N>
DecodeResult<std::vector<std::array<float, N>>> read_vec_attribute(GltfImport& import, std::uint64_t index,
                                                                   std::string_view label);

// ---------------------------------------------------------------------------
// Nodes, cameras and skins (nodes.cpp).

struct Traversal {
  std::vector<std::uint64_t> node_map{};     // glTF node -> scene node, or kNotInScene
  std::vector<std::uint64_t> visit_order{};  // scene node -> glTF node
};
// Depth first from the roots, without recursion; a node reached twice fails.
DecodeResult<Traversal> traverse(std::span<const Json> nodes, std::span<const std::uint64_t> roots);
std::optional<std::string> read_name(const Json& object);
DecodeResult<NodeTransform> read_node_transform(const Json& node);
DecodeResult<std::vector<float>> read_morph_weights(const Json& node);
DecodeResult<Camera> read_camera(const Json& camera);
DecodeResult<Skin> read_skin(GltfImport& import, const Json& skin, const Traversal& traversal);

// ---------------------------------------------------------------------------
// Meshes, splats and instancing (meshes.cpp).

struct MeshRead {
  Mesh mesh{};
  std::optional<SplatCloud> cloud{};
};
DecodeResult<MeshRead> read_mesh(GltfImport& import, const Json& mesh);
DecodeResult<std::vector<std::uint32_t>> strip_to_triangles(std::span<const std::uint32_t> strip);
DecodeResult<std::vector<std::uint32_t>> fan_to_triangles(std::span<const std::uint32_t> fan);
DecodeResult<SplatCloud> read_splat_primitive(GltfImport& import, const Json& primitive, std::uint64_t mode,
                                              bool mesh_has_cloud);
DecodeResult<Instances> read_gpu_instancing(GltfImport& import, const Json& extension,
                                            std::optional<std::string_view> node_name);

// ---------------------------------------------------------------------------
// Materials, textures and images (materials.cpp).

DecodeStatus read_materials(GltfImport& import, Scene& scene, const DependencyResolver& dependencies);
DecodeResult<Image> read_image(GltfImport& import, const Json& image, std::uint64_t index,
                               const DependencyResolver& dependencies);

struct Sampler {
  std::optional<std::uint32_t> mag_filter{};
  std::optional<std::uint32_t> min_filter{};
  std::uint32_t wrap_s = kWrapRepeat;
  std::uint32_t wrap_t = kWrapRepeat;
};
DecodeResult<Sampler> read_sampler(const Json& sampler);

// ---------------------------------------------------------------------------
// Animations (animations.cpp).

DecodeStatus read_animations(GltfImport& import, Scene& scene, std::span<const std::uint64_t> node_map);

// ---------------------------------------------------------------------------
// The scene build (reader.cpp).

DecodeResult<Scene> read_scene(GltfImport& import, const DependencyResolver& dependencies,
                               const std::optional<std::string>& selected_scene);

}  // namespace rovuvirod::scene::gltf_in
