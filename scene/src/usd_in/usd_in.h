// The USD importer's geometry: transform operations, mesh topology, material
// groups, primvars and normals, face triangulation, welded emission into
// scene primitives, the display-colour material and recentring.
//
// Every operation reads the plain prim records of input.h and writes into the
// `UsdImportState` it is lent (exclusively, for the call). Failures are
// `DecodeFailure`s: declined with a reason, or corrupt with a text that
// starts with "usd: ". Notes go to the state's conversion context with the
// prim's path as their subject.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/model.h"
#include "usd_in/emit_scratch.h"
#include "usd_in/input.h"
#include "usd_in/skel_input.h"

namespace rovuvirod::scene::usd_in {

// A USD library error as the import's failure: corrupt, "usd: " and the
// message cut by `job::cap_text`.
DecodeFailure error_to_string(std::string_view message);

// ---------------------------------------------------------------------------
// Import state (the part the geometry conversions use).

struct MaterialTableKey {
  std::string text{};  // a material prim path, or a "display:..." key
  bool double_sided = false;
  friend bool operator==(const MaterialTableKey&, const MaterialTableKey&) = default;
};
struct MaterialTableKeyHash {
  std::size_t operator()(const MaterialTableKey& key) const;
};

// A converted material: the UV primvar names its textures read, in order,
// and its index in the scene's material list.
struct BoundMaterial {
  std::vector<std::string> uv_names{};
  Index material = 0;
};

struct RecentreOffset {
  bool present = false;
  Vec3d centre{0, 0, 0};
  friend bool operator==(const RecentreOffset&, const RecentreOffset&) = default;
};

struct MeshTableKey {
  std::string source_path{};
  std::vector<OptIndex> groups{};  // per material group: its material, when bound
  friend bool operator==(const MeshTableKey&, const MeshTableKey&) = default;
};
// A hash that cannot throw: the table files it with each entry.
struct MeshTableKeyHash {
  std::size_t operator()(const MeshTableKey& key) const noexcept;
};
struct MeshTableEntry {
  Index mesh = 0;
  RecentreOffset offset{};
  // For an instance's prototype: the geometry the mesh was made from, which
  // a later instance must read the same to share it.
  std::shared_ptr<const MeshInput> instance_geometry{};
};

// The meshes made so far, by key. Flat, as every mesh of a stage files one
// entry: the entries in the order they came, their keys packed into one
// byte list, an open-addressed index of entry numbers, and the offsets and
// geometries kept aside for the few entries that have them.
class MeshTable {
 public:
  // The entry filed under the key; none when there is none.
  std::optional<MeshTableEntry> find(const MeshTableKey& key) const;
  // Files the entry under the key, in place of the one there.
  void insert_or_assign(const MeshTableKey& key, MeshTableEntry entry);
  // Room for `entries` entries, their keys as long as those filed so far.
  void reserve(std::size_t entries);
  bool empty() const { return slots_.empty(); }
  std::size_t size() const { return slots_.size(); }

 private:
  // 24 bytes: a table holds fewer than 2^32 meshes, and the hash's low
  // half places an entry in any index it can have.
  struct Slot {
    std::size_t key_end = 0;  // its key's bytes in keys_ end here, where the slot before ends they start
    std::uint32_t hash = 0;
    std::uint32_t mesh = 0;
    std::uint32_t offset = 0;    // 1 + its place in offsets_; 0: RecentreOffset{}
    std::uint32_t geometry = 0;  // 1 + its place in geometries_; 0: none
  };
  bool holds(std::size_t slot, const MeshTableKey& key) const;
  // The index position of the key's entry, or the empty one where it goes.
  std::size_t position(const MeshTableKey& key, std::uint32_t hash) const;
  static std::uint32_t hash_of(const MeshTableKey& key);
  void set_value(Slot& slot, MeshTableEntry entry);
  void grow_index(std::size_t entries);

  std::vector<Slot> slots_{};
  // Per slot: the group count (4 bytes), each group (8 bytes: 0 unbound,
  // else its material + 1), then the source path.
  std::vector<char> keys_{};            // not a string: its reserve is exact
  std::vector<std::uint32_t> index_{};  // 1 + a slot's number, 0 empty; a power of two long
  std::vector<RecentreOffset> offsets_{};
  std::vector<std::shared_ptr<const MeshInput>> geometries_{};
};

struct SkinnedMeshRecord {
  std::string skeleton_path{};
  std::vector<Mat4d> inverse_binds{};
  std::string mesh_path{};
  std::vector<std::string> blend_shape_names{};
  std::uint64_t node = ~std::uint64_t{0};  // set when the record is registered
};

// A prim whose transform is animated, for the animation pass.
struct AnimatedTransform {
  std::string prim_path{};
  Index node = 0;
  std::optional<Mat4d> reset_inverse{};  // inverse of the parent's world matrix
};

struct UsdImportState;
class TextureFiles;  // material.h

// What the import may count before it refuses the stage as oversized: the
// prims its walks visit (the hierarchy walk, the drawable probe and the
// prototype walk) and the copies its point instancers place.
struct ImportLimits {
  std::uint64_t prims = ~std::uint64_t{0};
  std::uint64_t instances = 16'000'000;
};

// Converts the bound material at a prim path into the scene (the material
// conversion); its failure fails the prim.
using MaterialConverter = std::function<DecodeResult<BoundMaterial>(
    UsdImportState&, std::string_view material_path, bool double_sided)>;

struct UsdImportState {
  explicit UsdImportState(job::ConversionContext& ctx) : context(&ctx) {}

  Scene scene{};
  job::ConversionContext* context;
  bool points_animation_noted = false;
  MeshTable mesh_table{};
  std::unordered_map<MaterialTableKey, BoundMaterial, MaterialTableKeyHash> material_table{};
  std::unordered_set<std::string> skinned_prims{};  // paths the skeleton conversion binds
  std::vector<AnimatedTransform> animated_transforms{};
  std::vector<SkinnedMeshRecord> skinned_meshes{};
  SkelTables skel{};                     // skeletons, skinned prims and bindings of the skel roots
  MaterialConverter convert_material{};  // required once a prim has a binding

  // Texture files of the materials; none: every texture file reads as missing.
  TextureFiles* texture_files = nullptr;
  // Image key (resolved path, or "missing:" and the authored path) -> index in scene.images.
  std::unordered_map<std::string, Index> image_table{};

  // Points, shapes, cameras and instancers. The prim count and cap are shared
  // by the hierarchy walk and the prototype walk.
  std::uint64_t prim_count = 0;
  std::uint64_t prim_cap = ~std::uint64_t{0};
  std::uint64_t instance_total = 0;                       // point-instancer copies, saturating
  std::uint64_t instance_cap = ImportLimits{}.instances;  // the most copies instance_total may reach
  std::vector<std::uint8_t> drawn_purposes{0, 1};         // default, render
  std::optional<double> meters_per_unit{};                // the stage's, as the driver settles it
  std::unordered_map<std::string, Index> camera_table{};  // camera prim path -> its node
  EmitScratch emit_scratch{};                             // reused by every mesh's emission
  // The display-material key made last and the bits it was made of: a run
  // of meshes of one colour takes it again instead of formatting it.
  struct DisplayKey {
    std::array<std::uint32_t, 4> bits{};  // colour and opacity
    bool white = false;
    std::string text{};
  } last_display_key{};
};

// Puts an entry into the material table; gives back the value it replaced.
std::optional<BoundMaterial> insert_material_table(UsdImportState& state, MaterialTableKey key,
                                                   BoundMaterial value);

// ---------------------------------------------------------------------------
// Transform operations.

struct LocalTransform {
  Mat4d matrix{};
  bool resets_xform_stack = false;
  bool animated = false;
};

// The ops' product, the last op of the order applying first; an op whose
// name is no kind, or that has no value, is skipped.
DecodeResult<LocalTransform> local_transform(const XformInput& input);

// A prim that resets the transform stack keeps its own matrix as its world
// matrix: its local matrix becomes M x inverse(parent world) when the parent
// world matrix is invertible (the inverse is kept for the animation pass),
// else M stays.
struct ResetTransform {
  Mat4d local{};
  std::optional<Mat4d> parent_inverse{};
};
ResetTransform reset_transform_stack(const Mat4d& m, const Mat4d& parent_world);
Mat4d multiply(const Mat4d& a, const Mat4d& b);  // a x b: a applies first

// The node's translation, rotation and scale of a local matrix; notes
// `usd_shear` when the matrix holds what the three cannot.
NodeTransform reduce_to_trs(const Mat4d& m, job::ConversionContext& context, std::string_view subject);

// Room in the scene's node (mesh) list for `more` nodes (meshes) past its
// size, as far as the prim cap leaves prims to make them; a list that must
// move grows by half at least.
void reserve_nodes(UsdImportState& state, std::uint64_t more);
void reserve_meshes(UsdImportState& state, std::uint64_t more);
Index push_node(UsdImportState& state, Node node);
void push_animated_transform(UsdImportState& state, AnimatedTransform record);

// ---------------------------------------------------------------------------
// Mesh topology and conversion.

struct MeshTopology {
  std::vector<std::uint64_t> face_offsets{};  // face count + 1
  std::vector<std::uint32_t> indices{};
  std::uint64_t face_count = 0;
  std::uint64_t triangle_count = 0;

  std::uint64_t corners(std::uint64_t face) const { return face_offsets[face + 1] - face_offsets[face]; }
};

// The topology, or the text saying why it cannot be built.
common::Result<MeshTopology> build_mesh_topology(std::span<const std::int32_t> counts,
                                                 std::span<const std::int32_t> indices,
                                                 std::uint64_t point_count);

using HoleSet = std::unordered_set<std::uint64_t>;
HoleSet collect_hole_faces(std::span<const std::int32_t> hole_indices);
bool is_left_handed(std::string_view orientation);
std::string_view default_subdivision_scheme();

struct Converted {
  RecentreOffset offset{};
  Index mesh = 0;
  std::optional<SkinnedMeshRecord> skinned{};
};
// Nothing (no mesh), or a converted mesh.
using MeshConversion = std::optional<Converted>;

DecodeResult<MeshConversion> convert_mesh(UsdImportState& state, const MeshInput& mesh);
// Whether two mesh records draw the same shape: everything but the paths,
// the bindings (part of the mesh table's key) and the skinning.
bool same_geometry(const MeshInput& a, const MeshInput& b);

// Converts the mesh and hangs it on the prim's node (through a child node
// carrying the recentre offset when there is one).
DecodeStatus attach_mesh(UsdImportState& state, const MeshInput& mesh, Index node);

// ---------------------------------------------------------------------------
// Material groups.

// A group without a bound material is drawn with the display material.
using MaterialGroup = std::optional<BoundMaterial>;

DecodeResult<MaterialGroup> material_for_prim(UsdImportState& state, const MaterialBinding& binding,
                                              bool double_sided);

// Per face: the group of the subset that claimed it, if any.
using FaceGroupTable = std::vector<OptIndex>;

// Walks [cursor, end) once for the indices of one group.
struct GroupQuery {
  const HoleSet* excluded = nullptr;
  std::uint64_t cursor = 0;
  std::uint64_t end = 0;
  std::span<const OptIndex> groups{};  // empty, or one entry per index
  std::uint64_t group = 0;
};
std::optional<std::uint64_t> next_group_index(GroupQuery& query);

std::vector<std::uint64_t> collect_group_faces(const HoleSet& holes, std::uint64_t face_count,
                                               const FaceGroupTable& table, std::uint64_t group);

// ---------------------------------------------------------------------------
// Primvars and normals.

enum class PrimvarInterpolation : std::uint8_t { constant, uniform, vertex, face_varying };

template <class T>
struct PrimvarData {
  std::vector<T> values{};
  std::optional<std::vector<std::int32_t>> indices{};  // never empty
  PrimvarInterpolation interpolation = PrimvarInterpolation::constant;
};

std::optional<std::vector<Vec3f>> value_into_vec3f_list(const Value& value);
std::optional<std::vector<Vec2f>> value_into_vec2f_list(const Value& value);
std::optional<std::vector<float>> value_into_float_list(const Value& value);
std::optional<std::vector<std::int32_t>> nonempty_indices(std::optional<std::vector<std::int32_t>> indices);
const PrimvarInput* find_primvar(const MeshInput& mesh, std::string_view name);

std::optional<PrimvarData<Vec3f>> read_vec3_primvar(const MeshInput& mesh, std::string_view name);
std::optional<PrimvarData<float>> read_display_opacity(const MeshInput& mesh);

// Per-point normals from per-face ones; none when `enabled` is off.
std::optional<std::vector<Vec3f>> smooth_vertex_normals(const MeshTopology& topology,
                                                        std::uint64_t vertex_count,
                                                        std::span<const Vec3f> face_normals, bool enabled);

struct FlatNormals {};
struct SmoothNormals {
  std::vector<Vec3f> normals{};  // one per point
};
using MeshNormals = std::variant<PrimvarData<Vec3f>, FlatNormals, SmoothNormals>;

struct MeshPrimvars {
  std::vector<Vec3f> face_normals{};
  std::optional<PrimvarData<Vec3f>> display_colour{};
  std::optional<PrimvarData<float>> display_opacity{};
  MeshNormals normals{FlatNormals{}};
  std::unordered_map<std::string, PrimvarData<Vec2f>> uvs{};

  bool normals_authored() const { return std::holds_alternative<PrimvarData<Vec3f>>(normals); }
};

std::uint64_t coverage_count(PrimvarInterpolation interpolation, const MeshTopology& topology);
// Newell's normal of each face, unit or zero.
std::vector<Vec3f> face_normals(const MeshTopology& topology, std::span<const Vec3f> points);

DecodeResult<MeshPrimvars> read_mesh_primvars(const MeshInput& mesh, const MeshTopology& topology,
                                              std::span<const Vec3f> points, bool smooth,
                                              job::ConversionContext& context);

// ---------------------------------------------------------------------------
// Display-colour material.

DecodeResult<Index> display_material(UsdImportState& state, const MeshInput& prim, bool double_sided,
                                     bool white);

// ---------------------------------------------------------------------------
// Triangulation and emission.

using Triangle = std::array<std::uint32_t, 3>;  // corner positions within the face

// Splits a face of `corners.size()` (at least 3) corners into triangles;
// true when it had to fan (too many corners, no ear found, or the budget of
// corner-in-ear tests the caller's faces share, when given, ran out).
bool triangulate_face(std::span<const Vec3f> corners, const Vec3f& normal, std::vector<Triangle>& out,
                      std::uint64_t* point_tests = nullptr);
// The same for the face whose corners are points[face[0]], points[face[1]], ...,
// read in place.
bool triangulate_face(std::span<const Vec3f> points, std::span<const std::uint32_t> face, const Vec3f& normal,
                      std::vector<Triangle>& out, std::uint64_t* point_tests = nullptr);

struct EmitInput {
  const MeshTopology& topology;
  std::span<const std::uint64_t> faces;
  std::span<const Vec3f> points;
  const MeshPrimvars& primvars;
  std::span<const std::string> uv_names;
  bool display_fallback = false;
  const MeshSkinning* skinning = nullptr;
  bool left_handed = false;
  RecentreOffset offset{};
  Index material = 0;
};

DecodeResult<Primitive> emit_primitive(const EmitInput& in, job::ConversionContext& context,
                                       std::string_view subject);
// The same, welding in lists kept from earlier primitives.
DecodeResult<Primitive> emit_primitive(const EmitInput& in, job::ConversionContext& context,
                                       std::string_view subject, EmitScratch& scratch);

// ---------------------------------------------------------------------------
// Recentring and the skinned-mesh record.

RecentreOffset mesh_recentre_offset(std::span<const Vec3f> positions);
SkinnedMeshRecord take_skinned_mesh(std::vector<std::string> blend_shape_names, std::string_view mesh_path,
                                    MeshSkinning skinning);

}  // namespace rovuvirod::scene::usd_in
