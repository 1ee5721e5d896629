// The glTF reader on arbitrary bytes, seeded with GLB files; the last byte
// picks the recipe so the carried-report road is reached too.
#include "scene_gltf_fuzz.h"

using namespace rovuvirod::scene;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto recipe = size > 0 && (data[size - 1] & 1) ? job::Recipe::review : job::Recipe::render;
  return fuzz::read_gltf_bytes(data, size, recipe);
}
