#include "rovuvirod/platform/protect.h"

#include <string_view>

#include "protect_key.h"
#include "rovuvirod/crypto/aead.h"

namespace rovuvirod::platform::protect {
namespace {

constexpr uint8_t kVersion = 1;

std::vector<uint8_t> associated_data(const Scope& scope) {
  std::string ad("rovuvirod-protect/1");
  ad.push_back('\0');
  ad += scope.user;
  ad.push_back('\0');
  ad += scope.machine;
  return {ad.begin(), ad.end()};
}

}  // namespace

common::Result<std::vector<uint8_t>> protect(const Scope& scope, std::span<const uint8_t> plain) {
  crypto::aead::Key key = ROVU_TRY(load_or_create_key(scope.key_file));
  std::vector<uint8_t> box = crypto::aead::seal(key, plain, associated_data(scope));
  std::vector<uint8_t> blob;
  blob.reserve(1 + box.size());
  blob.push_back(kVersion);
  blob.insert(blob.end(), box.begin(), box.end());
  return blob;
}

common::Result<crypto::SecretBytes> unprotect(const Scope& scope, std::span<const uint8_t> blob) {
  if (blob.empty() || blob[0] != kVersion)
    return common::fail(common::ErrorKind::corrupt, "protected data of an unknown version");
  crypto::aead::Key key = ROVU_TRY(load_key(scope.key_file));
  auto plain = crypto::aead::open(key, blob.subspan(1), associated_data(scope));
  if (!plain)
    return common::fail(common::ErrorKind::corrupt,
                        "protected data does not open: damaged, or made for another user or machine");
  return std::move(*plain);
}

}  // namespace rovuvirod::platform::protect
