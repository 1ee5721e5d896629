#include "rovuvirod/usd/tf/hash.h"

namespace rovuvirod::usd::tf {

uint64_t hash_text(std::string_view text) {
  Hasher h;
  h.update(text.data(), text.size());
  const uint8_t end = 0xFF;
  h.update(&end, 1);
  return h.finish();
}

}  // namespace rovuvirod::usd::tf
