/*
 * Checks the getters that pull a typed C++ value out of a Value. The take_ functions accept a
 * single stored type, while the into_ and as_ functions also convert between related types. Each
 * test builds a Value with Value::make, passes it to a getter, and compares either the result or,
 * through error_text, the full wording of the CastError. The wording depends on the family: take_
 * errors name the target by its ValueType, the others by a C++ or Rust style type name.
 */
#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/vt/getters.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace rovuvirod::usd::vt {
namespace {

using VT = ValueType;

template <class T>
std::string error_text(const common::Expected<T, CastError>& r) {
  // A success becomes "ok", so a getter that wrongly accepts a type fails as a text mismatch
  // instead of calling error() on a result that holds a value.
  return r ? std::string("ok") : r.error().display();
}

TEST(TypedGetters, ExactGettersAcceptOneTypeOnly) {
  EXPECT_EQ(take_int(Value::make<VT::Int>(-7)).value(), -7);
  EXPECT_EQ(take_token(Value::make<VT::Token>(tf::Token::from_str("xform"))).value().str(), "xform");
  EXPECT_EQ(
      take_asset_path(Value::make<VT::AssetPath>(AssetPath::from_authored("a.usda"))).value().authored_path,
      "a.usda");
  EXPECT_EQ(take_int_array(Value::make<VT::IntVec>(std::vector<int32_t>{1, 2})).value(),
            (std::vector<int32_t>{1, 2}));

  // The stored type decides, not the content: an Int64 holding 1 would fit an int and is still
  // refused. An empty Value reports itself as None, and a ValueBlock by its own name.
  EXPECT_EQ(error_text(take_int(Value::make<VT::Int64>(int64_t{1}))), "cannot cast Int64 to Int");
  EXPECT_EQ(error_text(take_token(Value::make<VT::String>("abc"))), "cannot cast String to Token");
  EXPECT_EQ(error_text(take_asset_path(Value::make<VT::String>("a"))), "cannot cast String to AssetPath");
  EXPECT_EQ(error_text(take_int_array(Value::make<VT::Int64Vec>())), "cannot cast Int64Vec to IntVec");
  EXPECT_EQ(error_text(take_int(Value())), "cannot cast None to Int");
  EXPECT_EQ(error_text(take_int(Value::make<VT::ValueBlock>())), "cannot cast ValueBlock to Int");
}

TEST(TypedGetters, MatchingArrayMovesItsStorage) {
  Value v = Value::make<VT::FloatVec>(std::vector<float>{1, 2, 3});
  // The address is read before the move, because a moved-from Value is None and has no payload to
  // ask. Equal addresses afterwards prove that the elements were not copied.
  const float* data = v.get<VT::FloatVec>()->data();
  std::vector<float> out = into_float_array(std::move(v)).value();
  EXPECT_EQ(out.data(), data);
}

TEST(TypedGetters, TokenFromTokenOrString) {
  EXPECT_EQ(into_token(Value::make<VT::String>("abc")).value().str(), "abc");
  EXPECT_EQ(into_token(Value::make<VT::Token>(tf::Token::from_str("t"))).value().str(), "t");
  EXPECT_EQ(error_text(into_token(Value::make<VT::TokenVec>())),
            "cannot cast TokenVec to rovuvirod::usd::tf::Token");
  EXPECT_EQ(error_text(into_token(Value::make<VT::Float>(1.0f))),
            "cannot cast Float to rovuvirod::usd::tf::Token");
}

TEST(TypedGetters, VectorsWidenAndNarrow) {
  // 2147483647 is exact in a double but not in a float, so a conversion that went through float
  // would give 2147483648 and fail here.
  EXPECT_EQ(as_vec3d(Value::make<VT::Vec3i>(gf::Vec3i{{-1, 0, 2147483647}})).value(),
            (gf::Vec3d{{-1.0, 0.0, 2147483647.0}}));
  // The half bit patterns are 1.0, the smallest subnormal (2^-24) and -2.0, so the subnormal must
  // be widened rather than flushed to zero.
  EXPECT_EQ(
      as_vec3d(Value::make<VT::Vec3h>(gf::Vec3h{
                   {gf::Half::from_bits(0x3C00), gf::Half::from_bits(0x0001), gf::Half::from_bits(0xC000)}}))
          .value(),
      (gf::Vec3d{{1.0, std::ldexp(1.0, -24), -2.0}}));
  // Narrowing never reports a range error here: 1e300 becomes infinity, and 0.1 rounds to the
  // nearest float.
  EXPECT_EQ(as_vec3f(Value::make<VT::Vec3d>(gf::Vec3d{{0.1, 1e300, -1.5}})).value(),
            (gf::Vec3f{{0.1f, std::numeric_limits<float>::infinity(), -1.5f}}));
  EXPECT_EQ(error_text(as_vec3d(Value::make<VT::Vec3fVec>())),
            "cannot cast Vec3fVec to rovuvirod::usd::gf::Vec3d");
  EXPECT_EQ(error_text(as_vec3f(Value::make<VT::Vec2f>())), "cannot cast Vec2f to rovuvirod::usd::gf::Vec3f");

  EXPECT_EQ(as_vec4d_checked(Value::make<VT::Vec4i>(gf::Vec4i{{1, -2, 3, 4}})).value(),
            (std::array<double, 4>{1, -2, 3, 4}));
  // A quaternion gives its four components in storage order, with the real part 0.5 first.
  EXPECT_EQ(as_vec4d_checked(Value::make<VT::Quatf>(gf::Quatf{{0.5f, 1, 2, 3}})).value(),
            (std::array<double, 4>{0.5, 1, 2, 3}));
  EXPECT_EQ(error_text(as_vec4d_checked(Value::make<VT::Matrix4d>())),
            "cannot cast Matrix4d to std::array<f64, 4>");
}

TEST(TypedGetters, FloatArrays) {
  const float inf = std::numeric_limits<float>::infinity();
  // A single float vector flattens to one element per component. Double vectors do not get this
  // treatment: the Vec3d below is refused, although a DoubleVec is narrowed.
  EXPECT_EQ(into_float_array(Value::make<VT::Vec3f>(gf::Vec3f{{1, 2, 3}})).value(),
            (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(into_float_array(Value::make<VT::Vec2f>(gf::Vec2f{{4, 5}})).value(), (std::vector<float>{4, 5}));
  EXPECT_EQ(into_float_array(Value::make<VT::DoubleVec>(std::vector<double>{1e300, -0.25})).value(),
            (std::vector<float>{inf, -0.25f}));
  // 0x7C01 is a signaling half NaN: all exponent bits set, top mantissa bit clear. Widening must
  // set the quiet bit, which is 0x00400000 in a float. The bits are tested because a NaN never
  // compares equal.
  std::vector<float> nan =
      into_float_array(Value::make<VT::HalfVec>(std::vector{gf::Half::from_bits(0x7C01)})).value();
  ASSERT_EQ(nan.size(), 1u);
  EXPECT_TRUE(std::isnan(nan[0]));
  EXPECT_NE(std::bit_cast<uint32_t>(nan[0]) & 0x00400000u, 0u) << "quiet bit";
  EXPECT_EQ(error_text(into_float_array(Value::make<VT::Vec3d>())), "cannot cast Vec3d to std::vector<f32>");
  EXPECT_EQ(error_text(into_float_array(Value::make<VT::IntVec>())),
            "cannot cast IntVec to std::vector<f32>");
}

TEST(TypedGetters, VectorAndQuaternionArrays) {
  EXPECT_TRUE(into_vec3f_array(Value::make<VT::Vec3dVec>()).value().empty());
  EXPECT_EQ(into_vec3f_array(Value::make<VT::Vec3dVec>(std::vector{gf::Vec3d{{1, 0.1, -3}}})).value(),
            (std::vector{gf::Vec3f{{1, 0.1f, -3}}}));
  EXPECT_EQ(into_vec3f_array(
                Value::make<VT::Vec3hVec>(std::vector{gf::Vec3h{
                    {gf::Half::from_bits(0x3800), gf::Half::from_bits(0x7C00), gf::Half::from_bits(0)}}}))
                .value(),
            (std::vector{gf::Vec3f{{0.5f, std::numeric_limits<float>::infinity(), 0}}}));
  // A lone Vec3f is not promoted to an array of one, unlike the single vectors that
  // into_float_array accepts.
  EXPECT_EQ(error_text(into_vec3f_array(Value::make<VT::Vec3f>())),
            "cannot cast Vec3f to std::vector<rovuvirod::usd::gf::Vec3f>");

  EXPECT_EQ(into_quatf_array(Value::make<VT::QuatdVec>(std::vector{gf::Quatd{{1, 0.5, 0.25, -1}}})).value(),
            (std::vector{gf::Quatf{{1, 0.5f, 0.25f, -1}}}));
  EXPECT_EQ(into_quatf_array(Value::make<VT::QuathVec>(std::vector{
                                 gf::Quath{{gf::Half::from_bits(0x3C00), gf::Half::from_bits(0),
                                            gf::Half::from_bits(0xBC00), gf::Half::from_bits(0x3400)}}}))
                .value(),
            (std::vector{gf::Quatf{{1, 0, -1, 0.25f}}}));
  // Vec4f and Quatf both hold four floats, but the array is refused rather than reinterpreted.
  EXPECT_EQ(error_text(into_quatf_array(Value::make<VT::Vec4fVec>())),
            "cannot cast Vec4fVec to std::vector<rovuvirod::usd::gf::Quatf>");
}

}  // namespace
}  // namespace rovuvirod::usd::vt
