// Values between time samples: the search, the held and linear modes and
// the blend of each kind of value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rovuvirod/usd/objects/interp.h"

namespace rovuvirod::usd::usd::interp {
namespace {

using VT = vt::ValueType;

// Checks how a value is found for a time that may fall on, between or beyond the samples.
// sample_value_at does the search and, in linear mode, leaves the mixing to blend_values, which
// covers numbers, vectors, matrices, arrays and quaternions and gives nothing for types it cannot
// mix. The later tests take the pieces beneath one at a time: slerp, lerp_half, the interpolator
// that reads its mode from a flag, and the bracketing and sorting of plain sample times. The small
// helpers build samples and unwrap results, so that the cases can be written as numbers.
template <VT K>
vt::Value make(vt::PayloadOf<K> v) {
  return vt::Value::make<K>(std::move(v));
}

// The samples stay in the order given, with no sorting here, so the times must be listed in
// ascending order as a search expects.
vt::TimeSamples floats(std::initializer_list<std::pair<double, float>> list) {
  vt::TimeSamples out;
  for (auto [t, v] : list) out.push_back({t, make<VT::Float>(v)});
  return out;
}

// A missing value or a wrong type returns NaN, which equals nothing, so the caller's own
// comparison fails as well instead of passing on a made-up number.
float as_float(const std::optional<vt::Value>& v) {
  EXPECT_TRUE(v.has_value());
  if (!v) return NAN;
  const float* f = v->get<VT::Float>();
  EXPECT_NE(f, nullptr) << v->type_name();
  return f != nullptr ? *f : NAN;
}

TEST(SampleValueAt, HeldAndLinearBetweenAndBeyondTheSamples) {
  // The two segments have different slopes, so picking the wrong one shows. At 15 the linear
  // answer is halfway from 10 to 40, which is 25, and the held answer is the lower sample, 10.
  const vt::TimeSamples s = floats({{0, 0}, {10, 10}, {20, 40}});
  struct Case {
    double t;
    bool linear;
    float want;
  } cases[] = {
      {2.5, true, 2.5f}, {2.5, false, 0}, {15, true, 25},      {15, false, 10},
      {-5, true, 0},     {25, true, 40},  {10, true, 10},      {20, false, 40},
      {0, false, 0},     {-0.0, true, 0}, {19.999, false, 10},
  };
  // Times outside the range give the nearest end sample with no extrapolation: -5 reads 0 and 25
  // reads 40.
  for (const Case& c : cases) EXPECT_EQ(as_float(sample_value_at(s, c.t, c.linear)), c.want) << c.t;
  // NaN sorts above +inf with the sign bit clear and below -inf with it set.
  EXPECT_EQ(as_float(sample_value_at(s, std::numeric_limits<double>::quiet_NaN(), true)), 40);
  EXPECT_EQ(as_float(sample_value_at(s, -std::numeric_limits<double>::quiet_NaN(), true)), 0);
  EXPECT_FALSE(sample_value_at({}, 1, true));
  const vt::TimeSamples one = floats({{5, 7}});
  // A lone sample answers for all times, before, at and after its own.
  for (double t : {0.0, 5.0, 9.0}) {
    EXPECT_EQ(as_float(sample_value_at(one, t, true)), 7);
    EXPECT_EQ(as_float(sample_value_at(one, t, false)), 7);
  }
}

TEST(SampleValueAt, BlocksGiveNoValueBetweenButNotAtTheirNeighbours) {
  vt::TimeSamples s = floats({{0, 1}, {10, 2}, {20, 3}});
  s[1].value = vt::Value::make<VT::ValueBlock>();
  for (bool linear : {true, false}) {
    // A block at either end of a segment leaves the whole open segment without a value. That holds
    // in held mode too, although the lower sample at 0 is a plain 1.
    EXPECT_FALSE(sample_value_at(s, 5, linear));
    EXPECT_FALSE(sample_value_at(s, 15, linear));
    EXPECT_FALSE(sample_value_at(s, 10, linear));
    EXPECT_EQ(as_float(sample_value_at(s, 0, linear)), 1);
    EXPECT_EQ(as_float(sample_value_at(s, 20, linear)), 3);
  }
  vt::TimeSamples last = floats({{0, 1}});
  // An empty value acts like a block here. Time 4 lies past the end, so the search lands on this
  // last sample and finds nothing to return.
  last.push_back({1, vt::Value()});
  EXPECT_FALSE(sample_value_at(last, 4, true));
}

TEST(BlendValues, TypesThatDoNotBlendHoldTheLowerSample) {
  // The last two pairs are of kinds that do blend on their own. They fail because the types
  // differ, or because the arrays have three and four elements.
  const vt::Value pairs[][2] = {
      {make<VT::Int>(1), make<VT::Int>(9)},
      {make<VT::Token>(tf::Token::from_str("a")), make<VT::Token>(tf::Token::from_str("b"))},
      {make<VT::String>("a"), make<VT::String>("b")},
      {make<VT::Vec3i>({{1, 2, 3}}), make<VT::Vec3i>({{4, 5, 6}})},
      {make<VT::Float>(1), make<VT::Double>(2)},
      {make<VT::FloatVec>({1, 2, 3}), make<VT::FloatVec>({4, 5, 6, 7})},
  };
  for (const auto& p : pairs) {
    // blend_values reports that it cannot mix the pair, and sample_value_at turns that into the
    // lower sample even though linear mode was asked for.
    EXPECT_FALSE(blend_values(p[0], p[1], 0.5)) << p[0].type_name();
    vt::TimeSamples s{{0, p[0]}, {1, p[1]}};
    std::optional<vt::Value> v = sample_value_at(s, 0.5, true);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, p[0]) << p[0].type_name();
  }
}

TEST(BlendValues, NumbersVectorsMatricesAndArrays) {
  auto blended = [](const vt::Value& a, const vt::Value& b, double w) {
    std::optional<vt::Value> v = blend_values(a, b, w);
    EXPECT_TRUE(v) << a.type_name();
    // Falling back to an empty value records a failure without dereferencing an empty optional.
    return v.value_or(vt::Value());
  };
  // The weight belongs to the second value: 1 * 0.75 + 3 * 0.25 = 1.5.
  EXPECT_EQ(blended(make<VT::Double>(1), make<VT::Double>(3), 0.25), make<VT::Double>(1.5));
  EXPECT_EQ(blended(make<VT::TimeCode>({10}), make<VT::TimeCode>({20}), 0.5), make<VT::TimeCode>({15}));
  EXPECT_EQ(blended(make<VT::Vec3f>({{0, 2, 4}}), make<VT::Vec3f>({{2, 4, 8}}), 0.5),
            make<VT::Vec3f>({{1, 3, 6}}));
  EXPECT_EQ(blended(make<VT::FloatVec>({0, 10, -4}), make<VT::FloatVec>({10, 20, 4}), 0.5),
            make<VT::FloatVec>({5, 15, 0}));
  EXPECT_EQ(blended(make<VT::FloatVec>({}), make<VT::FloatVec>({}), 0.5), make<VT::FloatVec>({}));
  // Every matrix entry on its own, with no re-orthonormalisation.
  gf::Matrix2d a{{1, 0, 0, 1}}, b{{0, 2, -2, 0}};
  EXPECT_EQ(blended(make<VT::Matrix2d>(a), make<VT::Matrix2d>(b), 0.5),
            make<VT::Matrix2d>({{0.5, 1, -1, 0.5}}));
  gf::Matrix4d ident = gf::Matrix4d::identity(), moved = ident;
  moved.at(3, 0) = 10;
  gf::Matrix4d half = ident;
  half.at(3, 0) = 2.5;
  // Only the first element moves, by a quarter of 10. The second pairs identity with identity and
  // must come out unchanged.
  EXPECT_EQ(blended(make<VT::Matrix4dVec>({ident, ident}), make<VT::Matrix4dVec>({moved, ident}), 0.25),
            make<VT::Matrix4dVec>({half, ident}));
  // Single precision blends with the weight rounded to single precision:
  // (1 - 0) * float(0.1) + 0, not double 0.1.
  EXPECT_EQ(*blended(make<VT::Float>(0), make<VT::Float>(1), 0.1).get<VT::Float>(), 0.1f);
}

TEST(BlendValues, HalvesRoundFromSinglePrecision) {
  const gf::Half h0 = gf::float_to_half(0), h1 = gf::float_to_half(1), h2 = gf::float_to_half(2);
  EXPECT_EQ(gf::half_to_double(lerp_half(h1, h2, 0.5f)), 1.5);
  // Near 0.1 the halves lie 1/16384 apart, and 0.1 * 16384 = 1638.4, so the nearest one is
  // 1638/16384 = 0.0999755859375.
  EXPECT_EQ(gf::half_to_double(lerp_half(h0, h1, 0.1f)), 0.0999755859375);
  std::optional<vt::Value> v = blend_values(make<VT::Vec2h>({{h0, h1}}), make<VT::Vec2h>({{h1, h2}}), 0.5);
  ASSERT_TRUE(v);
  const gf::Vec2h& r = *v->get<VT::Vec2h>();
  EXPECT_EQ(gf::half_to_double(r[0]), 0.5);
  EXPECT_EQ(gf::half_to_double(r[1]), 1.5);
}

TEST(BlendValues, QuaternionsTakeTheShorterArc) {
  // The two unit quaternions below are orthogonal, so the point halfway along the arc has the
  // square root of 0.5 in both components.
  const double h = std::sqrt(0.5);
  std::optional<vt::Value> v =
      blend_values(make<VT::Quatf>({{1, 0, 0, 0}}), make<VT::Quatf>({{0, 0, 0, 1}}), 0.5);
  ASSERT_TRUE(v);
  const gf::Quatf& q = *v->get<VT::Quatf>();
  EXPECT_EQ(q[0], static_cast<float>(h));
  EXPECT_EQ(q[3], static_cast<float>(h));
  EXPECT_EQ(q[1], 0);
  // q and -q are one rotation: the blend stays on it instead of passing zero.
  const gf::Quatd a{{0.6, 0.8, 0, 0}}, minus{{-0.6, -0.8, 0, 0}};
  const gf::Quatd same = interp::slerp(a, minus, 0.5);
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(same[i], a[i], 1e-12);
  // Nearly parallel: the renormalised linear blend.
  const gf::Quatd b{{0.6, 0.8, 0.0001, 0}};
  const gf::Quatd near = interp::slerp(a, b, 0.5);
  // The dot product of a and b is 1, so there is hardly an arc to divide. The length shows that
  // the result was normalised, and the third component sits halfway between 0 and 0.0001.
  const double len = std::sqrt(near[0] * near[0] + near[1] * near[1] + near[2] * near[2] + near[3] * near[3]);
  EXPECT_DOUBLE_EQ(len, 1);
  EXPECT_NEAR(near[2], 0.00005, 1e-9);
  // A linear blend of length zero gives the identity instead of NaNs.
  EXPECT_EQ(interp::slerp(gf::Quatd{{2, 0, 0, 0}}, gf::Quatd{{4, 0, 0, 0}}, -1), (gf::Quatd{{1, 0, 0, 0}}));
  std::optional<vt::Value> arr =
      blend_values(make<VT::QuatdVec>({{{1, 0, 0, 0}}}), make<VT::QuatdVec>({{{0, 1, 0, 0}}}), 0.5);
  ASSERT_TRUE(arr);
  EXPECT_NEAR((*arr->get<VT::QuatdVec>())[0][1], h, 1e-15);
  const gf::Half one = gf::float_to_half(1), zero = gf::float_to_half(0);
  const gf::Quath qh =
      interp::slerp(gf::Quath{{one, zero, zero, zero}}, gf::Quath{{zero, zero, zero, one}}, 0.5);
  EXPECT_EQ(gf::half_to_double(qh[0]), gf::half_to_double(gf::float_to_half(static_cast<float>(h))));
}

TEST(SampleInterpolator, ReadsTheFlagAtEachCall) {
  // The interpolator sees the flag by reference, so the flag must outlive it. Clearing it below
  // switches the same object from linear (4) to held (0).
  uint8_t flag = 1;
  SampleInterpolator sample(flag);
  const vt::TimeSamples s = floats({{0, 0}, {10, 10}});
  EXPECT_EQ(as_float(sample(s, 4)), 4);
  flag = 0;
  EXPECT_EQ(as_float(sample(s, 4)), 0);
}

}  // namespace
}  // namespace rovuvirod::usd::usd::interp

namespace rovuvirod::usd::usd::interp {
namespace {

// Sign-exact text of a bracket, so that -0 and 0 differ.
std::string bracket_text(std::vector<double> times, double t) {
  auto b = bracket_samples(times, t);
  if (!b) return "none";
  auto text = [](double x) {
    // The sign is written from the sign bit and the digits from the absolute value, as comparing
    // -0 with 0 would find them equal. Three characters keep one decimal for values below 10:
    // 1.500000 becomes "1.5".
    return (std::signbit(x) ? "-" : "") + std::to_string(std::fabs(x)).substr(0, 3);
  };
  return text(b->first) + " " + text(b->second);
}

TEST(BracketSamples, NeighboursExactHitsAndEnds) {
  struct Case {
    std::vector<double> times;
    double t;
    const char* want;
  } cases[] = {
      {{1, 2, 3}, 1.5, "1.0 2.0"},
      {{1, 2, 3}, 2, "2.0 2.0"},
      {{1, 2, 3}, 0, "1.0 1.0"},
      {{1, 2, 3}, 5, "3.0 3.0"},
      {{1, 2, 3}, 2.9, "2.0 3.0"},
      {{7}, -100, "7.0 7.0"},
      {{7}, 7, "7.0 7.0"},
      {{}, 1, "none"},
      {{0, 1}, -0.0, "0.0 0.0"},
      {{-0.0, 1}, 0, "-0.0 -0.0"},
      {{-2, -1, 0, 4, 8}, 5, "4.0 8.0"},
  };
  // An exact hit returns the stored time twice, not the time asked for. A query of -0 against a
  // stored 0 gives "0.0 0.0", and a query of 0 against a stored -0 gives "-0.0 -0.0".
  for (const Case& c : cases) EXPECT_EQ(bracket_text(c.times, c.t), c.want) << c.t;
}

TEST(SortSampleTimes, TotalOrderWithEqualZerosKeptInPlace) {
  std::vector<double> times{3, -0.0, 0, -1};
  sort_sample_times(times);
  // This comparison treats -0 and 0 as equal, so only the sign bit checks after it show that the
  // two zeros kept their order.
  ASSERT_EQ(times, (std::vector<double>{-1, 0, 0, 3}));
  EXPECT_TRUE(std::signbit(times[1]));
  EXPECT_FALSE(std::signbit(times[2]));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> odd{nan, inf, -nan, -inf, 2};
  // A plain less-than is no valid ordering once NaN is present, so the sort needs a total order:
  // negative NaN, -inf, the numbers, +inf, positive NaN.
  sort_sample_times(odd);
  EXPECT_TRUE(std::isnan(odd[0]) && std::signbit(odd[0]));
  EXPECT_EQ(odd[1], -inf);
  EXPECT_EQ(odd[2], 2);
  EXPECT_EQ(odd[3], inf);
  EXPECT_TRUE(std::isnan(odd[4]) && !std::signbit(odd[4]));
}

}  // namespace
}  // namespace rovuvirod::usd::usd::interp
