// Parses random bytes as a URL; a parsed URL must serialise to a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rovuvirod/common/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = rovuvirod::common::parse_url(input);
  if (!url) return 0;
  const std::string href = url->href();
  auto again = rovuvirod::common::parse_url(href);
  if (!again || again->href() != href) std::abort();
  return 0;
}
