// Text helpers of the USD library: UTF-8 decoding as the small languages
// read it (on common/utf8), the Unicode character classes they use, identifier tests, the natural text orders
// and the quoted form of texts in debug output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rovuvirod::usd::tf {

// What decode_utf8 yields for a byte that starts no valid UTF-8 sequence; no
// character class accepts it.
inline constexpr char32_t kBadChar = 0xFFFFFFFF;

// Decodes the character at pos and advances pos past it (one byte for an
// invalid sequence, which decodes to kBadChar). pos must be < text.size().
char32_t decode_utf8(std::string_view text, size_t& pos) noexcept;
// Number of characters of a text (invalid bytes count one each).
size_t char_count(std::string_view text) noexcept;

// Unicode properties (any current character database).
bool is_alphabetic(char32_t c) noexcept;       // Alphabetic
bool is_white_space(char32_t c) noexcept;      // White_Space
bool is_numeric(char32_t c) noexcept;          // general category Nd, Nl or No
bool is_printable(char32_t c) noexcept;        // not a control, format, separator, private or unassigned
bool is_grapheme_extend(char32_t c) noexcept;  // combining characters

// ASCII letter, "_" or a character at or above U+00A0 that is not white space.
bool is_identifier_start(char32_t c) noexcept;
// The non-empty text starts an identifier and continues with those or digits.
bool is_valid_identifier(std::string_view text) noexcept;
// Non-empty; every character an ASCII letter or digit, "_", ":" or a
// character at or above U+00A0 that is not white space.
bool is_identifier_chars(std::string_view text) noexcept;
// is_identifier_chars of the text after the last '.'; false without one.
bool identifier_chars_after_dot(std::string_view text) noexcept;
// A non-empty text's length and its first, middle and last bytes in one
// word: what a table of a few known short names homes a name by.
constexpr std::uint32_t short_text_key(std::string_view text) noexcept {
  const std::size_t n = text.size();
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[0])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[n / 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[n - 1])) << 16 |
         static_cast<std::uint32_t>(n) << 24;
}
// Whether a namespaced name (parts joined by ":") has a part that is no
// valid identifier; empty parts are invalid.
bool namespace_has_invalid_part(std::string_view name) noexcept;

// Natural orders: letters without regard to case, digit runs by value.
// dictionary_less_than works on octets, dictionary_compare on characters.
bool dictionary_less_than(std::string_view left, std::string_view right) noexcept;
int dictionary_compare(std::string_view left, std::string_view right) noexcept;  // <0, 0, >0

// Appends a text in the quoted debug form: double quotes; backslash escapes
// for the double quote, the backslash, tab, carriage return, line feed and
// NUL; \u{hex} for characters that are not printable and for combining ones.
void write_debug_quoted(std::string& out, std::string_view text);

}  // namespace rovuvirod::usd::tf
