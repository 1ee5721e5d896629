// Transform operations into local matrices, and matrices into TRS.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "rovuvirod/scene/animation.h"
#include "usd_in_test_util.h"

namespace rovuvirod::scene::usd_in {
namespace {

namespace vt = ::rovuvirod::usd::vt;
using VT = vt::ValueType;

vt::Value num(double a) {
  return vt::Value::make<VT::Double>(a);
}
vt::Value vec3(const Vec3d& v) {
  return vt::Value::make<VT::Vec3d>(usd::gf::Vec3d{v});
}
// The real part comes first, in the order the Quatd is built. NodeTransform::rotation in this file
// is read as x, y, z, w instead.
vt::Value quat(double w, double x, double y, double z) {
  return vt::Value::make<VT::Quatd>(usd::gf::Quatd{{w, x, y, z}});
}
// Takes the sixteen values row by row, so under the row-vector convention the translation stands
// at indices 12 to 14. An empty list gives the all-zero matrix, which the singular case below
// relies on.
vt::Value matrix(const std::array<double, 16>& rows) {
  return vt::Value::make<VT::Matrix4d>(usd::gf::Matrix4d{rows});
}

// The parameter order differs from the field order of XformOpInput: the inverse flag follows the
// name there, while here it comes after the value so that it can default to false.
XformOpInput op(std::string name, vt::Value value, bool inverse = false, std::vector<double> times = {}) {
  return XformOpInput{std::move(name), inverse, std::move(value), std::move(times)};
}
XformOpInput op(std::string name, const Vec3d& value, bool inverse = false, std::vector<double> times = {}) {
  return op(std::move(name), vec3(value), inverse, std::move(times));
}
XformOpInput op(std::string name, double value, bool inverse = false) {
  return op(std::move(name), num(value), inverse);
}

// p·M for a point p (row-vector convention).
Vec3d transform_point(const Mat4d& m, const Vec3d& p) {
  // The result is not divided by a w component, so the fourth column (indices 3, 7, 11 and 15) has
  // no part in it. That is enough for affine matrices, which is all the tests pass in.
  return {p[0] * m[0] + p[1] * m[4] + p[2] * m[8] + m[12], p[0] * m[1] + p[1] * m[5] + p[2] * m[9] + m[13],
          p[0] * m[2] + p[1] * m[6] + p[2] * m[10] + m[14]};
}

void expect_near(const Vec3d& a, const Vec3d& b) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-9) << "component " << i;
}

// Composes the ops through local_transform with the reset flag off. The check is EXPECT rather
// than ASSERT because a fatal assertion cannot stand in a function that returns a value. On
// failure the caller goes on with a default matrix.
Mat4d matrix_of(std::vector<XformOpInput> ops) {
  const auto t = local_transform(XformInput{std::move(ops), false});
  EXPECT_TRUE(t.has_value());
  return t ? t->matrix : Mat4d{};
}

TEST(UsdXformOps, EachKindMovesAPointAsUsdDoes) {
  // sqrt(0.5) is both the cosine and the sine of 45 degrees, so quat(h, 0, 0, h) turns by 90
  // degrees about z.
  const double h = std::sqrt(0.5);
  // The cases can be worked by hand. rotateXYZ with (90, 0, 90) takes (0, 1, 0) to (0, 0, 1) about
  // x, and the z turn then leaves it there. rotateZYX turns about z first, giving (-1, 0, 0),
  // which the x turn leaves alone. The inverted transform undoes p * 2 + 1, so (3, 3, 3) goes back
  // to (1, 1, 1).
  const struct {
    const char* name;
    vt::Value value;
    bool inverse;
    Vec3d in, out;
  } cases[] = {
      {"xformOp:translate", vec3({1, 2, 3}), false, {0, 0, 0}, {1, 2, 3}},
      {"xformOp:translate", vec3({1, 2, 3}), true, {0, 0, 0}, {-1, -2, -3}},
      {"xformOp:translateY", num(4.0), false, {1, 1, 1}, {1, 5, 1}},
      {"xformOp:scale", vec3({2, 3, 4}), false, {1, 1, 1}, {2, 3, 4}},
      {"xformOp:scale", vec3({2, 4, 8}), true, {1, 1, 1}, {0.5, 0.25, 0.125}},
      {"xformOp:scaleX", num(3.0), true, {3, 1, 1}, {1, 1, 1}},
      {"xformOp:rotateZ", num(90.0), false, {1, 0, 0}, {0, 1, 0}},
      {"xformOp:rotateX", num(90.0), false, {0, 1, 0}, {0, 0, 1}},
      {"xformOp:rotateY", num(90.0), true, {1, 0, 0}, {0, 0, 1}},
      // The first axis of the name applies first.
      {"xformOp:rotateXYZ", vec3({90, 0, 90}), false, {0, 1, 0}, {0, 0, 1}},
      {"xformOp:rotateZYX", vec3({90, 0, 90}), false, {0, 1, 0}, {-1, 0, 0}},
      {"xformOp:orient", quat(h, 0, 0, h), false, {1, 0, 0}, {0, 1, 0}},
      {"xformOp:orient", quat(h, 0, 0, h), true, {1, 0, 0}, {0, -1, 0}},
      {"xformOp:transform",
       matrix({2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 1, 1, 1}),
       true,
       {3, 3, 3},
       {1, 1, 1}},
      // A value of a kind the op does not take contributes the identity.
      {"xformOp:translate", num(5.0), false, {1, 2, 3}, {1, 2, 3}},
      {"xformOp:rotateXYZ",
       vt::Value::make<VT::Token>(usd::tf::Token::from_static("token")),
       false,
       {1, 2, 3},
       {1, 2, 3}},
      // A name that is no kind contributes the identity.
      {"xformOp:translateW", num(1.0), false, {1, 2, 3}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each op is composed alone, so a failure here points to the op's own matrix and not to the
    // order of composition.
    expect_near(transform_point(matrix_of({op(c.name, c.value, c.inverse)}), c.in), c.out);
  }
}

TEST(UsdXformOps, TheLastOpOfTheOrderAppliesFirst) {
  // The scale takes (1, 0, 0) to (2, 0, 0) and the translation then moves it to (3, 0, 0). The
  // opposite order would give (4, 0, 0).
  const Mat4d m = matrix_of({op("xformOp:translate", Vec3d{1, 0, 0}), op("xformOp:scale", Vec3d{2, 2, 2})});
  expect_near(transform_point(m, {1, 0, 0}), {3, 0, 0});
}

TEST(UsdXformOps, PivotPairsRotateAboutThePivotAndCancelWhenAdjacent) {
  const Vec3d pivot{1, 2, 0};
  const Mat4d about =
      matrix_of({op("xformOp:translate:pivot", pivot), op("xformOp:rotateXYZ", Vec3d{0, 0, 90}),
                 op("xformOp:translate:pivot", pivot, true)});
  expect_near(transform_point(about, pivot), pivot);
  // Relative to the pivot the point is (1, 0, 0). The quarter turn makes that (0, 1, 0), and
  // adding the pivot back gives (1, 3, 0).
  expect_near(transform_point(about, {2, 2, 0}), {1, 3, 0});

  // Compared exactly, not within a tolerance: an op directly followed by its own inverse must
  // leave no rounding behind.
  EXPECT_EQ(matrix_of({op("xformOp:translate:pivot", pivot), op("xformOp:translate:pivot", pivot, true)}),
            kIdentity4);
  // The same flag twice is no pair: both apply.
  expect_near(
      transform_point(matrix_of({op("xformOp:translate", pivot), op("xformOp:translate", pivot)}), {0, 0, 0}),
      {2, 4, 0});
}

TEST(UsdXformOps, EmptyOrderIsTheIdentity) {
  const auto t = local_transform(XformInput{});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->matrix, kIdentity4);
  EXPECT_FALSE(t->resets_xform_stack);
  EXPECT_FALSE(t->animated);
  // The reset flag has to come through even when there are no ops to compose.
  const auto reset = local_transform(XformInput{{}, true});
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->resets_xform_stack);
}

// Sample times are pooled over the ops of the prim. One time in each of two ops is enough if they
// differ, as with 1 and 2, while 0 and -0.0 compare equal and count once. With NaN, 1 and infinity
// only the 1 is left, so nothing is animated.
TEST(UsdXformOps, AnimatedWhenTwoDistinctFiniteSampleTimes) {
  const double nan = std::nan("");
  const struct {
    std::vector<double> a, b;
    bool animated;
  } cases[] = {{{0, 10}, {}, true},
               {{0}, {-0.0}, false},
               {{3}, {3}, false},
               {{1}, {2}, true},
               {{nan, 1}, {INFINITY}, false}};
  for (const auto& c : cases) {
    // List a goes to the translate op and list b to the scale op. The values stay constant, so the
    // flag can depend only on the times.
    const auto t = local_transform(XformInput{{op("xformOp:translate", Vec3d{1, 0, 0}, false, c.a),
                                               op("xformOp:scale", Vec3d{1, 1, 1}, false, c.b)}});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->animated, c.animated);
  }
}

TEST(UsdXformOps, SingularInvertedTransformFailsButZeroInvertedScaleIsIdentity) {
  const auto singular = local_transform(XformInput{{op("xformOp:transform", matrix({}), true)}});
  ASSERT_FALSE(singular);
  // The error names the op with its `!invert!` prefix, as it is written in an op order, although
  // the input holds the bare name and a flag.
  EXPECT_EQ(singular.error(),
            DecodeFailure::corrupt(
                "usd: xformOp `!invert!xformOp:transform` matrix is singular and cannot be inverted"));

  // Dividing by the zero component would give infinity. The op is expected to fall back to the
  // identity without an error, unlike the singular matrix above.
  const auto zero_scale = local_transform(XformInput{{op("xformOp:scale", Vec3d{0, 1, 1}, true)}});
  ASSERT_TRUE(zero_scale);
  EXPECT_EQ(zero_scale->matrix, kIdentity4);
}

TEST(UsdXformOps, ReductionNotesWhatTrsCannotHold) {
  // Within this test the lambda hides the file's matrix() helper and builds from ops instead of
  // from sixteen values.
  const auto matrix = [](std::vector<XformOpInput> ops) { return matrix_of(std::move(ops)); };
  Mat4d skewed = kIdentity4;
  skewed[4] += 0.01;  // m10
  Mat4d projective = kIdentity4;
  projective[11] = 0.5;  // m23
  Mat4d w2 = kIdentity4;
  w2[15] = 2;
  const Mat4d mirrored = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 4, 5, 6, 1};
  // TRS scales first and rotates second. Since the last op applies first, rotateZ followed by
  // scale fits that form exactly. The other order stretches axes that are already turned: at 30
  // degrees the first two rows are about (0.87, 1, 0) and (-0.5, 1.73, 0), which are no longer
  // perpendicular, so a note is due.
  const struct {
    const char* what;
    Mat4d m;
    bool note;
  } cases[] = {
      {"rotate then scale first", matrix({op("xformOp:rotateZ", 30.0), op("xformOp:scale", Vec3d{1, 2, 1})}),
       false},
      {"scale then rotate", matrix({op("xformOp:scale", Vec3d{1, 2, 1}), op("xformOp:rotateZ", 30.0)}), true},
      {"skewed", skewed, true},
      {"projective", projective, true},
      {"m33", w2, true},
      {"mirrored", mirrored, false},
  };
  for (const auto& c : cases) {
    job::ConversionContext ctx;
    const NodeTransform trs = reduce_to_trs(c.m, ctx, "/World/x");
    EXPECT_EQ(ctx.notes.size(), c.note ? 1u : 0u) << c.what;
    if (c.note) {
      EXPECT_EQ(ctx.notes[0].code, job::NoteCode::usd_shear);
      EXPECT_EQ(ctx.notes[0].subject, "/World/x");
      EXPECT_EQ(ctx.notes[0].detail, "a sheared or projective transform was reduced to TRS");
    }
    // A mirroring matrix has a negative determinant, which no rotation can carry. The sign is
    // expected on the x scale, leaving a unit quaternion and no note.
    if (std::string_view(c.what) == "mirrored") {
      EXPECT_EQ(trs.scale, (Vec3d{-1, 1, 1}));
      EXPECT_EQ(trs.translation, (Vec3d{4, 5, 6}));
      const auto [x, y, z, w] = trs.rotation;
      EXPECT_NEAR(x * x + y * y + z * z + w * w, 1, 1e-12);
    }
  }
}

// The identity decomposes to the default TRS bit for bit (+0, not -0),
// which is what its reduction gives, with nothing to note.
TEST(UsdXformOps, TheIdentityReducesToTheDefaultTrsBitForBit) {
  // Compares bit patterns because -0.0 == 0.0 holds for doubles, so a plain comparison would let a
  // negative zero through.
  const auto bits = [](const NodeTransform& t) {
    std::vector<std::uint64_t> out;
    for (const double v : t.rotation) out.push_back(std::bit_cast<std::uint64_t>(v));
    for (const double v : t.translation) out.push_back(std::bit_cast<std::uint64_t>(v));
    for (const double v : t.scale) out.push_back(std::bit_cast<std::uint64_t>(v));
    return out;
  };
  EXPECT_EQ(bits(decompose_affine(kIdentity4)), bits(NodeTransform{}));
  job::ConversionContext ctx;
  EXPECT_EQ(bits(reduce_to_trs(kIdentity4, ctx, "/World/x")), bits(NodeTransform{}));
  EXPECT_TRUE(ctx.notes.empty());
}

TEST(UsdXformOps, ResettingTheStackKeepsTheOwnMatrixAsWorld) {
  const Mat4d own = matrix_of({op("xformOp:translate", Vec3d{0, 3, 0}), op("xformOp:rotateZ", 90.0)});
  const Mat4d parent =
      matrix_of({op("xformOp:translate", Vec3d{5, 0, 0}), op("xformOp:scale", Vec3d{2, 2, 2})});
  // The local matrix is expected to be own times the inverse of the parent, so that multiplying by
  // the parent again gives own. For example, own takes (1, 2, 3) to (-2, 4, 3), and the product
  // must do the same despite the parent's scale and offset.
  const ResetTransform r = reset_transform_stack(own, parent);
  ASSERT_TRUE(r.parent_inverse);
  const Mat4d world = multiply(r.local, parent);
  for (const Vec3d& p : {Vec3d{0, 0, 0}, Vec3d{1, 2, 3}})
    expect_near(transform_point(world, p), transform_point(own, p));

  // A zero y scale flattens the parent, so it has no inverse. The prim then keeps its own matrix
  // as the local one, and the empty parent_inverse tells the caller so.
  const Mat4d flat = matrix_of({op("xformOp:scale", Vec3d{1, 0, 1})});
  const ResetTransform kept = reset_transform_stack(own, flat);
  EXPECT_FALSE(kept.parent_inverse);
  EXPECT_EQ(kept.local, own);
}

TEST(UsdXformOps, NonFiniteProductBecomesTheIdentity) {
  EXPECT_EQ(matrix_of({op("xformOp:translate", Vec3d{INFINITY, 0, 0})}), kIdentity4);
  // Finite, but its scale cannot be measured: no infinite scale reaches the node.
  job::ConversionContext ctx;
  // 1e200 is a finite double, but its square would be 1e400, beyond the largest double of about
  // 1.8e308. The reduction must then give the default transform with one note.
  const Mat4d huge = matrix_of({op("xformOp:scale", Vec3d{1e200, 1, 1})});
  EXPECT_EQ(reduce_to_trs(huge, ctx, "/huge"), NodeTransform{});
  EXPECT_EQ(ctx.notes.size(), 1u);
}

// A product with the identity is the full product: -0 becomes +0 and
// 0 * infinity NaN, on either side.
TEST(UsdXformOps, ProductsWithTheIdentityKeepTheirZerosAndNaNs) {
  const Mat4d negative_zero = matrix_of({op("xformOp:translate", Vec3d{-0.0, 2, 0})});
  // Index 12 is the x translation. The sign bit is tested because an equality check against 0
  // would also accept -0.
  EXPECT_FALSE(std::signbit(negative_zero[12]));
  EXPECT_EQ(negative_zero[13], 2);
  Mat4d own = kIdentity4;
  own[12] = -0.0;
  own[13] = 2;
  for (const Mat4d& world : {multiply(own, kIdentity4), multiply(kIdentity4, own)}) {
    EXPECT_FALSE(std::signbit(world[12]));
    EXPECT_EQ(world[13], 2);
  }
  // Zeros of either sign off the diagonal still make the identity.
  Mat4d signed_identity = kIdentity4;
  signed_identity[4] = -0.0;
  // Entry 12 sums three zero products and 1 * -0.0. Adding +0 and -0 gives +0, so a shortcut that
  // merely copied the other operand would keep the minus sign and fail here.
  EXPECT_FALSE(std::signbit(multiply(signed_identity, own)[12]));
  own[12] = 3;
  EXPECT_EQ(multiply(signed_identity, own), own);
  // With own[13] odd, entry 12 of own * identity contains odd * 0, and entry 1 of identity * own
  // contains 0 * odd. Both are NaN, so an identity shortcut may not skip these terms.
  for (const double odd : {INFINITY, NAN}) {
    own[13] = odd;
    EXPECT_TRUE(std::isnan(multiply(own, kIdentity4)[12]));
    EXPECT_TRUE(std::isnan(multiply(kIdentity4, own)[1]));
  }
}

// The node list makes room for what is asked, no more than the prim cap
// leaves prims for, and grows by half at least once it must move.
TEST(UsdNodeRoom, AskedRoomWithinThePrimCapGrowingByHalfAtLeast) {
  // room_at_least bounds the free capacity from below and capacity_at_most bounds the total from
  // above. With 90 prims against a cap of 100 only 10 more can come, hence 10 and 12. With 120
  // prims the remainder must count as zero and not wrap around as an unsigned difference. One more
  // node on 40 grows the list to 60.
  struct Case {
    const char* label;
    std::uint64_t nodes, prim_count, prim_cap, more;
    std::uint64_t room_at_least, capacity_at_most;
  };
  const Case cases[] = {
      {"asked", 2, 0, ~std::uint64_t{0}, 1000, 1000, 1002},
      {"capped", 2, 90, 100, 1000, 10, 12},
      {"past the cap", 2, 120, 100, 1000, 0, 2},
      {"small ask grows by half", 40, 0, ~std::uint64_t{0}, 1, 20, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    job::ConversionContext context;
    UsdImportState state(context);
    state.scene.nodes.resize(c.nodes);
    // Asks for the spare capacity to be dropped, so that the capacity measured afterwards comes
    // from reserve_nodes.
    state.scene.nodes.shrink_to_fit();
    state.prim_count = c.prim_count;
    state.prim_cap = c.prim_cap;
    reserve_nodes(state, c.more);
    const std::vector<Node>& nodes = state.scene.nodes;
    EXPECT_EQ(nodes.size(), c.nodes);
    EXPECT_GE(nodes.capacity() - nodes.size(), c.room_at_least);
    EXPECT_LE(nodes.capacity(), c.capacity_at_most);
  }
  // Room already there moves nothing.
  job::ConversionContext context;
  UsdImportState state(context);
  state.scene.nodes.reserve(64);
  // The data pointer changes when the vector reallocates, so an equal pointer shows that the
  // existing room for 64 nodes was used.
  const Node* before = state.scene.nodes.data();
  reserve_nodes(state, 64);
  EXPECT_EQ(state.scene.nodes.data(), before);
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in
