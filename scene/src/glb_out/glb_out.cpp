// write_glb: runs the sections in their order, assembles the document and
// frames it with the binary chunk in the GLB container.
#include "glb_out/glb_out.h"

#include <array>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "alloc/ceiling_allocator.h"
#include "glb_out/sections.h"
#include "rovuvirod/common/json_value.h"
#include "rovuvirod/common/json_writer.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/scene/allocation.h"
#include "version.h"

namespace rovuvirod::scene::glb_out {
namespace {

constexpr std::uint32_t kMagic = 0x46546C67;      // "glTF"
constexpr std::uint32_t kJsonChunk = 0x4E4F534A;  // "JSON"
constexpr std::uint32_t kBinChunk = 0x004E4942;   // "BIN\0"
constexpr std::uint64_t kHeaderBytes = 28;        // file header and both chunk headers

void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Where the text stops being UTF-8, if it does. A document is nearly all
// ASCII: it is passed over eight bytes a step.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  for (std::size_t at = 0; at < text.size();) {
    std::uint64_t word;
    if (at + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + at, sizeof word);
      if ((word & kHighBits) == 0) {
        at += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t n = common::utf8_sequence_length(text.substr(at));
    if (n == 0) return at;
    at += n;
  }
  return std::nullopt;
}

Json buffers_json(const GlbBuilder& builder) {
  Json buffers = Json::array({Json::object({{"byteLength", builder.bin().size()}})});
  if (builder.compressed()) {
    Json fallback = Json::object();
    fallback["byteLength"] = std::max<std::uint64_t>(builder.fallback_length(), 4);
    fallback["extensions"] =
        Json::object({{std::string(kMeshoptCompression), Json::object({{"fallback", true}})}});
    buffers.push_back(std::move(fallback));
  }
  return buffers;
}

// The scene's extras; "defaultAnimation" follows its animation to its
// written position and is left out when that animation was not written.
Json scene_extras(const Scene& scene, const IndexMap& written_animations, const Json& attachments) {
  Json extras = Json::object();
  if (scene.origin_offset) extras["originOffset"] = double_array(*scene.origin_offset);
  if (scene.default_animation) {
    require(*scene.default_animation < scene.animations.size(), "default animation out of range");
    if (auto written = written_animations.find(*scene.default_animation))
      extras["defaultAnimation"] = *written;
  }
  if (!attachments.empty()) extras["attachments"] = attachments;
  return extras;
}

job::JobResult<Bytes> write_file(const Scene& scene, bool compressed, bool check_profile,
                                 const Json& carried);

// The lists a document holds written as text, each under its key.
struct TextLists {
  std::string_view meshes;  // none when empty
  std::string_view nodes;
};

void put_text(Bytes& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  out.insert(out.end(), bytes, bytes + text.size());
}

// The document's text: its members, the lists written as text and the
// builder's views and accessors, written from their records, in byte order
// of the keys. The members are written first, apart, with the places the
// lists go between them, and the records' texts measured: the text is then
// checked and its length known before any of it is written, into the file
// itself.
class DocumentText {
 public:
  DocumentText(const Json& document, const GlbBuilder& builder, const TextLists& written)
      : builder_(builder),
        bounds_(builder.bounds()),
        lists_{{{"accessors", !builder.accessors().empty(), {}, true},
                {"bufferViews", !builder.buffer_views().empty(), {}, true},
                {"meshes", !written.meshes.empty(), written.meshes, false},
                {"nodes", true, written.nodes, false}}} {
    members_ = "{";
    std::size_t next_list = 0;
    const auto member = [&](std::string_view key) {
      if (members_.size() > 1) members_ += ',';
      common::append_json_string(members_, key);
      members_ += ':';
    };
    const auto lists_before = [&](const std::string* key) {
      for (; next_list < lists_.size() && (key == nullptr || lists_[next_list].key < *key); ++next_list) {
        List& list = lists_[next_list];
        if (!list.present) continue;
        member(list.key);
        list.at = members_.size();
        if (!list.from_records)
          list.length = list.text.size();
        else if (list.key == "accessors")
          list.length = accessors_text_length(builder.accessors(), bounds_);
        else
          list.length = buffer_views_text_length(builder.buffer_views());
        length_ += list.length;
      }
    };
    for (const auto& [key, value] : document.items()) {
      lists_before(&key);
      member(key);
      common::write_json_value(members_, value);
    }
    lists_before(nullptr);
    members_ += '}';
    length_ += members_.size();
  }

  std::size_t length() const { return length_; }

  // Where the text stops being UTF-8, if it does. The records' texts are
  // ASCII: only the texts that hold the scene's own are read.
  std::optional<std::size_t> invalid_utf8() const {
    std::size_t done = 0, before = 0;  // of the members, of the text
    for (const List& list : lists_) {
      if (!list.present) continue;
      if (auto at = invalid_utf8_at(std::string_view(members_).substr(done, list.at - done)))
        return before + *at;
      before += list.at - done;
      done = list.at;
      if (!list.from_records)
        if (auto at = invalid_utf8_at(list.text)) return before + *at;
      before += list.length;
    }
    if (auto at = invalid_utf8_at(std::string_view(members_).substr(done))) return before + *at;
    return std::nullopt;
  }

  void append(Bytes& out) const {
    std::size_t done = 0;
    for (const List& list : lists_) {
      if (!list.present) continue;
      put_text(out, std::string_view(members_).substr(done, list.at - done));
      done = list.at;
      if (!list.from_records)
        put_text(out, list.text);
      else if (list.key == "accessors")
        append_accessors(out, builder_.accessors(), bounds_);
      else
        append_buffer_views(out, builder_.buffer_views());
    }
    put_text(out, std::string_view(members_).substr(done));
  }

 private:
  struct List {
    std::string_view key;
    bool present;
    std::string_view text;  // or
    bool from_records;
    std::size_t at = 0;  // in the members' text
    std::size_t length = 0;
  };
  const GlbBuilder& builder_;
  BoundTexts bounds_;
  std::array<List, 4> lists_;
  std::string members_;
  std::size_t length_ = 0;
};

Json set_json(const std::set<std::string>& names) {
  return Json(std::vector<std::string>(names.begin(), names.end()));
}

}  // namespace

Json float_array(std::span<const float> values) {
  Json array = Json::array();
  for (float v : values) array.push_back(static_cast<double>(v));
  return array;
}

Json double_array(std::span<const double> values) {
  Json array = Json::array();
  for (double v : values) array.push_back(v);
  return array;
}

std::optional<Index> IndexMap::find(Index scene_index) const {
  if (scene_index >= entries_.size() || entries_[scene_index] == kAbsent) return std::nullopt;
  return entries_[scene_index];
}

Index IndexMap::at(Index scene_index) const {
  const std::optional<Index> found = find(scene_index);
  require(found.has_value(), "index map without the entry a node names");
  return *found;
}

void IndexMap::set(Index scene_index, Index written) {
  require(scene_index < entries_.size(), "scene index out of range");
  entries_[scene_index] = written;
}

bool is_written(const Primitive& p) {
  return !p.positions.empty() && (p.points || !p.indices.empty());
}

const Primitive* first_written(const Mesh& mesh) {
  for (const Primitive& p : mesh.primitives)
    if (is_written(p)) return &p;
  return nullptr;
}

namespace {

bool instances_nothing(const Node& node) {
  return node.instances() && node.instances()->translations.empty();
}

}  // namespace

OptIndex drawn_mesh(const Scene& scene, const Node& node) {
  if (!node.mesh) return std::nullopt;
  require(*node.mesh < scene.meshes.size(), "node mesh out of range");
  if (first_written(scene.meshes[*node.mesh]) == nullptr) return std::nullopt;
  if (instances_nothing(node)) return std::nullopt;
  return node.mesh;
}

OptIndex drawn_mesh(const Node& node, const IndexMap& mesh_map) {
  // The map holds a mesh when some node draws it, so just when it has a
  // written primitive.
  if (!node.mesh || !mesh_map.find(*node.mesh) || instances_nothing(node)) return std::nullopt;
  return node.mesh;
}

OptIndex drawn_splat_cloud(const Scene& scene, const Node& node) {
  if (!node.splat_cloud) return std::nullopt;
  require(*node.splat_cloud < scene.splat_clouds.size(), "node splat cloud out of range");
  return scene.splat_clouds[*node.splat_cloud].size() == 0 ? std::nullopt : node.splat_cloud;
}

OptIndex drawn_skin(const Scene& scene, const Node& node) {
  // The skin first: most nodes have none, and the mesh's primitives are
  // far in memory by the time nodes and skins are written.
  if (!node.skin) return std::nullopt;
  const OptIndex mesh = drawn_mesh(scene, node);
  if (!mesh) return std::nullopt;
  require(*node.skin < scene.skins.size(), "node skin out of range");
  if (scene.skins[*node.skin].joints.empty()) return std::nullopt;
  for (const Primitive& p : scene.meshes[*mesh].primitives)
    if (is_written(p) && p.joints && p.weights) return node.skin;
  return std::nullopt;
}

std::vector<Index> number_by_first_reference(const Scene& scene, NodeSelect select, IndexMap& map) {
  std::vector<Index> order;
  for (const Node& node : scene.nodes) {
    const OptIndex index = select(scene, node);
    if (!index || map.find(*index)) continue;
    map.set(*index, order.size());
    order.push_back(*index);
  }
  return order;
}

job::JobResult<std::uint32_t> glb_total_length(std::uint64_t json_length, std::uint64_t bin_length) {
  const std::uint64_t total = kHeaderBytes + json_length + bin_length;
  if (total > std::numeric_limits<std::uint32_t>::max())
    return job::fail(job::JobFailure::declined(job::RefusalReason::oversized,
                                               fmt::format("GLB of {} bytes exceeds 4 GiB", total)));
  return static_cast<std::uint32_t>(total);
}

job::JobResult<Bytes> write_glb(const Scene& scene, job::Recipe recipe, const Json& carried) {
  return write_file(scene, recipe != job::Recipe::render, recipe == job::Recipe::render, carried);
}

job::JobResult<Bytes> write_glb_mode(const Scene& scene, GlbMode mode, const Json& carried) {
  return write_file(scene, mode == GlbMode::compressed, false, carried);
}

namespace {

job::JobResult<Bytes> write_file(const Scene& scene, bool compressed, bool check_profile,
                                 const Json& carried) {
  // The writer's JSON temporaries may meet a refusal as they go.
  RefusalHolding holding;
  GlbBuilder builder(compressed);

  // Attachments first, so that attachment i is buffer view i.
  Json attachments = Json::object();
  for (const Attachment& attachment : scene.attachments)
    attachments[attachment.key] = builder.push_view(attachment.bytes, std::nullopt, std::nullopt);

  IndexMap mesh_map(scene.meshes.size());
  IndexMap splat_map(scene.splat_clouds.size());
  IndexMap skin_map(scene.skins.size());
  ProfileShapes shapes;
  const std::string meshes = write_meshes(scene, builder, mesh_map, splat_map, shapes);
  // Each section's trees go leaves first when a refusal unwinds the writer.
  std::vector<Json> skins = write_skins(scene, builder, skin_map);
  common::JsonReleaser release_skins(skins);
  const std::string nodes = write_nodes(scene, builder, mesh_map, splat_map, skin_map, shapes);
  AnimationSection animations = write_animations(scene, builder);
  common::JsonReleaser release_animations(animations.animations);
  TextureSection textures = write_textures(scene, builder);
  std::vector<Json> materials;
  materials.reserve(scene.materials.size());
  for (const Material& material : scene.materials) {
    FallibleRegion::throw_held_refusal();
    materials.push_back(material_json(material, textures.texture_map, builder.extensions_used()));
  }

  Json document = Json::object();
  // Leaves first, here and when a refusal unwinds the writer: a tree of
  // many nodes would take a list as long as its widest level to go.
  common::JsonReleaser release_document(document);
  document["asset"] = Json::object(
      {{"extras", Json::object({{"rovuvirod", carried}})}, {"generator", build_name()}, {"version", "2.0"}});
  document["scene"] = 0u;
  document["scenes"] = Json::array({Json::object(
      {{"extras", scene_extras(scene, animations.written, attachments)}, {"nodes", scene.roots}})});
  // A buffer holds at least one byte: a file without views has none.
  if (!builder.buffer_views().empty()) document["buffers"] = buffers_json(builder);
  const std::pair<const char*, std::vector<Json>*> arrays[] = {{"skins", &skins},
                                                               {"animations", &animations.animations},
                                                               {"materials", &materials},
                                                               {"textures", &textures.textures},
                                                               {"samplers", &textures.samplers},
                                                               {"images", &textures.images}};
  for (const auto& [key, list] : arrays)
    if (!list->empty()) document[key] = Json(std::move(*list));
  if (std::vector<Json> cameras = camera_json(scene.cameras); !cameras.empty())
    document["cameras"] = Json(std::move(cameras));
  if (!builder.extensions_used().empty()) document["extensionsUsed"] = set_json(builder.extensions_used());
  if (!builder.extensions_required().empty())
    document["extensionsRequired"] = set_json(builder.extensions_required());

  // The check reads neither views nor accessors.
  if (check_profile) {
    if (auto reason = check_render_profile(document, shapes))
      throw InternalFault("render GLB outside the helper's profile: " + *reason);
  }

  const DocumentText text(document, builder, TextLists{meshes, nodes});
  common::release_json_value(document);
  if (auto at = text.invalid_utf8())
    return job::fail(job::JobFailure::corrupt(fmt::format("json: invalid UTF-8 in a text at byte {}", *at)));
  const std::size_t json_length = (text.length() + 3) & ~std::size_t{3};

  const BinaryChunk& bin = builder.bin();
  const std::uint32_t total = ROVU_TRY(glb_total_length(json_length, bin.size()));
  Bytes out;
  ROVU_TRY(try_reserve(out, total, "GLB"));
  put_u32(out, kMagic);
  put_u32(out, 2);
  put_u32(out, total);
  put_u32(out, static_cast<std::uint32_t>(json_length));
  put_u32(out, kJsonChunk);
  const std::size_t json_start = out.size();
  text.append(out);
  require(out.size() == json_start + text.length(), "document text of another length than measured");
  out.resize(json_start + json_length, ' ');
  put_u32(out, static_cast<std::uint32_t>(bin.size()));
  put_u32(out, kBinChunk);
  bin.copy_to(out);
  return out;
}

}  // namespace

}  // namespace rovuvirod::scene::glb_out
