#include "names.h"

#include <unicode/uchar.h>

#include "rovuvirod/common/utf8.h"

namespace rovuvirod::platform::cloudfiles {

namespace {

char32_t decode(std::string_view s, size_t n) {
  auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

}  // namespace

std::string name_key(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      ++i;
      continue;
    }
    size_t n = common::utf8_sequence_length(name.substr(i));
    if (n == 0) {
      out += name[i++];
      continue;
    }
    common::append_utf8(out,
                        static_cast<char32_t>(u_toupper(static_cast<UChar32>(decode(name.substr(i), n)))));
    i += n;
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
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units > 255 ? kErrorFilenameTooLong : kOk;
}

}  // namespace rovuvirod::platform::cloudfiles
