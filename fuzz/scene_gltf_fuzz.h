// Shared body of the glTF fuzz targets: the reader on the bytes as a GLB or
// glTF text, with one dependency file ("dep.bin", the input itself) so that
// external references are exercised too.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "gltf_in/gltf_in.h"
#include "scene_reader_fuzz.h"

namespace rovuvirod::scene::fuzz {

inline int read_gltf_bytes(const std::uint8_t* data, std::size_t size, job::Recipe recipe) {
  return read_and_check(
      data, size, [recipe](std::span<const std::uint8_t> bytes, job::ConversionContext& ctx) {
        auto source = std::make_shared<ReservedBytes>(ReservedBytes::reserve(bytes.size()));
        if (!bytes.empty()) std::memcpy(source->data(), bytes.data(), bytes.size());
        const SharedBytes shared = source;
        const gltf_in::DependencyResolver dependencies =
            [&shared](std::string_view reference) -> job::JobResult<std::optional<SharedBytes>> {
          if (reference == "dep.bin") return std::optional<SharedBytes>(shared);
          return std::optional<SharedBytes>();
        };
        return gltf_in::read_gltf(shared, {.recipe = recipe}, dependencies, ctx);
      });
}

}  // namespace rovuvirod::scene::fuzz
