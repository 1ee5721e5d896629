/*
 * Feeds the parser one token at a time from the lexer, through a single slot that is empty or
 * holds a token, an error or the end. Peeking fills the slot and leaves it; taking empties it,
 * except at the end, which stays. Both record the span of what they looked at, so that a failure
 * can be placed in the text.
 */
#include "usda/token_stream.h"

#include "rovuvirod/common/error.h"

namespace rovuvirod::usd::usda {

std::unexpected<RawErrorPtr> raw_fail(std::string message) {
  auto e = std::make_unique<RawError>();
  e->message = std::move(message);
  return std::unexpected(std::move(e));
}

std::string error_text(const RawError& error) {
  std::string out;
  write_error_message(out, error);
  return out;
}

RawErrorPtr push_context(RawErrorPtr error, std::string context) {
  // Contexts are appended as a failure travels outwards, so the outermost one ends up last in the
  // trail.
  error->trail.push_back(std::move(context));
  return error;
}

void Parser::lex_next() {
  // The lexer writes into token_ itself, so pointers and views obtained from the previous token
  // stop being valid here.
  switch (lexer_.next_token(token_)) {
    case Lexer::Outcome::Token:
      slot_ = Slot::Token;
      break;
    case Lexer::Outcome::Error:
      slot_ = Slot::Error;
      break;
    case Lexer::Outcome::End:
      slot_ = Slot::End;
      break;
  }
  slot_start_ = lexer_.token_start();
  slot_end_ = lexer_.token_end();
}

std::string debug_message(std::string_view prefix, const UsdaToken& token, std::string_view suffix) {
  std::string msg(prefix);
  token.fmt_debug(msg);
  msg += suffix;
  return msg;
}

PResult<const UsdaToken*> Parser::peek_past_tokens() {
  if (slot_ == Slot::End) return nullptr;
  // The slot keeps its Error state, so peeking again reports the same error without lexing.
  return raw_fail(std::string(kLexerErrorMessage));
}

PResult<UsdaToken> Parser::next_token() {
  ROVU_TRY(take_token());
  // take_token has already emptied the slot, so the moved-from token_ is lexed anew before it is
  // handed out again.
  return std::move(token_);
}

PResult<const UsdaToken*> Parser::take_past_tokens() {
  has_span_ = true;
  span_start_ = slot_start_;
  span_end_ = slot_end_;
  // The end stays the end; an error is taken.
  if (slot_ == Slot::End) return raw_fail("Unexpected end of tokens");
  slot_ = Slot::Empty;
  return raw_fail(std::string(kLexerErrorMessage));
}

PStatus Parser::expect(const UsdaToken& want) {
  UsdaToken got = ROVU_TRY(next_token());
  // The token is consumed even when it does not match.
  if (got.matches(want)) return {};
  return raw_fail(debug_message(debug_message("Unexpected token (want: ", want, ", got "), got, ")"));
}

PStatus Parser::expect_punct(char c) {
  fill();
  // The expected punctuation is taken where it lies, without moving the token out.
  if (slot_ == Slot::Token && token_.is_punct(c)) {
    take_held();
    return {};
  }
  // Reached on a mismatch, a lexer error or the end; expect takes what is there and builds the
  // message.
  return expect(UsdaToken::punct(c));
}

PResult<std::string> Parser::read_string() {
  UsdaToken got = ROVU_TRY(next_token());
  if (!got.is(TokenKind::String)) {
    return raw_fail(debug_message("Unexpected token ", got, " (want String)"));
  }
  return got.take_text();
}

PResult<std::string_view> Parser::take_string() {
  const UsdaToken* got = ROVU_TRY(take_token());
  if (!got->is(TokenKind::String))
    return raw_fail(debug_message("Unexpected token ", *got, " (want String)"));
  // The view may point into token_, so it must be used or copied before the next token is lexed.
  return got->text();
}

PStatus Parser::skip_separators() {
  for (;;) {
    const UsdaToken* t = ROVU_TRY(peek_token());
    if (!t || !(t->is_punct(',') || t->is_punct(';'))) return {};
    // The peek above has already recorded the span, which finally rests on whatever follows the
    // run, while last_taken_end_ stays at the last separator.
    slot_ = Slot::Empty;
    last_taken_end_ = slot_end_;
  }
}

void Parser::resume_at(size_t offset, size_t taken_start, size_t taken_end) {
  lexer_.resume_at(offset);
  // Any held token was lexed from before the jump and would otherwise be returned next.
  slot_ = Slot::Empty;
  has_span_ = true;
  span_start_ = taken_start;
  span_end_ = taken_end;
  last_taken_end_ = taken_end;
}

size_t Parser::next_token_start() {
  fill();
  // A lexer error also has a start, which is returned like a token's. Unlike peek_token, this
  // leaves the recorded span alone.
  return slot_ == Slot::End ? text_.size() : slot_start_;
}

}  // namespace rovuvirod::usd::usda
