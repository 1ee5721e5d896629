/*
 * Checks the path from splat files to a finished scene, on inputs built in memory. A reader opens
 * bytes as a SplatSource that hands out SplatRecords, collect_splats turns a source into a
 * SplatCloud under a count cap, and build_splat_scene repairs that cloud and turns its axes. The
 * tests take these stages one at a time, then run whole readers such as read_splat_file and
 * read_ply. Records are compared in the file's own axes but scenes after the turn, so the same
 * point can carry different signs in the two checks. Repairs and reductions are reported as notes
 * in the ConversionContext, so tests that inspect notes start with a fresh one.
 */
#include <bit>
#include <cmath>

#include <fmt/format.h>
#include <limits>

#include <gtest/gtest.h>

#include "alloc/ceiling_allocator.h"
#include "ply/ply.h"
#include "reader_fixtures.h"
#include "splat_in/splat_in.h"
#include "stl_ply_in/stl_ply_in.h"

namespace rovuvirod::scene::splat_in {
namespace {

using test::ByteWriter;

// Used as input only: NaN compares unequal even to itself, so it could not serve as an expected
// value.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Drains a source into a vector by visiting it once. A failed visit is reported with EXPECT
// because ASSERT returns without a value and does not compile in a function that returns one;
// callers therefore still get the records seen before the failure and check the size themselves.
std::vector<SplatRecord> records(const SplatSource& source) {
  std::vector<SplatRecord> out;
  EXPECT_TRUE(source.visit_splats([&](const SplatRecord& r) -> DecodeStatus {
    out.push_back(r);
    return {};
  }));
  return out;
}

void expect_near(const auto& got, const auto& want, float tolerance, const char* what) {
  // The size check has to be an ASSERT, since the loop indexes want by got's size. It leaves this
  // helper only, so the calling test carries on after a mismatch.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tolerance) << what << "[" << i << "]";
}

// Records given in code, with a declared count of its own.
class ListSource final : public SplatSource {
 public:
  // The declared count is taken from the list here, so it matches what a visit delivers.
  explicit ListSource(std::vector<SplatRecord> list, std::uint64_t lists = 1)
      : list_(std::move(list)), count_(list_.size()), lists_(lists) {}
  // Declares a count with no records behind it, so huge counts cost no memory. An integer as first
  // argument selects this overload, because the size constructor of std::vector is explicit and
  // gives no implicit conversion.
  ListSource(std::uint64_t declared, std::uint64_t lists) : count_(declared), lists_(lists) {}
  std::uint64_t splat_count() const override { return count_; }
  std::uint64_t coefficient_lists() const override { return lists_; }
  DecodeStatus visit_splats(const SplatVisitor& visit) const override {
    ++visits;
    // An empty list fails with a recognisable text. A test that gets "visited" back knows that the
    // checks made before the visit have passed.
    if (list_.empty()) return job::fail(DecodeFailure::corrupt("visited"));
    for (const auto& r : list_) ROVU_TRY(visit(r));
    return {};
  }
  // Mutable because visit_splats is const. It is raised before the list is looked at, so failed
  // visits count too.
  mutable int visits = 0;

 private:
  // Must stay declared ahead of count_: members are initialised in declaration order, and the
  // first constructor reads list_.size() after moving the argument in.
  std::vector<SplatRecord> list_;
  std::uint64_t count_;
  std::uint64_t lists_;
};

// Builds a record whose importance depends on opacity and one uniform scale. The tag goes into
// position x, so a test can tell which records survived a reduction.
SplatRecord sized(float opacity, float scale, float tag = 0) {
  SplatRecord r;
  r.opacity = opacity;
  r.scale = {scale, scale, scale};
  r.position = {tag, 0, 0};
  return r;
}

// The bucket is 4 x (log2(opacity x cbrt(|product of scales|)) + 48), held to 1..255, with 0 kept
// for splats of no usable size or opacity. For opacity 0.5 at scale 1 that is 4 x (-1 + 48) = 188.
// The 1e-30 and 1e30 rows also pin the arithmetic: their products, 1e-90 and 1e90, do not fit a
// float, and would become zero or infinity and land in bucket 0 if formed in one.
TEST(SplatCollect, ImportanceBuckets) {
  struct Case {
    float opacity;
    Vec3f scale;
    int bucket;
  } cases[] = {
      {1, {1, 1, 1}, 192},               // 4 x (0 + 48)
      {0.5f, {1, 1, 1}, 188},            // log2 = -1
      {1, {2, 2, 2}, 196},               // cbrt(8) = 2
      {1, {-8, 1, 1}, 196},              // |product|
      {0, {1, 1, 1}, 0},                 // not positive
      {kNaN, {1, 1, 1}, 0},              // not a number
      {1, {0, 1, 1}, 0},                 // zero size
      {1, {1e-30f, 1e-30f, 1e-30f}, 1},  // below 2^-47.5
      {1, {1e30f, 1e30f, 1e30f}, 255},   // from 2^15.75 up
      {1, {std::numeric_limits<float>::infinity(), 1, 1}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(importance_bucket(c.opacity, c.scale), c.bucket) << c.opacity;
}

TEST(SplatCollect, ThresholdAndSelectRule) {
  BucketCounts counts{};
  counts[200] = 3;
  counts[100] = 4;
  counts[50] = 9;
  // The counts are walked from the highest bucket down with room for 5. Bucket 200 takes 3, which
  // leaves 2 places for the 4 records of bucket 100; that bucket becomes the threshold with a
  // quota of 2, and bucket 50 is never reached.
  const ImportanceThreshold t = importance_threshold(counts, 5);
  EXPECT_EQ(t.bucket, 100);
  EXPECT_EQ(t.quota, 2u);
  EXPECT_EQ(t.bucket_count, 4u);
  // Of four threshold records with a quota of 2 the 2nd and the 4th stay.
  ImportanceSelect select(t);
  std::vector<bool> kept;
  // Bucket 200 lies above the threshold and stays wherever it comes, 50 lies below and goes.
  // Neither advances the running count of threshold records, so the four 100s are still numbered 1
  // to 4 across them.
  for (int b : {100, 200, 100, 50, 100, 100}) kept.push_back(select.keep(static_cast<std::uint8_t>(b)));
  EXPECT_EQ(kept, (std::vector<bool>{false, true, true, false, false, true}));
}

TEST(SplatCollect, CapKeepsTheMostImportant) {
  std::vector<SplatRecord> list;
  // The scales are 1, 2, 0, 4, 5 and 6. The zero in the middle gives record 2 bucket 0, so
  // importance does not simply follow position in the list.
  for (int i = 0; i < 6; ++i) list.push_back(sized(1, i == 2 ? 0.0f : 1.0f + i, static_cast<float>(i)));
  const ListSource source(list, 4);
  job::ConversionContext ctx;
  const SplatCloud cloud = *collect_splats(source, ctx, 3);
  // A reduction reads the source twice, once to count the buckets and once to keep the chosen
  // records. A source therefore has to deliver the same records on each visit.
  EXPECT_EQ(source.visits, 2);
  ASSERT_EQ(cloud.size(), 3u);
  EXPECT_EQ(cloud.sh.size(), 4u);
  // The survivors keep the order of the source; they are not sorted by importance.
  EXPECT_EQ(cloud.positions, (std::vector<Vec3f>{{3, 0, 0}, {4, 0, 0}, {5, 0, 0}}));
  ASSERT_EQ(ctx.notes.size(), 1u);
  EXPECT_EQ(ctx.notes[0].code, job::NoteCode::splats_decimated);
  EXPECT_EQ(ctx.notes[0].detail, "6 splats reduced to 3 while reading by importance (opacity × size)");

  job::ConversionContext all_ctx;
  // A cap equal to the count drops nothing, so no note is written.
  EXPECT_EQ(collect_splats(source, all_ctx, 6)->size(), 6u);
  EXPECT_TRUE(all_ctx.notes.empty());
}

TEST(SplatCollect, DeclaredCountAndMemoryLimits) {
  job::ConversionContext ctx;
  // The refusal rests on the declared count alone. Had the source been visited first, the error
  // would read "visited".
  EXPECT_EQ(collect_splats(ListSource(500'000'001, 1), ctx).error(),
            DecodeFailure::declined(RefusalReason::oversized,
                                    "declares 500000001 points or splats, over 500000000"));
  // 500,000,000 passes the check: the source is visited.
  EXPECT_EQ(collect_splats(ListSource(500'000'000, 1), ctx, 10).error(), DecodeFailure::corrupt("visited"));

  // Leaves room for 1000 more bytes. At 12 bytes a position, 100 splats need 1200 and fail on the
  // first array; 70 splats get past it, so the error names the next array and shows that each one
  // is checked by itself.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated() + 1000);
  const auto positions = with_capacity(100, 1);
  const auto rotations = with_capacity(70, 1);  // 840 bytes of positions pass, 1120 of rotations not
  // The ceiling is set through a static function and outlives this test, so it is lifted before
  // the results are examined and before the next with_capacity call.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  EXPECT_EQ(positions.error().text, "splat positions: 100 elements exceed the memory limit");
  EXPECT_EQ(rotations.error().text, "splat rotations: 70 elements exceed the memory limit");
  // Zero splats is a valid cloud: the nine coefficient lists exist, though they are empty.
  const SplatCloud empty = *with_capacity(0, 9);
  EXPECT_EQ(empty.sh.size(), 9u);
  EXPECT_EQ(empty.colour_space, "srgb_rec709_display");
  EXPECT_FALSE(empty.antialiased);
}

TEST(SplatCollect, FamilyDispatch) {
  job::ConversionContext ctx;
  // Plain PLY is turned away by its family before the bytes matter, which is why empty input will
  // do. PLY splats come in through stl_ply_in::read_ply instead.
  EXPECT_EQ(read_splat_family({}, job::Family::ply, ctx).error(),
            DecodeFailure::declined(RefusalReason::unsupported_container, "not a splat family"));
}

// --- Sanitizing --------------------------------------------------------------

SplatCloud cloud_of(std::vector<Vec3f> positions, std::size_t lists = 1) {
  // Every per-splat array has to grow together with positions, since one index addresses a splat
  // in all of them. The coefficient lists are indexed the other way round: sh[list][splat], each
  // entry holding the three colours.
  SplatCloud c = *with_capacity(positions.size(), lists);
  for (const Vec3f& p : positions) {
    c.positions.push_back(p);
    // Quaternions are stored (x, y, z, w), so this is the identity.
    c.rotations.push_back({0, 0, 0, 1});
    c.scales.push_back({1, 1, 1});
    c.opacities.push_back(0.5f);
    for (auto& list : c.sh) list.push_back({0.1f, 0.2f, 0.3f});
  }
  return c;
}

// Splat 0 is sound, splat 1 is dropped and splats 2 and 3 are repaired. Dropping closes the gap in
// all arrays, so input 2 is checked at output 1 and input 3 at output 2.
TEST(SplatSanitize, DropsRepairsAndCounts) {
  SplatCloud c = cloud_of({{1, 2, 3}, {0, 0, 0}, {4, 5, 6}, {7, 8, 9}});
  // One bad component is enough to drop the whole splat, unlike bad rotations and SH values, which
  // have a neutral replacement.
  c.scales[1] = {kNaN, 1, 1};
  c.rotations[2] = {0, 0, 0, 0};
  c.scales[2] = {-2, 1, -0.0f};
  c.opacities[2] = 1.5f;
  c.sh[0][3] = {kNaN, std::numeric_limits<float>::infinity(), 1};
  // Finite but not of unit length: it is normalised to (0, 0, 1, 0) without a note, so the
  // rotation count below stays at 1.
  c.rotations[3] = {0, 0, 2, 0};
  job::ConversionContext ctx;
  const Scene s = *build_splat_scene(std::move(c), SplatAxisConvention::AsAuthored, true, ctx);
  const SplatCloud& out = s.splat_clouds.at(0);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.positions[1], (Vec3f{4, 5, 6}));
  EXPECT_EQ(out.rotations[1], (Vec4f{0, 0, 0, 1}));
  // A negative scale keeps its magnitude, -2 becoming 2, rather than being cut to zero.
  EXPECT_EQ(out.scales[1], (Vec3f{2, 1, 0}));
  EXPECT_EQ(out.opacities[1], 1.0f);
  EXPECT_EQ(out.rotations[2], (Vec4f{0, 0, 1, 0}));
  EXPECT_EQ(out.sh[0][2], (Vec3f{0, 0, 1}));
  EXPECT_EQ(out.antialiased, true);
  std::vector<std::string> details;
  for (const auto& n : ctx.notes) details.push_back(*n.detail);
  // The counts have different units. Splat 2 has both an opacity of 1.5 and a negative scale yet
  // adds 1 to the clamped count, while the two bad values in a single SH triple add 2. The notes
  // are also expected in this order.
  EXPECT_EQ(details,
            (std::vector<std::string>{"1 splats with a non-finite position, scale or opacity dropped",
                                      "1 zero or non-finite rotations set to the identity",
                                      "1 opacities outside 0–1 or negative scales clamped",
                                      "2 non-finite SH coefficients set to 0"}));
  EXPECT_EQ(s.up_axis, Axis::pos_y);
  EXPECT_EQ(s.up_axis_provenance, Provenance::authored);
  EXPECT_FALSE(s.axis_conversion);
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.nodes[0].name, "splats");
  EXPECT_EQ(s.nodes[0].splat_cloud, 0u);
  EXPECT_EQ(s.roots, (std::vector<Index>{0}));
}

// The expected signs follow from half turns: about x, (x, y, z) becomes (x, -y, -z); about z, it
// becomes (-x, -y, z). The matching quaternions are (1, 0, 0, 0) and (0, 0, 1, 0), which is what
// an identity rotation turns into.
TEST(SplatSanitize, Conventions) {
  struct Case {
    SplatAxisConvention convention;
    Vec3f position;
    Vec4f identity_becomes;
    Vec4f zero_becomes;
    Axis up;
    std::optional<AxisConversion> conversion;
    Mat3d basis;
  } cases[] = {
      {SplatAxisConvention::YDownRotatedX,
       {1, -2, -3},
       {1, 0, 0, 0},
       {1, 0, 0, 0},
       Axis::neg_y,
       AxisConversion::splat_y_down_rotated_180_about_x,
       {1, 0, 0, 0, -1, 0, 0, 0, -1}},
      {SplatAxisConvention::SupersplatRotatedZ,
       {-1, -2, 3},
       {0, 0, 1, 0},
       {0, 0, 1, 0},
       Axis::neg_y,
       AxisConversion::supersplat_rotated_180_about_z,
       {-1, 0, 0, 0, -1, 0, 0, 0, 1}},
      {SplatAxisConvention::AsAuthored,
       {1, 2, 3},
       {0, 0, 0, 1},
       {0, 0, 0, 1},
       Axis::pos_y,
       std::nullopt,
       kIdentity3},
  };
  for (const auto& c : cases) {
    SplatCloud cloud = cloud_of({{1, 2, 3}, {1, 2, 3}});
    // A zero quaternion must be reset to the identity before the turn. In the opposite order it
    // would stay zero through the turn and then end as a plain identity, out of step with its
    // position.
    cloud.rotations[1] = {0, 0, 0, 0};
    job::ConversionContext ctx;
    const Scene s = *build_splat_scene(std::move(cloud), c.convention, std::nullopt, ctx);
    const SplatCloud& out = s.splat_clouds[0];
    // Exact comparison works because a half turn only flips signs and needs no rounding.
    EXPECT_EQ(out.positions[0], c.position);
    EXPECT_EQ(out.rotations[0], c.identity_becomes);
    EXPECT_EQ(out.rotations[1], c.zero_becomes);
    EXPECT_EQ(s.up_axis, c.up);
    EXPECT_EQ(s.axis_conversion, c.conversion);
    EXPECT_EQ(s.basis, c.basis);
    EXPECT_EQ(s.unit_provenance, Provenance::unknown);
    EXPECT_FALSE(out.antialiased);
  }
}

// The matrices are row-major and follow the usual order of real SH functions, m from -l to l. Band
// 1 is thus y, z, x, and turning about x negates the first two: -1, -1, 1. In band 2, xy changes
// sign while yz, with both factors negated, does not.
TEST(SplatSanitize, ShBandsRotate) {
  const BandMatrices m = band_matrices(SplatAxisConvention::YDownRotatedX);
  // Diagonal with +-1: under (x, -y, -z) a basis function changes sign when
  // it is odd in y and z together.
  const std::array<double, 3> d1{-1, -1, 1};
  const std::array<double, 5> d2{-1, 1, 1, -1, 1};
  const std::array<double, 7> d3{-1, 1, -1, -1, 1, -1, 1};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(m.band1[i * 3 + j], i == j ? d1[i] : 0, 1e-9);
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 5; ++j) EXPECT_NEAR(m.band2[i * 5 + j], i == j ? d2[i] : 0, 1e-9);
  for (std::size_t i = 0; i < 7; ++i)
    for (std::size_t j = 0; j < 7; ++j) EXPECT_NEAR(m.band3[i * 7 + j], i == j ? d3[i] : 0, 1e-9);

  // Six lists: band 1 rotated, lists 4 and 5 left alone; the DC term never.
  for (auto convention : {SplatAxisConvention::YDownRotatedX, SplatAxisConvention::AsAuthored}) {
    job::ConversionContext ctx;
    const Scene s = *build_splat_scene(cloud_of({{0, 0, 0}}, 6), convention, std::nullopt, ctx);
    const auto& sh = s.splat_clouds[0].sh;
    const float sign = convention == SplatAxisConvention::AsAuthored ? 1.0f : -1.0f;
    EXPECT_EQ(sh[0][0], (Vec3f{0.1f, 0.2f, 0.3f}));
    // Lists 1 and 2 belong to y and z and change sign; list 3 belongs to x and does not.
    for (int k : {1, 2}) {
      EXPECT_NEAR(sh[k][0][0], sign * 0.1f, 1e-6);
      EXPECT_NEAR(sh[k][0][2], sign * 0.3f, 1e-6);
    }
    EXPECT_NEAR(sh[3][0][1], 0.2f, 1e-6);
    EXPECT_EQ(sh[4][0], (Vec3f{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(sh[5][0], (Vec3f{0.1f, 0.2f, 0.3f}));
  }
}

// No splats is a valid result, not a failure: the scene still holds one cloud, and nothing is
// noted because nothing was repaired.
TEST(SplatSanitize, EmptyCloud) {
  job::ConversionContext ctx;
  const auto s =
      build_splat_scene(*with_capacity(0, 1), SplatAxisConvention::YDownRotatedX, std::nullopt, ctx);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->splat_clouds[0].size(), 0u);
  EXPECT_TRUE(ctx.notes.empty());
}

// --- .splat ---------------------------------------------------------------

TEST(SplatFile, Records) {
  ByteWriter w;
  // The last four bytes are the rotation with w first, each decoded as (b - 128) / 128. So 255
  // gives w = 127/128, and 128 gives exactly 0.
  test::splat_record(w, {1, 2, 3}, {0.5f, 0.25f, 2}, {255, 255, 255, 255}, {255, 128, 128, 128});
  test::splat_record(w, {0, 0, 0}, {1, 1, 1}, {0, 128, 0, 0}, {128, 128, 128, 128});
  const Bytes file = w.take();
  const auto source = *open_splat_file(file);
  EXPECT_EQ(source->coefficient_lists(), 1u);
  const auto r = records(*source);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].position, (Vec3f{1, 2, 3}));
  EXPECT_EQ(r[0].scale, (Vec3f{0.5f, 0.25f, 2}));
  // A colour byte c becomes the DC coefficient (c / 255 - 0.5) x 2√π. 255 gives √π = 1.7724539, 0
  // gives its negative, and 128 lands just above zero at 0.0069509.
  expect_near(r[0].sh[0], Vec3f{1.7724539f, 1.7724539f, 1.7724539f}, 1e-6f, "dc");
  EXPECT_EQ(r[0].opacity, 1.0f);
  // The reader hands the quaternion on with w first moved to last, but not normalised; that is
  // left to the scene step. The zero rotation of the second record likewise passes through here
  // untouched.
  EXPECT_EQ(r[0].rotation, (Vec4f{0, 0, 0, 127.0f / 128}));
  EXPECT_EQ(r[1].rotation, (Vec4f{0, 0, 0, 0}));
  expect_near(r[1].sh[0], Vec3f{-1.7724539f, 0.0069509f, -1.7724539f}, 1e-6f, "dc");
  EXPECT_EQ(r[1].sh[1], (Vec3f{0, 0, 0}));

  job::ConversionContext ctx;
  const Scene s = *read_splat_file(file, ctx);
  EXPECT_EQ(s.splat_clouds[0].positions[0], (Vec3f{1, -2, -3}));
  EXPECT_EQ(s.splat_clouds[0].rotations[1], (Vec4f{1, 0, 0, 0}));  // reset, then turned
  EXPECT_EQ(s.axis_conversion, AxisConversion::splat_y_down_rotated_180_about_x);

  EXPECT_EQ(read_splat_file(Bytes(33, 0), ctx).error(),
            DecodeFailure::corrupt("splat length 33 is not a multiple of 32 bytes"));
  job::ConversionContext empty_ctx;
  // Zero is a multiple of 32, so an empty file is read as a cloud without splats.
  EXPECT_EQ(read_splat_file({}, empty_ctx)->splat_clouds[0].size(), 0u);
}

// --- .ksplat ----------------------------------------------------------------

// A level-0 record: position, scale, rotation (w, x, y, z), RGBA, SH floats.
Bytes ksplat_level0(const Vec3f& p, const std::vector<float>& sh = {}) {
  ByteWriter w;
  // The rotation is written as w = 1 followed by zeros, which the reader must reorder to (0, 0, 0,
  // 1). Before any SH values the record takes 44 bytes: ten floats and four colour bytes.
  w.f32(p[0]).f32(p[1]).f32(p[2]).f32(1).f32(2).f32(3).f32(1).f32(0).f32(0).f32(0);
  w.u8(255).u8(0).u8(128).u8(255);
  for (float v : sh) w.f32(v);
  return w.take();
}

std::uint16_t half(float v) {
  // Exact for the small values used here.
  if (v == 0) return 0;
  // Moves the exponent from bias 127 to bias 15, hence the 112, and keeps the top 10 of 23
  // mantissa bits. For 1 the exponent field is 127 - 112 = 15, giving 0x3C00. The value must lie
  // in the normal range of a half, from 2^-14 to below 65536; zero is handled above because its
  // exponent field would go negative.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  return static_cast<std::uint16_t>(((bits >> 16) & 0x8000) | (((bits >> 23) & 0xFF) - 112) << 10 |
                                    ((bits >> 13) & 0x3FF));
}

TEST(Ksplat, Level0SectionsAndSlots) {
  test::KsplatSpec spec;
  spec.minor = 2;
  spec.slots = 3;  // the third header is not in use
  // Section 0: degree 1 with capacity for 2; section 1: degree 2, one splat.
  std::vector<float> band1{1, 2, 3, 4, 5, 6, 7, 8, 9};
  Bytes first = ksplat_level0({1, 2, 3}, band1);
  // Pads the section with zeros to its full capacity of two records. The next section starts after
  // the capacity, not after the one splat in use, and reading the padding as data would spoil
  // r[1].
  first.resize(2 * test::ksplat_bytes_per_splat(0, 1));
  // Degree 2 has 8 coefficients beyond the DC term in three colours, so 24 floats.
  std::vector<float> band12(24, 0.5f);
  spec.sections = {{.splats = 1, .capacity = 2, .degree = 1, .records = first},
                   {.splats = 1, .degree = 2, .records = ksplat_level0({7, 8, 9}, band12)}};
  job::ConversionContext ctx;
  const Bytes file = test::ksplat_file(spec);
  const auto source = open_ksplat(file, ctx);
  ASSERT_TRUE(source) << source.error().text;
  // The lowest degree among the sections is kept so that all splats share the same lists: degree 1
  // gives (1 + 1)² = 4.
  EXPECT_EQ((*source)->coefficient_lists(), 4u);
  ASSERT_EQ(ctx.notes.size(), 1u);
  EXPECT_EQ(ctx.notes[0].detail, "sections disagree on SH degree; degree 1 kept for all");
  const auto r = records(**source);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].position, (Vec3f{1, 2, 3}));
  EXPECT_EQ(r[0].scale, (Vec3f{1, 2, 3}));
  EXPECT_EQ(r[0].rotation, (Vec4f{0, 0, 0, 1}));
  EXPECT_EQ(r[0].opacity, 1.0f);
  EXPECT_EQ(r[0].sh[1], (Vec3f{1, 4, 7}));  // R1 R2 R3 G1 G2 G3 B1 B2 B3
  EXPECT_EQ(r[0].sh[3], (Vec3f{3, 6, 9}));
  EXPECT_EQ(r[1].position, (Vec3f{7, 8, 9}));  // after section 0's unused capacity
  EXPECT_EQ(r[1].sh[4], (Vec3f{0, 0, 0}));     // band 2 dropped with the kept degree
}

TEST(Ksplat, QuantisedLevels) {
  // Level 1: two buckets (one full of 1, one partial of 1), centres 10 and 20.
  ByteWriter one;
  // A level 1 position is centre + (q - range) x (block_size / 2) / range. With range 32767 and
  // block size 5, q = 65534 in the second bucket gives 20 + 32767 x 2.5 / 32767 = 22.5.
  for (std::uint16_t q : {std::uint16_t{32767}, std::uint16_t{65534}}) {
    one.u16(q).u16(32767).u16(32767).u16(half(1)).u16(half(0.5f)).u16(half(2));
    one.u16(half(1)).u16(0).u16(0).u16(0).u8(0).u8(0).u8(0).u8(0);
  }
  test::KsplatSpec spec{.level = 1};
  // With one splat per bucket, the first record falls in the full bucket and the second in the
  // partial one. Full buckets come first, so the centres 10 and 20 are matched in that order.
  spec.sections = {{.splats = 2,
                    .bucket_size = 1,
                    .full = 1,
                    .partial = {1},
                    .centres = {{10, 10, 10}, {20, 20, 20}},
                    .block_size = 5,
                    .records = one.take()}};
  job::ConversionContext ctx;
  const Bytes file = test::ksplat_file(spec);
  const auto r = records(**open_ksplat(file, ctx));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].position, (Vec3f{10, 10, 10}));  // q = range: the centre
  expect_near(r[1].position, Vec3f{22.5f, 20, 20}, 1e-5f, "65534: centre + 2.5");
  EXPECT_EQ(r[0].scale, (Vec3f{1, 0.5f, 2}));

  // Level 2: SH bytes scaled into [-1.5, 1.5] when the header says 0 and 0.
  ByteWriter two;
  two.u16(0).u16(0).u16(0).zeros(6).u16(half(1)).zeros(6).zeros(4);
  // The nine SH bytes are ordered by colour, red first, so these two are the red values of lists 1
  // and 2. A byte b maps to b / 255 x 3 - 1.5, which puts 0 and 255 exactly on the ends of the
  // range.
  two.u8(0).u8(255).zeros(7);
  test::KsplatSpec spec2{.level = 2};
  // One full bucket of 4 covers the single splat. Buckets may have more room than the declared
  // count; having less is refused in the next test.
  spec2.sections = {{.splats = 1,
                     .degree = 1,
                     .bucket_size = 4,
                     .full = 1,
                     .centres = {{0, 0, 0}},
                     .range = 1,
                     .records = two.take()}};
  const Bytes file2 = test::ksplat_file(spec2);
  const auto r2 = records(**open_ksplat(file2, ctx));
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(r2[0].sh[1][0], -1.5f);
  EXPECT_EQ(r2[0].sh[2][0], 1.5f);
  EXPECT_EQ(r2[0].position, (Vec3f{-2.5f, -2.5f, -2.5f}));  // (0 - 1) x 5 x 0.5 / 1
}

TEST(Ksplat, Refusals) {
  // Starts from a valid file and applies one edit, so the failure can be put down to that edit.
  // The three splats exactly fill one full bucket of 2 and a partial one of 1.
  auto with = [](auto edit) {
    test::KsplatSpec spec{.level = 1};
    spec.sections = {
        {.splats = 3, .bucket_size = 2, .full = 1, .partial = {1}, .centres = {{0, 0, 0}, {0, 0, 0}}}};
    edit(spec);
    return test::ksplat_file(spec);
  };
  struct Case {
    const char* name;
    Bytes file;
    DecodeFailure failure;
  } cases[] = {
      {"short", Bytes(4095, 0), DecodeFailure::corrupt(".ksplat shorter than its 4096-byte header")},
      {"0.0", with([](auto& s) { s.minor = 0; }),
       DecodeFailure::declined(RefusalReason::unsupported_version,
                               ".ksplat version 0.0; 0.1 and later 0.x are read")},
      {"1.0", with([](auto& s) {
         s.major = 1;
         s.minor = 0;
       }),
       DecodeFailure::declined(RefusalReason::unsupported_version,
                               ".ksplat version 1.0; 0.1 and later 0.x are read")},
      {"level 3", with([](auto& s) { s.level = 3; }),
       DecodeFailure::declined(RefusalReason::unsupported_compression, ".ksplat compression level 3")},
      {"table",
       [&] {
         Bytes b = with([](auto&) {});
         // Cuts the file inside the section table, past the complete main header, so the table
         // check is reached rather than the "shorter than its header" one.
         b.resize(4096 + 1000);
         return b;
       }(),
       DecodeFailure::corrupt(".ksplat section table past the end")},
      {"degree", with([](auto& s) { s.sections[0].degree = 3; }),
       DecodeFailure::corrupt(".ksplat section 0: SH degree 3 or count 3 > 3")},
      {"capacity", with([](auto& s) { s.sections[0].capacity = 2; }),
       DecodeFailure::corrupt(".ksplat section 0: SH degree 0 or count 3 > 2")},
      {"records",
       [&] {
         Bytes b = with([](auto&) {});
         b.pop_back();
         return b;
       }(),
       DecodeFailure::corrupt(".ksplat section 0 past the end")},
      {"storage", with([](auto& s) {
         s.sections[0].storage = 16;
         // Two buckets stored in 16 bytes instead of the 12 of three floats take 8 bytes more. The
         // records, 3 x 24 bytes, are lengthened by the same 8, so the section still fits the file
         // and the bucket table itself is what gets refused.
         s.sections[0].records.resize(3 * 24 + 8);
       }),
       DecodeFailure::corrupt(".ksplat section 0: bucket table")},
      {"bucket size", with([](auto& s) { s.sections[0].bucket_size = 0; }),
       DecodeFailure::corrupt(".ksplat section 0: bucket table")},
      {"buckets short", with([](auto& s) { s.sections[0].partial = {0}; }),
       DecodeFailure::corrupt(".ksplat section 0: buckets hold fewer splats than declared")},
      {"header count", with([](auto& s) { s.declared = 4; }),
       DecodeFailure::corrupt(".ksplat header declares 4 splats, its sections 3")},
  };
  for (const auto& c : cases) {
    job::ConversionContext ctx;
    const auto source = open_ksplat(c.file, ctx);
    ASSERT_FALSE(source) << c.name;
    EXPECT_EQ(source.error(), c.failure) << c.name;
  }
  job::ConversionContext ctx;
  // The control case: without an edit the file opens, so the refusals above do not come from the
  // shared base.
  EXPECT_TRUE(open_ksplat(with([](auto&) {}), ctx));  // buckets hold exactly the count
}

// --- Splat PLY --------------------------------------------------------------

std::string gaussian_header(std::string_view format, int rest, std::string_view comment = "") {
  // The vertex row has 15 + rest floats; nx is there as a property the splat reader has to step
  // over. A comment must bring its own line end, since it is put straight before the element line.
  std::string lines = std::string(comment) + "element vertex 1\n";
  for (const char* p : {"x", "y", "z", "nx", "f_dc_0", "f_dc_1", "f_dc_2"})
    lines += "property float " + std::string(p) + "\n";
  for (int k = 0; k < rest; ++k) lines += "property float f_rest_" + std::to_string(k) + "\n";
  for (const char* p : {"opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"})
    lines += "property float " + std::string(p) + "\n";
  return "ply\nformat " + std::string(format) + " 1.0\n" + lines + "end_header\n";
}

DecodeResult<std::unique_ptr<SplatSource>> open_ply(const Bytes& file, job::ConversionContext& ctx,
                                                    ply::PlyHeader& header) {
  // Stored in the caller's object, so the header is still alive while the returned source is read.
  // The text has to parse, as the result is used unchecked. A chunk element marks the compressed
  // layout.
  header = *ply::parse_ply_header(file);
  return header.find("chunk") ? open_compressed_ply(header, file) : open_gaussian_ply(header, file, ctx);
}

TEST(GaussianPly, RecordsInEveryFormat) {
  // 12 rest values: degree 1, red 0..3, green 4..7, blue 8..11.
  std::vector<float> row{1, 2, 3, 9, 0.5f, 0.25f, 0.125f};
  for (int k = 0; k < 12; ++k) row.push_back(100.0f + k);
  // Opacity and scale are stored before activation: the sigmoid of 0 is 0.5, exp(0) is 1 and
  // exp(log 2) is 2. The rotation that follows has w first.
  for (float v : {0.0f, 0.0f, 0.0f, std::log(2.0f), 1.0f, 0.0f, 0.0f, 0.0f}) row.push_back(v);
  std::string ascii = gaussian_header("ascii", 12);
  // fmt prints the shortest text that reads back as the same float, so both formats can share
  // exact expected values.
  for (float v : row) ascii += fmt::format("{} ", v);
  ByteWriter binary;
  binary.text(gaussian_header("binary_little_endian", 12));
  for (float v : row) binary.f32(v);
  for (const Bytes& file : {Bytes(ascii.begin(), ascii.end()), binary.take()}) {
    job::ConversionContext ctx;
    ply::PlyHeader header;
    const auto source = open_ply(file, ctx, header);
    ASSERT_TRUE(source) << source.error().text;
    EXPECT_EQ((*source)->coefficient_lists(), 4u);
    const auto r = records(**source);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].position, (Vec3f{1, 2, 3}));
    EXPECT_EQ(r[0].sh[0], (Vec3f{0.5f, 0.25f, 0.125f}));
    // The stride between colours is a third of the rest count, 12 / 3 = 4, although degree 1 uses
    // 3 values per colour. The fourth of each, 103, 107 and 111, is left out; a stride of 3 would
    // give 103 as the green value here.
    EXPECT_EQ(r[0].sh[1], (Vec3f{100, 104, 108}));
    EXPECT_EQ(r[0].sh[3], (Vec3f{102, 106, 110}));
    EXPECT_EQ(r[0].opacity, 0.5f);
    EXPECT_EQ(r[0].scale[0], 1.0f);
    EXPECT_NEAR(r[0].scale[2], 2.0f, 1e-6);
    EXPECT_EQ(r[0].rotation, (Vec4f{0, 0, 0, 1}));
    EXPECT_TRUE(ctx.notes.empty());
  }
}

// The degree is the largest whose lists fit in rest / 3 + 1. For 45 that is 16 = 4², degree 3; for
// 72 it is 25 = 5², degree 4, which is cut to 3; for 9 it is 4, degree 1. With 3 there are just 2,
// short of the 4 that degree 1 needs, so only the DC list remains.
TEST(GaussianPly, RestCoefficientsAndChecks) {
  struct Case {
    int rest;
    std::uint64_t lists;
    std::optional<std::string> note;
  } cases[] = {{45, 16, {}},
               {72, 16, "SH degree 4 reduced to 3, the highest glTF carries"},
               {48, 16, "SH degree 3 reduced to 3, the highest glTF carries"},
               {9, 4, {}},
               {3, 1, {}}};
  for (const auto& c : cases) {
    const std::string text =
        gaussian_header("binary_little_endian", c.rest) + std::string(4 * (15 + c.rest), '\0');
    job::ConversionContext ctx;
    ply::PlyHeader header;
    const auto source = open_ply(Bytes(text.begin(), text.end()), ctx, header);
    ASSERT_TRUE(source) << c.rest;
    EXPECT_EQ((*source)->coefficient_lists(), c.lists) << c.rest;
    EXPECT_EQ(ctx.notes.empty() ? std::nullopt : ctx.notes[0].detail, c.note) << c.rest;
  }
  auto fails = [](const std::string& text) {
    job::ConversionContext ctx;
    return stl_ply_in::read_ply(test::as_bytes(text), ctx).error();
  };
  // The text ends with its header, so this error is found from the declared properties before any
  // vertex row is read.
  EXPECT_EQ(fails(gaussian_header("ascii", 8)),
            DecodeFailure::corrupt("Gaussian PLY has 8 f_rest coefficients, not a multiple of 3"));
  std::string listed = gaussian_header("ascii", 0);
  // The 16 characters are exactly "property float x". A list property of the right name does not
  // count as the coordinate.
  listed.replace(listed.find("property float x"), 16, "property list uchar float x");
  EXPECT_EQ(fails(listed), DecodeFailure::corrupt("Gaussian PLY lacks scalar `x`"));
  // A gap stops the walk: rests 0, 1, 2 and 4 are three values, degree 0.
  std::string gap = gaussian_header("ascii", 3);
  gap.replace(gap.find("f_rest_2"), 8, "f_rest_4");
  // f_rest_2 now stands after f_rest_4 in the file. The coefficients are looked up by number and
  // not by place, so it is still found and the walk ends at the missing 3.
  gap.replace(gap.find("property float opacity"), 0, "property float f_rest_2\n");
  job::ConversionContext ctx;
  ply::PlyHeader header;
  const Bytes gap_file(gap.begin(), gap.end());
  EXPECT_EQ((*open_ply(gap_file, ctx, header))->coefficient_lists(), 1u);
}

// Runs a plain-text file through the general PLY reader, which has to recognise the splat by its
// properties. The header comment sets the antialiasing flag, and the position comes out turned
// about x.
TEST(GaussianPly, SceneAndAntialiasing) {
  std::string text =
      gaussian_header("ascii", 0, "comment SplatRenderMode: MIP\n") + "1 2 3 0 0 0 0 0 0 0 0 1 0 0 0\n";
  job::ConversionContext ctx;
  const auto scene = stl_ply_in::read_ply(test::as_bytes(text), ctx);
  ASSERT_TRUE(scene) << scene.error().text;
  EXPECT_EQ(scene->splat_clouds[0].antialiased, true);
  EXPECT_EQ(scene->splat_clouds[0].positions[0], (Vec3f{1, -2, -3}));
  EXPECT_EQ(scene->axis_conversion, AxisConversion::splat_y_down_rotated_180_about_x);
}

// A compressed splat PLY of n splats with the given packed words.
Bytes compressed_ply(std::uint32_t n, std::uint32_t chunks, std::array<std::uint32_t, 4> words,
                     bool colour_ranges, std::string_view sh_lines = "", std::uint32_t sh_bytes = 0) {
  // Chunks come before vertices in both the header and the data. The caller's sh_lines must
  // declare their own element, with sh_bytes giving its row size for each splat.
  std::string header = "ply\nformat binary_little_endian 1.0\nelement chunk " + std::to_string(chunks) + "\n";
  for (const char* name : {"min_x", "min_y", "min_z", "max_x", "max_y", "max_z", "min_scale_x", "min_scale_y",
                           "min_scale_z", "max_scale_x", "max_scale_y", "max_scale_z"})
    header += "property float " + std::string(name) + "\n";
  if (colour_ranges)
    for (const char* name : {"min_r", "min_g", "min_b", "max_r", "max_g", "max_b"})
      header += "property float " + std::string(name) + "\n";
  header += "element vertex " + std::to_string(n) +
            "\nproperty uint packed_position\nproperty uint packed_rotation\nproperty uint packed_scale\n"
            "property uint packed_color\n" +
            std::string(sh_lines) + "end_header\n";
  ByteWriter w;
  w.text(header);
  for (std::uint32_t c = 0; c < chunks; ++c) {
    // Position ranges differ by axis, ±1, ±2 and ±3, so mixed-up axes would show. Scale bounds are
    // logarithms from 0 to 1, so unpacked scales run from 1 to e.
    for (float v : {-1.0f, -2.0f, -3.0f, 1.0f, 2.0f, 3.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f}) w.f32(v);
    if (colour_ranges)
      for (float v : {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f}) w.f32(v);
  }
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t word : words) w.u32(word);
  // Each SH byte holds its own index modulo 256, so an expected value can be worked out from the
  // coefficient's number.
  for (std::uint32_t i = 0; i < n * sh_bytes; ++i) w.u8(static_cast<std::uint8_t>(i));
  return w.take();
}

// Rotation word 0 selects w as the component left out, with the other three at (0 - 0.5) x √2 =
// -0.7071. Their squares add up to 1.5, so w comes from a negative remainder that must be held at
// 0 before the root. In the second row, 511 and 512 lie on either side of the middle of 0..1023:
// (511 / 1023 - 0.5) x √2 = -0.00069121. Colour words hold red in the top byte and alpha in the
// lowest.
TEST(CompressedPly, PackedWords) {
  struct Case {
    std::array<std::uint32_t, 4> words;
    Vec3f position;
    Vec4f rotation;  // (x, y, z, w)
    Vec3f scale;
    Vec3f dc;
    float opacity;
  } cases[] = {
      {{0xFFFFFFFF, 0, 0, 0xFF8000FF},
       {1, 2, 3},
       {-0.70710677f, -0.70710677f, -0.70710677f, 0},
       {1, 1, 1},
       {1.7724539f, 0.0069509f, -1.7724539f},
       1},
      {{0, 511u << 20 | 512u << 10 | 511u, 0xFFFFFFFF, 0},
       {-1, -2, -3},
       {-0.00069121f, 0.00069121f, -0.00069121f, 1},
       {2.7182817f, 2.7182817f, 2.7182817f},
       {-1.7724539f, -1.7724539f, -1.7724539f},
       0},
  };
  // Colour ranges of 0 to 1 must give the same result as no ranges at all, so both layouts share
  // one table of expected values.
  for (bool ranges : {false, true}) {
    for (const auto& c : cases) {
      const Bytes file = compressed_ply(1, 1, c.words, ranges);
      job::ConversionContext ctx;
      ply::PlyHeader header;
      const auto source = open_ply(file, ctx, header);
      ASSERT_TRUE(source) << source.error().text;
      const auto r = records(**source);
      ASSERT_EQ(r.size(), 1u);
      expect_near(r[0].position, c.position, 1e-6f, "position");
      expect_near(r[0].rotation, c.rotation, 1e-6f, "rotation");
      expect_near(r[0].scale, c.scale, 1e-6f, "scale");
      expect_near(r[0].sh[0], c.dc, 1e-6f, "dc");
      EXPECT_EQ(r[0].opacity, c.opacity);
    }
  }
}

TEST(CompressedPly, LayoutChecks) {
  std::string sh45 = "element sh 1\n", sh12 = "element sh 1\n", shf = "element sh 1\n";
  for (int k = 0; k < 45; ++k) sh45 += "property uchar f_rest_" + std::to_string(k) + "\n";
  for (int k = 0; k < 12; ++k) sh12 += "property uchar f_rest_" + std::to_string(k) + "\n";
  for (int k = 0; k < 9; ++k) shf += "property float f_rest_" + std::to_string(k) + "\n";
  {
    job::ConversionContext ctx;
    ply::PlyHeader header;
    const Bytes file = compressed_ply(1, 1, {}, true, sh45, 45);
    const auto source = open_ply(file, ctx, header);
    ASSERT_TRUE(source) << source.error().text;
    EXPECT_EQ((*source)->coefficient_lists(), 16u);
    const auto r = records(**source);
    // The colours of a coefficient are 15 apart, so list 1 uses bytes 0, 15 and 30. A byte b
    // becomes ((b + 0.5) / 256 - 0.5) x 8, about -3.516 for 15. Byte 0 is an exception and gives
    // exactly -4, where the formula would give -3.984.
    EXPECT_EQ(r[0].sh[1], (Vec3f{-4, ((15 + 0.5f) / 256 - 0.5f) * 8, ((30 + 0.5f) / 256 - 0.5f) * 8}));
  }
  std::string with_int =
      "ply\nformat binary_little_endian 1.0\nelement chunk 0\nelement vertex 0\n"
      "property uint packed_position\nproperty uint packed_rotation\nproperty uint packed_scale\n"
      "property int packed_color\nend_header\n";
  struct Case {
    Bytes file;
    std::string problem;
  } cases[] = {
      {compressed_ply(257, 1, {}, false), "fewer chunks than ⌈splats / 256⌉"},
      {compressed_ply(1, 1, {}, true, sh12, 12), "12 SH coefficients"},
      {compressed_ply(1, 1, {}, true, shf, 36), "sh coefficients are not uchar"},
      {Bytes(with_int.begin(), with_int.end()), "chunk lacks float `min_x`"},
  };
  for (const auto& c : cases) {
    job::ConversionContext ctx;
    const auto header = ply::parse_ply_header(c.file);
    ASSERT_TRUE(header);
    EXPECT_EQ(open_compressed_ply(*header, c.file).error(),
              DecodeFailure::corrupt("compressed PLY: " + c.problem));
  }
  // With the chunk ranges present, `packed_color` as int is the fault.
  std::string fixed = with_int;
  std::string chunk_props;
  for (const char* name : {"min_x", "min_y", "min_z", "max_x", "max_y", "max_z", "min_scale_x", "min_scale_y",
                           "min_scale_z", "max_scale_x", "max_scale_y", "max_scale_z"})
    chunk_props += "property float " + std::string(name) + "\n";
  // A PLY property belongs to the element declared last before it, so the ranges have to go in
  // ahead of the vertex line to become chunk properties.
  fixed.insert(fixed.find("element vertex"), chunk_props);
  const auto header = ply::parse_ply_header(test::as_bytes(fixed));
  EXPECT_EQ(open_compressed_ply(*header, test::as_bytes(fixed)).error().text,
            "compressed PLY: vertex lacks uint `packed_color`");
  job::ConversionContext ctx;
  const auto scene = stl_ply_in::read_ply(compressed_ply(2, 1, {0xFFFFFFFF, 0, 0, 0xFF}, true), ctx);
  ASSERT_TRUE(scene) << scene.error().text;
  // The general reader picks the turn by layout: the compressed form is turned about z, the
  // uncompressed one about x. The packed point is the chunk maximum (1, 2, 3), which becomes (-1,
  // -2, 3).
  EXPECT_EQ(scene->axis_conversion, AxisConversion::supersplat_rotated_180_about_z);
  EXPECT_EQ(scene->splat_clouds[0].positions[0], (Vec3f{-1, -2, 3}));
}

}  // namespace
}  // namespace rovuvirod::scene::splat_in
