// Composition arcs over small text layers: each arc kind, their strength
// order, map functions and offsets on the nodes, ancestral arcs reaching
// descendants, and the composition errors of bad arcs. Layers the indexer
// asks for are loaded between passes, as the stage does.
#include <gtest/gtest.h>

#include "layer_stack_fixture.h"
#include "pcp/index_cache_state.h"
#include "pcp/layer_graph_state.h"
#include "pcp/prim_indexer.h"
#include "rovuvirod/usd/pcp/index_cache.h"
#include "rovuvirod/usd/pcp/instancing.h"

namespace rovuvirod::usd::pcp {
namespace {

using test_stage::Stage;

Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

std::string base_name(const std::string& identifier) {
  return identifier.substr(identifier.rfind('/') + 1);
}

struct Scene {
  Stage s;
  std::unique_ptr<LayerGraph> g;
  LoadRules rules;
  std::unique_ptr<IndexCache> cache;

  void open(const std::string& root) { g = s.compose(root); }

  // Indexes the prim, loading every layer the indexer asked for and
  // composing again until nothing is missing.
  const IndexCacheEntry& index(std::string_view path) {
    for (int pass = 0; pass < 8; ++pass) {
      cache = std::make_unique<IndexCache>(rules);
      auto r = cache->ensure_prim_index(*g, P(path));
      EXPECT_TRUE(r.has_value());
      bool loaded = false;
      for (const LayerRequest& req : cache->state().request_log)
        if (req.satisfied == 0) loaded = load(req) || loaded;
      if (!loaded) break;
    }
    const IndexCacheEntry* e = cache->find_entry(P(path));
    EXPECT_NE(e, nullptr) << path;
    static const IndexCacheEntry empty;
    return e ? *e : empty;
  }

  bool load(const LayerRequest& req) {
    std::optional<uint32_t> id = g->find_layer_id(req.description);
    if (!id) {
      sdf::LayerRef ref;
      try {
        ref = s.open(req.description);
      } catch (const std::exception&) {
        g->state().failed_identifiers.try_emplace(req.description, nullptr);
        return true;
      }
      id = g->admit_layer(ref, false, nullptr).layer_id;
      s.load_tree(*g, ref);
      g->refresh(LayerGraphRefreshMode::Full, {});
      g->refresh_relocations();
    }
    const LayerStack& from = g->state().stacks.at(req.layer_id);
    std::optional<uint32_t> source = from.identity.root_stack ? std::nullopt : from.identity.source_stack;
    g->stack_for_identity(LayerStackIdentity::derived(*id, source));
    return true;
  }

  // The contributing nodes strongest first: "Arc layer:site".
  std::string nodes(const IndexCacheEntry& e) const {
    const PrimGraph& graph = e.prim_index.graph;
    std::string out;
    for (uint32_t n : graph.order()) {
      if (!graph.sites[n].active()) continue;
      const LayerStack& st = g->state().stacks.at(graph.node(n).layer_stack);
      out += (out.empty() ? "" : " ") + std::string(name(graph.node(n).arc)) + " " +
             base_name(g->identifier_text(st.layers.front().layer_id)) + ":" +
             std::string(graph.sites[n].path.str());
    }
    return out;
  }
  // The prim stack: "layer@offset*scale", strongest first.
  std::string stack(const IndexCacheEntry& e) const {
    std::string out;
    for (const PrimStackEntry& p : e.prim_index.prim_stack) {
      if (!e.prim_index.graph.sites[p.node].active()) continue;
      char buf[64];
      std::snprintf(buf, sizeof buf, "@%g*%g", p.offset, p.scale);
      out += (out.empty() ? "" : " ") + base_name(g->identifier_text(p.layer_id)) + buf;
    }
    return out;
  }
};

TEST(Arcs, EveryArcKindInStrengthOrder) {
  Scene sc;
  sc.s.write("/a/root.usda", R"(
def "P" (
  inherits = </I>
  specializes = </S>
  references = </R>
  payload = </L>
  variants = { string v = "x" }
  prepend variantSets = "v"
) {
  variantSet "v" = { "x" { } }
}
def "I" {}
def "S" {}
def "R" {}
def "L" {}
)");
  sc.open("/a/root.usda");
  const IndexCacheEntry& e = sc.index("/P");
  EXPECT_EQ(sc.nodes(e),
            "Root root.usda:/P Inherit root.usda:/I Variant root.usda:/P{v=x} Reference root.usda:/R "
            "Payload root.usda:/L Specialize root.usda:/S");
  EXPECT_TRUE(e.errors().empty());

  sc.rules.rules[P("/P")] = LoadRules::kNone;
  const IndexCacheEntry& unloaded = sc.index("/P");
  EXPECT_EQ(sc.nodes(unloaded),
            "Root root.usda:/P Inherit root.usda:/I Variant root.usda:/P{v=x} Reference root.usda:/R "
            "Specialize root.usda:/S");
}

TEST(Arcs, ReferencesCarryMapsOffsetsAndImpliedClasses) {
  Scene sc;
  sc.s.write("/a/root.usda", R"(
def "World" {
  def "Chair" ( references = @chair.usda@</Chair> (offset = 10; scale = 2) ) {}
}
class "_class_Chair" {}
)");
  sc.s.write("/a/chair.usda", R"(
def "Chair" ( inherits = </_class_Chair> ) {
  def "Leg" {}
}
class "_class_Chair" {}
)");
  sc.open("/a/root.usda");
  const IndexCacheEntry& chair = sc.index("/World/Chair");
  // The referencing stack's class is implied by the referenced inherit and
  // is stronger than the whole reference.
  EXPECT_EQ(sc.nodes(chair),
            "Root root.usda:/World/Chair Inherit root.usda:/_class_Chair Reference chair.usda:/Chair "
            "Inherit chair.usda:/_class_Chair");
  EXPECT_EQ(sc.stack(chair), "root.usda@0*1 root.usda@0*1 chair.usda@10*2 chair.usda@10*2");
  EXPECT_TRUE(chair.errors().empty());

  const PrimGraph& g = chair.prim_index.graph;
  uint32_t ref = kNoNode;
  for (uint32_t n : g.order())
    if (g.node(n).arc == ArcKind::Reference) ref = n;
  ASSERT_NE(ref, kNoNode);
  const MapFunction& m = g.node(ref).map_to_root;
  EXPECT_EQ(m.map_path(P("/Chair/Leg.x")), P("/World/Chair/Leg.x"));
  EXPECT_EQ(m.map_path(P("/Other")), std::nullopt);
  EXPECT_EQ(m.offset(), 10);
  EXPECT_EQ(m.scale(), 2);

  // The child takes the reference from its parent's index.
  const IndexCacheEntry& leg = sc.index("/World/Chair/Leg");
  EXPECT_EQ(sc.stack(leg), "chair.usda@10*2");
}

// The children of prims referencing one asset are each sited at their own
// path in it, whichever child was indexed before them.
TEST(Arcs, ChildrenBelowReferencesAreSitedAtTheirOwnPaths) {
  Scene sc;
  sc.s.write("/a/root.usda", R"(
def "A" ( references = @asset.usda@</Asset> ) {}
def "B" ( references = @asset.usda@</Asset> ) {}
)");
  sc.s.write("/a/asset.usda", R"(
def "Asset" {
  def "M1" {}
  def "M2" {}
}
)");
  sc.open("/a/root.usda");
  sc.index("/A");
  for (const char* child : {"/A/M1", "/B/M1", "/B/M2", "/A/M2", "/A/M1"}) {
    SCOPED_TRACE(child);
    ASSERT_TRUE(sc.cache->ensure_prim_index(*sc.g, P(child)).has_value());
    const IndexCacheEntry* e = sc.cache->find_entry(P(child));
    ASSERT_NE(e, nullptr);
    const std::string name(P(child).name().value_or(""));
    EXPECT_EQ(sc.nodes(*e), "Root root.usda:" + std::string(child) + " Reference asset.usda:/Asset/" + name);
  }
}

TEST(Arcs, ReferenceScaleHoldsTheRatioOfBothLayersRates) {
  // The referenced layer's rate: timeCodesPerSecond, else framesPerSecond,
  // else 24; one that is not positive counts as 24.
  const struct {
    std::string_view asset_metadata;
    std::string_view stack;
  } cases[] = {
      {"", "asset.usda@0*2"},
      {"framesPerSecond = 12", "asset.usda@0*4"},
      {"timeCodesPerSecond = 96\n framesPerSecond = 12", "asset.usda@0*0.5"},
      {"timeCodesPerSecond = 0", "asset.usda@0*2"},
  };
  for (const auto& c : cases) {
    Scene sc;
    sc.s.write("/a/root.usda", R"((
 timeCodesPerSecond = 48
)
def "A" ( references = @asset.usda@</Asset> ) {}
)");
    sc.s.write("/a/asset.usda", "(\n " + std::string(c.asset_metadata) + "\n)\ndef \"Asset\" {}\n");
    sc.open("/a/root.usda");
    const IndexCacheEntry& e = sc.index("/A");
    EXPECT_EQ(sc.stack(e), "root.usda@0*1 " + std::string(c.stack)) << c.asset_metadata;
    EXPECT_TRUE(e.errors().empty()) << c.asset_metadata;
  }
}

TEST(Arcs, SpecializesFoundThroughArcsAreWeakestOfAll) {
  Scene sc;
  sc.s.write("/a/root.usda", R"(
def "A" ( references = [@asset.usda@</Asset>, </Other>] ) {}
def "Other" {}
)");
  sc.s.write("/a/asset.usda", R"(
def "Asset" ( specializes = </Spec> ) {}
def "Spec" {}
)");
  sc.open("/a/root.usda");
  const IndexCacheEntry& e = sc.index("/A");
  EXPECT_EQ(
      sc.nodes(e),
      "Root root.usda:/A Reference asset.usda:/Asset Reference root.usda:/Other Specialize asset.usda:/Spec");
  EXPECT_EQ(sc.stack(e), "root.usda@0*1 asset.usda@0*1 root.usda@0*1 asset.usda@0*1");
}

// A class authored in a referenced asset is implied in the referencing
// stack, where an opinion for it is stronger than the asset's own; for a
// specialize as for an inherit, though every specialize stays weaker than
// the reference itself.
TEST(Arcs, ASpecializedSiteTheGraphHoldsAlreadyIsNotCopied) {
  // The asset references its own specialized class: the class composes
  // once, through the reference, and no weaker copy repeats it.
  Scene sc;
  sc.s.write("/a/root.usda", "def \"W\" ( references = @asset.usda@</Asset> ) {}\n");
  sc.s.write("/a/asset.usda", R"(
def "Asset" ( references = </Spec> specializes = </Spec> ) {}
class "Spec" { double s = 1 }
)");
  sc.open("/a/root.usda");
  const IndexCacheEntry& e = sc.index("/W");
  EXPECT_EQ(sc.nodes(e), "Root root.usda:/W Reference asset.usda:/Asset Reference asset.usda:/Spec");
  EXPECT_EQ(sc.stack(e), "root.usda@0*1 asset.usda@0*1 asset.usda@0*1");
}

TEST(Arcs, ImpliedClassesOfTheReferencingStackAreStronger) {
  Scene sc;
  sc.s.write("/a/root.usda", R"(
def "World" {
  def "A" ( references = @asset.usda@</Asset> ) {
    over "Spec" { double t = 9 }
    over "Class" { double t = 9 }
  }
}
)");
  sc.s.write("/a/asset.usda", R"(
def "Asset" {
  def "ItemS" ( specializes = </Asset/Spec> ) {}
  def "ItemI" ( inherits = </Asset/Class> ) {}
  class "Spec" { double t = 6 }
  class "Class" { double t = 6 }
}
)");
  sc.open("/a/root.usda");
  EXPECT_EQ(
      sc.nodes(sc.index("/World/A/ItemI")),
      "Root root.usda:/World/A/ItemI Inherit root.usda:/World/A/Class Reference asset.usda:/Asset/ItemI "
      "Inherit asset.usda:/Asset/Class");
  const IndexCacheEntry& specialized = sc.index("/World/A/ItemS");
  EXPECT_EQ(
      sc.nodes(specialized),
      "Root root.usda:/World/A/ItemS Reference asset.usda:/Asset/ItemS Specialize root.usda:/World/A/Spec "
      "Specialize asset.usda:/Asset/Spec");
  EXPECT_EQ(sc.stack(specialized), "asset.usda@0*1 root.usda@0*1 asset.usda@0*1");
  EXPECT_TRUE(specialized.errors().empty());
}

// Classes that come with a grafted target (a class or a reference below a
// root prim) are implied in the referencing stack like any other: here
// /_base, inherited by the asset's /Asset/_class, gets the shot's opinion.
TEST(Arcs, ClassesOfAGraftedTargetAreImpliedToo) {
  Scene sc;
  sc.s.write("/a/root.usda", R"(
def "Shot" ( references = @asset.usda@</Asset> ) {}
def "Deep" ( references = @asset.usda@</Asset/Item> ) {}
over "_base" {}
)");
  sc.s.write("/a/asset.usda", R"(
def "Asset" {
  def "Item" ( inherits = </Asset/_class> ) {}
  class "_class" ( inherits = </_base> ) {}
}
class "_base" {}
)");
  sc.open("/a/root.usda");
  const IndexCacheEntry& item = sc.index("/Shot/Item");
  EXPECT_EQ(sc.nodes(item),
            "Root root.usda:/Shot/Item Inherit root.usda:/Shot/_class Inherit root.usda:/_base Reference "
            "asset.usda:/Asset/Item Inherit asset.usda:/Asset/_class Inherit asset.usda:/_base");
  EXPECT_EQ(sc.stack(item), "root.usda@0*1 asset.usda@0*1 asset.usda@0*1 asset.usda@0*1");
  const IndexCacheEntry& deep = sc.index("/Deep");
  EXPECT_EQ(sc.nodes(deep),
            "Root root.usda:/Deep Inherit root.usda:/Asset/_class Inherit root.usda:/_base Reference "
            "asset.usda:/Asset/Item Inherit asset.usda:/Asset/_class Inherit asset.usda:/_base");
  EXPECT_EQ(sc.stack(deep), "root.usda@0*1 root.usda@0*1 asset.usda@0*1 asset.usda@0*1 asset.usda@0*1");
}

TEST(Arcs, DeepTargetsBringTheirAncestralArcs) {
  Scene sc;
  sc.s.write("/a/root.usda", R"(
def "Shot" ( references = @model.usda@</Model/Geom> ) {}
)");
  sc.s.write("/a/model.usda", R"(
def "Model" ( references = @base.usda@</Base> ) {
  def "Geom" {}
}
)");
  sc.s.write("/a/base.usda", R"(
def "Base" {
  def "Geom" {}
}
)");
  sc.open("/a/root.usda");
  const IndexCacheEntry& e = sc.index("/Shot");
  EXPECT_EQ(sc.nodes(e),
            "Root root.usda:/Shot Reference model.usda:/Model/Geom Reference base.usda:/Base/Geom");
  EXPECT_EQ(sc.stack(e), "root.usda@0*1 model.usda@0*1 base.usda@0*1");
}

TEST(Arcs, VariantSelectionsStrongestFirstAndFallbacks) {
  Scene sc;
  sc.s.write("/a/root.usda", R"(
def "A" ( references = @asset.usda@</Asset> variants = { string look = "red" } ) {}
def "B" ( references = @asset.usda@</Asset> ) {}
)");
  const char* const asset = R"(
def "Asset" (
  variants = { string look = "blue" }
  prepend variantSets = ["look", "size"]
) {
  variantSet "look" = { "red" {} "blue" {} }
  variantSet "size" = { "small" {} "big" {} }
}
)";
  sc.s.write("/a/asset.usda", asset);
  sc.open("/a/root.usda");
  // The referencing layer's selection wins over the referenced one.
  EXPECT_EQ(sc.nodes(sc.index("/A")),
            "Root root.usda:/A Reference asset.usda:/Asset Variant asset.usda:/Asset{look=red}");
  EXPECT_EQ(sc.nodes(sc.index("/B")),
            "Root root.usda:/B Reference asset.usda:/Asset Variant asset.usda:/Asset{look=blue}");

  // A selection written as an expression reads the stack's variables.
  Scene ex;
  ex.s.write("/a/asset.usda", asset);
  ex.s.write("/a/expr.usda", R"(
(
  expressionVariables = { string LOOK = "red" }
)
def "C" ( references = @asset.usda@</Asset> variants = { string look = "`${LOOK}`" } ) {}
)");
  ex.open("/a/expr.usda");
  EXPECT_EQ(ex.nodes(ex.index("/C")),
            "Root expr.usda:/C Reference asset.usda:/Asset Variant asset.usda:/Asset{look=red}");

  // The size set has no selection: a fallback naming an authored variant picks it.
  VariantFallbacks fallbacks{{"size", {"huge", "big"}}};
  CompositionReadGuard read(*sc.g);
  IndexerTable table;
  PrimTable prims;
  auto b = compute_and_finalize(P("/B"), read, {}, table, prims, true, &fallbacks);
  ASSERT_TRUE(b.has_value());
  IndexCacheEntry entry;
  entry.prim_index = std::move(b->index);
  EXPECT_EQ(sc.nodes(entry),
            "Root root.usda:/B Reference asset.usda:/Asset Variant asset.usda:/Asset{look=blue} "
            "Variant asset.usda:/Asset{size=big}");
}

TEST(Arcs, VariantsOnTheAncestorsOfADeepTarget) {
  Scene sc;
  sc.s.write("/a/root.usda", R"(
def "Shot" ( references = @model.usda@</Model/Geom> ) {}
)");
  sc.s.write("/a/model.usda", R"(
def "Model" ( variants = { string lod = "hi" } prepend variantSets = "lod" ) {
  def "Geom" {}
  variantSet "lod" = {
    "hi" { over "Geom" ( references = </Detail> ) {} }
    "lo" {}
  }
}
def "Detail" {}
)");
  sc.open("/a/root.usda");
  const IndexCacheEntry& e = sc.index("/Shot");
  EXPECT_EQ(sc.nodes(e),
            "Root root.usda:/Shot Reference model.usda:/Model/Geom Variant model.usda:/Model{lod=hi}Geom "
            "Reference model.usda:/Detail");
  EXPECT_TRUE(e.errors().empty());
}

TEST(Arcs, BadArcsRecordTheirErrors) {
  struct Case {
    const char* name;
    const char* root;
    const char* other;  // other.usda, when not empty
    const char* prim;
    const char* error;
  };
  const Case cases[] = {
      {"self reference", R"(def "A" ( references = </A> ) {})", "", "/A", "composition arc cycle at /A"},
      {"reference cycle across layers", R"(def "A" ( references = @other.usda@</B> ) {})",
       R"(def "B" ( references = @root.usda@</A> ) {})", "/A", "composition arc cycle at /A"},
      {"inherit of a descendant", R"(def "A" ( inherits = </A/C> ) { def "C" {} })", "", "/A",
       "composition arc cycle at /A"},
      {"missing layer", R"(def "A" ( references = @missing.usda@</B> ) {})", "", "/A",
       "unresolved Reference layer @/t/missing.usda@ at /A"},
      {"missing prim", R"(def "A" ( references = @other.usda@</Nope> ) {})", R"(def "B" {})", "/A",
       "unresolved Reference prim path @/t/other.usda@</Nope> at /A"},
      {"missing default prim", R"(def "A" ( payload = @other.usda@ ) {})", R"(def "B" {})", "/A",
       "Payload target @/t/other.usda@ defaultPrim does not resolve to a prim (at /A)"},
      {"selection naming no variant",
       R"(def "A" ( variants = { string v = "no such" } prepend variantSets = "v" ) {})", "", "/A",
       "invalid variant selection {v=no such} at /A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene sc;
    sc.s.write("/t/root.usda", c.root);
    if (*c.other) sc.s.write("/t/other.usda", c.other);
    sc.open("/t/root.usda");
    const IndexCacheEntry& e = sc.index(c.prim);
    std::vector<std::string> texts = test_stage::error_texts(e.errors());
    ASSERT_EQ(texts.size(), 1u) << (texts.empty() ? "" : texts[0]);
    EXPECT_EQ(texts[0], c.error);
    EXPECT_EQ(sc.nodes(e).substr(0, 4), "Root");
  }
}

TEST(Arcs, LongReferenceChainsEndAsCycles) {
  // 150 prims each referencing the next: an arc whose chain (the arc, the
  // nodes up to the top node) would pass 100 is refused, so /P0 keeps 99.
  std::string text;
  for (int i = 0; i < 150; ++i)
    text += "def \"P" + std::to_string(i) + "\" ( references = </P" + std::to_string(i + 1) + "> ) {}\n";
  Scene sc;
  sc.s.write("/c/root.usda", text);
  sc.open("/c/root.usda");
  const IndexCacheEntry& e = sc.index("/P0");
  ASSERT_EQ(e.errors().size(), 1u);
  EXPECT_EQ(e.errors().errors[0].display(), "composition arc cycle at /P0");
  size_t contributing = 0;
  for (const PrimStackEntry& p : e.prim_index.prim_stack)
    contributing += e.prim_index.graph.sites[p.node].active();
  EXPECT_EQ(contributing, 99u);
}

// Class chains in a referenced asset: a straight chain of inherits, and a
// diamond where each level inherits both classes of the next. Each class
// arc adds one node, and one more where the referencing stack implies it;
// the referencing stack's opinion on a class deep in the chain comes first.
TEST(Arcs, ClassChainsGrowWithTheirArcs) {
  constexpr int kLevels = 30;
  auto level = [](const char* name, int i) { return std::string(name) + std::to_string(i); };
  struct Case {
    const char* name;
    std::vector<const char*> classes;  // the classes of a level; each inherits all of the next
  } cases[] = {{"chain", {"A"}}, {"diamond", {"A", "B"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string asset;
    size_t arcs = 0;
    for (int i = 0; i < kLevels; ++i)
      for (const char* name : c.classes) {
        std::string targets;
        for (const char* next : c.classes)
          targets += (targets.empty() ? "</" : ", </") + level(next, i + 1) + ">";
        asset += "class \"" + level(name, i) + "\" ( inherits = [" + targets + "] ) {}\n";
        arcs += c.classes.size();
      }
    for (const char* name : c.classes) asset += "def \"" + level(name, kLevels) + "\" { def \"C\" {} }\n";
    Scene sc;
    sc.s.write("/c/asset.usda", asset);
    sc.s.write("/c/root.usda", "def \"World\" ( references = @asset.usda@</A0> ) {}\nover \"A20\" {}\n");
    sc.open("/c/root.usda");
    const IndexCacheEntry& e = sc.index("/World");
    EXPECT_LE(e.prim_index.graph.size(), 2 * arcs + 3);
    // Opinions: the class of the referencing stack, then the asset's
    // classes level by level (each inheriting class before the next).
    std::string want = "Root root.usda:/World Inherit root.usda:/A20 Reference asset.usda:/A0";
    for (int i = 1; i <= kLevels; ++i)
      for (const char* name : c.classes) want += " Inherit asset.usda:/" + level(name, i);
    EXPECT_EQ(sc.nodes(e), want);
    EXPECT_TRUE(e.errors().empty());
  }
}

TEST(Arcs, ArcsPastTheNodeLimitAreRecorded) {
  // Each level references both prims of the next: 2^16 sites below /World,
  // cut at the node limit, which the index records.
  std::string text;
  for (int i = 0; i < 16; ++i)
    for (const char* name : {"A", "B"})
      text += "def \"" + std::string(name) + std::to_string(i) + "\" ( references = [</A" +
              std::to_string(i + 1) + ">, </B" + std::to_string(i + 1) + ">] ) {}\n";
  text += "def \"A16\" {}\ndef \"B16\" {}\ndef \"World\" ( references = </A0> ) {}\n";
  Scene sc;
  sc.s.write("/d/root.usda", text);
  sc.open("/d/root.usda");
  const IndexCacheEntry& e = sc.index("/World");
  EXPECT_LE(e.prim_index.graph.size(), 20000u);
  EXPECT_GT(e.prim_index.graph.size(), 19000u);
  EXPECT_EQ(test_stage::error_texts(e.errors()),
            std::vector<std::string>{
                "the prim index of /World grows past 20000 nodes; the arcs beyond them are not composed"});
}

TEST(Arcs, InstancesWithEqualCompositionShareAPrototype) {
  Scene sc;
  sc.s.write("/i/root.usda", R"(
def "World" {
  def "I1" ( instanceable = true references = @asset.usda@</Asset> ) { custom int local = 1 }
  def "I2" ( instanceable = true references = @asset.usda@</Asset> ) {}
  def "I3" ( instanceable = true references = @asset.usda@</Asset> (scale = 2) ) {}
}
)");
  sc.s.write("/i/asset.usda", R"(
def "Asset" { def "Leg" {} }
)");
  sc.open("/i/root.usda");
  // Load what the instances name first.
  for (const char* p : {"/World/I1", "/World/I3"}) sc.index(p);
  IndexCache& cache = *sc.cache;
  for (const char* p : {"/World/I1", "/World/I2", "/World/I3"})
    ASSERT_TRUE(cache.ensure_prim_index(*sc.g, P(p)));
  ASSERT_EQ(cache.find_entry(P("/World/I1"))->instance_state, InstanceState::Instance);

  auto first = instancing::prototype_for_instance(cache, *sc.g, P("/World/I1"));
  auto second = instancing::prototype_for_instance(cache, *sc.g, P("/World/I2"));
  auto third = instancing::prototype_for_instance(cache, *sc.g, P("/World/I3"));
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->str(), "/__Prototype_1");  // local opinions do not enter the key
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(third->str(), "/__Prototype_2");  // another offset scale
  EXPECT_EQ(cache.state().prototype_roots.at(*first)->instances,
            (std::vector<Path>{P("/World/I1"), P("/World/I2")}));
  auto again = instancing::prototype_for_instance(cache, *sc.g, P("/World/I2"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(cache.state().prototype_roots.at(*first)->instances.size(), 2u);

  // Below an instance, paths move into the prototype, whose index holds the
  // asset's opinions only, reached from the prototype root.
  auto leg = instancing::map_to_prototype(cache, *sc.g, P("/World/I2/Leg"));
  ASSERT_TRUE(leg);
  EXPECT_EQ(leg->str(), "/__Prototype_1/Leg");
  ASSERT_TRUE(cache.ensure_prim_index(*sc.g, *leg));
  const IndexCacheEntry* e = cache.find_entry(*leg);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(sc.stack(*e), "asset.usda@0*1");
  EXPECT_EQ(sc.nodes(*cache.find_entry(*first)), "Reference asset.usda:/Asset");
  const PrimGraph& g = e->prim_index.graph;
  uint32_t reference = kNoNode;
  for (uint32_t n : g.order()) {
    if (g.node(n).arc == ArcKind::Reference) {
      EXPECT_EQ(g.node(n).map_to_root.map_path(P("/Asset/Leg")), P("/__Prototype_1/Leg"));
      reference = n;
    }
  }
  EXPECT_NE(reference, kNoNode);

  // A path not indexed yet moves when its indexed parent lies in an
  // instance, and stays when no instance lies at or above its parent.
  ASSERT_TRUE(cache.ensure_prim_index(*sc.g, P("/World/I2/Leg")));
  for (auto [path, mapped] :
       {std::pair{"/World/I2/Leg/Toe", "/__Prototype_1/Leg/Toe"},
        std::pair{"/World/I2/Knee", "/__Prototype_1/Knee"}, std::pair{"/World/Lamp", "/World/Lamp"}}) {
    ASSERT_EQ(cache.find_entry(P(path)), nullptr) << path;
    auto m = instancing::map_to_prototype(cache, *sc.g, P(path));
    ASSERT_TRUE(m) << path;
    EXPECT_EQ(m->str(), mapped) << path;
  }

  // A change below an instance retires its prototype, which keeps its name
  // for when the same key comes back.
  std::vector<Path> retired = cache.retire_affected_prototypes({P("/World/I1/Leg")});
  EXPECT_EQ(retired, (std::vector<Path>{P("/__Prototype_1"), P("/World/I1"), P("/World/I2")}));
  EXPECT_EQ(cache.find_entry(P("/__Prototype_1")), nullptr);
  EXPECT_EQ(cache.find_entry(P("/__Prototype_1/Leg")), nullptr);
  ASSERT_EQ(cache.state().prototype_requests.size(), 1u);
  EXPECT_EQ(cache.state().prototype_requests[0].path, P("/__Prototype_1"));
  auto back = instancing::prototype_for_instance(cache, *sc.g, P("/World/I2"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->str(), "/__Prototype_1");
  EXPECT_EQ(cache.state().prototype_counter, 2u);

  // A change above every instance retires them all and drops the subtree.
  std::vector<Path> dropped = cache.drop_changed_subtrees({P("/World")});
  EXPECT_EQ(dropped, (std::vector<Path>{P("/World"), P("/__Prototype_1"), P("/__Prototype_2"), P("/World/I2"),
                                        P("/World/I3")}));
  EXPECT_EQ(cache.find_entry(P("/World/I3")), nullptr);
  EXPECT_TRUE(cache.state().instance_table.empty());
}

// An instance maps to itself however often it is asked, before and after
// its prototype is served and once its indexes are dropped; an instance
// nested in it moves into the outer prototype, and what lies below it into
// its own.
TEST(Arcs, InstancesMapToThemselvesAndNestedOnesMove) {
  Scene sc;
  sc.s.write("/n/root.usda", R"(
def "World" {
  def "Outer" ( instanceable = true references = @outer.usda@</Outer> ) {}
  def "Plain" { def "Child" {} }
}
)");
  sc.s.write("/n/outer.usda", R"(
def "Outer" { def "Inner" ( instanceable = true references = @inner.usda@</Inner> ) {} }
)");
  sc.s.write("/n/inner.usda", "def \"Inner\" { def \"Leaf\" {} }\n");
  sc.open("/n/root.usda");
  for (const char* p : {"/World/Outer", "/World/Outer/Inner"}) sc.index(p);
  IndexCache& cache = *sc.cache;
  const char* indexed[] = {"/World/Outer", "/World/Outer/Inner", "/World/Plain", "/World/Plain/Child"};
  for (const char* p : indexed) ASSERT_TRUE(cache.ensure_prim_index(*sc.g, P(p))) << p;
  ASSERT_EQ(cache.find_entry(P("/World/Outer"))->instance_state, InstanceState::Instance);
  ASSERT_EQ(cache.find_entry(P("/World/Outer/Inner"))->instance_state, InstanceState::Instance);

  const auto expect_maps = [&](const char* when) {
    SCOPED_TRACE(when);
    auto outer = instancing::prototype_for_instance(cache, *sc.g, P("/World/Outer"));
    ASSERT_TRUE(outer);
    ASSERT_NE(*outer, P("/World/Outer"));
    // The nested instance, moved into the outer prototype, has its own.
    auto inner = instancing::prototype_for_instance(cache, *sc.g, P(std::string(outer->str()) + "/Inner"));
    ASSERT_TRUE(inner);
    ASSERT_NE(*inner, *outer);
    const std::pair<std::string, std::string> cases[] = {
        {"/World/Outer", "/World/Outer"},
        {"/World/Outer/Inner", std::string(outer->str()) + "/Inner"},
        {"/World/Outer/Inner/Leaf", std::string(inner->str()) + "/Leaf"},
        {"/World/Plain", "/World/Plain"},
        {"/World/Plain/Child", "/World/Plain/Child"}};
    for (int round = 0; round < 2; ++round)
      for (const auto& [path, mapped] : cases) {
        auto m = instancing::map_to_prototype(cache, *sc.g, P(path));
        ASSERT_TRUE(m) << path;
        EXPECT_EQ(m->str(), mapped) << path << " round " << round;
      }
  };
  expect_maps("first asked");
  expect_maps("asked again");
  (void)cache.drop_changed_subtrees({P("/World")});
  for (const char* p : indexed) ASSERT_TRUE(cache.ensure_prim_index(*sc.g, P(p))) << p;
  expect_maps("indexed anew");
}

}  // namespace
}  // namespace rovuvirod::usd::pcp

namespace rovuvirod::usd::pcp {
namespace {

TEST(Arcs, RelocationsMoveWhatAnArcBringsAndProhibitTheirSources) {
  Scene sc;
  sc.s.write("/a/root.usda", R"((
  relocates = { </Model/A>: </Model/B> }
)
def "Model" ( references = @asset.usda@</Asset> ) {}
def "Bad" ( references = @asset.usda@</Asset/Moved> ) {}
def "BadClass" ( inherits = </Model/A> ) {}
)");
  sc.s.write("/a/asset.usda", R"((
  relocates = { </Asset/Moved>: </Asset/Here> }
)
def "Asset" {
  def "A" { def "Leaf" {} }
  def "Moved" {}
}
)");
  sc.open("/a/root.usda");

  // Paths the reference brings from the asset land where the relocation moved them.
  const IndexCacheEntry& model = sc.index("/Model");
  const PrimGraph& g = model.prim_index.graph;
  const auto ref = std::find_if(g.order().begin(), g.order().end(),
                                [&](uint32_t n) { return g.node(n).arc == ArcKind::Reference; });
  ASSERT_NE(ref, g.order().end());
  EXPECT_EQ(g.node(*ref).map_to_root.map_path(P("/Asset/A/Leaf")), P("/Model/B/Leaf"));
  EXPECT_EQ(g.node(*ref).map_to_root.map_path(P("/Asset/Other")), P("/Model/Other"));

  const IndexCacheEntry& bad = sc.index("/Bad");
  EXPECT_EQ(sc.nodes(bad), "Root root.usda:/Bad");
  ASSERT_EQ(bad.errors().size(), 1u);
  const auto* prohibited =
      std::get_if<CompositionError::ProhibitedRelocationSource>(&bad.errors().errors[0].v);
  ASSERT_NE(prohibited, nullptr);
  EXPECT_EQ(prohibited->reloc_source, P("/Asset/Moved"));
  EXPECT_EQ(prohibited->target, P("/Asset/Moved"));
  EXPECT_EQ(base_name(prohibited->reloc_layer), "asset.usda");

  const IndexCacheEntry& bad_class = sc.index("/BadClass");
  EXPECT_EQ(sc.nodes(bad_class), "Root root.usda:/BadClass");
  ASSERT_EQ(bad_class.errors().size(), 1u);
  EXPECT_TRUE(
      std::holds_alternative<CompositionError::ProhibitedRelocationSource>(bad_class.errors().errors[0].v));
}

}  // namespace
}  // namespace rovuvirod::usd::pcp

namespace rovuvirod::usd::pcp {
namespace {

std::string child_names(Scene& sc, std::string_view path) {
  auto names = sc.cache->compose_child_names(*sc.g, P(path));
  if (!names) return "error: " + names.error().display();
  std::string out;
  for (const tf::Token& t : *names) out += (out.empty() ? "" : " ") + std::string(t.str());
  return out;
}

std::string error_texts(const IndexCacheEntry& e) {
  std::string out;
  for (const CompositionError& x : e.errors().errors) out += (out.empty() ? "" : " | ") + x.display();
  return out;
}

// A referenced prim's child relocated within the referencing stack, and a
// class the child inherits carried across the relocation.
TEST(Relocations, ARelocatedChildComposesWhatItsSourceBrings) {
  Scene sc;
  sc.s.write("/a/root.usda", R"((
  relocates = { </Model/A>: </Model/B> }
)
def "Model" ( references = @asset.usda@</Asset> ) {
  over "B" { double local = 1 }
  over "_class" { double fromRoot = 1 }
}
)");
  sc.s.write("/a/asset.usda", R"(
def "Asset" {
  def "A" ( inherits = </Asset/_class> ) { def "Leaf" {} }
  def "C" {}
  class "_class" {}
}
)");
  sc.open("/a/root.usda");
  const struct {
    const char* path;
    const char* nodes;
    const char* stack;
    const char* children;
  } cases[] = {
      {"/Model", "Root root.usda:/Model Reference asset.usda:/Asset", "root.usda@0*1 asset.usda@0*1",
       "B C _class"},
      {"/Model/B",
       "Root root.usda:/Model/B Inherit root.usda:/Model/_class Reference asset.usda:/Asset/A Inherit "
       "asset.usda:/Asset/_class",
       "root.usda@0*1 root.usda@0*1 asset.usda@0*1 asset.usda@0*1", "Leaf"},
      {"/Model/B/Leaf",
       "Root root.usda:/Model/B/Leaf Inherit root.usda:/Model/_class/Leaf Reference asset.usda:/Asset/A/Leaf",
       "asset.usda@0*1", ""},
      // The source has moved away: nothing composes there.
      {"/Model/A", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const IndexCacheEntry& e = sc.index(c.path);
    EXPECT_EQ(sc.nodes(e), c.nodes);
    EXPECT_EQ(sc.stack(e), c.stack);
    EXPECT_EQ(child_names(sc, c.path), c.children);
    EXPECT_EQ(error_texts(e), "");
  }
  // The relocated prim's source site stays a dependency of the index.
  const PrimGraph& g = sc.index("/Model/B").prim_index.graph;
  const auto relocate = std::find_if(g.order().begin(), g.order().end(),
                                     [&](uint32_t n) { return g.node(n).arc == ArcKind::Relocate; });
  ASSERT_NE(relocate, g.order().end());
  EXPECT_EQ(g.sites[*relocate].path, P("/Model/A"));
  EXPECT_TRUE(g.sites[*relocate].inert());
  EXPECT_NE(g.node(*relocate).node_flags & kKeepWhenInert, 0);
}

// Relocations in two stacks chain: the referenced stack moves /Mid/A to
// /Mid/B, the referencing one moves what arrives at /Chain/B on to /Chain/C.
TEST(Relocations, ChainsAcrossStacks) {
  Scene sc;
  sc.s.write("/a/root.usda", R"((
  relocates = { </Chain/B>: </Chain/C> }
)
def "Chain" ( references = @mid.usda@</Mid> ) {}
)");
  sc.s.write("/a/mid.usda", R"((
  relocates = { </Mid/A>: </Mid/B> }
)
def "Mid" ( references = @base.usda@</Base> ) {}
)");
  sc.s.write("/a/base.usda", "def \"Base\" {\n def \"A\" { def \"Deep\" {} }\n def \"K\" {}\n}\n");
  sc.open("/a/root.usda");
  const struct {
    const char* path;
    const char* nodes;
    const char* children;
  } cases[] = {
      {"/Chain", "Root root.usda:/Chain Reference mid.usda:/Mid Reference base.usda:/Base", "C K"},
      {"/Chain/C", "Root root.usda:/Chain/C Reference mid.usda:/Mid/B Reference base.usda:/Base/A", "Deep"},
      {"/Chain/C/Deep",
       "Root root.usda:/Chain/C/Deep Reference mid.usda:/Mid/B/Deep Reference base.usda:/Base/A/Deep", ""},
      {"/Chain/B", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const IndexCacheEntry& e = sc.index(c.path);
    EXPECT_EQ(sc.nodes(e), c.nodes);
    EXPECT_EQ(child_names(sc, c.path), c.children);
    EXPECT_TRUE(e.errors().empty()) << error_texts(e);
  }
}

TEST(Relocations, ErrorsOfRelocationsAndTheirSources) {
  Scene sc;
  sc.s.write("/a/root.usda", R"((
  relocates = { </Model/A>: </Model/B>, </Bad/A>: </Bad/B>, </Up/A/B>: </Up/A>, </Up/C>: </Up/C/D>, </Up/E>: </Up/E> }
)
def "Model" ( references = @asset.usda@</Asset> ) {
  over "A" { double atSource = 1 }
}
def "Bad" ( references = @moved.usda@</Moved> ) {}
def "Up" ( references = @asset.usda@</Asset> ) {}
)");
  sc.s.write("/a/asset.usda",
             "def \"Asset\" {\n def \"A\" { def \"B\" {} }\n def \"C\" {}\n def \"E\" {}\n}\n");
  sc.s.write("/a/moved.usda", R"((
  relocates = { </Moved/A>: </Moved/X> }
)
def "Moved" ( references = @asset.usda@</Asset> ) {}
)");
  sc.open("/a/root.usda");

  // Relocations onto an ancestor, into their own subtree or onto themselves
  // are refused when the stack is assembled and move nothing.
  std::vector<std::string> refused;
  for (const CompositionError& x : sc.g->state().relocation_errors.errors) refused.push_back(x.display());
  EXPECT_EQ(refused,
            (std::vector<std::string>{
                "invalid relocate from /Up/A/B to /Up/A authored in /a/root.usda: The target of a relocate "
                "cannot be an ancestor of its source.",
                "invalid relocate from /Up/C to /Up/C/D authored in /a/root.usda: The target of a relocate "
                "cannot be a descendant of its source.",
                "invalid relocate from /Up/E to /Up/E authored in /a/root.usda: The target of a relocate "
                "cannot be the same as its source."}));
  sc.index("/Up");
  EXPECT_EQ(child_names(sc, "/Up"), "A C E");
  EXPECT_EQ(sc.nodes(sc.index("/Up/A")), "Root root.usda:/Up/A Reference asset.usda:/Asset/A");
  EXPECT_EQ(child_names(sc, "/Up/A"), "B");

  // An opinion authored at the source is reported and left out; the
  // relocated prim still composes the referenced opinions.
  const IndexCacheEntry& model = sc.index("/Model/B");
  EXPECT_EQ(sc.nodes(model), "Root root.usda:/Model/B Reference asset.usda:/Asset/A");
  EXPECT_EQ(sc.stack(model), "asset.usda@0*1");
  ASSERT_EQ(model.errors().size(), 1u);
  EXPECT_EQ(model.errors().errors[0], CompositionError(CompositionError::OpinionAtRelocationSource{
                                          P("/Model/A"), "/a/root.usda", P("/Model/B")}));
  sc.index("/Model");
  EXPECT_EQ(child_names(sc, "/Model"), "B C E");

  // A source whose referenced prim its own stack relocates away cannot be
  // relocated again.
  sc.index("/Bad");
  EXPECT_EQ(child_names(sc, "/Bad"), "X C E");
  const IndexCacheEntry& bad = sc.index("/Bad/B");
  EXPECT_EQ(sc.nodes(bad), "Root root.usda:/Bad/B");
  ASSERT_EQ(bad.errors().size(), 1u);
  EXPECT_EQ(bad.errors().errors[0], CompositionError(CompositionError::ProhibitedRelocationSource{
                                        ArcKind::Relocate, P("/Bad/B"), "/a/root.usda", P("/Bad/A"),
                                        "/a/root.usda", P("/Moved/A"), "/a/moved.usda", P("/Bad/B")}));
}

// A class reached from a referenced site lands on the referencing side
// once: an implied class on its source's own site is inert, and a nested
// build for an implied class skips the sites the enclosing build holds.
TEST(Relocations, ClassSitesAreComposedOnce) {
  Scene sc;
  sc.s.write("/a/root.usda", R"(
def "Internal" ( references = </Target> ) {}
def "Target" ( inherits = </Class> ) {}
class "Class" { double c = 1 }
def "Model" ( references = @asset.usda@</Asset> ) {}
)");
  sc.s.write("/a/asset.usda", R"(
def "Asset" {
  def "A" ( inherits = </Asset/_class> ) {}
  class "_class" { double c = 1 }
}
)");
  sc.open("/a/root.usda");
  const IndexCacheEntry& internal = sc.index("/Internal");
  EXPECT_EQ(sc.nodes(internal),
            "Root root.usda:/Internal Reference root.usda:/Target Inherit root.usda:/Class");
  EXPECT_EQ(sc.stack(internal), "root.usda@0*1 root.usda@0*1 root.usda@0*1");

  sc.index("/Model");
  const IndexCacheEntry& model = sc.index("/Model/A");
  EXPECT_EQ(sc.nodes(model),
            "Root root.usda:/Model/A Inherit root.usda:/Model/_class Reference asset.usda:/Asset/A Inherit "
            "asset.usda:/Asset/_class");
  EXPECT_EQ(sc.stack(model), "asset.usda@0*1 asset.usda@0*1");
}

// The source reaches its opinions through a variant of its parent: the
// variant chosen at the parent applies below the relocation too.
TEST(Relocations, ASourceInsideItsParentsVariant) {
  Scene sc;
  sc.s.write("/a/root.usda", R"((
  relocates = { </Model/A>: </Model/B> }
)
def "Model" (
  variants = { string v = "x" }
  prepend variantSets = "v"
) {
  variantSet "v" = {
    "x" ( references = @asset.usda@</Asset> ) { }
    "y" { }
  }
}
)");
  sc.s.write("/a/asset.usda", "def \"Asset\" {\n def \"A\" { def \"Leaf\" {} }\n}\n");
  sc.open("/a/root.usda");
  sc.index("/Model");
  EXPECT_EQ(child_names(sc, "/Model"), "B");
  const IndexCacheEntry& e = sc.index("/Model/B");
  EXPECT_EQ(sc.nodes(e),
            "Root root.usda:/Model/B Variant root.usda:/Model{v=x}A Reference asset.usda:/Asset/A");
  EXPECT_EQ(child_names(sc, "/Model/B"), "Leaf");
  EXPECT_EQ(error_texts(e), "");
}

}  // namespace
}  // namespace rovuvirod::usd::pcp
