// The glTF reader on glTF text with data URIs (seeds and dictionary hold
// JSON), under the render recipe.
#include "scene_gltf_fuzz.h"

using namespace rovuvirod::scene;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::read_gltf_bytes(data, size, job::Recipe::render);
}
