// The FBX reader, loader and conversion together, on arbitrary bytes.
#include "scene_fbx_obj.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return rovuvirod::scene::fuzz::read_fbx_or_obj(data, size, rovuvirod::scene::job::Family::fbx);
}
