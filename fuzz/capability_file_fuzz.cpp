// Reads random bytes as a capability file and resolves what parses.
#include <cstdint>
#include <span>
#include <string_view>

#include "authority.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovuvirod::desktop;
  static const ManifestMap manifests = builtin_manifests();
  auto cap = parse_capability_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (cap) (void)resolve_authority(manifests, std::span(&*cap, 1), {});
  return 0;
}
