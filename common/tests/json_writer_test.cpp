#include "rovuvirod/common/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rovuvirod/common/json_reader.h"

namespace rovuvirod::common {
namespace {

TEST(JsonWriter, FormatsDoubles) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-250.0, "-250.0"},
      {0.25, "0.25"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {2.5e20, "2.5e+20"},
      {-1.25e100, "-1.25e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
      // Seventeen digits, past a string's inline buffer, in each form.
      {-0.00012345678901234567, "-0.00012345678901234567"},
      {1.2345678901234568e-05, "0.000012345678901234568"},
      {123456789012345.67, "123456789012345.67"},
      {-1.2345678901234567e-06, "-1.2345678901234567e-6"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_json_f64(c.value), c.text) << c.text;
    if (!std::isfinite(c.value)) continue;
    // Every finite form reads back to the same double, sign of zero included.
    auto back = JsonReader(c.text).read_f64();
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.value);
    EXPECT_EQ(std::signbit(*back), std::signbit(c.value));
  }
}

// Fixed notation's shortest digits, from the standard library, in this
// system's form: what every value from 1e-5 up to 1e16 must be written as.
std::string shortest_fixed(double value) {
  char text[400];
  const char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
  std::string out(text, static_cast<std::size_t>(end - text));
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

TEST(JsonWriter, WritesShortestFixedDigits) {
  // Every sixteenth up to 2^16, then a sparser grid up to 2^53 with each
  // value's neighbours, which are no sixteenths.
  std::vector<double> values;
  for (int64_t n = 1; n <= (int64_t{1} << 20); ++n) values.push_back(static_cast<double>(n) / 16);
  for (int64_t n = int64_t{1} << 20; n < (int64_t{1} << 57); n += n / 64 + 7) {
    const double v = static_cast<double>(n) / 16;
    values.insert(values.end(), {v, std::nextafter(v, 0.0), std::nextafter(v, 1e300)});
  }
  for (const double v : {0x1p32, 0x1p32 - 0.0625, 0x1p32 - 0.5, 1.0 / 32, 3.0 / 32, 0.1, 2e-5, 1e15 + 0.5}) {
    values.insert(values.end(), {v, std::nextafter(v, 0.0), std::nextafter(v, 1e300)});
  }
  for (const double v : values) {
    ASSERT_EQ(format_json_f64(v), shortest_fixed(v)) << v;
    ASSERT_EQ(format_json_f64(-v), shortest_fixed(-v)) << v;
  }
}

TEST(JsonWriter, WritesSinglePrecisionValuesWidened) {
  // Widened floats have few fractional bits, so their exact digits are often
  // the shortest; around where they stop being so (small odd numerators over
  // 2^k, over a range of binades) both ways must agree with the library.
  std::vector<double> values;
  for (float f = 1.0001e-5f; f < 1e7f; f = std::nextafter(f * 1.0007f, 1e30f)) values.push_back(f);
  for (int k = 1; k <= 24; ++k)
    for (std::int64_t m = 1; m < (std::int64_t{1} << 24); m += m < 4096 ? 1 : m / 64) {
      const double v = std::ldexp(static_cast<double>(m), -k);
      if (v >= 1e-5 && v < 1e16)
        values.insert(values.end(), {v, std::nextafter(v, 0.0), std::nextafter(v, 1e300)});
    }
  for (const double v : {0.0912628173828125, 0.11999893188476562, 0x1p52 - 0.5, 1e-5 + 0x1p-70, 0x1.8p-17}) {
    values.insert(values.end(), {v, std::nextafter(v, 0.0), std::nextafter(v, 1e300)});
  }
  for (const double v : values) {
    ASSERT_EQ(format_json_f64(v), shortest_fixed(v)) << v;
    ASSERT_EQ(format_json_f64(-v), shortest_fixed(-v)) << v;
  }
}

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"\x7f é €😀", "\"\x7f é €😀\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(JsonReader(out).read_string().value(), c.in);
  }
}

// A byte that needs an escape is found wherever it falls in a text of any
// length up to a few words, beside bytes that differ from it only in the
// top bit.
TEST(JsonWriter, EscapesAtEveryPosition) {
  const std::string_view text =
      "\xa2\xdc\x9f\xa0"
      "a b\xff\x80\x7f"
      "0123456789";
  const std::pair<char, std::string_view> specials[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"}, {'\n', "\\n"}};
  for (std::size_t length = 1; length <= text.size(); ++length)
    for (const auto& [special, escaped] : specials)
      for (std::size_t at = 0; at < length; ++at) {
        const std::string filler(text.substr(0, length));
        std::string in = filler;
        in[at] = special;
        const std::string expected =
            '"' + filler.substr(0, at) + std::string(escaped) + filler.substr(at + 1) + '"';
        std::string out;
        append_json_string(out, in);
        EXPECT_EQ(out, expected) << "byte " << int(special) << " at " << at << " of " << length;
        std::string keyed;
        JsonWriter(keyed).begin_object().key(in).u64(1).end_object();
        EXPECT_EQ(keyed, '{' + expected + ":1}")
            << "byte " << int(special) << " at " << at << " of " << length;
      }
}

TEST(JsonWriter, WritesStructuresInCallerOrder) {
  std::string out = "prefix:";
  JsonWriter w(out);
  w.begin_object()
      .key("z")
      .u64(UINT64_MAX)
      .key("a")
      .begin_array()
      .i64(INT64_MIN)
      .f64(0.5)
      .boolean(false)
      .null()
      .begin_object()
      .end_object()
      .begin_object()
      .key("\t")
      .u64(1)
      .end_object()
      .end_array()
      .key("m")
      .begin_array()
      .end_array()
      .key("s")
      .string("t")
      .key("q\"\n")
      .string("")
      .key("")
      .u64(2)
      .end_object();
  EXPECT_TRUE(w.done());
  EXPECT_EQ(out, R"(prefix:{"z":18446744073709551615,"a":[-9223372036854775808,0.5,false,null,{},{"\t":1}],)"
                 R"("m":[],"s":"t","q\"\n":"","":2})");
}

TEST(JsonWriterDeathTest, MisuseEndsTheProcess) {
  std::string out;
  EXPECT_DEATH(JsonWriter(out).begin_object().u64(1), "a value where a key is due");
  EXPECT_DEATH(JsonWriter(out).begin_array().key("k"), "a key outside an object");
  EXPECT_DEATH(JsonWriter(out).null().null(), "a second top-level value");
}

}  // namespace
}  // namespace rovuvirod::common
