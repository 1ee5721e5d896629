#include "json_text.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace rovuvirod::connector {
namespace {

std::string take(char* text) {
  EXPECT_NE(text, nullptr);
  std::string s = text ? text : "";
  std::free(text);
  return s;
}

std::string escaped(std::string_view bytes) {
  JsonText j;
  j.put_string("v", bytes);
  std::string s = take(j.finish());
  return s.substr(5, s.size() - 6);  // {"v":...}
}

TEST(JsonText, Escaping) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\0b"s, "\"a\""},
      {"\x01", "\"\\u0001\""},
      {"\t\n", "\"\\u0009\\u000a\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\x7f/", "\"\x7f/\""},
      {"\xC3\x28", "\"\xEF\xBF\xBD(\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xF0\x9F\x98x", "\"\xEF\xBF\xBDx\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xE0\xA0\x80\xC3", "\"\xE0\xA0\x80\xEF\xBF\xBD\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

TEST(JsonText, MembersNumbersAndSkippedDoubles) {
  JsonText j;
  j.put_string("s", "x");
  j.put_double("inf", "%.17g", std::numeric_limits<double>::infinity());
  j.put_double("nan", "%g", std::nan(""));
  j.put_int("i", -9007199254740993);
  j.put_double("d", "%.17g", 0.1);
  j.put_double("g", "%g", 23.976023976023978);
  j.put_bool("b", false);
  j.put_raw("a", "[]");
  EXPECT_EQ(take(j.finish()),
            R"({"s":"x","i":-9007199254740993,"d":0.10000000000000001,"g":23.976,"b":false,"a":[]})");
}

TEST(JsonText, GrowsPastTheFirstAllocation) {
  std::string long_value(3000, 'z');
  JsonText j;
  j.put_string("k", long_value);
  j.put_int("n", 1);
  EXPECT_EQ(take(j.finish()), "{\"k\":\"" + long_value + "\",\"n\":1}");
}

TEST(JsonText, JoinArray) {
  char* parts[] = {heap_string("{\"a\":1}"), heap_string("{}")};
  EXPECT_EQ(take(join_array(parts, 2)), R"([{"a":1},{}])");
  EXPECT_EQ(take(join_array(nullptr, 0)), "[]");
}

}  // namespace
}  // namespace rovuvirod::connector
