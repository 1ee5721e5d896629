// Small helpers shared by the parsers of this library for their messages.
#pragma once

#include <string>

namespace rovuvirod::common::detail {

// A byte of outside input for a message: 'x' when printable ASCII, else "byte 0xNN".
inline std::string describe_byte(unsigned char byte) {
  if (byte > 0x20 && byte < 0x7F) return std::string("'") + static_cast<char>(byte) + "'";
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 15];
}

}  // namespace rovuvirod::common::detail
