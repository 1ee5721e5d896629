// A small glTF writer for the reader's tests: a JSON document edited in
// place and a binary chunk that typed data is appended to, framed as a GLB
// or written as glTF text with the chunk as a data URI. Nothing is checked:
// the tests write malformed files on purpose.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gltf_in/gltf_in.h"
#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::test {

inline constexpr std::uint32_t kByte = 5120, kUnsignedByte = 5121, kShort = 5122, kUnsignedShort = 5123,
                               kUnsignedInt = 5125, kFloat = 5126;

struct GltfFile {
  nlohmann::json doc = {{"asset", {{"version", "2.0"}}}};
  Bytes bin;

  // Appends bytes to the chunk (on a 4-byte boundary) and a view of them on
  // buffer 0; the view's index.
  std::uint64_t view(const Bytes& bytes, std::optional<std::uint64_t> stride = std::nullopt);
  template <class T>
  std::uint64_t view_of(const std::vector<T>& values, std::optional<std::uint64_t> stride = std::nullopt) {
    Bytes bytes(values.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return view(bytes, stride);
  }
  // An accessor; `extra` members are merged into it.
  std::uint64_t accessor(std::optional<std::uint64_t> view, std::uint32_t component_type, std::uint64_t count,
                         std::string_view type, nlohmann::json extra = nlohmann::json::object());
  // A view of the values and a tightly packed accessor over it.
  template <class T>
  std::uint64_t data(const std::vector<T>& values, std::uint32_t component_type, std::string_view type,
                     std::uint32_t width, nlohmann::json extra = nlohmann::json::object()) {
    return accessor(view_of(values), component_type, values.size() / width, type, std::move(extra));
  }
  std::uint64_t floats(const std::vector<float>& values, std::string_view type, std::uint32_t width) {
    return data(values, kFloat, type, width);
  }
  // Appends to a top-level array; the entry's index.
  std::uint64_t add(std::string_view array, nlohmann::json entry);
  // One node (scene 0's root) placing one mesh of one primitive.
  std::uint64_t mesh_node(nlohmann::json primitive);

  // The GLB: JSON chunk and, when the chunk is not empty, the BIN chunk as
  // buffer 0 without uri.
  Bytes glb() const;
  // glTF text with buffer 0 as a base64 data URI.
  Bytes text() const;

 private:
  nlohmann::json with_buffer(std::optional<std::string> uri) const;
};

// Frames a JSON text and an optional BIN payload as a GLB.
Bytes glb_container(std::string_view json, const std::optional<Bytes>& bin);
Bytes to_bytes(std::string_view text);

// A job's dependency files by reference, with every lookup logged.
struct Dependencies {
  std::map<std::string, Bytes> files;
  std::vector<std::string> lookups;
  gltf_in::DependencyResolver resolver();
};

// read_gltf on the bytes, with these dependencies.
DecodeResult<Scene> read(const Bytes& file, job::ConversionContext& ctx,
                         const gltf_in::ReadOptions& options = {}, Dependencies* dependencies = nullptr);
DecodeResult<Scene> read(const GltfFile& file, job::ConversionContext& ctx,
                         const gltf_in::ReadOptions& options = {}, Dependencies* dependencies = nullptr);

// The failure's detail, or "ok"; declined ones as "declined <reason>: <detail>".
std::string outcome(const DecodeFailure& failure);
template <class T>
std::string outcome(const DecodeResult<T>& result) {
  return result ? "ok" : outcome(result.error());
}

// "<code>: <detail>" of each note, in order.
std::vector<std::string> note_texts(const job::ConversionContext& ctx);

}  // namespace rovuvirod::scene::test
