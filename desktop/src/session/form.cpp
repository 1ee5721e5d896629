/*
 * Writes and reads form-encoded query text. append_pair builds a query piece by piece through
 * form_encode, and form_pairs splits one and decodes both sides of each pair.
 */
#include "session/form.h"

#include <fmt/format.h>

#include "rovuvirod/common/encoding.h"

namespace rovuvirod::desktop::auth {
namespace {

std::string decode(std::string_view piece) {
  std::string plus(piece);
  // Must precede percent-decoding: "%2B" then yields a real plus, which a later replacement would
  // turn into a space.
  for (char& c : plus)
    if (c == '+') c = ' ';
  auto decoded = common::percent_decode(plus);
  return decoded ? std::move(*decoded) : plus;
}

}  // namespace

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so a byte above 0x7F formats as two digits, 0xC3 as "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_')
      out += ch;
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    // Split before decoding, so an escaped "%26" stays inside its value.
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      // Only the first "=" divides: "a=b=c" gives {a, "b=c"}, and "a" alone gives {a, ""}.
      const auto eq = piece.find('=');
      pairs.emplace_back(decode(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

void append_pair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += '&';
  out += form_encode(key);
  out += '=';
  out += form_encode(value);
}

}  // namespace rovuvirod::desktop::auth
