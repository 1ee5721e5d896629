// Compiles random bytes as a URL pattern (first line) and tests it against
// the rest as a URL.
#include <cstdint>
#include <string_view>

#include "rovuvirod/common/url_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  std::string_view pattern = input.substr(0, nl);
  std::string_view url = nl == std::string_view::npos ? "https://h/" : input.substr(nl + 1);
  if (auto p = rovuvirod::common::UrlPattern::parse(pattern)) (void)p->test(url);
  if (auto w = rovuvirod::common::WildcardPattern::compile(pattern)) (void)w->matches(url);
  return 0;
}
