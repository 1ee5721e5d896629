// Small helpers shared by the parsers of this library for their messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "rovuvirod/common/json_writer.h"
#include "rovuvirod/common/utf8.h"

namespace rovuvirod::common::detail {

constexpr size_t kQuotedMax = 64;  // longest piece of outside text quoted in a message

// A byte of outside input for a message: 'x' when printable ASCII, else "byte 0xNN".
inline std::string describe_byte(unsigned char byte) {
  if (byte > 0x20 && byte < 0x7F) return std::string("'") + static_cast<char>(byte) + "'";
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 15];
}

// Outside text quoted in a message: JSON-escaped, and cut (at a UTF-8 boundary) when long.
inline std::string quoted(std::string_view text) {
  bool cut = text.size() > kQuotedMax;
  text = utf8_prefix(text, kQuotedMax);
  std::string out;
  append_json_string(out, text);
  if (cut) out.insert(out.size() - 1, "...");
  return out;
}

}  // namespace rovuvirod::common::detail
