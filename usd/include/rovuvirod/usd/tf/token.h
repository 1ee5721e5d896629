// Token: an immutable text that is cheap to copy.
//
// A token is either static (it refers to text that lives for the whole run
// and owns nothing) or shared (it refers to a heap block holding an atomic
// count followed by the text). Tokens are not interned: equality, order and
// hashing work on the text, so a static and a shared token with the same text
// are equal and hash alike.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace rovuvirod::usd::tf {

class Token {
 public:
  // The empty static token.
  constexpr Token() noexcept = default;

  // A static token over text that outlives the program's use of it.
  static constexpr Token from_static(std::string_view text) noexcept {
    return Token(text.data(), text.size());
  }
  // A shared token holding a copy of the text.
  static Token from_str(std::string_view text);
  // A shared token made from an owned text; the text's storage is released.
  static Token from_string(std::string&& text);

  Token(const Token& other) noexcept : text_(other.text_), word_(other.word_) { retain(); }
  Token(Token&& other) noexcept : text_(other.text_), word_(other.word_) {
    other.text_ = "";
    other.word_ = 0;
  }
  Token& operator=(const Token& other) noexcept;
  Token& operator=(Token&& other) noexcept;
  constexpr ~Token() {
    if (!std::is_constant_evaluated()) release();
  }

  std::string_view str() const noexcept { return {text_, size()}; }
  const char* data() const noexcept { return text_; }
  size_t size() const noexcept { return word_ & ~kSharedBit; }
  bool empty() const noexcept { return size() == 0; }
  bool is_shared() const noexcept { return (word_ & kSharedBit) != 0; }
  // Holders of a shared block (diagnostics and tests); 0 for a static token.
  int64_t use_count() const noexcept;

  friend bool operator==(const Token& a, const Token& b) noexcept {
    return a.size() == b.size() && a.str() == b.str();
  }
  friend bool operator==(const Token& a, std::string_view b) noexcept { return a.str() == b; }
  friend std::strong_ordering operator<=>(const Token& a, const Token& b) noexcept {
    return a.str() <=> b.str();
  }

 private:
  static constexpr size_t kSharedBit = size_t{1} << 63;
  constexpr Token(const char* text, size_t size) noexcept : text_(text), word_(size) {}
  void retain() const noexcept;
  void release() noexcept;

  const char* text_ = "";
  size_t word_ = 0;  // text length; the top bit marks the shared form
};

// Appends the debug text of a token: its text in the quoted debug form.
void fmt_debug(std::string& out, const Token& token);

}  // namespace rovuvirod::usd::tf

template <>
struct std::hash<rovuvirod::usd::tf::Token> {
  size_t operator()(const rovuvirod::usd::tf::Token& t) const noexcept {
    return std::hash<std::string_view>{}(t.str());
  }
};
