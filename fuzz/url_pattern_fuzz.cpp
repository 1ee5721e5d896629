// Compiles random bytes as a URL pattern (first line) and tests it against
// the rest as a URL. A pattern rebuilt from its component texts answers the
// same, and the wildcard matcher agrees with fnmatch(3) wherever both read
// the pattern alike.
#include <fnmatch.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rovuvirod/common/url_pattern.h"

using namespace rovuvirod::common;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// fnmatch also knows "[:class:]", "[=equiv=]" and "[.collating.]" inside a
// bracket, glibc's inverts a class with "^" as with "!" (to the matcher a
// "^" is a byte like any other), and C strings end at the first zero byte.
bool fnmatch_reads_alike(std::string_view pattern, std::string_view text) {
  if (pattern.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
  for (std::string_view open : {"[:", "[=", "[.", "[^"})
    if (pattern.find(open) != std::string_view::npos) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  std::string_view pattern = input.substr(0, nl);
  std::string_view url = nl == std::string_view::npos ? "https://h/" : input.substr(nl + 1);
  if (auto p = UrlPattern::parse(pattern)) {
    const bool hit = p->test(url);
    UrlPatternInit init;
    for (std::size_t i = 0; i < kUrlComponentCount; ++i)
      init.components[i] = p->component_text(UrlComponent(i));
    auto again = UrlPattern::compile(init);
    check(again && again->test(url) == hit);
  }
  if (auto w = WildcardPattern::compile(pattern)) {
    const bool hit = w->matches(url);
    if (fnmatch_reads_alike(pattern, url)) {
      const std::string pat(pattern), text(url);
      check(hit == (::fnmatch(pat.c_str(), text.c_str(), FNM_NOESCAPE) == 0));
    }
  }
  return 0;
}
