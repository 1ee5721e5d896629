// The helpers that turn authored time samples into animation keys.
#include <gtest/gtest.h>

#include <cmath>

#include "usd_in/samples.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::NoteCode;

// The start time is always the first key. Times before it, repeats and non-finite values are
// removed and the rest sorted, so {5, 3, 3, NAN, 1, INFINITY} from 2 gives {2, 3, 5}. A sample
// exactly at the start is not doubled.
TEST(UsdSamples, KeyTimesStartAtTheStartAndThinPastTheLimit) {
  job::ConversionContext context;
  const double times[] = {5, 3, 3, NAN, 1, INFINITY};
  EXPECT_EQ(animation_sample_times(2, times, context, "/P"), (std::vector<double>{2, 3, 5}));
  const double rising_with_repeat[] = {1, 3, 4, 4};
  EXPECT_EQ(animation_sample_times(2, rising_with_repeat, context, "/P"), (std::vector<double>{2, 3, 4}));
  const double rising_through_start[] = {0, 1, 2, 3, 5};
  EXPECT_EQ(animation_sample_times(2, rising_through_start, context, "/P"), (std::vector<double>{2, 3, 5}));
  const double rising_then_nan[] = {1, 3, 4, NAN};
  EXPECT_EQ(animation_sample_times(2, rising_then_nan, context, "/P"), (std::vector<double>{2, 3, 4}));

  // 99,999 samples plus the start key make exactly 100,000 keys, which is still allowed and leaves
  // no note.
  std::vector<double> many(99'999);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = double(i + 1);
  EXPECT_EQ(animation_sample_times(0, many, context, "/P").size(), 100'000u);
  EXPECT_TRUE(context.notes.empty());

  // One more sample makes 100,001 keys with the start, so thinning sets in.
  many.push_back(100'000);
  const auto thinned = animation_sample_times(0, many, context, "/P");
  ASSERT_EQ(thinned.size(), 100'000u);
  EXPECT_EQ(thinned[0], 0);
  EXPECT_EQ(thinned[1], 1);
  ASSERT_EQ(context.notes.size(), 1u);
  EXPECT_EQ(context.notes[0].code, NoteCode::animation_resampled);
  EXPECT_EQ(context.notes[0].subject, "/P");
  // The first number matches the 100,000 authored times, without the added start key.
  EXPECT_EQ(context.notes[0].detail, "100000 keys thinned to 100000");

  // Each key is (time - start) / rate: (22 - 10) / 24 = 0.5.
  EXPECT_EQ(key_times_in_seconds(std::vector<double>{10, 22, 34}, 10, 24), (std::vector<float>{0, 0.5f, 1}));
}

// Times outside the samples hold the nearest end value instead of extrapolating. Between samples
// the blend is linear: time 5 lies halfway from 0 to 10, so 20 becomes 10 in the second lane.
TEST(UsdSamples, SamplingOneElementHoldsBlendsAndSlerps) {
  const std::vector<VectorSample> samples = {{0, {{0, 0, 0, 0}, {1, 1, 1, 1}}}, {10, {{10, 20, 30, 40}}}};
  EXPECT_EQ(sample_vec4_at({}, 1, 0, false), std::nullopt);
  EXPECT_EQ(sample_vec4_at(samples, -5, 0, false), (Vec4{0, 0, 0, 0}));
  // Exactly on a sample no blending is needed, so element 1 is found although the next sample
  // lacks it.
  EXPECT_EQ(sample_vec4_at(samples, 0, 1, false), (Vec4{1, 1, 1, 1}));
  EXPECT_EQ(sample_vec4_at(samples, 5, 0, false), (Vec4{5, 10, 15, 20}));
  EXPECT_EQ(sample_vec4_at(samples, 15, 0, false), (Vec4{10, 20, 30, 40}));
  // Element 1 is missing from the upper sample: none whenever blending is needed.
  EXPECT_EQ(sample_vec4_at(samples, 5, 1, false), std::nullopt);

  // With w last, these are the identity and a half turn about z. Halfway is a quarter turn, with
  // sin 45° and cos 45° in the last two lanes; a plain linear blend would give 0.5 in both.
  const std::vector<VectorSample> turns = {{0, {{0, 0, 0, 1}}}, {1, {{0, 0, 1, 0}}}};
  const auto half = sample_vec4_at(turns, 0.5, 0, true);
  ASSERT_TRUE(half);
  EXPECT_NEAR((*half)[2], std::sqrt(0.5), 1e-6);
  EXPECT_NEAR((*half)[3], std::sqrt(0.5), 1e-6);

  Mat4d a{}, b{};
  a.fill(1);
  b.fill(3);
  // 1 + (3 - 1) * 0.25 = 1.5; the matrices are uniform, so one element will do.
  EXPECT_EQ(lerp_matrix4d(a, b, 0.25)[7], 1.5);
}

// Quaternions come out imaginary part first, 3-vectors with a zero fourth
// lane; a sample of another type is dropped, not held as empty.
TEST(UsdSamples, ConvertedSamplesReorderQuaternionsAndDropOtherTypes) {
  namespace vt = usd::vt;
  namespace gf = usd::gf;
  using VT = vt::ValueType;
  std::vector<vt::TimeSample> rotations;
  rotations.push_back({1, vt::Value::make<VT::QuatdVec>(std::vector<gf::Quatd>{{{0.5, 0.25, -1, 2}}})});
  // Four floats could fill a quaternion, but the value type decides, not the count.
  rotations.push_back({2, vt::Value::make<VT::FloatVec>(std::vector<float>{1, 2, 3, 4})});
  const auto quats = convert_samples(std::move(rotations), SampleConversion::quaternion);
  ASSERT_EQ(quats.size(), 1u);
  EXPECT_EQ(quats[0].time, 1);
  // The real part 0.5 moves from the first lane to the last.
  EXPECT_EQ(quats[0].values, (std::vector<Vec4d>{{0.25, -1, 2, 0.5}}));

  std::vector<vt::TimeSample> moves;
  moves.push_back({0, vt::Value::make<VT::Vec3dVec>(std::vector<gf::Vec3d>{{{1, 2, 3}}, {{-4, 5.5, 6}}})});
  // Even an empty array of the wrong type must not leave a key at time 3.
  moves.push_back({3, vt::Value::make<VT::QuatdVec>(std::vector<gf::Quatd>{})});
  const auto vectors = convert_samples(std::move(moves), SampleConversion::vec3);
  ASSERT_EQ(vectors.size(), 1u);
  EXPECT_EQ(vectors[0].values, (std::vector<Vec4d>{{1, 2, 3, 0}, {-4, 5.5, 6, 0}}));
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in
