// Package archives from hostile bytes: the zip directory, entry names, the
// root layer and every entry's bytes.
#include <cstdint>
#include <vector>

#include "rovuvirod/usd/ar/package.h"
#include "rovuvirod/usd/usdc/crate.h"

using namespace rovuvirod::usd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
