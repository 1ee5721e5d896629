// The ply reader on arbitrary bytes.
#include "scene_reader_fuzz.h"
#include "stl_ply_in/stl_ply_in.h"

using namespace rovuvirod::scene;

// A refused input returns 0; a scene that reads must validate, then goes through each recipe's
// phases.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::read_and_check(
      data, size, [](auto b, job::ConversionContext& ctx) { return stl_ply_in::read_ply(b, ctx); });
}
