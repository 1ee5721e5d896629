// Reads random bytes as an access token, and as the JSON of its claims.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rovuvirod/common/encoding.h"
#include "session/claims.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovuvirod;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)desktop::auth::decode_access_token_claims(text);
  const std::string token = "h." + common::base64url_encode(std::span<const uint8_t>(data, size)) + ".s";
  if (auto claims = desktop::auth::decode_access_token_claims(token)) {
    // The signature piece never matters.
    auto again = desktop::auth::decode_access_token_claims(token.substr(0, token.size() - 2));
    if (!again || again->exp != claims->exp || again->sid != claims->sid) std::abort();
  }
  return 0;
}
