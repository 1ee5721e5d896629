/*
 * Checks how single literals and whole number lists are read from layer text, including the exact
 * wording of errors. The literal tests run tables of input and expected text through one helper,
 * which starts a parser on the input and renders the value or the error as a string. The list
 * tests call the plain scans directly, without a parser, and compare each element bit for bit with
 * the standard library's conversion of the same text. The scans may also decline or stop early, so
 * those tests check what is refused and where the scan ends.
 */
#include "usda/scalars.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace rovuvirod::usd::usda {
namespace {

// Reads one literal with `read` and renders the value, or "error: <text>".
template <class T>
std::string read_one(std::string_view text, PResult<T> (*read)(Parser&)) {
  // Just the reader's result is looked at; text left over after the literal goes unnoticed here.
  Parser p(text);
  auto v = read(p);
  if (!v) return "error: " + error_text(*v.error());
  // Bool needs its own branch, since std::to_string would promote it and print 1 or 0.
  if constexpr (std::is_same_v<T, bool>) {
    return *v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return *v;
  } else if constexpr (std::is_same_v<T, gf::Half>) {
    // A half is shown as its bit pattern in decimal, so 31743 in a test means 0x7BFF.
    return std::to_string(v->bits);
  } else if constexpr (std::is_floating_point_v<T>) {
    // How a NaN and its sign are printed differs between C libraries, so both forms are spelled
    // out here.
    if (std::isnan(*v)) return std::signbit(*v) ? "-nan" : "nan";
    // std::to_string prints six decimals, so 1e-50 would look like zero even if it were kept;
    // checks that need exact values compare the numbers themselves.
    return std::to_string(*v);
  } else {
    return std::to_string(*v);
  }
}

struct Case {
  std::string_view input;
  std::string_view expected;
};

TEST(Literals, Integers) {
  // Quoted and bare numbers go through the same conversion, and the message quotes the text
  // without its quotation marks. Where a text both overflows and holds a bad character, as in
  // 99999999999a, the overflow is what gets reported.
  const Case i32[] = {
      {"42", "42"},
      {"\"42\"", "42"},
      {"007", "7"},
      {"+5", "5"},
      {"-2147483648", "-2147483648"},
      {"-2147483649",
       "error: Failed to parse i32 from '-2147483649': number too small to fit in target type"},
      {"2147483648", "error: Failed to parse i32 from '2147483648': number too large to fit in target type"},
      {"1.0", "error: Failed to parse i32 from '1.0': invalid digit found in string"},
      {"1e3", "error: Failed to parse i32 from '1e3': invalid digit found in string"},
      {"abc", "error: Failed to parse i32 from 'abc': invalid digit found in string"},
      {"\"\"", "error: Failed to parse i32 from '': cannot parse integer from empty string"},
      {"inf", "error: Failed to parse i32 from 'inf': invalid digit found in string"},
      {"\"+-5\"", "error: Failed to parse i32 from '+-5': invalid digit found in string"},
      {"\"99999999999a\"",
       "error: Failed to parse i32 from '99999999999a': number too large to fit in target type"},
  };
  for (const auto& c : i32) EXPECT_EQ(read_one(c.input, parse_int), c.expected) << c.input;

  EXPECT_EQ(read_one("255", parse_uchar), "255");
  EXPECT_EQ(read_one("256", parse_uchar),
            "error: Failed to parse u8 from '256': number too large to fit in target type");
  // For unsigned types a minus sign is an invalid digit, not a value that is too small; that holds
  // for -0 as well.
  EXPECT_EQ(read_one("-1", parse_uint),
            "error: Failed to parse u32 from '-1': invalid digit found in string");
  EXPECT_EQ(read_one("-0", parse_uint),
            "error: Failed to parse u32 from '-0': invalid digit found in string");
  EXPECT_EQ(read_one("4294967295", parse_uint), "4294967295");
  // The 64-bit limits show that no digits are lost on the way: 18446744073709551615 is 2^64 - 1,
  // which a detour through double would round up to 2^64.
  EXPECT_EQ(read_one("-9223372036854775808", parse_int64), "-9223372036854775808");
  EXPECT_EQ(read_one("18446744073709551615", parse_uint64), "18446744073709551615");
  EXPECT_EQ(read_one("18446744073709551616", parse_uint64),
            "error: Failed to parse u64 from '18446744073709551616': number too large to fit in target type");
}

TEST(Literals, FloatsAndTheirSpecialForms) {
  // Values too large for the type become infinity and are not errors. A bare sign must be directly
  // followed by its number or inf: "+ 1" and a bare -nan fail, while the quoted "-nan" is
  // converted as one text and passes. Quoted text is neither trimmed nor read as hex, and a NaN
  // payload is refused.
  const Case f64[] = {
      {"1.5", "1.500000"},
      {"-inf", "-inf"},
      {"+inf", "inf"},
      {"inf", "inf"},
      {"nan", "nan"},
      {"NaN", "nan"},
      {"Infinity", "inf"},
      {"\"-nan\"", "-nan"},
      {"\"1.\"", "1.000000"},
      {"\".5\"", "0.500000"},
      {"1e400", "inf"},
      {"-1e400", "-inf"},
      {"\"0e99999\"", "0.000000"},
      {"-nan", "error: Expected number after '-', got Identifier(\"nan\")"},
      {"+ 1", "error: Expected number after '+', got Number(\"1\")"},
      {"<a>", "error: Expected a number, identifier, or string, got PathRef(\"a\")"},
      {"def", "error: Expected a number, identifier, or string, got Def"},
      {"\"1e\"", "error: Failed to parse f64 from '1e': invalid float literal"},
      {"\" 1\"", "error: Failed to parse f64 from ' 1': invalid float literal"},
      {"\"0x10\"", "error: Failed to parse f64 from '0x10': invalid float literal"},
      {"\"nan(1)\"", "error: Failed to parse f64 from 'nan(1)': invalid float literal"},
      {"\"\"", "error: Failed to parse f64 from '': cannot parse float from empty string"},
  };
  for (const auto& c : f64) EXPECT_EQ(read_one(c.input, parse_double), c.expected) << c.input;
  // Underflow is no error either: 1e-50 lies far below the smallest float and reads as zero.
  EXPECT_EQ(read_one("1e-50", parse_float), "0.000000");
  // The smallest float is about 1.4e-45, so 1e-45 is nearer to it than to zero and must round up
  // to it.
  EXPECT_EQ(*float_from_text("1e-45"), std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(*double_from_text("2.2250738585072014e-308"), std::numeric_limits<double>::min());
  // -0 == 0 holds for floating point, so the sign bit has to be tested by itself.
  EXPECT_TRUE(std::signbit(*double_from_text("-0")));
  // Exact equality is intended: the result must be the double nearest to the text, the same one
  // the compiler picks for the literal.
  EXPECT_EQ(*double_from_text("0.1"), 0.1);
  EXPECT_EQ(*float_from_text("0.1"), 0.1f);
}

TEST(Literals, HalvesRoundTwice) {
  EXPECT_EQ(read_one("65504", parse_half), "31743");  // 0x7BFF, the largest finite half
  // Near 65504 halves are 32 apart, so the midpoint to the next step is 65520. 65519 rounds down
  // to the largest finite half; 65520 is a tie, goes to the even side and becomes infinity.
  EXPECT_EQ(read_one("65519", parse_half), "31743");
  EXPECT_EQ(read_one("65520", parse_half), "31744");  // infinity
  // The smallest half is 2^-24, about 6e-8; 1e-8 is less than half of that and rounds to zero.
  EXPECT_EQ(read_one("1e-8", parse_half), "0");
  EXPECT_EQ(read_one("x", parse_half), "error: Failed to parse half from 'x': invalid float literal");
}

TEST(Literals, Bools) {
  // Words match in any of the letter cases shown, quoted or bare, while numbers are judged by
  // value: 1.0 is true, and -0 and 0e5 are false. A bare inf is a token of its own and not a word,
  // hence the different message.
  const Case cases[] = {
      {"true", "true"},
      {"TRUE", "true"},
      {"\"False\"", "false"},
      {"0", "false"},
      {"1", "true"},
      {"1.0", "true"},
      {"-0", "false"},
      {"0e5", "false"},
      {"2", "error: Numeric bool literals must be 0 or 1, got 2"},
      {"\"yes\"", "error: Unexpected value for bool literal: yes"},
      {"inf", "error: Unexpected token for bool literal: Inf"},
      {"(", "error: Unexpected token for bool literal: Punctuation('(')"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_one(c.input, parse_bool), c.expected) << c.input;
}

TEST(Literals, ItemTextsAndAssetReferences) {
  // Item texts keep the spelling of the token: 12 stays "12", and a:b is one name, not three
  // tokens. The keyword None is refused, although it looks like an identifier.
  const Case cases[] = {
      {"foo", "foo"},
      {"a:b", "a:b"},
      {"12", "12"},
      {"\"x\"", "x"},
      {"inf", "inf"},
      {"-inf", "-inf"},
      {"None", "error: Expected a number, identifier, or string, got None"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_one(c.input, read_item_text), c.expected) << c.input;
  EXPECT_EQ(read_one("@a.usd@", read_asset_ref), "a.usd");
  EXPECT_EQ(read_one("<a>", read_asset_ref), "error: Asset reference expected, got PathRef(\"a\")");
  // With no token at all the error is about the end of input, not about the expected kind of
  // token.
  EXPECT_EQ(read_one("", read_asset_ref), "error: Unexpected end of tokens");
}

TEST(Literals, FloatParseErrorCarriesTheFailureAsSource) {
  RawErrorPtr e = float_parse_error(FloatFailure::Invalid);
  EXPECT_EQ(e->message, "invalid float literal");
  // Asserted and not just expected, because the next line dereferences the source.
  ASSERT_TRUE(e->source);
  EXPECT_EQ(e->source->display(), "invalid float literal");
  EXPECT_EQ(float_parse_error(FloatFailure::Empty)->message, "cannot parse float from empty string");
}

// The decimal conversion of the target type, for texts it takes whole ('+' aside).
template <class T>
T converted(std::string_view text) {
  // std::from_chars takes a leading minus but not a plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  T v{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A range error or unread characters mark the test as failed, but v is still returned and the
  // caller goes on.
  EXPECT_TRUE(ec == std::errc() && ptr == text.data() + text.size()) << text;
  return v;
}

template <class T>
auto bits(T v) {
  // Floating-point values are compared as unsigned integers of the same size, so that -0 and 0
  // count as different. Integers are returned as they are.
  if constexpr (std::is_floating_point_v<T>)
    return std::bit_cast<std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>(v);
  else
    return v;
}

// Reads `items` as a "[...]" list of type K and checks each element against
// the conversion of its text, bit for bit.
template <vt::ValueType K, class T>
void expect_list_converts(const std::vector<std::string>& items) {
  std::string text = "[";
  // Each item is followed by ", ", so the text ends like "[1, 2, ]": the scan has to accept a
  // trailing comma.
  for (const auto& item : items) text += item + ", ";
  text += "]";
  auto read = scan_plain_array(text, 0, K);
  ASSERT_TRUE(read) << text;
  // The end is one past the closing bracket, which here is the end of the text.
  EXPECT_EQ(read->span.end, text.size());
  const auto* got = read->value.template get<K>();
  ASSERT_TRUE(got);
  // The sizes must agree before the loop below indexes both lists.
  ASSERT_EQ(got->size(), items.size());
  for (size_t i = 0; i < items.size(); ++i)
    EXPECT_EQ(bits((*got)[i]), bits(converted<T>(items[i]))) << items[i];
}

// Decimal texts of up to `most` digits split by a point at random (as the
// list form takes them: digits on both sides), with
// signs, leading and trailing zeros.
std::vector<std::string> random_decimals(std::mt19937& rng, size_t count, int most, bool fractions) {
  std::vector<std::string> out;
  // Both ends of these ranges are included, so pick(rng) == 0 comes true about one time in eight.
  std::uniform_int_distribution<int> digit(0, 9), len(1, most), pick(0, 7);
  for (size_t n = 0; n < count; ++n) {
    std::string digits;
    for (int i = len(rng); i > 0; --i) digits += static_cast<char>('0' + digit(rng));
    // The second draw happens just when the first gives no minus; most texts end up without a
    // sign.
    std::string t = pick(rng) == 0 ? "-" : pick(rng) == 0 ? "+" : "";
    if (fractions && digits.size() > 1 && pick(rng) != 0) {
      // Position 1 to size - 1 leaves a digit on each side: "123" can become "1.23" or "12.3", not
      // ".123" or "123.".
      const size_t point = std::uniform_int_distribution<size_t>(1, digits.size() - 1)(rng);
      digits.insert(point, ".");
      // Zeros are added at the end just after a point was inserted; on a whole number they would
      // multiply it by 100.
      if (pick(rng) == 0) digits += "00";
    }
    // t holds the sign so far, so the zeros land between sign and digits, as in "-0042".
    if (pick(rng) == 0) t += "00";
    out.push_back(t + digits);
  }
  return out;
}

TEST(PlainArrays, NumbersReadAsTheDecimalConversionGivesThem) {
  // The fixed seed makes a failure repeatable with the same standard library; the distributions
  // may draw differently in another one.
  std::mt19937 rng(20261230);
  // Several entries sit where float precision runs out. 16777217 is 2^24 + 1, which a float can't
  // hold, and rounds to 16777216; 8388607.5 is still exact, while 8388608.5 is a tie that rounds
  // to 8388608.
  const std::vector<std::string> edges = {"0",
                                          "-0",
                                          "-0.0",
                                          "0.5",
                                          "-0.5",
                                          "0.1",
                                          "0.3",
                                          "9999999",
                                          "99999999",
                                          "1234567",
                                          "0.0000001",
                                          "0.00000001",
                                          "16777215",
                                          "16777216",
                                          "16777217",
                                          "1677721.5",
                                          "8388607.5",
                                          "8388608.5",
                                          "0.15625",
                                          "10000000000",
                                          "-.5",
                                          "007",
                                          "00.50",
                                          "1.2500000",
                                          "3.4028235e38",
                                          "1e-45",
                                          "1.4e-45",
                                          "1e10",
                                          "2.5e-3",
                                          "123456789012345678",
                                          "0.000000000000000000000000000000000000000000001"};
  for (const auto& items : {edges, random_decimals(rng, 3000, 10, true)}) {
    expect_list_converts<vt::ValueType::FloatVec, float>(items);
    expect_list_converts<vt::ValueType::DoubleVec, double>(items);
  }
  // Eighteen digits go beyond the 2^53 up to which a double holds every whole number, so these
  // texts need correct rounding and not just a division of exact values.
  expect_list_converts<vt::ValueType::DoubleVec, double>(random_decimals(rng, 3000, 18, true));
  const std::vector<std::string> ints = {"0",           "-0",        "+7",         "007",       "2147483647",
                                         "-2147483648", "999999999", "-999999999", "1000000000"};
  for (const auto& items : {ints, random_decimals(rng, 3000, 10, false)}) {
    std::vector<std::string> fit;
    for (const auto& t : items) {
      const long long v = std::stoll(t);
      // Random texts of ten digits can exceed int32, and one such item would make the scan refuse
      // the whole list. They are still within reach of stoll.
      if (v >= INT32_MIN && v <= INT32_MAX) fit.push_back(t);
    }
    expect_list_converts<vt::ValueType::IntVec, int32_t>(fit);
  }
}

TEST(PlainArrays, TuplesAndWhatTheyCannotTake) {
  auto vec3f = [](std::string_view text) { return scan_plain_array(text, 0, vt::ValueType::Vec3fVec); };
  // The text mixes what the scan must accept: a missing space after a comma, a space before one,
  // an exponent, a point without a leading digit, and ';' between tuples.
  auto read = vec3f("[(-0.5, 0.25,1), (1e3 , -0, -.5);(3,2,1)]");
  ASSERT_TRUE(read);
  const auto& v = *read->value.get<vt::ValueType::Vec3fVec>();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0][0], -0.5f);
  EXPECT_EQ(v[0][1], 0.25f);
  EXPECT_EQ(v[0][2], 1.0f);
  EXPECT_EQ(v[1][0], 1000.0f);
  // The sign must survive even though "-0" is written like an integer.
  EXPECT_TRUE(std::signbit(v[1][1]));
  EXPECT_EQ(v[1][2], -0.5f);
  EXPECT_EQ(v[2][0], 3.0f);
  // Anything the plain scan cannot take whole is left to the token parser.
  for (std::string_view text : {"[(1, 2)]", "[(1, 2, 3, 4)]", "[(1, 2, 3) # c\n]", "[(1, 2, 3)",
                                "[(1, 2, 3),", "[(1, 2, 3x)]", "[(1, 2, 1.5.)]"})
    EXPECT_FALSE(vec3f(text)) << text;
  auto ints = [](std::string_view text) { return scan_plain_array(text, 0, vt::ValueType::IntVec); };
  // Refused are values just outside int32, a fraction, a missing comma, a sign without digits and
  // a missing bracket. One bad item is enough: "[1, 2.5]" yields nothing, not a list of one.
  for (std::string_view text : {"[2147483648]", "[-2147483649]", "[1, 2.5]", "[1 2x]", "[1, -]", "[1"})
    EXPECT_FALSE(ints(text)) << text;
  // The scan ends at the first closing bracket and ignores what follows: "[1, 2]" is six
  // characters long, so the end is 6.
  auto tail = ints("[1, 2] 3]");
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->span.end, 6u);
  EXPECT_EQ(tail->value.get<vt::ValueType::IntVec>()->size(), 2u);
}

TEST(PlainSamples, EntriesUpToWhatTheScanCannotTake) {
  struct SampleCase {
    std::string_view text;
    size_t entries;         // read before the scan stops
    std::string_view rest;  // the text left to the token parser
    std::string_view last;  // the last token taken
  };
  // Entries are taken whole or not at all. In "0: (1, 2, 3); 1: (4, 5) }" the second tuple is too
  // short, so the rest starts again at its time, "1:", and the last token taken is the ';' before
  // it.
  const SampleCase cases[] = {
      {"0: (1, 2.5, -3),\n    1.5: (0.25, 1e3, -.5); 2:(4,5,6) }", 3, "}", ")"},
      {"0: (1, 2, 3), # note\n 1: (4, 5, 6) }", 1, "# note\n 1: (4, 5, 6) }", ","},
      {"0: (1, 2, 3), 1: (4, 5, 6)", 2, "", ")"},
      {"0: (1, 2, 3); 1: (4, 5) }", 1, "1: (4, 5) }", ";"},
      {"0: (1, 2, 3),\n 1: (4, 5, 6x) }", 1, "1: (4, 5, 6x) }", ","},
      {"0: (1, 2, 3)\n          ;\n                 1: (4, 5, 6)\n}", 2, "}", ")"},
      {"0: (1, 2, 3)\n          ;}", 1, "}", ";"},
  };
  for (const auto& c : cases) {
    vt::TimeSamples out;
    const PlainSpan span = scan_plain_samples(c.text, 0, vt::ValueType::Vec3d, out);
    EXPECT_EQ(out.size(), c.entries) << c.text;
    // span.end lies past the blanks that follow the last token, so the rest starts directly at the
    // next one. It can therefore be larger than last_end.
    EXPECT_EQ(c.text.substr(span.end), c.rest) << c.text;
    EXPECT_EQ(c.text.substr(span.last_start, span.last_end - span.last_start), c.last) << c.text;
  }
  vt::TimeSamples out;
  const std::string_view text = "0: (1, 2.5, -3),\n    1.5: (0.25, 1e3, -.5); 2:(4,5,6) }";
  scan_plain_samples(text, 0, vt::ValueType::Vec3d, out);
  // All three entries must be there before they are indexed; the times and values chosen are exact
  // in binary, so plain equality works.
  ASSERT_EQ(out.size(), 3u);
  const std::pair<double, gf::Vec3d> want[] = {{0, {1, 2.5, -3}}, {1.5, {0.25, 1000, -0.5}}, {2, {4, 5, 6}}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].time, want[i].first);
    EXPECT_EQ(*out[i].value.get<vt::ValueType::Vec3d>(), want[i].second);
  }
}

}  // namespace
}  // namespace rovuvirod::usd::usda
