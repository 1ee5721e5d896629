// Serves random request URLs from the embedded front end: every answer is a
// complete response, 200 or 500.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "asset_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovuvirod::desktop;
  static const AssetTable table = embedded_assets();
  static const ServeOptions options = [] {
    ServeOptions o;
    o.content_policy = "style-src 'self'";
    o.nonce = [] { return uint64_t(7); };
    return o;
  }();
  rovuvirod::platform::shell::SchemeRequest request;
  request.url =
      std::string(kAppScheme) + "://localhost" + std::string(reinterpret_cast<const char*>(data), size);
  auto response = serve_app_request(table, options, request, "https://rovuvirod-app.localhost");
  if (response.status != 200 && response.status != 500) std::abort();
  return 0;
}
