// Scalar literals of the text layer format: booleans, integers and floats of
// each width, item texts, asset references; and the number conversions they
// use, which follow the format's acceptance rules exactly (std::from_chars
// underneath, with the sign and word forms handled here).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/gf/half.h"
#include "rovuvirod/usd/tf/token.h"
#include "rovuvirod/usd/vt/value.h"
#include "usda/token_stream.h"

namespace rovuvirod::usd::usda {

enum class IntFailure : uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };
enum class FloatFailure : uint8_t { Empty, Invalid };

std::string_view describe(IntFailure f);
std::string_view describe(FloatFailure f);

// Decimal integer text: optional "+" (or "-" for signed types), digits only.
template <class T>
common::Expected<T, IntFailure> int_from_text(std::string_view text);
extern template common::Expected<uint8_t, IntFailure> int_from_text<uint8_t>(std::string_view);
extern template common::Expected<int32_t, IntFailure> int_from_text<int32_t>(std::string_view);
extern template common::Expected<uint32_t, IntFailure> int_from_text<uint32_t>(std::string_view);
extern template common::Expected<int64_t, IntFailure> int_from_text<int64_t>(std::string_view);
extern template common::Expected<uint64_t, IntFailure> int_from_text<uint64_t>(std::string_view);

// Optional sign, then a decimal number (1, 1., .5, 1e5) or inf, infinity,
// nan in any case; rounded to nearest, out-of-range magnitudes to infinity
// or zero.
common::Expected<double, FloatFailure> double_from_text(std::string_view text);
common::Expected<float, FloatFailure> float_from_text(std::string_view text);

// The text of one literal by the number-text rule: a string's text, a
// number, an identifier, inf, +inf or -inf.
struct ItemText {
  UsdaToken token;
  std::string_view word;  // "inf" or "-inf" for the keyword forms
  std::string_view text() const { return word.empty() ? token.text() : word; }
};
PResult<ItemText> read_number_text(Parser& p);

PResult<bool> parse_bool(Parser& p);
PResult<uint8_t> parse_uchar(Parser& p);
PResult<int32_t> parse_int(Parser& p);
PResult<uint32_t> parse_uint(Parser& p);
PResult<int64_t> parse_int64(Parser& p);
PResult<uint64_t> parse_uint64(Parser& p);
PResult<gf::Half> parse_half(Parser& p);
PResult<float> parse_float(Parser& p);
PResult<double> parse_double(Parser& p);

PResult<std::string> read_item_text(Parser& p);
PResult<tf::Token> read_item_token(Parser& p);
// The next token must be an AssetRef; its text.
PResult<std::string> read_asset_ref(Parser& p);

PResult<bool> bool_from_text(std::string_view text);
// The shortest decimal text of a double that reads back to it, without an
// exponent and without a fraction when whole ("1", "2.5", "-0"; "inf",
// "-inf", "NaN").
std::string plain_decimal(double v);
// "invalid float literal" or "cannot parse float from empty string".
RawErrorPtr float_parse_error(FloatFailure f);

// Plain numeric values read from the text at `at` without the token
// stream, where only blanks and separators stand between the tokens; what
// they cannot take whole (a comment, another value form, a number that does
// not convert) is left to the token parser, which reads it (and reports
// what is wrong) as it would have anyway.
struct PlainSpan {
  size_t end;                   // the text read, up to here
  size_t last_start, last_end;  // the last token taken (when end moved)
};
// Time-sample entries "time: value" straight into `out`, for values of a
// double or float, or a tuple of two to four of them; stops before the
// first entry it cannot take whole, or the closing "}".
PlainSpan scan_plain_samples(std::string_view text, size_t at, vt::ValueType type, vt::TimeSamples& out);
// A value read whole by a plain scan, and the text it took.
struct PlainValue {
  vt::Value value;
  PlainSpan span;
};
// A whole "[...]" array of ints, floats, doubles or tuples of them; none
// when any of it is not plain.
std::optional<PlainValue> scan_plain_array(std::string_view text, size_t at, vt::ValueType type);
// A whole "(...)" tuple of two to four ints, floats or doubles; none when
// any of it is not plain.
std::optional<PlainValue> scan_plain_tuple(std::string_view text, size_t at, vt::ValueType type);

}  // namespace rovuvirod::usd::usda
