// Vocabulary texts and the small value operations of the scene model.
#include <algorithm>
#include <cstring>
#include <memory>

#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/animation.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene {

Vec3d axis_vector(Axis axis) {
  switch (axis) {
    case Axis::pos_x:
      return {1, 0, 0};
    case Axis::neg_x:
      return {-1, 0, 0};
    case Axis::pos_y:
      return {0, 1, 0};
    case Axis::neg_y:
      return {0, -1, 0};
    case Axis::pos_z:
      return {0, 0, 1};
    case Axis::neg_z:
      return {0, 0, -1};
  }
  // Reached only by a value that is none of the six axes.
  return {0, 1, 0};
}

// The views are of string literals and stay valid for the whole run.
std::string_view provenance_text(Provenance provenance) {
  switch (provenance) {
    case Provenance::authored:
      return "authored";
    case Provenance::assumed:
      return "assumed";
    case Provenance::container_default:
      return "container_default";
    case Provenance::producer_hint:
      return "producer_hint";
    case Provenance::unknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view axis_conversion_text(AxisConversion conversion) {
  switch (conversion) {
    case AxisConversion::splat_y_down_rotated_180_about_x:
      return "splat_y_down_rotated_180_about_x";
    case AxisConversion::supersplat_rotated_180_about_z:
      return "supersplat_rotated_180_about_z";
    case AxisConversion::blender_root_scale_folded:
      return "blender_root_scale_folded";
  }
  return "";
}

// The pointers lead into m itself and are listed even where the slot holds no texture. They last
// only while m stays in place and its clearcoat, sheen and specular are not reset or replaced.
std::vector<std::optional<TextureRef>*> texture_slots(Material& m) {
  std::vector<std::optional<TextureRef>*> slots = {&m.base_colour_texture, &m.metallic_roughness_texture,
                                                   &m.normal_texture, &m.occlusion_texture,
                                                   &m.emissive_texture};
  if (m.clearcoat)
    slots.insert(slots.end(),
                 {&m.clearcoat->texture, &m.clearcoat->roughness_texture, &m.clearcoat->normal_texture});
  if (m.sheen) slots.insert(slots.end(), {&m.sheen->colour_texture, &m.sheen->roughness_texture});
  if (m.specular) slots.insert(slots.end(), {&m.specular->texture, &m.specular->colour_texture});
  return slots;
}

// Copies only the references that are present, once per use, so one texture may come back under
// several roles. The order differs from texture_slots (emissive is second here, fifth there), so
// the two lists can't be paired by position.
std::vector<MaterialTextureUse> material_texture_refs(const Material& m) {
  std::vector<MaterialTextureUse> uses;
  auto add = [&](const std::optional<TextureRef>& ref, TextureRole role) {
    if (ref) uses.push_back({*ref, role});
  };
  add(m.base_colour_texture, TextureRole::colour);
  add(m.emissive_texture, TextureRole::emissive);
  add(m.normal_texture, TextureRole::normal);
  add(m.metallic_roughness_texture, TextureRole::data);
  add(m.occlusion_texture, TextureRole::data);
  if (m.clearcoat) {
    add(m.clearcoat->texture, TextureRole::data);
    add(m.clearcoat->roughness_texture, TextureRole::data);
    add(m.clearcoat->normal_texture, TextureRole::normal);
  }
  if (m.sheen) {
    add(m.sheen->colour_texture, TextureRole::colour);
    add(m.sheen->roughness_texture, TextureRole::data);
  }
  if (m.specular) {
    add(m.specular->texture, TextureRole::data);
    add(m.specular->colour_texture, TextureRole::colour);
  }
  return uses;
}

namespace {
// Entry i of the result is list[order[i]]: {a, b, c} under {2, 0, 2} becomes {c, a, c}. Entries
// are copied, not moved, because an index may repeat, and the result takes the length of the
// order.
template <class T>
void gather(std::vector<T>& list, std::span<const std::uint32_t> order) {
  std::vector<T> out;
  out.reserve(order.size());
  for (std::uint32_t i : order) {
    ROVU_CHECK(i < list.size(), "expand_by_indices: index past a per-vertex list");
    out.push_back(list[i]);
  }
  list = std::move(out);
}
template <class T>
void gather(std::optional<std::vector<T>>& list, std::span<const std::uint32_t> order) {
  // An absent list stays absent rather than becoming an empty one.
  if (list) gather(*list, order);
}
}  // namespace

// Each per-vertex list goes through the same order, which keeps a vertex's attributes together; a
// new per-vertex list must be added here too. The primitive's indices are left as they were, for
// the caller to settle.
void Primitive::expand_by_indices(std::span<const std::uint32_t> order) {
  gather(positions, order);
  gather(normals, order);
  gather(tangents, order);
  for (auto& set : uv_sets) gather(set, order);
  gather(colours, order);
  gather(joints, order);
  gather(weights, order);
  for (auto& target : morph_targets) {
    gather(target.positions, order);
    gather(target.normals, order);
    gather(target.tangents, order);
  }
}

// A plain node (a name, children, a mesh, its transform) is most of a big
// scene's records.
static_assert(sizeof(Name) == 16 && sizeof(OptIndex32) == 4 && sizeof(Node) == 144);

std::uint32_t OptIndex32::narrow(Index index) {
  // kNone itself is refused as well, so a stored index can't be mistaken for it.
  ROVU_CHECK(index < kNone, "a node reference past 2^32 - 1");
  return static_cast<std::uint32_t>(index);
}

// Absent and empty differ: an empty text is stored inline with length 0, an absent one has its own
// tag.
Name::Name(const std::optional<std::string>& text) {
  if (text) {
    assign(*text);
  } else {
    set_absent();
  }
}

Name::Name(const Name& other) {
  // A heap text needs a block of its own, or two Names would free the same one; otherwise the
  // bytes are the whole value.
  if (other.tag() == kHeap) {
    assign(*other);
  } else {
    bytes_ = other.bytes_;
  }
}

Name& Name::operator=(const Name& other) {
  // The copy is made before the old text is released, so a failed allocation leaves this Name as
  // it was.
  if (this != &other) *this = Name(other);
  return *this;
}

Name& Name::operator=(Name&& other) noexcept {
  if (this != &other) {
    // The old block goes before its pointer is overwritten, and the source is then marked absent
    // so that the block has one owner. On a self-move this would free the text, hence the test.
    release();
    bytes_ = other.bytes_;
    other.set_absent();
  }
  return *this;
}

// An inline text is viewed within the Name itself, so the view ends when the Name is moved,
// changed or destroyed.
std::string_view Name::operator*() const noexcept {
  const unsigned char t = tag();
  // Tested first, as a tag other than kHeap is read as a length below.
  if (t == kAbsent) return {};
  if (t != kHeap) return {bytes_.data(), t};
  const char* data;
  std::uint32_t size;
  std::memcpy(&data, bytes_.data(), sizeof data);
  std::memcpy(&size, bytes_.data() + 8, sizeof size);
  return {data, size};
}

// Called on a Name that holds no heap block.
void Name::assign(std::string_view text) {
  // Up to 15 characters fit in bytes 0 to 14, with the length in byte 15. A longer text keeps its
  // pointer from byte 0, its size in bytes 8 to 11 and kHeap in byte 15.
  if (text.size() < 16) {
    std::memcpy(bytes_.data(), text.data(), text.size());
    bytes_[15] = static_cast<char>(text.size());
    return;
  }
  ROVU_CHECK(text.size() <= 0xFFFFFFFF, "a name past 4 GiB");
  const auto size = static_cast<std::uint32_t>(text.size());
  char* data = std::make_unique_for_overwrite<char[]>(size).release();
  std::memcpy(data, text.data(), size);
  std::memcpy(bytes_.data(), &data, sizeof data);
  std::memcpy(bytes_.data() + 8, &size, sizeof size);
  bytes_[15] = static_cast<char>(kHeap);
}

// Leaves the tag and the dead pointer in place, so bytes_ must be overwritten before the Name is
// used again.
void Name::release() noexcept {
  if (tag() != kHeap) return;
  char* data;
  std::memcpy(&data, bytes_.data(), sizeof data);
  const std::unique_ptr<char[]> block(data);  // frees it
}

void Node::set_weights(std::vector<float> weights) {
  if (!rare_ && weights.empty()) return;
  if (!rare_) rare_ = Rare{};
  rare_->weights = std::move(weights);
  // rare_ is held only while there are weights or instances: clearing the weights of an instanced
  // node keeps it, and clearing the instances as well drops it.
  if (rare_->weights.empty() && !rare_->instances) rare_.reset();
}

void Node::set_instances(std::optional<Instances> instances) {
  if (!rare_ && !instances) return;
  if (!rare_) rare_ = Rare{};
  rare_->instances = std::move(instances);
  if (rare_->weights.empty() && !rare_->instances) rare_.reset();
}

Primitive clone_primitive(const Primitive& primitive) {
  return primitive;
}

std::vector<Mat4d> identity_matrices(std::size_t n) {
  return std::vector<Mat4d>(n, kIdentity4);
}

}  // namespace rovuvirod::scene
