/*
 * Checks the UTF-8 functions against byte strings written as hex escapes, so that the expected
 * bytes do not depend on the encoding of the source. Overlong forms, surrogates and truncated
 * sequences recur in the validation, decoding and replacement tables, which holds these functions
 * to one idea of well-formed text. The tests share no state and can run in any order.
 */
#include "rovuvirod/common/utf8.h"

#include <gtest/gtest.h>

namespace rovuvirod::common {
namespace {

TEST(Utf8, ValidatesStrictly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", true},  // é € 😀 U+10FFFF
      {"\xC0\xAF", false},                                             // overlong '/'
      {"\xE0\x80\xAF", false},                                         // overlong
      {"\xF0\x80\x80\xAF", false},                                     // overlong
      {"\xED\xA0\x80", false},                                         // surrogate D800
      {"\xF4\x90\x80\x80", false},                                     // past U+10FFFF
      {"\xC3", false},                                                 // cut
      {"\x80", false},                                                 // lone continuation
      {"\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
  // The prefix counts whole characters only: two letters and the two bytes of é make 4, and the
  // lone lead byte at the end is left out. In the next check the valid "z" does not count, because
  // it follows the bad bytes.
  EXPECT_EQ(valid_utf8_prefix("ab\xC3\xA9\xC3"), 4u);
  EXPECT_EQ(valid_utf8_prefix("\xED\xA0\x80z"), 0u);
}

TEST(Utf8, PrefixEndsAtTheFirstBadByteWhereverItFallsInAsciiRuns) {
  // With 24 positions the bad byte falls on every offset of three eight-byte words, so a scan that
  // skips ASCII several bytes at a time must still report the exact index.
  for (size_t at = 0; at < 24; ++at) {
    std::string text(24, 'a');
    text[at] = '\xFF';
    EXPECT_EQ(valid_utf8_prefix(text), at);
    text[at] = '\x80';  // a continuation byte without its lead
    EXPECT_EQ(valid_utf8_prefix(text), at);
    // The two-byte character replaces one byte, so the text grows to 25 bytes and all of it is
    // valid.
    text.replace(at, 1, "\xC3\xA9");  // a whole two-byte character
    EXPECT_EQ(valid_utf8_prefix(text), text.size());
  }
}

TEST(Utf8, EncodesAndCutsAtCharacterBoundaries) {
  std::string out;
  // One code point for each encoded length gives 1 + 2 + 3 + 4 = 10 bytes. A limit of 2 falls
  // inside é and goes back to 1 byte; a limit of 9 falls inside the last character and goes back
  // to 6.
  for (char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_prefix(out, 100), out);
  EXPECT_EQ(utf8_prefix(out, 3), "A\xC3\xA9");
  EXPECT_EQ(utf8_prefix(out, 2), "A");
  EXPECT_EQ(utf8_prefix(out, 9), "A\xC3\xA9\xE2\x82\xAC");
}

TEST(Utf8, LossyFormReplacesEachMaximalIllFormedPart) {
  struct Case {
    std::string_view in, out;
  };
  // EF BF BD is U+FFFD. The literal with \xFF is split because "b" is a hex digit and would
  // otherwise become part of the escape.
  const Case cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82z", "\xEF\xBF\xBDz"},                            // cut short: one replacement
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // bad second byte: each alone
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(Utf8, IllFormedPartsTakeOnlyTheBytesThatCouldHaveCompletedThem) {
  struct Case {
    std::string_view text;
    size_t length;
  };
  // The lengths agree with the replacements above: E2 82 is a possible start and counts as 2, one
  // replacement, while E0 cannot be followed by 80 and counts as 1, so each of its bytes is
  // replaced alone.
  const Case cases[] = {
      {"\xFFz", 1},             // not a lead byte
      {"\x80\x80", 1},          // lone continuation
      {"\xC0\xAF", 1},          // overlong lead
      {"\xE0\x80\x80", 1},      // second byte out of range
      {"\xED\xA0\x80", 1},      // surrogate
      {"\xF4\x90\x80\x80", 1},  // past U+10FFFF
      {"\xE2\x82z", 2},         // cut short after two
      {"\xF0\x9F\x98z", 3},     // cut short after three
      {"\xF0\x9F", 2},          // cut at the end
      {"\xC3", 1},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_ill_formed_length(c.text), c.length) << c.text;
}

TEST(Utf8, DecodesOneCharacterOrNone) {
  struct Case {
    std::string_view text;
    char32_t code_point;
    size_t length;
  };
  const Case cases[] = {
      {"Ab", U'A', 1},
      {"\xC3\xA9x", U'\u00e9', 2},
      {"\xE2\x82\xAC", U'\u20ac', 3},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xC0\xAF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},  // surrogate
      {"\xE2\x82", 0, 0},      // cut
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    // Length 0 is what tells failure, since a code point of 0 could also be the character U+0000.
    const Utf8Char d = decode_utf8(c.text);
    EXPECT_EQ(d.code_point, c.code_point) << c.text;
    EXPECT_EQ(d.length, c.length) << c.text;
  }
}

}  // namespace
}  // namespace rovuvirod::common
