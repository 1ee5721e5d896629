// Tokens of the text layer format.
//
// Every text payload is a view into the layer text, except a string literal
// whose content held a backslash: that one owns its processed text. A token
// must not outlive the text it was cut from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rovuvirod::usd::usda {

// The 51 kinds in their fixed order; the keywords are Add..Varying (2..44).
enum class TokenKind : uint8_t {
  Magic,
  String,
  Add,
  Append,
  Class,
  Config,
  Connect,
  Custom,
  CustomData,
  Default,
  Def,
  Delete,
  Dictionary,
  DisplayUnit,
  Doc,
  Inf,
  Inherits,
  Kind,
  NameChildren,
  None,
  Offset,
  Over,
  Payload,
  Permission,
  PrefixSubstitutions,
  Prepend,
  Properties,
  References,
  Relocates,
  Rel,
  Reorder,
  RootPrims,
  Scale,
  SubLayers,
  SuffixSubstitutions,
  Specializes,
  Spline,
  SymmetryArguments,
  SymmetryFunction,
  TimeSamples,
  Uniform,
  VariantSet,
  VariantSets,
  Variants,
  Varying,
  Number,
  PathRef,
  AssetRef,
  Punctuation,
  NamespacedIdentifier,
  Identifier,
};

inline constexpr bool is_keyword(TokenKind k) {
  return k >= TokenKind::Add && k <= TokenKind::Varying;
}
// The source text of a keyword ("None", "rootPrims", ...); empty for other kinds.
std::string_view keyword_text(TokenKind k);
// The keyword spelled exactly by the text, if any.
std::optional<TokenKind> keyword_from_text(std::string_view text);
// The kind's name as the debug form shows it ("Def", "NamespacedIdentifier").
std::string_view kind_name(TokenKind k);

class UsdaToken {
 public:
  UsdaToken() = default;
  static UsdaToken of(TokenKind kind, std::string_view text = {}) {
    UsdaToken t;
    t.kind_ = kind;
    t.view_ = text;
    return t;
  }
  static UsdaToken punct(char c) {
    UsdaToken t;
    t.kind_ = TokenKind::Punctuation;
    t.punct_ = c;
    return t;
  }
  static UsdaToken owned_string(std::string text) {
    UsdaToken t;
    t.kind_ = TokenKind::String;
    t.owned_ = std::move(text);
    t.is_owned_ = true;
    return t;
  }

  // Makes this token `of(kind, text)` or `punct(c)` in place; a held owned
  // text keeps its storage for the next owned string.
  void set(TokenKind kind, std::string_view text = {}) {
    kind_ = kind;
    punct_ = 0;
    is_owned_ = false;
    view_ = text;
  }
  void set_punct(char c) {
    set(TokenKind::Punctuation);
    punct_ = c;
  }

  TokenKind kind() const { return kind_; }
  // The payload text (empty for keywords and punctuation).
  std::string_view text() const { return is_owned_ ? std::string_view(owned_) : view_; }
  // The payload as an owned string; moves an owned payload out.
  std::string take_text() { return is_owned_ ? std::move(owned_) : std::string(view_); }
  char punct_char() const { return punct_; }

  bool is(TokenKind k) const { return kind_ == k; }
  bool is_punct(char c) const { return kind_ == TokenKind::Punctuation && punct_ == c; }
  // Same kind; same text for the text kinds; same character for punctuation.
  bool matches(const UsdaToken& other) const;

  // Name( "text" ), Punctuation('('), or the bare name of a keyword.
  void fmt_debug(std::string& out) const;
  std::string debug() const {
    std::string s;
    fmt_debug(s);
    return s;
  }

 private:
  TokenKind kind_ = TokenKind::Punctuation;
  char punct_ = 0;
  bool is_owned_ = false;
  std::string_view view_;
  std::string owned_;
};

}  // namespace rovuvirod::usd::usda
