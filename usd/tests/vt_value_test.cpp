/*
 * Checks Value, a container that holds one payload tagged with a ValueType, along with the type
 * codes themselves. Copies share their payload until get_mut gives one of them its own, and a
 * moved-from Value becomes None; the tests follow this through shares_payload_with and the use
 * counts of Path and Token. Equality compares types first and then contents by numeric rules, and
 * the debug text spells out every field on one line or over several.
 */
#include "rovuvirod/usd/vt/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rovuvirod/usd/path/path_expression.h"
#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/vt/debug.h"
#include "rovuvirod/usd/vt/reference.h"

namespace rovuvirod::usd::vt {
namespace {

using VT = ValueType;
using sdf::Path;

Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

TEST(ValueType, NamesAndArrayMapping) {
  EXPECT_EQ(name(VT::Uchar), "Uchar");
  EXPECT_EQ(name(VT::Uint64), "Uint64");
  EXPECT_EQ(name(VT::UIntListOp), "UIntListOp");
  EXPECT_EQ(name(VT::UInt64ListOp), "UInt64ListOp");
  // The numeric codes are pinned as well as the names, so inserting an enumerator ahead of these
  // two breaks the test.
  EXPECT_EQ(name(static_cast<VT>(91)), "PathExpressionVec");
  EXPECT_EQ(name(static_cast<VT>(62)), "Specifier");
  int arrays = 0, paired = 0;
  for (int code = 0; code < kValueTypeCount; ++code) {
    auto t = static_cast<VT>(code);
    arrays += is_array(t);
    // Every type with an element type must be found again from that element, so the two mappings
    // cannot drift apart.
    if (auto e = element_type_of(t)) {
      ++paired;
      EXPECT_EQ(array_type_of(*e), t) << name(t);
    }
  }
  // The counts differ by the three arrays listed below, which have no single-value counterpart: 35
  // - 32 = 3. A new array type has to be added to these numbers.
  EXPECT_EQ(arrays, 35);
  EXPECT_EQ(paired, 32);
  for (VT t : {VT::ValueVec, VT::PathVec, VT::LayerOffsetVec}) {
    EXPECT_TRUE(is_array(t));
    EXPECT_FALSE(element_type_of(t));
  }
  // These hold several items too, but is_array means a plain array of elements, not just any
  // container.
  for (VT t : {VT::TimeSamples, VT::Relocates, VT::VariantSelectionMap, VT::Dictionary, VT::TokenListOp})
    EXPECT_FALSE(is_array(t)) << name(t);
  EXPECT_EQ(element_type_of(VT::TimeCodeVec), VT::TimeCode);
  EXPECT_FALSE(array_type_of(VT::Opaque));
  // 91 is the last valid code, as checked by name above, so 92 must be rejected rather than cast.
  EXPECT_FALSE(value_type_from_code(92));
}

TEST(Value, DictionaryInsertReturnsTheReplacedValue) {
  Dictionary d;
  // A new key has nothing to replace, so the result is empty.
  EXPECT_FALSE(d.insert("a", Value::make<VT::Int>(1)));
  auto old = d.insert("a", Value::make<VT::Int>(2));
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, Value::make<VT::Int>(1));
  EXPECT_EQ(d.size(), 1u);
  EXPECT_EQ(*d.find("a"), Value::make<VT::Int>(2));
  Dictionary empty_copy = Dictionary();
  EXPECT_TRUE(empty_copy.empty());
}

// Leaves stale bytes where the next call's frame goes.
[[gnu::noinline]] void scribble_stack() {
  // volatile keeps the compiler from dropping writes that nobody reads. The fill is nonzero so
  // that a leftover word looks like a live pointer: a destructor that wrongly ran on it would
  // crash, while zeros might pass unnoticed.
  volatile unsigned char bytes[4096];
  for (auto& b : bytes) b = 0xA5;
}

// Kept out of line so that the Value is built in a frame of its own, over the bytes that
// scribble_stack has just left.
template <ValueType K, class... Args>
[[gnu::noinline]] void make_discarded(Args... args) {
  (void)Value::make<K>(args...);
}

// A payload whose construction throws (here an impossible length) leaves
// no value behind for the destructor to take apart, whatever the bytes
// where it would have been built.
TEST(Value, PayloadThatFailsToBuildThrowsCleanly) {
  scribble_stack();
  // A length of npos is above max_size, so the string constructor throws before it allocates
  // anything.
  EXPECT_THROW(make_discarded<VT::String>(std::string::npos, 'x'), std::length_error);
  // Filled again because the calls in between have overwritten the stack.
  scribble_stack();
  EXPECT_THROW(make_discarded<VT::StringVec>(std::numeric_limits<std::size_t>::max()), std::length_error);
}

TEST(Value, CopiesAreIndependent) {
  Value a = Value::make<VT::FloatVec>(std::vector<float>{1, 2, 3});
  Value b = a;
  EXPECT_TRUE(b.shares_payload_with(a));  // copying does not copy elements
  (*b.get_mut<VT::FloatVec>())[0] = 9;
  // get_mut gave b its own copy of the elements before returning the pointer, so the 9 does not
  // reach a.
  EXPECT_FALSE(b.shares_payload_with(a));
  EXPECT_EQ((*a.get<VT::FloatVec>())[0], 1);
  EXPECT_EQ((*b.get<VT::FloatVec>())[0], 9);

  Path p = P("/A/B");
  tf::Token t = tf::Token::from_str("shared");
  {
    Value vp = Value::make<VT::Path>(p);
    Value vt = Value::make<VT::Token>(t);
    // One reference is held by the local variable and one by the Value. Copying the Value below
    // adds a third without building a new path or token.
    EXPECT_EQ(p.use_count(), 2);
    EXPECT_EQ(t.use_count(), 2);
    Value vp2 = vp, vt2 = vt;
    EXPECT_EQ(p.use_count(), 3);
    EXPECT_EQ(t.use_count(), 3);
  }
  // The inner scope has ended, so all four Values have released their references. A higher count
  // would mean a leak, a lower one a double release.
  EXPECT_EQ(p.use_count(), 1);
  EXPECT_EQ(t.use_count(), 1);
  Value moved = Value::make<VT::String>("x");
  Value target = std::move(moved);
  // Reading a moved-from Value is deliberate here: None is a defined state, not leftover bytes.
  EXPECT_EQ(moved.type(), VT::None);
  EXPECT_EQ(*target.get<VT::String>(), "x");
  // Asking for the wrong type yields a null pointer, so callers have to test the result before
  // using it.
  EXPECT_EQ(target.get<VT::Int>(), nullptr);

  // Values of plain bytes and of counted payloads, moved and assigned over
  // one another: every count comes back, every moved-from value is None.
  Value number = Value::make<VT::Vec3d>(gf::Vec3d{1, 2, 3});
  Value token = Value::make<VT::Token>(t);
  Value number2 = std::move(number);
  EXPECT_EQ(number.type(), VT::None);
  EXPECT_EQ(*number2.get<VT::Vec3d>(), (gf::Vec3d{1, 2, 3}));
  number = token;  // None takes a token
  // Held by t, token and number.
  EXPECT_EQ(t.use_count(), 3);
  number = number2;  // the token gives way to a vector
  // Assigning plain bytes over a token has to release it first, which leaves t and token.
  EXPECT_EQ(t.use_count(), 2);
  EXPECT_EQ(*number.get<VT::Vec3d>(), (gf::Vec3d{1, 2, 3}));
  token = std::move(number2);
  // Move assignment releases the old payload of its target too, so t is the sole holder again.
  EXPECT_EQ(t.use_count(), 1);
  EXPECT_EQ(number2.type(), VT::None);
  EXPECT_EQ(*token.get<VT::Vec3d>(), (gf::Vec3d{1, 2, 3}));
  token = Value::make<VT::Token>(t);
  Value token2 = std::move(token);
  EXPECT_EQ(token.type(), VT::None);
  // Moving hands the reference over instead of adding one: the holders are t and token2.
  EXPECT_EQ(t.use_count(), 2);
}

Value half(uint16_t bits) {
  return Value::make<VT::Half>(gf::Half::from_bits(bits));
}

TEST(Value, Equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  sdf::Reference r1{"a.usd", P("/A"), {}, {}}, r2 = r1;
  // The two references now differ in custom data alone, which must be enough to make the list ops
  // below unequal.
  r2.custom_data.insert("k", Value::make<VT::Int>(1));
  sdf::ListOp<sdf::Reference> refs1, refs2;
  refs1.prepended_items = {r1};
  refs2.prepended_items = {r2};
  sdf::ListOp<int32_t> ints, ints_explicit;
  // Both list ops are empty and differ in this flag alone. They are unequal because an explicit
  // empty list is not the same as having no edits.
  ints_explicit.is_explicit = true;
  VariantSelectionMap m1, m2;
  for (auto [k, v] : {std::pair{"a", "1"}, {"b", "2"}, {"c", "3"}}) m1.emplace(k, v);
  // The same pairs go in in another order, which must not affect equality.
  for (auto [k, v] : {std::pair{"c", "3"}, {"a", "1"}, {"b", "2"}}) m2.emplace(k, v);
  // Floats compare as numbers, not bits: zeros of either sign are equal, and a NaN is unequal even
  // to the same bits, also as an array element, a half (0x7E00) or a sample time. Types must
  // match, so an Int 1 differs from an Int64 1, and an empty FloatVec from an empty DoubleVec.
  // Asset paths compare by authored path alone; the evaluated and resolved paths are ignored.
  struct Case {
    Value a, b;
    bool equal;
  } cases[] = {
      {Value(), Value(), true},
      {Value::make<VT::ValueBlock>(), Value::make<VT::ValueBlock>(), true},
      {Value(), Value::make<VT::ValueBlock>(), false},
      {Value::make<VT::Float>(NAN), Value::make<VT::Float>(NAN), false},
      {Value::make<VT::Double>(0.0), Value::make<VT::Double>(-0.0), true},
      {half(0x8000), half(0x0000), true},
      {half(0x7E00), half(0x7E00), false},
      {half(0x7C00), half(0x7C00), true},
      {Value::make<VT::FloatVec>(std::vector<float>{1, NAN}),
       Value::make<VT::FloatVec>(std::vector<float>{1, NAN}), false},
      {Value::make<VT::FloatVec>(), Value::make<VT::FloatVec>(), true},
      {Value::make<VT::FloatVec>(), Value::make<VT::DoubleVec>(), false},
      {Value::make<VT::Int>(1), Value::make<VT::Int64>(1), false},
      {Value::make<VT::String>("x"), Value::make<VT::UnregisteredValue>("x"), false},
      {Value::make<VT::AssetPath>(AssetPath{"a.usd", {}, "/r1"}),
       Value::make<VT::AssetPath>(AssetPath{"a.usd", "e", "/r2"}), true},
      {Value::make<VT::Path>(P("/A/B")), Value::make<VT::Path>(P("/A/B")), true},
      {Value::make<VT::VariantSelectionMap>(m1), Value::make<VT::VariantSelectionMap>(m2), true},
      {Value::make<VT::ReferenceListOp>(refs1), Value::make<VT::ReferenceListOp>(refs2), false},
      {Value::make<VT::IntListOp>(ints), Value::make<VT::IntListOp>(ints_explicit), false},
      {Value::make<VT::TimeSamples>(TimeSamples{{nan, Value::make<VT::Int>(1)}}),
       Value::make<VT::TimeSamples>(TimeSamples{{nan, Value::make<VT::Int>(1)}}), false},
      {Value::make<VT::ValueVec>(std::vector<Value>{Value::make<VT::Int>(1)}),
       Value::make<VT::ValueVec>(std::vector<Value>{Value::make<VT::Int>(1)}), true},
      {Value::make<VT::Vec3h>(gf::Vec3h{{gf::Half::from_bits(0x8000), {}, {}}}), Value::make<VT::Vec3h>(),
       true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << i << ": " << value_debug_text(cases[i].a);
    // Compared the other way round as well, since equality has to be symmetric.
    EXPECT_EQ(cases[i].b == cases[i].a, cases[i].equal) << i;
  }
  EXPECT_FALSE(sdf::reference_list_contains({}, r1));
  // r2 stands first and does not match, so the search has to go past it.
  EXPECT_TRUE(sdf::reference_list_contains({r2, r1}, r1));
}

// Renders on one line by default; multi spreads the fields over indented lines.
std::string debug(const Value& v, bool multi = false) {
  std::string out;
  fmt_value_debug(out, v, multi);
  return out;
}

TEST(Value, DebugText) {
  sdf::ListOp<Path> paths;
  paths.prepended_items = {P("/a")};
  sdf::Reference ref{"a.usd", P("/A"), {}, {}};
  sdf::ListOp<sdf::Reference> refs;
  refs.explicit_items = {ref};
  refs.is_explicit = true;
  Dictionary dict;
  dict.insert("a", Value::make<VT::Int>(1));
  // The text is the type name with its payload in parentheses. Unlike USDA output, whole doubles
  // keep their ".0", and a list op shows all six lists and its flag instead of a merged result.
  // The half 0x2E66 is 1.599609375 / 16 = 0.0999755859375, printed with just enough digits to
  // identify it as a float.
  struct Case {
    Value value;
    std::string_view text;
  } cases[] = {
      {Value::make<VT::Double>(2.0), "Double(2.0)"},
      {Value::make<VT::TimeCode>(TimeCode{1}), "TimeCode(TimeCode(1.0))"},
      {Value::make<VT::Bool>(true), "Bool(true)"},
      {Value::make<VT::Int>(7), "Int(7)"},
      {Value::make<VT::Specifier>(Specifier::Def), "Specifier(Def)"},
      {Value::make<VT::Token>(tf::Token::from_static("xform")), R"(Token("xform"))"},
      {Value::make<VT::ValueBlock>(), "ValueBlock"},
      {Value::make<VT::Permission>(Permission::Private), "Permission(Private)"},
      {Value::make<VT::Variability>(Variability::Varying), "Variability(Varying)"},
      {Value::make<VT::UnregisteredValue>("ab"), R"(UnregisteredValue("ab"))"},
      {Value::make<VT::StringVec>(), "StringVec([])"},
      {Value::make<VT::Half>(gf::Half::from_bits(0x2E66)), "Half(0.099975586)"},
      {Value::make<VT::Matrix2d>(gf::Matrix2d::identity()), "Matrix2d(Mat2d([1.0, 0.0, 0.0, 1.0]))"},
      {Value::make<VT::Quatd>(gf::Quatd{{1, 0, 0, 0}}), "Quatd(Quatd { w: 1.0, x: 0.0, y: 0.0, z: 0.0 })"},
      {Value::make<VT::Vec2iVec>(std::vector<gf::Vec2i>{{{1, 2}}}), "Vec2iVec([Vec2i { x: 1, y: 2 }])"},
      {Value::make<VT::AssetPath>(AssetPath::from_authored("a.usd")),
       R"(AssetPath(AssetPath { authored_path: "a.usd", evaluated_path: None, resolved_path: None }))"},
      {Value::make<VT::PathListOp>(paths),
       R"(PathListOp(ListOp { explicit: false, explicit_items: [], added_items: [], prepended_items: [Path { path: "/a" }], appended_items: [], deleted_items: [], ordered_items: [] }))"},
      {Value::make<VT::ReferenceListOp>(refs),
       R"(ReferenceListOp(ListOp { explicit: true, explicit_items: [Reference { asset_path: "a.usd", prim_path: Path { path: "/A" }, layer_offset: LayerOffset { offset: 0.0, scale: 1.0 }, custom_data: Dictionary({}) }], added_items: [], prepended_items: [], appended_items: [], deleted_items: [], ordered_items: [] }))"},
      {Value::make<VT::Relocates>(sdf::Relocates{{P("/a"), P("/b")}}),
       R"(Relocates([(Path { path: "/a" }, Path { path: "/b" })]))"},
      {Value::make<VT::TimeSamples>(
           TimeSamples{{1, Value::make<VT::Double>(2)}, {2, Value::make<VT::Double>(3)}}),
       "TimeSamples([(1.0, Double(2.0)), (2.0, Double(3.0))])"},
      {Value::make<VT::LayerOffsetVec>(std::vector<sdf::LayerOffset>{{2, 0.5}}),
       "LayerOffsetVec([LayerOffset { offset: 2.0, scale: 0.5 }])"},
      {Value::make<VT::Dictionary>(dict), R"(Dictionary(Dictionary({"a": Int(1)})))"},
      {Value::make<VT::PathExpression>(), "PathExpression(Nothing)"},
      {Value::make<VT::PathExpression>(sdf::PathExpression::parse("/a + %_")),
       R"(PathExpression(Expr(Op(Union, Pattern(PathPattern { prefix: Path { path: "/a" }, components: [], pred_exprs: [], is_property: false }), Reference(ExpressionReference { path: Path { path: "" }, name: "_" })))))"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug(c.value), c.text);
  // In the multi-line form each field ends in a comma, the last one included.
  EXPECT_EQ(debug(Value::make<VT::Vec2i>(gf::Vec2i{{1, 2}}), true),
            "Vec2i(\n    Vec2i {\n        x: 1,\n        y: 2,\n    },\n)");
  std::string pred;
  tf::DebugOut d(pred, false);
  sdf::PathExpression e = sdf::PathExpression::parse("/a{isa:Mesh}");
  // Works only while the expression parses to a single pattern with at least one predicate:
  // std::get throws for any other alternative, and the index is not checked.
  sdf::debug_into(d, std::get<sdf::PathPattern>(e.root()->v).pred_exprs[0]);
  EXPECT_EQ(
      pred,
      R"(PredicateExpression(Expr(Call(FnCall { kind: Colon, name: "isa", args: [FnArg { name: None, value: String("Mesh") }] }))))");
}

}  // namespace
}  // namespace rovuvirod::usd::vt
