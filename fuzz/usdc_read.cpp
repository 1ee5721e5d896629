// Binary layers from hostile bytes: read, ask every spec for every field and
// its type, write what was read and read the written file again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rovuvirod/usd/usdc/crate.h"

using namespace rovuvirod::usd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto crate = usdc::read_crate(ar::AssetBytes(std::vector<uint8_t>(data, data + size)));
  if (!crate) return 0;
  const usdc::CrateData& layer = **crate;
  for (const auto& path : layer.spec_paths()) {
    for (const auto& name : layer.list_fields(path).value_or(std::vector<std::string>{})) {
      (void)layer.get_field(path, name);
      (void)layer.field_value_type(path, name);
    }
  }
  auto written = usdc::write_to_buffer(layer);
  if (!written) return 0;
  auto again = usdc::read_crate(written->bytes);
  // What we write from a layer we read must read back with the same specs.
  if (!again || (*again)->spec_paths() != written->data->spec_paths()) std::abort();
  return 0;
}
