#include "text.h"

#include <algorithm>

namespace rovuvirod::desktop {

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (in(c, 0xC2, 0xDF))
      len = 2;
    else if (in(c, 0xE0, 0xEF))
      len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (in(c, 0xF0, 0xF4))
      len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    std::size_t n = len > 0 && i + 1 < bytes.size() && in(bytes[i + 1], lo, hi) ? 2 : 0;
    while (n >= 2 && n < len && i + n < bytes.size() && in(bytes[i + n], 0x80, 0xBF)) ++n;
    if (len > 0 && n == len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      i += std::max<std::size_t>(n, 1);
    }
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  append_utf8_lossy(out, bytes);
  return out;
}

}  // namespace rovuvirod::desktop
