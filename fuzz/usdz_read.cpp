// Package archives from hostile bytes: the package's root layer, then the zip
// directory, entry names and every entry's bytes.
#include <cstdint>
#include <vector>

#include "rovuvirod/usd/ar/package.h"
#include "rovuvirod/usd/usdc/crate.h"
#include "rovuvirod/usd/usdz/package_format.h"

using namespace rovuvirod::usd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)usdz::read_bytes(ar::AssetBytes(std::vector<uint8_t>(data, data + size)));
  auto archive = ar::open_package_archive(ar::AssetBytes(std::vector<uint8_t>(data, data + size)));
  if (!archive) return 0;
  auto names = ar::package_entry_names(**archive);
  (void)ar::find_package_root_layer(**archive);
  if (!names) return 0;
  for (const auto& name : *names) {
    auto entry = ar::read_package_entry(**archive, name);
    if (entry && usdc::can_read(entry->view())) (void)usdc::read_crate(std::move(*entry));
  }
  return 0;
}
