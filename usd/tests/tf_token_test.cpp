/*
 * Checks a text token that either refers to static text or shares a counted block. Equality, order
 * and hash must depend on the text alone, whichever form holds it, while copies and moves must
 * keep the block's count right.
 */
#include "rovuvirod/usd/tf/token.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace rovuvirod::usd::tf {
namespace {

TEST(Token, StaticAndSharedFormsCompareAndHashByText) {
  Token s = Token::from_static("xform");
  Token h = Token::from_str("xform");
  EXPECT_FALSE(s.is_shared());
  EXPECT_TRUE(h.is_shared());
  EXPECT_EQ(s, h);
  EXPECT_EQ(std::hash<Token>{}(s), std::hash<Token>{}(h));
  // Equal tokens need equal hashes in hashed containers, and the value also matches that of the
  // plain string_view.
  EXPECT_EQ(std::hash<Token>{}(s), std::hash<std::string_view>{}("xform"));
  EXPECT_EQ(Token(), Token::from_str(""));
  EXPECT_LT(Token(), Token::from_static("a"));
}

TEST(Token, OrderIsByteOrder) {
  EXPECT_LT(Token::from_static("ab"), Token::from_static("abc"));
  EXPECT_LT(Token::from_static("B"), Token::from_static("a"));
}

TEST(Token, SharedBlockCountsCopiesAndFreesOnce) {
  Token a = Token::from_string(std::string("shared text"));
  EXPECT_EQ(a.use_count(), 1);
  {
    Token b = a;
    Token c;
    c = b;
    EXPECT_EQ(a.use_count(), 3);
    Token d = std::move(c);
    // The move hands over c's reference, so a, b and d make three; leaving the scope drops b and
    // d.
    EXPECT_EQ(a.use_count(), 3);
    EXPECT_TRUE(c.empty());
  }
  EXPECT_EQ(a.use_count(), 1);
  Token& same = a;
  // Here a is the sole owner, so releasing before acquiring would free the text.
  a = same;  // self-assignment keeps the block
  EXPECT_EQ(a.str(), "shared text");
}

TEST(Token, DebugTextQuotesAndEscapes) {
  struct Case {
    std::string_view text, debug;
  } cases[] = {
      {"a\"b", R"("a\"b")"},
      {"line\nfeed", R"("line\nfeed")"},
      {"tab\t\\", R"("tab\t\\")"},
      {std::string_view("nul\0", 4), R"("nul\0")"},
      {"\x01", R"("\u{1}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"e\xCC\x81", R"("e\u{301}")"},     // combining acute accent
      {"\xE2\x80\xA8", R"("\u{2028}")"},  // line separator
      {"it's", R"("it's")"},
  };
  for (const auto& c : cases) {
    std::string out;
    fmt_debug(out, Token::from_str(c.text));
    EXPECT_EQ(out, c.debug) << c.text;
  }
}

}  // namespace
}  // namespace rovuvirod::usd::tf
