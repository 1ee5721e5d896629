#include "rovuvirod/usd/tf/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "rovuvirod/usd/tf/hash.h"

namespace rovuvirod::usd::tf {
namespace {

// The one-pass hash is the streaming SipHash-1-3 of the text and 0xFF at
// every tail length, around block edges and with high bytes.
TEST(Text, HashTextIsSipHashOfTheTextAndAnEndByte) {
  std::string text;
  for (int size = 0; size <= 41; ++size) {
    Hasher h;
    h.update(text.data(), text.size());
    const uint8_t end = 0xFF;
    h.update(&end, 1);
    EXPECT_EQ(hash_text(text), h.finish()) << size;
    text.push_back(static_cast<char>(size * 37 + 0x80));
  }
}

// The hash of pieces is the hash of their join for every length to 80, with
// every split into three (empty pieces too) and random high and low bytes.
TEST(Text, HashPiecesIsHashOfTheJoin) {
  std::mt19937 rng(7);
  for (size_t size = 0; size <= 80; ++size) {
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    const std::string_view all = text;
    const uint64_t want = hash_text(all);
    for (size_t a = 0; a <= size; ++a)
      for (size_t b = a; b <= size; ++b)
        ASSERT_EQ(hash_pieces({all.substr(0, a), all.substr(a, b - a), all.substr(b)}), want)
            << size << ' ' << a << ' ' << b;
    EXPECT_EQ(hash_pieces({all}), want);
  }
  EXPECT_EQ(hash_pieces({}), hash_text(""));
}

TEST(Text, Utf8DecodingRejectsMalformedBytes) {
  struct Case {
    std::string_view text;
    char32_t first;
    size_t advance;
  } cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE3\x80\x80", 0x3000, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\x80", kBadChar, 1},      // overlong
      {"\xED\xA0\x80", kBadChar, 1},  // surrogate
      {"\xE3\x80", kBadChar, 1},      // truncated
      {"\x80", kBadChar, 1},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    EXPECT_EQ(decode_utf8(c.text, pos), c.first);
    EXPECT_EQ(pos, c.advance);
  }
}

TEST(Text, IdentifierRules) {
  struct Case {
    std::string_view text;
    bool identifier, identifier_chars;
  } cases[] = {
      {"", false, false},
      {"a", true, true},
      {"_1", true, true},
      {"1a", false, true},
      {"a:b", false, true},
      {"a-b", false, false},
      {"\xC3\xA9t\xC3\xA9", true, true},  // été
      {"a\xC2\xA0", false, false},        // U+00A0 is white space
      {"a\xE3\x80\x80", false, false},    // U+3000 is white space
      {"\xC2\x85", false, false},         // U+0085 is below U+00A0
      {"a\xFF", false, false},            // malformed UTF-8
      {"a\x7F", false, false},            // the last ASCII byte is no name character
      // The bytes next to the letters and digits in ASCII order are none.
      {"a@", false, false},
      {"a[", false, false},
      {"a`", false, false},
      {"a{", false, false},
      {"a/", false, false},
      {"a;", false, false},
      {std::string_view("a\0b", 3), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_identifier(c.text), c.identifier) << c.text;
    EXPECT_EQ(is_identifier_chars(c.text), c.identifier_chars) << c.text;
  }
}

TEST(Text, IdentifierCharsAfterTheLastDot) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},
      {"/a/b", false},   // no '.'
      {"/a/b.", false},  // nothing after it
      {"/a/b.c", true},
      {"/a.b/c.primvars:d_1", true},
      {"/a/b.c.d", true},  // only the last '.' counts
      {"/a/b.c-d", false},
      {"/a/b.c[d]", false},
      {"/a/b.-.c", true},                // a bad byte before the last '.' does not count
      {"/a/b.\xC3\xA9t\xC3\xA9", true},  // été
      {"/a/b.\xC3\xA9.x", true},
      {"/a/b.a\xC2\xA0", false},  // U+00A0 is white space
      {"/a/b.a\xFF", false},      // malformed UTF-8
      {"/a/\xC3\xA9", false},
      {std::string_view("/a.b\0c", 6), false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(identifier_chars_after_dot(text), want) << text;
    const size_t dot = text.rfind('.');
    EXPECT_EQ(want, dot != std::string_view::npos && is_identifier_chars(text.substr(dot + 1))) << text;
  }
}

TEST(Text, NamespacedNames) {
  const std::pair<const char*, bool> cases[] = {
      {"inputs:file", false},
      {"inputs:2d", true},
      {"inputs:", true},
      {":a", true},
      {"a::b", true},
      {"", true},
      {"\xc3\xa9t\xc3\xa9:\xc3\xa0", false},
      {"a b", true},
      {"primvars:st:indices", false},
  };
  for (const auto& [name, invalid] : cases) EXPECT_EQ(namespace_has_invalid_part(name), invalid) << name;
}

TEST(Text, UnicodeClasses) {
  EXPECT_TRUE(is_alphabetic(0xAA));
  EXPECT_FALSE(is_alphabetic(0xB2));
  EXPECT_TRUE(is_numeric(0xB2));    // superscript two, No
  EXPECT_TRUE(is_numeric(0x2167));  // Roman numeral eight, Nl
  EXPECT_TRUE(is_white_space(0x85));
  EXPECT_TRUE(is_white_space(0x3000));
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_FALSE(is_printable(0xAD));  // soft hyphen, Cf
  EXPECT_TRUE(is_grapheme_extend(0x301));
}

TEST(Text, DictionaryLessThan) {
  struct Case {
    std::string_view a, b;
  } less[] = {
      {"a2", "a10"}, {"a1", "a01"}, {"A", "a"},    {"ab", "AC"},   {"_x", "ax"},
      {"a", "ab"},   {"1", "a"},    {"a1", "a1x"}, {"a1b", "a12"}, {"x9y", "x10y"},
  };
  for (const auto& c : less) {
    EXPECT_TRUE(dictionary_less_than(c.a, c.b)) << c.a << " < " << c.b;
    EXPECT_FALSE(dictionary_less_than(c.b, c.a)) << c.b << " !< " << c.a;
  }
  EXPECT_FALSE(dictionary_less_than("same", "same"));
}

TEST(Text, DictionaryCompare) {
  struct Case {
    std::string_view a, b;
    int sign;
  } cases[] = {
      {"item2", "item10", -1}, {"x_1", "x1", -1},    {"b", "\xC3\xA7", -1},  // b < ç
      {"A", "a", -1},          {"a", "A", 1},        {"007", "7", 1},       {"", "a", -1},
      {"a", "a", 0},           {"a007b", "a7c", -1},  // the zero tie loses to a later difference
  };
  for (const auto& c : cases) {
    int r = dictionary_compare(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace rovuvirod::usd::tf
