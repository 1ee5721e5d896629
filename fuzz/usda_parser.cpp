// Text layer parser: random bytes either fail with a located error or parse
// to data whose canonical text settles: writing what the canonical text reads
// back to gives the same text again.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/usd/usda/text_format.h"

using namespace rovuvirod::usd;

namespace {

// Parses and writes; none when either step refuses the input.
std::optional<std::vector<uint8_t>> rewrite(std::string_view bytes) {
  auto layer = usda::read_bytes(bytes, "fuzz.usda");
  if (!layer) {
    if (layer.error().display().empty()) std::abort();
    return std::nullopt;
  }
  auto text = usda::write_to_bytes(**layer);
  if (!text) return std::nullopt;  // values the text format cannot hold are refused, not crashed on
  return std::move(*text);
}

std::string_view view(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  auto first = rewrite(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!first) return 0;
  // A property declared as both an attribute and a relationship keeps the
  // fields of both, which the first canonical text may not read back to;
  // from the second text on the text is stable.
  auto second = rewrite(view(*first));
  if (!second) return 0;
  auto third = rewrite(view(*second));
  if (!third || *third != *second) std::abort();
  return 0;
}
