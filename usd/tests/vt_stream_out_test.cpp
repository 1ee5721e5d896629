/*
 * Pins the text that values take in USDA output, compared byte for byte. Values go through
 * write_value into a StreamOut, which pairs a string buffer with an optional ByteSink. With a null
 * sink the whole text stays in the buffer; with a sink, a long array hands the buffer over between
 * items and leaves the tail behind. The remaining tests cover the kinds that are refused with a
 * message, dictionaries in block and inline form, and the writers for single items, quoted
 * strings, asset paths and layer offsets.
 */
#include "rovuvirod/usd/usda/stream_out.h"

#include <gtest/gtest.h>

#include <cmath>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/path/path_expression.h"
#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/usda/literals.h"
#include "rovuvirod/usd/vt/reference.h"

namespace rovuvirod::usd::vt {
namespace {

using VT = ValueType;
using sdf::Path;

// Keeps the tables short: the unchecked constructor returns a Path directly, so there is no parse
// result to unwrap.
Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

// Renders one value in full, or returns the error as display text. The null sink matters: nothing
// is drained, so buf holds everything when the call returns.
common::Expected<std::string, std::string> text(const Value& v, size_t level = 0) {
  std::string buf;
  StreamOut out{buf, nullptr};
  WriteResult r = write_value(out, v, level);
  if (!r) return std::unexpected(r.error().display());
  return buf;
}

// Builds a list op that is not explicit, since is_explicit keeps its default. Mind the parameter
// order: prepended, added, appended, then the optional deleted and ordered lists.
template <class T>
sdf::ListOp<T> op(std::vector<T> prepended, std::vector<T> added, std::vector<T> appended,
                  std::vector<T> deleted = {}, std::vector<T> ordered = {}) {
  sdf::ListOp<T> o;
  o.prepended_items = std::move(prepended);
  o.added_items = std::move(added);
  o.appended_items = std::move(appended);
  o.deleted_items = std::move(deleted);
  o.ordered_items = std::move(ordered);
  return o;
}

// A list op that is not explicit is written as one merged list. With {2} prepended, {3} added and
// {1, 2} appended the text is [3, 1, 2]: the 2 is listed once, at its appended place. With {5, 5,
// 6} added and {6} deleted it is [5, 6]: the duplicate collapses, and the 6 stays because it is
// also added. An ordered list {y, x} rearranges the prepended x and y.
TEST(ValueText, EveryKind) {
  // An explicit list op is written from explicit_items as they stand.
  sdf::ListOp<int32_t> explicit_ints;
  explicit_ints.is_explicit = true;
  explicit_ints.explicit_items = {1, 2};
  Dictionary dict;
  // Inserted as b, then a, while the expected text has a first: entries come out in key order, not
  // insertion order.
  dict.insert("b", Value::make<VT::Int>(1));
  dict.insert("a", Value::make<VT::Double>(2.5));
  VariantSelectionMap sel{{"look", "red"}};
  // The layer offset is left at identity, so the custom data alone has to trigger the multi-line
  // parenthesised form.
  sdf::Reference with_data{"a.usda", P("/R"), {}, {}};
  with_data.custom_data.insert("k", Value::make<VT::Int>(1));
  gf::Matrix4d m4 = gf::Matrix4d::identity();
  // Row 3, column 0. The 5 must open the last row of the text, which shows that rows are written
  // one after another and not transposed.
  m4.at(3, 0) = 5;
  // Floating-point texts are short but keep what matters: -0.0 keeps its sign, 1.0 loses its
  // fraction, 1e15 uses an exponent without a plus sign, and the smallest normal half (2^-14) is
  // rounded to six digits. An asset path that contains an @ switches from single to triple @
  // delimiters. A payload without an asset path writes just its prim path, and one with neither
  // writes <>.
  struct Case {
    Value value;
    std::string_view text;
  } cases[] = {
      {Value::make<VT::Bool>(true), "1"},
      {Value::make<VT::BoolVec>(std::vector<bool>{false, true}), "[0, 1]"},
      {Value::make<VT::Uchar>(uint8_t{255}), "255"},
      {Value::make<VT::Int>(-7), "-7"},
      {Value::make<VT::Uint64>(UINT64_MAX), "18446744073709551615"},
      {Value::make<VT::Int64Vec>(std::vector<int64_t>{INT64_MIN}), "[-9223372036854775808]"},
      {Value::make<VT::Half>(gf::Half::from_bits(0x0400)), "6.10352e-05"},
      {Value::make<VT::Float>(0.1f), "0.1"},
      {Value::make<VT::Double>(-0.0), "-0"},
      {Value::make<VT::Double>(1.0), "1"},
      {Value::make<VT::TimeCode>(TimeCode{1e15}), "1e15"},
      {Value::make<VT::IntVec>(), "[]"},
      {Value::make<VT::String>("it's \"x\""), R"("it's \"x\"")"},
      {Value::make<VT::String>("say \"hi\""), R"('say "hi"')"},
      {Value::make<VT::String>("a\nb"), "\"\"\"a\nb\"\"\""},
      {Value::make<VT::StringVec>(std::vector<std::string>{"a", "b\t"}), R"(["a", "b\t"])"},
      {Value::make<VT::Token>(tf::Token::from_static("x\x01")), R"("x\x01")"},
      {Value::make<VT::TokenVec>(std::vector<tf::Token>{tf::Token::from_static("a")}), R"(["a"])"},
      {Value::make<VT::AssetPath>(AssetPath::from_authored("a@b.usd")), "@@@a@b.usd@@@"},
      {Value::make<VT::AssetPathVec>(std::vector<AssetPath>{AssetPath::from_authored("x.usd")}), "[@x.usd@]"},
      {Value::make<VT::Quatf>(gf::Quatf{{1, 0, 0, 0}}), "(1, 0, 0, 0)"},
      {Value::make<VT::Quath>(gf::Quath{{gf::Half::from_bits(0x3800), {}, {}, {}}}), "(0.5, 0, 0, 0)"},
      {Value::make<VT::Vec2f>(gf::Vec2f{{1.5, -2}}), "(1.5, -2)"},
      {Value::make<VT::Vec3i>(gf::Vec3i{{1, -2, 3}}), "(1, -2, 3)"},
      {Value::make<VT::Vec3fVec>(std::vector<gf::Vec3f>{{{0, 0, 1}}, {{1, 0, 0}}}), "[(0, 0, 1), (1, 0, 0)]"},
      {Value::make<VT::Vec4dVec>(std::vector<gf::Vec4d>{{{0.25, 0, 0, 1e20}}}), "[(0.25, 0, 0, 1e20)]"},
      {Value::make<VT::Matrix2d>(gf::Matrix2d::identity()), "( (1, 0), (0, 1) )"},
      {Value::make<VT::Matrix3d>(gf::Matrix3d::identity()), "( (1, 0, 0), (0, 1, 0), (0, 0, 1) )"},
      {Value::make<VT::Matrix4d>(m4), "( (1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (5, 0, 0, 1) )"},
      {Value::make<VT::Matrix2dVec>(std::vector<gf::Matrix2d>{gf::Matrix2d::identity()}),
       "[( (1, 0), (0, 1) )]"},
      {Value::make<VT::Specifier>(Specifier::Class), "class"},
      {Value::make<VT::Permission>(Permission::Private), "private"},
      {Value::make<VT::Variability>(Variability::Uniform), "uniform"},
      {Value::make<VT::Dictionary>(dict), "{\n    double a = 2.5\n    int b = 1\n}"},
      {Value::make<VT::Dictionary>(dict), "{\n        double a = 2.5\n        int b = 1\n    }"},
      {Value::make<VT::IntListOp>(explicit_ints), "[1, 2]"},
      {Value::make<VT::IntListOp>(op<int32_t>({2}, {3}, {1, 2})), "[3, 1, 2]"},
      {Value::make<VT::IntListOp>(op<int32_t>({}, {5, 5, 6}, {}, {6})), "[5, 6]"},
      {Value::make<VT::UIntListOp>(op<uint32_t>({4294967295u}, {}, {})), "[4294967295]"},
      {Value::make<VT::PathListOp>(), "[]"},
      {Value::make<VT::PathListOp>(op<Path>({P("/A")}, {}, {P("/A.b")})), "[</A>, </A.b>]"},
      {Value::make<VT::TokenListOp>(op<tf::Token>({}, {}, {tf::Token::from_static("t")})), R"(["t"])"},
      {Value::make<VT::StringListOp>(op<std::string>({"x", "y"}, {}, {}, {}, {"y", "x"})), R"(["y", "x"])"},
      {Value::make<VT::UnregisteredValueListOp>(op<std::string>({"a, b"}, {}, {"c"})), "[a, b, c]"},
      {Value::make<VT::ReferenceListOp>(op<sdf::Reference>({{"", P("/A"), {10, 1}, {}}}, {}, {})),
       "[</A> (offset = 10)]"},
      {Value::make<VT::ReferenceListOp>(op<sdf::Reference>({with_data}, {}, {})),
       "[@a.usda@</R> (\n    customData = {\n        int k = 1\n    }\n)]"},
      {Value::make<VT::PayloadListOp>(op<sdf::Payload>({{"p.usda", P("/Root"), {0, 2}}}, {}, {})),
       "[@p.usda@</Root> (scale = 2)]"},
      {Value::make<VT::Payload>(sdf::Payload{"", P("/A"), {}}), "</A>"},
      {Value::make<VT::Payload>(sdf::Payload{"a.usda", Path(), {}}), "@a.usda@"},
      {Value::make<VT::Payload>(sdf::Payload{"", Path(), {}}), "<>"},
      {Value::make<VT::Payload>(sdf::Payload{"m.usda", P("/R"), {2, 0.5}}),
       "@m.usda@</R> (offset = 2; scale = 0.5)"},
      {Value::make<VT::PathVec>(std::vector<Path>{P("/A"), P("/B.c")}), "[</A>, </B.c>]"},
      {Value::make<VT::Relocates>(), "{  }"},
      {Value::make<VT::Relocates>(sdf::Relocates{{P("/a"), P("/b")}, {P("/c"), P("/d")}}),
       "{ </a>: </b>, </c>: </d> }"},
      {Value::make<VT::VariantSelectionMap>(sel), "{\n    string look = \"red\"\n}"},
      {Value::make<VT::LayerOffsetVec>(std::vector<sdf::LayerOffset>{{1, 2}, {0, 1}}), "[(1, 2), (0, 1)]"},
      {Value::make<VT::ValueBlock>(), "None"},
      {Value::make<VT::ValueVec>(std::vector<Value>{Value::make<VT::Int>(1), Value::make<VT::Double>(2.5)}),
       "[1, 2.5]"},
      {Value::make<VT::UnregisteredValue>("1.5x"), "1.5x"},
      {Value::make<VT::TimeCodeVec>(std::vector<TimeCode>{{1}, {2.5}}), "[1, 2.5]"},
      {Value::make<VT::PathExpression>(), R"("")"},
      {Value::make<VT::PathExpressionVec>(std::vector<sdf::PathExpression>{sdf::PathExpression::parse("/a"),
                                                                           sdf::PathExpression::parse("%_")}),
       R"(["/a", "%_"])"},
  };
  // Counts the dictionary cases met so far, so the table order matters: a dictionary case added
  // ahead of the present two would shift which one is written at level 1.
  size_t level_one = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The second dictionary case checks the level: the closing brace stands at level 1.
    size_t level = 0;
    // The && keeps the counter still for other types. The first dictionary sees 0 and stays at
    // level 0; the second sees 1 and gets level 1, so its entries are indented by 8 spaces and its
    // closing brace by 4.
    if (cases[i].value.type() == VT::Dictionary && level_one++ == 1) level = 1;
    auto t = text(cases[i].value, level);
    ASSERT_TRUE(t) << i << ": " << t.error();
    EXPECT_EQ(*t, cases[i].text) << i;
  }
}

// These kinds fail with a fixed message instead of text. The last case shows that a refusal inside
// an array comes out unchanged, with no mention of the enclosing ValueVec or the item's position.
TEST(ValueText, KindsWithoutText) {
  struct Case {
    Value value;
    std::string_view message;
  } cases[] = {
      {Value(), "Value::None cannot be serialized to USDA"},
      {Value::make<VT::Opaque>(), "an opaque value is never serialized"},
      {Value::make<VT::Path>(P("/A")), "no value type holds a single path; a layer holds a path vector"},
      {Value::make<VT::TimeSamples>(), "Value::TimeSamples must be handled by caller"},
      {Value::make<VT::Value>(), "Value::Value cannot be serialized to USDA"},
      {Value::make<VT::ValueVec>(std::vector<Value>{Value::make<VT::Int>(1), Value::make<VT::TimeSamples>()}),
       "Value::TimeSamples must be handled by caller"},
  };
  for (const auto& c : cases) {
    std::string buf = "keep";
    StreamOut out{buf, nullptr};
    auto r = write_value(out, c.value, 0);
    ASSERT_FALSE(r);
    // Message marks a value that cannot be written, as opposed to OutputFailed, which reports a
    // failing sink.
    EXPECT_EQ(r.error().kind, StreamOutError::Message);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(ValueText, Dictionaries) {
  Dictionary nested, inner;
  inner.insert("c", Value::make<VT::Int>(1));
  nested.insert("d", Value::make<VT::Dictionary>(inner));
  std::string block;
  StreamOut out{block, nullptr};
  // Each nesting depth adds four spaces, and a closing brace lines up with the line that opened
  // it.
  ASSERT_TRUE(write_dictionary_block(out, nested, 0));
  EXPECT_EQ(block, "{\n    dictionary d = {\n        int c = 1\n    }\n}");
  std::string line;
  // The inline form appends to a plain string instead of a StreamOut, so no sink can take part.
  ASSERT_TRUE(write_dictionary_inline(line, nested));
  EXPECT_EQ(line, "{ dictionary d = { int c = 1 } }");
  Dictionary two;
  two.insert("b", Value::make<VT::Int>(1));
  two.insert("a", Value::make<VT::Double>(2.5));
  // The writers append, so a reused string has to be emptied between checks.
  line.clear();
  ASSERT_TRUE(write_dictionary_inline(line, two));
  // Entries are separated by "; " with nothing after the last one, and are again sorted by key.
  EXPECT_EQ(line, "{ double a = 2.5; int b = 1 }");
  line.clear();
  ASSERT_TRUE(write_dictionary_inline(line, Dictionary()));
  // Two spaces remain because the one after the opening brace and the one before the closing brace
  // are both written even without entries.
  EXPECT_EQ(line, "{  }");
  std::string empty_block;
  StreamOut eo{empty_block, nullptr};
  // An empty block still breaks the line after its opening brace, then indents the closing brace
  // to its level.
  ASSERT_TRUE(write_dictionary_block(eo, Dictionary(), 1));
  EXPECT_EQ(empty_block, "{\n    }");

  Dictionary keys;
  // The keys are chosen to pin byte order: B (0x42) comes before _ (0x5F), which comes before a
  // (0x61), and a key precedes any longer key that starts with it. A case-insensitive or
  // locale-aware sort would fail.
  for (const char* k : {"a", "_x", "B", "abc", "ab"}) keys.insert(k, Value::make<VT::Bool>(true));
  std::string ordered;
  ASSERT_TRUE(write_dictionary_inline(ordered, keys));
  EXPECT_EQ(ordered, "{ bool B = 1; bool _x = 1; bool a = 1; bool ab = 1; bool abc = 1 }");

  // A prefix is the type name, the key and " = ". Keys that are not identifiers, such as my-key or
  // the empty string, are quoted. ValueBlock and Specifier have no type name, so the key stands
  // alone. Opaque does get a prefix, although write_value refuses the value itself.
  struct Prefix {
    std::string_view key;
    VT type;
    std::string_view text;
  } prefixes[] = {
      {"my-key", VT::Int, "int \"my-key\" = "},
      {"x1", VT::Int, "int x1 = "},
      {"", VT::Int, "int \"\" = "},
      {"v", VT::Vec3fVec, "float3[] v = "},
      {"t", VT::Token, "token t = "},
      {"k", VT::ValueBlock, "k = "},
      {"m", VT::Matrix4dVec, "matrix4d[] m = "},
      {"tc", VT::TimeCodeVec, "timecode[] tc = "},
      {"p", VT::PathExpressionVec, "pathExpression[] p = "},
      {"o", VT::Opaque, "opaque o = "},
      {"u", VT::UnregisteredDictionary, "dictionary u = "},
      {"s", VT::Specifier, "s = "},
  };
  for (const auto& p : prefixes) {
    std::string s;
    ASSERT_TRUE(write_entry_prefix(s, p.key, p.type));
    EXPECT_EQ(s, p.text);
  }
  Dictionary bad;
  bad.insert("a", Value::make<VT::Int>(1));
  // The key t sorts after a, so one good entry is already written when this one fails.
  bad.insert("t", Value::make<VT::TimeSamples>());
  std::string partial;
  StreamOut po{partial, nullptr};
  auto r = write_dictionary_block(po, bad, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Value::TimeSamples must be handled by caller");
  // Nothing is rolled back on failure. The prefix goes out before its value is attempted, so the
  // buffer ends in "t = ", and a caller must not treat it as complete text.
  EXPECT_EQ(partial, "{\n    int a = 1\n    t = ");
}

// Stores each write_all call as a separate piece, so that the test can see where the writer chose
// to flush. When told to fail, it returns an io error and records nothing.
class RecordingSink : public ByteSink {
 public:
  explicit RecordingSink(bool fail) : fail_(fail) {}
  common::Status write_all(std::string_view bytes) override {
    if (fail_) return common::fail(common::ErrorKind::io, "disk full");
    // Copies the bytes into an owned string, because the view points into a buffer that the writer
    // empties and fills again.
    pieces.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> pieces;

 private:
  bool fail_;
};

TEST(ValueText, LongArraysFlushAtItemBoundaries) {
  // The whole text is 200000 bytes: 160000 of digits, 39998 of separators and two brackets. The
  // two pieces required below therefore need kFlushLimit to stay under 100000.
  std::vector<float> many(20000, 0.123456f);  // "0.123456" is 8 bytes, 10 with the separator
  Value v = Value::make<VT::FloatVec>(many);
  std::string whole;
  // Without a sink the same value gives the unbroken text that the pieces are compared with.
  StreamOut plain{whole, nullptr};
  ASSERT_TRUE(write_value(plain, v, 0));

  std::string buf;
  RecordingSink sink(false);
  StreamOut out{buf, &sink};
  ASSERT_TRUE(write_value(out, v, 0));
  // At least two flushes are needed to show that the buffer is emptied and refilled, not just
  // handed over once.
  ASSERT_GE(sink.pieces.size(), 2u);
  std::string joined;
  for (const auto& p : sink.pieces) {
    EXPECT_GT(p.size(), kFlushLimit);
    // The size is checked after each item, so a piece can pass the limit by one separator and one
    // item at most: 2 + 8 = 10 bytes.
    EXPECT_LE(p.size(), kFlushLimit + 10);
    // The separator belongs to the following piece, which therefore starts with ", ".
    EXPECT_TRUE(p.ends_with("0.123456")) << "a piece ends right after an item";
    joined += p;
  }
  // write_value does not flush at the end. The tail stays in buf, and the caller has to deliver it
  // after the pieces.
  EXPECT_TRUE(buf.ends_with("]"));
  EXPECT_EQ(joined + buf, whole);

  std::string failing;
  RecordingSink bad(true);
  StreamOut fo{failing, &bad};
  auto r = write_value(fo, v, 0);
  ASSERT_FALSE(r);
  // A sink failure has its own kind and carries the sink's error in io, so its message reaches the
  // caller unchanged.
  EXPECT_EQ(r.error().kind, StreamOutError::OutputFailed);
  EXPECT_EQ(r.error().io.message, "disk full");
  // The bytes that could not be delivered stay in the buffer, and the upper bound shows that
  // writing stops at the first failed flush instead of going on to fill memory.
  EXPECT_GT(failing.size(), kFlushLimit);
  EXPECT_LE(failing.size(), kFlushLimit + 10);
}

TEST(ValueText, ItemWriters) {
  // Gives each writer a fresh buffer without a sink, checks that it succeeds and returns the text.
  auto run = [](auto&& write) {
    std::string buf;
    StreamOut out{buf, nullptr};
    EXPECT_TRUE(write(out));
    return buf;
  };
  // String items are written raw, without quotes, so the comma inside "a, b" passes straight
  // through.
  EXPECT_EQ(run([](StreamOut& o) { return write_string_items(o, {"a, b", "c"}); }), "[a, b, c]");
  EXPECT_EQ(run([](StreamOut& o) { return write_int_items(o, {INT32_MIN, 7}); }), "[-2147483648, 7]");
  EXPECT_EQ(run([](StreamOut& o) { return write_uint_items(o, {4294967295u}); }), "[4294967295]");
  EXPECT_EQ(run([](StreamOut& o) { return write_payload_items(o, {}); }), "[]");
  sdf::Reference r{"", P("/A"), {}, {}};
  r.custom_data.insert("k", Value::make<VT::Int>(1));
  // The scale is 1, so just the offset is written.
  r.layer_offset = {3, 1};
  std::string item;
  // Custom data puts every field on a line of its own, where an offset alone would be " (offset =
  // 3)" on the same line. At level 1 the fields are indented by 8 spaces, the custom data entries
  // by 12 and the closing parenthesis by 4.
  ASSERT_TRUE(write_reference_item(item, r, 1));
  EXPECT_EQ(item,
            "</A> (\n        offset = 3\n        customData = {\n            int k = 1\n        }\n    )");
}

TEST(TextLiterals, QuotedStringsAssetPathsLayerOffsets) {
  // Double quotes are the default. Text with a double quote but no single quote switches to single
  // quotes; with both, it stays in double quotes and escapes the inner double ones. A newline is
  // kept raw and calls for tripled quotes. Tab, carriage return and backslash get short escapes,
  // other control bytes such as 0x7F become \x7f, and UTF-8 bytes pass through untouched.
  struct Q {
    std::string_view in, out;
  } quoted[] = {
      {"plain", "\"plain\""},
      {"a\"b", "'a\"b'"},
      {"a\"b'c", R"("a\"b'c")"},
      {"tab\tcr\r\\", R"("tab\tcr\r\\")"},
      {"x\ny\"", "'''x\ny\"'''"},
      {"\x7f\x1f", R"("\x7f\x1f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& q : quoted) {
    std::string s;
    usda::write_quoted_string(s, q.in);
    EXPECT_EQ(s, q.out);
  }
  std::string a;
  usda::write_asset_path(a, "");
  // An empty path still gets its delimiters here; leaving the asset path out is the job of the
  // reference and payload writers.
  EXPECT_EQ(a, "@@");
  // The tolerance judges the pair as a whole. An offset of 5e-7 with a scale of 1.0000005 counts
  // as identity and writes nothing, yet an offset of 1e-7 is written once the scale is 2. The
  // block form drops the parentheses and puts each field on its own line.
  struct L {
    double offset, scale;
    bool block;
    std::string_view out;
  } offsets[] = {
      {0, 1, false, ""},
      {5e-7, 1.0000005, false, ""},
      {10, 1, false, " (offset = 10)"},
      {0, 2, false, " (scale = 2)"},
      {1e-7, 2, false, " (offset = 1e-7; scale = 2)"},
      {0, INFINITY, false, " (scale = inf)"},
      {3, 0.5, true, "        offset = 3\n        scale = 0.5\n"},
  };
  for (const auto& l : offsets) {
    std::string s;
    // The final 2 is the indent level. It shows up in the block form alone, as 8 spaces before
    // each field.
    usda::write_layer_offset(s, l.offset, l.scale, l.block, 2);
    EXPECT_EQ(s, l.out);
  }
}

}  // namespace
}  // namespace rovuvirod::usd::vt
