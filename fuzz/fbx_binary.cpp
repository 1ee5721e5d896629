// The FBX loader on binary records: inputs without the binary header get
// one (32-bit records when the first byte is even, 64-bit when odd), so
// mutations reach the record parser.
#include <cstring>

#include "fbx_fuzz.h"

using namespace rovuvirod::platform::fbx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kHead[] = "Kaydara FBX Binary  \x00\x1a\x00\x48\x1c\x00\x00";  // version 7240
  if (size >= 23 && std::memcmp(data, kHead, 23) == 0)
    return fuzz::run({data, size}, fuzz::options(FileFormat::fbx));
  std::vector<uint8_t> bytes(kHead, kHead + 27);
  if (size > 0 && (data[0] & 1) != 0) {
    const uint32_t wide = 7500;
    std::memcpy(&bytes[23], &wide, 4);
  }
  bytes.insert(bytes.end(), data, data + size);
  return fuzz::run(bytes, fuzz::options(FileFormat::fbx));
}
