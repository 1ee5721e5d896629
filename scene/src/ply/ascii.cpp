// ASCII tokens and decimal numbers, as the PLY and ASCII STL texts write them.
#include <charconv>
#include <cstdlib>
#include <string>

#include "ply/ply.h"

namespace rovuvirod::scene::ply {
namespace {

// Plain range checks keep the result independent of the locale and of whether char is signed.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Vertical tab, 11, is absent, so it does not separate tokens but stays inside one.
bool is_ascii_space(std::uint8_t b) {
  return b == 9 || b == 10 || b == 12 || b == 13 || b == 32;
}

// The cursor stops on the separator after the token, which the next call skips. The token is a
// view into the cursor's bytes, not a copy, so it lives only as long as they do. With nothing but
// whitespace left, the cursor ends at the size and the result is empty.
std::optional<std::string_view> next_ascii_token(AsciiCursor& c) {
  const std::size_t end = c.bytes.size();
  while (c.position < end && is_ascii_space(c.bytes[c.position])) ++c.position;
  if (c.position == end) return std::nullopt;
  const std::size_t start = c.position;
  while (c.position < end && !is_ascii_space(c.bytes[c.position])) ++c.position;
  return std::string_view(reinterpret_cast<const char*>(c.bytes.data()) + start, c.position - start);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The syntax is walked by hand first, so what is accepted does not depend on the extra forms
// from_chars knows, such as a nan with a payload in brackets. The whole token must be the number:
// `-.5e3` passes, `1.5x` and `1e` do not.
std::optional<double> parse_decimal(std::string_view token) {
  std::string_view body = token;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  if (!is_digit(body[0]) && body[0] != '.') {
    if (!equals_ignoring_case(body, "inf") && !equals_ignoring_case(body, "infinity") &&
        !equals_ignoring_case(body, "nan"))
      return std::nullopt;
  } else {
    std::size_t i = 0;
    // Digits on both sides of the point share one count, so `5.` and `.5` pass and a lone `.`
    // fails.
    std::size_t digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      const std::size_t exponent_start = i;
      while (i < body.size() && is_digit(body[i])) ++i;
      if (i == exponent_start) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
  }
  // from_chars takes no leading '+'; the syntax is already checked.
  std::string_view text = token[0] == '+' ? token.substr(1) : token;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars leaves value untouched here, so returning it would turn `1e999` into 0.
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: strtod gives +-inf or +-0.
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace rovuvirod::scene::ply
