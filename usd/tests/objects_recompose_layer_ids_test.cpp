// The lazy layer-id set of a recomposition over a stage's layer store.
#include <gtest/gtest.h>

#include <algorithm>

#include "rovuvirod/usd/sdf/layer_store.h"
#include "rovuvirod/usd/stage/recompose_layer_ids.h"
#include "stage_fixture.h"

namespace rovuvirod::usd::usd::composition {
namespace {

using test_stage::P;
using test_stage::StageFiles;

struct FakeStage : LayerIdSource {
  std::vector<std::string> names;
  LayerIdSet listeners;
  int name_calls = 0;
  int listener_calls = 0;
  std::vector<std::string> named_layer_identifiers() override {
    ++name_calls;
    return names;
  }
  LayerIdSet listener_layer_ids() override {
    ++listener_calls;
    return listeners;
  }
};

struct Fixture {
  static Stage opened(StageFiles& f) {
    f.write("/s/root.usda", "(\n  subLayers = [@sub.usda@]\n)\n");
    f.write("/s/sub.usda", "def \"A\" {}\n");
    return f.open_stage("/s/root.usda");
  }
  StageFiles f;
  Stage stage = opened(f);
  std::shared_ptr<sdf::LayerStore> store = stage.state().root_layer->second;
  uint32_t id_of(const std::string& identifier) const {
    sdf::LayerStoreRead read(store);
    std::optional<uint32_t> id = store->find_live_slot(identifier, identifier);
    if (!id) throw std::runtime_error("not loaded: " + identifier);
    return *id;
  }
};

TEST(RecomposeLayerIds, NamedLayersAndListenerIdsOnceEach) {
  Fixture fx;
  const uint32_t root = fx.id_of("/s/root.usda");
  const uint32_t sub = fx.id_of("/s/sub.usda");
  ASSERT_NE(root, sub);
  FakeStage stage;
  // Unknown identifiers are skipped; repeats and listener overlaps count once.
  stage.names = {"/s/sub.usda", "/s/missing.usda", "/s/root.usda", "/s/sub.usda"};
  stage.listeners = {sub, 4242};
  LazyLayerIds cell(fx.store, stage);
  EXPECT_FALSE(cell.computed());
  const LayerIdSet& ids = recompose_layer_ids(cell);
  EXPECT_EQ(ids, (LayerIdSet{root, sub, 4242}));
  EXPECT_TRUE(cell.computed());
  // Later forces return the same set without asking the stage again.
  EXPECT_EQ(&recompose_layer_ids(cell), &ids);
  EXPECT_EQ(stage.name_calls, 1);
  EXPECT_EQ(stage.listener_calls, 1);
  // The borrow ended with the computation.
  EXPECT_FALSE(fx.store->borrowed());
}

TEST(RecomposeLayerIds, AnUnforcedCellAsksNothing) {
  Fixture fx;
  FakeStage stage;
  stage.names = {"/s/root.usda"};
  {
    LazyLayerIds cell(fx.store, stage);
    EXPECT_FALSE(cell.computed());
  }
  EXPECT_EQ(stage.name_calls, 0);
  EXPECT_EQ(stage.listener_calls, 0);
}

TEST(RecomposeLayerIdsDeathTest, ARecursiveForceIsABrokenInvariant) {
  Fixture fx;
  struct Reentrant : FakeStage {
    LazyLayerIds* cell = nullptr;
    std::vector<std::string> named_layer_identifiers() override {
      recompose_layer_ids(*cell);
      return {};
    }
  } stage;
  LazyLayerIds cell(fx.store, stage);
  stage.cell = &cell;
  EXPECT_DEATH(recompose_layer_ids(cell), "entered unreachable code");
}

// A listener that keeps layers and counts how often it is asked.
struct Holding final : LayerEventListener {
  std::vector<uint32_t> ids;
  int asked = 0;
  void add_layer_ids(std::unordered_set<uint32_t>& out) override {
    ++asked;
    out.insert(ids.begin(), ids.end());
  }
};

// Whether the stage's layer graph still holds the layer after its last
// sublayer edge went.
bool kept_after_unlinking(Fixture& fx, uint32_t sub) {
  {
    LayerEdit edit(fx.f.open("/s/root.usda"));
    edit.data().set_field(Path::absolute_root(), "subLayers",
                          vt::Value::make<vt::ValueType::StringVec>(std::vector<std::string>{}));
    edit.commit();
  }
  fx.stage.process_pending();
  return fx.stage.composition().layer_graph.borrow()->holds_layer(sub);
}

TEST(RecomposeLayerIds, TheStageKeepsTheLayersItNamesOrItsListenersHold) {
  {
    Fixture fx;
    EXPECT_FALSE(kept_after_unlinking(fx, fx.id_of("/s/sub.usda")));
  }
  {
    Fixture fx;
    fx.stage.state().pinned_layer_ids.borrow_mut()->push_back("/s/sub.usda");
    EXPECT_TRUE(kept_after_unlinking(fx, fx.id_of("/s/sub.usda")));
  }
  {
    Fixture fx;
    auto holding = std::make_shared<Holding>();
    holding->ids = {fx.id_of("/s/sub.usda")};
    fx.stage.add_layer_listener(holding);
    EXPECT_TRUE(kept_after_unlinking(fx, holding->ids[0]));
    EXPECT_EQ(holding->asked, 1);
  }
}

bool listed_as_retained(Fixture& fx, uint32_t id) {
  const std::vector<uint32_t>& retained = fx.stage.composition().layer_graph.borrow()->retained_layer_ids();
  return std::find(retained.begin(), retained.end(), id) != retained.end();
}

TEST(RecomposeLayerIds, UnreachedLayersWithUnsavedChangesOrNoSavedStateStay) {
  struct Case {
    const char* name;
    void (*prepare)(Fixture&);
    bool kept;
    bool listed;
  } cases[] = {
      {"unchanged since it was read", [](Fixture&) {}, false, false},
      {"a committed edit",
       [](Fixture& fx) {
         LayerEdit edit(fx.f.open("/s/sub.usda"));
         ASSERT_TRUE(sdf::Layer::create_prim_spec(edit.data(), P("/B")).has_value());
         edit.commit();
       },
       true, true},
      {"edits not committed yet",
       [](Fixture& fx) {
         fx.f.layer("/s/sub.usda")
             ->data()
             .set_field(P("/A"), "comment", vt::Value::make<vt::ValueType::String>("x"));
       },
       true, true},
      {"no saved state", [](Fixture& fx) { fx.f.layer("/s/sub.usda")->set_saved_stamp(0); }, true, false},
      {"held by the stage",
       [](Fixture& fx) { fx.stage.state().pinned_layer_ids.borrow_mut()->push_back("/s/sub.usda"); }, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    const uint32_t sub = fx.id_of("/s/sub.usda");
    c.prepare(fx);
    EXPECT_EQ(kept_after_unlinking(fx, sub), c.kept);
    EXPECT_EQ(listed_as_retained(fx, sub), c.listed);
  }
}

TEST(RecomposeLayerIds, ALayerKeptForAReasonThatLapsedGoesOnTheNextRecompose) {
  Fixture fx;
  const uint32_t sub = fx.id_of("/s/sub.usda");
  fx.stage.state().pinned_layer_ids.borrow_mut()->push_back("/s/sub.usda");
  ASSERT_TRUE(kept_after_unlinking(fx, sub));
  // Still held: the ordinary recompose has nothing to do.
  composition::recompose(fx.stage.composition(), fx.stage, true);
  EXPECT_TRUE(fx.stage.composition().layer_graph.borrow()->holds_layer(sub));
  fx.stage.state().pinned_layer_ids.borrow_mut()->clear();
  composition::recompose(fx.stage.composition(), fx.stage, true);
  EXPECT_FALSE(fx.stage.composition().layer_graph.borrow()->holds_layer(sub));
  EXPECT_FALSE(listed_as_retained(fx, sub));
}

TEST(RecomposeLayerIds, ARecomposeThatDropsNothingAsksNobody) {
  Fixture fx;
  auto holding = std::make_shared<Holding>();
  fx.stage.add_layer_listener(holding);
  {
    LayerEdit edit(fx.f.open("/s/sub.usda"));
    ASSERT_TRUE(sdf::Layer::create_prim_spec(edit.data(), Path::from_text_unchecked("/B")).has_value());
    edit.commit();
  }
  fx.stage.process_pending();
  composition::recompose(fx.stage.composition(), fx.stage, false);
  EXPECT_EQ(holding->asked, 0);
}

}  // namespace
}  // namespace rovuvirod::usd::usd::composition
