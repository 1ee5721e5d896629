#include "usda/scalars.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/tf/number_text.h"
#include "usda/lexer.h"

namespace rovuvirod::usd::usda {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The decimal exponent of the first significant digit of a validated
// unsigned decimal text: >= 0 for large magnitudes, < 0 for small ones.
int64_t leading_exponent(std::string_view t) {
  size_t i = 0;
  int64_t int_digits = 0;
  bool significant = false;
  int64_t exp10 = 0;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (t[i] != '0') significant = true;
    if (significant) ++int_digits;
  }
  if (significant) {
    exp10 = int_digits - 1;
  } else if (i < t.size() && t[i] == '.') {
    int64_t zeros = 0;
    for (++i; i < t.size() && t[i] == '0'; ++i) ++zeros;
    exp10 = -zeros - 1;
  }
  size_t e = t.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view ex = t.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    int64_t v = 0;
    for (char c : ex) v = std::min<int64_t>(v * 10 + (c - '0'), int64_t{1} << 40);
    exp10 += neg ? -v : v;
  }
  return exp10;
}

template <class F>
common::Expected<F, FloatFailure> float_text(std::string_view text) {
  if (text.empty()) return std::unexpected(FloatFailure::Empty);
  std::string_view body = text;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  F value;
  if (equals_lower(body, "inf") || equals_lower(body, "infinity")) {
    value = std::numeric_limits<F>::infinity();
  } else if (equals_lower(body, "nan")) {
    value = std::numeric_limits<F>::quiet_NaN();
  } else {
    size_t i = 0;
    size_t digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    }
    if (digits == 0) return std::unexpected(FloatFailure::Invalid);
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      size_t exp_start = i;
      while (i < body.size() && is_digit(body[i])) ++i;
      if (i == exp_start) return std::unexpected(FloatFailure::Invalid);
    }
    if (i != body.size()) return std::unexpected(FloatFailure::Invalid);
    // Up to 15 digits and nothing else is an integer the type rounds to
    // exactly as the decimal conversion does.
    if (digits == body.size() && digits <= 15) {
      uint64_t whole = 0;
      for (char c : body) whole = whole * 10 + static_cast<uint64_t>(c - '0');
      value = static_cast<F>(whole);
      return negative ? -value : value;
    }
    auto [ptr, ec] =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      value = leading_exponent(body) >= 0 ? std::numeric_limits<F>::infinity() : F(0);
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
      return std::unexpected(FloatFailure::Invalid);
    }
  }
  return negative ? -value : value;
}

// Reads one number text and converts it; a failure names the type and the text.
template <class T, class Convert>
PResult<T> parse_number(Parser& p, std::string_view type_name, Convert convert) {
  ItemText item = ROVU_TRY(read_number_text(p));
  auto v = convert(item.text());
  if (v) return *v;
  std::string msg = "Failed to parse ";
  msg += type_name;
  msg += " from '";
  msg += item.text();
  msg += "': ";
  msg += describe(v.error());
  return raw_fail(std::move(msg));
}

template <class T>
PResult<T> parse_integer(Parser& p, std::string_view type_name) {
  return parse_number<T>(p, type_name, int_from_text<T>);
}

template <class F>
PResult<F> parse_floating(Parser& p, std::string_view type_name) {
  return parse_number<F>(p, type_name, float_text<F>);
}

}  // namespace

std::string_view describe(IntFailure f) {
  switch (f) {
    case IntFailure::Empty:
      return "cannot parse integer from empty string";
    case IntFailure::InvalidDigit:
      return "invalid digit found in string";
    case IntFailure::PosOverflow:
      return "number too large to fit in target type";
    case IntFailure::NegOverflow:
      return "number too small to fit in target type";
  }
  return "";
}

std::string_view describe(FloatFailure f) {
  return f == FloatFailure::Empty ? "cannot parse float from empty string" : "invalid float literal";
}

template <class T>
common::Expected<T, IntFailure> int_from_text(std::string_view text) {
  if (text.empty()) return std::unexpected(IntFailure::Empty);
  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-' && std::is_signed_v<T>) {
    negative = true;
    digits.remove_prefix(1);
  }
  if (digits.empty() || !is_digit(digits[0])) return std::unexpected(IntFailure::InvalidDigit);
  // A negative number is read with its sign so that the minimum fits.
  const char* first = negative ? digits.data() - 1 : digits.data();
  const char* last = digits.data() + digits.size();
  T value{};
  auto [ptr, ec] = std::from_chars(first, last, value, 10);
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(negative ? IntFailure::NegOverflow : IntFailure::PosOverflow);
  if (ec != std::errc() || ptr != last) return std::unexpected(IntFailure::InvalidDigit);
  return value;
}

template common::Expected<uint8_t, IntFailure> int_from_text<uint8_t>(std::string_view);
template common::Expected<int32_t, IntFailure> int_from_text<int32_t>(std::string_view);
template common::Expected<uint32_t, IntFailure> int_from_text<uint32_t>(std::string_view);
template common::Expected<int64_t, IntFailure> int_from_text<int64_t>(std::string_view);
template common::Expected<uint64_t, IntFailure> int_from_text<uint64_t>(std::string_view);

common::Expected<double, FloatFailure> double_from_text(std::string_view text) {
  return float_text<double>(text);
}

common::Expected<float, FloatFailure> float_from_text(std::string_view text) {
  return float_text<float>(text);
}

PResult<ItemText> read_number_text(Parser& p) {
  UsdaToken t = ROVU_TRY(p.next_token());
  switch (t.kind()) {
    case TokenKind::String:
    case TokenKind::Number:
    case TokenKind::Identifier:
    case TokenKind::NamespacedIdentifier:
      return ItemText{std::move(t), {}};
    case TokenKind::Inf:
      return ItemText{std::move(t), "inf"};
    case TokenKind::Punctuation:
      if (t.punct_char() == '+' || t.punct_char() == '-') {
        bool minus = t.punct_char() == '-';
        UsdaToken after = ROVU_TRY(p.next_token());
        if (after.is(TokenKind::Inf)) return ItemText{std::move(after), minus ? "-inf" : "inf"};
        std::string msg = minus ? "Expected number after '-', got " : "Expected number after '+', got ";
        after.fmt_debug(msg);
        return raw_fail(std::move(msg));
      }
      break;
    default:
      break;
  }
  std::string msg = "Expected a number, identifier, or string, got ";
  t.fmt_debug(msg);
  return raw_fail(std::move(msg));
}

PResult<uint8_t> parse_uchar(Parser& p) {
  return parse_integer<uint8_t>(p, "u8");
}
PResult<int32_t> parse_int(Parser& p) {
  return parse_integer<int32_t>(p, "i32");
}
PResult<uint32_t> parse_uint(Parser& p) {
  return parse_integer<uint32_t>(p, "u32");
}
PResult<int64_t> parse_int64(Parser& p) {
  return parse_integer<int64_t>(p, "i64");
}
PResult<uint64_t> parse_uint64(Parser& p) {
  return parse_integer<uint64_t>(p, "u64");
}
PResult<float> parse_float(Parser& p) {
  return parse_floating<float>(p, "f32");
}
PResult<double> parse_double(Parser& p) {
  return parse_floating<double>(p, "f64");
}
PResult<gf::Half> parse_half(Parser& p) {
  float f = ROVU_TRY(parse_floating<float>(p, "half"));
  return gf::float_to_half(f);
}

PResult<std::string> read_item_text(Parser& p) {
  ItemText item = ROVU_TRY(read_number_text(p));
  if (item.word.empty()) return item.token.take_text();
  return std::string(item.word);
}

PResult<tf::Token> read_item_token(Parser& p) {
  ItemText item = ROVU_TRY(read_number_text(p));
  return tf::Token::from_str(item.text());
}

PResult<std::string> read_asset_ref(Parser& p) {
  UsdaToken t = ROVU_TRY(p.next_token());
  if (t.is(TokenKind::AssetRef)) return t.take_text();
  std::string msg = "Asset reference expected, got ";
  t.fmt_debug(msg);
  return raw_fail(std::move(msg));
}

std::string plain_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += '0';
    return out;
  }
  tf::write_plain_decimal(out, tf::shortest_digits(std::fabs(v)), 0);
  return out;
}

PResult<bool> bool_from_text(std::string_view text) {
  if (equals_lower(text, "true")) return true;
  if (equals_lower(text, "false")) return false;
  std::string msg = "Unexpected value for bool literal: ";
  msg += text;
  return raw_fail(std::move(msg));
}

namespace {

// The conversion failure behind a float_parse_error.
class FloatConversionError final : public tf::DynError {
 public:
  explicit FloatConversionError(FloatFailure f) : failure_(f) {}
  void fmt_display(std::string& out) const override { out += describe(failure_); }
  common::ErrorKind error_kind() const override { return common::ErrorKind::corrupt; }
  void fmt_debug(std::string& out, bool) const override {
    out += "ParseFloatError { kind: ";
    out += failure_ == FloatFailure::Empty ? "Empty" : "Invalid";
    out += " }";
  }

 private:
  FloatFailure failure_;
};

}  // namespace

RawErrorPtr float_parse_error(FloatFailure f) {
  auto e = std::make_unique<RawError>();
  e->message = std::string(describe(f));
  e->source = std::make_shared<FloatConversionError>(f);
  return e;
}

PResult<bool> parse_bool(Parser& p) {
  UsdaToken t = ROVU_TRY(p.next_token());
  switch (t.kind()) {
    case TokenKind::Identifier:
    case TokenKind::NamespacedIdentifier:
    case TokenKind::String:
      return bool_from_text(t.text());
    case TokenKind::Number: {
      auto v = double_from_text(t.text());
      if (!v)
        return std::unexpected(push_context(float_parse_error(v.error()), "Unable to parse numeric bool"));
      if (*v == 0) return false;
      if (*v == 1) return true;
      std::string msg = "Numeric bool literals must be 0 or 1, got ";
      msg += t.text();
      return raw_fail(std::move(msg));
    }
    default:
      break;
  }
  std::string msg = "Unexpected token for bool literal: ";
  t.fmt_debug(msg);
  return raw_fail(std::move(msg));
}

namespace {

using VT = vt::ValueType;

// The bytes after which a Number token cannot read on as something else.
constexpr std::array<bool, 256> kEndsNumber = [] {
  std::array<bool, 256> t{};
  for (const char c : std::string_view(" \t\n\f\r,;:()[]}")) t[static_cast<uint8_t>(c)] = true;
  return t;
}();

// The common form in one pass: an optional minus, digits, for floating
// types a fraction, then a byte that ends the token. The digits are few
// enough that the value is exact (integers) or one correctly rounded
// division of two exact operands, as the decimal conversion gives it;
// anything else is left to the full reading. Reads from i (a byte of the
// text) and moves i past the number when it returns true. kBounded: the
// text holds a byte at or after i that stops every scan here (a list's "]"
// or the "}" of time samples), so the reads need not check the text's end.
template <class T, bool kBounded = false>
[[gnu::always_inline]] inline bool read_short_number(std::string_view s, size_t& at, T& out) {
  constexpr size_t kMax = std::is_same_v<T, double>  ? 15
                          : std::is_same_v<T, float> ? 7
                                                     : std::numeric_limits<T>::digits10;
  const size_t n = s.size();
  auto in = [n](size_t i) { return kBounded || i < n; };
  // Bytes below '0' wrap to large values.
  auto digit = [&s](size_t i) { return uint64_t{static_cast<unsigned char>(s[i])} - '0'; };
  size_t i = at;
  const bool negative = s[i] == '-';
  if (negative) {
    if constexpr (std::is_unsigned_v<T>) return false;
    ++i;
  }
  // Digits past kMax make the number too long whatever follows, so the
  // loops need not count them; the sum may wrap then, unused.
  const size_t first = i;
  uint64_t whole = 0;
  for (uint64_t d; in(i) && (d = digit(i)) <= 9; ++i) whole = whole * 10 + d;
  size_t digits = i - first;
  if (digits == 0) return false;
  size_t fraction = 0;
  if constexpr (std::is_floating_point_v<T>) {
    if (in(i + 1) && s[i] == '.' && digit(i + 1) <= 9) {
      const size_t point = ++i;
      for (uint64_t d; in(i) && (d = digit(i)) <= 9; ++i) whole = whole * 10 + d;
      fraction = i - point;
      digits += fraction;
    }
  }
  if (digits > kMax) return false;
  if (in(i) && !kEndsNumber[static_cast<uint8_t>(s[i])]) return false;
  T v;
  if constexpr (std::is_floating_point_v<T>) {
    // Powers of ten up to kMax, each exact in T (for float, 10^7 is).
    static constexpr auto kTens = [] {
      std::array<T, kMax + 1> t{};
      uint64_t ten = 1;
      for (T& p : t) p = static_cast<T>(std::exchange(ten, ten * 10));
      return t;
    }();
    // At most kMax digits: whole fits int64, whose conversion needs no sign fix.
    const T exact = static_cast<T>(static_cast<int64_t>(whole));
    v = fraction == 0 ? exact : exact / kTens[fraction];
    if (negative) v = -v;
  } else {
    v = negative ? static_cast<T>(-static_cast<int64_t>(whole)) : static_cast<T>(whole);
  }
  at = i;
  out = v;
  return true;
}

// Number literals and the punctuation between them, read from the text by
// the token rules directly. Each read either takes its whole token or
// fails, leaving the caller to hand the text back to the token parser.
class PlainText {
 public:
  PlainText(std::string_view text, size_t at) : s_(text), i_(at) {}

  size_t at() const { return i_; }
  void move_to(size_t at) { i_ = at; }
  // Moves to `at` past text read without it, whose last token spans [start, end).
  void move_past(size_t at, size_t start, size_t end) {
    i_ = at;
    last_start_ = start;
    last_end_ = end;
  }
  PlainSpan span() const { return {i_, last_start_, last_end_}; }
  // At the next token, whether it is the punctuation c (not taken).
  [[gnu::always_inline]] bool sees(char c) {
    blanks();
    return i_ < s_.size() && s_[i_] == c;
  }
  [[gnu::always_inline]] bool punct(char c) {
    if (!sees(c)) return false;
    take(1);
    return true;
  }
  [[gnu::always_inline]] void separators() {
    for (blanks(); i_ < s_.size() && (s_[i_] == ',' || s_[i_] == ';'); blanks()) take(1);
  }
  // A Number token that converts; it must end where the next token cannot
  // be one that the token parser would read differently.
  // (Results come back through `out`: an optional of a double returned
  // from here cost a stalled store per number.)
  // Inlined: a call per list entry cost as much as reading the entry.
  template <class T>
  [[gnu::always_inline]] bool number(T& out) {
    blanks();
    if (i_ >= s_.size()) return false;
    if (short_number(out)) return true;
    const size_t end = number_token_end(s_, i_);
    if (end == 0) return false;
    if (end < s_.size() && !kEndsNumber[static_cast<uint8_t>(s_[end])]) return false;
    if constexpr (std::is_floating_point_v<T>) {
      auto f = float_text<T>(s_.substr(i_, end - i_));
      if (!f) return false;
      out = *f;
    } else {
      auto n = int_from_text<T>(s_.substr(i_, end - i_));
      if (!n) return false;
      out = *n;
    }
    take(end - i_);
    return true;
  }
  // "(" N components ")", separators allowed after each.
  template <class V>
  [[gnu::always_inline]] bool tuple(V& v) {
    constexpr size_t n = V::size();
    if (!punct('(')) return false;
    size_t count = 0;
    for (;;) {
      if (sees(')')) {
        if (count < n) return false;
        take(1);
        return true;
      }
      if (count == n || !number(v[count])) return false;
      ++count;
      separators();
    }
  }

 private:
  template <class T>
  [[gnu::always_inline]] bool short_number(T& out) {
    const size_t from = i_;
    size_t i = i_;
    if (!read_short_number(s_, i, out)) return false;
    take(i - from);
    return true;
  }
  [[gnu::always_inline]] void blanks() {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
  }
  [[gnu::always_inline]] void take(size_t n) {
    last_start_ = i_;
    i_ += n;
    last_end_ = i_;
  }

  std::string_view s_;
  size_t i_;
  size_t last_start_ = 0, last_end_ = 0;
};

// The payload of type K: a number or a tuple of numbers (a time code reads
// as a double).
template <VT K>
using PlainPayload = std::conditional_t<K == VT::TimeCode, double, vt::PayloadOf<K>>;

template <class E>
[[gnu::always_inline]] inline bool plain_payload(PlainText& t, E& v) {
  if constexpr (std::is_arithmetic_v<E>)
    return t.number(v);
  else
    return t.tuple(v);
}

template <VT K>
vt::Value plain_value(const PlainPayload<K>& v) {
  if constexpr (K == VT::TimeCode)
    return vt::Value::make<K>(vt::TimeCode{v});
  else
    return vt::Value::make<K>(v);
}

// A long list grows once to the size its text foretells instead of by
// doublings: each would copy the list and take fresh pages. The rest of the
// text up to the first "}" (where plain entries end) at the mean width of
// the entries read so far gives the count; the block is never larger than
// twice that text, so no text can make it larger than text it already holds.
// Plain lists grow past this many entries only once they have read as many.
constexpr size_t kEntriesBeforeSizing = 1024;

void reserve_for_rest(std::string_view text, size_t start, size_t at, vt::TimeSamples& out, size_t first) {
  const size_t close = text.find('}', at);
  if (close == std::string_view::npos) return;
  const size_t read = out.size() - first;
  const double width = static_cast<double>(at - start) / static_cast<double>(read);
  const size_t rest = static_cast<size_t>(static_cast<double>(close - at) / width) + 1;
  const size_t most = 2 * (close - start) / sizeof(vt::TimeSample);
  const size_t want = std::min(out.size() + rest + rest / 32, first + most);
  if (want > out.size()) out.reserve(want);
}

// Blanks, "," and ";": between a list's items, as the token parser skips them.
enum Between : uint8_t { kItem, kBlank, kSeparator };
constexpr std::array<Between, 256> kBetween = [] {
  std::array<Between, 256> t{};
  for (const char c : std::string_view(" \t\n\f\r")) t[static_cast<uint8_t>(c)] = kBlank;
  t[','] = t[';'] = kSeparator;
  return t;
}();

template <bool kBounded = false>
[[gnu::always_inline]] inline size_t past_separators(std::string_view s, size_t i) {
  while ((kBounded || i < s.size()) && kBetween[static_cast<uint8_t>(s[i])] != kItem) ++i;
  return i;
}

// A payload at i (a byte of s) that read_short_number takes whole: a
// number, or for a tuple type "(" its components ")" with blanks and
// separators between them. Moves i past it when it returns true.
// kBounded as for read_short_number.
template <class E, bool kBounded = false>
[[gnu::always_inline]] inline bool quick_payload(std::string_view s, size_t& i, E& e) {
  if constexpr (std::is_arithmetic_v<E>) {
    return read_short_number<E, kBounded>(s, i, e);
  } else {
    const size_t n = s.size();
    auto out = [n](size_t j) { return !kBounded && j >= n; };
    size_t j = i;
    if (s[j] != '(') return false;
    ++j;
    while (!out(j) && is_blank(s[j])) ++j;
    for (size_t c = 0; c < E::size(); ++c) {
      if (out(j) || !read_short_number<std::remove_cvref_t<decltype(e[c])>, kBounded>(s, j, e[c]))
        return false;
      j = past_separators<kBounded>(s, j);
    }
    if (out(j) || s[j] != ')') return false;
    i = j + 1;
    return true;
  }
}

// Spaces from i eight a step, as a line's indentation comes: the blanks
// after them are left to the caller.
[[gnu::always_inline]] inline size_t past_indentation(std::string_view s, size_t i) {
  constexpr uint64_t kSpaces = 0x2020202020202020ULL;
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if (w != kSpaces) break;
  }
  return i;
}

// A time-sample entry "time: value" from i and the separators after it,
// when read_short_number takes its numbers whole: i moves past them, and
// [last_start, last_end) spans the last token, as the plain scan leaves
// them. Any other entry (or the closing "}") is left to the plain scan.
// The text holds a "}" at or after i, which ends every scan here, so the
// reads do not check the text's end.
template <class E>
[[gnu::always_inline]] inline bool quick_sample(std::string_view s, size_t& i, double& time, E& v,
                                                size_t& last_start, size_t& last_end) {
  size_t j = i;
  while (is_blank(s[j])) ++j;
  if (!read_short_number<double, true>(s, j, time)) return false;
  while (is_blank(s[j])) ++j;
  if (s[j] != ':') return false;
  ++j;
  while (is_blank(s[j])) ++j;
  const size_t value_start = j;
  if (!quick_payload<E, true>(s, j, v)) return false;
  size_t start = std::is_arithmetic_v<E> ? value_start : j - 1, end = j;
  for (Between b; (b = kBetween[static_cast<uint8_t>(s[j])]) != kItem;) {
    if (b == kSeparator) {
      start = j;
      end = j + 1;
    }
    if (s[j++] == '\n') j = past_indentation(s, j);
  }
  i = j;
  last_start = start;
  last_end = end;
  return true;
}

template <VT K>
PlainSpan samples_as(std::string_view text, size_t at, vt::TimeSamples& out) {
  PlainText t(text, at);
  PlainSpan done{at, 0, 0};
  const size_t first = out.size();
  // No read here passes the first "}", so it bounds the quick reads throughout.
  const bool closed = text.find('}', at) != std::string_view::npos;
  bool sized = false;
  for (;;) {
    double time;
    PlainPayload<K> v;
    size_t i = t.at(), last_start, last_end;
    if (closed && quick_sample(text, i, time, v, last_start, last_end)) {
      t.move_past(i, last_start, last_end);
    } else {
      if (t.sees('}')) return done;
      if (!t.number(time) || !t.punct(':') || !plain_payload(t, v)) return done;
      t.separators();
    }
    if (out.size() == out.capacity() && !sized && out.size() - first >= kEntriesBeforeSizing) {
      sized = true;
      reserve_for_rest(text, at, t.at(), out, first);
    }
    out.push_back(vt::TimeSample{time, plain_value<K>(v)});
    done = t.span();
  }
}

// The bytes of s equal to a or b, eight a step: a byte that matches
// becomes zero, and a zero byte is the one whose high bit survives.
size_t count_bytes(std::string_view s, char a, char b) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL;
  auto zero_bytes = [](uint64_t w) { return ~(((w & kLow) + kLow) | w | kLow); };
  const uint64_t pa = kOnes * static_cast<uint8_t>(a), pb = kOnes * static_cast<uint8_t>(b);
  size_t n = 0, i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    n += static_cast<size_t>(std::popcount(zero_bytes(w ^ pa) | zero_bytes(w ^ pb)));
  }
  for (; i < s.size(); ++i) n += s[i] == a || s[i] == b;
  return n;
}

// The elements a plain list's text holds up to its "]" (a plain list holds
// none before its end): its tuples, or its numbers by their separators. The
// list is sized to it instead of by doublings, which copy it and leave up to
// half of it unused; never to more than twice its text's bytes, and past
// kEntriesBeforeSizing only once that many have read as plain entries.
template <class E>
size_t foretold_count(std::string_view text, size_t at) {
  const size_t close = text.find(']', at);
  if (close == std::string_view::npos) return 0;
  const std::string_view body = text.substr(at, close - at);
  size_t n;
  if constexpr (std::is_arithmetic_v<E>) {
    n = count_bytes(body, ',', ';') + (body.find_first_not_of(" \t\r\n,;") != std::string_view::npos);
  } else {
    n = count_bytes(body, '(', '(');
  }
  return std::min(n, 2 * body.size() / sizeof(E) + 1);
}

// The items from `at` (an item boundary of a list) that read_short_number
// takes whole, or for a tuple type tuples of them, with what separates
// them, into `items` (room for `room`). Stops at an item boundary: before
// the "]", before an item of another form, or with the room full; moves
// `at` there and returns the count. The general scan goes on from there as
// it would have reached it (with the state of locals, at a fraction of the cost).
// The text holds a "]" at or after `at`, which ends every scan here, so the
// reads do not check the text's end.
template <class E>
[[gnu::always_inline]] inline size_t quick_items(std::string_view s, size_t& at, unsigned char* items,
                                                 size_t room) {
  size_t i = at;
  while (is_blank(s[i])) ++i;
  size_t count = 0;
  while (count < room) {
    E e{};
    size_t j = i;
    if (!quick_payload<E, true>(s, j, e)) break;
    std::memcpy(items + count * sizeof(E), &e, sizeof(E));
    ++count;
    i = past_separators<true>(s, j);
  }
  at = i;
  return count;
}

template <VT K>
std::optional<PlainValue> array_as(std::string_view text, size_t at) {
  using E = typename vt::PayloadOf<K>::value_type;
  static_assert(std::is_trivially_copyable_v<E>);
  PlainText t(text, at);
  if (!t.punct('[')) return std::nullopt;
  const size_t body = t.at();
  // A short list is read here and copied out at its size, so that its text
  // need not be counted first; a longer one goes on sized as below.
  constexpr size_t kBuffered = 4096 / sizeof(E);
  static_assert(kBuffered <= kEntriesBeforeSizing);
  alignas(E) unsigned char buffer[kBuffered * sizeof(E)];
  const E* const read = std::launder(reinterpret_cast<const E*>(buffer));
  size_t quick_end = body;
  const bool closed = text.find(']', body) != std::string_view::npos;
  size_t n = closed ? quick_items<E>(text, quick_end, buffer, kBuffered) : 0;
  t.move_to(quick_end);
  for (;;) {
    if (t.punct(']')) return PlainValue{vt::Value::make<K>(std::vector<E>(read, read + n)), t.span()};
    if (n == kBuffered) break;
    E e;
    if (!plain_payload(t, e)) return std::nullopt;
    std::memcpy(buffer + n * sizeof(E), &e, sizeof(E));
    ++n;
    t.separators();
  }
  std::vector<E> out;
  const size_t foretold = foretold_count<E>(text, body);
  out.reserve(std::min(foretold, kEntriesBeforeSizing));
  for (size_t i = 0; i < n; ++i) out.push_back(read[i]);
  for (;;) {
    if (t.punct(']')) return PlainValue{vt::Value::make<K>(std::move(out)), t.span()};
    E e;
    if (!plain_payload(t, e)) return std::nullopt;
    if (out.size() == kEntriesBeforeSizing && foretold > out.capacity()) out.reserve(foretold);
    out.push_back(e);
    t.separators();
  }
}

template <VT K>
std::optional<PlainValue> tuple_as(std::string_view text, size_t at) {
  PlainText t(text, at);
  vt::PayloadOf<K> v{};
  if (!t.tuple(v)) return std::nullopt;
  return PlainValue{vt::Value::make<K>(v), t.span()};
}

}  // namespace

PlainSpan scan_plain_samples(std::string_view text, size_t at, vt::ValueType type, vt::TimeSamples& out) {
  using Scan = PlainSpan (*)(std::string_view, size_t, vt::TimeSamples&);
  static constexpr std::pair<VT, Scan> kScans[] = {
      {VT::Double, samples_as<VT::Double>}, {VT::TimeCode, samples_as<VT::TimeCode>},
      {VT::Float, samples_as<VT::Float>},   {VT::Vec2d, samples_as<VT::Vec2d>},
      {VT::Vec3d, samples_as<VT::Vec3d>},   {VT::Vec4d, samples_as<VT::Vec4d>},
      {VT::Vec2f, samples_as<VT::Vec2f>},   {VT::Vec3f, samples_as<VT::Vec3f>},
      {VT::Vec4f, samples_as<VT::Vec4f>}};
  for (const auto& [t, scan] : kScans)
    if (t == type) return scan(text, at, out);
  return {at, 0, 0};
}

std::optional<PlainValue> scan_plain_array(std::string_view text, size_t at, vt::ValueType type) {
  using Scan = std::optional<PlainValue> (*)(std::string_view, size_t);
  static constexpr std::pair<VT, Scan> kScans[] = {
      {VT::IntVec, array_as<VT::IntVec>},       {VT::FloatVec, array_as<VT::FloatVec>},
      {VT::DoubleVec, array_as<VT::DoubleVec>}, {VT::Vec2fVec, array_as<VT::Vec2fVec>},
      {VT::Vec3fVec, array_as<VT::Vec3fVec>},   {VT::Vec4fVec, array_as<VT::Vec4fVec>},
      {VT::Vec2dVec, array_as<VT::Vec2dVec>},   {VT::Vec3dVec, array_as<VT::Vec3dVec>},
      {VT::Vec4dVec, array_as<VT::Vec4dVec>},   {VT::Vec3iVec, array_as<VT::Vec3iVec>}};
  for (const auto& [t, scan] : kScans)
    if (t == type) return scan(text, at);
  return std::nullopt;
}

std::optional<PlainValue> scan_plain_tuple(std::string_view text, size_t at, vt::ValueType type) {
  using Scan = std::optional<PlainValue> (*)(std::string_view, size_t);
  static constexpr std::pair<VT, Scan> kScans[] = {
      {VT::Vec2f, tuple_as<VT::Vec2f>}, {VT::Vec3f, tuple_as<VT::Vec3f>}, {VT::Vec4f, tuple_as<VT::Vec4f>},
      {VT::Vec2d, tuple_as<VT::Vec2d>}, {VT::Vec3d, tuple_as<VT::Vec3d>}, {VT::Vec4d, tuple_as<VT::Vec4d>},
      {VT::Vec2i, tuple_as<VT::Vec2i>}, {VT::Vec3i, tuple_as<VT::Vec3i>}, {VT::Vec4i, tuple_as<VT::Vec4i>}};
  for (const auto& [t, scan] : kScans)
    if (t == type) return scan(text, at);
  return std::nullopt;
}

}  // namespace rovuvirod::usd::usda
