/*
 * Builds case-insensitive keys for names and checks new names, walking the UTF-8 text from front
 * to back in both.
 */
#include "names.h"

#include <unicode/uchar.h>

#include "rovuvirod/common/utf8.h"

namespace rovuvirod::platform::cloudfiles {

std::string name_key(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      // ASCII skips the decoder: 'a' (97) becomes 'A' (65).
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      ++i;
      continue;
    }
    const auto decoded = common::decode_utf8(name.substr(i));
    if (decoded.length == 0) {
      // A byte that does not decode is copied alone, so the loop still advances.
      out += name[i++];
      continue;
    }
    common::append_utf8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(decoded.code_point))));
    i += decoded.length;
  }
  return out;
}

HResult check_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return kErrorInvalidName;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return kErrorInvalidName;
  size_t units = 0;
  size_t i = 0;
  while (i < name.size()) {
    size_t n = common::utf8_sequence_length(name.substr(i));
    if (n == 0) n = 1;
    // Four-byte sequences need a surrogate pair: 127 of them and one letter give 255 units and
    // pass, 128 give 256 and fail.
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units > 255 ? kErrorFilenameTooLong : kOk;
}

}  // namespace rovuvirod::platform::cloudfiles
