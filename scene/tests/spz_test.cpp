/*
 * Checks the SPZ reader against files built in memory, with expected values worked out from the
 * quantised bytes. A Point holds one point as stored; streams() spreads a list of them over six
 * per-attribute streams, the fixture helpers wrap those in gzip or in the plain container, and
 * read() decodes the result. The tests go from single attribute decoders, through whole files of
 * versions 1 to 4, to the read cap, exact failure texts and the memory limit. Notes collect in the
 * ConversionContext, so a test that counts them gives that read a fresh one.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "alloc/ceiling_allocator.h"
#include "reader_fixtures.h"
#include "splat_in/splat_in.h"
#include "splat_in/spz.h"

namespace rovuvirod::scene::splat_in {
namespace {

using test::ByteWriter;
using test::SpzStreams;

// One quantised point as the streams store it.
struct Point {
  std::array<std::uint8_t, 9> position{};  // three 24-bit values (version 2+)
  std::uint8_t alpha = 255;
  std::array<std::uint8_t, 3> colour{128, 128, 128};
  // 160 is a scale of exactly 1: the byte holds a log scale, and 160 / 16 - 10 = 0.
  std::array<std::uint8_t, 3> scale{160, 160, 160};
  std::uint32_t rotation = 3u << 30;  // smallest three: identity
  // May be left short: streams() fills the rest with 128, which decodes to a zero coefficient.
  std::vector<std::uint8_t> sh{};     // 3 x shDim bytes
};

// Lays the points out by attribute: positions, alphas, colours, scales, rotations, SH, at stream
// indices 0 to 5. The version decides how many bytes a position and a rotation take.
SpzStreams streams(std::uint32_t version, std::uint8_t degree, const std::vector<Point>& points,
                   std::uint8_t fractional_bits = 0, std::uint8_t flags = 0) {
  SpzStreams s{version, static_cast<std::uint32_t>(points.size()), degree, fractional_bits, flags, {}};
  for (const Point& p : points) {
    // Version 1 stores three 16-bit halves, so the last three bytes of the array are left out.
    s.streams[0].insert(s.streams[0].end(), p.position.begin(), p.position.begin() + (version == 1 ? 6 : 9));
    s.streams[1].push_back(p.alpha);
    s.streams[2].insert(s.streams[2].end(), p.colour.begin(), p.colour.end());
    s.streams[3].insert(s.streams[3].end(), p.scale.begin(), p.scale.end());
    // Up to version 2 a rotation is three bytes x, y, z, taken from the low end of the word; from
    // version 3 it is the whole 32-bit word, low byte first.
    if (version <= 2) {
      for (int i = 0; i < 3; ++i) s.streams[4].push_back(static_cast<std::uint8_t>(p.rotation >> (8 * i)));
    } else {
      for (int i = 0; i < 4; ++i) s.streams[4].push_back(static_cast<std::uint8_t>(p.rotation >> (8 * i)));
    }
    Bytes sh = p.sh;
    // Pads or cuts to the length the degree demands, 9 bytes a point at degree 1, so the SH stream
    // has the right size whatever the test put into the point.
    sh.resize(3 * spz_sh_dim(degree), 128);
    s.streams[5].insert(s.streams[5].end(), sh.begin(), sh.end());
  }
  return s;
}

// Packs three signed values as 24-bit little-endian two's complement. The cast to unsigned keeps
// the bit pattern for the shift: -1 becomes FF FF FF, and 4096 becomes 00 10 00.
std::array<std::uint8_t, 9> q24(std::int32_t x, std::int32_t y, std::int32_t z) {
  std::array<std::uint8_t, 9> out{};
  const std::int32_t v[3] = {x, y, z};
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b)
      out[3 * a + b] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v[a]) >> (8 * b));
  return out;
}

DecodeResult<Scene> read(const Bytes& file, job::ConversionContext& ctx, std::uint64_t cap = kReadCap) {
  return read_spz(file, ctx, cap);
}

TEST(Spz, AttributeGoldens) {
  const std::uint8_t bytes[9] = {0xFF, 0xFF, 0xFF, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00};
  common::ByteReader p(bytes);
  // The raw integers are -1, 4096 and 1; 12 fractional bits divide them by 4096. The first needs
  // sign extension from bit 23.
  EXPECT_EQ(spz_position(p, 12), (Vec3f{-1.0f / 4096, 1.0f, 1.0f / 4096}));
  EXPECT_EQ(spz_position(p, 0)[0], -1.0f);
  const std::uint8_t halves[6] = {0x00, 0x3C, 0x00, 0xB8, 0x01, 0x00};  // 1, -0.5, the smallest subnormal
  common::ByteReader h(halves);
  EXPECT_EQ(spz_position_v1(h), (Vec3f{1.0f, -0.5f, 5.9604645e-8f}));
  EXPECT_EQ(spz_scale(160), 1.0f);
  EXPECT_FLOAT_EQ(spz_scale(0), std::exp(-10.0f));
  // Colour maps to an SH base coefficient as (byte / 255 - 0.5) / 0.15, so 255 gives 0.5 / 0.15.
  EXPECT_FLOAT_EQ(spz_colour(255), 0.5f / 0.15f);
  const std::uint8_t rotation[3] = {128, 128, 128};
  common::ByteReader r(rotation);
  const Vec4f v1 = spz_rotation_v1(r);
  EXPECT_NEAR(v1[0], 1.0f / 255, 1e-7);  // 128 / 127.5 - 1 in single precision
  // Only x, y and z are stored; w is rebuilt as the root of 1 minus their squares, here three
  // times (1 / 255)².
  EXPECT_FLOAT_EQ(v1[3], std::sqrt(1 - 3.0f / (255.0f * 255.0f)));
  // The top two bits name the component left out as the largest, 3 for w and 0 for x. With the
  // stored three at zero it comes out as 1.
  EXPECT_EQ(spz_rotation_smallest_three(3u << 30), (Vec4f{0, 0, 0, 1}));
  EXPECT_EQ(spz_rotation_smallest_three(0), (Vec4f{1, 0, 0, 0}));
  // Largest w; stored z (lowest bits), then y, then x: x = +511, y = -511, z = 0.
  const Vec4f q = spz_rotation_smallest_three(3u << 30 | 511u << 20 | (512u | 511u) << 10);
  // Each stored component has 10 bits, a sign (512) over a 9-bit magnitude, and 511 stands for the
  // root of 1/2, the most a component that is not the largest can reach.
  EXPECT_FLOAT_EQ(q[0], 0.70710677f);
  EXPECT_FLOAT_EQ(q[1], -0.70710677f);
  EXPECT_EQ(q[2], 0.0f);
  // x² + y² already make up 1, so w is the root of a rounding remainder; hence the wide tolerance.
  EXPECT_NEAR(q[3], 0.0f, 1e-3);
  // Largest y: the stored ones are w, z, x from the low end.
  const Vec4f y = spz_rotation_smallest_three(1u << 30 | 200u);
  EXPECT_FLOAT_EQ(y[3], 200 * 0.70710677f / 511);
  EXPECT_EQ(y[0], 0.0f);
}

// The first argument is the byte size that backs the count. A million points in 8000 bytes (125 a
// byte) are implausible, in 9000 bytes (about 111 a byte) they pass. A count of 2^31 is reported
// as corrupt although it is also over 500,000,000, so the plausibility check has to come before
// the size refusal.
TEST(Spz, DeclaredCount) {
  EXPECT_EQ(check_declared_count(8000, 1'000'000).error(),
            DecodeFailure::corrupt("SPZ: implausible point count 1000000"));
  EXPECT_TRUE(check_declared_count(9000, 1'000'000));
  EXPECT_EQ(check_declared_count(9000, 0).error().text, "SPZ: implausible point count 0");
  EXPECT_EQ(check_declared_count(1ull << 40, 2'147'483'648).error().text,
            "SPZ: implausible point count 2147483648");
  EXPECT_EQ(check_declared_count(1ull << 40, 500'000'001).error(),
            DecodeFailure::declined(RefusalReason::oversized,
                                    "declares 500000001 points or splats, over 500000000"));
}

TEST(Spz, GzipVersionTwo) {
  Point a;
  a.position = q24(1, -1, 0x7FFFFF);
  a.alpha = 51;
  a.colour = {255, 0, 128};
  a.scale = {160, 176, 144};
  a.rotation = 0x808080;  // bytes 128, 128, 128
  job::ConversionContext ctx;
  const auto scene = read(test::spz_gzip(streams(2, 0, {a})), ctx);
  ASSERT_TRUE(scene) << scene.error().text;
  EXPECT_EQ(scene->up_axis, Axis::pos_y);
  EXPECT_EQ(scene->up_axis_provenance, Provenance::authored);
  const SplatCloud& c = scene->splat_clouds[0];
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c.sh.size(), 1u);
  EXPECT_EQ(c.positions[0], (Vec3f{1, -1, 8388607}));  // raw integers with 0 fractional bits
  // 51 / 255 = 0.2: the stored alpha is the opacity itself and needs no sigmoid.
  EXPECT_FLOAT_EQ(c.opacities[0], 0.2f);
  EXPECT_FLOAT_EQ(c.sh[0][0][0], 0.5f / 0.15f);
  // 176 / 16 - 10 = 1, the exponent of the y scale.
  EXPECT_FLOAT_EQ(c.scales[0][1], std::exp(1.0f));
  EXPECT_NEAR(c.rotations[0][0], 1.0f / 255, 1e-7);
  EXPECT_FALSE(*c.antialiased);
  EXPECT_TRUE(ctx.notes.empty());
}

TEST(Spz, DegreeFourFlagsAndVersionOne) {
  Point a;
  // Degree 4 has 24 coefficients of three channels, 72 bytes. Each triple carries its own number
  // above 128, so a value read back tells which triple it came from.
  for (int j = 0; j < 24; ++j)
    for (int ch = 0; ch < 3; ++ch) a.sh.push_back(static_cast<std::uint8_t>(128 + j));
  job::ConversionContext ctx;
  const auto scene = read(test::spz_gzip(streams(3, 4, {a}, 0, 0x03)), ctx);
  ASSERT_TRUE(scene) << scene.error().text;
  const SplatCloud& c = scene->splat_clouds[0];
  // The base colour takes slot 0 and the 15 triples up to degree 3 follow, so slot k holds triple
  // k - 1.
  ASSERT_EQ(c.sh.size(), 16u);
  EXPECT_EQ(c.sh[1][0], (Vec3f{0, 0, 0}));
  EXPECT_EQ(c.sh[15][0][0], 14 / 128.0f);  // triple 14; 15 to 23 are read and dropped
  EXPECT_TRUE(*c.antialiased);
  ASSERT_EQ(ctx.notes.size(), 2u);
  EXPECT_EQ(ctx.notes[0].code, job::NoteCode::spz_extensions);
  EXPECT_EQ(ctx.notes[0].category, job::FeatureCategory::unsupported);
  EXPECT_EQ(ctx.notes[0].detail, "SPZ extension records skipped; the default RUB frame is assumed");
  EXPECT_EQ(ctx.notes[1].detail, "SH degree 4 reduced to 3, the highest glTF carries");

  Point b;
  b.position = {0x00, 0x3C, 0x00, 0xC0, 0x00, 0x00};  // 1, -2, 0 as binary16
  b.rotation = 0x80FF80;                              // bytes 128, 255, 128
  job::ConversionContext v1_ctx;
  const auto v1 = read(test::spz_gzip(streams(1, 0, {b})), v1_ctx);
  ASSERT_TRUE(v1) << v1.error().text;
  EXPECT_EQ(v1->splat_clouds[0].positions[0], (Vec3f{1, -2, 0}));
  // With y = 255 / 127.5 - 1 = 1 and x = z = 1 / 255 the squares add up to just over 1, so the
  // radicand for w is slightly negative, the edge case of rebuilding it.
  EXPECT_NEAR(v1->splat_clouds[0].rotations[0][1], 1.0f, 1e-4);
}

TEST(Spz, PlainContainerMatchesGzip) {
  Point a, b;
  a.position = q24(-4096, 4096, 123);
  b.alpha = 7;
  b.rotation = 1u << 30 | 300u << 10;
  for (int i = 0; i < 9; ++i) b.sh.push_back(static_cast<std::uint8_t>(i * 20));
  const SpzStreams s = streams(4, 1, {a, b}, 12);
  job::ConversionContext ctx;
  const auto gz = read(test::spz_gzip(s), ctx);
  const auto plain = read(test::spz_plain(s), ctx);
  ASSERT_TRUE(gz) << gz.error().text;
  ASSERT_TRUE(plain) << plain.error().text;
  const SplatCloud &x = gz->splat_clouds[0], &y = plain->splat_clouds[0];
  EXPECT_EQ(x.positions, y.positions);
  // -4096 / 4096 = -1 with 12 fractional bits.
  EXPECT_EQ(x.positions[0], (Vec3f{-1, 1, 123.0f / 4096}));
  EXPECT_EQ(x.rotations, y.rotations);
  EXPECT_EQ(x.opacities, y.opacities);
  EXPECT_EQ(x.sh, y.sh);
  EXPECT_EQ(x.sh.size(), 4u);
  // SH is indexed by coefficient first, then by point: slot 2 of the second point is its triple 1,
  // bytes 60, 80, 100.
  EXPECT_EQ(x.sh[2][1], (Vec3f{(60 - 128) / 128.0f, (80 - 128) / 128.0f, (100 - 128) / 128.0f}));
}

// Importance is opacity times size. The second point scores 1 and the fourth 200 / 255, about
// 0.78. The first is nearly transparent (10 / 255), the third is huge but has alpha 0, and the
// fifth is opaque but only exp(-9.375) wide, so a ranking by either factor alone would pick
// wrongly.
TEST(Spz, ReadCapKeepsTheMostImportantInBothContainers) {
  std::vector<Point> points(5);
  const std::uint8_t alphas[5] = {10, 255, 0, 200, 255};
  const std::uint8_t scales[5] = {160, 160, 250, 160, 10};
  for (int i = 0; i < 5; ++i) {
    points[i].alpha = alphas[i];
    points[i].scale = {scales[i], scales[i], scales[i]};
    points[i].position = q24(i, 0, 0);
  }
  const SpzStreams s = streams(3, 0, points);
  // Versions 3 and 4 use the same byte widths in streams(), so changing the number is enough to
  // reuse the points.
  SpzStreams v4 = s;
  v4.version = 4;
  for (const Bytes& file : {test::spz_gzip(s), test::spz_plain(v4)}) {
    job::ConversionContext ctx;
    const auto scene = read(file, ctx, 2);
    ASSERT_TRUE(scene) << scene.error().text;
    EXPECT_EQ(scene->splat_clouds[0].positions, (std::vector<Vec3f>{{1, 0, 0}, {3, 0, 0}}));
    ASSERT_EQ(ctx.notes.size(), 1u);
    EXPECT_EQ(ctx.notes[0].detail, "5 splats reduced to 2 while reading by importance (opacity × size)");
  }
}

TEST(Spz, Failures) {
  const SpzStreams good = streams(2, 0, {Point{}});
  // Edits a copy of the good streams, so the cases cannot affect one another.
  auto gz_with = [&](auto edit) {
    SpzStreams s = good;
    edit(s);
    return test::spz_gzip(s);
  };
  const SpzStreams good4 = streams(4, 0, {Point{}});
  // The optional count replaces the number of streams the header declares and leaves the streams
  // as they are.
  auto plain_with = [&](auto edit, std::optional<std::uint8_t> count = std::nullopt) {
    SpzStreams s = good4;
    edit(s);
    return test::spz_plain(s, count);
  };
  Bytes no_magic = test::gzip(ByteWriter().text("NGSQ").zeros(40).data());
  Bytes short_gzip = test::gzip(ByteWriter().text("NGSP").data());
  Bytes cut = test::spz_gzip(good);
  // The compressed data is still whole; the error must come from the incomplete 8-byte gzip
  // trailer.
  cut.resize(cut.size() - 4);  // half the trailer
  Bytes extra_byte = test::spz_plain(good4);
  extra_byte.push_back(0);
  // Has the magic but only 30 bytes, and is expected to count as neither container.
  Bytes ngsp30 = ByteWriter().text("NGSP").zeros(26).take();
  Bytes bad_toc = test::spz_plain(good4);
  bad_toc[16] = 8;
  // Frames that ask for a 256 MiB window.
  Bytes window = test::spz_plain(good4, std::nullopt, 28);
  struct Case {
    const char* name;
    Bytes file;
    DecodeFailure failure;
  } cases[] = {
      {"neither", ngsp30,
       DecodeFailure::declined(RefusalReason::unsupported_container, "neither a gzip nor an NGSP SPZ")},
      {"no magic", no_magic, DecodeFailure::corrupt("SPZ: no NGSP magic")},
      {"short header", short_gzip, DecodeFailure::corrupt("SPZ: gzip header: failed to fill whole buffer")},
      {"version 5", gz_with([](auto& s) { s.version = 5; }),
       DecodeFailure::declined(RefusalReason::unsupported_version, "SPZ version 5")},
      {"degree 5", gz_with([](auto& s) { s.degree = 5; }),
       DecodeFailure::corrupt("SPZ: SH degree or fractional bits out of range")},
      {"bits 24", gz_with([](auto& s) { s.fractional_bits = 24; }),
       DecodeFailure::corrupt("SPZ: SH degree or fractional bits out of range")},
      {"streams short", gz_with([](auto& s) { s.streams[4].pop_back(); }),
       DecodeFailure::corrupt("SPZ: section truncated or undecodable: failed to fill whole buffer")},
      {"cut gzip", cut, DecodeFailure::corrupt("SPZ gzip stream: unexpected end of gzip data")},
      {"plain version 3", plain_with([](auto& s) { s.version = 3; }),
       DecodeFailure::declined(RefusalReason::unsupported_version, "uncompressed-header SPZ version 3")},
      {"six streams at degree 0", plain_with([](auto&) {}, 6),
       DecodeFailure::corrupt("SPZ: 6 streams, 5 expected")},
      {"extra byte", extra_byte, DecodeFailure::corrupt("SPZ: streams do not fill the file")},
      {"toc", bad_toc, DecodeFailure::corrupt("SPZ: table of contents out of range")},
      {"decoded size", plain_with([](auto& s) { s.streams[1].push_back(0); }),
       DecodeFailure::corrupt("SPZ: Alphas stream size 2")},
      {"window", window,
       DecodeFailure::corrupt("SPZ Positions stream: Frame requires too much memory for decoding")},
  };
  for (const auto& c : cases) {
    job::ConversionContext ctx;
    const auto scene = read(c.file, ctx);
    ASSERT_FALSE(scene) << c.name;
    EXPECT_EQ(scene.error(), c.failure) << c.name;
  }
}

// A Zstandard frame sets its whole window aside before it decodes a byte:
// a window the memory limit cannot hold declines the job, before it is
// allocated, whatever else the file holds.
TEST(Spz, WindowsTheMemoryLimitCannotHoldAreDeclined) {
  const Bytes wide = test::spz_plain(streams(4, 0, {Point{}, Point{}}), std::nullopt, 27);  // 128 MiB
  job::ConversionContext ctx;
  testing::internal::CaptureStderr();
  // The ceiling is set relative to what the process already holds: 64 MiB more, which a 128 MiB
  // window cannot fit.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated() + (std::uint64_t{64} << 20));
  const auto refused = read(wide, ctx);
  // Lifted before the assertions, because a failing ASSERT returns at once and would leave the
  // ceiling on for later tests.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            DecodeFailure::declined(
                RefusalReason::oversized,
                "SPZ Positions stream: a zstd window of 134217728 bytes exceeds the memory limit"));
  // The same bytes read once the ceiling is gone, so the refusal came from the memory limit and
  // not from the file.
  EXPECT_TRUE(read(wide, ctx));
}

TEST(Spz, TrailingDataAfterTheLastStream) {
  const SpzStreams s = streams(2, 0, {Point{}});
  job::ConversionContext ctx;
  EXPECT_TRUE(read(test::spz_gzip(s, 100), ctx));
  // 67,108,865 is 64 MiB plus one byte. A short tail of 100 bytes is tolerated, one this long is
  // not.
  EXPECT_EQ(read(test::spz_gzip(s, 67'108'865), ctx).error(),
            DecodeFailure::corrupt("SPZ gzip stream: trailing data"));
}

}  // namespace
}  // namespace rovuvirod::scene::splat_in
