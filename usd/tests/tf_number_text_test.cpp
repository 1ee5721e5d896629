/*
 * Checks how floating-point values become text, in a plain form and in a debug form with different
 * rules. Small helpers run the plain writers for double, float and half on an empty string, and
 * the tables sit on the values where the notation changes. The last test drives the nested debug
 * writer, whose callbacks fill in each value between the punctuation it emits.
 */
#include "rovuvirod/usd/tf/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rovuvirod/usd/tf/debug.h"

namespace rovuvirod::usd::tf {
namespace {

std::string d(double v) {
  std::string s;
  write_double(s, v);
  return s;
}
// The parameter stays a float: widened to double, 0.1f would need the digits 0.10000000149011612.
std::string f(float v) {
  std::string s;
  write_float(s, v);
  return s;
}
// Takes raw bits, so subnormals, infinities and NaN can be written exactly.
std::string h(uint16_t bits) {
  std::string s;
  write_half(s, gf::Half::from_bits(bits));
  return s;
}

// Positional notation runs from 1e-6 up to just below 1e15, so 999999999999999 is written out and
// 1e15 is not. Negative zero keeps its sign, but NaN loses it.
TEST(NumberText, Doubles) {
  struct Case {
    double value;
    std::string_view text;
  } cases[] = {
      {1, "1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e14, "100000000000000"},
      {999999999999999, "999999999999999"},
      {1e15, "1e15"},
      {1.5e15, "1.5e15"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9e-7, "9e-7"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {-0.0, "-0"},
      {0.0, "0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(d(c.value), c.text) << c.text;
}

// The digits are the fewest that identify the float, padded with zeros: 1e13f really holds
// 9999999827968 but prints as 10000000000000.
TEST(NumberText, FloatsUseTheirOwnShortestDigits) {
  EXPECT_EQ(f(0.1f), "0.1");
  EXPECT_EQ(f(16777216.0f), "16777216");
  EXPECT_EQ(f(std::numeric_limits<float>::max()), "3.4028235e38");
  EXPECT_EQ(f(1e13f), "10000000000000");
  EXPECT_EQ(f(1e15f), "1e15");
  EXPECT_EQ(f(-0.0f), "-0");
  EXPECT_EQ(f(-std::numeric_limits<float>::quiet_NaN()), "nan");
}

// Small halves switch to an exponent of at least two digits: 0x0400 is 2^-14 and prints as
// 6.10352e-05, where the double writer would not pad the exponent.
TEST(NumberText, HalvesUseSixSignificantDigits) {
  struct Case {
    uint16_t bits;
    std::string_view text;
  } cases[] = {
      {0x3C00, "1"},           {0xC000, "-2"},          {0x7BFF, "65504"},
      {0x5641, "100.062"},  // 100.0625, a tie going to the even digit
      {0x2E66, "0.0999756"},   {0x3555, "0.333252"},    {0x068E, "0.000100017"},
      {0x0400, "6.10352e-05"}, {0x0001, "5.96046e-08"}, {0x3800, "0.5"},
      {0x8000, "-0"},          {0x7C00, "inf"},         {0xFC00, "-inf"},
      {0xFE00, "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(h(c.bits), c.text) << std::hex << c.bits;
}

// The debug form keeps a decimal point on whole numbers (2 gives 2.0), stays positional from
// 0.0001 up to below 1e16, and spells NaN with capitals.
TEST(NumberText, DebugFloatRule) {
  struct Case {
    double value;
    std::string_view text;
  } cases[] = {
      {1e16, "1e16"},     {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"}, {0.00001, "1e-5"},
      {-0.0, "-0.0"},     {std::nan(""), "NaN"},
      {100.5, "100.5"},   {1.5e-5, "1.5e-5"},
      {2, "2.0"},         {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    std::string s;
    write_debug_f64(s, c.value);
    EXPECT_EQ(s, c.text);
  }
  std::string s;
  // This half is exactly 0.0999755859375. As a float it needs 0.099975586, while the half writer
  // stops at 0.0999756.
  write_debug_f32(s, gf::half_to_float(gf::Half::from_bits(0x2E66)));
  EXPECT_EQ(s, "0.099975586");
}

TEST(DebugOut, SingleAndMultiLineGrammar) {
  // One sequence of calls yields both layouts; the flag alone decides between inline separators
  // and indented lines with trailing commas.
  auto write = [](std::string& out, bool multi) {
    DebugOut d(out, multi);
    d.struct_("Vec2i")
        .field("x", [&] { d.i64(1); })
        .field("y", [&] { d.list().member([&] { d.optional(true, [&] { d.quoted("a"); }); }).finish(); })
        .finish();
  };
  std::string one, many;
  write(one, false);
  write(many, true);
  EXPECT_EQ(one, R"(Vec2i { x: 1, y: [Some("a")] })");
  EXPECT_EQ(many, "Vec2i {\n    x: 1,\n    y: [\n        Some(\n            \"a\",\n        ),\n    ],\n}");
  std::string empty;
  // Empty containers stay as bare brackets even in the multi-line form.
  DebugOut d(empty, true);
  d.list().finish();
  d.map().finish();
  EXPECT_EQ(empty, "[]{}");
}

}  // namespace
}  // namespace rovuvirod::usd::tf
