// Reading back what the GLB writer produced, for its tests.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "glb_out/glb_out.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::test {

struct ParsedGlb {
  std::string json_text;  // the JSON chunk, padding included
  nlohmann::json document;
  Bytes bin;
};

// Splits a GLB into its chunks, checking every field of the container with
// GoogleTest assertions (magic, version, lengths, chunk types, padding).
ParsedGlb parse_glb(const Bytes& glb);

// write_glb that must succeed, parsed.
ParsedGlb write_and_parse(const Scene& scene, job::Recipe recipe, const nlohmann::json& carried = nullptr);

// The bytes a view stands for: a plain view's slice of the binary chunk, or a
// compressed view run back through the codec (filters are not undone).
Bytes decoded_view(const ParsedGlb& glb, Index view);

// The validator knows no Gaussian-splatting attribute names; that one error
// is allowed for exactly those names.
inline bool is_splat_attribute_error(const nlohmann::json& error) {
  const std::string pointer = error.value("pointer", "");
  return error.value("code", "") == "MESH_PRIMITIVE_INVALID_ATTRIBUTE" &&
         pointer.find("/attributes/KHR_gaussian_splatting:") != std::string::npos;
}

}  // namespace rovuvirod::scene::test
