#include "usda/scalars.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace rovuvirod::usd::usda {
namespace {

// Reads one literal with `read` and renders the value, or "error: <text>".
template <class T>
std::string read_one(std::string_view text, PResult<T> (*read)(Parser&)) {
  Parser p(text);
  auto v = read(p);
  if (!v) return "error: " + error_text(*v.error());
  if constexpr (std::is_same_v<T, bool>) {
    return *v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return *v;
  } else if constexpr (std::is_same_v<T, gf::Half>) {
    return std::to_string(v->bits);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(*v)) return std::signbit(*v) ? "-nan" : "nan";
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
  EXPECT_EQ(read_one("-1", parse_uint),
            "error: Failed to parse u32 from '-1': invalid digit found in string");
  EXPECT_EQ(read_one("-0", parse_uint),
            "error: Failed to parse u32 from '-0': invalid digit found in string");
  EXPECT_EQ(read_one("4294967295", parse_uint), "4294967295");
  EXPECT_EQ(read_one("-9223372036854775808", parse_int64), "-9223372036854775808");
  EXPECT_EQ(read_one("18446744073709551615", parse_uint64), "18446744073709551615");
  EXPECT_EQ(read_one("18446744073709551616", parse_uint64),
            "error: Failed to parse u64 from '18446744073709551616': number too large to fit in target type");
}

TEST(Literals, FloatsAndTheirSpecialForms) {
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
  EXPECT_EQ(read_one("1e-50", parse_float), "0.000000");
  EXPECT_EQ(*float_from_text("1e-45"), std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(*double_from_text("2.2250738585072014e-308"), std::numeric_limits<double>::min());
  EXPECT_TRUE(std::signbit(*double_from_text("-0")));
  EXPECT_EQ(*double_from_text("0.1"), 0.1);
  EXPECT_EQ(*float_from_text("0.1"), 0.1f);
}

TEST(Literals, HalvesRoundTwice) {
  EXPECT_EQ(read_one("65504", parse_half), "31743");  // 0x7BFF, the largest finite half
  EXPECT_EQ(read_one("65519", parse_half), "31743");
  EXPECT_EQ(read_one("65520", parse_half), "31744");  // infinity
  EXPECT_EQ(read_one("1e-8", parse_half), "0");
  EXPECT_EQ(read_one("x", parse_half), "error: Failed to parse half from 'x': invalid float literal");
}

TEST(Literals, Bools) {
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
  EXPECT_EQ(read_one("", read_asset_ref), "error: Unexpected end of tokens");
}

TEST(Literals, FloatParseErrorCarriesTheFailureAsSource) {
  RawErrorPtr e = float_parse_error(FloatFailure::Invalid);
  EXPECT_EQ(e->message, "invalid float literal");
  ASSERT_TRUE(e->source);
  EXPECT_EQ(e->source->display(), "invalid float literal");
  EXPECT_EQ(float_parse_error(FloatFailure::Empty)->message, "cannot parse float from empty string");
}

}  // namespace
}  // namespace rovuvirod::usd::usda
