/*
 * Generates, prints and parses 16-byte UUIDs in the 36-character hyphenated form. to_string writes
 * lower case, while parse_uuid accepts either case and checks only the layout and digits, not the
 * version or variant bits.
 */
#include "rovuvirod/common/uuid.h"

#include <sys/random.h>

#include <cerrno>

#include "describe.h"

namespace rovuvirod::common {
namespace {

constexpr bool is_hyphen_position(size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::random_v4() {
  Uuid id;
  size_t filled = 0;
  while (filled < id.bytes.size()) {
    ssize_t n = ::getrandom(id.bytes.data() + filled, id.bytes.size() - filled, 0);
    // A signal may interrupt the call before any byte arrives; a short read is handled by asking
    // again for the remainder.
    if (n < 0 && errno == EINTR) continue;
    ROVU_CHECK(n > 0, "getrandom failed");
    filled += static_cast<size_t>(n);
  }
  // Must follow the fill, which would overwrite these bits. The masks keep the other random bits:
  // 0xAB in byte 6 becomes 0x4B.
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // variant 10
  return id;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Byte indexes, not text offsets: two digits per byte plus earlier hyphens put these at
    // offsets 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

Result<Uuid> parse_uuid(std::string_view text) {
  auto refuse = [&](std::string reason) {
    return fail(ErrorKind::invalid_argument, "invalid UUID " + detail::quoted(text) + ": " + reason);
  };
  if (text.size() != 36) return refuse("not 36 characters");
  Uuid id;
  size_t byte = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return refuse("expected '-' at offset " + std::to_string(i));
      continue;
    }
    int hi = hex_value(text[i]);
    // i + 1 stays in range and never lands on a hyphen position, because the groups of 8, 4, 4, 4
    // and 12 digits are all even.
    int lo = hex_value(text[i + 1]);
    if (hi < 0) return refuse("invalid hex digit at offset " + std::to_string(i));
    if (lo < 0) return refuse("invalid hex digit at offset " + std::to_string(i + 1));
    id.bytes[byte++] = static_cast<uint8_t>(hi << 4 | lo);
    ++i;
  }
  return id;
}

}  // namespace rovuvirod::common
