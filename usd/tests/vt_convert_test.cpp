/*
 * Checks how values change type and how layer offsets and merging act on time samples. The cast
 * tests are tables: each row goes through cast_to, and the result is compared by value and type,
 * or by error kind, names and text. The typed readers and path expressions follow, with cases
 * where they are stricter or more lenient than a plain cast. The last two tests map times as scale
 * * t + offset through nested values, then sort samples and merge those with equal times. Signed
 * zeros and NaNs get checks of their own, because == cannot tell the zeros apart and never matches
 * a NaN.
 */
#include "rovuvirod/usd/vt/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rovuvirod/usd/path/path_expression.h"
#include "rovuvirod/usd/vt/debug.h"
#include "rovuvirod/usd/vt/reference.h"

namespace rovuvirod::usd::vt {
namespace {

using VT = ValueType;

// K is named by the caller and T deduced, so the argument must already have the type stored for K,
// or convert to it. Rows that build a string from a literal or an empty array mostly call
// Value::make directly.
template <VT K, class T>
Value V(T x) {
  return Value::make<K>(x);
}

// Floating values are cut towards zero before the range check, so -0.9 fits Uint64 as 0 and
// -2147483648.9 fits Int. Infinity passes to Float as infinity. Half tops out at 65504 (0x7BFF),
// and 65519 still rounds down to it. The Int64 row is 2^53 + 1, which a double cannot hold, so it
// becomes 2^53. As Bool, a NaN (0x7E00) is true and negative zero false.
TEST(Cast, Successes) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value in;
    VT target;
    Value out;
  } cases[] = {
      {V<VT::Double>(255.9), VT::Uchar, V<VT::Uchar>(uint8_t{255})},
      {V<VT::Double>(-0.5), VT::Uchar, V<VT::Uchar>(uint8_t{0})},
      {V<VT::Double>(-0.9), VT::Uint64, V<VT::Uint64>(uint64_t{0})},
      {V<VT::Float>(-2147483648.0f), VT::Int, V<VT::Int>(INT32_MIN)},
      {V<VT::Double>(-2147483648.9), VT::Int, V<VT::Int>(INT32_MIN)},
      {V<VT::Int>(-5), VT::Int64, V<VT::Int64>(int64_t{-5})},
      {V<VT::Bool>(true), VT::Uint, V<VT::Uint>(1u)},
      {V<VT::Double>(inf), VT::Float, V<VT::Float>(std::numeric_limits<float>::infinity())},
      {V<VT::Double>(65519.0), VT::Half, V<VT::Half>(gf::Half::from_bits(0x7BFF))},
      {V<VT::Half>(gf::Half::from_bits(0x7E00)), VT::Bool, V<VT::Bool>(true)},
      {V<VT::Half>(gf::Half::from_bits(0x8000)), VT::Bool, V<VT::Bool>(false)},
      {V<VT::Float>(-0.0f), VT::Bool, V<VT::Bool>(false)},
      {V<VT::TimeCode>(TimeCode{12.5}), VT::Double, V<VT::Double>(12.5)},
      {V<VT::Float>(2.0f), VT::TimeCode, V<VT::TimeCode>(TimeCode{2})},
      {V<VT::Int64>(int64_t{9007199254740993}), VT::Double, V<VT::Double>(9007199254740992.0)},
      {V<VT::Token>(tf::Token::from_static("t")), VT::String, Value::make<VT::String>("t")},
      {Value::make<VT::String>("s"), VT::Token, V<VT::Token>(tf::Token::from_static("s"))},
      {V<VT::Vec4i>(gf::Vec4i{{1, 2, 3, 4}}), VT::Quatf, V<VT::Quatf>(gf::Quatf{{1, 2, 3, 4}})},
      {V<VT::Quatd>(gf::Quatd{{1, 2, 3, 4}}), VT::Vec4f, V<VT::Vec4f>(gf::Vec4f{{1, 2, 3, 4}})},
      {V<VT::Vec2i>(gf::Vec2i{{1, -2}}), VT::Vec2h,
       V<VT::Vec2h>(gf::Vec2h{{gf::Half::from_bits(0x3C00), gf::Half::from_bits(0xC000)}})},
      {V<VT::Vec3d>(gf::Vec3d{{0.5, 1, 2}}), VT::Vec3f, V<VT::Vec3f>(gf::Vec3f{{0.5, 1, 2}})},
      {V<VT::HalfVec>(std::vector<gf::Half>{}), VT::DoubleVec, Value::make<VT::DoubleVec>()},
      {V<VT::FloatVec>(std::vector<float>{0.5f, 2}), VT::DoubleVec,
       V<VT::DoubleVec>(std::vector<double>{0.5, 2})},
      {V<VT::QuatdVec>(std::vector<gf::Quatd>{{{1, 0, 0, 0}}}), VT::QuathVec,
       V<VT::QuathVec>(std::vector<gf::Quath>{{{gf::Half::from_bits(0x3C00), {}, {}, {}}}})},
  };
  for (auto& c : cases) {
    std::string in = value_debug_text(c.in);
    auto r = cast_to(c.in, c.target);
    // Stops the whole table at the first failed cast, since the lines below dereference r.
    ASSERT_TRUE(r) << in << " -> " << name(c.target) << ": " << r.error().display();
    EXPECT_EQ(*r, c.out) << in << " -> " << value_debug_text(*r);
    // Checks the type tag on its own, so that a mismatch is reported as such.
    EXPECT_EQ(r->type(), c.target);
  }
  // A string fills only the authored path. The evaluated and resolved paths stay unset, so the
  // cast itself resolves nothing.
  auto asset = cast_to(Value::make<VT::String>("a.usd"), VT::AssetPath);
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->get<VT::AssetPath>()->authored_path, "a.usd");
  EXPECT_FALSE(asset->get<VT::AssetPath>()->evaluated_path);
  EXPECT_FALSE(asset->get<VT::AssetPath>()->resolved_path);
}

// Rows sit just past a limit: 256 for Uchar, 2^31 for Int, 2^63 for Int64. 65519.999 fails for
// Half although it lies below 65520, which fits rounding to float first: the nearest float is
// 65520, and that is too large. Arrays convert less freely than single values: Vec4i casts to
// Quatf, but Vec4fVec does not cast to QuatfVec.
TEST(Cast, Errors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value in;
    VT target;
    CastError::Kind kind;
    // target_name is the element type when a component is out of range: Vec3d to Vec3f reports
    // f32. When the types do not match it is the name of the whole target, such as Vec2fVec. An
    // empty display means the text is not compared.
    std::string_view target_name, display;
  } cases[] = {
      {V<VT::Int>(300), VT::Uchar, CastError::OutOfRange, kU8Name, "Int value is out of range for u8"},
      {V<VT::Int>(-1), VT::Uint, CastError::OutOfRange, kU32Name, "Int value is out of range for u32"},
      {V<VT::Uint64>(uint64_t{1} << 63), VT::Int64, CastError::OutOfRange, kI64Name,
       "Uint64 value is out of range for i64"},
      {V<VT::Int64>(int64_t{-1}), VT::Uint64, CastError::OutOfRange, kU64Name,
       "Int64 value is out of range for u64"},
      {V<VT::Double>(256.0), VT::Uchar, CastError::OutOfRange, kU8Name,
       "Double value is out of range for u8"},
      {V<VT::Double>(nan), VT::Uchar, CastError::OutOfRange, kU8Name, "Double value is out of range for u8"},
      {V<VT::Float>(2147483648.0f), VT::Int, CastError::OutOfRange, kI32Name,
       "Float value is out of range for i32"},
      {V<VT::Double>(-2147483649.0), VT::Int, CastError::OutOfRange, kI32Name,
       "Double value is out of range for i32"},
      {V<VT::Double>(1e300), VT::Float, CastError::OutOfRange, kF32Name,
       "Double value is out of range for f32"},
      {V<VT::Double>(65519.999), VT::Half, CastError::OutOfRange, kHalfName, ""},
      {V<VT::Double>(65520.0), VT::Half, CastError::OutOfRange, kHalfName, ""},
      {V<VT::Int>(70000), VT::Half, CastError::OutOfRange, kHalfName, ""},
      {V<VT::TimeCode>(TimeCode{1}), VT::Float, CastError::TypeMismatch, kF32Name,
       "cannot cast TimeCode to f32"},
      {V<VT::Token>(tf::Token()), VT::AssetPath, CastError::TypeMismatch, "AssetPath",
       "cannot cast Token to AssetPath"},
      {V<VT::Int>(1), VT::IntVec, CastError::TypeMismatch, "IntVec", "cannot cast Int to IntVec"},
      {V<VT::Double>(1), VT::Matrix4d, CastError::TypeMismatch, "Matrix4d", "cannot cast Double to Matrix4d"},
      {Value::make<VT::Vec2iVec>(), VT::Vec2fVec, CastError::TypeMismatch, "Vec2fVec",
       "cannot cast Vec2iVec to Vec2fVec"},
      {Value::make<VT::Vec4fVec>(), VT::QuatfVec, CastError::TypeMismatch, "QuatfVec", ""},
      {Value::make<VT::IntVec>(), VT::DoubleVec, CastError::TypeMismatch, "DoubleVec", ""},
      {V<VT::Vec3d>(gf::Vec3d{{0, 1e300, 0}}), VT::Vec3f, CastError::OutOfRange, kF32Name,
       "Vec3d value is out of range for f32"},
      {V<VT::DoubleVec>(std::vector<double>{1.0, 1e300}), VT::FloatVec, CastError::OutOfRange, kF32Name,
       "DoubleVec value is out of range for f32"},
      {V<VT::String>(std::string("x")), VT::Bool, CastError::TypeMismatch, "Bool",
       "cannot cast String to Bool"},
  };
  for (auto& c : cases) {
    std::string in = value_debug_text(c.in);
    auto r = cast_to(c.in, c.target);
    ASSERT_FALSE(r) << in << " -> " << name(c.target);
    // get_if gives null when the error holds another alternative, so the assertion below has to
    // come before the first use of e.
    const CastError* e = std::get_if<CastError>(&r.error().v);
    ASSERT_NE(e, nullptr) << in;
    EXPECT_EQ(e->kind, c.kind) << in;
    EXPECT_EQ(e->target, c.target_name) << in;
    // The actual type is that of the whole source value, even if a single component failed: the
    // array holding 1e300 reports DoubleVec.
    EXPECT_EQ(e->actual, c.in.type_name()) << in;
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
  std::string dbg;
  // The debug text shows the variant and both fields by name, where the display text is a
  // sentence.
  ValueTypeError{CastError{CastError::OutOfRange, kF32Name, "Double"}}.fmt_debug(dbg, false);
  EXPECT_EQ(dbg, R"(Cast(OutOfRange { target: "f32", actual: "Double" }))");
}

TEST(Cast, TypedReadersAndOtherErrors) {
  // Cuts towards zero like cast_to: -7.9 gives -7, where rounding down would give -8.
  EXPECT_EQ(to_i32(V<VT::Double>(-7.9)).value(), -7);
  EXPECT_EQ(as_f32(V<VT::Int>(3)).value(), 3.0f);
  EXPECT_EQ(as_f64(V<VT::Uint64>(uint64_t{5})).value(), 5.0);
  // Stricter than cast_to, which turns a TimeCode into a Double. Here the caller gets a mismatch
  // and has to handle time codes itself.
  auto tc = as_f64(V<VT::TimeCode>(TimeCode{1}));
  ASSERT_FALSE(tc);
  EXPECT_EQ(tc.error(), (CastError{CastError::TypeMismatch, kF64Name, "TimeCode"}));
  // Accepts a quaternion as four numbers in stored order: 0x3C00 is 1 and 0xC000 is -2. Three
  // components are refused and not padded, as the Vec3d check shows.
  EXPECT_EQ(
      as_vec4d(V<VT::Quath>(gf::Quath{{gf::Half::from_bits(0x3C00), {}, {}, gf::Half::from_bits(0xC000)}})),
      (std::array<double, 4>{1, 0, 0, -2}));
  EXPECT_FALSE(as_vec4d(V<VT::Vec3d>(gf::Vec3d{})));
  struct Text {
    ValueTypeError e;
    std::string_view display, debug;
  } texts[] = {
      {{ValueTypeError::Empty{}}, "attribute declares no value type", "Empty"},
      {{ValueTypeError::Unregistered{tf::Token::from_static("float5")}},
       "value type float5 is not registered",
       R"(Unregistered { type_name: "float5" })"},
      {{ValueTypeError::Opaque{}}, "an opaque attribute cannot hold a value", "Opaque"},
      {{ValueTypeError::Mismatch{tf::Token::from_static("float3"), VT::Double}},
       "value type float3 cannot hold a Double value",
       R"(Mismatch { expected: "float3", actual: Double })"},
  };
  // Compares both texts of each error. A mismatch quotes the expected type as a token but prints
  // the actual one bare.
  for (const auto& t : texts) {
    EXPECT_EQ(t.e.display(), t.display);
    std::string d;
    t.e.fmt_debug(d, false);
    EXPECT_EQ(d, t.debug);
  }
}

TEST(Cast, PathExpressionsInValues) {
  EXPECT_TRUE(into_path_expression(Value::make<VT::String>(""))->is_nothing());
  // Text that does not parse still gives an expression, marked invalid. Only a value of the wrong
  // type, such as the Int below, gives no expression at all.
  EXPECT_TRUE(into_path_expression(Value::make<VT::String>("a)"))->is_invalid());
  EXPECT_EQ(into_path_expression(V<VT::Token>(tf::Token::from_static("/a")))->to_text(), "/a");
  EXPECT_FALSE(into_path_expression(V<VT::Int>(1)));
  Value weak = Value::make<VT::PathExpressionVec>(
      std::vector<sdf::PathExpression>{sdf::PathExpression::parse("/a + %_"),
                                       sdf::PathExpression::parse("%_"), sdf::PathExpression::parse("a)")});
  // %_ stands for the weaker expression. With none left to supply it, "/a + %_" shrinks to "/a"
  // and a lone %_ becomes nothing, while the invalid entry stays invalid.
  Value resolved = resolve_weaker_references(weak);
  // Refers to storage inside resolved, which must therefore outlive v.
  const auto& v = *resolved.get<VT::PathExpressionVec>();
  EXPECT_EQ(v[0].to_text(), "/a");
  EXPECT_TRUE(v[1].is_nothing());
  EXPECT_TRUE(v[2].is_invalid());
  // Values without path expressions pass through unchanged.
  EXPECT_EQ(resolve_weaker_references(V<VT::Int>(4)), V<VT::Int>(4));
}

TEST(TimeSamples, LayerOffsetsMapTimes) {
  // Offset 10 and scale 2: a time t maps to 2 * t + 10, so 3 becomes 16.
  sdf::LayerOffset o{10, 2};
  EXPECT_EQ(*apply_layer_offset(V<VT::TimeCode>(TimeCode{3}), o), V<VT::TimeCode>(TimeCode{16}));
  EXPECT_EQ(*apply_layer_offset(V<VT::TimeCodeVec>(std::vector<TimeCode>{{0}, {1}, {2}}), o),
            V<VT::TimeCodeVec>(std::vector<TimeCode>{{10}, {12}, {14}}));
  auto a = V<VT::Int>(1), b = V<VT::Int>(2), c = V<VT::Int>(3);
  // A negative scale turns the order round: 1, 2, 3 map to -1, -2, -3. The samples have to be
  // reversed to keep times ascending, and each value moves with its own time.
  auto reversed =
      apply_layer_offset(Value::make<VT::TimeSamples>(TimeSamples{{1, a}, {2, b}, {3, c}}), {0, -1});
  EXPECT_EQ(*reversed, Value::make<VT::TimeSamples>(TimeSamples{{-3, c}, {-2, b}, {-1, a}}));
  // The identity still maps times (-0 becomes +0) but leaves sample values alone.
  auto ident =
      apply_layer_offset(Value::make<VT::TimeSamples>(TimeSamples{{-0.0, V<VT::TimeCode>(TimeCode{5})}}), {});
  const auto& s = *ident->get<VT::TimeSamples>();
  // signbit is needed here because -0.0 == 0.0 would hide a zero that was not mapped.
  EXPECT_FALSE(std::signbit(s[0].time));
  EXPECT_EQ(s[0].value, V<VT::TimeCode>(TimeCode{5}));
  // Outside the identity, time codes stored as sample values are mapped too: the time 1 becomes 12
  // and the value 5 becomes 20.
  auto mapped =
      apply_layer_offset(Value::make<VT::TimeSamples>(TimeSamples{{1, V<VT::TimeCode>(TimeCode{5})}}), o);
  EXPECT_EQ(*mapped, Value::make<VT::TimeSamples>(TimeSamples{{12, V<VT::TimeCode>(TimeCode{20})}}));
  Dictionary only_double;
  only_double.insert("d", V<VT::Double>(1));
  // Empty result: a dictionary with no time code in it has nothing to map, and the caller learns
  // this without a comparison.
  EXPECT_FALSE(apply_layer_offset(Value::make<VT::Dictionary>(only_double), {}));
  Dictionary inner, outer;
  inner.insert("t", V<VT::TimeCode>(TimeCode{1}));
  outer.insert("inner", Value::make<VT::Dictionary>(inner));
  outer.insert("x", V<VT::Double>(7));
  // One time code at any depth is enough for a result. The inner t goes from 1 to 2, and the
  // double x keeps its 7 because only time codes count as times.
  auto nested = apply_layer_offset(Value::make<VT::Dictionary>(outer), {1, 1});
  const Dictionary& d = *nested->get<VT::Dictionary>();
  EXPECT_EQ(*d.find("x"), V<VT::Double>(7));
  EXPECT_EQ(*d.find("inner")->get<VT::Dictionary>()->find("t"), V<VT::TimeCode>(TimeCode{2}));
  // Arrays of values follow the dictionary rule: 5 becomes 6 between two untouched doubles, and an
  // array of doubles alone gives no result.
  auto vec = apply_layer_offset(Value::make<VT::ValueVec>(std::vector<Value>{
                                    V<VT::Double>(1), V<VT::TimeCode>(TimeCode{5}), V<VT::Double>(2)}),
                                {1, 1});
  EXPECT_EQ(*vec, Value::make<VT::ValueVec>(
                      std::vector<Value>{V<VT::Double>(1), V<VT::TimeCode>(TimeCode{6}), V<VT::Double>(2)}));
  EXPECT_FALSE(apply_layer_offset(Value::make<VT::ValueVec>(std::vector<Value>{V<VT::Double>(1)}), {1, 1}));
  TimeSamples zero_scale{{1, a}, {2, b}};
  // Works in place and does not merge: a zero scale sends both times to 4, yet both samples
  // remain, in their old order.
  apply_to_time_samples({4, 0}, zero_scale);
  EXPECT_EQ(zero_scale[0].time, 4);
  EXPECT_EQ(zero_scale[1].time, 4);
  EXPECT_EQ(zero_scale[1].value, b);
}

TEST(TimeSamples, SortAndMerge) {
  auto val = [](int i) { return V<VT::Int>(i); };
  // Reads each value as an Int without checking, so it suits only samples made with val. NaN times
  // need other checks, since pairs holding them never compare equal.
  auto times = [](const TimeSamples& s) {
    std::vector<std::pair<double, int32_t>> out;
    for (const auto& x : s) out.push_back({x.time, *x.value.get<VT::Int>()});
    return out;
  };
  using R = std::vector<std::pair<double, int32_t>>;
  // Among equal times the value given last wins: of the two samples at 2, the 3 stays and the 1
  // goes.
  EXPECT_EQ(times(sort_dedup_time_samples({{2, val(1)}, {1, val(2)}, {2, val(3)}})), (R{{1, 2}, {2, 3}}));
  EXPECT_EQ(times(sort_dedup_time_samples({{1, val(1)}, {1, val(2)}, {1, val(3)}})), (R{{1, 3}}));
  // -0.0 and 0.0 count as the same time. The merged sample keeps the time of the first and takes
  // the value of the last, so the sign of the zero depends on input order.
  auto neg_first = sort_dedup_time_samples({{-0.0, val(1)}, {0.0, val(2)}});
  ASSERT_EQ(neg_first.size(), 1u);
  EXPECT_TRUE(std::signbit(neg_first[0].time));
  EXPECT_EQ(neg_first[0].value, val(2));
  auto pos_first = sort_dedup_time_samples({{0.0, val(1)}, {-0.0, val(2)}});
  EXPECT_FALSE(std::signbit(pos_first[0].time));
  double nan = std::nan(""), neg_nan = -std::nan("");
  // NaNs are ordered by sign: negative before all numbers, positive after them. The two positive
  // ones merge and keep the later value, 4, so four samples become three.
  auto nans = sort_dedup_time_samples({{nan, val(1)}, {5, val(2)}, {neg_nan, val(3)}, {nan, val(4)}});
  // Asserted before the indexing below, which would read past the end if more samples had merged.
  ASSERT_EQ(nans.size(), 3u);
  EXPECT_TRUE(std::signbit(nans[0].time));
  EXPECT_EQ(nans[1].time, 5);
  EXPECT_EQ(nans[2].value, val(4));
  // Already in time order with NaNs at both ends: kept as it is.
  auto ordered = sort_dedup_time_samples({{neg_nan, val(1)}, {1, val(2)}, {5, val(3)}, {nan, val(4)}});
  ASSERT_EQ(ordered.size(), 4u);
  EXPECT_TRUE(std::signbit(ordered[0].time));
  EXPECT_EQ(ordered[2].value, val(3));
  EXPECT_TRUE(std::isnan(ordered[3].time));
  EXPECT_TRUE(sort_dedup_time_samples({}).empty());
  EXPECT_EQ(sort_dedup_time_samples({{3, val(1)}}).size(), 1u);
}

}  // namespace
}  // namespace rovuvirod::usd::vt
