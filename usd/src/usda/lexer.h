// The lexer of the text layer format: a longest-match scanner over UTF-8
// text. White space and comments are dropped; everything else is one token.
//
// Input is hostile: every scan is bounded by the end of the text and always
// advances; a byte that no pattern takes is an error over at least one whole
// character, after which lexing resumes behind it. Nothing is allocated except
// the processed text of a string literal that holds a backslash.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "usda/token.h"

namespace rovuvirod::usd::usda {

class Lexer {
 public:
  enum class Outcome { Token, Error, End };

  explicit Lexer(std::string_view source) : src_(source) {}

  // Scans the next token into `out`. After the call token_start/token_end
  // span what was returned (an error's rejected text; (L, L) at the end).
  Outcome next_token(UsdaToken& out);

  size_t token_start() const { return start_; }
  // Lexes on from `offset`, a token boundary the caller scanned up to itself.
  void resume_at(size_t offset) { start_ = end_ = offset; }
  size_t token_end() const { return end_; }
  std::string_view source() const { return src_; }

 private:
  // The comments from i on, then the token after them: next_token's path for
  // the rare texts, kept out of its way.
  Outcome past_comments(UsdaToken& out, size_t i);

  std::string_view src_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// The end of the Number token at start (sign, digits, fraction, exponent,
// longest match), or 0 when none starts there.
size_t number_token_end(std::string_view text, size_t start);
// White space between tokens: space, tab, line feed, form feed, carriage return.
inline bool is_blank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r' && c != '\v');
}

// Processes the escapes of a string literal's content (delimiters removed).
// Returns false and leaves `out` untouched when there is no backslash.
bool unescape_string(std::string_view content, std::string& out);

}  // namespace rovuvirod::usd::usda
