/*
 * Checks, decodes, repairs, encodes and truncates UTF-8 held in byte strings. utf8_sequence_length
 * holds the rules for one well-formed character; decode_utf8 and valid_utf8_prefix rely on it and
 * treat its 0 as a stop. The lossy path alternates between copying a valid prefix and replacing
 * one ill-formed stretch. Nothing is shared between calls, and returned views point into the
 * caller's text.
 */
#include "rovuvirod/common/utf8.h"

#include <cstdint>
#include <cstring>

#include "rovuvirod/common/error.h"

namespace rovuvirod::common {
namespace {

bool all_ascii8(const char* p) {
  uint64_t word;
  // memcpy allows p at any alignment; the mask tests the top bit of each byte, so byte order does
  // not matter.
  std::memcpy(&word, p, 8);
  return (word & 0x8080808080808080u) == 0;
}

}  // namespace

// Returns 0 for empty, ill-formed or cut-off input, so callers must test for it before advancing.
// Bytes after the first character are ignored.
size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds test comes first, so the later b(1) range checks are reached only when that byte
  // exists.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (lead == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (lead == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

Utf8Char decode_utf8(std::string_view text) {
  const size_t n = utf8_sequence_length(text);
  if (n == 0) return {};
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // Indexed by sequence length, the mask strips the length marker. For E2 82 AC, n is 3: 0x02,
  // then 0x82, then 0x20AC.
  char32_t c = static_cast<unsigned char>(text[0]) & kLeadMask[n];
  for (size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return {c, n};
}

bool is_valid_utf8(std::string_view text) {
  return valid_utf8_prefix(text) == text.size();
}

size_t valid_utf8_prefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Text is mostly ASCII: eight such bytes at a time.
    if (i + 8 <= text.size() && all_ascii8(text.data() + i)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    // substr clamps at the end, so a character cut off there yields 0 and ends the prefix before
    // it.
    const size_t n = utf8_sequence_length(text.substr(i, 4));
    if (n == 0) break;
    i += n;
  }
  return i;
}

// Expects s to start where utf8_sequence_length gave 0. It takes the longest start of a possible
// character: E2 82 41 gives 2, but E0 80 gives 1 because 80 is outside E0's second-byte range.
size_t utf8_ill_formed_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  size_t want = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    want = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    want = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    want = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  }
  if (want == 0 || s.size() < 2 || b(1) < lo || b(1) > hi) return 1;
  size_t n = 2;
  while (n < want && n < s.size() && (b(n) & 0xC0) == 0x80) ++n;
  return n;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t valid = valid_utf8_prefix(bytes);
    out.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (bytes.empty()) break;
    out += "\xEF\xBF\xBD";
    // At least one byte goes each time, which guarantees that the loop ends.
    bytes.remove_prefix(utf8_ill_formed_length(bytes));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  append_utf8_lossy(out, bytes);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  ROVU_CHECK(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF), "append_utf8: not a Unicode scalar value");
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[n] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. For 61 C3 A9 and a limit of 2, n drops to 1.
  size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace rovuvirod::common
