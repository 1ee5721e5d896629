// Text layer parser: random bytes either fail with a located error or parse
// to data whose canonical text parses again and writes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rovuvirod/usd/usda/text_format.h"

using namespace rovuvirod::usd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto layer = usda::read_bytes(bytes, "fuzz.usda");
  if (!layer) {
    if (layer.error().display().empty()) std::abort();
    return 0;
  }
  auto text = usda::write_to_bytes(**layer);
  if (!text) return 0;  // values the text format cannot hold are refused, not crashed on
  std::string_view written(reinterpret_cast<const char*>(text->data()), text->size());
  auto again = usda::read_bytes(written, "rewritten.usda");
  if (!again) std::abort();
  auto text2 = usda::write_to_bytes(**again);
  if (!text2 || *text2 != *text) std::abort();
  return 0;
}
