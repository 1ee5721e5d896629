/*
 * Decodes, classifies, compares and quotes UTF-8 text, mainly for names. Multi-byte characters go
 * through decode_utf8, which moves a byte position forward even on malformed input, so loops over
 * broken text still end. Character classes are binary searches in range tables, and the identifier
 * tests add byte-wise fast paths for ASCII. There are two separate orderings: dictionary_less_than
 * works on bytes and dictionary_compare on decoded characters. They are not interchangeable, as
 * "_" sorts after "0" in the first and before it in the second.
 */
#include "rovuvirod/usd/tf/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "rovuvirod/common/utf8.h"

namespace rovuvirod::usd::tf {
namespace {

struct CodeRange {
  char32_t lo, hi;
};

#include "unicode_tables.inc"

template <size_t N>
bool in_table(const CodeRange (&table)[N], char32_t c) noexcept {
  // upper_bound finds the first range that starts past c, so the range before it is the sole
  // candidate. This needs tables sorted by lo with no overlaps. A character below the first range
  // yields begin and is rejected without stepping back.
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t value, const CodeRange& r) { return value < r.lo; });
  return it != std::begin(table) && c <= std::prev(it)->hi;
}

bool is_ascii_letter(unsigned char c) {
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 0x61. The neighbours '@'
  // and '[' become 0x60 and 0x7B, just outside the range.
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
bool is_ascii_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// pos must not exceed text.size(), since substr would throw inside a noexcept function. A
// malformed sequence consumes one byte and yields kBadChar.
char32_t decode_utf8(std::string_view text, size_t& pos) noexcept {
  const common::Utf8Char c = common::decode_utf8(text.substr(pos));
  if (c.length == 0) {
    ++pos;
    return kBadChar;
  }
  pos += c.length;
  return c.code_point;
}

// Counts code points, not bytes; a malformed byte that decode_utf8 steps over counts as one.
size_t char_count(std::string_view text) noexcept {
  size_t n = 0;
  for (size_t pos = 0; pos < text.size(); ++n) decode_utf8(text, pos);
  return n;
}

bool is_alphabetic(char32_t c) noexcept {
  return in_table(kAlphabetic, c);
}
bool is_white_space(char32_t c) noexcept {
  return in_table(kWhiteSpace, c);
}
bool is_numeric(char32_t c) noexcept {
  return in_table(kNumeric, c);
}
bool is_printable(char32_t c) noexcept {
  return in_table(kPrintable, c);
}
bool is_grapheme_extend(char32_t c) noexcept {
  return in_table(kGraphemeExtend, c);
}

// Beyond ASCII the rule is loose: from 0xA0 up, whatever is not white space is accepted. The
// control characters 0x80 to 0x9F are refused.
bool is_identifier_start(char32_t c) noexcept {
  if (c < 0x80) return is_ascii_letter(static_cast<unsigned char>(c)) || c == '_';
  return c >= 0xA0 && c <= 0x10FFFF && !is_white_space(c);
}

// Digits are allowed after the first character and ':' nowhere, so "a1" passes while "1a" and
// "a:b" fail.
bool is_valid_identifier(std::string_view text) noexcept {
  if (text.empty()) return false;
  size_t pos = 0;
  if (!is_identifier_start(decode_utf8(text, pos))) return false;
  while (pos < text.size()) {
    // Names are mostly ASCII: a byte below 0x80 is its own character.
    if (const auto b = static_cast<unsigned char>(text[pos]); b < 0x80) {
      if (!is_ascii_letter(b) && !is_ascii_digit(b) && b != '_') return false;
      ++pos;
      continue;
    }
    if (!is_identifier_start(decode_utf8(text, pos))) return false;
  }
  return true;
}

// Every part between colons must be an identifier by itself. An empty part is invalid, so "",
// ":a", "a:" and "a::b" all return true.
bool namespace_has_invalid_part(std::string_view name) noexcept {
  for (size_t start = 0;;) {
    const size_t colon = name.find(':', start);
    if (!is_valid_identifier(name.substr(start, colon == std::string_view::npos ? colon : colon - start)))
      return true;
    if (colon == std::string_view::npos) return false;
    start = colon + 1;
  }
}

// The ASCII bytes an identifier may hold anywhere: letters, digits, '_' and ':'.
constexpr std::array<bool, 128> kIdentifierBytes = [] {
  std::array<bool, 128> table{};
  for (int c = 0; c < 128; ++c)
    table[static_cast<size_t>(c)] =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
  return table;
}();

// Looser than is_valid_identifier, because position does not matter: "1a" and ":" pass here.
bool is_identifier_chars(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (size_t pos = 0; pos < text.size();) {
    // Names are mostly ASCII: a byte below 0x80 is its own character.
    if (const auto b = static_cast<unsigned char>(text[pos]); b < 0x80) {
      if (!kIdentifierBytes[b]) return false;
      ++pos;
      continue;
    }
    char32_t c = decode_utf8(text, pos);
    if (is_identifier_start(c)) continue;
    if (c == ':' || (c < 0x80 && is_ascii_digit(static_cast<unsigned char>(c)))) continue;
    return false;
  }
  return true;
}

// Every byte 1 where kIdentifierBytes holds it, else 0: one look-up a byte
// in identifier_chars_after_dot's pass, with no test of the byte's range.
constexpr std::array<uint8_t, 256> kIdentifierByteFlags = [] {
  std::array<uint8_t, 256> table{};
  for (size_t c = 0; c < kIdentifierBytes.size(); ++c) table[c] = kIdentifierBytes[c] ? 1 : 0;
  return table;
}();

bool identifier_chars_after_dot(std::string_view text) noexcept {
  // One pass back from the end over ASCII name bytes, the common case; a
  // '.' then ends the name, and any other byte takes the full test.
  const char* const begin = text.data();
  const char* p = begin + text.size();
  while (p != begin && kIdentifierByteFlags[static_cast<unsigned char>(p[-1])] != 0) --p;
  // The scan reached the start through name bytes alone, so the text holds no '.' (or is empty).
  if (p == begin) return false;
  // Index of the byte that stopped the scan. "a.b" stops at the dot with a name after it, while
  // "a." has nothing after it and fails.
  const size_t at = static_cast<size_t>(p - begin) - 1;
  if (p[-1] == '.') return at + 1 < text.size();
  // A stop on a non-ASCII byte, as in "a.é", lands here. The bytes passed so far hold no dot, so
  // searching back from the stop still finds the last one.
  const size_t dot = text.rfind('.', at);
  return dot != std::string_view::npos && is_identifier_chars(text.substr(dot + 1));
}

// A strict ordering that ignores case and compares digit runs by value. Case and leading zeros
// count only in the last loop, once nothing else has told the texts apart.
bool dictionary_less_than(std::string_view l, std::string_view r) noexcept {
  if (l == r) return false;
  auto at = [](std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t common = 0;
  while (common < l.size() && common < r.size() && l[common] == r[common]) ++common;
  size_t i = common, j = common;
  while (i < l.size() && j < r.size()) {
    unsigned char a = at(l, i), b = at(r, j);
    if (a == b) {
      ++i, ++j;
      continue;
    }
    // Two bytes in 0x40 to 0x7F that differ by more than case are ranked by (x + 5) % 32. That
    // maps 'a' and 'A' both to 6 and '_' to 4, so '_' and the brackets come before letters.
    if (a >= 0x40 && a <= 0x7F && b >= 0x40 && b <= 0x7F && ((a ^ b) & ~0x20) != 0) {
      return (a + 5) % 32 < (b + 5) % 32;
    }
    bool da = is_ascii_digit(a), db = is_ascii_digit(b);
    if (!da && !db) {
      // Two letters that get this far are the same letter in different case, so the walk goes on
      // and leaves them to the last loop.
      if (is_ascii_letter(a) && is_ascii_letter(b)) {
        ++i, ++j;
        continue;
      }
      return a < b;
    }
    // One side has a digit and the other does not. After a digit, the text whose number ends here
    // is less, so "a1b" comes before "a12". After anything else the digit comes first, so "a1"
    // precedes "ab". At the very start plain byte order decides.
    if (da != db) {
      if (i == 0) return a < b;
      if (is_ascii_digit(at(l, i - 1))) return db;
      return da;
    }
    // Both digits: compare the whole runs by value.
    size_t ls = i, rs = j;
    while (ls > 0 && is_ascii_digit(at(l, ls - 1))) --ls;
    while (rs > 0 && is_ascii_digit(at(r, rs - 1))) --rs;
    // The starts were moved back because the shared prefix can end inside a number. "a100" and
    // "a12" part after "a1", and comparing the remainders 00 and 2 would give the wrong answer;
    // 100 against 12 is right.
    size_t le = i, re = j;
    while (le < l.size() && is_ascii_digit(at(l, le))) ++le;
    while (re < r.size() && is_ascii_digit(at(r, re))) ++re;
    while (ls < le && at(l, ls) == '0') ++ls;
    while (rs < re && at(r, rs) == '0') ++rs;
    // With leading zeros gone, the longer run is the larger number, so no value is computed and
    // long runs cannot overflow. A run of zeros alone has length 0 and is less than any other
    // number.
    size_t ln = le - ls, rn = re - rs;
    if (ln == 0 || rn == 0) {
      if (ln != 0 || rn != 0) return ln == 0;
    } else if (ln != rn) {
      return ln < rn;
    } else {
      for (size_t k = 0; k < ln; ++k) {
        if (at(l, ls + k) != at(r, rs + k)) return at(l, ls + k) < at(r, rs + k);
      }
    }
    // Runs of equal value, such as 01 and 1, are passed as a whole and left to the last loop.
    i = le, j = re;
  }
  if (i >= l.size() && j < r.size()) return true;
  if (j >= r.size() && i < l.size()) return false;
  // The texts now differ in case or leading zeros at most. At the first differing byte the side
  // holding '0' sorts later, so "a1" precedes "a01"; otherwise byte order puts upper case first.
  size_t n = std::max(l.size(), r.size());
  for (size_t k = 0; k < n; ++k) {
    unsigned char a = k < l.size() ? at(l, k) : 0;
    unsigned char b = k < r.size() ? at(r, k) : 0;
    if (a == b) continue;
    if (b == '0') return true;
    if (a == '0') return false;
    return a < b;
  }
  return false;
}

// Returns -1, 0 or 1. tie keeps the first difference in leading zeros or case and is used only
// when both texts end together, so any later real difference overrules it.
int dictionary_compare(std::string_view l, std::string_view r) noexcept {
  size_t i = 0, j = 0;
  int tie = 0;
  auto digit_at = [](std::string_view s, size_t p) {
    return p < s.size() && is_ascii_digit(static_cast<unsigned char>(s[p]));
  };
  for (;;) {
    if (j >= r.size()) return i >= l.size() ? tie : 1;
    if (i >= l.size()) return -1;
    if (digit_at(l, i) && digit_at(r, j)) {
      // Leading zeros are counted apart and the remaining digits compared by length, then digit by
      // digit. "a1" against "a01" finds equal values and sets tie to -1.
      size_t zl = 0, zr = 0;
      while (i < l.size() && l[i] == '0') ++i, ++zl;
      while (j < r.size() && r[j] == '0') ++j, ++zr;
      size_t ls = i, rs = j;
      while (digit_at(l, i)) ++i;
      while (digit_at(r, j)) ++j;
      size_t ln = i - ls, rn = j - rs;
      if (ln != rn) return ln < rn ? -1 : 1;
      for (size_t k = 0; k < ln; ++k) {
        if (l[ls + k] != r[rs + k]) return l[ls + k] < r[rs + k] ? -1 : 1;
      }
      if (tie == 0 && zl != zr) tie = zl < zr ? -1 : 1;
      continue;
    }
    size_t ni = i, nj = j;
    char32_t c = decode_utf8(l, ni), d = decode_utf8(r, nj);
    // Characters of different kinds are ordered by kind: '_', then digits, then ASCII letters,
    // then the rest.
    auto rank = [](char32_t x) {
      if (x == '_') return 0;
      if (x < 0x80 && is_ascii_digit(static_cast<unsigned char>(x))) return 1;
      if (x < 0x80 && is_ascii_letter(static_cast<unsigned char>(x))) return 2;
      return 3;
    };
    int rc = rank(c), rd = rank(d);
    if (rc != rd) return rc < rd ? -1 : 1;
    auto lower = [](char32_t x) { return x >= 'A' && x <= 'Z' ? x + 32 : x; };
    char32_t lc = lower(c), ld = lower(d);
    if (lc != ld) return lc < ld ? -1 : 1;
    // Upper case goes first on a tie, so "a" against "A" gives 1. Two malformed bytes both decode
    // to kBadChar and compare as equal.
    if (tie == 0 && c != d) {
      bool c_lower = c >= 'a' && c <= 'z', d_lower = d >= 'a' && d <= 'z';
      if (c_lower && !d_lower)
        tie = 1;
      else if (d_lower && !c_lower)
        tie = -1;
    }
    i = ni, j = nj;
  }
}

void write_debug_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    char32_t c = decode_utf8(text, pos);
    // The continue statements in this switch go on with the loop over the text, so these
    // characters skip the general handling below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c == kBadChar)
      c = static_cast<unsigned char>(text[start]) | 0xDC00;  // shown as a lone surrogate escape
    // Beyond ASCII, a character is copied as it stands if it is printable and not a grapheme
    // extender, which would attach itself to the character before it. Everything else is escaped.
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c >= 0x80 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF) && is_printable(c) &&
               !is_grapheme_extend(c)) {
      out.append(text.substr(start, pos - start));
    } else {
      out += "\\u{";
      bool started = false;
      for (int shift = 20; shift >= 0; shift -= 4) {
        unsigned digit = (c >> shift) & 0xF;
        if (digit != 0 || started || shift == 0) {
          out += kHex[digit];
          started = true;
        }
      }
      out += '}';
    }
  }
  out += '"';
}

}  // namespace rovuvirod::usd::tf
