// make_values_valid: what it changes in hostile scenes and what it notes,
// that a valid scene passes through unchanged, and that the GLB written
// afterwards keeps every glTF rule in both modes.
#include <cfloat>
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fbx_in_test_util.h"
#include "glb_check.h"
#include "glb_out/glb_out.h"
#include "lib/scene_phases.h"
#include "scene_test_util.h"

namespace rovuvirod::scene::lib {
namespace {

using job::FeatureCategory;
using job::NoteCode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The written GLB of both modes keeps every rule.
void expect_rules_kept(const Scene& scene) {
  // The fatal check inside leaves only this helper, not the test that called it. It is fatal
  // because the GLB is dereferenced right after it.
  for (const auto mode : {glb_out::GlbMode::plain, glb_out::GlbMode::compressed}) {
    const auto glb = glb_out::write_glb_mode(scene, mode, nullptr);
    ASSERT_TRUE(glb) << glb.error().text;
    const auto issues = glb_check::check_glb(*glb);
    EXPECT_TRUE(issues.empty()) << (mode == glb_out::GlbMode::plain ? "plain" : "compressed") << ":\n"
                                << glb_check::to_text(issues);
  }
}

// Returns the first note with the code, or null if there is none. The pointer goes into ctx.notes,
// so it holds only as long as that list is not changed.
const job::Note* note(const job::ConversionContext& ctx, NoteCode code) {
  for (const job::Note& n : ctx.notes)
    if (n.code == code) return &n;
  return nullptr;
}

// Builds a scene that needs no repair, which the tests then spoil in one place at a time. Normals
// and tangents have unit length, the factors lie in range, and both texture references lead
// through texture 0 to image 0.
Scene textured_box() {
  Scene s = test::mesh_scene({test::box_primitive({0, 0, 0}, {1, 1, 1})});
  Primitive& p = s.meshes[0].primitives[0];
  // The same upward normal on every vertex does not match the box's faces. It needs only unit
  // length here, since a usable normal is kept and not checked against its face.
  p.normals = std::vector<Vec3f>(p.positions.size(), Vec3f{0, 1, 0});
  p.tangents = std::vector<Vec4f>(p.positions.size(), Vec4f{1, 0, 0, -1});
  p.uv_sets = {std::vector<Vec2f>(p.positions.size(), Vec2f{0.5f, 0.25f})};
  p.material = 0;
  Material m;
  m.name = "paint";
  m.base_colour_factor = {0.5f, 0.25f, 1, 1};
  m.emissive_factor = {0.5f, 0, 0};
  m.base_colour_texture = TextureRef{0};
  m.normal_texture = TextureRef{0};
  s.materials.push_back(m);
  s.textures.push_back(Texture{0});
  s.images.push_back(
      Image{.source = {ImageSource::Encoded{{0x89, 'P', 'N', 'G'}}}, .mime_type = "image/png"});
  return s;
}

TEST(ValidValues, AValidSceneIsWrittenAsBefore) {
  Scene s = textured_box();
  // The camera and the animation are added so that the unchanged pass covers more than meshes and
  // materials.
  s.cameras.push_back(Camera{.projection = Perspective{0.7, 1.5, 0.1, 50.0}});
  Node cam = test::translated({0, 0, 4});
  cam.camera = 0;
  test::add_node(s, cam);
  s.animations.push_back(
      Animation{.channels = {test::channel(0, ChannelPath::translation, Interpolation::linear, {0, 1},
                                           {0, 0, 0, 1, 2, 3})}});
  // Written before the call because make_values_valid edits the scene in place.
  const auto before = glb_out::write_glb_mode(s, glb_out::GlbMode::plain, nullptr);
  job::ConversionContext ctx;
  make_values_valid(s, ctx);
  EXPECT_TRUE(ctx.notes.empty());
  // Comparing the whole output also catches a change to a field that no other check here looks at.
  // expect_rules_kept then shows that writing succeeds at all.
  EXPECT_EQ(glb_out::write_glb_mode(s, glb_out::GlbMode::plain, nullptr), before);
  expect_rules_kept(s);
}

TEST(ValidValues, ZeroAndNonFiniteNormalsAreRecomputedFromTheirFaces) {
  // Two triangles of a quad in the z = 0 plane and one standing in x = 0
  // that shares corner 0; corners 0 and 2 have no usable normal.
  Primitive p;
  p.positions = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, {0, 0, 3}, {0, 2, 3}};
  p.normals = std::vector<Vec3f>{{0, 0, 0}, {0, 0, 5}, {kNaN, 0, 1}, {0, 0, 1}, {1, 0, 0}, {1, 0, 0}};
  // The cross products of the three triangles are (0, 0, 4), (0, 0, 4) and (6, 0, 0). Corner 0
  // touches all three, and their sum (6, 0, 8) has length 10, which gives the (0.6, 0, 0.8)
  // expected below. Vertex 5 is in no triangle, but its normal is usable and needs no face.
  p.indices = {0, 1, 2, 0, 2, 3, 0, 3, 4};
  Scene s = test::mesh_scene({p});
  job::ConversionContext ctx;
  make_values_valid(s, ctx);
  const std::vector<Vec3f>& n = *s.meshes[0].primitives[0].normals;
  // Corner 2 lies only in the quad; corner 0 also in the standing triangle
  // (area 3 against the quad's 4), so it leans towards +x.
  EXPECT_EQ(n[2], (Vec3f{0, 0, 1}));
  EXPECT_NEAR(n[0][0], 0.6f, 1e-6f);
  EXPECT_NEAR(n[0][2], 0.8f, 1e-6f);
  EXPECT_EQ(n[1], (Vec3f{0, 0, 1})) << "a long normal is only shortened";
  const job::Note* recomputed = note(ctx, NoteCode::normals);
  ASSERT_NE(recomputed, nullptr);
  EXPECT_EQ(recomputed->category, FeatureCategory::synthesized);
  // The count covers corners 0 and 2. Corner 1 had a direction and was only scaled, so it is not
  // reported as made up.
  EXPECT_EQ(recomputed->detail, "2 zero or non-finite normals recomputed from their faces");
  expect_rules_kept(s);
}

// A normal that is not of unit length is mended wherever it stands in the
// list, and a unit one, near 1 as a float's length is, is left bit for bit.
TEST(ValidValues, EachNormalOffUnitLengthIsMendedWhereverItStands) {
  struct Case {
    const char* name;
    Vec3f off, mended;
  };
  // 1.000001f lies about eight float steps above 1, so the second case pins how narrow the
  // allowance for unit length has to be.
  const Case cases[] = {
      {"long", {0, 0, 5}, {0, 0, 1}},
      {"just past the allowance", {0, 0, 1.000001f}, {0, 0, 1}},
      {"short", {0, -0.5f, 0}, {0, -1, 0}},
  };
  // These lengths are 1 up to float rounding. They must come back exactly as given, since dividing
  // by a length that is slightly off 1 could change their last bits.
  const Vec3f unit[] = {{0.6f, 0.8f, 0}, {0, 0, 1}, {-0.48f, 0.6f, 0.64f}, {1, 0, 0}};
  // Puts the bad normal at every position of lists of three different lengths, so the first, the
  // last and those between are all reached.
  for (const Case& c : cases)
    for (const std::size_t count : {3u, 9u, 11u})
      for (std::size_t at = 0; at < count; ++at) {
        Primitive p;
        std::vector<Vec3f> normals;
        for (std::size_t v = 0; v < count; ++v) {
          // The first three points, (0, 0), (1, 1) and (2, 2), lie on one line, so the only
          // triangle has no normal of its own. The mended value can therefore come only from
          // scaling the given one.
          p.positions.push_back({float(v), float(v % 3), 0});
          normals.push_back(v == at ? c.off : unit[v % 4]);
        }
        p.normals = normals;
        p.indices = {0, 1, 2};
        Scene s = test::mesh_scene({p});
        job::ConversionContext ctx;
        make_values_valid(s, ctx);
        const std::vector<Vec3f>& n = *s.meshes[0].primitives[0].normals;
        for (std::size_t v = 0; v < count; ++v)
          EXPECT_EQ(n[v], v == at ? c.mended : normals[v])
              << c.name << ", " << count << " normals, at " << at << ", normal " << v;
        EXPECT_EQ(note(ctx, NoteCode::normals), nullptr) << "a normal with length is only scaled";
      }
}

TEST(ValidValues, NonFiniteTextureCoordinatesAndMorphDeltasBecomeZero) {
  Scene s = textured_box();
  Primitive& p = s.meshes[0].primitives[0];
  std::vector<Vec3f> deltas(p.positions.size(), Vec3f{0, 0.5f, 0});
  // Spoils one component of one vertex in each of two lists, so the checks can tell a replaced
  // component from a replaced vector or list.
  p.uv_sets[0][1][1] = kNaN;
  deltas.back()[2] = -kInf;
  p.morph_targets.push_back(MorphTarget{.positions = deltas});
  // glTF wants one mesh weight for each morph target, and one target was added.
  s.meshes[0].weights = {0.5f};
  job::ConversionContext ctx;
  make_values_valid(s, ctx);
  const Primitive& q = s.meshes[0].primitives[0];
  // Only the NaN component becomes 0; the 0.5 beside it stays.
  EXPECT_EQ(q.uv_sets[0][1], (Vec2f{0.5f, 0}));
  EXPECT_EQ(q.uv_sets[0][0], (Vec2f{0.5f, 0.25f}));
  EXPECT_EQ(q.morph_targets[0].positions->back(), (Vec3f{0, 0.5f, 0}));
  const job::Note* replaced = note(ctx, NoteCode::non_finite_dropped);
  ASSERT_NE(replaced, nullptr);
  // The texture coordinate and the morph delta are counted together in one note.
  EXPECT_EQ(replaced->detail, "2 NaN, infinite or out-of-range values replaced");
}

// The plain fault of the OBJ reader: corners without a "vn" of a face whose
// neighbour has one got zero normals.
TEST(ValidValues, AnObjFaceWithoutNormalsGetsItsFaceNormal) {
  job::ConversionContext ctx;
  // The second face uses corners 1, 3 and 4 without a normal. Their order runs counter-clockwise
  // seen from +z, so its face normal is (0, 0, 1), the same as the one given for the first face.
  auto read = fbx_in::test::read_text(
      "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//1\nf 1 3 4\n", job::Family::obj, ctx);
  ASSERT_TRUE(read) << read.error().text;
  Scene s = std::move(*read);
  job::Job job;
  // Runs the whole normalize phase instead of calling make_values_valid directly, so this also
  // shows that the repair is part of the path an imported scene takes.
  ASSERT_TRUE(normalize(s, job, ctx));
  for (const Mesh& mesh : s.meshes)
    for (const Primitive& p : mesh.primitives)
      for (const Vec3f& normal : *p.normals) {
        EXPECT_NEAR(normal[0], 0, 1e-6f);
        EXPECT_NEAR(normal[1], 0, 1e-6f);
        EXPECT_NEAR(normal[2], 1, 1e-6f);
      }
  expect_rules_kept(s);
}

TEST(ValidValues, MaterialFactorsAreClampedToTheirRangesWithANote) {
  // The lambdas capture nothing, so they convert to plain function pointers. The first one spoils
  // the material and the second checks the result.
  struct Case {
    void (*hostile)(Material&);
    void (*expect)(const Material&);
    const char* names;  // none: no note
  };
  const Case cases[] = {
      {[](Material& m) {
         m.base_colour_factor = {-1, 1e9f, kNaN, 1};
       },
       [](const Material& m) {
         // -1 is clamped to 0 and 1e9 to 1. NaN has no nearest bound and becomes 1, the glTF
         // default for this factor.
         EXPECT_EQ(m.base_colour_factor, (Vec4f{0, 1, 1, 1}));
       },
       "baseColorFactor"},
      {[](Material& m) { m.metallic_factor = kInf, m.roughness_factor = -kInf; },
       [](const Material& m) {
         // Infinities are clamped by their sign: positive infinity goes to the upper bound and
         // negative infinity to the lower one.
         EXPECT_EQ(m.metallic_factor, 1);
         EXPECT_EQ(m.roughness_factor, 0);
       },
       "metallicFactor, roughnessFactor"},
      // A bright emissive colour keeps its brightness as strength.
      {[](Material& m) {
         m.emissive_factor = {4, 2, 0.5f};
       },
       [](const Material& m) {
         // The largest component, 4, moves into the strength and the colour is divided by it: (4,
         // 2, 0.5) becomes (1, 0.5, 0.125). The product is unchanged, so no note is due.
         EXPECT_EQ(m.emissive_factor, (Vec3f{1, 0.5f, 0.125f}));
         EXPECT_EQ(m.emissive_strength, 4);
       },
       nullptr},
      {[](Material& m) {
         m.emissive_factor = {kNaN, -1, 0.5f};
       },
       [](const Material& m) {
         // Here NaN becomes 0, the glTF default for emissive, whereas a NaN in the base colour
         // becomes 1.
         EXPECT_EQ(m.emissive_factor, (Vec3f{0, 0, 0.5f}));
       },
       "emissiveFactor"},
      {[](Material& m) { m.ior = 0.5f, m.alpha_cutoff = -1, m.occlusion_strength = 2; },
       [](const Material& m) {
         // The note lists the names in a fixed order, occlusion strength before alpha cutoff
         // before ior, and not in the order they were set. A NaN ior, in the next case, is removed
         // instead of clamped.
         EXPECT_EQ(m.ior, 1.0f);
         EXPECT_EQ(m.alpha_cutoff, 0);
         EXPECT_EQ(m.occlusion_strength, 1);
       },
       "occlusionTexture.strength, alphaCutoff, ior"},
      {[](Material& m) { m.ior = kNaN; }, [](const Material& m) { EXPECT_FALSE(m.ior); }, "ior"},
      {[](Material& m) {
         m.specular = Specular{.factor = 2, .colour_factor = {kInf, 2, -1}};
       },
       [](const Material& m) {
         EXPECT_EQ(m.specular->factor, 1);
         // The specular colour has no upper bound in glTF, so 2 stays and infinity becomes the
         // largest finite float. Only the negative component is raised to 0.
         EXPECT_EQ(m.specular->colour_factor, (Vec3f{FLT_MAX, 2, 0}));
       },
       "specularFactor, specularColorFactor"},
  };
  for (const Case& c : cases) {
    Scene s = textured_box();
    c.hostile(s.materials[0]);
    job::ConversionContext ctx;
    make_values_valid(s, ctx);
    c.expect(s.materials[0]);
    const job::Note* clamped = note(ctx, NoteCode::material_property_baked);
    // A null name list means that no clamping note may appear at all, so a false report fails as
    // well as a missing one.
    if (c.names == nullptr) {
      EXPECT_EQ(clamped, nullptr);
    } else {
      ASSERT_NE(clamped, nullptr) << c.names;
      EXPECT_EQ(clamped->subject, "paint");
      EXPECT_EQ(clamped->detail, std::string("outside its glTF range, clamped: ") + c.names);
    }
    expect_rules_kept(s);
  }
}

TEST(ValidValues, PrimitivesGetTheTextureCoordinatesTheirMaterialReads) {
  Scene s = textured_box();
  Primitive& p = s.meshes[0].primitives[0];
  p.uv_sets.clear();
  s.materials[0].base_colour_texture->tex_coord = 1;
  // The two references need different repairs: set 1 is kept and must be supplied, while 9 is
  // redirected to set 0.
  s.materials[0].normal_texture->tex_coord = 9;  // past any set a reader takes
  job::ConversionContext ctx;
  make_values_valid(s, ctx);
  EXPECT_EQ(s.materials[0].normal_texture->tex_coord, 0u);
  // Reading set 1 requires set 0 as well, because glTF numbers its texture coordinate sets without
  // gaps. Both are filled with zeros, one entry for each position.
  ASSERT_EQ(p.uv_sets.size(), 2u);
  EXPECT_EQ(p.uv_sets[1], std::vector<Vec2f>(p.positions.size(), Vec2f{0, 0}));
  const job::Note* missing = note(ctx, NoteCode::uv_set);
  ASSERT_NE(missing, nullptr);
  // The count is of primitives, not of sets: two sets were added to one primitive.
  EXPECT_THAT(*missing->detail, HasSubstr("1 primitives lack the texture coordinates"));
  expect_rules_kept(s);
}

// A skin joint repeated, and joints under two roots.
TEST(ValidValues, SkinsGetUniqueJointsUnderOneRoot) {
  Scene s = test::mesh_scene({test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0})});
  Primitive& p = s.meshes[0].primitives[0];
  // Slots 0 and 2 of the skin name the same node, and every vertex is weighted to both, so the
  // repair must keep slot 2 usable instead of removing it.
  p.joints = std::vector<Joints4>(3, Joints4{0, 1, 2, 0});
  p.weights = std::vector<Vec4f>(3, Vec4f{0.5f, 0.25f, 0.25f, 0});
  const Index a = test::add_node(s, test::translated({0, 1, 0}));
  const Index b = test::add_node(s, test::translated({0, 2, 0}));
  s.nodes[0].skin = 0;
  Skin skin{.skeleton = a, .joints = {a, b, a}, .inverse_binds = {kIdentity4, kIdentity4, kIdentity4}};
  skin.inverse_binds[2][3] = 0.5;  // not affine
  s.skins.push_back(skin);
  // The node count is taken before the call, because the repair appends nodes.
  const std::size_t nodes = s.nodes.size();
  job::ConversionContext ctx;
  make_values_valid(s, ctx);
  const Skin& fixed = s.skins[0];
  ASSERT_EQ(s.nodes.size(), nodes + 2);  // the stand-in and one root above the two
  EXPECT_EQ(fixed.joints[0], a);
  EXPECT_EQ(fixed.joints[1], b);
  const Index stand_in = fixed.joints[2];
  EXPECT_THAT(s.nodes[a].children, ElementsAre(stand_in));
  EXPECT_EQ(s.nodes[stand_in].transform(), NodeTransform{});
  EXPECT_EQ(fixed.inverse_binds[2], kIdentity4);
  ASSERT_EQ(s.roots.size(), 1u);
  // The new root gathers the mesh node and the two joint nodes, which were separate roots before.
  EXPECT_EQ(s.nodes[s.roots[0]].children.size(), 3u);
  EXPECT_FALSE(fixed.skeleton) << "the skeleton root is no longer above every joint";
  expect_rules_kept(s);
}

TEST(ValidValues, WeightsSumToOneWithEachJointOnce) {
  struct Case {
    Joints4 joints;
    Vec4f weights;
    Joints4 want_joints;
    Vec4f want_weights;
  };
  // Joint 3 appears twice with 0.25, so its first slot takes 0.5 and the second is emptied.
  // Weights of 0.2 and 0.2 sum to 0.4 and are scaled to 0.5 each. With no weight at all the first
  // joint takes everything. NaN and negative weights count as 0. A slot without weight gets joint
  // 0, except for the one that takes everything.
  const Case cases[] = {
      {{3, 3, 1, 2}, {0.25f, 0.25f, 0.5f, 0}, {3, 0, 1, 0}, {0.5f, 0, 0.5f, 0}},
      {{1, 2, 0, 0}, {0.2f, 0.2f, 0, 0}, {1, 2, 0, 0}, {0.5f, 0.5f, 0, 0}},
      {{4, 2, 1, 0}, {0, 0, 0, 0}, {4, 0, 0, 0}, {1, 0, 0, 0}},
      {{1, 2, 3, 0}, {kNaN, 1, -1, 0}, {0, 2, 0, 0}, {0, 1, 0, 0}},
      {{1, 2, 3, 0}, {0.1f, 0.2f, 0.7f, 0}, {1, 2, 3, 0}, {0.1f, 0.2f, 0.7f, 0}},
  };
  for (const Case& c : cases) {
    Scene s = test::mesh_scene({test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0})});
    Primitive& p = s.meshes[0].primitives[0];
    p.joints = std::vector<Joints4>(3, c.joints);
    p.weights = std::vector<Vec4f>(3, c.weights);
    // Five joint nodes are added because the cases use joint indices up to 4. Node 0 is the mesh
    // node, so the joints are nodes 1 to 5.
    for (int j = 0; j < 5; ++j) test::add_node(s, Node{});
    s.nodes[0].skin = 0;
    s.skins.push_back(Skin{.joints = {1, 2, 3, 4, 5}, .inverse_binds = std::vector<Mat4d>(5, kIdentity4)});
    job::ConversionContext ctx;
    make_values_valid(s, ctx);
    EXPECT_EQ((*p.joints)[0], c.want_joints);
    // The scaling divides floats, so the weights are compared within a small tolerance, while the
    // joint indices must match exactly.
    for (int k = 0; k < 4; ++k) EXPECT_NEAR((*p.weights)[0][k], c.want_weights[k], 1e-7f);
    expect_rules_kept(s);
  }
}

TEST(ValidValues, AnimationKeysRiseFromZeroWithUnitRotations) {
  Scene s = test::mesh_scene({test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0})});
  Animation a;
  // The first channel has a negative time and a repeated one. The second has a zero quaternion and
  // one of length 2. The third is a cubic spline with a single key, and the last has a NaN value.
  a.channels = {
      test::channel(0, ChannelPath::translation, Interpolation::linear, {-1, 0, 0, 2},
                    {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3}),
      test::channel(0, ChannelPath::rotation, Interpolation::step, {0, 1}, {0, 0, 0, 0, 0, 0, 0, 2}),
      test::channel(0, ChannelPath::scale, Interpolation::cubic_spline, {0.5f}, {9, 9, 9, 2, 2, 2, 8, 8, 8}),
      test::channel(0, ChannelPath::scale, Interpolation::linear, {0}, {kNaN, 1, 1}),
  };
  s.animations.push_back(a);
  job::ConversionContext ctx;
  make_values_valid(s, ctx);
  const std::vector<Channel>& c = s.animations[0].channels;
  ASSERT_EQ(c.size(), 3u);
  // The earliest key at -1 moves to 0, giving 0, 1, 1 and 3. glTF requires strictly rising times,
  // so the second 1 becomes the next float above it.
  EXPECT_THAT(c[0].times, ElementsAre(0, 1, std::nextafter(1.0f, 2.0f), 3));
  // The shift of 1 applies to every channel, even to one with no negative time, because shifting a
  // single channel would put it out of step with the others.
  EXPECT_THAT(c[1].times, ElementsAre(1, 2)) << "the clip moves as a whole";
  // The zero quaternion has no direction and becomes the identity; the one of length 2 is scaled
  // to unit length.
  EXPECT_THAT(c[1].values, ElementsAre(0, 0, 0, 1, 0, 0, 0, 1));
  // glTF asks for at least two keys in a cubic spline, so a single key becomes a step. Its nine
  // numbers are in-tangent, value and out-tangent, and only the middle three are kept.
  EXPECT_EQ(c[2].interpolation, Interpolation::step);
  EXPECT_THAT(c[2].values, ElementsAre(2, 2, 2));
  const job::Note* dropped = note(ctx, NoteCode::non_finite_dropped);
  ASSERT_NE(dropped, nullptr);
  EXPECT_EQ(dropped->detail, "1 animation channels with NaN or infinite keys dropped");
  expect_rules_kept(s);
}

TEST(ValidValues, NodesInstancesAndCamerasGetFiniteValuesInRange) {
  Scene s = test::mesh_scene({test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0})});
  s.nodes[0].translation = {std::nan(""), 1, 2};
  // The second instance has a NaN position and is dropped from all three lists. The third has only
  // a zero quaternion, so it stays and gets the identity rotation.
  s.nodes[0].set_instances(Instances{{{0, 0, 0}, {kNaN, 0, 0}, {1, 0, 0}},
                                     {{0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 0}},
                                     {{1, 1, 1}, {1, 1, 1}, {2, 2, 2}}});
  s.cameras = {Camera{.projection = Perspective{0, -3.0, -1, 0.001}},
               Camera{.projection = Orthographic{0, 2, 5, -5}}};
  job::ConversionContext ctx;
  make_values_valid(s, ctx);
  // One NaN component resets the whole translation, so the finite 1 and 2 go too. Texture
  // coordinates, by contrast, lose only the bad component.
  EXPECT_EQ(s.nodes[0].translation, (Vec3d{0, 0, 0}));
  const Instances& in = *s.nodes[0].instances();
  EXPECT_THAT(in.translations, ElementsAre(Vec3f{0, 0, 0}, Vec3f{1, 0, 0}));
  EXPECT_THAT(in.rotations, ElementsAre(Vec4f{0, 0, 0, 1}, Vec4f{0, 0, 0, 1}));
  const auto& persp = std::get<Perspective>(s.cameras[0].projection);
  // Required values get a replacement, while the optional aspect ratio and far plane are removed
  // when they cannot be used. glTF reads a missing zfar as an infinite projection.
  EXPECT_EQ(persp.yfov, 0.8);
  EXPECT_EQ(persp.znear, 0.01);
  EXPECT_FALSE(persp.aspect_ratio);
  EXPECT_FALSE(persp.zfar);
  const auto& ortho = std::get<Orthographic>(s.cameras[1].projection);
  EXPECT_EQ(ortho.xmag, 1);
  // The far plane at -5 lies in front of the near plane at 5, so it is moved to 1000 beyond the
  // near plane.
  EXPECT_EQ(ortho.zfar, 1005);
  // Searches by the text because note() gives only the first note of a code, and another repair in
  // this scene could have added one with the same code.
  bool instances_noted = false;
  for (const job::Note& n : ctx.notes)
    instances_noted = instances_noted || n.detail == "1 instances with NaN or infinite transforms dropped";
  EXPECT_TRUE(instances_noted);
  expect_rules_kept(s);
}

// Baking a transform into positions can overflow, after validation.
TEST(ValidValues, VerticesWithNonFinitePositionsGoWithTheirTriangles) {
  Primitive p;
  p.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {kInf, 0, 0}, {1, 1, 0}};
  p.normals = std::vector<Vec3f>(5, Vec3f{0, 0, 1});
  // Vertex 3 is infinite and only the second triangle uses it. The other two triangles must
  // survive, although they share vertices 1, 2 and 4 with the dropped one.
  p.indices = {0, 1, 2, 1, 3, 4, 1, 4, 2};
  Scene s = test::mesh_scene({p});
  job::ConversionContext ctx;
  make_values_valid(s, ctx);
  const Primitive& q = s.meshes[0].primitives[0];
  EXPECT_THAT(q.positions, ElementsAre(Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, Vec3f{0, 1, 0}, Vec3f{1, 1, 0}));
  // With vertex 3 gone the old vertex 4 becomes number 3, so the triangle 1, 4, 2 is now 1, 3, 2.
  EXPECT_THAT(q.indices, ElementsAre(0, 1, 2, 1, 3, 2));
  ASSERT_NE(note(ctx, NoteCode::non_finite_dropped), nullptr);
  expect_rules_kept(s);
}

// A welded primitive keeps its mark only while nothing here can have
// changed its lists: positions alone, none of them dropped.
TEST(ValidValues, TheWeldedMarkGoesWithAnyChange) {
  struct Case {
    const char* what;
    void (*change)(Primitive&);
    // The mark goes even when the normals are of unit length already, so it depends on which lists
    // the primitive has and not on whether a value was changed.
    bool kept;
  } cases[] = {
      {"positions alone", [](Primitive&) {}, true},
      {"a position dropped",
       [](Primitive& p) {
         p.positions[2] = {kNaN, 0, 0};
       },
       false},
      {"normals, unit already",
       [](Primitive& p) {
         p.normals = std::vector<Vec3f>(3, Vec3f{0, 0, 1});
       },
       false},
      {"colours",
       [](Primitive& p) {
         p.colours = std::vector<Vec4f>(3, Vec4f{2, 0, 0, 1});
       },
       false},
  };
  for (const Case& c : cases) {
    Primitive p = test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    c.change(p);
    // The mark is set after the change, so the primitive reaches make_values_valid claiming to be
    // welded in every case.
    p.welded = true;
    Scene s = test::mesh_scene({p});
    job::ConversionContext ctx;
    make_values_valid(s, ctx);
    EXPECT_EQ(s.meshes[0].primitives[0].welded, c.kept) << c.what;
  }
}

}  // namespace
}  // namespace rovuvirod::scene::lib
