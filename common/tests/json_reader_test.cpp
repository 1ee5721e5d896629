/*
 * Checks a pull-style JSON reader and the value trees built on it by feeding literal documents and
 * comparing results or exact error texts. Bad input mostly goes through `refusal`, which runs one
 * read and then `finish`, so a malformed value and trailing text both end in one message. The pull
 * tests walk containers step by step: begin, ask for the next element or key, consume its value,
 * repeat until told there is none. `read_sample` drives the same reader through per-key handlers.
 * The last tests turn text into nlohmann trees and empty trees of many shapes.
 */
#include "rovuvirod/common/json_reader.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "rovuvirod/common/json_value.h"

namespace rovuvirod::common {
namespace {

enum class Read { value, u64, u32, i64, f64 };

template <class T>
Status drop(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Reads `text` as one document of the given kind; the error message or "".
std::string refusal(std::string_view text, Read read, JsonLimits limits = {}) {
  JsonReader r(text, limits);
  Status status;
  switch (read) {
    case Read::value:
      status = drop(read_json_value(r));
      break;
    case Read::u64:
      status = drop(r.read_u64());
      break;
    case Read::u32:
      status = drop(r.read_u32());
      break;
    case Read::i64:
      status = drop(r.read_i64());
      break;
    case Read::f64:
      status = drop(r.read_f64());
      break;
  }
  // Trailing text is looked for only after the read itself succeeded: `{"a": 1} x` parses its
  // object and then fails here, at column 10.
  if (status) status = r.finish();
  if (status) return "";
  EXPECT_EQ(status.error().kind, ErrorKind::invalid_argument);
  return status.error().message;
}

// `nested(3)` gives `[[[]]]`, so column n holds the bracket that opens level n.
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonReader, RefusesWithLineAndColumn) {
  struct Case {
    std::string text;
    Read read;
    std::string message;
  };
  // Lines and columns count from 1, and columns count bytes: in the `\xC0\xAF` case the two-byte é
  // before it pushes the bad byte to column 9. A lone surrogate is reported at its backslash,
  // while input that ends inside an object is reported one past the last byte, column 7 for the
  // six bytes `{"a":1`. Keys are compared per object: in the first case the inner `a` is accepted
  // and only the second outer one is refused.
  const Case cases[] = {
      {"{\"a\": 1,\n  \"b\": {\"a\": 2},\n  \"a\": 3}", Read::value,
       "duplicate key \"a\" at line 3 column 3"},
      {"1.0", Read::u64, "expected an integer, found a fraction: 1.0 at line 1 column 1"},
      {" 1e2", Read::u64, "expected an integer, found an exponent: 1e2 at line 1 column 2"},
      {"-1", Read::u64, "expected an unsigned integer, found -1 at line 1 column 1"},
      {"-0", Read::u64, "expected an unsigned integer, found -0 at line 1 column 1"},
      {"18446744073709551616", Read::u64,
       "integer out of range [0, 18446744073709551615]: 18446744073709551616 at line 1 column 1"},
      {"4294967296", Read::u32, "integer out of range [0, 4294967295]: 4294967296 at line 1 column 1"},
      {"-9223372036854775809", Read::i64,
       "integer out of range [-9223372036854775808, 9223372036854775807]: -9223372036854775809 at line 1 "
       "column 1"},
      {"1.5", Read::i64, "expected an integer, found a fraction: 1.5 at line 1 column 1"},
      {"01", Read::u64, "number with a leading zero: 01 at line 1 column 1"},
      {"[-01]", Read::value, "number with a leading zero: -01 at line 1 column 2"},
      {"[1.]", Read::value, "invalid number 1. at line 1 column 2"},
      {"[.5]", Read::value, "expected a value, found '.' at line 1 column 2"},
      {"[+1]", Read::value, "expected a value, found '+' at line 1 column 2"},
      {"1e400", Read::f64, "number out of range: 1e400 at line 1 column 1"},
      {"1e-400", Read::f64, "number out of range: 1e-400 at line 1 column 1"},
      {"[1e400]", Read::value, "number out of range: 1e400 at line 1 column 2"},
      {"[18446744073709551616]", Read::value,
       "integer out of range: 18446744073709551616 at line 1 column 2"},
      {"\"a\\ud800\"", Read::value, "lone surrogate \\ud800 at line 1 column 3"},
      {"\"\\ud800\\u0041\"", Read::value, "lone surrogate \\ud800 at line 1 column 2"},
      {"\"\\udc00\\ud800\"", Read::value, "lone surrogate \\udc00 at line 1 column 2"},
      {"\"\\u12g4\"", Read::value, "invalid \\u escape at line 1 column 2"},
      {"\"\\x\"", Read::value, "invalid escape \"\\\\x\" at line 1 column 2"},
      {"\"a\tb\"", Read::value, "control character U+0009 in string at line 1 column 3"},
      {"[\"\xC3\xA9\", \"\xC0\xAF\"]", Read::value, "invalid UTF-8 in string at line 1 column 9"},
      {"\"\xED\xA0\x80\"", Read::value, "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xF4\x90\x80\x80\"", Read::value, "invalid UTF-8 in string at line 1 column 2"},
      {"\"abc", Read::value, "unterminated string at line 1 column 1"},
      {"{\"a\": 1} x", Read::value, "unexpected 'x' after the value at line 1 column 10"},
      {"{\"a\": 1}\n{}", Read::value, "unexpected '{' after the value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", Read::value, "expected a value, found byte 0xEF at line 1 column 1"},
      {"", Read::value, "expected a value, found the end of the input at line 1 column 1"},
      {"[1,]", Read::value, "expected a value, found ']' at line 1 column 4"},
      {"[1 2]", Read::value, "expected ',' or ']', found '2' at line 1 column 4"},
      {"{\"a\" 1}", Read::value, "expected ':' after a key, found '1' at line 1 column 6"},
      {"{\"a\":1,}", Read::value, "expected a key, found '}' at line 1 column 8"},
      {"{\"a\":1", Read::value, "expected ',' or '}', found the end of the input at line 1 column 7"},
      {"[tru]", Read::value, "invalid literal at line 1 column 2"},
      {"[nul", Read::value, "invalid literal at line 1 column 2"},
      {"\"x\"", Read::u64, "expected a number, found a string at line 1 column 1"},
      {nested(129), Read::value, "nesting deeper than 128 at line 1 column 129"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.text, c.read), c.message) << c.text;
}

TEST(JsonReader, DepthAndSizeLimits) {
  // Both limits are inclusive. Depth 128 passes under the default; with `max_depth` 127 the same
  // text fails at its 128th bracket.
  EXPECT_EQ(refusal(nested(128), Read::value), "");
  EXPECT_EQ(refusal(nested(127), Read::value, {.max_depth = 127}), "");
  EXPECT_EQ(refusal(nested(128), Read::value, {.max_depth = 127}),
            "nesting deeper than 127 at line 1 column 128");
  // `[1, 2]` is exactly six bytes and passes. A newline after it, though mere whitespace, is the
  // seventh byte and is refused at column 7.
  EXPECT_EQ(refusal("[1, 2]", Read::value, {.max_bytes = 6}), "");
  EXPECT_EQ(refusal("[1, 2]\n", Read::value, {.max_bytes = 6}),
            "document larger than 6 bytes at line 1 column 7");
}

TEST(JsonReader, ReadsNumbersExactly) {
  EXPECT_EQ(JsonReader("18446744073709551615").read_u64().value(), UINT64_MAX);
  EXPECT_EQ(JsonReader("4294967295").read_u32().value(), UINT32_MAX);
  EXPECT_EQ(JsonReader("-9223372036854775808").read_i64().value(), INT64_MIN);
  EXPECT_EQ(JsonReader("-0").read_i64().value(), 0);
  EXPECT_EQ(JsonReader("0").read_u64().value(), 0u);
  // 2^53 + 1 lies halfway between two doubles, 2^53 and 2^53 + 2, and the tie goes to the even
  // one, 2^53.
  EXPECT_EQ(JsonReader("9007199254740993").read_f64().value(), 9007199254740992.0);  // rounds to nearest
  EXPECT_EQ(JsonReader("5e-324").read_f64().value(), 5e-324);
  EXPECT_EQ(JsonReader("-1.25E+2").read_f64().value(), -125.0);
  double negative_zero = JsonReader("-0").read_f64().value();
  EXPECT_TRUE(negative_zero == 0 && std::signbit(negative_zero));
  EXPECT_EQ(JsonReader("-12.5e-1").read_number_text().value(), "-12.5e-1");
}

TEST(JsonReader, DecodesStringsExactly) {
  JsonReader r(R"("q\"b\\s\/\b\f\n\r\t\u0000\u00e9\u20AC\ud83d\ude00 raw é€😀")");
  EXPECT_EQ(r.read_string().value(), std::string("q\"b\\s/\b\f\n\r\t") + std::string(1, '\0') +
                                         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 raw é€😀");
  EXPECT_TRUE(r.finish());
}

TEST(JsonReader, PullsArraysObjectsAndSkips) {
  JsonReader r(" [ {\"k\": [1, {\"x\": null}], \"v\": true}, \"s\", [] ] ");
  EXPECT_EQ(r.peek().value(), JsonKind::array);
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(r.next_element().value());
  EXPECT_EQ(r.peek().value(), JsonKind::object);
  ASSERT_TRUE(r.begin_object());
  EXPECT_EQ(r.next_key().value(), "k");
  ASSERT_TRUE(r.skip_value());
  EXPECT_EQ(r.next_key().value(), "v");
  EXPECT_EQ(r.read_bool().value(), true);
  // An empty optional marks the end of the object; there is no separate call to close it, and the
  // outer array goes on directly.
  EXPECT_EQ(r.next_key().value(), std::nullopt);
  ASSERT_TRUE(r.next_element().value());
  EXPECT_EQ(r.read_string().value(), "s");
  ASSERT_TRUE(r.next_element().value());
  ASSERT_TRUE(r.begin_array());
  // The first false closes the empty inner array, the second the outer one, which leaves `finish`
  // just the trailing space.
  EXPECT_FALSE(r.next_element().value());
  EXPECT_FALSE(r.next_element().value());
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(r.position().column, 50u);  // after the trailing whitespace
}

// `skip_value` hands back no data but must validate as strictly as a real read. Otherwise a
// document could pass or fail depending on which parts the caller chose to use.
TEST(JsonReader, SkipRefusesWhatReadingWould) {
  for (auto [text, message] : {std::pair{"[{\"a\": 1, \"a\": 2}]", "duplicate key \"a\" at line 1 column 11"},
                               std::pair{"[[[1]]]", "nesting deeper than 2 at line 1 column 3"},
                               std::pair{"[\"\\ud800\"]", "lone surrogate \\ud800 at line 1 column 3"}}) {
    JsonReader r(text, {.max_depth = 2});
    auto status = r.skip_value();
    ASSERT_FALSE(status) << text;
    EXPECT_EQ(status.error().message, message);
  }
}

TEST(JsonReader, ErrorsAreSticky) {
  JsonReader r("[01, 2]");
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(r.next_element().value());
  // The leading zero in `01` makes this read fail. The later calls return that same error instead
  // of going on to `, 2`, so a caller may check late and still see the first cause.
  auto first = r.read_u64();
  ASSERT_FALSE(first);
  auto later = r.next_element();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), first.error());
  EXPECT_EQ(r.finish().error(), first.error());
}

struct Sample {
  std::string name;
  uint64_t size = 0;
  std::optional<bool> flag;
  std::optional<std::string> note;
};

// Fills a `Sample` from one object. `read_record` picks the handler by key, so the fields may come
// in the document's own order, and each handler consumes its value from `r`. The handlers capture
// `r` and `s` by reference and run inside this call, while both are alive. `ROVU_TRY` in a handler
// leaves only that handler; the outer one passes the error on.
Result<Sample> read_sample(std::string_view text) {
  JsonReader r(text);
  Sample s;
  ROVU_TRY(r.read_record({
      {"name", JsonField::required,
       [&]() -> Status {
         s.name = ROVU_TRY(r.read_string());
         // `error_here` reports where the value just read began, not where the reader now stands:
         // for `{"name": ""` that is column 10, the opening quote.
         if (s.name.empty()) return std::unexpected(r.error_here("name must not be empty"));
         return {};
       }},
      {"size", JsonField::required,
       [&]() -> Status {
         s.size = ROVU_TRY(r.read_u64());
         return {};
       }},
      {"flag", JsonField::optional,
       [&]() -> Status {
         s.flag = ROVU_TRY(r.read_bool());
         return {};
       }},
      {"note", JsonField::optional,
       [&]() -> Status {
         s.note = ROVU_TRY(r.read_string());
         return {};
       }},
  }));
  ROVU_TRY(r.finish());
  return s;
}

TEST(JsonReader, ReadsRecordsStrictly) {
  auto full = read_sample(R"({"size": 7, "name": "n", "flag": true, "note": "x"})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->name, "n");
  EXPECT_EQ(full->size, 7u);
  EXPECT_EQ(full->flag, true);
  EXPECT_EQ(full->note, "x");

  // `note` is absent and `flag` is null, and both end as `nullopt`. `read_bool` yields a bool or
  // an error, so `read_record` has to settle the null before the handler runs.
  auto sparse = read_sample(R"({"name": "n", "size": 0, "flag": null})");
  ASSERT_TRUE(sparse) << sparse.error().message;
  EXPECT_EQ(sparse->flag, std::nullopt);
  EXPECT_EQ(sparse->note, std::nullopt);

  struct Case {
    const char* text;
    const char* message;
  };
  // An unknown or duplicate key is reported at its opening quote, a wrong value at the value, and
  // a missing key at the closing brace, column 13 for `{"name": "n"}`. Null stands for absence
  // only in optional fields; for `size` it is refused as a non-number.
  for (const Case& c : {
           Case{R"({"name": "n", "size": 1, "colour": 2})", "unknown key \"colour\" at line 1 column 26"},
           Case{R"({"name": "n"})", "missing key \"size\" at line 1 column 13"},
           Case{R"({"name": "n", "size": null})", "expected a number, found null at line 1 column 23"},
           Case{R"({"name": "n", "name": "m", "size": 1})", "duplicate key \"name\" at line 1 column 15"},
           Case{R"({"name": "", "size": 1})", "name must not be empty at line 1 column 10"},
           Case{R"({"name": "n", "size": 1, "flag": 1})",
                "expected a boolean, found a number at line 1 column 34"},
           Case{R"(["name"])", "expected an object, found an array at line 1 column 1"},
       }) {
    auto r = read_sample(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(JsonValue, ParsesIntoTypedValuesInBytewiseKeyOrder) {
  auto v = parse_json_value(
      R"({"b": [1, -2, 2.5, "\u00e9"], "a": {"z": null, "B": false}, "é": 18446744073709551615})");
  ASSERT_TRUE(v) << v.error().message;
  // 1 is stored unsigned, -2 signed and 2.5 as floating point. The unsigned form is what lets
  // 18446744073709551615 survive exactly below.
  EXPECT_TRUE(v->at("b")[0].is_number_unsigned());
  EXPECT_TRUE(v->at("b")[1].is_number_integer());
  EXPECT_TRUE(v->at("b")[2].is_number_float());
  EXPECT_EQ(v->at("é").get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(write_json_value(*v),
            R"({"a":{"B":false,"z":null},"b":[1,-2,2.5,"é"],"é":18446744073709551615})");
}

// Deep chains (past the releaser's own record of the way down), wide levels
// and objects beside arrays all go; what is left is null.
// Repeats only when asked for: the later value stands, and each object
// says which keys it repeated, also once the tree has been moved.
TEST(JsonValue, RepeatedKeysOnRequest) {
  const std::string text = R"({"a":1,"b":{"c":1,"c":2,"d":3},"a":{"e":4}})";
  EXPECT_NE(parse_json_value(text).error().message.find("duplicate key \"c\""), std::string::npos);
  JsonRepeats repeats;
  auto parsed = parse_json_value(text, {}, repeats);
  ASSERT_TRUE(parsed) << parsed.error().message;
  nlohmann::json v = std::move(*parsed);
  EXPECT_EQ(v["a"]["e"], 4);
  EXPECT_EQ(v["b"]["c"], 2);
  ASSERT_TRUE(repeats.of(v));
  EXPECT_EQ(*repeats.of(v), std::vector<std::string>{"a"});
  ASSERT_TRUE(repeats.of(v["b"]));
  EXPECT_EQ(*repeats.of(v["b"]), std::vector<std::string>{"c"});
  // The pointer is null both for an object without repeats and for a value that is no object, so
  // callers must test it before use.
  EXPECT_EQ(repeats.of(v["a"]), nullptr);
  EXPECT_EQ(repeats.of(v["a"]["e"]), nullptr);
}

TEST(JsonValue, ReleaseEmptiesEveryShapeOfTree) {
  // Wraps a string `depth` times, by turns in an array and in an object: `chain(2)` is `{"k":
  // ["leaf", 1, []], "s": "t"}`. Each level has siblings beside the deep child, so a release must
  // deal with both.
  const auto chain = [](std::size_t depth) {
    nlohmann::json v = "leaf";
    for (std::size_t i = 0; i < depth; ++i)
      v = i % 2 == 0 ? nlohmann::json::array({std::move(v), 1, nlohmann::json::array()})
                     : nlohmann::json::object({{"k", std::move(v)}, {"s", "t"}});
    return v;
  };
  nlohmann::json wide = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) wide.push_back({{"a", {i, {{"b", {1, 2}}}}}, {"c", chain(3)}});
  nlohmann::json cases[] = {chain(10),
                            chain(255),
                            chain(256),
                            chain(257),
                            chain(2000),
                            wide,
                            nlohmann::json::object({{"x", chain(600)}, {"y", wide}}),
                            7,
                            "text",
                            nlohmann::json::array()};
  for (nlohmann::json& tree : cases) {
    release_json_value(tree);
    EXPECT_TRUE(tree.is_null());
  }
  nlohmann::json watched = chain(300);
  std::vector<nlohmann::json> list = {chain(300), wide, 1};
  {
    // The inner braces end both releasers before the checks: by then the single tree is null,
    // while the vector has lost its elements altogether.
    JsonReleaser releaser(watched);
    JsonReleaser list_releaser(list);
  }
  EXPECT_TRUE(watched.is_null());
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace rovuvirod::common
