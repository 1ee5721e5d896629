// Package archives from hostile bytes: the package's root layer, then the zip
// directory, entry names and every entry's bytes. A root layer that reads is
// written as a package again, which reads back with the same specs and
// writes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rovuvirod/usd/ar/package.h"
#include "rovuvirod/usd/usdc/crate.h"
#include "rovuvirod/usd/usdz/package_format.h"

using namespace rovuvirod::usd;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<uint8_t> copy(const ar::AssetBytes& bytes) {
  auto v = bytes.view();
  return {v.begin(), v.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto layer = usdz::read_bytes(ar::AssetBytes(std::vector<uint8_t>(data, data + size)))) {
    if (auto written = usdz::write_to_bytes(**layer)) {
      const std::vector<uint8_t> first = copy(*written);
      auto again = usdz::read_bytes(std::move(*written));
      check(again && (*again)->spec_paths() == (*layer)->spec_paths());
      auto rewritten = usdz::write_to_bytes(**again);
      check(rewritten && copy(*rewritten) == first);
    }
  }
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
