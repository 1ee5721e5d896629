// Edits of a stage's layers: recomposition that matches a freshly opened
// stage, the watch protocol, and the notices stage and layer listeners get.
#include <gtest/gtest.h>

#include "pcp/index_cache_state.h"
#include "pcp/layer_graph_state.h"
#include "stage_fixture.h"

namespace rovuvirod::usd::usd {
namespace {

using test_stage::P;
using test_stage::read;
using test_stage::StageFiles;
using VT = vt::ValueType;

// Most tests here start from this stack of root over sub. The extra layer is written but not
// listed in subLayers, so /A.z and /E read as absent until an edit adds it. Both root and sub
// author /A.x, and root's 1 beats sub's 2; /A.y is 3, from sub.
void write_stack(StageFiles& f) {
  f.write("/s/root.usda", "(\n subLayers = [@sub.usda@]\n)\ndef \"A\" {\n double x = 1\n def \"C\" {}\n}\n");
  f.write("/s/sub.usda", "over \"A\" {\n double x = 2\n double y = 3\n}\n");
  f.write("/s/extra.usda", "over \"A\" {\n double y = 7\n double z = 8\n}\ndef \"E\" {\n double e = 9\n}\n");
}

// RecomposesToWhatAFreshStageComposes picks results by position (index 4 is /E.e, 6 is /N.n, 7 is
// /A/C), so new reads belong at the end. Paths such as /N that exist in no layer yet are listed on
// purpose: they read as "-" until a step creates them.
const std::vector<std::pair<std::string, std::string>> kReads = {
    {"/A.x", "default"}, {"/A.y", "default"}, {"/A.z", "default"}, {"/A", "specifier"},
    {"/E.e", "default"}, {"/N", "specifier"}, {"/N.n", "default"}, {"/A/C", "specifier"},
};

// A missing spec or a failed read becomes text too, so two stages can be compared line by line
// without special cases.
std::vector<std::string> snapshot(Stage& stage) {
  std::vector<std::string> out;
  for (const auto& [path, field] : kReads)
    out.push_back(path + " " + field + " = " + read(stage, path, field));
  return out;
}

vt::Value dbl(double v) {
  return vt::Value::make<VT::Double>(v);
}

// Records what a listener is told, in order.
struct Log {
  // Layer and stage listeners of one test append to the same vector, which is what lets a test
  // check the order between the two kinds.
  std::vector<std::string> lines;
};

// An empty span gives an empty string, so a notice with no resynced paths shows two spaces in a
// row, as in "resynced  changed /A.y".
std::string join(std::span<const Path> paths) {
  std::string out;
  for (const Path& p : paths) out += (out.empty() ? "" : ",") + std::string(p.str());
  return out;
}

// Turns each callback into one line of text with its own prefix. It holds the Log by reference and
// the stage shares ownership of the listener, so the Log has to be alive whenever a notice is
// delivered.
struct RecordingListener final : StageListener {
  explicit RecordingListener(Log& log) : log(log) {}
  void boxed_notice(const Stage&, const LargeNotice& n) override {
    log.lines.push_back("changes " + n.first_layer + " resynced " + join(n.resynced) + " changed " +
                        join(n.changed));
  }
  void change_announced(const Stage&, const ChangeAnnouncement& a) override {
    // The suffix appears when the edit carried this stage's serial, as the second edit in
    // NoticesArriveInOrder does.
    log.lines.push_back("announced " + a.layer_identifier + (a.made_by_this_stage ? " (own)" : ""));
  }
  void value_notice(const Stage&, uint64_t) override { log.lines.push_back("value"); }
  // This and notice3 write down their first span and leave out the second. No expected log holds
  // such a line, so one arriving would fail the whole-log comparison.
  void notice2(const Stage&, std::span<const Path> a, std::span<const Path>) override {
    log.lines.push_back("full resync " + join(a));
  }
  void notice3(const Stage&, std::span<const Path> a, std::span<const Path>) override {
    log.lines.push_back("resync " + join(a));
  }
  Log& log;
};

// The layer-side twin of RecordingListener. Its lines begin with "layer", so they stay apart from
// the stage lines in the shared Log.
struct RecordingLayerListener final : LayerEventListener {
  explicit RecordingLayerListener(Log& log) : log(log) {}
  void change_announced(const Stage&, const ChangeAnnouncement& a, uint32_t) override {
    log.lines.push_back("layer announced " + a.layer_identifier);
  }
  void boxed_notice(const Stage&, const LargeNotice& n) override {
    // The number of commits is logged, not their paths, which shows whether several changes of one
    // edit came as one commit.
    log.lines.push_back("layer changes " + n.first_layer + " commits " + std::to_string(n.commits.size()));
  }
  void value_notice(uint64_t) override { log.lines.push_back("layer value"); }
  void set_notice(const std::unordered_set<uint32_t>& s) override {
    log.lines.push_back("layer set " + std::to_string(s.size()));
  }
  Log& log;
};

// Each step edits a layer under a live stage, then opens a second stage on the result and requires
// both to read the same. The values checked by hand at the end guard against both stages agreeing
// on something stale.
TEST(StageEdit, RecomposesToWhatAFreshStageComposes) {
  StageFiles f;
  write_stack(f);
  Stage stage = f.open_stage("/s/root.usda");
  const std::vector<std::string> before = snapshot(stage);
  EXPECT_EQ(before[0], "/A.x default = 1.000000");
  EXPECT_EQ(before[1], "/A.y default = 3.000000");

  // The steps build on one another: a layer keeps the edits of earlier steps, so the final values
  // depend on all five and on their order.
  struct Step {
    const char* what;
    const char* layer;
    std::function<void(sdf::OverlayData&)> edit;
  } steps[] = {
      {"a value in the root", "/s/root.usda",
       [](sdf::OverlayData& d) { d.set_field(P("/A.x"), "default", dbl(10)); }},
      {"a value in a sublayer", "/s/sub.usda",
       [](sdf::OverlayData& d) { d.set_field(P("/A.y"), "default", dbl(30)); }},
      {"a new prim with a property", "/s/sub.usda",
       [](sdf::OverlayData& d) {
         // A failing ASSERT inside a lambda leaves the lambda, not the test. The failure is
         // recorded, and the loop goes on to commit whatever was edited so far.
         ASSERT_TRUE(sdf::Layer::create_prim_spec(d, P("/N")).has_value());
         ASSERT_TRUE(sdf::Layer::create_property_spec(d, P("/N.n"), sdf::SpecType::Attribute,
                                                      tf::Token::from_str("double"), vt::Variability::Varying,
                                                      false)
                         .has_value());
         d.set_field(P("/N.n"), "default", dbl(5));
       }},
      {"a deleted prim", "/s/root.usda", [](sdf::OverlayData& d) { d.erase_spec(P("/A/C")); }},
      {"a new sublayer", "/s/root.usda",
       [](sdf::OverlayData& d) {
         // This replaces the whole list. With extra after sub it is the weakest layer, so /A.y
         // stays at sub's 30 and not extra's 7, while /A.z (8) and /E.e (9) come in from extra.
         d.set_field(P("/"), "subLayers",
                     vt::Value::make<VT::StringVec>(std::vector<std::string>{"sub.usda", "extra.usda"}));
       }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    {
      // The block ends the edit before the stage is looked at, so nothing below runs while the
      // layer is still held for editing.
      LayerEdit edit(f.open(s.layer));
      s.edit(edit.data());
      // A step that changed nothing would make the comparison below pass without testing anything,
      // so the commit has to report at least one entry.
      EXPECT_FALSE(edit.commit()->entries.empty());
    }
    EXPECT_TRUE(stage.live());
    EXPECT_TRUE(stage.composition().queued_edits.borrow()->empty());  // the deferred settle composed it
    // The fresh stage opens through the same StageFiles and so sees the edited layers, not the
    // text first written: after the first step it reads 10 for /A.x, not 1.
    Stage fresh = f.open_stage("/s/root.usda");
    EXPECT_EQ(snapshot(stage), snapshot(fresh));
  }
  const std::vector<std::string> after = snapshot(stage);
  EXPECT_EQ(after[0], "/A.x default = 10.000000");
  EXPECT_EQ(after[1], "/A.y default = 30.000000");
  EXPECT_EQ(after[2], "/A.z default = 8.000000");
  EXPECT_EQ(after[4], "/E.e default = 9.000000");
  EXPECT_EQ(after[6], "/N.n default = 5.000000");
  EXPECT_EQ(after[7], "/A/C specifier = -");
}

// Makes one edit from outside and one in the stage's own name, then compares the full log.
// Missing, extra or reordered lines all fail.
TEST(StageEdit, NoticesArriveInOrder) {
  StageFiles f;
  write_stack(f);
  Stage stage = f.open_stage("/s/root.usda");
  Log log;
  stage.add_listener(std::make_shared<RecordingListener>(log));
  stage.add_layer_listener(std::make_shared<RecordingLayerListener>(log));
  // Neither read adds a line; the expected log begins with the first edit.
  EXPECT_EQ(read(stage, "/A.x", "default"), "1.000000");
  EXPECT_EQ(read(stage, "/A/C", "specifier"), "specifier 0");

  {
    // A changed value and a new prim share one edit. They arrive as a single commit and a single
    // stage notice, with /A/D as resynced, and /A and /A.x as changed.
    LayerEdit edit(f.open("/s/root.usda"));
    edit.data().set_field(P("/A.x"), "default", dbl(4));
    ASSERT_TRUE(sdf::Layer::create_prim_spec(edit.data(), P("/A/D")).has_value());
    edit.commit();
  }
  {
    // Passing the stage's serial names it as the maker of the edit, which yields the "(own)"
    // announcement. The first edit passes none.
    LayerEdit edit(f.open("/s/sub.usda"), stage.serial());
    edit.data().set_field(P("/A.y"), "default", dbl(6));
    edit.commit();
  }
  // For both edits the announcements come first and the change notices follow, and in either phase
  // the layer listener is told before the stage listener.
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "layer announced /s/root.usda",
                           "announced /s/root.usda",
                           "layer changes /s/root.usda commits 1",
                           "changes /s/root.usda resynced /A/D changed /A,/A.x",
                           "layer announced /s/sub.usda",
                           "announced /s/sub.usda (own)",
                           "layer changes /s/sub.usda commits 1",
                           "changes /s/sub.usda resynced  changed /A.y",
                       }));
  EXPECT_EQ(read(stage, "/A.x", "default"), "4.000000");
  EXPECT_EQ(read(stage, "/A.y", "default"), "6.000000");
}

// Calls the watch directly and lets go of what it returns, which is how an announced edit that
// never commits looks to the stage.
TEST(StageEdit, DroppedPendingChangesQueueOneValueNoticePerEdit) {
  StageFiles f;
  write_stack(f);
  Stage stage = f.open_stage("/s/root.usda");
  Log log;
  stage.add_listener(std::make_shared<RecordingListener>(log));
  stage.add_layer_listener(std::make_shared<RecordingLayerListener>(log));
  std::shared_ptr<sdf::Layer> layer = f.layer("/s/root.usda");
  auto watches = watches_of(*layer);
  // One open stage on the layer means one registered watch, so index 0 below is this stage's.
  ASSERT_EQ(watches.size(), 1u);
  // An empty change record with no maker. All three announcements use the same edit id, 77, and
  // that is what lets them be merged later.
  const ChangeEvent event{std::make_shared<sdf::ChangeRecord>(), std::nullopt, 77};
  for (int i = 0; i < 3; ++i) {
    // The pending change dies at the end of each pass, and its destruction without a commit is
    // what queues an entry: three passes, three entries.
    auto pending = watches[0]->announce(*layer, event);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->edit_id(), 77u);
  }  // each dropped uncommitted
  EXPECT_EQ(stage.composition().queued_edits.borrow()->size(), 3u);
  // Clears the lines written by the announcements, so the log below holds just what
  // process_pending sends.
  log.lines.clear();
  stage.process_pending();
  // Three queued drops with id 77 become one value notice per listener, the layer listener first.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"layer value", "value"}));
  EXPECT_TRUE(stage.composition().queued_edits.borrow()->empty());
}

TEST(StageEdit, WatchesOfAGoneOrPoisonedStageAnswerNothing) {
  StageFiles f;
  write_stack(f);
  // Layer and watch are declared outside the block so that both outlive the stage; the last part
  // of the test needs them without it.
  std::shared_ptr<sdf::Layer> layer;
  std::shared_ptr<LayerWatch> watch;
  {
    Stage stage = f.open_stage("/s/root.usda");
    layer = f.layer("/s/root.usda");
    watch = watches_of(*layer).at(0);
    // Set by hand to put the stage in the state of an unfinished composition. The watch must then
    // answer with nothing, though the stage still exists.
    stage.composition().poison.state = Poison::kComposing;
    EXPECT_FALSE(watch->announce(*layer, ChangeEvent{}).has_value());
  }
  EXPECT_TRUE(watches_of(*layer).empty());  // the registration went with the stage
  // The shared pointer keeps the watch object alive after its stage has ended, so announce has to
  // cope with having no stage behind it.
  EXPECT_FALSE(watch->announce(*layer, ChangeEvent{}).has_value());
  // With no stage left to tell, an edit of the layer still commits and reports its one entry,
  // /A.x.
  LayerEdit edit(f.open("/s/root.usda"));
  edit.data().set_field(P("/A.x"), "default", dbl(3));
  EXPECT_EQ(edit.commit()->entries.size(), 1u);
}

TEST(StageEdit, ADefaultPrimChangeCarriesTheNewDefaultPrim) {
  StageFiles f;
  write_stack(f);
  Stage stage = f.open_stage("/s/root.usda");
  std::shared_ptr<sdf::Layer> layer = f.layer("/s/root.usda");
  auto watch = watches_of(*layer).at(0);
  auto touching = std::make_shared<sdf::ChangeRecord>();
  touching->entries.push_back({P("/A"), {}});
  // This record touches /A but not the root path, so no default prim is attached. The returned
  // pending change is a temporary that dies uncommitted at the end of the statement, leaving the
  // first of the two queue entries counted below.
  EXPECT_FALSE(watch->announce(*layer, ChangeEvent{touching, std::nullopt, 1})->default_prim);
  // Written straight into the layer's data without a LayerEdit, so the announcements stay under
  // the test's control. The watch has to pick up the new value before that data is committed.
  layer->data().set_field(P("/"), "defaultPrim", vt::Value::make<VT::Token>(tf::Token::from_str("A")));
  // The first event shared this record. Adding the root path is what makes the next announcement
  // carry the default prim.
  touching->entries.push_back({P("/"), {}});
  auto pending = watch->announce(*layer, ChangeEvent{touching, stage.serial(), 2});
  ASSERT_TRUE(pending && pending->default_prim);
  EXPECT_EQ(pending->default_prim->str(), "A");
  EXPECT_TRUE(pending->made_by_this_stage);
  (void)pending->commit(touching);
  layer->data().commit();
  ASSERT_EQ(stage.composition().queued_edits.borrow()->size(), 2u);  // the first was dropped
  // The queue holds dropped edits and layer changes in one variant. std::get throws if the last
  // entry were a dropped one, so this also checks that the commit was queued as a change.
  const auto& change = std::get<LayerChange>(stage.composition().queued_edits.borrow()->back());
  EXPECT_EQ(change.default_prim->str(), "A");
  EXPECT_EQ(change.edit_id, 2u);
}

}  // namespace
}  // namespace rovuvirod::usd::usd

namespace rovuvirod::usd::usd {
namespace {

// Keeps the number of layers in each change notice and the edit id of each value notice, which is
// enough to see how queued edits were grouped.
struct CountingLayerListener final : LayerEventListener {
  void boxed_notice(const Stage&, const LargeNotice& n) override { batches.push_back(n.layers.size()); }
  void value_notice(uint64_t v) override { values.push_back(v); }
  std::vector<size_t> batches;
  std::vector<uint64_t> values;
};

// Builds a queue entry by hand, saying that "kind" changed on /A. The layer itself is not edited,
// so composed values stay as they were. For example, change_of(root, 1, 1) is edit 1 of the root
// layer with the whole-layer flag set.
LayerChange change_of(uint32_t layer, uint64_t edit, uint8_t whole_layer = 0) {
  auto record = std::make_shared<sdf::ChangeRecord>();
  record->entries.push_back({P("/A"), {}});
  record->entries.back().summary.fields.emplace("kind", sdf::kFieldChanged);
  record->flags[0] = whole_layer;
  LayerChange c;
  c.changes = std::move(record);
  c.edit_id = edit;
  c.layer_id = layer;
  return c;
}

// Fills the queue directly and checks how one pass splits it into notices.
TEST(StageRootPass, GroupsFollowEditIdsAndDroppedRunsNotifyOnce) {
  StageFiles f;
  write_stack(f);
  Stage stage = f.open_stage("/s/root.usda");
  auto listener = std::make_shared<CountingLayerListener>();
  stage.add_layer_listener(listener);
  Composition& c = stage.composition();
  // Both ids are dereferenced unchecked, which relies on open_stage having loaded root and its
  // sublayer.
  const uint32_t root = *c.layer_graph.unguarded().find_layer_id("/s/root.usda");
  const uint32_t sub = *c.layer_graph.unguarded().find_layer_id("/s/sub.usda");
  // The first two entries share edit id 1 and sit next to each other, so they form one group of
  // two layers.
  Stage::enqueue_change(c, change_of(root, 1));
  Stage::enqueue_change(c, change_of(sub, 1));
  for (int i = 0; i < 3; ++i) Stage::enqueue_change(c, DroppedEdit{2});
  // It has edit id 1 like the first group, but the dropped run lies between them, so it becomes a
  // group of its own. The batches are therefore 2 and 1, not a single one.
  Stage::enqueue_change(c, change_of(root, 1));
  Stage::enqueue_change(c, DroppedEdit{3});
  const uint64_t taken = c.edit_batches_taken;
  stage.process_pending();
  EXPECT_EQ(listener->batches, (std::vector<size_t>{2, 1}));  // split by the dropped run
  // The three drops of edit 2 give one value notice, and the single drop of edit 3 gives another.
  EXPECT_EQ(listener->values, (std::vector<uint64_t>{2, 3}));
  // The whole queue is taken in one go, even though it yields several notices.
  EXPECT_EQ(c.edit_batches_taken, taken + 1);
  EXPECT_TRUE(c.notices.borrow()->empty());  // no stage listener: nothing queued for one
}

// Sends the same kind of whole-layer change down two routes: composing alone leaves the reset
// count at 0, while process_pending raises it to 1.
TEST(StageRootPass, AWholeLayerChangeResetsOnlyInASettle) {
  StageFiles f;
  write_stack(f);
  Stage stage = f.open_stage("/s/root.usda");
  Composition& c = stage.composition();
  const uint32_t root = *c.layer_graph.unguarded().find_layer_id("/s/root.usda");
  Stage::enqueue_change(c, change_of(root, 1, 1));
  ASSERT_TRUE(composition::compose_guarded(c, false, stage).has_value());
  EXPECT_EQ(c.reset_count, 0u);
  // Plants a failed identifier so the reset has something visible to clear.
  c.layer_graph.unguarded().record_failed_identifier("/s/failed.usda", nullptr);
  Stage::enqueue_change(c, change_of(root, 2, 1));
  stage.process_pending();
  EXPECT_EQ(c.reset_count, 1u);
  EXPECT_FALSE(c.layer_graph.unguarded().failed_identifiers().contains("/s/failed.usda"));  // retryable again
  EXPECT_EQ(read(stage, "/A.x", "default"), "1.000000");
}

TEST(StageRootPass, AFailedSublayerLoadsOnceItExistsAndTheStackIsEdited) {
  StageFiles f;
  f.write("/s/root.usda", "(\n subLayers = [@sub.usda@, @gone.usda@]\n)\ndef \"A\" {\n double x = 1\n}\n");
  f.write("/s/sub.usda", "over \"A\" {\n double y = 3\n}\n");
  Stage stage = f.open_stage("/s/root.usda");
  EXPECT_EQ(read(stage, "/A.w", "default"), "-");
  // Creating the file changes nothing by itself, as no layer was edited. The new sublayer list
  // below is what makes the stage try the failed layer again.
  f.write("/s/gone.usda", "over \"A\" {\n double w = 11\n}\n");
  {
    LayerEdit edit(f.open("/s/root.usda"));
    // The same two names in swapped order: a real change to the field, though it adds no new layer
    // name.
    edit.data().set_field(P("/"), "subLayers",
                          vt::Value::make<VT::StringVec>(std::vector<std::string>{"gone.usda", "sub.usda"}));
    edit.commit();
  }
  EXPECT_EQ(read(stage, "/A.w", "default"), "11.000000");
  // A successful load must also remove the old failure record.
  EXPECT_EQ(stage.composition().layer_graph.unguarded().failed_identifiers().count("/s/gone.usda"), 0u);
  Stage fresh = f.open_stage("/s/root.usda");
  for (const char* p : {"/A.x", "/A.y", "/A.w"})
    EXPECT_EQ(read(stage, p, "default"), read(fresh, p, "default")) << p;
}

}  // namespace
}  // namespace rovuvirod::usd::usd

namespace rovuvirod::usd::usd {
namespace {

using test_stage::P;
using test_stage::read;
using test_stage::StageFiles;

TEST(StageSettle, ChangeRecordsAreReconciledByTheSettleThatComposedTheEdit) {
  StageFiles f;
  f.write("/s/ref.usda", "def \"R\" {\n def \"K\" {}\n}\n");
  f.write("/s/root.usda", "def \"A\" (\n references = @ref.usda@</R>\n) {\n def \"C\" {}\n}\ndef \"B\" {}\n");
  Stage stage = f.open_stage("/s/root.usda");
  // Composes these prims before the edit, so the null cache entries checked later stand for
  // removals and not for prims that were never asked for.
  for (const char* p : {"/A/C", "/A/K", "/B"}) EXPECT_EQ(read(stage, p, "specifier"), "specifier 0") << p;
  const pcp::IndexCache& cache = stage.composition().index_cache.unguarded();
  // The one use counted is /A's reference to the stack of ref.usda; the root's own stack is not in
  // this map.
  ASSERT_EQ(cache.state().layer_stack_uses.size(), 1u);
  const uint64_t epoch = cache.state().recheck_epoch;

  {
    LayerEdit edit(f.open("/s/root.usda"));
    // An inactive prim stays but loses its children, both its own C and the K that came through
    // the reference.
    edit.data().set_field(P("/A"), "active", vt::Value::make<vt::ValueType::Bool>(false));
    edit.data().erase_spec(P("/B"));
    edit.commit();
  }
  // /A is still there and composed again; its children and /B are gone.
  EXPECT_EQ(cache.state().change_records.valued_count(), 0u);
  EXPECT_NE(cache.find_entry(P("/A")), nullptr);
  for (const char* p : {"/A/C", "/A/K", "/B"}) EXPECT_EQ(cache.find_entry(P(p)), nullptr) << p;
  // Two changes in one commit advance the epoch once, not once per change.
  EXPECT_EQ(cache.state().recheck_epoch, epoch + 1);

  Stage fresh = f.open_stage("/s/root.usda");
  // Composes /A in the fresh stage before its stack uses are compared with the edited stage's.
  EXPECT_EQ(read(fresh, "/A", "specifier"), "specifier 0");
  EXPECT_EQ(cache.state().layer_stack_uses,
            fresh.composition().index_cache.unguarded().state().layer_stack_uses);
  for (const char* p : {"/A", "/A/C", "/B"})
    EXPECT_EQ(read(stage, p, "specifier"), read(fresh, p, "specifier")) << p;
}

}  // namespace
}  // namespace rovuvirod::usd::usd

namespace rovuvirod::usd::usd {
namespace {

using test_stage::P;
using test_stage::read;
using test_stage::StageFiles;

// Follows a referenced stack through its life: in use, stale after the reference goes, freed by a
// forced compaction, then composed again.
TEST(StageCompaction, FreesTheStacksNothingUsesOnceOwedOrForced) {
  StageFiles f;
  f.write("/s/ref.usda", "def \"R\" {\n double v = 2\n}\n");
  f.write("/s/root.usda", "def \"A\" (\n references = @ref.usda@</R>\n) {\n}\n");
  Stage stage = f.open_stage("/s/root.usda");
  EXPECT_EQ(read(stage, "/A.v", "default"), "2.000000");
  Composition& c = stage.composition();
  const pcp::LayerGraph& graph = c.layer_graph.unguarded();
  const uint32_t ref = *graph.find_layer_id("/s/ref.usda");
  ASSERT_NE(graph.state().stacks.stacks_with_layer(ref), nullptr);
  // Keeps the authored reference list so that the last part can put back exactly what was erased.
  auto authored = f.layer("/s/root.usda")->data().get_field(P("/A"), "references");
  ASSERT_TRUE(authored && *authored);
  const vt::Value refs = (*authored)->get();

  {
    LayerEdit edit(f.open("/s/root.usda"));
    edit.data().erase_field(P("/A"), "references");
    edit.commit();
  }
  EXPECT_EQ(read(stage, "/A.v", "default"), "-");
  pcp::IndexCache& cache = c.index_cache.unguarded();
  // Erasing the reference ends the use at once, but the stack is just counted as stale; freeing it
  // is left to compaction.
  EXPECT_TRUE(cache.state().layer_stack_uses.empty());
  EXPECT_EQ(cache.state().stale_stack_count, 1u);

  // One stale stack is below the threshold; forcing frees it.
  composition::compact(c);
  ASSERT_NE(graph.state().stacks.stacks_with_layer(ref), nullptr);
  // The flag serves one run: compact clears it again and sets the stale count back to 0.
  cache.state().force_compaction = true;
  composition::compact(c);
  EXPECT_EQ(graph.state().stacks.stacks_with_layer(ref), nullptr);
  EXPECT_FALSE(cache.state().force_compaction);
  EXPECT_EQ(cache.state().stale_stack_count, 0u);
  // What remains is the root layer's stack.
  EXPECT_EQ(graph.stack_count(), 1u);

  // A stack that is asked for again is composed afresh.
  {
    LayerEdit edit(f.open("/s/root.usda"));
    edit.data().set_field(P("/A"), "references", refs);
    edit.commit();
  }
  EXPECT_EQ(read(stage, "/A.v", "default"), "2.000000");
  // The id is looked up anew instead of reusing ref, so the check does not depend on the layer
  // getting its old id back.
  ASSERT_TRUE(graph.find_layer_id("/s/ref.usda"));
  EXPECT_NE(graph.state().stacks.stacks_with_layer(*graph.find_layer_id("/s/ref.usda")), nullptr);
}

// A layer whose sublayer did not resolve stays in the layer graph while
// it waits for it, even once nothing uses its stack.
TEST(StageCompaction, ALayerWaitingForASublayerIsKept) {
  StageFiles f;
  // gone.usda is never written, so this sublayer stays unresolved for the whole test.
  f.write("/s/ref.usda", "(\n subLayers = [@gone.usda@]\n)\ndef \"R\" {\n double v = 2\n}\n");
  f.write("/s/root.usda", "def \"A\" (\n references = @ref.usda@</R>\n) {\n}\n");
  Stage stage = f.open_stage("/s/root.usda");
  EXPECT_EQ(read(stage, "/A.v", "default"), "2.000000");
  Composition& c = stage.composition();
  const pcp::LayerGraph& graph = c.layer_graph.unguarded();
  ASSERT_TRUE(graph.find_layer_id("/s/ref.usda"));
  {
    LayerEdit edit(f.open("/s/root.usda"));
    edit.data().erase_field(P("/A"), "references");
    edit.commit();
  }
  EXPECT_EQ(read(stage, "/A.v", "default"), "-");
  // Without forcing, a single stale stack would be below the threshold and the layer would stay
  // for that reason, proving nothing.
  c.index_cache.unguarded().state().force_compaction = true;
  composition::compact(c);
  EXPECT_TRUE(graph.find_layer_id("/s/ref.usda"));
}

}  // namespace
}  // namespace rovuvirod::usd::usd
