/*
 * Feeds short texts to the lexer and checks the kinds, payloads and byte spans that come out. The
 * table cases go through one helper that asks for tokens until the end and joins every outcome
 * into a single string, so one comparison covers a whole text. An error does not stop that loop,
 * which means the tables also fix where lexing resumes after rejected bytes. The separate tests at
 * the end cover what the joined string cannot show: exact offsets, skipped indentation, where a
 * payload is stored, and the keyword lookup.
 */
#include "usda/lexer.h"

#include <gtest/gtest.h>

#include <string>

namespace rovuvirod::usd::usda {
namespace {

// Every outcome of lexing `text`, as debug texts joined by blanks; an error
// shows as !<rejected text>.
std::string lex_all(std::string_view text) {
  Lexer lexer(text);
  std::string out;
  UsdaToken t;
  // The bound turns a lexer that never reaches the end into a test failure instead of a hang.
  for (int guard = 0; guard < 1000; ++guard) {
    Lexer::Outcome o = lexer.next_token(t);
    if (o == Lexer::Outcome::End) {
      // At the end the span is empty and sits just past the last byte, even when blanks or a
      // comment came last.
      EXPECT_EQ(lexer.token_start(), text.size());
      EXPECT_EQ(lexer.token_end(), text.size());
      return out;
    }
    if (!out.empty()) out += ' ';
    // Tokens and errors alike must cover at least one byte, or the next call would start at the
    // same place again.
    EXPECT_LT(lexer.token_start(), lexer.token_end()) << text;
    if (o == Lexer::Outcome::Error) {
      out += '!';
      out += text.substr(lexer.token_start(), lexer.token_end() - lexer.token_start());
    } else {
      t.fmt_debug(out);
    }
  }
  ADD_FAILURE() << "lexer did not reach the end";
  return out;
}

// The second member is the joined output of lex_all, so an empty one means that the input holds
// nothing but blanks and comments.
struct Case {
  std::string_view input;
  std::string_view tokens;
};

class LexerCases : public ::testing::TestWithParam<Case> {};

TEST_P(LexerCases, YieldsTokens) {
  EXPECT_EQ(lex_all(GetParam().input), GetParam().tokens) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    WhiteSpaceCommentsAndMagic, LexerCases,
    ::testing::Values(Case{"", ""}, Case{" \t\r\n\f # c\n // d\r /* e\n * */", ""},
                      Case{"#usda 1.0", "Magic(\"1.0\")"}, Case{"#usda  1.0\n", "Magic(\"1.0\")"},
                      Case{"#usda 1.0 \n", "Magic(\"1.0\")"}, Case{"#usda 1.0\t\r\n", "Magic(\"1.0\")"},
                      Case{"#usda   1.5  ", "Magic(\"1.5\")"}, Case{"#usda 1.0.1", "Magic(\"1.0.1\")"},
                      Case{"#usda\t1.0", ""}, Case{"# usda 1.0", ""}, Case{"#usda 1", ""},
                      Case{"#usda 1.0.1.2", ""}, Case{"#USDA 1.0", ""}, Case{"#usda 1.0 # note", ""},
                      Case{"#", ""}, Case{"# a\rdef", "Def"}, Case{"/***/ /* * */", ""},
                      Case{"/* a */ */", "!* !/"}, Case{"/x", "!/ Identifier(\"x\")"},
                      Case{"/* open", "!/* open"}));

// A sign joins a number only when digits, or a dot and digits, follow it directly: "--1" is a
// minus and then -1, and "1-1" is two numbers with nothing between. Without a sign a leading dot
// stays punctuation, so ".5" gives a dot and 5. An exponent without digits is not taken either,
// which leaves "1e+" as 1, e and a plus. A colon belongs to the name before it, never to the one
// after. Rejected characters are taken whole, so the two bytes of a no-break space make one error.
INSTANTIATE_TEST_SUITE_P(
    WordsAndNumbers, LexerCases,
    ::testing::Values(
        Case{"def define None none inf nan",
             "Def Identifier(\"define\") None Identifier(\"none\") Inf Identifier(\"nan\")"},
        Case{"-inf", "Punctuation('-') Inf"},
        Case{"custom:foo a: a::b a:1 def:",
             "NamespacedIdentifier(\"custom:foo\") NamespacedIdentifier(\"a:\") "
             "NamespacedIdentifier(\"a::b\") NamespacedIdentifier(\"a:1\") "
             "NamespacedIdentifier(\"def:\")"},
        Case{"a :b", "Identifier(\"a\") Punctuation(':') Identifier(\"b\")"},
        Case{"-1.5e-3 +1 007 1E+5 -.5",
             "Number(\"-1.5e-3\") Number(\"+1\") Number(\"007\") Number(\"1E+5\") Number(\"-.5\")"},
        Case{".5", "Punctuation('.') Number(\"5\")"}, Case{"1.", "Number(\"1\") Punctuation('.')"},
        Case{"1e", "Number(\"1\") Identifier(\"e\")"},
        Case{"1e+", "Number(\"1\") Identifier(\"e\") Punctuation('+')"},
        Case{"1.2.3", "Number(\"1.2\") Punctuation('.') Number(\"3\")"},
        Case{"- 1", "Punctuation('-') Number(\"1\")"}, Case{"--1", "Punctuation('-') Number(\"-1\")"},
        Case{"1a 1-1", "Number(\"1\") Identifier(\"a\") Number(\"1\") Number(\"-1\")"},
        Case{"&()+,-.:;=[]{}",
             "Punctuation('&') Punctuation('(') Punctuation(')') Punctuation('+') "
             "Punctuation(',') Punctuation('-') Punctuation('.') Punctuation(':') "
             "Punctuation(';') Punctuation('=') Punctuation('[') Punctuation(']') "
             "Punctuation('{') Punctuation('}')"},
        Case{"rootPrims timeSamples varying", "RootPrims TimeSamples Varying"},
        Case{"! ? $ \\", "!! !? !$ !\\"}, Case{"\v", "!\v"}, Case{"\xC2\xA0", "!\xC2\xA0"},
        Case{"\xEF\xBB\xBF"
             "def",
             "!\xEF\xBB\xBF Def"},
        Case{"\xFF"
             "a",
             "!\xFF Identifier(\"a\")"}));

// Octal escapes take up to three digits and hex escapes up to two: \1234 is S (octal 123) followed
// by 4, and \x414 is A followed by 4. \777 is 511, the character U+01FF. A short string may not
// hold an escaped line feed, but a triple-quoted one may. Triple forms close at the first three
// marks, so a fourth is an error. If they never close, the first two marks are read as an empty
// string or asset and the rest is lexed afresh, as with "@@@a".
INSTANTIATE_TEST_SUITE_P(
    StringsPathsAndAssets, LexerCases,
    ::testing::Values(
        Case{R"("" '')", R"(String("") String(""))"}, Case{R"("a\"b")", R"(String("a\"b"))"},
        Case{"'a\nb' \"it's\"", R"(String("a\nb") String("it's"))"},
        Case{R"("\a\b\f\n\r\t\v")", R"(String("\u{7}\u{8}\u{c}\n\r\t\u{b}"))"},
        Case{R"("\x41\x4" "\101\7\777" "\q")", R"(String("A\u{4}") String("A\u{7}ǿ") String("q"))"},
        Case{R"("\x414 \1234 \08 \xg \xff")", R"(String("A4 S4 \08 \0g ÿ"))"}, Case{"\"\\\"", "!\"\\\""},
        Case{"\"abc", "!\"abc"}, Case{"\"a\\\nb\"", "!\"a\\ Identifier(\"b\") !\""},
        Case{"\"a\\\rb\"", "String(\"a\\rb\")"}, Case{R"("""a"b""c""")", R"(String("a\"b\"\"c"))"},
        Case{R"("""""")", R"(String(""))"}, Case{R"(""""a""")", R"(String("\"a"))"},
        Case{R"("""a"""")", "String(\"a\") !\""}, Case{R"("""abc)", "String(\"\") !\"abc"},
        Case{"'''a\\\nb'''", R"(String("a\nb"))"}, Case{"\"a\xFF\"", "!\"a !\xFF !\""},
        Case{"<> </A/b.c> <a\\b>", R"(PathRef("") PathRef("/A/b.c") PathRef("a\\b"))"},
        Case{"<a>b>", "PathRef(\"a\") Identifier(\"b\") !>"}, Case{"<a", "!<a"},
        Case{"@@ @a/b.usd@ @@@a@b@@@ @@@a@@b@@@ @@@@@@",
             R"(AssetRef("") AssetRef("a/b.usd") AssetRef("a@b") AssetRef("a@@b") AssetRef(""))"},
        Case{"@@@a@@@@", "AssetRef(\"a\") !@"}, Case{"@@@a", "AssetRef(\"\") !@a"}, Case{"@a", "!@a"}));

TEST(Lexer, SpansCoverTokensAndSkipComments) {
  // Two blanks put def at bytes 2 to 5. The comment fills bytes 6 to 13, and after one more blank
  // the quoted string starts at 14, with its quotes inside the span.
  std::string_view text = "  def /* x */ \"s\"";
  Lexer lexer(text);
  UsdaToken t;
  ASSERT_EQ(lexer.next_token(t), Lexer::Outcome::Token);
  EXPECT_EQ(lexer.token_start(), 2u);
  EXPECT_EQ(lexer.token_end(), 5u);
  ASSERT_EQ(lexer.next_token(t), Lexer::Outcome::Token);
  EXPECT_EQ(lexer.token_start(), 14u);
  EXPECT_EQ(lexer.token_end(), 17u);
  EXPECT_EQ(lexer.next_token(t), Lexer::Outcome::End);
  // Asking again past the end is allowed and gives the same answer.
  EXPECT_EQ(lexer.next_token(t), Lexer::Outcome::End);
}

// Indentation of every width after a line feed, with tabs, comments and the
// text's end inside it: the second token starts where its text does.
TEST(Lexer, IndentationIsSkippedToTheToken) {
  for (std::string_view text :
       {"a\nb", "a\n   b", "a\n    b", "a\n       b", "a\n        b", "a\n            b",
        "a\n                 b", "a\n        \t    b", "a\n    \n        b", "a\n    # c\n        b",
        "a  \n\r\n  /* c */\n            b", "a\n        \n                b"}) {
    Lexer lexer(text);
    UsdaToken t;
    ASSERT_EQ(lexer.next_token(t), Lexer::Outcome::Token) << text;
    ASSERT_EQ(lexer.next_token(t), Lexer::Outcome::Token) << text;
    EXPECT_EQ(t.text(), "b") << text;
    // The second token is the text's last byte, so its start is known from the length: in "a\n
    // b", six bytes long, it is 5.
    EXPECT_EQ(lexer.token_start(), text.size() - 1) << text;
    EXPECT_EQ(lexer.next_token(t), Lexer::Outcome::End) << text;
  }
  // Here the indentation runs into the end of the text, so no second token may appear and the end
  // must be reported at the full length.
  for (std::string_view text : {"a\n", "a\n   ", "a\n    ", "a\n       ", "a\n        ", "a\n            "}) {
    Lexer lexer(text);
    UsdaToken t;
    ASSERT_EQ(lexer.next_token(t), Lexer::Outcome::Token) << text;
    EXPECT_EQ(lexer.next_token(t), Lexer::Outcome::End) << text;
    EXPECT_EQ(lexer.token_start(), text.size()) << text;
  }
}

TEST(Lexer, StringPayloadIsAViewUnlessEscaped) {
  std::string_view text = R"("plain" "esc\n")";
  Lexer lexer(text);
  UsdaToken t;
  ASSERT_EQ(lexer.next_token(t), Lexer::Outcome::Token);
  // An unescaped payload points into the input just after the opening quote, so the input has to
  // outlive the token.
  EXPECT_EQ(t.text().data(), text.data() + 1);
  ASSERT_EQ(lexer.next_token(t), Lexer::Outcome::Token);
  EXPECT_EQ(t.text(), "esc\n");
  // Resolving the escape changes the bytes, so this payload must lie outside the input buffer.
  EXPECT_FALSE(t.text().data() >= text.data() && t.text().data() < text.data() + text.size());
}

TEST(Lexer, KeywordTableRoundTrips) {
  // The loop relies on the keyword kinds being consecutive from Add to Varying. A kind without a
  // keyword placed between them would fail here.
  for (int k = static_cast<int>(TokenKind::Add); k <= static_cast<int>(TokenKind::Varying); ++k) {
    auto kind = static_cast<TokenKind>(k);
    EXPECT_EQ(keyword_from_text(keyword_text(kind)), kind) << keyword_text(kind);
  }
  // Near misses: case, a keyword's prefix or extension, a first byte no keyword has, a
  // keyword's length and first, middle and last bytes with another byte between.
  for (std::string_view word :
       {"Def", "none", "ove", "overs", "variantSetsX", "refs", "xform", "_def", "uXiform", "dXlete"})
    EXPECT_EQ(keyword_from_text(word), std::nullopt) << word;
}

}  // namespace
}  // namespace rovuvirod::usd::usda
