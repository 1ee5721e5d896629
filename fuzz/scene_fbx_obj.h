// Shared body of the FBX and OBJ reader fuzz targets: the whole reader
// (load, conversion, orientation, validation) under the memory ceiling, with
// a few dependency files in memory so that material libraries and texture
// look-ups run too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fbx_in/fbx_in.h"
#include "scene_reader_fuzz.h"

namespace rovuvirod::scene::fuzz {

class FuzzFiles final : public fbx_in::DependencySource {
 public:
  struct File {
    std::string reference;
    job::DependencyRole role;
    std::span<const std::uint8_t> bytes;
  };
  explicit FuzzFiles(std::vector<File> files) : files_(std::move(files)) {
    std::sort(files_.begin(), files_.end(),
              [](const File& a, const File& b) { return a.reference < b.reference; });
  }
  DecodeResult<std::optional<SharedBytes>> resolve(std::string_view reference) override {
    for (const File& f : files_)
      if (f.reference == reference) {
        ReservedBytes block = ReservedBytes::reserve(f.bytes.size());
        if (!block.ok()) return std::unexpected(DecodeFailure::corrupt("dependency: out of memory"));
        if (!f.bytes.empty()) std::memcpy(block.data(), f.bytes.data(), f.bytes.size());
        return std::optional<SharedBytes>(std::make_shared<const ReservedBytes>(std::move(block)));
      }
    return std::optional<SharedBytes>{};
  }
  std::vector<fbx_in::DependencyEntry> list() const override {
    std::vector<fbx_in::DependencyEntry> out;
    for (const File& f : files_) out.push_back({f.reference, f.role});
    return out;
  }

 private:
  std::vector<File> files_;
};

// The input is the source, optionally followed by a line "#MTL" and the
// material library; the library's bytes also stand for a texture file.
inline int read_fbx_or_obj(const std::uint8_t* data, std::size_t size, job::Family family) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = all.find("\n#MTL\n");
  std::span<const std::uint8_t> source(data, cut == std::string_view::npos ? size : cut + 1);
  std::span<const std::uint8_t> extra;
  if (cut != std::string_view::npos) extra = std::span<const std::uint8_t>(data + cut + 6, size - cut - 6);
  return read_and_check(source.data(), source.size(), [&](auto bytes, job::ConversionContext& ctx) {
    FuzzFiles files({{"scene.mtl", job::DependencyRole::material_library, extra},
                     {"textures/wood.png", job::DependencyRole::texture, extra},
                     {"body.1001.png", job::DependencyRole::texture, extra}});
    return fbx_in::read(bytes, family, files, ctx);
  });
}

}  // namespace rovuvirod::scene::fuzz
