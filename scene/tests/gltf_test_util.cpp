/*
 * Builds glTF documents for tests and hands them to the reader. Views, accessors, meshes and nodes
 * are appended through add, whose returned index links one to the next. Data bytes collect in bin,
 * and the buffers entry describing them is made at output, on a copy, so one GltfFile can be
 * written repeatedly or edited between writes. The read overloads copy the finished bytes into
 * shared storage and give read_gltf a resolver backed by an in-memory map.
 */
#include "gltf_test_util.h"

#include <cstring>

#include "alloc/ceiling_allocator.h"
#include "rovuvirod/common/encoding.h"

namespace rovuvirod::scene::test {

using nlohmann::json;

std::uint64_t GltfFile::view(const Bytes& bytes, std::optional<std::uint64_t> stride) {
  // Padding comes first because byteOffset is taken from the new size: with 5 bytes present, bin
  // grows to 8 and the view starts at 8.
  bin.resize((bin.size() + 3) & ~std::size_t{3}, 0);
  json v = {{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", bytes.size()}};
  if (stride) v["byteStride"] = *stride;
  bin.insert(bin.end(), bytes.begin(), bytes.end());
  return add("bufferViews", std::move(v));
}

std::uint64_t GltfFile::accessor(std::optional<std::uint64_t> view, std::uint32_t component_type,
                                 std::uint64_t count, std::string_view type, json extra) {
  json a = {{"componentType", component_type}, {"count", count}, {"type", type}};
  if (view) a["bufferView"] = *view;
  // Merged last, so a key in extra replaces the value set above, such as count, as well as adding
  // new ones.
  a.update(extra);
  return add("accessors", std::move(a));
}

std::uint64_t GltfFile::add(std::string_view array, json entry) {
  json& list = doc[std::string(array)];
  if (!list.is_array()) list = json::array();
  list.push_back(std::move(entry));
  return list.size() - 1;
}

std::uint64_t GltfFile::mesh_node(json primitive) {
  const std::uint64_t mesh = add("meshes", {{"primitives", json::array({std::move(primitive)})}});
  const std::uint64_t node = add("nodes", {{"mesh", mesh}});
  // Scenes the test put in doc beforehand are kept, and the node is then appended to the first of
  // them.
  if (!doc.contains("scenes")) doc["scenes"] = json::array({{{"nodes", json::array()}}});
  doc["scenes"][0]["nodes"].push_back(node);
  return node;
}

json GltfFile::with_buffer(std::optional<std::string> uri) const {
  json d = doc;
  // A buffers entry already in doc wins, even when it disagrees with bin.
  if (!bin.empty() && !d.contains("buffers")) {
    json buffer = {{"byteLength", bin.size()}};
    if (uri) buffer["uri"] = *uri;
    d["buffers"] = json::array({buffer});
  }
  return d;
}

Bytes GltfFile::glb() const {
  return glb_container(with_buffer(std::nullopt).dump(), bin.empty() ? std::nullopt : std::optional(bin));
}

Bytes GltfFile::text() const {
  return to_bytes(with_buffer("data:application/octet-stream;base64," + common::base64_encode(bin)).dump());
}

Bytes to_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

namespace {
void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
}  // namespace

Bytes glb_container(std::string_view json_text, const std::optional<Bytes>& bin) {
  std::string text(json_text);
  // Trailing spaces are legal JSON whitespace, so this padding leaves the document's meaning
  // intact; zero bytes would not.
  text.resize((text.size() + 3) & ~std::size_t{3}, ' ');
  Bytes payload;
  if (bin) {
    payload = *bin;
    payload.resize((payload.size() + 3) & ~std::size_t{3}, 0);
  }
  Bytes out;
  put_u32(out, 0x46546C67);
  put_u32(out, 2);
  // A text padded to 8 and a payload padded to 8 give 12 + 8 + 8 + 8 + 8 = 44; without bin the
  // total stops at 28.
  put_u32(out, static_cast<std::uint32_t>(12 + 8 + text.size() + (bin ? 8 + payload.size() : 0)));
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  put_u32(out, 0x4E4F534A);
  out.insert(out.end(), text.begin(), text.end());
  if (bin) {
    put_u32(out, static_cast<std::uint32_t>(bin->size()));
    put_u32(out, 0x004E4942);
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

// The returned function holds a pointer to this object, so the object must outlive it and stay
// where it is.
gltf_in::DependencyResolver Dependencies::resolver() {
  return [this](std::string_view reference) -> job::JobResult<std::optional<SharedBytes>> {
    lookups.emplace_back(reference);
    const auto it = files.find(std::string(reference));
    // A miss is a successful result holding no bytes, not a job error, and it has already been
    // logged.
    if (it == files.end()) return std::optional<SharedBytes>{};
    auto bytes = std::make_shared<ReservedBytes>(ReservedBytes::reserve(it->second.size()));
    if (!it->second.empty()) std::memcpy(bytes->data(), it->second.data(), it->second.size());
    return std::optional<SharedBytes>(std::move(bytes));
  };
}

DecodeResult<Scene> read(const Bytes& file, job::ConversionContext& ctx, const gltf_in::ReadOptions& options,
                         Dependencies* dependencies) {
  auto source = std::make_shared<ReservedBytes>(ReservedBytes::reserve(file.size()));
  if (!file.empty()) std::memcpy(source->data(), file.data(), file.size());
  // Declared at function scope so the resolver's pointer is still valid while read_gltf runs.
  Dependencies none;
  Dependencies& deps = dependencies ? *dependencies : none;
  return gltf_in::read_gltf(source, options, deps.resolver(), ctx);
}

DecodeResult<Scene> read(const GltfFile& file, job::ConversionContext& ctx,
                         const gltf_in::ReadOptions& options, Dependencies* dependencies) {
  return read(file.glb(), ctx, options, dependencies);
}

std::string outcome(const DecodeFailure& failure) {
  if (failure.kind == DecodeFailure::Kind::declined)
    return "declined " + std::string(job::name(failure.reason)) + ": " + failure.text;
  return failure.text;
}

std::vector<std::string> note_texts(const job::ConversionContext& ctx) {
  std::vector<std::string> out;
  for (const auto& n : ctx.notes)
    out.push_back(std::string(job::name(n.code)) + ": " + n.detail.value_or(""));
  return out;
}

}  // namespace rovuvirod::scene::test
