// The 64-bit hashes of the USD library: SipHash-1-3 with zero keys, over path
// texts and list-op items.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "rovuvirod/crypto/siphash.h"

namespace rovuvirod::usd::tf {

using Hasher = crypto::SipHasher64;  // zero keys, 1-3 rounds by default

// The hash of a text as keyed maps hash a string: its bytes, then 0xFF.
uint64_t hash_text(std::string_view text);

// hash_text of the pieces joined, without joining them.
uint64_t hash_pieces(std::initializer_list<std::string_view> pieces);

}  // namespace rovuvirod::usd::tf
