// Edits reaching composition through every kind of dependency (references,
// default prims, class arcs, variant selections, sublayers, values) leave
// the stage composing exactly what a freshly opened stage composes: the
// whole prim tree with each prim's contributing nodes. Edits that change
// values only keep the unrelated indexes cached.
#include <gtest/gtest.h>

#include <functional>

#include "pcp/index_cache_state.h"
#include "rovuvirod/usd/vt/list_op.h"
#include "rovuvirod/usd/vt/reference.h"
#include "stage_fixture.h"

namespace rovuvirod::usd::usd {
namespace {

using test_stage::P;
using test_stage::read;
using test_stage::StageFiles;
using VT = vt::ValueType;

// Each prim here depends on another site in a different way: Ref by a reference, Inst by a class,
// Vars by a variant, and DP by a reference without a prim path, which follows dp.usda's
// defaultPrim. extra.usda is written but unused until a test adds it as a sublayer.
void write_layers(StageFiles& f) {
  f.write("/s/root.usda", R"((
  subLayers = [@sub.usda@]
)
def "World" {
  def "Ref" (references = @asset.usda@</Asset>) {}
  def "Inst" (inherits = </Class>) {}
  def "Vars" (
    variants = { string look = "red" }
    prepend variantSets = "look"
  ) {
    variantSet "look" = {
      "red" { def "Red" {} }
      "blue" { def "Blue" {} }
    }
  }
}
class "Class" { def "FromClass" {} }
def "DP" (references = @dp.usda@) {}
)");
  f.write("/s/sub.usda", "over \"World\" {\n def \"FromSub\" {}\n}\n");
  f.write("/s/asset.usda", "def \"Asset\" {\n def \"Geom\" {\n  double size = 1\n }\n}\n");
  f.write("/s/dp.usda",
          "(\n defaultPrim = \"One\"\n)\ndef \"One\" {\n def \"A\" {}\n}\ndef \"Two\" {\n def \"B\" {}\n}\n");
  f.write("/s/extra.usda", "def \"Extra\" {}\nover \"World\" {\n def \"FromExtra\" {}\n}\n");
}

std::string base_name(std::string_view identifier) {
  // "/s/root.usda" gives "root.usda". Without a slash, rfind returns npos, adding 1 wraps it to 0,
  // and the whole text is kept.
  return std::string(identifier.substr(identifier.rfind('/') + 1));
}

// Every composed prim from the root down: its path, its contributing nodes
// strongest first ("Arc layer:site") and its child names in order.
std::vector<std::string> tree(Stage& stage) {
  std::vector<std::string> out;
  // An explicit stack gives a depth-first walk. A finished line reads, for example, "/DP Root
  // root.usda:/DP Reference dp.usda:/One [ A ]".
  std::vector<Path> todo{Path::absolute_root()};
  while (!todo.empty()) {
    const Path path = todo.back();
    todo.pop_back();
    using Answer = std::pair<std::string, std::vector<tf::Token>>;
    // The query may run more than once when a layer has to be loaded, so it builds a new answer
    // each time and leaves the output list alone. Appending from inside would duplicate text.
    auto answer = composition::composed_access<Answer>(
        stage, path,
        [&](pcp::IndexCache& cache, const pcp::LayerGraph& graph) -> std::expected<Answer, StageError> {
          Answer a;
          // The pseudo-root has no prim index to ensure; it contributes just its child names.
          if (!path.is_absolute_root()) {
            if (auto ok = cache.ensure_prim_index(graph, path); !ok) return std::unexpected(ok.error());
            const pcp::PrimGraph& g = cache.entry(path).graph;
            for (uint32_t n : g.order()) {
              if (!g.sites[n].active()) continue;
              // A node is labelled with the first layer of its stack, whichever layer holds the
              // opinion. /World/FromSub is authored only in sub.usda, yet its line says root.usda.
              const pcp::StackLayer& top = graph.stack_layers(g.node(n).layer_stack).front();
              a.first += " " + std::string(pcp::name(g.node(n).arc)) + " " +
                         base_name(graph.identifier_text(top.layer_id)) + ":" +
                         std::string(g.sites[n].path.str());
            }
          }
          auto names = cache.compose_child_names(graph, path);
          if (!names) return std::unexpected(names.error());
          a.second = std::move(*names);
          return a;
        });
    if (!answer) {
      // A failure becomes a line of its own and the walk goes on with the remaining prims, so an
      // error in one tree shows up as a difference from the other.
      out.push_back(std::string(path.str()) + " error: " + answer.error().display());
      continue;
    }
    std::string line = std::string(path.str()) + answer->first + " [";
    for (const tf::Token& name : answer->second) line += " " + std::string(name.str());
    out.push_back(line + " ]");
    // Children are pushed in reverse so that they are popped, and listed, in their composed order.
    for (auto it = answer->second.rbegin(); it != answer->second.rend(); ++it)
      todo.push_back(*path.append_path(it->str()));
  }
  return out;
}

bool has_line(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

sdf::Reference reference(std::string asset, std::string_view prim) {
  sdf::Reference r;
  r.asset_path = std::move(asset);
  r.prim_path = P(prim);
  return r;
}

// One edit of a layer and a line the edited stage must hold.
struct Step {
  const char* what;
  const char* layer;
  std::function<void(sdf::OverlayData&)> edit;
  // Matched as a prefix of a line. Text ending in "[" leaves the children open, while text ending
  // in "]" fixes them as well.
  const char* expect;
};

// Applies each step under the open stage and compares the recomposed tree
// with a stage opened afresh over the edited layers.
template <size_t N>
void apply_and_compare(StageFiles& f, Stage& stage, const Step (&steps)[N]) {
  // Steps accumulate: each one edits the layers as the previous ones left them, so their order
  // matters and a later expectation may rest on an earlier edit.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    {
      LayerEdit edit(f.open(s.layer));
      s.edit(edit.data());
      // An edit that recorded no change would make the comparison below pass without testing
      // anything.
      EXPECT_FALSE(edit.commit()->entries.empty());
    }
    ASSERT_TRUE(stage.live());
    const std::vector<std::string> edited = tree(stage);
    // The edits are not written back to the files, so the fresh stage must be opened through the
    // same fixture to see them.
    Stage fresh = f.open_stage("/s/root.usda");
    EXPECT_EQ(edited, tree(fresh));
    // Equal trees could still be wrong in the same way, so one line is also checked against a
    // known result.
    EXPECT_TRUE(has_line(edited, s.expect));
  }
}

TEST(StageChangeDriver, IncrementalRecompositionMatchesAFreshStage) {
  StageFiles f;
  write_layers(f);
  Stage stage = f.open_stage("/s/root.usda");
  // Walking the whole tree first fills the cache with every index. Without it the steps would test
  // first-time composition instead of the invalidation of cached results.
  const std::vector<std::string> before = tree(stage);
  ASSERT_TRUE(has_line(before, "/World/Ref Root root.usda:/World/Ref Reference asset.usda:/Asset ["));
  ASSERT_TRUE(has_line(before, "/DP Root root.usda:/DP Reference dp.usda:/One [ A ]"));

  const Step steps[] = {
      {"a prim created in a referenced layer", "/s/asset.usda",
       [](sdf::OverlayData& d) { ASSERT_TRUE(sdf::Layer::create_prim_spec(d, P("/Asset/New")).has_value()); },
       "/World/Ref/New Root root.usda:/World/Ref/New Reference asset.usda:/Asset/New ["},
      {"the default prim of a referenced layer", "/s/dp.usda",
       [](sdf::OverlayData& d) {
         // /DP names no prim in its reference, so this one field moves it from /One to /Two and
         // its child from A to B, without any edit to the root layer.
         d.set_field(P("/"), "defaultPrim", vt::Value::make<VT::Token>(tf::Token::from_str("Two")));
       },
       "/DP Root root.usda:/DP Reference dp.usda:/Two [ B ]"},
      {"a variant selection", "/s/root.usda",
       [](sdf::OverlayData& d) {
         vt::VariantSelectionMap sel;
         sel.emplace("look", "blue");
         d.set_field(P("/World/Vars"), "variantSelection", vt::Value::make<VT::VariantSelectionMap>(sel));
       },
       "/World/Vars Root root.usda:/World/Vars Variant root.usda:/World/Vars{look=blue} [ Blue ]"},
      {"a child of an inherited class", "/s/root.usda",
       [](sdf::OverlayData& d) {
         ASSERT_TRUE(sdf::Layer::create_prim_spec(d, P("/Class/Added")).has_value());
       },
       "/World/Inst/Added Root root.usda:/World/Inst/Added Inherit root.usda:/Class/Added ["},
      {"a new reference", "/s/root.usda",
       [](sdf::OverlayData& d) {
         sdf::ListOp<sdf::Reference> refs;
         // /World/Inst already inherits /Class. The inherit is stronger than the reference, so it
         // comes first in the expected line.
         refs.prepended_items = {reference("asset.usda", "/Asset")};
         d.set_field(P("/World/Inst"), "references", vt::Value::make<VT::ReferenceListOp>(refs));
       },
       "/World/Inst Root root.usda:/World/Inst Inherit root.usda:/Class Reference asset.usda:/Asset ["},
      {"a new sublayer", "/s/root.usda",
       [](sdf::OverlayData& d) {
         // The field is replaced as a whole, so sub.usda has to be listed again. extra.usda comes
         // after it, is weaker, and has to be loaded during the change.
         d.set_field(P("/"), "subLayers",
                     vt::Value::make<VT::StringVec>(std::vector<std::string>{"sub.usda", "extra.usda"}));
       },
       "/World/FromExtra Root root.usda:/World/FromExtra ["},
      {"a prim removed from a sublayer", "/s/sub.usda",
       [](sdf::OverlayData& d) {
         // The edit works on raw layer data, so the parent's list of children is written along
         // with the erased spec; FromSub was the only child there, hence the empty list. In the
         // expected line FromExtra precedes Ref because the weaker layer's children are listed
         // first.
         d.erase_spec(P("/World/FromSub"));
         d.set_field(P("/World"), "primChildren", vt::Value::make<VT::TokenVec>(std::vector<tf::Token>{}));
       },
       "/World Root root.usda:/World [ FromExtra Ref Inst Vars ]"},
  };
  apply_and_compare(f, stage, steps);
}

TEST(StageChangeDriver, AValueEditKeepsUnrelatedIndexesAndRevisesItsUsers) {
  StageFiles f;
  write_layers(f);
  Stage stage = f.open_stage("/s/root.usda");
  (void)tree(stage);
  const pcp::IndexCache& cache = stage.composition().index_cache.unguarded();
  const pcp::IndexCacheEntry* geom = cache.find_entry(P("/World/Ref/Geom"));
  ASSERT_NE(geom, nullptr);
  // Revision and count are copied as numbers, because the entry and the state they come from may
  // change with the edit.
  const uint64_t geom_revision = geom->revision;
  const uint64_t computed = cache.state().computed_count;
  {
    LayerEdit edit(f.open("/s/asset.usda"));
    // The edit is made at the source, /Asset/Geom.size, while the prim that uses it is
    // /World/Ref/Geom. The change has to be mapped through the reference to reach it.
    edit.data().set_field(P("/Asset/Geom.size"), "default", vt::Value::make<VT::Double>(5));
    edit.commit();
  }
  EXPECT_EQ(read(stage, "/World/Ref/Geom.size", "default"), "5.000000");
  // Nothing was recomposed; the prim reading the site has a new revision.
  (void)tree(stage);
  EXPECT_EQ(cache.state().computed_count, computed);
  ASSERT_NE(cache.find_entry(P("/World/Ref/Geom")), nullptr);
  // The index is kept but its revision rises, which lets whoever remembers the old revision notice
  // that values below it may have changed.
  EXPECT_GT(cache.find_entry(P("/World/Ref/Geom"))->revision, geom_revision);
  ASSERT_NE(cache.find_entry(P("/DP/A")), nullptr);

  // A sublayer edit of the root stack composes every prim again.
  {
    LayerEdit edit(f.open("/s/root.usda"));
    // Every prim has a node in the root layer stack, so changing that stack's layers leaves no
    // index reusable.
    edit.data().set_field(P("/"), "subLayers",
                          vt::Value::make<VT::StringVec>(std::vector<std::string>{"extra.usda", "sub.usda"}));
    edit.commit();
  }
  const std::vector<std::string> edited = tree(stage);
  EXPECT_GE(cache.state().computed_count - computed, edited.size() - 1);  // all but the pseudo-root
  Stage fresh = f.open_stage("/s/root.usda");
  EXPECT_EQ(edited, tree(fresh));
}

// Relocations edited under an open stage: the relocated prims, their
// sources and their parents' child names compose as a fresh stage would.
TEST(StageChangeDriver, RelocationEditsMatchAFreshStage) {
  StageFiles f;
  f.write("/s/root.usda", R"((
  relocates = { </Model/A>: </Model/B> }
)
def "Model" ( references = @asset.usda@</Asset> ) {}
)");
  f.write("/s/asset.usda", "def \"Asset\" {\n def \"A\" {\n  def \"Leaf\" {}\n }\n def \"C\" {}\n}\n");
  Stage stage = f.open_stage("/s/root.usda");
  const std::vector<std::string> before = tree(stage);
  // A is missing from the child names because it was relocated to B; C is untouched.
  ASSERT_TRUE(has_line(before, "/Model Root root.usda:/Model Reference asset.usda:/Asset [ B C ]"));
  // The relocated prim keeps drawing on its source, so /Model/B is composed from /Asset/A and has
  // that prim's child Leaf.
  ASSERT_TRUE(has_line(before, "/Model/B Root root.usda:/Model/B Reference asset.usda:/Asset/A [ Leaf ]"));

  auto relocates = [](std::vector<std::pair<const char*, const char*>> pairs) {
    sdf::Relocates r;
    for (const auto& [source, target] : pairs) r.emplace_back(P(source), P(target));
    return vt::Value::make<VT::Relocates>(std::move(r));
  };
  const Step steps[] = {
      {"a new relocation target", "/s/root.usda",
       [&](sdf::OverlayData& d) {
         // Setting the field replaces the earlier pair, so the target B disappears and D takes its
         // place with the same source.
         d.set_field(P("/"), "layerRelocates", relocates({{"/Model/A", "/Model/D"}}));
       },
       "/Model/D Root root.usda:/Model/D Reference asset.usda:/Asset/A [ Leaf ]"},
      {"a prim created below the source", "/s/asset.usda",
       [](sdf::OverlayData& d) {
         // The new prim is created below /Asset/A, whose composed counterpart is now /Model/D. The
         // change has to follow both the reference and the relocation to appear as /Model/D/New.
         ASSERT_TRUE(sdf::Layer::create_prim_spec(d, P("/Asset/A/New")).has_value());
       },
       "/Model/D/New Root root.usda:/Model/D/New Reference asset.usda:/Asset/A/New ["},
      {"a second relocation", "/s/root.usda",
       [&](sdf::OverlayData& d) {
         // The first pair is repeated because the whole list is replaced; leaving it out would
         // bring A back.
         d.set_field(P("/"), "layerRelocates",
                     relocates({{"/Model/A", "/Model/D"}, {"/Model/C", "/Model/E"}}));
       },
       "/Model Root root.usda:/Model Reference asset.usda:/Asset [ D E ]"},
      {"the relocations removed", "/s/root.usda",
       [](sdf::OverlayData& d) { d.erase_field(P("/"), "layerRelocates"); },
       "/Model Root root.usda:/Model Reference asset.usda:/Asset [ A C ]"},
  };
  // After the last step erases the field, the children of /Model return to their own names, A and
  // C.
  apply_and_compare(f, stage, steps);
}

}  // namespace
}  // namespace rovuvirod::usd::usd
