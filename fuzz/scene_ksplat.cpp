// The ksplat reader on arbitrary bytes.
#include "scene_reader_fuzz.h"
#include "splat_in/splat_in.h"

using namespace rovuvirod::scene;

// An input the reader refuses ends with 0; a scene it returns must validate and have finite,
// in-range splats.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::read_and_check(data, size, [](auto b, job::ConversionContext& ctx) {
    return splat_in::read_splat_family(b, job::Family::ksplat, ctx);
  });
}
