// Transform operations: kinds from attribute names, operation matrices and
// the walk over an xformOpOrder list.
#include "rovuvirod/usd_schemas/geom/xform_op.h"
#include "rovuvirod/common/expected.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>

namespace rovuvirod::usd_schemas::geom {
namespace {

namespace gf = ::rovuvirod::usd::gf;
namespace vt = ::rovuvirod::usd::vt;
namespace tf = ::rovuvirod::usd::tf;
namespace sdf = ::rovuvirod::usd::sdf;
using VT = vt::ValueType;
using K = XformOpType;

// The tolerance is absolute and needed because the trigonometry is inexact: cos of 90 degrees
// computes to about 6e-17, not 0. The default suits double inputs; the single-precision quaternion
// case passes 1e-6 instead.
void expect_near(const gf::Matrix4d& a, const gf::Matrix4d& b, double eps = 1e-12) {
  for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(a.m[i], b.m[i], eps) << "entry " << i;
}

// Entries go row by row, and vectors multiply from the left, so a translation sits in the last
// row, at indices 12 to 14.
gf::Matrix4d rows(std::array<double, 16> m) {
  gf::Matrix4d r;
  r.m = m;
  return r;
}

// The closed forms of the axis rotations (row vectors).
gf::Matrix4d closed_rotation(size_t axis, double degrees) {
  // For axis 2 and 90 degrees, c is about 0 and s is 1, so the first row becomes (0, 1, 0, 0): x
  // turns towards y. A negative angle flips only the sine entries.
  const double a = degrees * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
  switch (axis) {
    case 0:
      return rows({1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, 0, 1});
    case 1:
      return rows({c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1});
    // Axis 2 lands here, and so would any larger index; the callers pass 0 to 2.
    default:
      return rows({c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  }
}

vt::Value vec3(double x, double y, double z) {
  return vt::Value::make<VT::Vec3d>(gf::Vec3d{{x, y, z}});
}

// The kind is the second colon-separated part, matched whole and case-sensitively. The first part
// is not checked, so "foo:scale" is still a scale, and further suffixes are ignored. "translateW"
// and "Translate" match nothing and give None.
TEST(XformOps, KindsFromAttributeNames) {
  const std::pair<const char*, K> cases[] = {
      {"xformOp:translate", K::Translate},
      {"xformOp:rotateXYZ:pivot", K::RotateXYZ},
      {"xformOp:transform", K::Transform},
      {"xformOp:orient", K::Orient},
      {"xformOp:scaleZ", K::ScaleZ},
      {"foo:scale", K::Scale},
      {"xformOp:translateW", K::None},
      {"xformOp", K::None},
      {"xformOp:", K::None},
      {"xformOp:rotateZYX:a:b", K::RotateZYX},
      {"xformOp:Translate", K::None},
  };
  for (const auto& [attribute, kind] : cases) EXPECT_EQ(from_op_name(attribute), kind) << attribute;
  EXPECT_EQ(name(K::RotateZXY), "rotateZXY");
  EXPECT_EQ(name(K::None), "");
}

// Exact comparison works here since the numbers, including the reciprocals 1/2, 1/4 and 1/8, have
// exact binary forms. A value whose type does not suit the kind gives the identity, not a failure.
TEST(XformOps, TranslateAndScale) {
  const auto id = gf::Matrix4d::identity();
  EXPECT_EQ(*op_matrix(K::Translate, vec3(1, 2, 3), false),
            rows({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}));
  EXPECT_EQ(*op_matrix(K::Translate, vt::Value::make<VT::Vec3f>(gf::Vec3f{{1, 2, 3}}), true),
            rows({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -1, -2, -3, 1}));
  EXPECT_EQ(*op_matrix(K::Translate, vt::Value::make<VT::Float>(2.0f), false), id);  // wrong shape
  // A bool counts as a number for the single-axis kinds: true moves x by 1.
  EXPECT_EQ(*op_matrix(K::TranslateX, vt::Value::make<VT::Bool>(true), false),
            rows({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1}));
  EXPECT_EQ(*op_matrix(K::TranslateZ, vt::Value::make<VT::Int>(4), true),
            rows({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -4, 1}));
  EXPECT_EQ(*op_matrix(K::Scale, vt::Value::make<VT::Vec3i>(gf::Vec3i{{2, 4, 8}}), true),
            rows({0.5, 0, 0, 0, 0, 0.25, 0, 0, 0, 0, 0.125, 0, 0, 0, 0, 1}));
  // Inverting a scale takes reciprocals without a zero check, so 1/0 becomes infinity and a matrix
  // still comes back. A singular transform, by contrast, gives no result when inverted.
  const auto infinite = *op_matrix(K::Scale, vec3(0, 1, 1), true);
  EXPECT_TRUE(std::isinf(infinite.at(0, 0)));
  EXPECT_EQ(*op_matrix(K::ScaleY, vt::Value::make<VT::Double>(3), false),
            rows({1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
  // Text is not parsed as a number, even when it looks like one.
  EXPECT_EQ(*op_matrix(K::ScaleY, vt::Value::make<VT::String>("3"), false), id);
}

TEST(XformOps, Rotations) {
  for (size_t axis = 0; axis < 3; ++axis) {
    expect_near(axis_rotation(axis, 30), closed_rotation(axis, 30));
    // The kind is computed by adding the axis to RotateX, so RotateX, RotateY and RotateZ must
    // stay consecutive and in this order in the enum.
    expect_near(*op_matrix(static_cast<K>(static_cast<int>(K::RotateX) + axis),
                           vt::Value::make<VT::Float>(30), false),
                closed_rotation(axis, 30));
  }
  // An inverted rotateZ of 90 is the rotation by -90.
  expect_near(*op_matrix(K::RotateZ, vt::Value::make<VT::Double>(90), true), closed_rotation(2, -90));
  // The first axis of the name applies first: rotateXYZ is Rx·Ry·Rz.
  const auto xyz = *op_matrix(K::RotateXYZ, vec3(10, 20, 30), false);
  expect_near(xyz, gf::mul(gf::mul(closed_rotation(0, 10), closed_rotation(1, 20)), closed_rotation(2, 30)));
  // The components belong to axes, not to positions in the name: rotateZXY with (10, 20, 30) turns
  // 30 about z, then 10 about x, then 20 about y.
  const auto zxy = *op_matrix(K::RotateZXY, vec3(10, 20, 30), false);
  expect_near(zxy, gf::mul(gf::mul(closed_rotation(2, 30), closed_rotation(0, 10)), closed_rotation(1, 20)));
  // Each product with its inverse is the identity.
  for (K kind : {K::RotateXYZ, K::RotateZYX, K::RotateYZX}) {
    // With three nonzero angles, negating them is not enough: the inverse of Rx·Ry·Rz is
    // Rz⁻¹·Ry⁻¹·Rx⁻¹, so the order has to reverse too.
    const auto v = vec3(90, 25, -40);
    expect_near(gf::mul(*op_matrix(kind, v, false), *op_matrix(kind, v, true)), gf::Matrix4d::identity());
  }
  // With one nonzero angle the other two factors are identities, so this pair depends on the sign
  // of the angle and not on the order.
  expect_near(gf::mul(*op_matrix(K::RotateXYZ, vec3(90, 0, 0), false),
                      *op_matrix(K::RotateXYZ, vec3(90, 0, 0), true)),
              gf::Matrix4d::identity());
  expect_near(gf::mul(*op_matrix(K::RotateZYX, vec3(0, 0, 90), false),
                      *op_matrix(K::RotateZYX, vec3(0, 0, 90), true)),
              gf::Matrix4d::identity());
}

TEST(XformOps, Orientations) {
  // The real part comes first, then x, y and z.
  const auto quat = [](double w, double x, double y, double z) {
    return vt::Value::make<VT::Quatd>(gf::Quatd{{w, x, y, z}});
  };
  expect_near(*op_matrix(K::Orient, quat(0, 0, 0, 0), false), gf::Matrix4d::identity());
  // Not of unit length: the angle comes from the stored real part, 2·acos(0.5).
  expect_near(*op_matrix(K::Orient, quat(0.5, 0.5, 0, 0), false), closed_rotation(0, 120));
  // Inversion turns the same axis by the opposite angle.
  expect_near(*op_matrix(K::Orient, quat(0.5, 0.5, 0, 0), true), closed_rotation(0, -120));
  // A real part of 2 lies outside the domain of acos, which would give NaN. Clamped to 1, it gives
  // 2·acos(1) = 0, and the z axis no longer matters.
  expect_near(*op_matrix(K::Orient, quat(2, 0, 0, 1), false),
              gf::Matrix4d::identity());  // clamped to angle 0
  // This is both cos 45° and sin 45°, so a quaternion with it as real part turns by 2·45 = 90
  // degrees.
  const double h = std::sqrt(0.5);
  expect_near(*op_matrix(K::Orient, vt::Value::make<VT::Quatf>(gf::Quatf{{float(h), 0, 0, float(h)}}), false),
              closed_rotation(2, 90), 1e-6);
  // A four-component vector is read like a quaternion, real part first, so the second h selects
  // the y axis.
  expect_near(*op_matrix(K::Orient, vt::Value::make<VT::Vec4d>(gf::Vec4d{{h, 0, h, 0}}), false),
              closed_rotation(1, 90));
  // Three components make no quaternion, so the identity comes back.
  EXPECT_EQ(*op_matrix(K::Orient, vec3(1, 0, 0), false), gf::Matrix4d::identity());
}

TEST(XformOps, TransformsAndTheirInverses) {
  // A scale followed by a move. Its inverse has the diagonal 0.5, 0.25, 0.125 and the last row
  // (-0.5, -0.5, -0.375, 1).
  const auto m = rows({2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 8, 0, 1, 2, 3, 1});
  const auto value = vt::Value::make<VT::Matrix4d>(m);
  EXPECT_EQ(*op_matrix(K::Transform, value, false), m);
  expect_near(gf::mul(m, *op_matrix(K::Transform, value, true)), gf::Matrix4d::identity());
  const auto zero = vt::Value::make<VT::Matrix4d>(gf::Matrix4d{});
  // Only the inverted read needs an inverse to exist; the forward read below returns the same
  // matrix unchanged.
  EXPECT_FALSE(op_matrix(K::Transform, zero, true));
  EXPECT_EQ(*op_matrix(K::Transform, zero, false), gf::Matrix4d{});
  // The type mismatch decides before any inversion, so this is the identity and not a missing
  // result.
  EXPECT_EQ(*op_matrix(K::Transform, vec3(1, 2, 3), true), gf::Matrix4d::identity());
}

TEST(XformOps, OrderWalk) {
  const sdf::Path prim = sdf::Path::from_text_unchecked("/World/Thing");
  // Stands in for a stage. "xformOp:missing" is left out on purpose, while "xformOp:translateW"
  // exists although its name gives no kind.
  const std::set<std::string> defined = {"/World/Thing.xformOp:translate", "/World/Thing.xformOp:scale",
                                         "/World/Thing.xformOp:rotateZ", "/World/Thing.xformOp:translateW"};
  std::vector<std::string> asked;
  // The walk learns which attributes exist only through this callback, so it needs no stage here.
  // Each path asked about is recorded for the check after the loop.
  const IsAttribute is_attribute = [&](const sdf::Path& path) -> common::Expected<bool, usd::usd::Error> {
    asked.emplace_back(path.str());
    return defined.contains(std::string(path.str()));
  };
  auto order = [](std::initializer_list<const char*> names) {
    std::vector<tf::Token> out;
    for (const char* n : names) out.push_back(tf::Token::from_str(n));
    return out;
  };
  // A reset marker drops the operations collected before it. In the second case translate goes at
  // the first marker and scale at the second, leaving rotateZ. The "!invert!" prefix is taken off
  // before the lookup and sets the flag. Undefined names are skipped, but a defined one of unknown
  // kind stays as None. The misspelt marker at the end neither resets nor adds an operation.
  struct Case {
    std::vector<tf::Token> order;
    std::vector<std::tuple<std::string, K, bool>> ops;
    bool resets;
  } cases[] = {
      {order({"xformOp:translate", "!resetXformStack!", "xformOp:scale"}),
       {{"/World/Thing.xformOp:scale", K::Scale, false}},
       true},
      {order({"xformOp:translate", "!resetXformStack!", "xformOp:scale", "!resetXformStack!",
              "xformOp:rotateZ"}),
       {{"/World/Thing.xformOp:rotateZ", K::RotateZ, false}},
       true},
      {order({"!invert!xformOp:rotateZ", "xformOp:missing", "bad name", "xformOp:translateW",
              "xformOp:translate"}),
       {{"/World/Thing.xformOp:rotateZ", K::RotateZ, true},
        {"/World/Thing.xformOp:translateW", K::None, false},
        {"/World/Thing.xformOp:translate", K::Translate, false}},
       false},
      {order({"!resetXformStac!"}), {}, false},
  };
  for (const auto& c : cases) {
    auto ops = ops_from_order(prim, c.order, is_attribute);
    ASSERT_TRUE(ops);
    EXPECT_EQ(ops->resets_xform_stack, c.resets);
    // Flattened to tuples so that one comparison covers path, kind, flag and the order of the
    // operations.
    std::vector<std::tuple<std::string, K, bool>> got;
    for (const auto& op : ops->ops) got.emplace_back(op.attribute.str(), op.kind, op.invert);
    EXPECT_EQ(got, c.ops);
  }
  // A name that forms no property path is asked about as the empty path.
  EXPECT_NE(std::find(asked.begin(), asked.end(), ""), asked.end());

  // An error from the callback must end the walk and reach the caller, not pass for an attribute
  // that does not exist.
  const IsAttribute failing = [](const sdf::Path&) -> common::Expected<bool, usd::usd::Error> {
    return std::unexpected(usd::usd::Error(usd::usd::Error::Message{"stage is busy"}));
  };
  auto failed = ops_from_order(prim, order({"xformOp:translate"}), failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), usd::usd::Error(usd::usd::Error::Message{"stage is busy"}).display());
}

}  // namespace
}  // namespace rovuvirod::usd_schemas::geom
