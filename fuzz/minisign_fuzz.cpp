// Random key and signature files (split where the first byte says): parsing
// and verification never crash, and random bytes never verify.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/minisign.h"

namespace ms = rovuvirod::desktop::updater::minisign;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = std::min<std::size_t>(data[0] * 2, all.size());
  auto key = ms::parse_public_key(all.substr(0, cut));
  if (!key) return 0;
  const uint8_t payload[] = {1, 2, 3};
  if (ms::verify(*key, all.substr(cut), payload)) std::abort();
  return 0;
}
