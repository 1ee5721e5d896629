// Mesh conversion: topology, material groups from the bound material and the
// material-bind subsets, the shared-mesh table, primvars, and one welded,
// triangulated primitive per group; then the mesh's place under its node.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/allocation.h"
#include "usd_in/usd_in.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

// Compared with the sum over all faces before anything is triangulated. A mesh of exactly this
// many triangles is still accepted.
constexpr std::uint64_t kTriangleLimit = 200'000'000;

// The running hash is shifted into each step, so the result depends on the order of the values as
// well as on the values.
std::size_t mix(std::size_t h, std::size_t v) {
  return h ^ (v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

// The last element of a prim path; empty for the root or an empty text.
std::string_view path_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// An entry of `faces` is an index into `groups`. A face with no entry belongs to group 0, the
// mesh's own binding.
struct Groups {
  std::vector<MaterialGroup> groups{};
  FaceGroupTable faces{};  // empty without material-bind subsets
};

// Group 0 comes from the mesh's own binding and each usable subset adds one after it, in subset
// order. A material that fails to convert fails the whole mesh.
DecodeResult<Groups> material_groups(UsdImportState& state, const MeshInput& mesh, std::uint64_t face_count,
                                     bool double_sided) {
  Groups out;
  out.groups.push_back(ROVU_TRY(material_for_prim(state, mesh.binding, double_sided)));
  bool any_subset = false;
  for (const SubsetInput& subset : mesh.subsets) any_subset |= subset.family_name == "materialBind";
  if (!any_subset) return out;
  out.faces = ROVU_TRY(try_filled<OptIndex>(face_count, std::nullopt, "USD face groups"));
  for (const SubsetInput& subset : mesh.subsets) {
    if (subset.family_name != "materialBind") continue;
    // A subset without an element type is taken as a face subset.
    if (subset.element_type && *subset.element_type != "face") continue;
    // Taken before the append, so it is the index the new group gets. The group is added even when
    // the subset lists no faces, and its material then still counts in the mesh table key.
    const Index g = out.groups.size();
    out.groups.push_back(ROVU_TRY(material_for_prim(state, subset.binding, double_sided)));
    if (!subset.indices) continue;
    for (std::int32_t v : *subset.indices) {
      // The first subset to claim a face keeps it. With four faces and subsets {0,1} and {1,2},
      // faces 0 and 1 go to group 1, face 2 to group 2, and face 3 stays in group 0. Indices
      // outside the mesh are ignored.
      if (v < 0 || static_cast<std::uint64_t>(v) >= face_count || out.faces[v]) continue;
      out.faces[v] = g;
    }
  }
  return out;
}

}  // namespace

// Material bindings are left out because the table key already holds the materials. Optional
// fields compare as authored: a missing orientation differs from an explicit default, which costs
// a shared mesh but never merges different ones.
bool same_geometry(const MeshInput& a, const MeshInput& b) {
  const auto same_subsets = [&] {
    if (a.subsets.size() != b.subsets.size()) return false;
    for (std::size_t i = 0; i < a.subsets.size(); ++i) {
      const SubsetInput &x = a.subsets[i], &y = b.subsets[i];
      if (x.family_name != y.family_name || x.element_type != y.element_type || x.indices != y.indices)
        return false;
    }
    return true;
  };
  return a.points == b.points && a.face_vertex_counts == b.face_vertex_counts &&
         a.face_vertex_indices == b.face_vertex_indices && a.hole_indices == b.hole_indices &&
         a.orientation == b.orientation && a.subdivision_scheme == b.subdivision_scheme &&
         a.double_sided == b.double_sided && a.primvars == b.primvars && a.normals == b.normals &&
         same_subsets();
}

std::size_t MaterialTableKeyHash::operator()(const MaterialTableKey& key) const {
  return mix(std::hash<std::string>{}(key.text), key.double_sided);
}

std::size_t MeshTableKeyHash::operator()(const MeshTableKey& key) const noexcept {
  std::size_t h = std::hash<std::string>{}(key.source_path);
  // A missing material contributes 0 and material g contributes 2g+1, so "none" and material 0
  // hash from different values.
  for (const OptIndex& g : key.groups) h = mix(h, g ? *g * 2 + 1 : 0);
  return h;
}

namespace {
constexpr std::size_t kGroupBytes = 8;
constexpr std::size_t kCountBytes = 4;

// The stored form of a group: 0 for no material, otherwise the index plus one, so material 0 is
// stored as 1.
std::uint64_t group_code(const OptIndex& g) {
  return g ? *g + 1 : 0;
}
}  // namespace

// Compares a key with the packed bytes of a slot: group count, one code per group, then the path.
// Keys lie back to back in slot order, so a key begins where the previous one ends.
bool MeshTable::holds(std::size_t slot, const MeshTableKey& key) const {
  const std::size_t begin = slot == 0 ? 0 : slots_[slot - 1].key_end;
  const char* at = keys_.data() + begin;
  std::uint32_t count = 0;
  std::memcpy(&count, at, kCountBytes);
  // Must be checked before the codes are read, since the count says how many eight-byte codes
  // precede the path.
  if (count != key.groups.size()) return false;
  at += kCountBytes;
  for (const OptIndex& g : key.groups) {
    std::uint64_t code = 0;
    std::memcpy(&code, at, kGroupBytes);
    if (code != group_code(g)) return false;
    at += kGroupBytes;
  }
  // The path has no stored length; it is whatever remains up to the slot's end.
  return std::string_view(at, keys_.data() + slots_[slot].key_end - at) == key.source_path;
}

std::uint32_t MeshTable::hash_of(const MeshTableKey& key) {
  return static_cast<std::uint32_t>(MeshTableKeyHash{}(key));
}

// Returns the position of the key's entry, or of the empty place where it would go. The mask needs
// a power-of-two size, and the loop ends only because the index always keeps empty places.
std::size_t MeshTable::position(const MeshTableKey& key, std::uint32_t hash) const {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint32_t s = index_[i];
    // Index values are slot numbers plus one, with 0 for empty. The stored hash is compared first
    // so that the key bytes are read only for likely matches.
    if (s == 0 || (slots_[s - 1].hash == hash && holds(s - 1, key))) return i;
  }
}

std::optional<MeshTableEntry> MeshTable::find(const MeshTableKey& key) const {
  // Before the first insert the index may have no places, and the mask in `position` would then
  // wrap around.
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t s = index_[position(key, hash_of(key))];
  if (s == 0) return std::nullopt;
  const Slot& slot = slots_[s - 1];
  MeshTableEntry entry{slot.mesh, {}, nullptr};
  if (slot.offset != 0) entry.offset = offsets_[slot.offset - 1];
  if (slot.geometry != 0) entry.instance_geometry = geometries_[slot.geometry - 1];
  return entry;
}

// Offsets and geometries sit in side lists referred to by number plus one, with 0 for none, so a
// plain entry takes no room there.
void MeshTable::set_value(Slot& slot, MeshTableEntry entry) {
  ROVU_CHECK(entry.mesh < UINT32_MAX, "mesh table: mesh index past 32 bits");
  slot.mesh = static_cast<std::uint32_t>(entry.mesh);
  // A slot that already owns an offset has it overwritten in place, even by the empty offset;
  // otherwise an old offset would survive the replacement.
  if (slot.offset != 0) {
    offsets_[slot.offset - 1] = entry.offset;
  } else if (entry.offset != RecentreOffset{}) {
    ROVU_CHECK(offsets_.size() < UINT32_MAX, "mesh table: too many offsets");
    offsets_.push_back(entry.offset);
    slot.offset = static_cast<std::uint32_t>(offsets_.size());
  }
  if (slot.geometry != 0) {
    geometries_[slot.geometry - 1] = std::move(entry.instance_geometry);
  } else if (entry.instance_geometry) {
    ROVU_CHECK(geometries_.size() < UINT32_MAX, "mesh table: too many geometries");
    geometries_.push_back(std::move(entry.instance_geometry));
    slot.geometry = static_cast<std::uint32_t>(geometries_.size());
  }
}

void MeshTable::grow_index(std::size_t entries) {
  // At most three quarters full keeps linear probing short.
  std::size_t size = 16;
  while (size / 4 * 3 < entries) size *= 2;
  // The index only grows. Sixteen places serve up to 12 entries, and the thirteenth calls for 32.
  if (size <= index_.size()) return;
  index_.assign(size, 0);
  const std::size_t mask = size - 1;
  for (std::size_t k = 0; k < slots_.size(); ++k) {
    // Rebuilt from the stored hashes without comparing keys, since the slots are already distinct.
    std::size_t i = slots_[k].hash & mask;
    while (index_[i] != 0) i = (i + 1) & mask;
    index_[i] = static_cast<std::uint32_t>(k + 1);
  }
}

void MeshTable::reserve(std::size_t entries) {
  entries = std::min<std::size_t>(entries, UINT32_MAX - 1);
  slots_.reserve(entries);
  grow_index(entries);
  // Room for key bytes is guessed from the average so far: 10 keys in 1000 bytes and 50 expected
  // entries reserve 5000. An empty table has no average to go by.
  if (!slots_.empty()) keys_.reserve(keys_.size() / slots_.size() * entries);
}

void MeshTable::insert_or_assign(const MeshTableKey& key, MeshTableEntry entry) {
  // Growing comes before the lookup because it moves entries, which would make a position found
  // earlier meaningless. It also leaves the empty place that the probe needs to stop.
  grow_index(slots_.size() + 1);
  const std::uint32_t hash = hash_of(key);
  const std::size_t i = position(key, hash);
  if (index_[i] != 0) {
    set_value(slots_[index_[i] - 1], std::move(entry));
    return;
  }
  ROVU_CHECK(slots_.size() < UINT32_MAX - 1 && key.groups.size() <= UINT32_MAX,
             "mesh table: too many entries or groups");
  const auto append = [this](const void* bytes, std::size_t size) {
    // Past the room reserved, by half rather than by doubling.
    if (keys_.capacity() - keys_.size() < size)
      keys_.reserve(std::max(keys_.size() + size, keys_.capacity() + keys_.capacity() / 2));
    const char* at = static_cast<const char*>(bytes);
    keys_.insert(keys_.end(), at, at + size);
  };
  const auto count = static_cast<std::uint32_t>(key.groups.size());
  append(&count, kCountBytes);
  for (const OptIndex& g : key.groups) {
    const std::uint64_t code = group_code(g);
    append(&code, kGroupBytes);
  }
  append(key.source_path.data(), key.source_path.size());
  // The key's end is the size after all its parts were appended, which also makes it the start of
  // the next key.
  Slot& slot = slots_.emplace_back(Slot{keys_.size(), hash, 0, 0, 0});
  set_value(slot, std::move(entry));
  // The slot count after the append is the new slot's number plus one, the form the index stores.
  index_[i] = static_cast<std::uint32_t>(slots_.size());
}

// Returns the value that was replaced, or none when the key is new.
std::optional<BoundMaterial> insert_material_table(UsdImportState& state, MaterialTableKey key,
                                                   BoundMaterial value) {
  auto [it, inserted] = state.material_table.try_emplace(std::move(key), std::move(value));
  if (inserted) return std::nullopt;
  // The value is still whole here, because `try_emplace` does not move from its arguments when the
  // key exists.
  std::optional<BoundMaterial> old = std::move(it->second);
  it->second = std::move(value);
  return old;
}

namespace {
std::unexpected<common::Error> bad_topology(std::string text) {
  return common::fail(common::ErrorKind::corrupt, std::move(text));
}
}  // namespace

// Checks the lists and builds running offsets: counts {4, 3} give offsets 0, 4, 7 and 2 + 1 = 3
// triangles. Face f then owns the corners from offset f up to offset f+1. Any bad count or index
// rejects the whole mesh.
common::Result<MeshTopology> build_mesh_topology(std::span<const std::int32_t> counts,
                                                 std::span<const std::int32_t> indices,
                                                 std::uint64_t point_count) {
  MeshTopology t;
  t.face_count = counts.size();
  if (!try_make_room(t.face_offsets, std::uint64_t{counts.size()} + 1))
    return bad_topology("face list exceeds the memory limit");
  std::uint64_t total = 0;
  for (std::int32_t count : counts) {
    if (count < 0) return bad_topology(fmt::format("negative face vertex count {}", count));
    t.face_offsets.push_back(total);
    // An unsigned sum that wraps comes out smaller than before, which is what this detects.
    if (total + static_cast<std::uint64_t>(count) < total) return bad_topology("face vertex counts overflow");
    total += static_cast<std::uint64_t>(count);
    // Faces with fewer than three corners are kept, so face numbers still match the subsets and
    // holes, but add no triangles.
    t.triangle_count += count >= 2 ? static_cast<std::uint64_t>(count - 2) : 0;
  }
  if (total != indices.size())
    return bad_topology(fmt::format("face vertex counts sum to {}, indices hold {}", total, indices.size()));
  // The closing offset gives the last face an end like the others.
  t.face_offsets.push_back(total);
  if (!try_make_room(t.indices, indices.size())) return bad_topology("index list exceeds the memory limit");
  for (std::int32_t v : indices) {
    if (v < 0 || static_cast<std::uint64_t>(v) >= point_count)
      return bad_topology(fmt::format("face vertex index {} outside {} points", v, point_count));
    t.indices.push_back(static_cast<std::uint32_t>(v));
  }
  return t;
}

// Negative entries are dropped. Numbers past the last face stay in the set, where they match no
// face.
HoleSet collect_hole_faces(std::span<const std::int32_t> hole_indices) {
  HoleSet holes;
  for (std::int32_t v : hole_indices)
    if (v >= 0) holes.insert(static_cast<std::uint64_t>(v));
  return holes;
}

bool is_left_handed(std::string_view orientation) {
  return orientation == "leftHanded";
}

std::string_view default_subdivision_scheme() {
  return "catmullClark";
}

DecodeResult<MaterialGroup> material_for_prim(UsdImportState& state, const MaterialBinding& binding,
                                              bool double_sided) {
  // The full-purpose binding wins over the all-purpose one. With neither, the group is empty and
  // the mesh falls back to a display material.
  const std::optional<std::string>& path = binding.full ? binding.full : binding.all_purposes;
  if (!path) return MaterialGroup{};
  MaterialTableKey key{*path, double_sided};
  if (const auto it = state.material_table.find(key); it != state.material_table.end()) return it->second;
  if (!state.convert_material)
    throw job::InternalFault("USD import: a bound material without a material conversion");
  // Conversion runs once per path and sidedness; later prims get the table's copy. A failure
  // returns here and leaves no table entry.
  BoundMaterial converted = ROVU_TRY(state.convert_material(state, *path, double_sided));
  insert_material_table(state, std::move(key), converted);
  return converted;
}

// Advances the query's cursor past the face it returns, so repeated calls walk the group in
// ascending order.
std::optional<std::uint64_t> next_group_index(GroupQuery& q) {
  while (q.cursor < q.end) {
    const std::uint64_t i = q.cursor++;
    if (q.excluded != nullptr && !q.excluded->empty() && q.excluded->contains(i)) continue;
    // An empty table puts every face in group 0, as does a face that no subset claimed.
    const std::uint64_t group = q.groups.empty() ? 0 : q.groups[i].value_or(0);
    if (group == q.group) return i;
  }
  return std::nullopt;
}

std::vector<std::uint64_t> collect_group_faces(const HoleSet& holes, std::uint64_t face_count,
                                               const FaceGroupTable& table, std::uint64_t group) {
  GroupQuery query{&holes, 0, face_count, table, group};
  std::vector<std::uint64_t> faces;
  // Without subsets the one group holds every face but the holes: room for
  // them at once, never more than it holds, not a growth per doubling.
  if (table.empty() && group == 0 && holes.size() < face_count) faces.reserve(face_count - holes.size());
  while (const auto f = next_group_index(query)) faces.push_back(*f);
  return faces;
}

// Cheap checks come first, then the materials, since they form the key that decides whether an
// earlier mesh can be reused. Only a miss goes on to primvars and emission. An empty result means
// there is nothing to draw, not a failure.
DecodeResult<MeshConversion> convert_mesh(UsdImportState& state, const MeshInput& mesh) {
  job::ConversionContext& ctx = *state.context;
  const std::string& subject = mesh.path;
  static const std::vector<Vec3f> kNoPoints;
  static const std::vector<std::int32_t> kNoInts;
  const std::vector<Vec3f>& points = mesh.points ? *mesh.points : kNoPoints;

  // Noted once per import, for the first such mesh.
  if (!state.points_animation_noted && mesh.points_sample_times > 1) {
    state.points_animation_noted = true;
    ctx.add_note(FeatureCategory::unsupported, NoteCode::usd_points_animation, subject,
                 "time-sampled points; the t\u2080 sample is drawn");
  }

  auto topology =
      build_mesh_topology(mesh.face_vertex_counts ? *mesh.face_vertex_counts : kNoInts,
                          mesh.face_vertex_indices ? *mesh.face_vertex_indices : kNoInts, points.size());
  if (!topology) {
    ctx.add_note(FeatureCategory::unsupported, NoteCode::usd_invalid_topology, subject,
                 topology.error().message);
    return MeshConversion{};
  }
  if (topology->triangle_count > kTriangleLimit)
    return std::unexpected(DecodeFailure::declined(
        RefusalReason::oversized,
        fmt::format("declares {} triangles, over {}", topology->triangle_count, kTriangleLimit)));
  if (topology->triangle_count == 0) return MeshConversion{};

  const HoleSet holes = collect_hole_faces(mesh.hole_indices ? *mesh.hole_indices : kNoInts);
  const bool left_handed = mesh.orientation && is_left_handed(*mesh.orientation);
  const std::string_view scheme =
      mesh.subdivision_scheme ? *mesh.subdivision_scheme : default_subdivision_scheme();
  // An unauthored scheme counts as subdivided, because the default is not "none".
  const bool subdivided = scheme != "none";
  if (subdivided)
    ctx.add_note(FeatureCategory::approximated, NoteCode::subdivision, subject,
                 fmt::format("{} surface drawn as its control cage", scheme));
  const bool double_sided = mesh.double_sided.value_or(false);

  Groups groups = ROVU_TRY(material_groups(state, mesh, topology->face_count, double_sided));

  MeshTableKey key{mesh.source_path, {}};
  for (const MaterialGroup& g : groups.groups) key.groups.push_back(g ? OptIndex{g->material} : std::nullopt);
  // A skinned prim skips the lookup and so never takes over a mesh converted for another prim.
  const bool skin_bound = state.skinned_prims.contains(mesh.path);
  if (const std::optional<MeshTableEntry> found = skin_bound ? std::nullopt : state.mesh_table.find(key)) {
    const MeshTableEntry& entry = *found;
    if (!entry.instance_geometry) return Converted{entry.offset, entry.mesh, std::nullopt};
    // The comparison below covers primvars and normals, so shading is loaded before it.
    ROVU_TRY(mesh.load_shading());
    if (same_geometry(*entry.instance_geometry, mesh))
      return Converted{entry.offset, entry.mesh, std::nullopt};
    // An instance whose own opinions change its geometry is a mesh of its own.
    key.source_path = mesh.path;
  }

  const MeshSkinning* skinning = mesh.skinning ? &*mesh.skinning : nullptr;
  ROVU_TRY(mesh.load_shading());
  const MeshPrimvars primvars = ROVU_TRY(read_mesh_primvars(mesh, *topology, points, subdivided, ctx));
  if (!primvars.normals_authored())
    ctx.add_note(FeatureCategory::synthesized, NoteCode::normals, subject,
                 subdivided ? "smooth normals generated for the cage"
                            : "flat normals generated (USD draws an unnormalled polygonal mesh faceted)");

  // Skinned points are left where they are; only unskinned meshes are recentred.
  const RecentreOffset offset = skinning ? RecentreOffset{} : mesh_recentre_offset(points);

  // Without subsets or holes the first group holds every face and the others
  // none: it reads the import's list of face numbers, not a list of its own.
  const bool every_face = groups.faces.empty() && holes.empty();
  std::vector<std::uint64_t>& numbers = state.emit_scratch.face_numbers;
  // The list holds 0, 1, 2 and so on and only grows, so a smaller mesh later reads just its
  // beginning. The spans below point into it, so it must not be resized while primitives are being
  // emitted.
  if (every_face && numbers.size() < topology->face_count) {
    numbers.reserve(topology->face_count);
    for (std::uint64_t f = numbers.size(); f < topology->face_count; ++f) numbers.push_back(f);
  }
  Mesh out;
  for (std::uint64_t g = 0; g < groups.groups.size(); ++g) {
    std::vector<std::uint64_t> own;
    if (!every_face) own = collect_group_faces(holes, topology->face_count, groups.faces, g);
    const std::span<const std::uint64_t> faces =
        !every_face ? std::span<const std::uint64_t>(own)
                    : std::span<const std::uint64_t>(numbers.data(), g == 0 ? topology->face_count : 0);
    if (faces.empty()) continue;
    const MaterialGroup& group = groups.groups[g];
    static const std::vector<std::string> kNoNames;
    Index material = 0;
    if (group) {
      material = group->material;
    } else {
      // Made only for a group that has faces, so an unused fallback adds no material.
      material = ROVU_TRY(display_material(state, mesh, double_sided, primvars.display_colour.has_value()));
    }
    const EmitInput in{
        *topology,
        faces,
        points,
        primvars,
        group ? std::span<const std::string>(group->uv_names) : std::span<const std::string>(kNoNames),
        !group,
        skinning,
        left_handed,
        offset,
        material};
    out.primitives.push_back(ROVU_TRY(emit_primitive(in, ctx, subject, state.emit_scratch)));
  }
  // Reached, for example, when every face is a hole.
  if (out.primitives.empty()) return MeshConversion{};

  const std::string_view name = path_name(mesh.path);
  if (!name.empty()) out.name = job::cap_text(name);
  if (skinning) {
    out.weights = skinning->blend_shape_weights;
    for (const std::string& n : skinning->blend_shape_names) out.target_names.push_back(job::cap_text(n));
  }
  state.scene.meshes.push_back(std::move(out));
  const Index index = state.scene.meshes.size() - 1;

  // Returns before the table insert, so a skinned mesh is never offered to another prim.
  if (skinning)
    return Converted{offset, index, take_skinned_mesh(skinning->blend_shape_names, mesh.path, *skinning)};
  MeshTableEntry entry{index, offset, nullptr};
  // Keeps a copy for later instances to compare with. A mesh keyed by its own path after a
  // mismatch stores none.
  if (mesh.source_is_instance && key.source_path == mesh.source_path)
    entry.instance_geometry = std::make_shared<const MeshInput>(mesh);
  state.mesh_table.insert_or_assign(key, std::move(entry));
  return Converted{offset, index, std::nullopt};
}

// Places the converted mesh on the node, or on a new child when its points were recentred.
DecodeStatus attach_mesh(UsdImportState& state, const MeshInput& mesh, Index node) {
  const MeshConversion converted = ROVU_TRY(convert_mesh(state, mesh));
  if (!converted) return {};
  if (converted->skinned) {
    state.scene.nodes[node].mesh = converted->mesh;
    SkinnedMeshRecord record = *converted->skinned;
    // Filled in here because the conversion does not know the node.
    record.node = node;
    state.skinned_meshes.push_back(std::move(record));
    return {};
  }
  if (!converted->offset.present) {
    state.scene.nodes[node].mesh = converted->mesh;
    return {};
  }
  const std::string_view name = path_name(mesh.path);
  Node child;
  child.name = fmt::format("{}_geometry", name.empty() ? "mesh" : name);
  child.mesh = converted->mesh;
  // Moving the child by the centre puts the recentred points back in place. The translation is not
  // put on the node itself, where it would also move the node's other children.
  child.translation = converted->offset.centre;
  const Index index = push_node(state, std::move(child));
  // The node is looked up again by index after the push, since adding a node may move the others
  // in memory.
  state.scene.nodes[node].children.push_back(index);
  return {};
}

}  // namespace rovuvirod::scene::usd_in
