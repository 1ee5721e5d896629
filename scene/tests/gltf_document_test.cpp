// The glTF document: the GLB container, the JSON rules, the asset version,
// the required extensions, the declared-size guard and the member readers.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gltf_in/internal.h"
#include "gltf_test_util.h"

namespace rovuvirod::scene::gltf_in {
namespace {

using nlohmann::json;
using test::glb_container;
using test::outcome;
using test::to_bytes;

// The smallest document that passes the version check, so a container case that wraps it can fail
// only on the container. It is 27 bytes, which chunk() pads to 28: with its 8-byte chunk header
// and the 12-byte file header, a GLB of it alone is 48 bytes.
constexpr std::string_view kMinimal = R"({"asset":{"version":"2.0"}})";

// The 12-byte file header: the magic, then the version and length as 32-bit words. Nothing here
// checks the length against real data, so a case can declare whatever it likes.
Bytes header(std::uint32_t version, std::uint32_t length) {
  Bytes out = to_bytes("glTF");
  // Shifting by 0, 8, 16 and 24 writes the low byte first, whatever the host's byte order: version
  // 2 goes out as 02 00 00 00.
  for (std::uint32_t v : {version, length})
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  return out;
}

// One chunk: its data size, its type, then the data padded with spaces to a multiple of 4. The
// spaces are used for BIN chunks too.
Bytes chunk(std::uint32_t type, Bytes data) {
  Bytes out;
  // The size is taken before the resize below, so the field holds the unpadded size. For "abcde"
  // it says 5 while 8 data bytes follow. With the two steps swapped the Container test could not
  // tell data from padding.
  for (std::uint32_t v : {static_cast<std::uint32_t>(data.size()), type})
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  // Adding 3 and clearing the two low bits rounds up to a multiple of 4: 5 becomes 8, 27 becomes
  // 28, and 4 stays 4.
  data.resize((data.size() + 3) & ~std::size_t{3}, ' ');
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A GLB of the chunks, its length field the total (or `length`).
Bytes glb_of(std::vector<Bytes> chunks, std::optional<std::uint32_t> length = std::nullopt,
             std::size_t extra = 0) {
  Bytes body;
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  // Without an override the length is the 12 header bytes plus the padded chunks. A given length
  // is written as it stands, even where it contradicts the body.
  Bytes out = header(2, length.value_or(static_cast<std::uint32_t>(12 + body.size())));
  out.insert(out.end(), body.begin(), body.end());
  // The trailing bytes are added after the length is fixed, so the header does not count them
  // unless the caller's own length does.
  out.resize(out.size() + extra, 'x');
  return out;
}

// The type numbers as chunk() takes them, which writes them low byte first. The container cases
// use 7 as a type the reader does not know.
constexpr std::uint32_t kJson = 0x4E4F534A, kBin = 0x004E4942;

// Opens the bytes with a fresh context, so no producer carries over between cases, and turns the
// result into text to compare: "ok" or the error. On failure *out is left untouched.
std::string open(const Bytes& bytes, Document* out = nullptr) {
  job::ConversionContext ctx;
  auto doc = open_document(bytes, ctx);
  // Only the document inside is moved from; the result itself still counts as a success, so
  // outcome() on the next line still gives "ok".
  if (doc && out) *out = std::move(*doc);
  return outcome(doc);
}

// The cases also pin which complaint wins. Version 1 with length 0 is wrong twice and is declined
// for its version. A lone unknown chunk means no JSON chunk first, but an unknown chunk with JSON
// after it means chunks out of order. In "chunk past the length" the file has 88 bytes, so the
// JSON chunk, ending at byte 47, fits the file and fails only against the declared 30.
TEST(GltfDocument, Container) {
  const Bytes json_chunk = chunk(kJson, to_bytes(kMinimal));
  const struct {
    const char* what;
    Bytes bytes;
    std::string result;
  } cases[] = {
      {"7 bytes", to_bytes("glTF\2\0\0"), "GLB truncated"},
      {"version 1", header(1, 0), "declined unsupported_version: GLB container version is not 2"},
      {"11 bytes", to_bytes(std::string_view("glTF\2\0\0\0\x0c\0\0", 11)), "GLB truncated"},
      {"12 bytes of length 12", header(2, 12), "GLB length field disagrees with the file"},
      {"length past the file", glb_of({json_chunk}, 400), "GLB length field disagrees with the file"},
      {"chunk past the length", glb_of({json_chunk}, 30, 40), "GLB chunk past the end"},
      {"unknown chunk before JSON", glb_of({chunk(7, Bytes(4)), json_chunk}), "GLB chunks out of order"},
      {"BIN before JSON", glb_of({chunk(kBin, Bytes(4)), json_chunk}), "GLB chunks out of order"},
      {"two BIN chunks", glb_of({json_chunk, chunk(kBin, Bytes(4)), chunk(kBin, Bytes(4))}),
       "GLB chunks out of order"},
      {"no JSON chunk", glb_of({chunk(7, Bytes(4))}), "GLB has no JSON chunk first"},
      {"JSON, unknown, BIN", glb_of({json_chunk, chunk(7, Bytes(3)), chunk(kBin, Bytes(4))}), "ok"},
      // Chunks past the declared length are never read, whatever they hold.
      {"bytes past the length", glb_of({json_chunk}, 12 + json_chunk.size(), 16), "ok"},
      {"7 bytes that are not a GLB", to_bytes("{\"a\":1"),
       "glTF JSON: parse error at line 1, column 7: syntax error while parsing object - unexpected end of "
       "input; "
       "expected '}'"},
  };
  for (const auto& c : cases) EXPECT_EQ(open(c.bytes), c.result) << c.what;

  // A BIN chunk of 5 bytes is followed by 3 padding bytes; 5 are handed on.
  Document doc;
  ASSERT_EQ(open(glb_of({json_chunk, chunk(kBin, to_bytes("abcde"))}), &doc), "ok");
  ASSERT_TRUE(doc.bin);
  EXPECT_EQ(doc.bin->size(), 5u);
}

TEST(GltfDocument, JsonRules) {
  const auto parse = [](std::string_view text) { return parse_json(text); };
  // Nesting: 127 levels read, the 128th fails with its position.
  EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')));
  const auto deep = parse("{\"a\":\n" + std::string(127, '[') + std::string(127, ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text, "glTF JSON: nesting deeper than 127 levels at line 2, column 127");
  // A repeated key keeps its last value; members iterate in byte order.
  const auto doc = parse(R"({"b":1,"a":{"x":1},"B":2,"a":[3]})");
  ASSERT_TRUE(doc);
  // The later "a" replaces the earlier one whole: [3] remains and nothing of {"x":1} is merged in.
  // "B" comes first because capitals have lower byte values than small letters.
  EXPECT_EQ(to_nlohmann(doc->root()).dump(), R"({"B":2,"a":[3],"b":1})");
  // The three number kinds.
  const auto numbers = parse(R"([1, -1, 1.0, 1e2, 18446744073709551615, 18446744073709551616, -0])");
  ASSERT_TRUE(numbers);
  const JsonValue& n = numbers->root();
  EXPECT_TRUE(n[0].is_number_unsigned());
  // An unsigned number may also answer to is_number_integer(), so the second half is what shows
  // that -1 is held as signed.
  EXPECT_TRUE(n[1].is_number_integer() && !n[1].is_number_unsigned());
  EXPECT_TRUE(n[2].is_number_float() && n[3].is_number_float());
  // 18446744073709551615 is the largest 64-bit unsigned value. The next element is one more, no
  // longer fits, and becomes a float instead of wrapping or failing.
  EXPECT_TRUE(n[4].is_number_unsigned());
  EXPECT_TRUE(n[5].is_number_float());
  // The minus sign alone decides this: -0 equals 0 but is not given the unsigned kind.
  EXPECT_FALSE(n[6].is_number_unsigned());
  // White space around the value only; a byte-order mark is not white space.
  EXPECT_TRUE(parse(" \t\r\n{} \n"));
  EXPECT_EQ(
      parse("{} x").error().text,
      "glTF JSON: parse error at line 1, column 4: syntax error while parsing value - invalid literal; last "
      "read: '{} x'; expected end of input");
  EXPECT_EQ(parse("\xEF\xBB\xBF{}").error().text,
            "glTF JSON: parse error at line 1, column 1: a byte-order mark");
  EXPECT_FALSE(parse("{\"a\":\"\xff\"}"));  // not UTF-8
}

// What nlohmann's parser reads of the text; none where it refuses it.
std::optional<json> nlohmann_reads(const std::string& text) {
  // json::exception is the base of both the syntax errors and the out-of-range error thrown for a
  // number such as 1e400, so either gives none here.
  try {
    return json::parse(text);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// Each value with its kind, to the last element.
std::string kinds(const json& v) {
  // nlohmann's == compares numbers by value across kinds, so 1 equals 1.0 there. Prefixing each
  // number with its kind makes the difference visible: [1,-1,1.0] gives "[u1,i-1,f1.0,]". The
  // trailing comma does no harm, as both sides of a comparison are built here.
  switch (v.type()) {
    case json::value_t::array: {
      std::string out = "[";
      for (const json& e : v) out += kinds(e) + ",";
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      for (const auto& [k, e] : v.items()) out += k + ":" + kinds(e) + ",";
      return out + "}";
    }
    case json::value_t::number_unsigned:
      return "u" + v.dump();
    case json::value_t::number_integer:
      return "i" + v.dump();
    case json::value_t::number_float:
      return "f" + v.dump();
    default:
      // Null, booleans and strings need no prefix. Their dumps already differ from one another and
      // from the prefixed numbers, since a string keeps its quotes.
      return v.dump();
  }
}

// The tree's own reader reads plain valid documents as nlohmann's parser
// reads them, kind for kind; text it leaves (errors, numbers out of range,
// nesting past its limit) still reads as nlohmann's parser says, through it.
TEST(GltfDocument, TheTreeReadsAsNlohmannReads) {
  // The texts cover, in order, repeated keys, number limits, string escapes and UTF-8, white
  // space, and an object with many members. The last is read again below as plain[4], so a new
  // text belongs at the end.
  const char* plain[] = {
      R"({"b":1,"a":{"x":[1,2,{"y":null}]},"B":2,"a":[3],"":true,"c":false})",
      R"([0, -0, 1, -1, 18446744073709551615, 18446744073709551616, -9223372036854775808,
          -9223372036854775809, 9999999999999999999, -9999999999999999999, 1.5, -0.0, 1e2, 1E-2,
          2.5e+300, 0.1, 4.9e-324])",
      R"(["", "plain", "\"\\\/\b\f\n\r\t", "\u0041\u00e9\u4e2d\ud83d\ude00\u0000", "cafÃ© ä¸­ ð",
          "qqqqqqqqqqqqqqqqqqqqqqqqcafé\"qqqqqqqqqqqqqqqqqqqq\\q", "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"])",
      " \t\r\n{ \"k\" : [ ] , \"o\" : { } } \n",
      R"({"m":{"z":1,"y":2,"x":3,"w":4,"v":5,"u":6,"t":7,"s":8,"r":9,"q":10,"p":11,"o":12,"n":13,"m":14,"l":15,"k":16,"j":17,"j":18}})",
  };
  for (const char* text : plain) {
    // This calls the tree's own reader directly. Through parse_json a refusal would go unseen,
    // because nlohmann's parser would then supply the value.
    const std::optional<JsonTree> fast = read_json_tree(text, 127);
    ASSERT_TRUE(fast) << text;
    const json theirs = json::parse(text);
    EXPECT_EQ(kinds(to_nlohmann(fast->root())), kinds(theirs)) << text;
    EXPECT_EQ(to_nlohmann(fast->root()), theirs) << text;
  }
  // Keys repeat across many objects, escaped, long, differ only inside,
  // and more distinct ones than the reader keeps one copy of: each reads
  // back as its own text.
  std::string many = "[";
  for (int i = 0; i < 5000; ++i)
    many +=
        fmt::format(R"({}{{"key{}":{},"shared":{},"esc\u0041ped\n":{},"{}":{},"mid{:04}tail":{},"a{}z":{}}})",
                    i ? "," : "", i, i, i, i, std::string(100, 'x'), i, i, i, i % 10, i);
  many += "]";
  const std::optional<JsonTree> repeated = read_json_tree(many, 127);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(to_nlohmann(repeated->root()), json::parse(many));
  // Object 4999 is the last one, read after the other keys have gone by; 4999 % 10 is 9, hence
  // "a9z" in the list below.
  const JsonValue& last = repeated->root()[4999];
  for (const std::string& key : {std::string("key4999"), std::string("shared"), std::string("escAped\n"),
                                 std::string(100, 'x'), std::string("mid4999tail"), std::string("a9z")})
    EXPECT_EQ(last.find(key)->get<std::uint64_t>(), 4999u) << key;
  // The key exists in the tree, but in another object. Object 0 has "key0" and must not find it.
  EXPECT_EQ(repeated->root()[0].find("key4999"), nullptr);

  // Members are found by key in a large object as in a small one.
  const std::optional<JsonTree> large = read_json_tree(plain[4], 127);
  const JsonValue& m = *large->root().find("m");
  // The text has 18 members but "j" twice, so 17 remain and the next line finds the later value,
  // 18.
  EXPECT_EQ(m.size(), 17u);
  EXPECT_EQ(m.find("j")->get<std::uint64_t>(), 18u);
  // "a" sorts before the keys this object holds, which run from "j" to "z", so a miss at the low
  // end gives null. "z" on the next line is the opposite end: last in byte order, though first in
  // the text.
  EXPECT_EQ(m.find("a"), nullptr);
  EXPECT_EQ(m.find("z")->get<std::uint64_t>(), 1u);
  // Keys are ordered by their bytes as unsigned, whether they differ in the
  // first byte or later: each is found in an object past the short scan.
  const std::optional<JsonTree> bytes = read_json_tree(
      R"({"\u00e9":1,"z":2,"zb":3,"za":4,"":5,"a\u00e9":6,"ab":7,"b":8,"Z":9,"\u00e9a":10,"za":11})", 127);
  ASSERT_TRUE(bytes);
  // Eleven members are written, but "za" appears twice, so ten remain and it holds 11, not 4.
  EXPECT_EQ(bytes->root().size(), 10u);
  const std::pair<std::string_view, std::uint64_t> keyed[] = {
      {"\u00e9", 1},  {"z", 2},  {"zb", 3}, {"za", 11}, {"", 5},
      {"a\u00e9", 6}, {"ab", 7}, {"b", 8},  {"Z", 9},   {"\u00e9a", 10}};
  for (const auto& [key, value] : keyed) {
    const JsonValue* found = bytes->root().find(key);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(found->get<std::uint64_t>(), value) << key;
  }

  // Left to nlohmann's parser: an error, or what it reads.
  const char* left[] = {"",
                        "{",
                        "[1,]",
                        "{\"a\" 1}",
                        "01",
                        "1.",
                        "-",
                        "tru",
                        "[1] [2]",
                        "\"\x01\"",
                        "\"\xff\"",
                        "\"\xed\xa0\x80\"",
                        "\"qqqqqqqqqqqqqqqqqqqq\x01qqqqqqqqqqqqqqqqqqqq\"",
                        "\"qqqqqqqqqqqqqqqqqqqq\xffqqqqqqqqqqqqqqqqqqqq\"",
                        "\"\\ud800\"",
                        "\"\\udc00\"",
                        "\"\\x\"",
                        "1e400",
                        "[1e-400]",
                        "{\"a\":1,}"};
  for (const char* text : left) {
    EXPECT_FALSE(read_json_tree(text, 127)) << text;
    const auto ours = parse_json(text);
    const std::optional<json> theirs = nlohmann_reads(text);
    // Both must agree on whether the text reads at all before values are compared; otherwise
    // ours->root() could be reached on an error.
    ASSERT_EQ(bool(ours), theirs.has_value()) << text;
    if (theirs) {
      EXPECT_EQ(kinds(to_nlohmann(ours->root())), kinds(*theirs)) << text;
    }
  }
  // Nesting past the limit is left too.
  EXPECT_FALSE(read_json_tree(std::string(4, '[') + std::string(4, ']'), 3));
  // The limit is inclusive: three levels pass at limit 3 and four do not, the same edge the JSON
  // rules test at 127 and 128.
  EXPECT_TRUE(read_json_tree(std::string(3, '[') + std::string(3, ']'), 3));
}

// A string's escapes, controls and UTF-8 are seen wherever they fall in
// its words, as nlohmann's parser sees them.
TEST(GltfDocument, StringBytesAreReadAtEveryPosition) {
  // 21 letters are enough for strings that span more than two 8-byte words, so a special can fall
  // in an early word, a later one or the tail.
  const std::string_view filler = "abcdefghijklmnopqrstu";
  // A mix of bytes that read and bytes that do not. The two escapes, 0x7f and the complete UTF-8
  // sequences are valid. The bare quote ends the string early, 0x01 is a control character, 0xff
  // never occurs in UTF-8, and a lone 0xc3 lacks its second byte. No verdict is listed here, as
  // nlohmann's parser gives it.
  const char* specials[] = {"\\\"", "\\n", "\"", "\x01", "\x7f", "\xc3\xa9", "\xe4\xb8\xad", "\xff", "\xc3"};
  for (std::size_t length = 0; length <= filler.size(); ++length)
    for (const char* special : specials)
      for (std::size_t at = 0; at <= length; ++at) {
        // The special goes in after the first `at` letters. At 0 it follows the opening quote, and
        // at `length` it touches the closing one, where a cut-off UTF-8 sequence runs into the
        // quote.
        const std::string text = "[\"" + std::string(filler.substr(0, at)) + special +
                                 std::string(filler.substr(at, length - at)) + "\"]";
        const std::optional<JsonTree> ours = read_json_tree(text, 127);
        const std::optional<json> theirs = nlohmann_reads(text);
        ASSERT_EQ(ours.has_value(), theirs.has_value()) << text;
        if (theirs) {
          EXPECT_EQ(to_nlohmann(ours->root()), *theirs) << text;
        }
      }
}

// Digits are read by words: a run of any length, starting anywhere in a
// word and ending at any byte, holds the value nlohmann's parser reads.
TEST(GltfDocument, DigitRunsOfEveryLength) {
  // The lengths cross the integer limits. The 19-digit run still fits an unsigned 64-bit value,
  // but its negative is below the signed range and becomes a float; the 20-digit run is a float
  // with either sign.
  const std::string_view digits = "98765432109876543210";
  for (std::size_t length = 1; length <= digits.size(); ++length)
    for (std::size_t pad = 0; pad < 8; ++pad) {
      const std::string run(digits.substr(0, length));
      // Each text holds the run as an integer, a negative, a fraction with an exponent, and a
      // whole part with its own fraction. For length 12 that last fraction takes 19 - 12 = 7
      // digits, 19 in total. Capping the length at 18 leaves at least one fraction digit for the
      // longest runs, since JSON does not allow a bare point.
      const std::string text = "[" + std::string(pad, ' ') + run + ",-" + run + ",1." + run + "e1," + run +
                               "." + run.substr(0, 19 - std::min<std::size_t>(length, 18)) + "]";
      const std::optional<JsonTree> ours = read_json_tree(text, 127);
      ASSERT_TRUE(ours) << text;
      const json theirs = json::parse(text);
      EXPECT_EQ(kinds(to_nlohmann(ours->root())), kinds(theirs)) << text;
      EXPECT_EQ(to_nlohmann(ours->root()), theirs) << text;
    }
}

// Every decimal reads as the nearest double, whether its significand and
// power of ten are exact doubles or not.
TEST(GltfDocument, NumbersReadAsTheNearestDouble) {
  // These sit on the edges of exact arithmetic. 1e22 is the largest power of ten that is an exact
  // double, and 1e23 is not one. Whole numbers are exact up to 9007199254740992; 9007199254740993
  // lies halfway between two doubles and rounds to the even one.
  std::vector<std::string> texts = {"0.0",
                                    "-0.0",
                                    "1e22",
                                    "1e23",
                                    "9007199254740991.0",
                                    "9007199254740992.0",
                                    "9007199254740993.0",
                                    "1e-22",
                                    "1e-23",
                                    "123456789012345678e-3",
                                    "0.1e-21",
                                    "4.35e+10",
                                    "1E0",
                                    "7e-0",
                                    "-2.5E+22",
                                    "0.00000000000000000000001",
                                    "1234567890123456789.5"};
  // The seed is fixed, so a failing text comes back on the next run. Adding or removing a call to
  // next() changes the texts drawn after it.
  std::uint64_t state = 12345;
  const auto next = [&](std::uint64_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The high bits are used because the low bits of this kind of generator repeat with short
    // periods. The bound must not be 0.
    return (state >> 33) % bound;
  };
  for (int i = 0; i < 4000; ++i) {
    std::string digits;
    const std::uint64_t length = 1 + next(19);
    for (std::uint64_t d = 0; d < length; ++d) digits += char('0' + next(10));
    const std::uint64_t point = next(length);  // digits before the point
    // The whole part takes point + 1 digits, so it is never empty: "0473" with point 1 gives
    // "04.73".
    std::string text = (next(2) ? "-" : "") + digits.substr(0, point + 1) + "." + digits.substr(point + 1);
    // With point at length - 1 no digits are left for the fraction, and JSON needs at least one.
    if (text.back() == '.') text += '0';
    // JSON allows no leading zero before another digit. When the first digit is 0, the whole part
    // is cut to its last digit, after any minus sign: "04.73" becomes "4.73" and "047.3" becomes
    // "7.3".
    if (point > 0 && text[text[0] == '-' ? 1 : 0] == '0') text.erase(text[0] == '-' ? 1 : 0, point);
    // About half the texts get an exponent from -30 to 30, which goes past the exact powers of ten
    // on both sides.
    if (next(2)) text += fmt::format("e{}", static_cast<int>(next(61)) - 30);
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    const std::optional<JsonTree> ours = read_json_tree(text, 127);
    ASSERT_TRUE(ours) << text;
    double expected = 0;
    // std::from_chars gives the double closest to the decimal, so it serves as the reference,
    // independent of both JSON readers.
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), expected).ec, std::errc()) << text;
    // Comparing bits instead of values also tells -0.0 from 0.0, which compare equal as doubles.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(ours->root().get<double>()),
              std::bit_cast<std::uint64_t>(expected))
        << text;
  }
}

// The major version is compared as a whole: "2" and "2.1" pass but "20.0" does not. minVersion is
// stricter, as "2.1" is declined there, yet it counts only as text, so the number 2.1 is ignored.
// A null asset is reported as an empty version.
TEST(GltfDocument, VersionAndProducer) {
  const struct {
    std::string asset;
    std::string result;
  } cases[] = {
      {R"({"version":"2.0","generator":"Maker 1"})", "ok"},
      {R"({"version":"2.1"})", "ok"},
      {R"({"version":"2"})", "ok"},
      {R"({"version":"1.0"})", "declined unsupported_version: glTF asset.version \"1.0\""},
      {R"({"version":"20.0"})", "declined unsupported_version: glTF asset.version \"20.0\""},
      {R"({"version":"2.0","minVersion":"2.1"})",
       "declined unsupported_version: glTF asset.minVersion \"2.1\""},
      {R"({"version":"2.0","minVersion":2.1})", "ok"},
      {R"({"version":"a\"\n"})", "declined unsupported_version: glTF asset.version \"a\\\"\\n\""},
      {"null", "declined unsupported_version: glTF asset.version \"\""},
  };
  for (const auto& c : cases) {
    job::ConversionContext ctx;
    ctx.producer = "earlier";
    const auto doc = open_document(to_bytes(R"({"asset":)" + c.asset + "}"), ctx);
    // A document that passes but names no generator clears the earlier producer; a declined one
    // leaves it as it was.
    EXPECT_EQ(outcome(doc), c.result) << c.asset;
    // The producer is replaced only once the version passes.
    EXPECT_EQ(ctx.producer, !doc ? std::optional<std::string>("earlier")
                            : c.asset.find("Maker") != std::string::npos
                                ? std::optional<std::string>("Maker 1")
                                : std::nullopt)
        << c.asset;
  }
  job::ConversionContext ctx;
  EXPECT_EQ(outcome(open_document(to_bytes("[1]"), ctx)), "glTF JSON is not an object");
  ASSERT_TRUE(open_document(
      to_bytes(R"({"asset":{"version":"2.0","generator":")" + std::string(300, 'g') + "\"}}"), ctx));
  // A long generator is cut: of the 300 letters 240 stay, followed by an ellipsis.
  EXPECT_EQ(ctx.producer, std::string(240, 'g') + "…");
}

// Entries that are not text, like the 7, are skipped and the scan goes on to Draco, which has its
// own decline reason. Material extensions pass by prefix, since the bare "KHR_materials_" is
// accepted, and case counts. A null list is treated as no list, but a string in its place is an
// error.
TEST(GltfDocument, RequiredExtensions) {
  const struct {
    const char* list;
    std::string result;
  } cases[] = {
      {R"(["KHR_materials_sheen", 7, "KHR_draco_mesh_compression"])",
       "declined unsupported_compression: Draco geometry was not decoded before conversion"},
      {R"(["KHR_materials_emissive_strength", "EXT_meshopt_compression", "KHR_mesh_quantization",
          "KHR_texture_transform", "EXT_mesh_gpu_instancing", "KHR_gaussian_splatting", "KHR_meshopt_compression",
          "EXT_texture_webp", "KHR_texture_basisu", "KHR_materials_variants"])",
       "ok"},
      {R"(["KHR_lights_punctual"])", "declined unsupported_version: required extension KHR_lights_punctual"},
      {R"(["KHR_materials_"])", "ok"},
      {R"(["khr_materials_sheen"])", "declined unsupported_version: required extension khr_materials_sheen"},
      {R"("KHR_lights_punctual")", "extensionsRequired is not an array"},
      {"null", "ok"},
  };
  for (const auto& c : cases) {
    // The check is called directly on a root without an asset, so the version rules play no part.
    // The tree is kept in a variable because the check works on a value inside it.
    const JsonTree root = parse_json(std::string(R"({"extensionsRequired":)") + c.list + "}").value();
    EXPECT_EQ(outcome(check_required_extensions(root.root())), c.result) << c.list;
  }
}

// A value built in code as the reader's tree of its text holds it (a
// non-negative integer written in code is signed until it is parsed).
JsonTree tree(const json& value) {
  // The kinds that matter survive the trip through text: 4.0 is dumped as "4.0" and stays a float,
  // which the "mode as a float" case depends on.
  return parse_json(value.dump()).value();
}

// A document of meshes whose primitives declare counts through accessors.
json sized(json meshes, json nodes) {
  // Primitives and instancing attributes name these by position, from 0 (900 million) to 8 (the
  // largest 64-bit value). Position 9 is deliberately past the end: one case needs it missing, and
  // the count-by-mode test appends its own accessor there. A new entry here would shift both.
  const json counts = json::array({{{"count", 900'000'000}},
                                   {{"count", 300'000'000}},
                                   {{"count", 7}},
                                   {{"count", 9}},
                                   {{"count", 10}},
                                   {{"count", 12}},
                                   {{"count", 1}},
                                   {{"count", 2}},
                                   {{"count", UINT64_MAX}}});
  return {{"meshes", std::move(meshes)}, {"nodes", std::move(nodes)}, {"accessors", counts}};
}

json one_mesh(json primitives) {
  return json::array({{{"primitives", std::move(primitives)}}});
}

// A node placing mesh 0 with instancing attributes naming these accessors.
json instanced(json attributes) {
  return {{"mesh", 0},
          {"extensions", {{"EXT_mesh_gpu_instancing", {{"attributes", std::move(attributes)}}}}}};
}

std::string over(std::string_view total, std::string_view what, std::string_view limit) {
  return "declined oversized: draws " + std::string(total) + " " + std::string(what) +
         " with placements and instances multiplied out, over " + std::string(limit);
}

TEST(GltfDocument, DeclaredSizeGuard) {
  // 900 million indices make 300 million triangles, and tri100's 300 million make 100 million.
  // tri300 leaves the mode out while tri100 states 4, so both ways of declaring triangles are
  // covered.
  const json tri300 = one_mesh(json::array({{{"attributes", {{"POSITION", 3}}}, {"indices", 0}}}));
  const json tri100 =
      one_mesh(json::array({{{"attributes", {{"POSITION", 3}}}, {"indices", 1}, {"mode", 4}}}));
  // With no nodes a mesh still counts once. Two placements of 100 million reach the 200 million
  // limit exactly and pass, so only going over declines. Instances take the largest attribute
  // count: 10 and 12 give 12 x 100 million = 1200000000. Two counts of the largest 64-bit value
  // stay at that value when added, where wrapping would give one less.
  const struct {
    const char* what;
    json doc;
    std::string result;
  } cases[] = {
      {"300M triangles, no nodes", sized(tri300, json::array()), over("300000000", "triangles", "200000000")},
      {"a null mode counts as triangles",
       sized(one_mesh(json::array({{{"mode", nullptr}, {"indices", 0}}})), json::array()),
       over("300000000", "triangles", "200000000")},
      {"100M triangles placed by two nodes", sized(tri100, json::array({{{"mesh", 0}}, {{"mesh", 0}}})),
       "ok"},
      // The running total at the third node, not the limit.
      {"100M triangles placed by three nodes",
       sized(tri100, json::array({{{"mesh", 0}}, {{"mesh", 0}}, {{"mesh", 0}}})),
       over("300000000", "triangles", "200000000")},
      {"instances: the largest count", sized(tri100, json::array({instanced({{"T", 4}, {"R", 5}})})),
       over("1200000000", "triangles", "200000000")},
      {"instancing attributes past the accessors draw nothing",
       sized(tri100, json::array({instanced({{"T", 9}}), instanced({{"T", 9}}), instanced({{"T", 9}})})),
       "ok"},
      {"nodes without a usable mesh add nothing",
       sized(tri100,
             json::array({{{"mesh", 0}}, {{"mesh", 1}}, {{"mesh", 1}}, json::object(), {{"mesh", 7}}})),
       "ok"},
      {"counts saturate",
       sized(one_mesh(json::array({{{"mode", 0}, {"attributes", {{"POSITION", 8}}}},
                                   {{"mode", 0}, {"attributes", {{"POSITION", 8}}}}})),
             json::array()),
       over("18446744073709551615", "points or splats", "500000000")},
      {"mode as a float", sized(one_mesh(json::array({{{"mode", 4.0}}})), json::array()),
       "mode is not an unsigned integer"},
      {"POSITION as text",
       sized(one_mesh(json::array({{{"attributes", {{"POSITION", "0"}}}}})), json::array()),
       "POSITION is not an index"},
      {"mesh as -1", sized(tri100, json::array({{{"mesh", -1}}})), "mesh is not an index"},
      {"meshes as an object", sized(json::object(), json::array()), "meshes is not an array"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_draw_totals(tree(c.doc).root())), c.result) << c.what;
}

// Each k is the smallest that goes over, so the reported total reveals the count per instance.
// Points: 7 x 71428572 = 500000004. Vertices: three primitives of 9 make 27, and 27 x 22222223 =
// 600000021. Triangles: a strip and a fan of 7 indices give 7 - 2 = 5 each, and 10 x 20000001 =
// 200000010.
TEST(GltfDocument, DeclaredSizeGuardCountsByMode) {
  // One mesh placed once with `k` instances (accessor 9 has count k): the
  // first limit its record trips shows what it counted.
  const auto totals = [](json primitives, std::uint64_t k) {
    json doc = sized(one_mesh(std::move(primitives)), json::array({instanced({{"T", 9}})}));
    // The new accessor lands at position 9, the one the node's "T" attribute names, so k becomes
    // the instance count.
    doc["accessors"].push_back({{"count", k}});
    return outcome(check_draw_totals(tree(doc).root()));
  };
  // Points with 7 indices over 9 positions: 7 points and no vertices.
  EXPECT_EQ(
      totals(json::array({{{"mode", 0}, {"attributes", {{"POSITION", 3}}}, {"indices", 2}}}), 71'428'572),
      over("500000004", "points or splats", "500000000"));
  // A strip of one index, a fan of two and lines add no triangles and their 9 vertices each.
  EXPECT_EQ(totals(json::array({{{"mode", 5}, {"attributes", {{"POSITION", 3}}}, {"indices", 6}},
                                {{"mode", 6}, {"attributes", {{"POSITION", 3}}}, {"indices", 7}},
                                {{"mode", 1}, {"attributes", {{"POSITION", 3}}}}}),
                   22'222'223),
            over("600000021", "vertices", "600000000"));
  // A strip and a fan of 7 indices: 5 triangles each.
  EXPECT_EQ(totals(json::array({{{"mode", 5}, {"indices", 2}}, {{"mode", 6}, {"indices", 2}}}), 20'000'001),
            over("200000010", "triangles", "200000000"));
}

TEST(GltfDocument, ArrayLimit) {
  // The parentheses build an array of kArrayLimit nulls; braces would make a one-element array
  // holding the number. An array of exactly the limit passes, and one more null below is declined.
  json root = {{"accessors", json::array_t(kArrayLimit)}};
  EXPECT_EQ(outcome(check_draw_totals(tree(root).root())), "ok");
  root["accessors"].push_back(nullptr);
  EXPECT_EQ(outcome(check_draw_totals(tree(root).root())),
            "declined oversized: accessors: more than 4194304 entries");
}

TEST(GltfDocument, MemberReaders) {
  const JsonTree parsed = tree(json::parse(
      R"({"zero":0,"null":null,"four":4,"float":4.0,"neg":-4,"text":"2","big":true,"v4":[0,0,0,1],
          "v3":[0,0,1],"v4text":[0,0,0,"1"],"pair":[36,24,7],"zeroPair":[36,0],"onePair":[36],"negPair":[-36,24]})"));
  const JsonValue& o = parsed.root();
  // 1e400 does not read as a number at all.
  EXPECT_EQ(parse_json(R"({"big":1e400})").error().text,
            "glTF JSON: number overflow parsing '1e400' at line 1, column 8");
  // Null and missing both give the fallback, 7 or 1.5. Nothing is coerced: 4.0 is refused as an
  // unsigned integer though it is whole, and neither the text "2" nor true counts as a number.
  const struct {
    std::string key;
    std::string uint, number;
  } scalars[] = {
      {"zero", "0", "0"},
      {"null", "7", "1.5"},
      {"missing", "7", "1.5"},
      {"four", "4", "4"},
      {"float", "float is not an unsigned integer", "4"},
      {"neg", "neg is not an unsigned integer", "-4"},
      {"text", "text is not an unsigned integer", "text is not a number"},
      {"big", "big is not an unsigned integer", "big is not a number"},
  };
  for (const auto& c : scalars) {
    const auto u = uint_field(o, c.key, 7);
    const auto n = number_field(o, c.key, 1.5);
    // The value or the error is turned into one string, so a single column in the table can expect
    // either.
    EXPECT_EQ(u ? std::to_string(*u) : u.error().text, c.uint) << c.key;
    EXPECT_EQ(n ? fmt::format("{}", *n) : n.error().text, c.number) << c.key;
  }
  EXPECT_EQ(vec_field<4>(o, "v4", {9, 9, 9, 9}).value(), (std::array<double, 4>{0, 0, 0, 1}));
  // The fallback of nines differs from the stored vector, so the result shows which of the two was
  // returned.
  EXPECT_EQ(vec_field<4>(o, "missing", {9, 9, 9, 9}).value(), (std::array<double, 4>{9, 9, 9, 9}));
  EXPECT_EQ(vec_field<4>(o, "v3", {}).error().text, "v3 is not an array of 4 numbers");
  EXPECT_EQ(vec_field<4>(o, "v4text", {}).error().text, "v4text element is not a number");
  // Only the first two elements count: [36,24,7] gives 36 and 24. A zero, a negative or a missing
  // second element gives no pair at all.
  const auto pair = [&](const char* key) { return positive_pair(member(o, key).elements()); };
  EXPECT_EQ(pair("pair"), (std::array<double, 2>{36, 24}));
  EXPECT_FALSE(pair("zeroPair"));
  EXPECT_FALSE(pair("onePair"));
  EXPECT_FALSE(pair("negPair"));
  EXPECT_EQ(index_member(o, "neg").error().text, "neg is not an index");
  EXPECT_EQ(index_member(o, "float").error().text, "float is not an index");
  EXPECT_EQ(index_member(o, "four").value(), 4u);
  // value() succeeds here and holds an empty optional: a null index means no index, not an error.
  EXPECT_FALSE(index_member(o, "null").value());
  EXPECT_EQ(fmt_optional_text(tree(json("MAT3")).root()), "Some(\"MAT3\")");
  EXPECT_EQ(fmt_optional_text(tree(json(3)).root()), "None");
}

}  // namespace
}  // namespace rovuvirod::scene::gltf_in
