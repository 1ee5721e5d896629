// Loading the layers of a stage and opening it: keys, serials, session
// layers, muting, load records and the errors they leave.
#include <gtest/gtest.h>

#include "stage_fixture.h"

namespace rovuvirod::usd::usd {
namespace {

using test_stage::P;
using test_stage::read;
using test_stage::StageFiles;

// Root lists sub and gone, and sub lists deep. gone.usda is never written, so opening this stack
// leaves one failed sublayer. The session layer is in no subLayers list and joins only when a test
// passes it to open_stage.
void write_stack(StageFiles& f) {
  f.write("/s/root.usda",
          "(\n timeCodesPerSecond = 48\n subLayers = [@sub.usda@, @gone.usda@]\n)\n"
          "def \"A\" {\n double x = 1\n}\n");
  f.write("/s/sub.usda", "(\n subLayers = [@deep.usda@]\n)\nover \"A\" {\n double x = 2\n double y = 3\n}\n");
  f.write("/s/deep.usda", "def \"B\" {\n double z = 4\n}\n");
  f.write("/s/session.usda", "over \"A\" {\n double y = 30\n}\n");
}

std::vector<std::string> error_texts(const pcp::CompositionErrorSet& set) {
  std::vector<std::string> out;
  for (const auto& e : set.errors) out.push_back(e.display());
  return out;
}

// Checks the stage's key and first reads, and that opening left no work in the edit queue.
TEST(StageOpen, ComposesTheRootStackAndKeepsItsKey) {
  StageFiles f;
  write_stack(f);
  Stage stage = f.open_stage("/s/root.usda");
  EXPECT_TRUE(stage.live());
  EXPECT_EQ(stage.key().root_identifier, "/s/root.usda");
  EXPECT_FALSE(stage.key().session_identifier);
  EXPECT_EQ(stage.key().resolver_context_text, "folder");
  EXPECT_FALSE(stage.state().session_layer);
  EXPECT_EQ(stage.state().edit_target.borrow()->layer_identifier, "/s/root.usda");
  // The sublayers are loaded as well, but the list names just the root layer.
  EXPECT_EQ(stage.layer_ids_in_use(), std::vector<std::string>{"/s/root.usda"});

  // /A.y comes from sub, and /B.z from deep, two levels below the root. /A.w and /Nope are
  // authored nowhere and read as "-".
  struct Case {
    const char* path;
    const char* field;
    std::string value;
  } cases[] = {
      {"/A.x", "default", "1.000000"},  // the root's opinion is the strongest
      {"/A.y", "default", "3.000000"}, {"/B.z", "default", "4.000000"},
      {"/A.w", "default", "-"},        {"/Nope", "specifier", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(stage, c.path, c.field), c.value) << c.path;
  EXPECT_EQ(stage.time_codes_per_second(), 48.0);

  // Opening composed nothing through the queue: nothing was queued or owed.
  const Composition& c = stage.composition();
  EXPECT_EQ(c.edit_batches_taken, 0u);
  EXPECT_FALSE(c.recompose_pending[0] || c.recompose_pending[1] || c.compaction_pending);
}

TEST(StageOpen, SessionLayerComesFirstAndIsStronger) {
  StageFiles f;
  write_stack(f);
  Stage stage = f.open_stage("/s/root.usda", {}, "/s/session.usda");
  EXPECT_EQ(stage.key().session_identifier, "/s/session.usda");
  EXPECT_TRUE(stage.state().session_layer);
  // The session's 30 beats sub's 3. It says nothing about /A.x or the time codes, so those still
  // come from the root.
  EXPECT_EQ(read(stage, "/A.y", "default"), "30.000000");
  EXPECT_EQ(read(stage, "/A.x", "default"), "1.000000");
  EXPECT_EQ(stage.time_codes_per_second(), 48.0);
}

TEST(StageOpen, SerialsAreDistinctFromEachOtherAndFromListenerIds) {
  StageFiles f;
  write_stack(f);
  Stage a = f.open_stage("/s/root.usda");
  // Same root and same store, so nothing but the serial needs to tell the two stages apart.
  Stage b = f.open_stage("/s/root.usda");
  const uint64_t listener = a.add_listener(std::make_shared<StageListener>());
  EXPECT_NE(a.serial(), b.serial());
  EXPECT_NE(listener, a.serial());
  EXPECT_NE(listener, b.serial());
  EXPECT_TRUE(a.remove_listener(listener));
  // A second removal of the same id finds nothing and reports that with false.
  EXPECT_FALSE(a.remove_listener(listener));
}

// Opening with load_nothing leaves a single rule, on the absolute root, that turns loading off; a
// plain open leaves the rule set empty.
TEST(StageOpen, LoadNothingStartsWithOneRule) {
  StageFiles f;
  write_stack(f);
  Stage stage = f.open_stage("/s/root.usda", {}, std::nullopt, true);
  const auto& rules = stage.composition().load_rules->rules;
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules.begin()->first, P("/"));
  EXPECT_EQ(rules.begin()->second, pcp::LoadRules::kNone);
  EXPECT_TRUE(f.open_stage("/s/root.usda").composition().load_rules->rules.empty());
}

TEST(StageOpen, MutingHidesALayerButNeverTheRoot) {
  StageFiles f;
  write_stack(f);
  // Three cases in one set: a sublayer, the root itself, and a layer that is not part of the
  // stack.
  Stage stage = f.open_stage("/s/root.usda", {"/s/sub.usda", "/s/root.usda", "/s/later.usda"});
  EXPECT_EQ(read(stage, "/A.x", "default"), "1.000000");  // the root is not muted
  EXPECT_EQ(read(stage, "/A.y", "default"), "-");         // sub is muted
  EXPECT_EQ(read(stage, "/B.z", "default"), "-");         // and what only it pulled in is not loaded
  const pcp::LayerGraph& g = stage.composition().layer_graph.unguarded();
  EXPECT_FALSE(g.is_muted(*g.find_layer_id("/s/root.usda")));
  EXPECT_TRUE(g.is_muted_identifier("/s/later.usda"));  // remembered for a later load
}

TEST(StageOpen, AFailedSublayerIsReportedOnce) {
  StageFiles f;
  write_stack(f);
  Stage stage = f.open_stage("/s/root.usda");
  auto errors = stage.composition_errors();
  ASSERT_TRUE(errors.has_value());
  std::vector<std::string> texts = error_texts(*errors);
  // The layer's failure passes through both the loading and the composing of the stack, yet must
  // show up as one error.
  ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(texts);
  EXPECT_NE(texts[0].find("gone.usda"), std::string::npos) << texts[0];
  // The failure is kept under the resolved identifier, not the relative path written in root.usda.
  EXPECT_TRUE(stage.composition().layer_graph.unguarded().failed_identifiers().contains("/s/gone.usda"));
}

TEST(LayerLoading, OpenLayerFailures) {
  StageFiles f;
  write_stack(f);
  const sdf::LoadingContext env = f.context().loading_context();
  auto missing = open_layer(env, "/s/missing.usda");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "failed to resolve asset path: /s/missing.usda");
  auto empty = open_layer(env, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "failed to resolve asset path: ");

  // Opened for its store handle, which the next block needs to borrow the slot table.
  auto root = open_layer(env, "/s/root.usda");
  ASSERT_TRUE(root.has_value());
  {
    // While this borrow lives, opening another layer returns an error instead of waiting. The
    // block ends it, and the same open then succeeds.
    sdf::LayerStoreRead reading(root->store);  // the slot table is borrowed
    auto busy = open_layer(env, "/s/sub.usda");
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().display(), "the layer or its registry is in use by a borrow or an edit");
  }
  EXPECT_TRUE(open_layer(env, "/s/sub.usda").has_value());
}

TEST(LayerLoading, TreesRecordFailedSublayersAndSkipMutedOnes) {
  StageFiles f;
  f.write("/s/root.usda", "(\n subLayers = [@a.usda@, @b.usda@, @m.usda@]\n)\n");
  f.write("/s/a.usda", "(\n subLayers = [@gone.usda@]\n)\n");
  f.write("/s/b.usda", "(\n subLayers = [@gone.usda@]\n)\n");
  f.write("/s/m.usda", "(\n subLayers = [@under_muted.usda@]\n)\n");
  // This file exists, so its absence from the loaded layers below is due to muting its parent and
  // not to a failed load.
  f.write("/s/under_muted.usda", "");
  const sdf::LoadingContext env = f.context().loading_context();
  auto root = open_layer(env, "/s/root.usda");
  ASSERT_TRUE(root.has_value());
  // The empty braces pass no expression variables; the last argument is the muted set.
  auto tree = load_layer_tree(env, *root, {}, {"/s/m.usda"});
  ASSERT_TRUE(tree.has_value()) << tree.error().display();
  std::vector<std::string> ids;
  for (const auto& l : tree->layers) ids.push_back(l.identifier);
  // The muted layer is not opened, so nothing below it loads either.
  EXPECT_EQ(ids, (std::vector<std::string>{"/s/root.usda", "/s/a.usda", "/s/b.usda"}));
  // Both a and b name the same missing file, and each gets its own record. The asset path is kept
  // as written, without the folder.
  ASSERT_EQ(tree->records.size(), 2u);
  EXPECT_EQ(tree->records[0].asset_path, "gone.usda");
  EXPECT_EQ(tree->records[0].referencing_layer, "/s/a.usda");
  EXPECT_EQ(tree->records[1].referencing_layer, "/s/b.usda");
  // A sublayer that was not found leaves its record's own error unset; the failure is reported
  // through tree->errors.
  EXPECT_FALSE(tree->records[0].error);
  EXPECT_EQ(tree->errors.size(), 2u);  // one per referring layer
}

}  // namespace
}  // namespace rovuvirod::usd::usd
