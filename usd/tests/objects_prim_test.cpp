// Prim handles over composed stages: admission of paths, flags and status,
// composed children in order, instance proxies, variant selections and
// composed metadata across arcs.
#include <gtest/gtest.h>

#include <functional>

#include "pcp/index_cache_state.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/objects.h"
#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/usd/schema_tables.h"
#include "stage_fixture.h"

namespace rovuvirod::usd::usd {
namespace {

using test_stage::P;
using test_stage::StageFiles;
using VT = vt::ValueType;

// The expected numbers below are sums of these bits: A is 1, L is 2, D is 4 and X is 8. A plain
// loaded def therefore prints 7, an over 3, a class 15, an inactive def 4 and an unloaded payload
// prim 5. Outside this low group the cases show INSTANCE as 0x10 and MODEL as 0x20.
constexpr uint32_t A = PrimFlags::ACTIVE, L = PrimFlags::LOADED, D = PrimFlags::DEFINED,
                   X = PrimFlags::ABSTRACT;

// Most tests share this scene, and many expected strings spell out its child order, flags and
// kinds, so a prim added or moved here changes the results of several tests at once. Each child of
// World stands for one case: an over, a class, an inactive prim, a payload, an instance, a variant
// choice and a def without a type.
void write_scene(StageFiles& f) {
  f.write("/s/root.usda", R"((
  defaultPrim = "World"
  subLayers = [@sub.usda@]
)
def Xform "World" ( kind = "assembly" ) {
  def Mesh "Mesh" ( kind = "component" ) {}
  over "Over" { def "Below" {} }
  class "Cls" { def "Inside" {} }
  def "Off" ( active = false ) { def "Child" {} }
  def "Heavy" ( payload = @payload.usda@</P> ) { def "Inner" {} }
  def "Inst" ( instanceable = true references = @asset.usda@</Asset> ) {}
  def "Chosen" ( variants = { string look = "red" } prepend variantSets = "look" ) {
    variantSet "look" = { "red" { def "Red" {} } "blue" { def "Blue" {} } }
  }
  def "Typed" ( specifier = "def" ) {}
}
)");
  // Being a sublayer, this file is weaker than root.usda. Its kind "model" on Mesh loses to
  // "component", while its customData has no rival and shows through. FromSub has a spec only
  // here, which the test of shared path records relies on.
  f.write("/s/sub.usda", R"(over "World" {
  reorder nameChildren = ["Mesh", "FromSub"]
  def Scope "FromSub" {}
  over "Mesh" ( kind = "model" customData = { int a = 1 int b = 2 } ) {}
}
)");
  // The payload adds a child that is absent from the dump taken with nothing loaded; Inner,
  // authored beside the payload arc in root.usda, is listed there all the same.
  f.write("/s/payload.usda", "def \"P\" { def \"Loaded\" {} }\n");
  // Inst gets its kind, its child Geo and its attribute x solely from this asset, so a read that
  // finds them under /World/Inst has passed through the reference.
  f.write("/s/asset.usda", R"(def "Asset" ( kind = "component" ) {
  def Mesh "Geo" { def "Leaf" {} }
  custom double x = 3
}
)");
}

// "name type specifier flags" per prim, depth first, indented by depth.
std::string dump(Stage& stage, const Path& root, const PrimFlagsPredicate& filter) {
  // The walk gathers one string so that order, nesting, type, specifier and flags are compared in
  // a single assertion.
  std::string out;
  // The lambda calls itself, so it needs a named std::function type; with auto it could not refer
  // to its own variable. The state is empty only for the starting path, and each deeper call
  // receives the state its parent's frame carried.
  std::function<void(const Path&, std::optional<TraversalState>, int)> walk =
      [&](const Path& p, std::optional<TraversalState> state, int depth) {
        // The state is handed on by move, since this call is its last use at this depth. Lower
        // flags depend on those above: Below is a def but prints 3, because its parent Over is not
        // defined.
        auto frames = composition::read_filtered_children(stage, p, filter, std::move(state));
        if (!frames) {
          // A failed read becomes a line of the output, so it breaks the comparison with a
          // readable message instead of looking like a prim without children.
          out += "error: " + frames.error().display() + "\n";
          return;
        }
        for (TraversalFrame& f : *frames) {
          // The specifier is read on its own and not derived from the flags, which cannot tell it:
          // Below prints "def" beside flags 3. A prim with no specifier opinion prints "-", which
          // stays apart from "over" and from a failed read.
          auto spec = composition::read_specifier(stage, f.prim.path);
          std::string s = !spec                          ? "error"
                          : !*spec                       ? "-"
                          : *spec == vt::Specifier::Def  ? "def"
                          : *spec == vt::Specifier::Over ? "over"
                                                         : "class";
          std::string type = type_name(f.prim);
          out += std::string(depth * 2, ' ') + std::string(*f.prim.path.name()) + " " +
                 (type.empty() ? "-" : type) + " " + s + " " + std::to_string(f.state.flags) + "\n";
          // Passing f.state spares the child call from starting without any known state, and
          // checks along the way that a state handed down gives the same answers at depth.
          walk(f.prim.path, f.state, depth + 1);
        }
      };
  walk(root, std::nullopt, 0);
  return out;
}

// Two kinds of refusal are kept apart here. A well-formed path that names no prim gives a
// successful result holding an invalid prim, while text that does not parse as a path gives an
// error.
TEST(PrimHandles, AdmissionOfPaths) {
  StageFiles f;
  write_scene(f);
  Stage stage = f.open_stage("/s/root.usda");
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"/", true},
      {"/World/Mesh", true},
      {"World", false},
      {"../World", false},
      {"/World.points", false},
      {"/World/Mesh.rel[/Target]", false},
      {"/World{look=red}Ball", false},
      {"/World{look=red}", false},
  };
  for (const Case& c : cases) {
    // The ASSERT checks only that the text parsed; whether a prim came of it is the next question.
    // "/World/Mesh.rel[/Target]" passes the first and fails the second, and the invalid prim then
    // has an empty path.
    auto prim = prim_at_path(stage, c.text);
    ASSERT_TRUE(prim) << c.text;
    EXPECT_EQ(prim->is_valid(), c.valid) << c.text;
    EXPECT_EQ(prim->path.str(), c.valid ? c.text : "");
  }
  // The empty element between the two slashes makes this a syntax error, and the error keeps the
  // whole input text for the caller's message.
  auto bad = prim_at_path(stage, "/World//x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().input, "/World//x");

  // The count is taken before the handles exist, because the test cares about the difference and
  // not about how many owners the stage has already.
  const long before = stage.use_count();
  {
    Prim root = object_at(stage, Path::absolute_root());
    Prim none = object_at(stage, Path::empty());
    EXPECT_TRUE(root.is_valid());
    EXPECT_FALSE(none.is_valid());
    // Each handle holds one share of the stage, the invalid one included, hence plus two. The
    // inner scope ends their lives, so the count must fall back to the starting value right after
    // it.
    EXPECT_EQ(stage.use_count(), before + 2);
  }
  EXPECT_EQ(stage.use_count(), before);

  const Path mesh = P("/World/Mesh");
  // A property path is cut back to the prim that owns it.
  EXPECT_EQ(Prim::path_of(stage, P("/World/Mesh.points")).path, mesh);
  // same_record asks for more than equality: a path that already names a prim must come back as
  // the very same record, with no new one made.
  EXPECT_TRUE(Prim::path_of(stage, mesh).path.same_record(mesh));
  // A relative property path has no absolute prim to fall back on, so the handle is invalid.
  EXPECT_FALSE(Prim::path_of(stage, P(".points")).is_valid());

  // An empty type name has two meanings: Off exists without a type, and Nowhere does not exist.
  // Callers that must tell them apart need another read, such as the spec or the status.
  EXPECT_EQ(type_name(Prim{stage, mesh}), "Mesh");
  EXPECT_EQ(type_name(Prim{stage, P("/World/Off")}), "");
  EXPECT_EQ(type_name(Prim{stage, P("/Nowhere")}), "");
  EXPECT_TRUE(composition::check_readable(stage));
}

TEST(PrimTree, ComposedChildrenInOrderWithTheirFlags) {
  StageFiles f;
  write_scene(f);
  // Loading nothing takes L from Heavy and from what lies below it, so both print 5. Off prints 4,
  // because an inactive prim loses A and L together, yet keeps its definition. Inside prints 15
  // although it is a def, since abstractness comes down from Cls. The filter of the second dump
  // then drops Over, Cls, Off and Heavy, each of which lacks one of A, L and D or has X.
  Stage stage = f.open_stage("/s/root.usda", {}, std::nullopt, /*load_nothing=*/true);
  // The sublayer's children come first, then the primOrder puts Mesh ahead.
  // Inactive and unloaded prims are listed; their children are not composed
  // (inactive) or not loaded.
  EXPECT_EQ(dump(stage, Path::absolute_root(), {}),
            "World Xform def 7\n"
            "  Mesh Mesh def 7\n"
            "  FromSub Scope def 7\n"
            "  Over - over 3\n"
            "    Below - def 3\n"
            "  Cls - class 15\n"
            "    Inside - def 15\n"
            "  Off - def 4\n"
            "  Heavy - def 5\n"
            "    Inner - def 5\n"
            "  Inst - def 7\n"
            "    Geo Mesh def 7\n"
            "      Leaf - def 7\n"
            "  Chosen - def 7\n"
            "    Red - def 7\n"
            "  Typed - def 7\n");
  // Active, loaded, defined and not abstract.
  EXPECT_EQ(dump(stage, P("/World"), {A | L | D, X, true}),
            "Mesh Mesh def 7\n"
            "FromSub Scope def 7\n"
            "Inst - def 7\n"
            "  Geo Mesh def 7\n"
            "    Leaf - def 7\n"
            "Chosen - def 7\n"
            "  Red - def 7\n"
            "Typed - def 7\n");
  // Without instance proxies an instance is not entered from outside.
  auto inst = composition::read_filtered_children(stage, P("/World/Inst"), {0, 0, false}, std::nullopt);
  ASSERT_TRUE(inst);
  EXPECT_TRUE(inst->empty());
  // The same filter on the parent still lists Inst itself; the last switch decides about entering
  // an instance and not about showing it.
  auto world = composition::read_filtered_children(stage, P("/World"), {0, 0, false}, std::nullopt);
  ASSERT_TRUE(world);
  for (const TraversalFrame& fr : *world) {
    // With the proxy switch off, the frame has to know already whether its prim is an instance, so
    // the bit can be trusted to be absent as well as present. Only Inst may carry it.
    EXPECT_TRUE(fr.state.instance_known);
    EXPECT_EQ((fr.state.flags & PrimFlags::INSTANCE) != 0, fr.prim.path == P("/World/Inst"))
        << fr.prim.path.str();
  }
  // Filters on the state's flags agree with the flags computed from scratch.
  for (const TraversalFrame& fr : *world) {
    // The mask names exactly the bits a frame's state is compared on. A wider mask, for instance
    // one with MODEL, could add a bit the state does not hold, and the equality would fail for
    // that reason alone.
    auto flags = composition::compute_prim_flags(fr.prim, PrimFlags::LOW | PrimFlags::INSTANCE);
    ASSERT_TRUE(flags);
    EXPECT_EQ(*flags, fr.state.flags) << fr.prim.path.str();
  }
}

// The prim list and the listed paths keep the children the filter passes,
// in composed order, the same ones with the same flags as the frames.
TEST(PrimTree, ChildListsAgreeWithTheFrames) {
  StageFiles f;
  write_scene(f);
  Stage stage = f.open_stage("/s/root.usda", {}, std::nullopt, /*load_nothing=*/true);
  // A filter is a set of required flags, a set of rejected flags and the proxy switch. Requiring
  // nothing and rejecting D leaves Over with its 3; requiring X leaves Cls with its 15. Heavy
  // drops out of the second case only because this stage loads nothing: its flags are 5, without
  // L.
  struct Case {
    PrimFlagsPredicate filter;
    const char* names;
  } cases[] = {
      {{0, 0, true}, "Mesh FromSub Over Cls Off Heavy Inst Chosen Typed "},
      {{A | L | D, X, true}, "Mesh FromSub Inst Chosen Typed "},
      {{0, D, true}, "Over "},
      {{X, 0, true}, "Cls "},
  };
  for (const Case& c : cases) {
    auto prims = children(Prim{stage, P("/World")}, c.filter);
    ASSERT_TRUE(prims);
    std::string names;
    // Every name is followed by a space, the last one too, which is why the expected strings end
    // in one.
    for (const Prim& p : *prims) names += std::string(*p.path.name()) + " ";
    EXPECT_EQ(names, c.names);
    // The same question is put to all three listing calls, so a change in how one of them filters
    // or orders shows up against the others.
    auto listed = composition::read_listed_children(stage, P("/World"), c.filter);
    auto frames = composition::read_filtered_children(stage, P("/World"), c.filter, std::nullopt);
    auto list = composition::read_child_list(stage, P("/World"), c.filter, std::nullopt);
    ASSERT_TRUE(listed);
    ASSERT_TRUE(frames);
    ASSERT_TRUE(list);
    // These size checks are ASSERTs because the loop below indexes three containers by the length
    // of the first; a mismatch must stop the test before an index runs past an end.
    ASSERT_EQ(listed->size(), prims->size());
    ASSERT_EQ(frames->size(), prims->size());
    ASSERT_EQ(list->children.size(), prims->size());
    for (size_t i = 0; i < prims->size(); ++i) {
      const TraversalFrame& fr = (*frames)[i];
      EXPECT_EQ(fr.prim.path, (*prims)[i].path);
      EXPECT_EQ(fr.state.path, (*prims)[i].path);
      EXPECT_EQ((*listed)[i].path, (*prims)[i].path);
      EXPECT_EQ((*listed)[i].flags, fr.state.flags) << fr.prim.path.str();
      // The list's shared part is each frame's state.
      EXPECT_EQ(list->children[i].path, (*prims)[i].path);
      EXPECT_EQ(list->children[i].flags, fr.state.flags) << fr.prim.path.str();
      // The child list keeps the revision and instance_known once for all its children, while each
      // frame carries its own copy, so every frame is compared with the same two values.
      EXPECT_EQ(list->revision, fr.state.revision);
      EXPECT_EQ(list->instance_known, fr.state.instance_known);
    }
  }
  // A child with a spec in the root layer is listed with that spec's path
  // record; one the root layer has no spec for, with a path of its own.
  const std::shared_ptr<sdf::Layer> root = f.open("/s/root.usda").layer();
  auto listed = composition::read_listed_children(stage, P("/World"), {0, 0, true});
  ASSERT_TRUE(listed);
  size_t shared = 0;
  for (const composition::ListedChild& child : *listed) {
    // The lookup gives null where root.usda has no spec for the child. FromSub, known only to the
    // sublayer, is the single such name here.
    const Path* stored = root->data().stored_child_path(P("/World"), *child.path.name());
    EXPECT_EQ(stored != nullptr, child.path.str() != "/World/FromSub") << child.path.str();
    if (stored == nullptr) continue;
    // Equal text would pass an ordinary comparison; the record check proves that the listing
    // reused the layer's stored path and did not build another.
    EXPECT_TRUE(child.path.same_record(*stored)) << child.path.str();
    ++shared;
  }
  // Nine children are listed and FromSub is skipped, which leaves eight. The exact count also
  // keeps the loop from passing without having compared a record.
  EXPECT_EQ(shared, 8u);
}

// Children follow the stage's relocations: a relocated child is listed under
// its new name, in its old place, as the stage's own namespace walk lists it.
TEST(PrimTree, RelocatedChildrenAreListedUnderTheirNewNames) {
  // Arm comes from the referenced file and is renamed by the root layer. Limb must print before
  // Body, since Arm stood there, and Hand must follow its parent to the new name.
  StageFiles f;
  f.write("/s/root.usda", R"((
  relocates = { </World/Char/Arm>: </World/Char/Limb> }
)
def "World" { def "Char" ( references = @char.usda@</Char> ) {} }
)");
  f.write("/s/char.usda", "def \"Char\" { def \"Arm\" { def \"Hand\" {} } def \"Body\" {} }\n");
  Stage stage = f.open_stage("/s/root.usda");
  EXPECT_EQ(dump(stage, P("/World/Char"), {}),
            "Limb - def 7\n"
            "  Hand - def 7\n"
            "Body - def 7\n");
}

// A prim's status and type answer as its composed metadata read field by
// field, across arcs, instances, overs, classes and specs of sublayers.
TEST(PrimStatusTest, AnswersAsTheComposedMetadata) {
  // The expected status is rebuilt from single metadata reads, so the combined read and the field
  // reads have to agree, whichever arc an opinion arrives through.
  StageFiles f;
  write_scene(f);
  // Derived takes the inactive opinion over from its class, while Again overrules it with an
  // opinion of its own. OnlyOver has specs but no definition, so it must read as present and not
  // defining.
  f.write("/s/extra.usda", R"(class Scope "Base" ( active = false prepend apiSchemas = ["MaterialBindingAPI"] ) {}
def "Derived" ( inherits = </Base> ) {}
def "Again" ( inherits = </Base> active = true ) {}
over "OnlyOver" ( apiSchemas = ["A", "B"] ) {}
)");
  // A separate top layer brings both files together, so the shared scene stays as the other tests
  // expect it.
  f.write("/s/top.usda", "(\n  subLayers = [@root.usda@, @extra.usda@]\n)\n");
  Stage stage = f.open_stage("/s/top.usda");
  const char* paths[] = {"/World",        "/World/Mesh",      "/World/Over",    "/World/Over/Below",
                         "/World/Cls",    "/World/Cls/Inside", "/World/Off",    "/World/Heavy",
                         "/World/Inst",   "/World/Inst/Geo",  "/World/Chosen", "/World/Chosen/Red",
                         "/World/FromSub", "/World/Typed",    "/World/Missing", "/Base",
                         "/Derived",      "/Again",           "/OnlyOver"};
  size_t with_spec = 0;
  for (const char* text : paths) {
    SCOPED_TRACE(text);
    const Path path = P(text);
    auto st = composition::prim_status(stage, path);
    ASSERT_TRUE(st) << st.error().display();
    auto spec = composition::object_has_spec(stage, path);
    ASSERT_TRUE(spec);
    auto active = composition::read_metadata(stage, path, sdf::FieldKey::Active);
    auto specifier = composition::read_metadata(stage, path, sdf::FieldKey::Specifier);
    ASSERT_TRUE(active && specifier);
    // This is the answer for a path without specs. Active is 2 there, a third value beside 0 and
    // 1, so a missing prim is not mistaken for an inactive one.
    PrimStatus want{2, 0, 0, 0};
    if (*spec) {
      ++with_spec;
      // A prim with specs but no active opinion counts as active; only an authored false gives 0.
      want.active = !*active || *(*active)->get<VT::Bool>() ? 1 : 0;
      // A missing specifier opinion is treated as an over, so such a prim is neither defining nor
      // a class.
      const vt::Specifier sp = *specifier ? *(*specifier)->get<VT::Specifier>() : vt::Specifier::Over;
      // A class counts as defining too, so /World/Cls has both this and is_class set. The status
      // speaks of the prim alone: Below is defining here, although its flags lack D because of the
      // over above it.
      want.defining = sp != vt::Specifier::Over ? 1 : 0;
      want.is_class = sp == vt::Specifier::Class ? 1 : 0;
      // This stage opens with its payloads loaded, so each prim with specs expects 1. That holds
      // for the inactive Off as well, whose flags nevertheless lack L: the status does not mix
      // activity into loading.
      want.loaded = 1;
    }
    EXPECT_EQ(*st, want);

    auto info = prim_type_info(Prim{stage, path});
    auto type = composition::read_metadata(stage, path, sdf::FieldKey::TypeName);
    auto api = composition::read_metadata(stage, path, sdf::FieldKey::ApiSchemas);
    ASSERT_TRUE(info && type && api);
    EXPECT_EQ((*info)->type_name().str(), *type ? (*type)->get<VT::Token>()->str() : "");
    // On the expected side only explicit items count, so a missing opinion or one of another kind
    // leaves the list empty.
    std::vector<tf::Token> schemas;
    if (*api)
      if (const auto* op = (*api)->get<VT::TokenListOp>()) schemas = op->explicit_items;
    EXPECT_EQ((*info)->applied_api_schemas(), schemas);
  }
  // Of the nineteen paths only /World/Missing is meant to have no spec. The lower bound keeps the
  // test from passing on a stage that composed next to nothing, where both sides would agree on
  // absence.
  EXPECT_GE(with_spec, 17u);
}

// Flags combine a prim's own status with what holds above it, so the cases pair each path with a
// mask and look at ancestors as well as at the prim.
TEST(PrimFlagsTest, MasksStatusesModelsAndLoadRules) {
  StageFiles f;
  write_scene(f);
  Stage stage = f.open_stage("/s/root.usda");
  // Among the low four bits the mask says how far to compute, and is no filter on the answer: mask
  // 8 on Inside returns 15, and mask 4 on Below returns 3, as D fails there but A and L hold. Bits
  // above that group can be asked for alone, so FromSub with only MODEL returns 0 and not 7.
  struct Case {
    const char* path;
    uint32_t mask;
    uint32_t flags;
  } cases[] = {
      {"/", 15, 7},
      {"/", 15 | PrimFlags::MODEL, 0x27},
      {"/", PrimFlags::INSTANCE, 0},
      {"/World", 15 | PrimFlags::MODEL, 0x27},
      {"/World/Mesh", 15 | PrimFlags::MODEL, 0x27},
      {"/World/FromSub", PrimFlags::MODEL, 0},
      {"/World/Cls/Inside", 8, 15},
      {"/World/Over/Below", 4, 3},
      {"/World/Off", 15, 4},
      {"/World/Off/Child", 15, 0},
      {"/World/Missing", 15, 0},
      {"/World/Heavy/Inner", 15, 7},
      {"/World/Inst", 15 | PrimFlags::INSTANCE, 0x17},
      {"/World/Inst/Geo", PrimFlags::INSTANCE | PrimFlags::IN_PROTOTYPE, 0},
  };
  for (const Case& c : cases) {
    auto flags = composition::compute_prim_flags(Prim{stage, P(c.path)}, c.mask);
    ASSERT_TRUE(flags) << c.path << ": " << flags.error().display();
    EXPECT_EQ(*flags, c.flags) << c.path << " mask " << c.mask;
  }
  // With everything unloaded, a payload prim is active but not loaded, and so is what lies below it.
  Stage unloaded = f.open_stage("/s/root.usda", {}, std::nullopt, true);
  // Without L the sum is 1 + 4 = 5, while Mesh, with no payload at or above it, keeps 7. Inner has
  // no payload of its own and loses L through its parent.
  EXPECT_EQ(composition::compute_prim_flags(Prim{unloaded, P("/World/Heavy")}, 15), A | D);
  EXPECT_EQ(composition::compute_prim_flags(Prim{unloaded, P("/World/Heavy/Inner")}, 15), A | D);
  EXPECT_EQ(composition::compute_prim_flags(Prim{unloaded, P("/World/Mesh")}, 15), A | L | D);
  auto st = composition::prim_status(unloaded, P("/World/Heavy"));
  ASSERT_TRUE(st);
  // Active and defining are set and loaded is not, which sets this apart from the 2 in front for
  // the missing prim on the next line.
  EXPECT_EQ(*st, (PrimStatus{1, 1, 0, 0}));
  EXPECT_EQ(composition::prim_status(unloaded, P("/World/Missing")), (PrimStatus{2, 0, 0, 0}));

  // The booleans tell in turn whether the prim is a model, a group and a component. The assembly
  // World is a group, Mesh and Inst are components, and the pseudo-root counts as a group without
  // any kind, which lets World below it be a model.
  struct ModelCase {
    const char* path;
    ModelInfo info;
  } models[] = {
      {"/", {true, true, false}},
      {"/World", {true, true, false}},
      {"/World/Mesh", {true, false, true}},
      {"/World/Inst", {true, false, true}},
      {"/World/FromSub", {}},
      {"/World/Off/Child", {}},
  };
  for (const ModelCase& m : models)
    EXPECT_EQ(composition::is_model(Prim{stage, P(m.path)}), m.info) << m.path;
}

// Composition passes over specifier opinions of another kind: the prim
// reads as undefined. Only the pseudo-root's fields arrive as stored, and
// there the specifier read fails with the cast.
TEST(PrimFlagsTest, ASpecifierOfTheWrongKind) {
  StageFiles f;
  f.write("/s/root.usda", "def \"A\" {}\n");
  Stage stage = f.open_stage("/s/root.usda");
  // This first read shows the flags as they were, and leaves the stage with an answer already
  // computed, so the later one must really follow the edit.
  EXPECT_EQ(composition::compute_prim_flags(Prim{stage, P("/A")}, 4), A | L | D);
  {
    LayerEdit edit(f.open("/s/root.usda"));
    // The text spells a real specifier, but the value is a Token; it is the value's kind that
    // decides and not its spelling.
    const vt::Value token = vt::Value::make<VT::Token>(tf::Token::from_str("def"));
    edit.data().set_field(P("/A"), "specifier", token);
    edit.data().set_field(P("/"), "specifier", token);
    edit.commit();
  }
  // With the odd opinion passed over, A has no specifier left. It stays active and loaded, so 1 +
  // 2 = 3 remains and neither D nor X is set.
  EXPECT_EQ(composition::compute_prim_flags(Prim{stage, P("/A")}, 15), A | L);
  auto root = composition::read_specifier(stage, P("/"));
  // The error is the point here: a read that fell back to "no opinion" for the pseudo-root would
  // return a value and stop the test at this line.
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().display(), "cannot cast Token to Specifier");
}

// Type information is kept between reads: edits of the type name and of
// the applied schemas must still show in the next read.
TEST(PrimTypeInfoTest, KeptAnswersFollowEdits) {
  StageFiles f;
  f.write("/s/root.usda", "def Xform \"A\" {}\ndef Scope \"B\" {}\n");
  Stage stage = f.open_stage("/s/root.usda");
  // Errors come back as text, so a failed read shows its message in the comparison and is never
  // dereferenced.
  auto type_of = [&](const char* path) {
    auto info = prim_type_info(Prim{stage, P(path)});
    return info ? std::string((*info)->type_name().str()) : "error: " + info.error().display();
  };
  EXPECT_EQ(type_of("/A"), "Xform");
  // The repeated read can be answered from what the first one kept, so the edit that follows meets
  // a stored answer and not an empty store.
  EXPECT_EQ(type_of("/A"), "Xform");
  {
    LayerEdit edit(f.open("/s/root.usda"));
    edit.data().set_field(P("/A"), "typeName", vt::Value::make<VT::Token>(tf::Token::from_str("Mesh")));
    edit.commit();
  }
  EXPECT_EQ(type_of("/A"), "Mesh");
  // B is read before its own edit on purpose: its type information is then already kept, and the
  // new schema list has to displace it.
  EXPECT_EQ(type_of("/B"), "Scope");
  {
    LayerEdit edit(f.open("/s/root.usda"));
    sdf::ListOp<tf::Token> op;
    // The list is made explicit, so it states the whole set of applied schemas and the result has
    // exactly one entry.
    sdf::set_items(op, sdf::ListOpKind::Explicit, {tf::Token::from_str("FirstAPI")}, true);
    edit.data().set_field(P("/B"), "apiSchemas", vt::Value::make<VT::TokenListOp>(std::move(op)));
    edit.commit();
  }
  auto info = prim_type_info(Prim{stage, P("/B")});
  ASSERT_TRUE(info) << info.error().display();
  ASSERT_EQ((*info)->applied_api_schemas().size(), 1u);
  EXPECT_EQ((*info)->applied_api_schemas()[0].str(), "FirstAPI");
  // An edit of B must leave the answer for A as the earlier edit made it.
  EXPECT_EQ(type_of("/A"), "Mesh");
}

// The strongest typeName opinion decides the type even when it is no
// token: then the prim has no type name, and the weaker token does not show.
TEST(PrimTypeInfoTest, AStrongerTypeNameOfAnotherKindHidesAWeakerToken) {
  // Two non-token values are tried: a String that spells a type name, which must not be converted,
  // and a value block, which must hide the weaker opinion as well.
  const vt::Value kinds[] = {vt::Value::make<VT::String>(std::string("Mesh")),
                             vt::Value::make<VT::ValueBlock>()};
  for (const vt::Value& strongest : kinds) {
    SCOPED_TRACE(strongest.type_name());
    StageFiles f;
    f.write("/s/root.usda", "(\n  subLayers = [@sub.usda@]\n)\n");
    // Both prims hold a proper token in this weaker layer, but only A receives a stronger opinion.
    // B is the control that shows the token does come through when nothing covers it.
    f.write("/s/sub.usda", "def Xform \"A\" {}\ndef Xform \"B\" {}\n");
    Stage stage = f.open_stage("/s/root.usda");
    {
      // A created spec holds its fields as plain values.
      LayerEdit edit(f.open("/s/root.usda"));
      // The root layer has only a sublayer list at first, so the spec for A has to exist before a
      // field can be set on it.
      edit.data().create_spec(P("/A"), sdf::SpecType::Prim);
      edit.data().set_field(P("/A"), "typeName", strongest);
      edit.commit();
    }
    // With the indexes filled, as a traversal leaves them.
    ASSERT_TRUE(composition::prim_status(stage, P("/A")) && composition::prim_status(stage, P("/B")));
    auto a = prim_type_info(Prim{stage, P("/A")});
    auto b = prim_type_info(Prim{stage, P("/B")});
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)->type_name().str(), "");
    EXPECT_EQ((*b)->type_name().str(), "Xform");
  }
}

constexpr std::string_view kTypedBase[] = {"Typed"};
// These two types exist only in the registry this test builds. That gives the fallback lists known
// names to hit, while Future, Later and Unknown stay unregistered.
constexpr SchemaSpec kLampAndGauge[] = {
    {.name = "Lamp", .bases = kTypedBase, .kind = SchemaKind::ConcreteTyped},
    {.name = "Gauge", .bases = kTypedBase, .kind = SchemaKind::ConcreteTyped}};

// An unregistered type name takes the first registered type that the
// stage's "fallbackPrimTypes" lists for it; the session layer's dictionary
// composes over the root layer's.
TEST(PrimTypeInfoTest, FallbackTypesComposeFromTheSessionAndRootLayers) {
  // The USD family is registered first and the test's own family is added to the same tables
  // before the build, so one registry knows both.
  auto tables = SchemaRegistry::register_families(SchemaRegistry::new_tables(), schema_registry::USD_FAMILY);
  tables = SchemaRegistry::register_families(std::move(tables),
                                             SchemaFamily{"/s/lamp.usda", kLampAndGauge, {}, {}});
  auto registry = SchemaRegistry::build(std::move(tables));
  ASSERT_TRUE(registry);
  StageFiles f;
  // The fixture needs the registry before open_stage is called, since the stages opened below
  // resolve their fallbacks against it.
  f.registry = *registry;
  // For Future the list is walked in order: Unknown is not registered and is passed over, Lamp is
  // registered and wins, and Gauge is never reached. Later has a single candidate, Lamp.
  f.write("/s/root.usda", R"((
  fallbackPrimTypes = {
    token[] Future = ["Unknown", "Lamp", "Gauge"]
    token[] Later = ["Lamp"]
  }
)
def Future "F" {}
def Later "L" {}
def Gauge "G" {}
)");
  // The dictionaries merge key by key and the stronger array replaces the weaker one whole. Future
  // then offers only Gauge, while Later, absent here, still finds Lamp in the root layer.
  f.write("/s/session.usda", "(\n  fallbackPrimTypes = {\n    token[] Future = [\"Gauge\"]\n  }\n)\n");
  // A block in the session layer hides the entire dictionary and not just one key, so both F and L
  // end with neither a fallback nor a schema type, written "-/".
  f.write("/s/blocked.usda", "(\n  fallbackPrimTypes = None\n)\n");
  // "fallback type / schema type" of /F and of /L.
  struct Case {
    std::optional<std::string> session;
    const char* f;
    const char* l;
  } cases[] = {{std::nullopt, "Lamp/Lamp", "Lamp/Lamp"},
               {"/s/session.usda", "Gauge/Gauge", "Lamp/Lamp"},
               {"/s/blocked.usda", "-/", "-/"}};
  // Each session choice runs twice, with the indexes empty and with them filled, because the read
  // takes a different route in each case and both must give the same answer.
  for (const Case& c : cases)
    for (const bool indexed : {false, true}) {
      SCOPED_TRACE(c.session.value_or("no session layer"));
      SCOPED_TRACE(indexed ? "indexes filled first" : "no index filled");
      // A new stage for each round keeps answers stored in one round from serving the next.
      Stage stage = f.open_stage("/s/root.usda", {}, c.session);
      // Filled indexes, as a traversal leaves them, take the one-pass read.
      if (indexed) {
        for (const char* path : {"/F", "/L", "/G"}) ASSERT_TRUE(composition::prim_status(stage, P(path)));
      }
      // The helper joins the chosen fallback and the resulting schema type, with "-" for no
      // fallback. A registered type such as Gauge therefore gives "-/Gauge", and an unresolved one
      // "-/".
      auto types = [&](const char* path) -> std::string {
        auto info = prim_type_info(Prim{stage, P(path)});
        if (!info) return "error: " + info.error().display();
        const auto& chosen = (*info)->fallback_type();
        return (chosen ? std::string(chosen->str()) : "-") + "/" +
               std::string((*info)->schema_type_name().str());
      };
      EXPECT_EQ(types("/F"), c.f);
      EXPECT_EQ(types("/L"), c.l);
      EXPECT_EQ(types("/G"), "-/Gauge");  // registered: never looked up
      // The type name stays the authored one.
      EXPECT_EQ(type_name(Prim{stage, P("/F")}), "Future");
    }
}

// An instance and its prototype are two ways to reach the same prims, so the population mask has
// to hold on both; otherwise D would be hidden under /W/I and visible under the prototype.
TEST(InstanceProxies, APrototypeShowsOnlyWhatTheMaskShowedItsInstance) {
  StageFiles f;
  f.write("/s/root.usda",
          "def \"Src\" {\n def \"C\" {}\n def \"D\" {}\n}\n"
          "def \"W\" {\n def \"I\" (\n  instanceable = true\n  references = </Src>\n ) {}\n}\n");
  // The mask names a child of the instance and must be set before the stage opens. Src lies
  // outside it and still supplies C through the reference.
  f.population_mask = {P("/W/I/C")};
  Stage stage = f.open_stage("/s/root.usda");
  struct Case {
    const char* path;
    bool has_spec;
  } cases[] = {
      {"/W/I/C", true},
      {"/W/I/D", false},
      {"/__Prototype_1/C", true},
      {"/__Prototype_1/D", false},
  };
  // The scene has one instance, so its prototype is the first and its path can be written out. A
  // masked path reads as having no spec and is not an error.
  for (const Case& c : cases) {
    auto has = composition::object_has_spec(stage, P(c.path));
    ASSERT_TRUE(has) << has.error().display();
    EXPECT_EQ(*has, c.has_spec) << c.path;
  }
  // Listing has to obey the mask as the direct reads do, so D must be absent here too.
  auto listed = children(Prim{stage, P("/__Prototype_1")}, PrimFlagsPredicate{});
  ASSERT_TRUE(listed) << listed.error().display();
  std::string names;
  for (const Prim& p : *listed) names += std::string(p.path.str()) + " ";
  EXPECT_EQ(names, "/__Prototype_1/C ");
}

// A listed proxy takes its prototype's status: an opinion authored inside
// the instance is not the prototype's, and a prim outside any instance keeps
// its own.
TEST(InstanceProxies, ListedChildrenTakeThePrototypesStatus) {
  StageFiles f;
  f.write("/s/root.usda", R"(def "Src" { def "C" {} }
def "I" ( instanceable = true references = </Src> ) { over "C" ( active = false ) {} }
def "Plain" ( references = </Src> ) { over "C" ( active = false ) {} }
)");
  Stage stage = f.open_stage("/s/root.usda");
  EXPECT_EQ(dump(stage, P("/I"), {}), "C - def 7\n");
  EXPECT_EQ(dump(stage, P("/Plain"), {}), "C - def 4\n");
}

TEST(InstanceProxies, ReadThroughThePrototype) {
  StageFiles f;
  write_scene(f);
  Stage stage = f.open_stage("/s/root.usda");
  const Prim inst{stage, P("/World/Inst")}, geo{stage, P("/World/Inst/Geo")};
  // The instance itself is no proxy; only prims below it are. The split matters further down,
  // where the two prototype lookups each answer for one of the two kinds.
  EXPECT_EQ(composition::read_is_instance_proxy(inst), false);
  auto proxy = composition::read_is_instance_proxy(geo);
  ASSERT_TRUE(proxy) << proxy.error().display();
  EXPECT_TRUE(*proxy);
  auto proto = composition::read_instance_prototype(geo);
  ASSERT_TRUE(proto);
  ASSERT_TRUE(proto->has_value());
  // The prototype's number is left open and only the two ends of the path are checked, as the test
  // needs no particular number.
  EXPECT_TRUE((*proto)->path.str().starts_with("/__Prototype_")) << (*proto)->path.str();
  EXPECT_TRUE((*proto)->path.str().ends_with("/Geo"));
  // This lookup finds the prototype prim that stands behind a proxy, so it gives an empty result
  // for the instance root, without an error.
  EXPECT_EQ(composition::read_instance_prototype(inst)->has_value(), false);
  EXPECT_EQ(type_name(geo), "Mesh");
  EXPECT_EQ(composition::object_has_spec(stage, P("/World/Inst/Geo")), true);
  // The attribute x is authored on the referenced asset, so a property of the instance root is
  // found through the arc although root.usda never mentions it.
  EXPECT_EQ(composition::object_has_spec(stage, P("/World/Inst.x")), true);
  EXPECT_EQ(composition::object_has_spec(stage, P("/World/Inst/Nope")), false);
  // Flags of a proxy come from the prototype's prim; it lies in no prototype itself.
  EXPECT_EQ(composition::compute_prim_flags(geo, 15 | PrimFlags::IN_PROTOTYPE), A | L | D);
  // Asked about the prototype's own prim, the same bit that was absent for the proxy is present.
  // The mask holds that bit alone, so no low bits join the answer.
  auto in_proto = composition::compute_prim_flags(**proto, PrimFlags::IN_PROTOTYPE);
  ASSERT_TRUE(in_proto);
  EXPECT_EQ(*in_proto, PrimFlags::IN_PROTOTYPE);
  auto inst_children = children(inst, {});
  ASSERT_TRUE(inst_children);
  ASSERT_EQ(inst_children->size(), 1u);
  // Children of an instance are named under the instance, so callers do not see prototype paths
  // unless they ask for them.
  EXPECT_EQ((*inst_children)[0].path, P("/World/Inst/Geo"));
  // A property path of a prototype root has no spec.
  const Path proto_root = *(*proto)->path.parent();
  // The instance itself is served by that root; no other prim is.
  auto served = composition::read_prototype_of_instance(inst);
  ASSERT_TRUE(served && *served) << (served ? "none" : served.error().display());
  // Prototype roots are found only from the instance: Geo, a proxy, and World, an ordinary prim,
  // both give an empty result.
  EXPECT_EQ((*served)->path, proto_root);
  EXPECT_EQ(composition::read_prototype_of_instance(geo)->has_value(), false);
  EXPECT_EQ(composition::read_prototype_of_instance(Prim{stage, P("/World")})->has_value(), false);
  EXPECT_EQ(composition::object_has_spec(stage, proto_root.append_property("x").value()), false);
  EXPECT_EQ(composition::read_specifier(stage, proto_root), vt::Specifier::Def);
  // The kind authored on the asset belongs to Inst, where the metadata test reads "component". The
  // prototype root shows none, yet still answers as a def.
  EXPECT_EQ(composition::read_metadata_by_name(stage, proto_root, "kind").value(), std::nullopt);
}

// Reads made in one batch answer as each on its own does; a read of a path
// inside a prototype needs an access of its own, and the batch's reads then
// run again, unshared.
TEST(ReadBatch, AnswersAsReadsOnTheirOwn) {
  StageFiles f;
  write_scene(f);
  const PrimFlagsPredicate all{0, 0, true};
  // Two stages are opened, so the reads made alone cannot borrow anything that the batch has
  // loaded or kept.
  Stage batched = f.open_stage("/s/root.usda");
  std::string shared;
  int runs = 0;
  // A batch may call this function more than once, so it has to be repeatable: it assigns the
  // whole text anew, where appending would double the output on a second run.
  const auto read = [&] {
    ++runs;
    shared = dump(batched, Path::absolute_root(), all);
  };
  // The first reads load the referenced layers: the batch runs again after.
  composition::read_batch(batched, read);
  Stage alone = f.open_stage("/s/root.usda");
  EXPECT_EQ(shared, dump(alone, Path::absolute_root(), all));
  // Two dumps that failed alike would also be equal. Looking for a deep prim proves that the batch
  // really walked the scene.
  EXPECT_NE(shared.find("Inside"), std::string::npos) << shared;
  runs = 0;
  shared.clear();
  composition::read_batch(batched, read);
  // The layers are loaded by now, so nothing forces a repeat and one run must do. The counter and
  // the text are cleared first, to judge this batch alone.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(shared, dump(alone, Path::absolute_root(), all));

  // The prototype path is fetched before the batch starts, so the batch contains just the one read
  // whose repeat is counted.
  auto proto = composition::read_instance_prototype(Prim{batched, P("/World/Inst/Geo")});
  ASSERT_TRUE(proto && *proto);
  const Path geo = (*proto)->path;
  std::string type;
  runs = 0;
  composition::read_batch(batched, [&] {
    ++runs;
    type = type_name(Prim{batched, geo});
  });
  EXPECT_EQ(type, "Mesh");
  // One run finds that the read needs its own access, and the second completes it; a count of 1
  // would mean the repeat did not take place.
  EXPECT_EQ(runs, 2);
}

TEST(PrimState, ActivityAndVariantSelections) {
  StageFiles f;
  write_scene(f);
  Stage stage = f.open_stage("/s/root.usda");
  // Activity needs the whole chain: Child has no opinion of its own but sits below the inactive
  // Off. A missing prim reads false as well, without an error, and the proxy Geo answers like any
  // active prim.
  struct Case {
    const char* path;
    bool active;
  } cases[] = {{"/", true},
               {"/World", true},
               {"/World/Off", false},
               {"/World/Off/Child", false},
               {"/World/Missing", false},
               {"/World/Inst/Geo", true}};
  for (const Case& c : cases)
    EXPECT_EQ(composition::read_is_active(Prim{stage, P(c.path)}), c.active) << c.path;
  // The same after a listing kept the status of each child of /World.
  Stage listed = f.open_stage("/s/root.usda");
  // This listing runs first so that statuses are already kept when the same cases are read again;
  // stored and fresh answers must not differ.
  ASSERT_TRUE(children(Prim{listed, P("/World")}, PrimFlagsPredicate{PrimFlags::DEFINED, 0, true}));
  for (const Case& c : cases)
    EXPECT_EQ(composition::read_is_active(Prim{listed, P(c.path)}), c.active) << "listed " << c.path;

  // A property path is accepted here and answers for the prim that owns the property.
  auto chosen = variant_selections(Prim{stage, P("/World/Chosen.attr")});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (std::vector<std::pair<std::string, std::string>>{{"look", "red"}}));
  // No selections gives an empty list and not an error, both for a prim without variants and for
  // one below an inactive prim.
  EXPECT_TRUE(variant_selections(Prim{stage, P("/World")})->empty());
  EXPECT_TRUE(variant_selections(Prim{stage, P("/World/Off/Child")})->empty());
}

TEST(Metadata, ComposedAcrossLayersAndArcs) {
  StageFiles f;
  write_scene(f);
  Stage stage = f.open_stage("/s/root.usda");
  // The helper separates three outcomes: a failed read, a read that found no opinion, shown as
  // "-", and a value that does or does not turn into text.
  auto token = [&](const char* path, const char* field) -> std::string {
    auto v = composition::read_metadata_by_name(stage, P(path), field);
    if (!v) return "error: " + v.error().display();
    if (!*v) return "-";
    auto s = value::into_string(**v);
    return s ? *s : "error: " + s.error().display();
  };
  EXPECT_EQ(token("/World/Mesh", "kind"), "component");     // the stronger layer wins
  EXPECT_EQ(token("/World/Inst", "kind"), "component");     // through the reference
  EXPECT_EQ(token("/World/Inst/Geo", "typeName"), "Mesh");  // through the prototype
  EXPECT_EQ(token("/World/Off", "kind"), "-");
  EXPECT_EQ(token("/World/Off/Child", "typeName"), "-");  // below an inactive prim
  EXPECT_EQ(token("/World/Missing", "kind"), "-");

  auto data = composition::read_metadata_by_name(stage, P("/World/Mesh"), "customData");
  ASSERT_TRUE(data && *data);
  // Both entries, a and b, come from the over in the sublayer; the stronger root layer has no
  // customData for Mesh and so does not hide them.
  EXPECT_EQ((*data)->get<VT::Dictionary>()->size(), 2u);

  EXPECT_EQ(composition::read_specifier(stage, P("/World/Over")), vt::Specifier::Over);
  EXPECT_EQ(composition::read_specifier(stage, P("/World/Cls")), vt::Specifier::Class);
  // A missing prim has no specifier at all, which differs from Over; the status test has to supply
  // Over itself when it finds nothing.
  EXPECT_EQ(composition::read_specifier(stage, P("/World/Missing")), std::nullopt);
  EXPECT_EQ(composition::read_property_spec_kind(stage, P("/World/Inst.x")), sdf::SpecType::Attribute);
  // Despite its name the call takes a prim path as well and answers Prim, so callers cannot take a
  // result as proof that the path names a property.
  EXPECT_EQ(composition::read_property_spec_kind(stage, P("/World/Inst")), sdf::SpecType::Prim);
  EXPECT_EQ(composition::read_property_spec_kind(stage, P("/World/Inst.y")), std::nullopt);

  // An asset path gives back its authored text without being resolved, whereas an Int is refused
  // with a cast error and not formatted as digits.
  EXPECT_EQ(value::into_string(vt::Value::make<VT::AssetPath>(vt::AssetPath::from_authored("a.usda"))),
            "a.usda");
  auto bad = value::into_string(vt::Value::make<VT::Int>(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "cannot cast Int to String");
}

// An error becomes a single entry of the list, so a comparison fails with the message in view and
// a failed read cannot pass for an empty target list.
std::vector<std::string> texts(const common::Expected<std::vector<Path>, Error>& paths) {
  std::vector<std::string> out;
  if (!paths) return {"error: " + paths.error().display()};
  for (const Path& p : *paths) out.emplace_back(p.str());
  return out;
}

using Texts = std::vector<std::string>;

TEST(Targets, ListOpsFoldAcrossLayersAndArcs) {
  StageFiles f;
  // Targets a and Q.b name each other, so forwarding meets a cycle. From /P.a it enters /Q.b,
  // takes /Y, meets /P.a again and drops it, then goes on to /X, which gives /Y, /X. The
  // relationships pre, app, add and blocked each have a weaker opinion in sub.usda to fold over.
  f.write("/s/root.usda", R"((
  subLayers = [@sub.usda@]
)
def "P" ( references = @asset.usda@</Asset> ) {
  prepend rel pre = [</B>, </C>]
  append rel app = </A>
  add rel add = </A>
  rel vec = [</X>, </Y>, </X>]
  rel blocked = None
  rel a = [</Q.b>, </X>]
  custom double c
  prepend double c.connect = <../P.a>
}
def "Q" {
  rel b = [</Y>, </P.a>]
}
def "Inst" ( instanceable = true references = @asset.usda@</Asset> ) {}
)");
  f.write("/s/sub.usda", R"(over "P" {
  rel pre = [</A>, </C>]
  rel app = [</A>, </B>]
  rel add = [</A>, </B>]
  rel blocked = </Z>
}
)");
  // These targets are written in the asset's own namespace. Those inside /Asset can be mapped to
  // the referencing prim; /Elsewhere lies outside the reference's root and has no counterpart
  // there.
  f.write("/s/asset.usda", R"(def "Asset" {
  rel inside = [<Child>, <../Asset/Child.x>]
  rel outside = </Elsewhere>
  def "Child" { rel up = <..> }
}
)");
  Stage stage = f.open_stage("/s/root.usda");
  auto targets = [&](const char* path) {
    return texts(composition::read_relationship_targets(Relationship{stage, P(path)}));
  };
  // Prepending B, C to the weaker A, C moves C to the front instead of repeating it: B, C, A.
  // Appending A to A, B moves A to the end: B, A. Adding A changes nothing, because it is already
  // in the list.
  EXPECT_EQ(targets("/P.pre"), (Texts{"/B", "/C", "/A"}));
  EXPECT_EQ(targets("/P.app"), (Texts{"/B", "/A"}));
  EXPECT_EQ(targets("/P.add"), (Texts{"/A", "/B"}));
  // An explicit list loses its repeats too: X, Y, X keeps the first X.
  EXPECT_EQ(targets("/P.vec"), (Texts{"/X", "/Y"}));
  // None empties the list and hides the sublayer's /Z. A prim path and a missing relationship also
  // read as empty, so an empty result alone does not tell these cases apart.
  EXPECT_EQ(targets("/P.blocked"), Texts{});
  EXPECT_EQ(targets("/P"), Texts{});
  EXPECT_EQ(targets("/Nowhere.rel"), Texts{});
  // Relative targets anchor at the referenced site and map to the referencing prim.
  EXPECT_EQ(targets("/P.inside"), (Texts{"/P/Child", "/P/Child.x"}));
  EXPECT_EQ(targets("/P/Child.up"), (Texts{"/P"}));
  // Inside an instance, targets come back under the instance.
  EXPECT_EQ(targets("/Inst/Child.up"), (Texts{"/Inst"}));
  // The relative path starts from the owning prim: from /P, ".." is the root, and so "../P.a"
  // becomes /P.a.
  EXPECT_EQ(texts(composition::read_attribute_connections(Attribute{stage, P("/P.c")})), (Texts{"/P.a"}));

  // A target the reference cannot carry is left out with an error.
  EXPECT_EQ(targets("/P.outside"), Texts{});
  auto errors = stage.composition_errors();
  ASSERT_TRUE(errors);
  bool found = false;
  // Other kinds of error may be in the list and are skipped. An error of this kind must belong to
  // /P; Inst refers to the same asset, but its outside relationship is never read here.
  for (const pcp::CompositionError& e : errors->errors)
    if (const auto* x = std::get_if<pcp::CompositionError::InvalidExternalTargetPath>(&e.v)) {
      found = true;
      // The error names the target as the asset wrote it, since there is no mapped form to report.
      EXPECT_EQ(x->target, P("/Elsewhere"));
      EXPECT_EQ(x->composing, P("/P"));
      EXPECT_EQ(x->arc, pcp::ArcKind::Reference);
      EXPECT_EQ(x->arc_root, P("/P"));
    }
  EXPECT_TRUE(found);

  // Forwarding replaces relationships by their targets, each path once.
  EXPECT_EQ(texts(composition::read_forwarded_targets(Relationship{stage, P("/P.a")})), (Texts{"/Y", "/X"}));
}

}  // namespace
}  // namespace rovuvirod::usd::usd

namespace rovuvirod::usd::usd {
namespace {

TEST(StageErrors, PrimsWhoseSettleCheckFailedAreListed) {
  StageFiles f;
  f.write("/s/root.usda", "def \"A\" { def \"B\" {} }\n");
  Stage stage = f.open_stage("/s/root.usda");
  {
    // What a failed reconcile check leaves for a dropped index.
    auto cache = stage.composition().index_cache.borrow_mut();
    // Both records carry the current recheck_epoch and differ in their message: /A/B has one and
    // /A has none, so only /A/B may be reported. The borrow of the cache ends with this block,
    // before the stage is asked for its errors.
    cache->state().change_records.insert(
        P("/A/B"), pcp::ChangeRecord{"layer gone", cache->state().recheck_epoch, {}, true});
    cache->state().change_records.insert(
        P("/A"), pcp::ChangeRecord{std::nullopt, cache->state().recheck_epoch, {}, true});
  }
  auto errors = stage.composition_errors();
  ASSERT_TRUE(errors.has_value());
  // The list can hold errors of several kinds, so only the settlement ones are gathered and then
  // compared whole, which also catches one too many.
  std::vector<pcp::CompositionError> settlement;
  for (const pcp::CompositionError& e : errors->errors)
    if (std::holds_alternative<pcp::CompositionError::SettlementFailed>(e.v)) settlement.push_back(e);
  EXPECT_EQ(
      settlement,
      (std::vector<pcp::CompositionError>{pcp::CompositionError::SettlementFailed{P("/A/B"), "layer gone"}}));
}

TEST(StageErrors, SublayerErrorsUnderMutedLayersAreDroppedOnlyWhenMuting) {
  using CE = pcp::CompositionError;
  StageFiles f;
  f.write("/s/root.usda", "(\n  subLayers = [@sub.usda@]\n)\n");
  f.write("/s/sub.usda", "def \"A\" {}\n");
  // The errors are put into the cache by hand, so the test is about which ones the stage reports
  // and not about how they arise. The stage arrives by value, and each call opens a new one, so
  // the muted case starts without traces of the other.
  auto listed = [&](Stage stage) {
    // Errors a composing pass met for the sublayer and under a layer never loaded.
    stage.composition().index_cache.borrow_mut()->state().pass_errors.errors = {
        CE::UnresolvedSublayer{"sub.usda", "/s/root.usda"},
        CE::UnresolvedSublayer{"y.usda", "/s/unloaded.usda"}};
    auto errors = stage.composition_errors();
    EXPECT_TRUE(errors.has_value());
    std::vector<std::string> out;
    // Only unresolved sublayers are collected, by asset path, so other errors do not disturb the
    // expected lists.
    for (const CE& e : errors->errors)
      if (const auto* u = std::get_if<CE::UnresolvedSublayer>(&e.v)) out.push_back(u->asset_path);
    return out;
  };
  // Without muting nothing is filtered: even the error whose introducer was never loaded is
  // listed.
  EXPECT_EQ(listed(f.open_stage("/s/root.usda")), (std::vector<std::string>{"sub.usda", "y.usda"}));
  // Muting sub drops the error naming it; one whose introducer names no
  // loaded layer stays.
  EXPECT_EQ(listed(f.open_stage("/s/root.usda", {"/s/sub.usda"})), (std::vector<std::string>{"y.usda"}));
}

}  // namespace
}  // namespace rovuvirod::usd::usd

namespace rovuvirod::usd::usd {
namespace {

TEST(RelationshipTargets, AClassTargetNamingAnInstanceOfTheClassIsLeftOut) {
  StageFiles f;
  // The three targets of peer cover the cases of a class target seen from an inheriting prim:
  // another inheritor, an unrelated prim, and a child of the class, which must turn into the
  // reader's own child.
  f.write("/s/root.usda", R"(class "Cls" {
  rel peer = [</B>, </C>, </Cls/Child>]
  def "Child" {}
}
def "A" ( inherits = </Cls> ) {}
def "B" ( inherits = </Cls> ) {}
def "C" {}
)");
  Stage stage = f.open_stage("/s/root.usda");
  auto targets = composition::read_relationship_targets(Relationship{stage, P("/A.peer")});
  ASSERT_TRUE(targets.has_value());
  // B inherits the class too: the class cannot own a target at one of its
  // instances. C is an ordinary outside target; Child lies in the class.
  EXPECT_EQ(*targets, (std::vector<Path>{P("/C"), P("/A/Child")}));
  auto errors = stage.composition_errors();
  ASSERT_TRUE(errors.has_value());
  std::vector<pcp::CompositionError> instance_errors;
  for (const pcp::CompositionError& e : errors->errors)
    if (std::holds_alternative<pcp::CompositionError::InvalidInstanceTargetPath>(e.v))
      instance_errors.push_back(e);
  // The whole vector is compared, so exactly one such error is allowed. It keeps the offending
  // target /B, the authoring property /Cls.peer with its layer, and the prim the read was made
  // for, /A.
  EXPECT_EQ(instance_errors,
            (std::vector<pcp::CompositionError>{pcp::CompositionError::InvalidInstanceTargetPath{
                false, P("/B"), P("/Cls.peer"), "/s/root.usda", P("/A")}}));
  // The class itself is no instance of itself: its own read keeps B.
  auto own = composition::read_relationship_targets(Relationship{stage, P("/Cls.peer")});
  ASSERT_TRUE(own.has_value());
  // Read on the class, the targets also keep their authored form: /Cls/Child is not moved to an
  // inheriting prim.
  EXPECT_EQ(*own, (std::vector<Path>{P("/B"), P("/C"), P("/Cls/Child")}));
}

}  // namespace
}  // namespace rovuvirod::usd::usd

namespace rovuvirod::usd::usd {
namespace {

TEST(RelationshipTargets, ListsAreKeptUntilTheirPrimChanges) {
  StageFiles f;
  // R takes from Cls a target at Q, and Q inherits Cls too. Settling that target means looking at
  // Q's index, so the read of R.r depends on more than its own prim. The targets of P.r need no
  // such look.
  f.write("/s/root.usda", R"(def "P" {
  rel r = [</X>, </Elsewhere/Y>]
  rel c = [</Cls/Z>]
}
class "Cls" { rel r = [</Q>] }
def "Q" ( inherits = </Cls> ) {}
def "R" ( inherits = </Cls> ) {}
)");
  Stage stage = f.open_stage("/s/root.usda");
  auto targets = [&](const char* path) {
    // A failed read is recorded by the EXPECT and then replaced by an empty list, so the test goes
    // on without dereferencing an error.
    auto r = composition::read_relationship_targets(Relationship{stage, P(path)});
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<Path>{};
  };
  // This is a reference into the live state and not a copy, so the checks below see lists that are
  // stored after this line.
  const auto& kept = stage.state().path_lists.lists[0];
  EXPECT_EQ(targets("/P.r"), (std::vector<Path>{P("/X"), P("/Elsewhere/Y")}));
  ASSERT_TRUE(kept.contains(P("/P.r")));
  // The second read finds a stored list and must return the same targets in the same order as the
  // first.
  EXPECT_EQ(targets("/P.r"), (std::vector<Path>{P("/X"), P("/Elsewhere/Y")}));
  // An answer that looked at another prim's index is not kept.
  EXPECT_EQ(targets("/R.r"), std::vector<Path>{});
  EXPECT_FALSE(kept.contains(P("/R.r")));
  {
    LayerEdit edit(f.open("/s/root.usda"));
    // The edit stores a plain path vector, replacing the authored targets as a whole. If the kept
    // list outlived the commit, the next read would still give /X and /Elsewhere/Y.
    edit.data().set_field(P("/P.r"), "targetPaths", vt::Value::make<VT::PathVec>(std::vector<Path>{P("/W")}));
    edit.commit();
  }
  EXPECT_EQ(targets("/P.r"), std::vector<Path>{P("/W")});
}

}  // namespace
}  // namespace rovuvirod::usd::usd
