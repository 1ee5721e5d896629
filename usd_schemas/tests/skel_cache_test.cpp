// Skeletons through the per-import cache: definitions, animation sources
// and mappers, the skinning queries of a SkelRoot's prims and their
// grouping by skeleton.
#include <gtest/gtest.h>

#include <limits>

#include "rovuvirod/usd_schemas/skel/cache.h"
#include "schema_stage.h"

namespace rovuvirod::usd_schemas::skel {
namespace {

namespace gf = usd::gf;
using test::P;
using test::SchemaStage;
using usd::usd::PrimFlags;
using usd::usd::PrimFlagsPredicate;
using usd::usd::Stage;

// What the import walks with: active, loaded, defined, not abstract, into instances.
PrimFlagsPredicate import_predicate() {
  // The first group holds the flags a prim must have, the second the flag it must not have. The
  // trailing true fills instance_proxies, which lets a walk go beneath an instance. The result is
  // returned by value, so a test may change its own copy, as one does further down by clearing
  // that member.
  return {PrimFlags::ACTIVE | PrimFlags::LOADED | PrimFlags::DEFINED, PrimFlags::ABSTRACT, true};
}

// The offset goes in the last row, the layout of the authored matrices, where points are row
// vectors. translation(0, 3, 0) therefore equals ((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,3,0,1)), the
// second bind transform of /Root/Skel.
gf::Matrix4d translation(double x, double y, double z) {
  gf::Matrix4d m = gf::Matrix4d::identity();
  m.at(3, 0) = x;
  m.at(3, 1) = y;
  m.at(3, 2) = z;
  return m;
}

// Only the diagonal is written here, so the comparisons with authored matrices rely on a
// default-constructed Matrix4d holding zeros elsewhere. The corner stays 1 whatever the factor,
// which keeps the matrix affine.
gf::Matrix4d scaling(double s) {
  gf::Matrix4d m;
  m.at(0, 0) = m.at(1, 1) = m.at(2, 2) = s;
  m.at(3, 3) = 1.0;
  return m;
}

// Skeletons for the definition and animation tests, a prim or a small subtree to each case.
// /Root/Anim lists the joints of /Root/Skel in another order, so that the mapping between them is
// a real permutation. The other prims each bend one thing: joint order, matrix count, an
// uninvertible matrix, an inactive prim, a value type or the target of the animation relationship.
// Tests find these prims by path, so renaming or moving one breaks the paths and relationships
// that mention it.
constexpr std::string_view kSkeletons = R"(def SkelRoot "Root" (prepend apiSchemas = ["SkelBindingAPI"]) {
  rel skel:skeleton = </Root/Skel>
  def Skeleton "Skel" (prepend apiSchemas = ["SkelBindingAPI"]) {
    uniform token[] joints = ["root", "root/hip", "root/hip/knee"]
    uniform matrix4d[] bindTransforms = [((2,0,0,0),(0,2,0,0),(0,0,2,0),(0,1,0,1)), ((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,3,0,1)), ((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,5,0,1))]
    uniform matrix4d[] restTransforms = [((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,1,0,1)), ((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,2,0,1)), ((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,2,0,1))]
    rel skel:animationSource = </Root/Anim>
  }
  def SkelAnimation "Anim" {
    uniform token[] joints = ["root/hip", "root", "root/hip/knee"]
    uniform token[] blendShapes = ["smile", "blink"]
  }
  def SkelAnimation "Partial" {
    uniform string[] joints = ["root"]
  }
  def Skeleton "Reversed" {
    uniform token[] joints = ["root/hip", "root"]
  }
  def Skeleton "Repeated" {
    uniform token[] joints = ["a", "a/b", "a"]
  }
  def Skeleton "Empty" {
  }
  def Skeleton "Singular" (prepend apiSchemas = ["SkelBindingAPI"]) {
    uniform token[] joints = ["j"]
    uniform matrix4d[] bindTransforms = [((1,0,0,0),(0,0,0,0),(0,0,1,0),(0,0,0,1))]
    uniform matrix4d[] restTransforms = [((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,0,0,1)), ((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,0,0,1))]
    rel skel:animationSource = </Root/Partial>
  }
  def Skeleton "Short" {
    uniform token[] joints = ["a", "b"]
    uniform matrix4d[] bindTransforms = [((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,0,0,1))]
  }
  def Skeleton "Off" (active = false) {
    uniform token[] joints = ["a"]
  }
  def Skeleton "BadJoints" {
    uniform int[] joints = [1, 2]
  }
  def Xform "Stops" (prepend apiSchemas = ["SkelBindingAPI"]) {
    rel skel:animationSource = </Root/Anim>
    def Xform "Here" (prepend apiSchemas = ["SkelBindingAPI"]) {
      rel skel:animationSource = []
      def Skeleton "S" {
        uniform token[] joints = ["root"]
      }
    }
  }
  def Skeleton "ToMissing" (prepend apiSchemas = ["SkelBindingAPI"]) {
    uniform token[] joints = ["root"]
    rel skel:animationSource = </Root/Nowhere>
  }
  def Skeleton "ToNonAnim" (prepend apiSchemas = ["SkelBindingAPI"]) {
    uniform token[] joints = ["root"]
    rel skel:animationSource = </Root/Skel>
  }
  def SkelAnimation "OffAnim" (active = false) {
    uniform token[] joints = ["root"]
  }
  def Skeleton "ToOffAnim" (prepend apiSchemas = ["SkelBindingAPI"]) {
    uniform token[] joints = ["root"]
    rel skel:animationSource = </Root/OffAnim>
  }
  def Skeleton "NoApi" {
    uniform token[] joints = ["root"]
    rel skel:animationSource = </Root/Anim>
  }
}
)";

// Parents come from the joint paths alone. Prefixes are cut at a slash and compared as whole
// names: in the fifth row "ab" is no child of anything and "a/b" finds no "a", so all three joints
// are roots.
TEST(SkelParents, FromJointPaths) {
  struct Case {
    std::vector<std::string> joints;
    // One entry per joint, holding the index of its parent in the same list, or -1 for a root. In
    // the second row "root/hip" stands at 0 and its parent at 1, which gives {1, -1}: this
    // function reports a child listed before its parent rather than refusing it.
    std::vector<int32_t> parents;
  } cases[] = {
      {{"root", "root/hip", "root/hip/knee"}, {-1, 0, 1}},
      {{"root/hip", "root"}, {1, -1}},
      {{"a", "a/x/b"}, {-1, 0}},         // the nearest listed prefix, skipping unlisted ones
      {{"a", "a/b", "a"}, {-1, 2, -1}},  // a repeated name resolves to its last index
      {{"ab", "a/b", "abc/d"}, {-1, -1, -1}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(compute_parent_indices(c.joints), c.parents);
}

// The mapper is built from a source order and a target order, and its index map has the length of
// the target.
TEST(SkelAnimMapper, IdentityPermutationAndGaps) {
  struct Case {
    std::vector<std::string> source, target;
    // Entry i is the source index that supplies target i, or -1 when the source lacks that name.
    // In the second row target "a" is source element 1 and target "b" is element 0, hence {1, 0,
    // 2}. In the fifth row the name occurs twice in the source and the later index, 2, is the one
    // kept.
    std::vector<int32_t> map;
    // The two flags are independent. Identity needs equal lengths as well as equal names, while
    // all_mapped only asks that the map hold no -1. A permutation or a longer source is thus fully
    // mapped without being an identity, and two empty lists are both.
    bool identity, all_mapped;
  } cases[] = {
      {{"a", "b", "c"}, {"a", "b", "c"}, {0, 1, 2}, true, true},
      {{"b", "a", "c"}, {"a", "b", "c"}, {1, 0, 2}, false, true},
      {{"a", "b"}, {"a", "b", "c"}, {0, 1, -1}, false, false},
      {{"a", "b", "c"}, {"a", "b"}, {0, 1}, false, true},  // a longer source is no identity
      {{"a", "x", "a"}, {"a"}, {2}, false, true},
      {{}, {"a"}, {-1}, false, false},
      {{}, {}, {}, true, true},
  };
  for (const Case& c : cases) {
    const AnimMapper m(c.source, c.target);
    EXPECT_EQ(m.index_map, c.map);
    EXPECT_EQ(m.source_size, c.source.size());
    EXPECT_EQ(m.is_identity, c.identity);
    EXPECT_EQ(m.all_targets_mapped, c.all_mapped);
  }
}

// Follows one well-formed skeleton through the cache: joint order, parents, the three matrix
// arrays, then the animation found through its relationship.
TEST(SkelQuery, DefinitionMatricesAndAnimation) {
  SchemaStage f;
  Stage stage = f.open(kSkeletons);
  Cache cache;
  auto q = cache.get_skel_query(Prim{stage, P("/Root/Skel")});
  ASSERT_TRUE(q) << q.error().display();
  // A result has two layers. The outer one fails on an error, the inner one is empty when the prim
  // yields no query, so both must be checked before the definition is reached.
  ASSERT_TRUE(*q);
  const SkelDefinition& def = *(*q)->definition;
  EXPECT_EQ(*def.joint_order, (StringList{"root", "root/hip", "root/hip/knee"}));
  EXPECT_EQ(def.parent_indices, (std::vector<int32_t>{-1, 0, 1}));
  ASSERT_TRUE(def.bind_transforms && def.inverse_bind_transforms && def.rest_transforms);
  // Rebuilds the first authored bind matrix: scale 2 on the diagonal with a y offset of 1 in the
  // last row. A scale other than 1 is what makes the order of the factors in the inverse below
  // matter. Swapped, they would give a y offset of -1 in place of -0.5.
  gf::Matrix4d bind0 = scaling(2);
  bind0.at(3, 1) = 1;
  EXPECT_EQ(*def.bind_transforms, (Matrices{bind0, translation(0, 3, 0), translation(0, 5, 0)}));
  // The inverse of scale 2 then +1 in y is -1 in y then scale 1/2.
  EXPECT_EQ(*def.inverse_bind_transforms, (Matrices{gf::mul(translation(0, -1, 0), scaling(0.5)),
                                                    translation(0, -3, 0), translation(0, -5, 0)}));
  // Rest transforms are returned as authored. They differ from the bind transforms, so a mix-up of
  // the two arrays would show here.
  EXPECT_EQ(*def.rest_transforms,
            (Matrices{translation(0, 1, 0), translation(0, 2, 0), translation(0, 2, 0)}));

  EXPECT_EQ((*q)->skeleton.path, P("/Root/Skel"));
  ASSERT_TRUE((*q)->animation);
  const SkeletonQuery::Animation& anim = *(*q)->animation;
  EXPECT_EQ(anim.query.prim.path, P("/Root/Anim"));
  EXPECT_EQ(anim.query.joint_order, (StringList{"root/hip", "root", "root/hip/knee"}));
  EXPECT_EQ(*anim.query.blend_shape_order, (StringList{"smile", "blink"}));
  // The map runs over skeleton joints and holds animation indices: "root" is joint 0 of the
  // skeleton but element 1 of the animation, "root/hip" the reverse, and the knee is 2 in both.
  EXPECT_EQ(anim.anim_to_skel.index_map, (std::vector<int32_t>{1, 0, 2}));
  EXPECT_FALSE(anim.anim_to_skel.is_identity);
  EXPECT_TRUE(anim.anim_to_skel.all_targets_mapped);

  // The copy shares the definition with the stored query.
  auto again = cache.get_skel_query(Prim{stage, P("/Root/Skel")});
  ASSERT_TRUE(again && *again);
  // Comparing pointers, not contents, shows that the second request did not build the definition
  // again.
  EXPECT_EQ((*again)->definition.get(), (*q)->definition.get());
}

// A matrix array that doesn't fit the joints is dropped while the query itself survives, so
// callers must test each array before they use it.
TEST(SkelQuery, MatrixEdgeCases) {
  SchemaStage f;
  Stage stage = f.open(kSkeletons);
  Cache cache;

  // This call hands back a pointer to the query, null when there is none, where get_skel_query
  // hands back a copy in an optional.
  auto singular = cache.find_or_create_skel_query(Prim{stage, P("/Root/Singular")});
  ASSERT_TRUE(singular && *singular) << (singular ? "none" : singular.error().display());
  const SkelDefinition& s = *(*singular)->definition;
  ASSERT_TRUE(s.inverse_bind_transforms);
  // The y row of the authored bind matrix is all zeros, so it has no inverse. In its place the
  // definition holds a uniform scale by the largest float, with 1 in the corner, and the array
  // stays present with one entry per joint.
  gf::Matrix4d huge = scaling(static_cast<double>(std::numeric_limits<float>::max()));
  EXPECT_EQ(s.inverse_bind_transforms->at(0), huge);
  EXPECT_FALSE(s.rest_transforms);  // two matrices for one joint
  // An animation with only some joints maps the rest to -1.
  ASSERT_TRUE((*singular)->animation);
  // The skeleton's one joint is "j" and /Root/Partial animates just "root", so nothing supplies
  // it. The animation is kept all the same. Its joints are authored as string[] instead of
  // token[], and that type is accepted too.
  EXPECT_EQ((*singular)->animation->anim_to_skel.index_map, (std::vector<int32_t>{-1}));
  EXPECT_FALSE((*singular)->animation->anim_to_skel.all_targets_mapped);
  // /Root/Partial authors no blend shapes. The order is then an empty list behind a non-null
  // pointer, so it can be dereferenced without a check.
  EXPECT_TRUE((*singular)->animation->query.blend_shape_order->empty());

  auto short_bind = cache.get_skel_query(Prim{stage, P("/Root/Short")});
  ASSERT_TRUE(short_bind && *short_bind);
  // One matrix for two joints: the array is dropped whole, not padded, and with no bind transforms
  // there are no inverses to derive from them.
  EXPECT_FALSE((*short_bind)->definition->bind_transforms);
  EXPECT_FALSE((*short_bind)->definition->inverse_bind_transforms);

  auto empty = cache.get_skel_query(Prim{stage, P("/Root/Empty")});
  ASSERT_TRUE(empty && *empty);
  // A skeleton that authors no joints is still valid. It gets a query with an empty joint order,
  // unlike the skeletons in the next test, which get none.
  EXPECT_TRUE((*empty)->definition->joint_order->empty());
  EXPECT_FALSE((*empty)->definition->bind_transforms);
}

// Separates "no query", which is a successful result holding nothing, from an error. A skeleton
// needs each parent listed before its children. /Root/Reversed has parents {1, -1}, and in
// /Root/Repeated "a/b" at index 1 resolves to the later "a" at index 2, so both fail that rule.
// /Root/Off has good joints but is inactive.
TEST(SkelQuery, NoQueryForInvalidOrInactiveSkeletons) {
  SchemaStage f;
  Stage stage = f.open(kSkeletons);
  Cache cache;
  for (const char* path : {"/Root/Reversed", "/Root/Repeated", "/Root/Off"}) {
    SCOPED_TRACE(path);
    auto q = cache.find_or_create_skel_query(Prim{stage, P(path)});
    ASSERT_TRUE(q) << q.error().display();
    EXPECT_EQ(*q, nullptr);
    // The stored answer stays none.
    auto again = cache.get_skel_query(Prim{stage, P(path)});
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  // Joints of the wrong value type are an error, not a missing query: the outer result fails. The
  // message is compared in full, so a change in its wording or in the type names breaks this test.
  auto bad = cache.get_skel_query(Prim{stage, P("/Root/BadJoints")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().usd_error()->display(), "cannot cast IntVec to std::vector<std::string>");
}

// Each skeleton here is valid and gets a query, but its animation stays empty. The search starts
// at the skeleton and moves up through its ancestors. For /Root/Stops/Here/S it meets the empty
// list on "Here" before the usable target on "Stops", so passing over empty lists would wrongly
// find /Root/Anim.
TEST(SkelQuery, AnimationSourceSearch) {
  SchemaStage f;
  Stage stage = f.open(kSkeletons);
  Cache cache;
  struct Case {
    const char* skeleton;
    const char* animation;  // null: none
  } cases[] = {
      {"/Root/Stops/Here/S", nullptr},  // an authored empty target list ends the search
      {"/Root/ToMissing", nullptr},    {"/Root/ToNonAnim", nullptr}, {"/Root/ToOffAnim", nullptr},
      {"/Root/NoApi", nullptr},  // without the binding API its own relationship does not count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skeleton);
    auto q = cache.get_skel_query(Prim{stage, P(c.skeleton)});
    ASSERT_TRUE(q) << q.error().display();
    ASSERT_TRUE(*q);
    EXPECT_FALSE((*q)->animation);
  }
  // Asked for directly, an inactive animation also gives success with no query, in line with the
  // /Root/ToOffAnim case above, which reaches it through a relationship.
  auto inactive = cache.find_or_create_anim_query(Prim{stage, P("/Root/OffAnim")});
  ASSERT_TRUE(inactive);
  EXPECT_FALSE(*inactive);
}

// One SkelRoot for the walk, the inheritance and the grouping tests. The skeleton bound on /Root
// reaches the prims below unless they author their own relationship. "Body" authors its whole
// binding itself, "Group" passes its influences and joints to its children, and "Others" binds
// meshes to other skeletons. "B_skel" and "ToB" are written ahead of "A_skel" and "ToA" so that
// sorted output can be told from authored order. "Abstract" is a class, which the import predicate
// rejects.
constexpr std::string_view kSkinning = R"(def SkelRoot "Root" (prepend apiSchemas = ["SkelBindingAPI"]) {
  rel skel:skeleton = </Root/Skel>
  uniform token[] skel:blendShapes = ["ignored"]
  def Skeleton "Skel" (prepend apiSchemas = ["SkelBindingAPI"]) {
    uniform token[] joints = ["root", "root/hip", "root/hip/knee"]
    rel skel:animationSource = </Root/Anim>
  }
  def SkelAnimation "Anim" {
    uniform token[] joints = ["root", "root/hip", "root/hip/knee"]
    uniform token[] blendShapes = ["smile", "blink"]
  }
  def Skeleton "B_skel" {
    uniform token[] joints = ["x"]
  }
  def Skeleton "A_skel" {
    uniform token[] joints = ["y"]
  }
  def Skeleton "Off" (active = false) {
    uniform token[] joints = ["y"]
  }
  def Skeleton "Bad" {
    uniform token[] joints = ["y/z", "y"]
  }
  def Mesh "Body" (prepend apiSchemas = ["SkelBindingAPI"]) {
    int[] primvars:skel:jointIndices = [0, 1, 1, 2] (interpolation = "vertex"
      elementSize = 2)
    float[] primvars:skel:jointWeights = [0.5, 0.5, 1, 0] (interpolation = "vertex"
      elementSize = 2)
    matrix4d primvars:skel:geomBindTransform = ((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,0,4,1))
    uniform token primvars:skel:skinningMethod = "dualQuaternion"
    uniform token[] skel:joints = ["root/hip/knee", "root"]
    uniform token[] skel:blendShapes = ["blink", "frown"]
    rel skel:blendShapeTargets = [</Root/Body/Blink>, </Root/Body/Frown>]
    def Mesh "Nested" (prepend apiSchemas = ["SkelBindingAPI"]) {
      rel skel:skeleton = </Root/A_skel>
    }
  }
  def Xform "Group" (prepend apiSchemas = ["SkelBindingAPI"]) {
    int[] primvars:skel:jointIndices = [0, 2] (interpolation = "constant"
      elementSize = 2)
    float[] primvars:skel:jointWeights = [0.25, 0.75] (interpolation = "constant"
      elementSize = 2)
    uniform token[] skel:joints = ["root", "root/hip", "root/hip/knee"]
    uniform token[] skel:blendShapes = ["smile"]
    def Mesh "Inherits" {
    }
    def Mesh "Mismatch" (prepend apiSchemas = ["SkelBindingAPI"]) {
      float[] primvars:skel:jointWeights = [1, 0, 0] (interpolation = "constant"
        elementSize = 3)
    }
    def Mesh "Uniform" (prepend apiSchemas = ["SkelBindingAPI"]) {
      int[] primvars:skel:jointIndices = [0] (interpolation = "uniform")
      float[] primvars:skel:jointWeights = [1] (interpolation = "uniform")
    }
    def Mesh "Unbound" (prepend apiSchemas = ["SkelBindingAPI"]) {
      rel skel:skeleton = []
    }
  }
  def "Untyped" {
    def Mesh "Hidden" {
    }
  }
  def Xform "Others" {
    def Mesh "ToB" (prepend apiSchemas = ["SkelBindingAPI"]) {
      rel skel:skeleton = </Root/B_skel>
    }
    def Mesh "ToA" (prepend apiSchemas = ["SkelBindingAPI"]) {
      rel skel:skeleton = </Root/A_skel>
    }
    def Mesh "ToOff" (prepend apiSchemas = ["SkelBindingAPI"]) {
      rel skel:skeleton = </Root/Off>
      def Mesh "Below" (prepend apiSchemas = ["SkelBindingAPI"]) {
        rel skel:skeleton = </Root/A_skel>
      }
    }
    def Mesh "ToBad" (prepend apiSchemas = ["SkelBindingAPI"]) {
      rel skel:skeleton = </Root/Bad>
      uniform token[] skel:joints = ["y"]
    }
  }
}
class SkelRoot "Abstract" {
  def Mesh "M" {
  }
}
)";

// Keeps those of the given paths for which the cache holds a skinning query, in the order given.
// The lookup goes through a const Cache and answers null for an unknown prim, so asking about a
// path doesn't add it.
std::vector<std::string> paths_of(const Cache& cache, const Stage& stage,
                                  std::initializer_list<const char*> paths) {
  std::vector<std::string> held;
  for (const char* p : paths)
    if (cache.skinning_query(Prim{stage, P(p)}) != nullptr) held.emplace_back(p);
  return held;
}

// Populate fills the cache in one walk, and the queries are then read back by prim. The checks go
// from a mesh that authors everything to meshes that inherit, conflict with or cut off what lies
// above them.
TEST(SkinningQuery, PopulateWalksTheSkelRoot) {
  SchemaStage f;
  Stage stage = f.open(kSkinning);
  Cache cache;
  // The predicate is a named variable because populate may write to it, as the instance test
  // further down shows.
  PrimFlagsPredicate predicate = import_predicate();
  auto r = cache.populate(Prim{stage, P("/Root")}, predicate);
  ASSERT_TRUE(r) << r.error().display();

  // Skinnable prims get queries; the walk stops at them and at untyped prims.
  EXPECT_EQ(paths_of(cache, stage,
                     {"/Root/Body", "/Root/Body/Nested", "/Root/Group/Inherits", "/Root/Group/Mismatch",
                      "/Root/Group/Uniform", "/Root/Group/Unbound", "/Root/Untyped/Hidden", "/Root/Skel",
                      "/Root/Others/ToB", "/Root/Others/ToOff", "/Root/Others/ToOff/Below"}),
            (std::vector<std::string>{"/Root/Body", "/Root/Group/Inherits", "/Root/Group/Mismatch",
                                      "/Root/Group/Uniform", "/Root/Group/Unbound", "/Root/Others/ToB",
                                      "/Root/Others/ToOff"}));

  const SkinningQuery* body = cache.skinning_query(Prim{stage, P("/Root/Body")});
  ASSERT_NE(body, nullptr);
  // Indices and weights are both "vertex" with an elementSize of 2, so they agree, and that size
  // becomes the number of influences per point.
  EXPECT_EQ(body->influence_interpolation, SkinningQuery::kVertex);
  EXPECT_EQ(body->influences_per_component, 2u);
  EXPECT_EQ(*body->skel_joint_order, (StringList{"root", "root/hip", "root/hip/knee"}));
  EXPECT_EQ(*body->anim_blend_shape_order, (StringList{"smile", "blink"}));
  ASSERT_TRUE(body->joint_mapping);
  EXPECT_EQ(body->joint_mapping->order, (StringList{"root/hip/knee", "root"}));
  // The mesh's own joint list is the target and the skeleton's order the source. The mesh asks for
  // the knee, skeleton joint 2, then the root, joint 0, hence {2, 0}.
  EXPECT_EQ(body->joint_mapping->mapper.index_map, (std::vector<int32_t>{2, 0}));
  ASSERT_TRUE(body->blend_shape_mapping);
  // Blend shapes map from the animation's order: "blink" is its element 1, and "frown" is not
  // animated, so it gets -1.
  EXPECT_EQ(body->blend_shape_mapping->mapper.index_map, (std::vector<int32_t>{1, -1}));
  ASSERT_TRUE(body->geom_bind_transform && body->joint_indices && body->joint_weights &&
              body->skinning_method);
  EXPECT_EQ(body->geom_bind_transform->path, P("/Root/Body.primvars:skel:geomBindTransform"));
  EXPECT_EQ(body->joint_indices->path, P("/Root/Body.primvars:skel:jointIndices"));
  EXPECT_EQ(body->skinning_method->path, P("/Root/Body.primvars:skel:skinningMethod"));
  ASSERT_TRUE(body->blend_shapes && body->blend_shape_targets);
  EXPECT_EQ(body->blend_shape_targets->path, P("/Root/Body.skel:blendShapeTargets"));

  // Influences and joints flow down from the Xform; blend shapes do not.
  const SkinningQuery* inherits = cache.skinning_query(Prim{stage, P("/Root/Group/Inherits")});
  ASSERT_NE(inherits, nullptr);
  EXPECT_EQ(inherits->influence_interpolation, SkinningQuery::kConstant);
  EXPECT_EQ(inherits->influences_per_component, 2u);
  // The path is that of the prim which authors the primvar, not of the mesh that inherits it.
  EXPECT_EQ(inherits->joint_indices->path, P("/Root/Group.primvars:skel:jointIndices"));
  ASSERT_TRUE(inherits->joint_mapping);
  // The joints authored on "Group" repeat the skeleton's order exactly, so the mapping exists but
  // changes nothing.
  EXPECT_TRUE(inherits->joint_mapping->mapper.is_identity);
  EXPECT_FALSE(inherits->blend_shape_mapping);
  EXPECT_FALSE(inherits->blend_shapes);
  EXPECT_FALSE(inherits->geom_bind_transform);

  // Unusable influences don't remove the query, they only mark it as having none. "Mismatch"
  // authors weights of elementSize 3 against inherited indices of elementSize 2. "Uniform" has
  // matching sizes, but its interpolation is neither constant nor vertex.
  for (const char* path : {"/Root/Group/Mismatch", "/Root/Group/Uniform"}) {
    SCOPED_TRACE(path);
    const SkinningQuery* q = cache.skinning_query(Prim{stage, P(path)});
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->influence_interpolation, SkinningQuery::kNoInfluences);
    EXPECT_EQ(q->influences_per_component, 0u);
  }

  // No skeleton at all: empty orders.
  const SkinningQuery* unbound = cache.skinning_query(Prim{stage, P("/Root/Group/Unbound")});
  // The empty skeleton list on this mesh blocks the binding it would inherit from /Root. Its joint
  // list still comes from "Group", which gives one -1 for each of the three names.
  ASSERT_NE(unbound, nullptr);
  EXPECT_TRUE(unbound->skel_joint_order->empty());
  ASSERT_TRUE(unbound->joint_mapping);  // inherited "skel:joints" with no skeleton to map to
  EXPECT_EQ(unbound->joint_mapping->mapper.index_map, (std::vector<int32_t>{-1, -1, -1}));

  // A second walk adds nothing and keeps the stored queries.
  auto again = cache.populate(Prim{stage, P("/Root")}, predicate);
  ASSERT_TRUE(again);
  // The same address proves that the stored object was neither replaced nor moved, so a pointer
  // taken after the first walk still holds after the second.
  EXPECT_EQ(cache.skinning_query(Prim{stage, P("/Root/Body")}), body);
}

// The predicate applies to the starting prim too. A rejected root is no error: both calls succeed,
// with nothing stored and no bindings.
TEST(SkinningQuery, AbstractRootRecordsNothing) {
  SchemaStage f;
  Stage stage = f.open(kSkinning);
  Cache cache;
  PrimFlagsPredicate predicate = import_predicate();
  ASSERT_TRUE(cache.populate(Prim{stage, P("/Abstract")}, predicate));
  EXPECT_EQ(cache.skinning_query(Prim{stage, P("/Abstract/M")}), nullptr);
  auto bindings = cache.compute_skel_bindings(Prim{stage, P("/Abstract")}, predicate);
  ASSERT_TRUE(bindings);
  EXPECT_TRUE(bindings->empty());
}

// compute_skel_bindings only groups the queries that populate stored, so populate has to run
// first. The result is sorted by skeleton path, although the scene declares "B_skel" before
// "A_skel".
TEST(SkelBindings, GroupedBySkeletonInPathOrder) {
  SchemaStage f;
  Stage stage = f.open(kSkinning);
  Cache cache;
  PrimFlagsPredicate predicate = import_predicate();
  const Prim root{stage, P("/Root")};

  // Before populate nothing is stored, so nothing is bound.
  auto early = cache.compute_skel_bindings(root, predicate);
  ASSERT_TRUE(early) << early.error().display();
  EXPECT_TRUE(early->empty());

  ASSERT_TRUE(cache.populate(root, predicate));
  auto bindings = cache.compute_skel_bindings(root, predicate);
  ASSERT_TRUE(bindings) << bindings.error().display();

  // Reduces the bindings to plain path strings, so that one comparison covers the skeletons, their
  // order and the meshes under each. "Unbound" is missing from the expected list because it has no
  // skeleton to be grouped under.
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const SkelBinding& b : *bindings) {
    std::vector<std::string> prims;
    for (const SkinningQuery& q : b.queries) prims.emplace_back(q.prim.path.str());
    got.emplace_back(b.skeleton.path.str(), std::move(prims));
  }
  // The inactive skeleton's mesh contributes nothing, and the walk goes on
  // beneath it (its child was never populated, so nothing comes of it).
  // The skeleton without a query still binds: its meshes just have empty orders.
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"/Root/A_skel", {"/Root/Others/ToA"}},
      {"/Root/B_skel", {"/Root/Others/ToB"}},
      {"/Root/Bad", {"/Root/Others/ToBad"}},
      {"/Root/Skel", {"/Root/Body", "/Root/Group/Inherits", "/Root/Group/Mismatch", "/Root/Group/Uniform"}},
  };
  EXPECT_EQ(got, want);
  // Index 2 is /Root/Bad in the order compared above. It lists "y/z" before its parent "y" and so
  // yields no skeleton query. The mesh's joint "y" then has an empty source to map from and gets
  // -1, even though the skeleton does name it.
  const SkinningQuery& to_bad = (*bindings)[2].queries[0];
  EXPECT_TRUE(to_bad.skel_joint_order->empty());
  EXPECT_EQ(to_bad.joint_mapping->mapper.index_map, (std::vector<int32_t>{-1}));
}

// Two instanceable prims reference the same subtree and so share one prototype. The relationships
// are authored with /Proto paths, which the reference translates to paths under each instance. The
// animation lists its joints in reverse, so its mapping is not an identity, and the influences
// author no elementSize.
constexpr std::string_view kInstanced = R"(def Xform "Proto" {
  def SkelRoot "R" (prepend apiSchemas = ["SkelBindingAPI"]) {
    rel skel:skeleton = </Proto/R/Skel>
    def Skeleton "Skel" (prepend apiSchemas = ["SkelBindingAPI"]) {
      uniform token[] joints = ["a", "a/b"]
      rel skel:animationSource = </Proto/R/Anim>
    }
    def SkelAnimation "Anim" {
      uniform token[] joints = ["a/b", "a"]
    }
    def Mesh "Mesh" (prepend apiSchemas = ["SkelBindingAPI"]) {
      int[] primvars:skel:jointIndices = [0, 1] (interpolation = "vertex")
      float[] primvars:skel:jointWeights = [1, 1] (interpolation = "vertex")
      uniform token primvars:skel:skinningMethod = "classicLinear"
    }
  }
}
def Xform "I1" (instanceable = true
  references = </Proto>) {
}
def Xform "I2" (instanceable = true
  references = </Proto>) {
}
)";

// Two instances of one skeleton get separate queries that share what was computed. The skeleton
// path stays that of the instance asked about, while the definition is the very same object in
// both.
TEST(SkelQuery, InstancesShareThePrototypesDefinitionAndAnimation) {
  SchemaStage f;
  Stage stage = f.open(kInstanced);
  Cache cache;
  auto a = cache.get_skel_query(Prim{stage, P("/I1/R/Skel")});
  auto b = cache.get_skel_query(Prim{stage, P("/I2/R/Skel")});
  ASSERT_TRUE(a && *a) << (a ? "none" : a.error().display());
  ASSERT_TRUE(b && *b) << (b ? "none" : b.error().display());
  EXPECT_EQ((*a)->skeleton.path, P("/I1/R/Skel"));
  EXPECT_EQ((*a)->definition.get(), (*b)->definition.get());
  EXPECT_EQ((*a)->definition->parent_indices, (std::vector<int32_t>{-1, 0}));
  ASSERT_TRUE((*a)->animation && (*b)->animation);
  // Keyed by the prototype's prim: one query, shared orders.
  const std::string anim = std::string((*a)->animation->query.prim.path.str());
  // The number in a prototype's name is assigned by the stage, so only the fixed parts at both
  // ends of the path are compared.
  EXPECT_TRUE(anim.starts_with("/__Prototype_") && anim.ends_with("/R/Anim")) << anim;
  EXPECT_EQ((*b)->animation->query.prim.path, (*a)->animation->query.prim.path);
  // Equal pointers show that the order list itself is shared, which equal contents would not
  // prove, since both lists are empty.
  EXPECT_EQ((*a)->animation->query.blend_shape_order.get(), (*b)->animation->query.blend_shape_order.get());
  EXPECT_EQ((*a)->animation->anim_to_skel.index_map, (std::vector<int32_t>{1, 0}));
}

// Starts the walk at an instance that is not itself a SkelRoot, so the walk has to go through the
// instance to reach the mesh.
TEST(SkinningQuery, InsideAnInstanceReadsThePrototypesProperties) {
  SchemaStage f;
  Stage stage = f.open(kInstanced);
  Cache cache;
  // The walk enters the instance even though the caller's predicate did not ask to.
  PrimFlagsPredicate predicate = import_predicate();
  predicate.instance_proxies = false;
  const Prim root{stage, P("/I1")};
  ASSERT_TRUE(cache.populate(root, predicate));
  // Populate turns the flag on in the caller's own predicate and leaves it on. A caller that
  // reuses the variable afterwards walks into instances as well.
  EXPECT_TRUE(predicate.instance_proxies);

  const SkinningQuery* q = cache.skinning_query(Prim{stage, P("/I1/R/Mesh")});
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->influence_interpolation, SkinningQuery::kVertex);
  // With no elementSize authored the size is 1, so the two indices are one influence for each of
  // two points.
  EXPECT_EQ(q->influences_per_component, 1u);
  EXPECT_EQ(*q->skel_joint_order, (StringList{"a", "a/b"}));
  ASSERT_TRUE(q->joint_indices && q->skinning_method);
  // The two properties are reported differently: the joint indices by their path in the prototype,
  // the skinning method by its path under the instance. Code that compares or stores these paths
  // must not expect a common prefix.
  const std::string indices(q->joint_indices->path.str());
  EXPECT_TRUE(indices.starts_with("/__Prototype_") && indices.ends_with("/R/Mesh.primvars:skel:jointIndices"))
      << indices;
  EXPECT_EQ(q->skinning_method->path, P("/I1/R/Mesh.primvars:skel:skinningMethod"));

  // A new predicate is made because populate changed the first one, so this call doesn't depend on
  // that change.
  PrimFlagsPredicate fresh = import_predicate();
  auto bindings = cache.compute_skel_bindings(root, fresh);
  ASSERT_TRUE(bindings) << bindings.error().display();
  ASSERT_EQ(bindings->size(), 1u);
  // Bindings name the skeleton and the mesh by their instance paths, even though the joint indices
  // are read from the prototype. A walk from /I1 therefore reports nothing from /I2.
  EXPECT_EQ(bindings->front().skeleton.path, P("/I1/R/Skel"));
  ASSERT_EQ(bindings->front().queries.size(), 1u);
  EXPECT_EQ(bindings->front().queries[0].prim.path, P("/I1/R/Mesh"));
}

}  // namespace
}  // namespace rovuvirod::usd_schemas::skel
