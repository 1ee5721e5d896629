// The USD import of a stage whose root layer is the input: the first byte
// picks the source name (text, binary, package or no extension), the rest
// is the layer. The job lists no dependencies, so every other file is
// refused by the resolver. An import ends in a scene that validates or a
// failure; it never crashes or hangs. A scene it makes goes on through the
// phases, and every GLB written keeps the glTF rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "scene_reader_fuzz.h"
#include "usd_in/reader.h"

using namespace rovuvirod::scene;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr const char* kNames[] = {"scene.usda", "scene.usdc", "scene.usdz", "scene"};
  const char* name = kNames[data[0] % 4];
  ReservedBytes bytes = ReservedBytes::reserve(size - 1);
  if (size > 1) std::memcpy(bytes.data(), data + 1, size - 1);
  job::ConversionContext context;
  auto result = usd_in::import_with_slots({}, name, std::make_shared<const ReservedBytes>(std::move(bytes)),
                                          {}, std::nullopt, {2000}, context);
  if (!result) return 0;
  if (!validate(*result)) std::abort();
  fuzz::convert_and_check(*result, context);
  return 0;
}
