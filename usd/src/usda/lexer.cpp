#include "usda/lexer.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "rovuvirod/common/utf8.h"

namespace rovuvirod::usd::usda {
namespace {

enum : uint8_t {
  kSpace = 1,        // space, tab, line feed, form feed, carriage return
  kIdStart = 2,      // ASCII letter or "_"
  kIdChar = 4,       // ASCII letter, digit or "_"
  kDigit = 8,        // 0-9
  kPunct = 16,       // & ( ) + , - . : ; = [ ] { }
  kPlainAscii = 32,  // ASCII that string content takes without a second look
};

constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (char c : {' ', '\t', '\n', '\f', '\r'}) t[static_cast<uint8_t>(c)] |= kSpace;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kIdStart | kIdChar;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kIdStart | kIdChar;
  t['_'] |= kIdStart | kIdChar;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kIdChar | kDigit;
  for (char c : {'&', '(', ')', '+', ',', '-', '.', ':', ';', '=', '[', ']', '{', '}'})
    t[static_cast<uint8_t>(c)] |= kPunct;
  for (int c = 0; c < 0x80; ++c)
    if (c != '"' && c != '\'' && c != '\\' && c != '>' && c != '@' && c != '*') t[c] |= kPlainAscii;
  return t;
}();

inline bool has(char c, uint8_t bits) {
  return (kClass[static_cast<uint8_t>(c)] & bits) != 0;
}

// Length of the character at pos, or 0 for a malformed sequence or the end.
inline size_t char_len(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  if (static_cast<uint8_t>(s[pos]) < 0x80) return 1;
  return common::utf8_sequence_length(s.substr(pos, 4));
}

// A scan that either matched `len` bytes or stopped where no byte was taken.
struct Scan {
  size_t len = 0;    // 0: no match
  size_t reach = 0;  // first byte the pattern could not take (on failure)
  bool escaped = false;
};

// Takes the escape pair (a backslash and one character) at i; false, with
// the reach set where matching stopped, when there is none.
bool take_escape(std::string_view s, size_t& i, bool line_feed_ok, Scan& r) {
  size_t n = !line_feed_ok && i + 1 < s.size() && s[i + 1] == '\n' ? 0 : char_len(s, i + 1);
  if (n == 0) {
    r.reach = i + 1;
    return false;
  }
  r.escaped = true;
  i += 1 + n;
  return true;
}

// "q ... q" with backslash escapes; a backslash may not precede a line feed.
Scan scan_quoted(std::string_view s, size_t start, char q) {
  Scan r;
  size_t i = start + 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == q) {
      r.len = i + 1 - start;
      return r;
    }
    if (has(c, kPlainAscii)) {
      ++i;
      continue;
    }
    if (c == '\\') {
      if (!take_escape(s, i, /*line_feed_ok=*/false, r)) return r;
      continue;
    }
    size_t n = char_len(s, i);
    if (n == 0) break;
    i += n;
  }
  r.reach = i;
  return r;
}

// "qqq" items "qqq", where an item is up to two q's then a character other
// than q (a backslash escape pair with `escapes`). The first run of three
// unescaped q's after the opening closes the match.
Scan scan_tripled(std::string_view s, size_t start, char q, bool escapes) {
  Scan r;
  size_t i = start + 3;
  int pending = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == q) {
      ++i;
      if (++pending == 3) {
        r.len = i - start;
        return r;
      }
      continue;
    }
    pending = 0;
    if (escapes && c == '\\') {
      if (!take_escape(s, i, /*line_feed_ok=*/true, r)) return r;
      continue;
    }
    size_t n = char_len(s, i);
    if (n == 0) break;
    i += n;
  }
  r.reach = i;
  return r;
}

// Characters from `from` up to and including the first `close` text; the
// match starts at `start`.
Scan scan_to(std::string_view s, size_t start, size_t from, std::string_view close) {
  Scan r;
  size_t i = from;
  while (i < s.size()) {
    if (s.substr(i, close.size()) == close) {
      r.len = i + close.size() - start;
      return r;
    }
    size_t n = char_len(s, i);
    if (n == 0) break;
    i += n;
  }
  r.reach = i;
  return r;
}

// A line comment's end: the next line feed or carriage return, a malformed
// byte, or the end of the text.
size_t line_comment_end(std::string_view s, size_t i) {
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n' || c == '\r') break;
    if (static_cast<uint8_t>(c) < 0x80) {
      ++i;
      continue;
    }
    size_t n = char_len(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

// Blanks from i. A line's indentation is taken by words of eight and then
// four spaces, as it is mostly written.
[[gnu::always_inline]] inline size_t skip_blanks(std::string_view s, size_t i) {
  constexpr uint64_t kSpaces8 = 0x2020202020202020ULL;
  constexpr uint32_t kSpaces4 = 0x20202020U;
  const size_t n = s.size();
  while (i < n && has(s[i], kSpace)) {
    if (s[i++] != '\n') continue;
    for (uint64_t w; i + 8 <= n; i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      if (w != kSpaces8) break;
    }
    if (i + 4 <= n) {
      uint32_t w;
      std::memcpy(&w, s.data() + i, 4);
      if (w == kSpaces4) i += 4;
    }
  }
  return i;
}

size_t skip_digits(std::string_view s, size_t i) {
  while (i < s.size() && has(s[i], kDigit)) ++i;
  return i;
}

// "#usda", spaces, D+ "." D+ ["." D+], spaces and tabs: the end, or 0.
size_t magic_end(std::string_view s, size_t start) {
  if (s.substr(start, 5) != "#usda") return 0;
  size_t i = start + 5;
  size_t spaces = i;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i == spaces) return 0;
  auto part = [&](size_t at) -> size_t {  // "." D+ at `at`, or 0
    if (at < s.size() && s[at] == '.' && at + 1 < s.size() && has(s[at + 1], kDigit))
      return skip_digits(s, at + 1);
    return 0;
  };
  size_t major = skip_digits(s, i);
  if (major == i) return 0;
  size_t minor = part(major);
  if (minor == 0) return 0;
  i = minor;
  if (size_t patch = part(i)) i = patch;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

}  // namespace

namespace {

[[gnu::always_inline]] inline size_t number_end(std::string_view s, size_t start) {
  size_t i = start;
  bool sign = s[i] == '+' || s[i] == '-';
  if (sign) ++i;
  if (i < s.size() && has(s[i], kDigit)) {
    i = skip_digits(s, i);
    if (i + 1 < s.size() && s[i] == '.' && has(s[i + 1], kDigit)) i = skip_digits(s, i + 1);
  } else if (sign && i + 1 < s.size() && s[i] == '.' && has(s[i + 1], kDigit)) {
    i = skip_digits(s, i + 1);
  } else {
    return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && has(s[j], kDigit)) i = skip_digits(s, j);
  }
  return i;
}

}  // namespace

size_t number_token_end(std::string_view s, size_t start) {
  return number_end(s, start);
}

namespace {

std::string_view trim_blanks(std::string_view t) {
  while (!t.empty() && has(t.front(), kSpace)) t.remove_prefix(1);
  while (!t.empty() && has(t.back(), kSpace)) t.remove_suffix(1);
  return t;
}

// Appends the code point of up to `max` digits of `base`, starting from `value`.
size_t read_escape_digits(std::string_view s, size_t i, unsigned base, int max, uint32_t value,
                          std::string& out) {
  for (int n = 0; n < max && i < s.size(); ++n, ++i) {
    char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      break;
    }
    if (d >= base) break;
    value = value * base + d;
  }
  common::append_utf8(out, value);  // at most U+01FF: never a surrogate
  return i;
}

}  // namespace

bool unescape_string(std::string_view content, std::string& out) {
  size_t bs = content.find('\\');
  if (bs == std::string_view::npos) return false;
  out.clear();
  out.reserve(content.size());
  out.append(content.substr(0, bs));
  size_t i = bs;
  while (i < content.size()) {
    char c = content[i];
    if (c != '\\' || i + 1 >= content.size()) {
      out += c;
      ++i;
      continue;
    }
    char e = content[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x':
        i = read_escape_digits(content, i, 16, 2, 0, out);
        break;
      default:
        if (e >= '0' && e <= '7') {
          i = read_escape_digits(content, i, 8, 2, static_cast<uint32_t>(e - '0'), out);
        } else {
          out += e;  // the escaped character itself; a multi-byte one continues below
        }
    }
  }
  return true;
}

namespace {

// A string token owning the processed text of `content`, which holds a
// backslash; apart, so that a plain string makes no string object.
[[gnu::noinline]] void set_escaped_string(std::string_view content, UsdaToken& out) {
  std::string processed;
  if (unescape_string(content, processed)) {
    out = UsdaToken::owned_string(std::move(processed));
  } else {
    out.set(TokenKind::String, content);
  }
}

// The string literal at i, quoted by s[i].
[[gnu::noinline]] Lexer::Outcome string_token(std::string_view s, size_t i, size_t& end, UsdaToken& out) {
  const size_t n = s.size();
  const char c = s[i];
  Scan m;
  size_t width = 1;
  if (i + 2 < n && s[i + 1] == c && s[i + 2] == c) {
    m = scan_tripled(s, i, c, /*escapes=*/true);
    width = 3;
  }
  if (m.len == 0) {
    m = scan_quoted(s, i, c);
    width = 1;
  }
  if (m.len == 0) {
    end = m.reach;
    return Lexer::Outcome::Error;
  }
  end = i + m.len;
  std::string_view content = s.substr(i + width, m.len - 2 * width);
  if (m.escaped)
    set_escaped_string(content, out);
  else
    out.set(TokenKind::String, content);
  return Lexer::Outcome::Token;
}

// The token at i that is no word, number, punctuation or string: a path or
// asset reference, or an error. Kept out of next_token, as the strings and
// comments are, so that the common tokens pay nothing for their state.
[[gnu::noinline]] Lexer::Outcome other_token(std::string_view s, size_t i, size_t& end, UsdaToken& out) {
  const size_t n = s.size();
  const char c = s[i];
  if (c == '<') {
    Scan m = scan_to(s, i, i + 1, ">");
    if (m.len == 0) {
      end = m.reach;
      return Lexer::Outcome::Error;
    }
    end = i + m.len;
    out.set(TokenKind::PathRef, s.substr(i + 1, m.len - 2));
    return Lexer::Outcome::Token;
  }
  if (c == '@') {
    Scan m;
    size_t width = 1;
    if (i + 2 < n && s[i + 1] == '@' && s[i + 2] == '@') {
      m = scan_tripled(s, i, '@', /*escapes=*/false);
      width = 3;
    }
    if (m.len == 0) {
      m = scan_to(s, i, i + 1, "@");
      width = 1;
    }
    if (m.len == 0) {
      end = m.reach;
      return Lexer::Outcome::Error;
    }
    end = i + m.len;
    out.set(TokenKind::AssetRef, s.substr(i + width, m.len - 2 * width));
    return Lexer::Outcome::Token;
  }
  // No pattern takes this character.
  size_t len = char_len(s, i);
  end = i + (len == 0 ? 1 : len);
  return Lexer::Outcome::Error;
}

// A word: a keyword, or an identifier.
[[gnu::noinline]] Lexer::Outcome word_token(std::string_view word, UsdaToken& out) {
  if (auto kw = keyword_from_text(word)) {
    out.set(*kw);
  } else {
    out.set(TokenKind::Identifier, word);
  }
  return Lexer::Outcome::Token;
}

}  // namespace

Lexer::Outcome Lexer::next_token(UsdaToken& out) {
  // Words, numbers and punctuation are lexed here; the rest is handed on, so
  // that the common tokens carry no state across a call.
  const std::string_view s = src_;
  const size_t n = s.size();
  const size_t i = skip_blanks(s, end_);
  start_ = i;
  if (i >= n) {
    start_ = end_ = n;
    return Outcome::End;
  }
  const char c = s[i];
  if (has(c, kIdStart)) {
    size_t j = i + 1;
    while (j < n && has(s[j], kIdChar)) ++j;
    if (j < n && s[j] == ':') {
      ++j;
      while (j < n && (has(s[j], kIdChar) || s[j] == ':')) ++j;
      end_ = j;
      out.set(TokenKind::NamespacedIdentifier, s.substr(i, j - i));
      return Outcome::Token;
    }
    end_ = j;
    return word_token(s.substr(i, j - i), out);
  }
  if (has(c, kDigit) || c == '+' || c == '-') {
    if (size_t e = number_end(s, i)) {
      end_ = e;
      out.set(TokenKind::Number, s.substr(i, e - i));
      return Outcome::Token;
    }
  }
  if (has(c, kPunct)) {
    end_ = i + 1;
    out.set_punct(c);
    return Outcome::Token;
  }
  if (c == '"' || c == '\'') return string_token(s, i, end_, out);
  if (c == '#' || c == '/') return past_comments(out, i);
  return other_token(s, i, end_, out);
}

Lexer::Outcome Lexer::past_comments(UsdaToken& out, size_t i) {
  const std::string_view s = src_;
  const size_t n = s.size();
  for (;; i = skip_blanks(s, i)) {
    start_ = i;
    if (i >= n || (s[i] != '#' && s[i] != '/')) break;
    if (s[i] == '#') {
      size_t comment = line_comment_end(s, i + 1);
      size_t magic = magic_end(s, i);
      if (magic != 0 && magic == comment) {
        end_ = magic;
        out.set(TokenKind::Magic, trim_blanks(s.substr(i + 6, magic - i - 6)));
        return Outcome::Token;
      }
      i = comment;
      continue;
    }
    if (i + 1 < n && s[i + 1] == '/') {
      i = line_comment_end(s, i + 2);
      continue;
    }
    if (i + 1 < n && s[i + 1] == '*') {
      Scan b = scan_to(s, i, i + 2, "*/");
      if (b.len != 0) {
        i += b.len;
        continue;
      }
      end_ = b.reach;
      return Outcome::Error;
    }
    end_ = i + 1;
    return Outcome::Error;
  }
  // Past the comments and their blanks: a token that is no comment, which
  // next_token lexes without coming back here.
  end_ = i;
  return next_token(out);
}

}  // namespace rovuvirod::usd::usda
