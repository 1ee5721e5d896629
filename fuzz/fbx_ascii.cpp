// The FBX loader on ASCII FBX text.
#include <cstring>

#include "fbx_fuzz.h"

using namespace rovuvirod::platform::fbx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 18 && std::memcmp(data, "Kaydara FBX Binary", 18) == 0) return 0;  // the binary target's
  return fuzz::run({data, size}, fuzz::options(FileFormat::fbx));
}
