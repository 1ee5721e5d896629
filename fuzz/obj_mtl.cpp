// The OBJ loader with its material library: the input is the OBJ text,
// then a line "#MTL", then the MTL text.
#include <string_view>

#include "fbx_fuzz.h"

using namespace rovuvirod::platform::fbx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t cut = all.find("\n#MTL\n");
  std::span<const uint8_t> obj(data, cut == std::string_view::npos ? size : cut + 1);
  LoadOptions o = fuzz::options(FileFormat::obj);
  if (cut != std::string_view::npos)
    o.obj_mtl_data = std::span<const uint8_t>(data + cut + 6, size - cut - 6);
  return fuzz::run(obj, o);
}
