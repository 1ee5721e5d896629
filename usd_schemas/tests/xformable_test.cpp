// Schema reads on composed prims: the is-a test, property handles, reads
// with value checks, and the ordered transform operations of Xformable
// prims read through their queries.
#include <gtest/gtest.h>

#include <cmath>

#include "../../usd/tests/stage_fixture.h"
#include "rovuvirod/usd_schemas/geom/read.h"
#include "rovuvirod/usd_schemas/geom/xformable.h"
#include "rovuvirod/usd_schemas/registration.h"

namespace rovuvirod::usd_schemas::geom {
namespace {

namespace gf = ::rovuvirod::usd::gf;
namespace vt = ::rovuvirod::usd::vt;
namespace uu = ::rovuvirod::usd::usd;
using usd::test_stage::P;
using usd::test_stage::StageFiles;
using VT = vt::ValueType;
using K = XformOpType;

// The registry has to be in place before the stage is opened, since the ancestry tests and the
// Xformable checks below depend on the schemas it holds.
uu::Stage open(StageFiles& f) {
  f.registry = lib::generated_registry();
  return f.open_stage("/s/root.usda");
}

// A type counts as itself and as each of its ancestors, so a Mesh is a Gprim, an Xformable and an
// Imageable, but not an Xform, which is no ancestor of it. An untyped prim, a prim of unknown
// type, an unknown schema name and a path without a prim answer false, not an error.
TEST(SchemaReads, IsAFollowsTheRegistryAncestry) {
  StageFiles f;
  f.write("/s/root.usda", R"(def Mesh "M" {}
def "Untyped" {}
def Bogus "Unknown" {}
)");
  uu::Stage stage = open(f);
  struct Case {
    const char* prim;
    const char* schema;
    bool want;
  } cases[] = {
      {"/M", "Mesh", true},
      {"/M", "Gprim", true},
      {"/M", "Xformable", true},
      {"/M", "Imageable", true},
      {"/M", "Xform", false},
      {"/M", "NoSuchSchema", false},
      {"/Untyped", "Xformable", false},
      {"/Unknown", "Xformable", false},
      {"/Missing", "Mesh", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_a(uu::Prim{stage, P(c.prim)}, c.schema).value(), c.want) << c.prim << " " << c.schema;
}

// The root layer is stronger than its sublayer, but it authors xformOpOrder as string[] where the
// sublayer has token[]. Which of the two a read returns depends on whether a value check is
// passed.
TEST(SchemaReads, ValueChecksRefusedNamesAndDefaultTimeReads) {
  StageFiles f;
  f.write("/s/root.usda", R"((
  subLayers = [@weak.usda@]
)
def Xform "X" {
  uniform string[] xformOpOrder = ["xformOp:scale"]
  double anim.timeSamples = { 0: 1 }
}
)");
  f.write("/s/weak.usda", R"(over "X" {
  uniform token[] xformOpOrder = ["xformOp:translate"]
}
)");
  uu::Stage stage = open(f);
  const uu::Prim x{stage, P("/X")};
  // With the check, the stronger string[] opinion is passed over and the search goes on to the
  // weaker token[] one.
  auto order = read_value_or_fallback(attribute(x, "xformOpOrder"), std::nullopt, token_array);
  // Two levels are tested: the outer one says the read did not fail, the inner one that it found a
  // value.
  ASSERT_TRUE(order && *order);
  ASSERT_TRUE((*order)->is<VT::TokenVec>());
  EXPECT_EQ((*order)->get<VT::TokenVec>()->at(0).str(), "xformOp:translate");
  // Without a check the strongest opinion wins, whatever its type.
  auto unchecked = read_value_or_fallback(attribute(x, "xformOpOrder"), std::nullopt);
  ASSERT_TRUE(unchecked && *unchecked);
  EXPECT_TRUE((*unchecked)->is<VT::StringVec>());

  // A name that is no property name stands as the empty path and reads as nothing.
  EXPECT_TRUE(property_path(x.path, "has space").is_empty());
  // The refused name is a successful read without a value, so callers must test both levels before
  // using the result.
  auto refused = read_value_or_fallback(attribute(x, "has space"), 0.0);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);

  // No time means the default value. Time samples do not stand in for it, so an attribute with
  // samples alone counts as not authored here.
  auto anim = read_attribute_value(attribute(x, "anim"), std::nullopt);
  ASSERT_TRUE(anim);
  EXPECT_TRUE(std::holds_alternative<uu::ResolvedValue::NotAuthored>(anim->v));
}

// The matrix of an operation at a time, through its query and the fallback.
std::optional<gf::Matrix4d> matrix_at(XformOp& op, double time) {
  auto read = op.query.get(time);
  EXPECT_TRUE(read) << read.error().display();
  if (!read) return std::nullopt;
  auto value = uu::value_or_fallback(op.query.attribute(), std::move(*read));
  EXPECT_TRUE(value && *value);
  if (!value || !*value) return std::nullopt;
  // An empty result can also come from here, when an inverted transform is singular. Unlike the
  // failed reads above, that records no test failure, which lets the Singular case expect it.
  return op_matrix(op.kind, **value, op.invert);
}

// Looser than the comparison for single operations, since a product of eight matrices gathers
// rounding errors.
void expect_near(const gf::Matrix4d& a, const gf::Matrix4d& b) {
  for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(a.m[i], b.m[i], 1e-9) << "entry " << i;
}

// The root layer holds the type and the order, and the sublayer holds the operation attributes, so
// each entry is found only through composition. The sublayer's offset of 10 affects its time
// samples, not its plain defaults.
TEST(OrderedOps, EveryKindFromAComposedPrim) {
  StageFiles f;
  f.write("/s/root.usda", R"((
  subLayers = [@ops.usda@ (offset = 10)]
)
def Xform "X" {
  uniform token[] xformOpOrder = ["xformOp:translate", "xformOp:translateX", "xformOp:translateY",
    "xformOp:translateZ", "xformOp:scale", "xformOp:scaleX", "xformOp:scaleY", "xformOp:scaleZ",
    "xformOp:rotateX", "xformOp:rotateY", "xformOp:rotateZ", "xformOp:rotateXYZ", "xformOp:rotateXZY",
    "xformOp:rotateYXZ", "xformOp:rotateYZX", "xformOp:rotateZXY", "xformOp:rotateZYX", "xformOp:orient",
    "xformOp:transform", "xformOp:translate:unknownSuffix", "xformOp:notAKind", "xformOp:missing"]
}
)");
  f.write("/s/ops.usda", R"(over "X" {
  double3 xformOp:translate.timeSamples = { 0: (0, 0, 0), 10: (10, 20, 30) }
  double xformOp:translateX = 1
  float xformOp:translateY = 2
  double xformOp:translateZ = 3
  float3 xformOp:scale = (2, 2, 2)
  double xformOp:scaleX = 2
  double xformOp:scaleY = 3
  double xformOp:scaleZ = 4
  double xformOp:rotateX = 90
  double xformOp:rotateY = 90
  double xformOp:rotateZ = 90
  double3 xformOp:rotateXYZ = (90, 0, 0)
  double3 xformOp:rotateXZY = (0, 0, 90)
  double3 xformOp:rotateYXZ = (0, 90, 0)
  double3 xformOp:rotateYZX = (0, 90, 0)
  double3 xformOp:rotateZXY = (0, 0, 90)
  double3 xformOp:rotateZYX = (0, 0, 90)
  quatf xformOp:orient = (0.5, 0.5, 0, 0)
  matrix4d xformOp:transform = ( (1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (5, 6, 7, 1) )
  double3 xformOp:translate:unknownSuffix = (1, 1, 1)
  double xformOp:notAKind = 1
}
)");
  uu::Stage stage = open(f);
  auto ops = ordered_ops(uu::Prim{stage, P("/X")});
  ASSERT_TRUE(ops) << ops.error().display();
  EXPECT_FALSE(ops->resets_xform_stack);
  // Follows the authored order, one kind for each entry that exists: 22 names give 21 operations.
  // The suffix in "translate:unknownSuffix" does not change its kind, and "notAKind" is kept as
  // None because its attribute is authored.
  const std::vector<K> kinds = {K::Translate, K::TranslateX, K::TranslateY, K::TranslateZ, K::Scale,
                                K::ScaleX,    K::ScaleY,     K::ScaleZ,     K::RotateX,    K::RotateY,
                                K::RotateZ,   K::RotateXYZ,  K::RotateXZY,  K::RotateYXZ,  K::RotateYZX,
                                K::RotateZXY, K::RotateZYX,  K::Orient,     K::Transform,  K::Translate,
                                K::None};  // the unauthored "missing" entry is skipped
  // Stops the test on a mismatch, so that the loop and the fixed indices below cannot run past the
  // end. Those indices follow the authored order and must change along with it.
  ASSERT_EQ(ops->ops.size(), kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(ops->ops[i].kind, kinds[i]) << i;
    EXPECT_FALSE(ops->ops[i].invert);
  }
  // The path names the attribute on the composed prim, although its value is authored in the
  // sublayer.
  EXPECT_EQ(ops->ops[0].query.path(), P("/X.xformOp:translate"));

  // The animated translate is read through the sublayer's offset: stage 15 is layer 5.
  auto translate = matrix_at(ops->ops[0], 15);
  ASSERT_TRUE(translate);
  // Layer time 5 is halfway between the samples at 0 and 10, so linear interpolation gives half of
  // (10, 20, 30).
  EXPECT_EQ(translate->at(3, 0), 5);
  EXPECT_EQ(translate->at(3, 1), 10);
  EXPECT_EQ(translate->at(3, 2), 15);
  EXPECT_EQ(matrix_at(ops->ops[2], 0)->at(3, 1), 2);  // a float scalar widens
  // Index 7 is scaleZ, which shows on the diagonal; a translation would show in row 3.
  EXPECT_EQ(matrix_at(ops->ops[7], 0)->at(2, 2), 4);
  // orient (0.5, 0.5, 0, 0) is not normalised: 120 degrees about x.
  expect_near(*matrix_at(ops->ops[17], 0), axis_rotation(0, 120));
  EXPECT_EQ(matrix_at(ops->ops[18], 0)->at(3, 2), 7);
  // rotateZYX (0, 0, 90) is the plain rotation about z.
  expect_near(*matrix_at(ops->ops[16], 0), axis_rotation(2, 90));
}

// The list runs through four operations and then undoes them in reverse. The transform meets its
// inverse in the middle, then scale, rotateXYZ and translate cancel in turn, so the whole product
// is the identity.
TEST(OrderedOps, InverseOpsUndoTheirOperation) {
  StageFiles f;
  f.write("/s/root.usda", R"(def Xform "X" {
  uniform token[] xformOpOrder = ["xformOp:translate", "xformOp:rotateXYZ", "xformOp:scale",
    "xformOp:transform", "!invert!xformOp:transform", "!invert!xformOp:scale", "!invert!xformOp:rotateXYZ",
    "!invert!xformOp:translate"]
  double3 xformOp:translate = (1, 2, 3)
  double3 xformOp:rotateXYZ = (30, 45, 60)
  double3 xformOp:scale = (2, 4, 8)
  matrix4d xformOp:transform = ( (0, 1, 0, 0), (-1, 0, 0, 0), (0, 0, 1, 0), (5, 6, 7, 1) )
}
def Xform "Z" {
  uniform token[] xformOpOrder = ["!invert!xformOp:rotateZ"]
  double xformOp:rotateZ = 90
}
def Xform "Singular" {
  uniform token[] xformOpOrder = ["!invert!xformOp:transform"]
  matrix4d xformOp:transform = ( (0, 0, 0, 0), (0, 0, 0, 0), (0, 0, 0, 0), (0, 0, 0, 0) )
}
)");
  uu::Stage stage = open(f);
  // Each attribute is listed twice, plain and inverted, and each entry yields its own operation;
  // repeats are not merged.
  auto ops = ordered_ops(uu::Prim{stage, P("/X")});
  ASSERT_TRUE(ops) << ops.error().display();
  ASSERT_EQ(ops->ops.size(), 8u);
  gf::Matrix4d product = gf::Matrix4d::identity();
  for (size_t i = 0; i < ops->ops.size(); ++i) {
    // The first four entries are plain, the last four carry the "!invert!" prefix.
    EXPECT_EQ(ops->ops[i].invert, i >= 4) << i;
    auto m = matrix_at(ops->ops[i], 0);
    ASSERT_TRUE(m) << i;
    product = gf::mul(product, *m);
  }
  expect_near(product, gf::Matrix4d::identity());

  // The query still reads the stored 90; the flag turns it into -90 only when the matrix is built.
  // Ignoring the flag would give the opposite rotation.
  auto z = ordered_ops(uu::Prim{stage, P("/Z")});
  ASSERT_TRUE(z && z->ops.size() == 1);
  EXPECT_EQ(z->ops[0].kind, K::RotateZ);
  EXPECT_TRUE(z->ops[0].invert);
  expect_near(*matrix_at(z->ops[0], 0), axis_rotation(2, -90));

  // Listing the operations succeeds, because no matrix is computed at that point. The missing
  // inverse shows only once the matrix is asked for.
  auto singular = ordered_ops(uu::Prim{stage, P("/Singular")});
  ASSERT_TRUE(singular && singular->ops.size() == 1);
  EXPECT_FALSE(matrix_at(singular->ops[0], 0));
}

// Covers what resets leave behind and the prims that yield no operations. An absent or unusable
// order is an empty list and not an error, so callers need no special case for such prims.
TEST(OrderedOps, ResetMarkersAndPrimsWithoutAnOrder) {
  StageFiles f;
  f.write("/s/root.usda", R"(def Xform "Reset" {
  uniform token[] xformOpOrder = ["xformOp:translate", "!resetXformStack!", "xformOp:scale"]
  double3 xformOp:translate = (1, 2, 3)
  double3 xformOp:scale = (2, 2, 2)
}
def Xform "Twice" {
  uniform token[] xformOpOrder = ["xformOp:translate", "!resetXformStack!", "xformOp:scale",
    "!resetXformStack!", "xformOp:translate"]
  double3 xformOp:translate = (1, 2, 3)
  double3 xformOp:scale = (2, 2, 2)
}
def "Untyped" {
  uniform token[] xformOpOrder = ["xformOp:translate"]
  double3 xformOp:translate = (1, 2, 3)
}
def Xform "NoOrder" { double3 xformOp:translate = (1, 2, 3) }
def Xform "Strings" {
  uniform string[] xformOpOrder = ["xformOp:translate"]
  double3 xformOp:translate = (1, 2, 3)
}
def Scope "NotXformable" {
  uniform token[] xformOpOrder = ["xformOp:translate"]
  double3 xformOp:translate = (1, 2, 3)
}
)");
  uu::Stage stage = open(f);
  // In "Twice" the one translate left is the entry after the second marker; the first was dropped.
  // "NoOrder" shows that an authored operation counts only when listed. "Strings" has its list in
  // the wrong type, with no weaker opinion to use instead. "Untyped" and "NotXformable" have a
  // valid list, but their types are not Xformable.
  struct Case {
    const char* prim;
    std::vector<K> kinds;
    bool resets;
  } cases[] = {
      {"/Reset", {K::Scale}, true}, {"/Twice", {K::Translate}, true}, {"/Untyped", {}, false},
      {"/NoOrder", {}, false},      {"/Strings", {}, false},          {"/NotXformable", {}, false},
      {"/Missing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prim);
    auto ops = ordered_ops(uu::Prim{stage, P(c.prim)});
    // Checked before the comparison, so that a failed read cannot pass for the empty list most
    // cases expect.
    ASSERT_TRUE(ops) << ops.error().display();
    std::vector<K> kinds;
    for (const XformOp& op : ops->ops) kinds.push_back(op.kind);
    EXPECT_EQ(kinds, c.kinds);
    // The flag is compared apart from the kinds, since a list that is merely empty must not report
    // a reset.
    EXPECT_EQ(ops->resets_xform_stack, c.resets);
  }
}

}  // namespace
}  // namespace rovuvirod::usd_schemas::geom
