// UUIDs of version 4 (RFC 9562): 122 random bits from the kernel's CSPRNG.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"

namespace rovuvirod::common {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // A fresh random UUID (getrandom); an unusable random source ends the process.
  static Uuid random_v4();

  // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case.
  std::string to_string() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// Reads the 36-character hyphenated form, hex digits in either case; any
// version. Other forms (braces, no hyphens, URN prefix) are refused.
Result<Uuid> parse_uuid(std::string_view text);

}  // namespace rovuvirod::common
