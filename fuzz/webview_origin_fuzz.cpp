// Reads random bytes as a "--webview-origin" value: a value the desktop
// accepts is accepted again in its normalised form, with the same origin.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/webview_origin.h"
#include "rovuvirod/common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovuvirod::desktop;
  static const lib::OriginRules rules{"app.rovuvirod.example", "rovuvirod-app"};
  const std::string value =
      rovuvirod::common::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)lib::not_allowed_message(value, rules);
  auto origin = lib::accept_webview_origin(value, rules, {});
  if (!origin) return 0;
  auto again = lib::accept_webview_origin(origin->start_url.href(), rules, {});
  if (!again || again->start_url.href() != origin->start_url.href() ||
      again->extra_origin != origin->extra_origin)
    std::abort();
  return 0;
}
