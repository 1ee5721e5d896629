// The parser's token stream: one token of look-ahead over the lexer, and the
// span of the last token looked at, which places an error in the text.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/usda/parse_error.h"
#include "usda/lexer.h"

namespace rovuvirod::usd::usda {

// Errors travel as one owned heap object, so a result costs a pointer.
using RawErrorPtr = std::unique_ptr<RawError>;
template <class T>
using PResult = common::Expected<T, RawErrorPtr>;
using PStatus = PResult<void>;

std::unexpected<RawErrorPtr> raw_fail(std::string message);
// The error's text: the trail from the last pushed entry, then the message.
std::string error_text(const RawError& error);
// Pushes a context text onto the error's trail.
RawErrorPtr push_context(RawErrorPtr error, std::string context);

// Like ROVU_TRY, pushing a context text onto the trail of a failure.
#define USDA_TRY_CTX(expr, context)                                                              \
  ({                                                                                             \
    auto&& usda_try_result_ = (expr);                                                            \
    if (!usda_try_result_) [[unlikely]]                                                          \
      return std::unexpected(                                                                    \
          ::rovuvirod::usd::usda::push_context(std::move(usda_try_result_).error(), (context))); \
    std::move(usda_try_result_).value();                                                         \
  })

// prefix + the token's debug text + suffix.
std::string debug_message(std::string_view prefix, const UsdaToken& token, std::string_view suffix = {});

// The fixed message of every lexer error.
inline constexpr std::string_view kLexerErrorMessage = "the text here is not a token of the layer format";

class Parser {
 public:
  explicit Parser(std::string_view text) : lexer_(text), text_(text) {}

  // The next token without taking it; nullptr at the end of the input.
  // (Inline: the parser peeks before nearly every token it takes.)
  PResult<const UsdaToken*> peek_token() {
    fill();
    has_span_ = true;
    span_start_ = slot_start_;
    span_end_ = slot_end_;
    if (slot_ == Slot::Token) [[likely]]
      return &token_;
    return peek_past_tokens();
  }
  // Takes the next token; "Unexpected end of tokens" at the end.
  PResult<UsdaToken> next_token();
  // next_token, the token read where it lies: valid until the next call.
  PResult<const UsdaToken*> take_token() {
    fill();
    if (slot_ == Slot::Token) [[likely]] {
      take_held();
      return &token_;
    }
    return take_past_tokens();
  }
  // Takes the next token, which must match `want`.
  PStatus expect(const UsdaToken& want);
  PStatus expect_punct(char c);
  // Takes the next token, which must be a String; returns its text.
  PResult<std::string> read_string();
  // read_string, the text read where it lies: valid until the next token is read.
  PResult<std::string_view> take_string();

  // Whether the next token is the punctuation c, or of kind k (false at the end).
  PResult<bool> peek_punct(char c) {
    const UsdaToken* t = ROVU_TRY(peek_token());
    return t != nullptr && t->is_punct(c);
  }
  PResult<bool> peek_kind(TokenKind k) {
    const UsdaToken* t = ROVU_TRY(peek_token());
    return t != nullptr && t->is(k);
  }
  // Takes any run of "," and ";".
  PStatus skip_separators();

  std::string_view text() const { return text_; }
  // Where the token held in look-ahead starts, when one is held.
  std::optional<size_t> held_token_start() const {
    return slot_ == Slot::Token ? std::optional<size_t>(slot_start_) : std::nullopt;
  }
  // Drops the look-ahead and lexes on from `offset`, after the caller took
  // the tokens before it itself; the last of them spans [taken_start, taken_end).
  void resume_at(size_t offset, size_t taken_start, size_t taken_end);
  size_t last_taken_end() const { return last_taken_end_; }
  // Start of the next token (peeking if needed), or the text length.
  size_t next_token_start();
  std::pair<size_t, size_t> last_span() const {
    return has_span_ ? std::pair{span_start_, span_end_} : std::pair{text_.size(), text_.size()};
  }

 private:
  enum class Slot { Empty, End, Error, Token };
  void fill() {
    if (slot_ == Slot::Empty) lex_next();
  }
  void lex_next();
  // peek_token and take_token when no token is next: the end or a lexer error.
  PResult<const UsdaToken*> peek_past_tokens();
  PResult<const UsdaToken*> take_past_tokens();
  // Takes the held token, which the caller has read in place.
  void take_held() {
    slot_ = Slot::Empty;
    has_span_ = true;
    span_start_ = slot_start_;
    span_end_ = slot_end_;
    last_taken_end_ = slot_end_;
  }

  Lexer lexer_;
  std::string_view text_;
  Slot slot_ = Slot::Empty;
  UsdaToken token_;
  size_t slot_start_ = 0;
  size_t slot_end_ = 0;
  bool has_span_ = false;
  size_t span_start_ = 0;
  size_t span_end_ = 0;
  size_t last_taken_end_ = 0;
};

}  // namespace rovuvirod::usd::usda
