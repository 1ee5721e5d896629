// UTF-8 (RFC 3629) helpers for text from outside: validation without
// overlong forms, surrogates or code points past U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rovuvirod::common {

// Length of the well-formed UTF-8 character at the start of `text`, or 0 when
// there is none (bad lead byte, overlong form, surrogate, past U+10FFFF, cut).
size_t utf8_sequence_length(std::string_view text);

// The character at the start of `text` and its length in bytes; length 0 when
// no well-formed character starts there (as utf8_sequence_length).
struct Utf8Char {
  char32_t code_point = 0;
  size_t length = 0;
};
Utf8Char decode_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);
// The length of the longest prefix that is well-formed UTF-8.
size_t valid_utf8_prefix(std::string_view text);

// The length of the maximal ill-formed part that starts `text` (at least 1
// unless it is empty; meant where no well-formed character starts): a bad lead byte stands alone,
// a sequence cut short takes the continuation bytes that could still have
// completed it.
size_t utf8_ill_formed_length(std::string_view text);

// Appends the bytes as UTF-8 with one U+FFFD for each maximal ill-formed
// part (a bad lead byte stands alone; a sequence cut short takes the
// continuation bytes that could still have completed it).
void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string lossy_utf8(std::string_view bytes);

// Appends a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The longest prefix of at most `max_bytes` bytes that does not end inside a
// character (it steps back over continuation bytes only).
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

}  // namespace rovuvirod::common
