// The settle passes of the index cache: queued requests in nesting order,
// records moved to prototypes, due change records confirmed or dropped,
// pending clip sets; and the activity and instance answers they ask.
#include <gtest/gtest.h>

#include "layer_stack_fixture.h"
#include "pcp/index_cache_state.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/pcp/index_cache.h"
#include "rovuvirod/usd/pcp/instancing.h"

namespace rovuvirod::usd::pcp {
namespace {

using test_stage::Stage;

// The text is not validated here, so pass only well-formed paths; property paths such as /A.x go
// through it as well.
Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

// The stage's population test over the cache, with every question logged
// and chosen paths failing with an error.
struct Queries final : StageQueries {
  // The order matters: the question is logged before anything can return, so failing and masked
  // paths show up in the log too. Past the mask, only the parent's activity decides. An inactive
  // prim under an active parent therefore answers true, while its children answer false.
  common::Expected<bool, StageError> find_prim_index(IndexCache& cache, const LayerGraph& graph,
                                                     const Path& path) override {
    asked.emplace_back(path.str());
    if (failing.contains(std::string(path.str())))
      return std::unexpected(failing.at(std::string(path.str())));
    if (!cache.in_population_mask(path)) return false;
    std::optional<Path> parent = path.parent();
    return parent ? cache.is_active(graph, *parent) : true;
  }
  bool is_prototype_path(const IndexCache& cache, const Path& path) const override {
    return cache.is_registered_prototype_root(path);
  }
  // Grows across passes in call order; a test that looks at one pass alone clears it first.
  std::vector<std::string> asked;
  // Keyed by path text. An entry keeps failing on each question until the test replaces it, which
  // is how one path goes from a rejection to the busy error.
  std::map<std::string, StageError> failing;
};

// The error kind that ends a pass and reaches the caller, unlike other failures, which are written
// on the records while the pass goes on.
StageError busy() {
  return StageError(sdf::LayerRegistryError(sdf::LayerRegistryError::Busy{}));
}
// An ordinary failure. Its display text, "edit rejected by sink: no", is what the tests later find
// as the message of a change record.
StageError rejected() {
  return StageError(StageError::EditRejected{"no"});
}

// State and epoch keep their defaults, which queue_text prints as 0@0; tests that need other
// values set them afterwards.
CompositionRequest request(const char* root, std::vector<const char*> paths) {
  CompositionRequest r;
  r.root = P(root);
  for (const char* p : paths) r.paths.push_back(P(p));
  return r;
}

// One line per request in queue order, as root, paths, state and epoch: "/A [/A/x;/A/y;] 0@0". A
// request that has lost its paths prints as "/Nothing [] 0@0", so it can still be told from one
// that left the queue.
std::vector<std::string> queue_text(const IndexCache& cache) {
  std::vector<std::string> out;
  for (const CompositionRequest& r : cache.state().request_queue) {
    std::string line(r.root.str());
    line += " [";
    for (const Path& p : r.paths) line += std::string(p.str()) + ";";
    line += "] " + std::to_string(r.state) + "@" + std::to_string(r.epoch);
    out.push_back(line);
  }
  return out;
}

// Collecting from the absolute root takes in records at any depth, so an empty result means that
// no record is left.
std::vector<std::string> record_paths(IndexCache& cache) {
  std::vector<std::string> out;
  for (auto& [p, r] : cache.state().change_records.collect_subtree(Path::absolute_root()))
    out.emplace_back(p.str());
  return out;
}

// The use counts are raised along with the insert because releasing a record lowers them again.
// Records with stacks {4} and {4, 5} give 4 two uses and 5 one. The record starts with no message,
// at epoch 0 and not yet reexamined.
void add_record(IndexCache& cache, const char* path, std::vector<uint32_t> stacks) {
  for (uint32_t id : stacks) ++cache.state().layer_stack_uses[id];
  cache.state().change_records.insert(P(path), ChangeRecord{std::nullopt, 0, std::move(stacks), false});
}

TEST(RequestPass, NestingOrderDefersRequestsUnderHandledRoots) {
  Stage s;
  s.write("/s/root.usda", "def \"A\" {\n def \"x\" {}\n def \"y\" {}\n}\ndef \"B\" {}\ndef \"C\" {}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  Queries q;
  EXPECT_TRUE(cache.process_requests(*g, q).has_value());  // empty queue

  // /B depends on /A (its path lies under /A), so /A goes first and /B waits.
  cache.merge_request(request("/B", {"/A/y"}));
  // Merged second but handled first. The queue is left in the handled order and keeps both
  // requests, with /B still at state 0 for a later pass.
  cache.merge_request(request("/A", {"/A/x", "/A/y"}));
  ASSERT_TRUE(cache.process_requests(*g, q).has_value());
  EXPECT_EQ(q.asked, (std::vector<std::string>{"/A/x", "/A/y"}));
  EXPECT_EQ(queue_text(cache), (std::vector<std::string>{"/A [/A/x;/A/y;] 0@0", "/B [/A/y;] 0@0"}));
  // The index holds positions in the queue, so reordering has to update it: /B was merged at 0 and
  // now sits at 1.
  EXPECT_EQ(cache.state().request_index.at(P("/B")), 1u);

  // A cycle comes after the requests without dependencies, in queue order.
  cache.state().request_queue.clear();
  // Queue and index are cleared together, since a leftover index entry would point at a position
  // that no longer exists when the next request merges.
  cache.state().request_index.clear();
  q.asked.clear();
  cache.merge_request(request("/A", {"/B"}));
  cache.merge_request(request("/B", {"/A"}));
  cache.merge_request(request("/C", {"/C"}));
  ASSERT_TRUE(cache.process_requests(*g, q).has_value());
  // The log holds the requested paths, not the roots. /C runs first, then /A asks for its path /B.
  // The request of /B wants /A, which now lies under a handled root, so it waits and /A never
  // appears here.
  EXPECT_EQ(q.asked, (std::vector<std::string>{"/C", "/B"}));
  EXPECT_EQ(queue_text(cache), (std::vector<std::string>{"/C [/C;] 0@0", "/A [/B;] 0@0", "/B [/A;] 0@0"}));
}

TEST(RequestPass, MergesByRootKeepingTheFirstPathsAndTheFreshestState) {
  LoadRules rules;
  IndexCache cache(rules);
  // State 0 wins over state 1 and brings its own epoch: queued 1@3 merged with 0@7 gives 0@7. When
  // both are at state 1 the lower epoch stays, so 3 with 2 gives 2 and 3 with 5 gives 3.
  struct Case {
    uint64_t queued_state, queued_epoch, new_state, new_epoch, state, epoch;
  } cases[] = {{0, 3, 1, 1, 0, 3}, {1, 3, 0, 7, 0, 7}, {1, 3, 1, 2, 1, 2}, {1, 3, 1, 5, 1, 3}};
  for (const Case& c : cases) {
    cache.state().request_queue.clear();
    cache.state().request_index.clear();
    CompositionRequest a = request("/A", {"/A/x", "/A/y"});
    a.state = c.queued_state;
    a.epoch = c.queued_epoch;
    CompositionRequest b = request("/A", {"/A/z", "/A/x"});
    b.state = c.new_state;
    b.epoch = c.new_epoch;
    cache.merge_request(std::move(a));
    cache.merge_request(std::move(b));
    ASSERT_EQ(cache.state().request_queue.size(), 1u);
    const CompositionRequest& m = cache.state().request_queue[0];
    // The queued paths keep their order and only unknown ones are appended: /A/x comes in twice
    // but stays single, in first place, and /A/z goes to the end.
    EXPECT_EQ(m.paths, (std::vector<Path>{P("/A/x"), P("/A/y"), P("/A/z")}));
    EXPECT_EQ(m.state, c.state) << c.queued_state << c.new_state;
    EXPECT_EQ(m.epoch, c.epoch) << c.queued_state << c.new_state;
  }
}

TEST(RequestPass, FailuresStampTheRecordsAndWaitForTheNextEpoch) {
  Stage s;
  s.write("/s/root.usda", "def \"A\" {}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  Queries q;
  q.failing.emplace("/A/x", rejected());
  add_record(cache, "/A", {});
  add_record(cache, "/A/x", {});
  add_record(cache, "/B", {});
  // Differs from the epoch 0 that add_record writes, so a stamped record can be told from an
  // untouched one.
  cache.state().recheck_epoch = 4;
  cache.merge_request(request("/A", {"/A/x"}));
  ASSERT_TRUE(cache.process_requests(*g, q).has_value());
  // The rejection does not fail the pass. It moves the request to state 1 and notes the epoch at
  // which it was tried.
  EXPECT_EQ(queue_text(cache), std::vector<std::string>{"/A [/A/x;] 1@4"});
  // The message goes on the records at and below the request's root, so /A gets it although the
  // failing path was /A/x, while /B outside that root stays unmarked.
  EXPECT_EQ(cache.state().change_records.find(P("/A"))->message, "edit rejected by sink: no");
  EXPECT_EQ(cache.state().change_records.find(P("/A/x"))->epoch, 4u);
  EXPECT_FALSE(cache.state().change_records.find(P("/B"))->message.has_value());

  q.asked.clear();
  // The epoch is still 4, the same as the stamp on the request, so the pass skips it without
  // asking anything.
  ASSERT_TRUE(cache.process_requests(*g, q).has_value());
  EXPECT_TRUE(q.asked.empty());
  // A new epoch makes the failed request eligible again. It is rejected once more and now carries
  // 1@5.
  cache.state().recheck_epoch = 5;
  ASSERT_TRUE(cache.process_requests(*g, q).has_value());
  EXPECT_EQ(q.asked, std::vector<std::string>{"/A/x"});

  // The busy registry error is passed on; the request stays as it was.
  q.failing.insert_or_assign("/A/x", busy());
  cache.merge_request(request("/B", {"/B"}));
  // At 1@5 the request would be skipped in this epoch and the busy error never met, so it is put
  // back to state 0 by hand.
  cache.state().request_queue[0].state = 0;
  auto r = cache.process_requests(*g, q);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "the layer or its registry is in use by a borrow or an edit");
  // With an ordinary failure /A would read 1@5. After the busy error it keeps state 0, so it can
  // be retried without waiting for another epoch.
  EXPECT_EQ(queue_text(cache), (std::vector<std::string>{"/A [/A/x;] 0@5", "/B [/B;] 0@0"}));
}

TEST(RequestPass, RecordsOfAnInstanceMoveToItsPrototype) {
  Stage s;
  s.write("/s/root.usda",
          "def \"Src\" {\n def \"C\" {}\n}\n"
          "def \"I\" (\n instanceable = true\n references = </Src>\n) {}\n"
          "def \"Gone\" {}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  Queries q;
  // These three records leave stack 4 with two uses, and 5 and 6 with one each; the counts checked
  // after the pass follow from that.
  add_record(cache, "/I", {4});
  add_record(cache, "/I/C", {4, 5});
  add_record(cache, "/Nothing/D", {6});
  cache.state().clips.pending_prims.insert(P("/I/C"));
  cache.state().clips.pending_prims.insert(P("/Nothing/D"));
  cache.merge_request(request("/I", {"/I"}));
  cache.merge_request(request("/Nothing", {"/Nothing"}));
  ASSERT_TRUE(cache.process_requests(*g, q).has_value());

  // /__Prototype_1 has its own index, so only /I/C's record moves; /Nothing
  // serves nowhere and its records are released.
  EXPECT_EQ(record_paths(cache), std::vector<std::string>{"/__Prototype_1/C"});
  EXPECT_EQ(cache.state().change_records.find(P("/__Prototype_1/C"))->layer_stacks,
            (std::vector<uint32_t>{4, 5}));
  // The record of /I gave up one use of 4, and the one under /Nothing the single use of 6. A count
  // that reaches zero is erased rather than kept as 0. The moved record takes its uses along, so 4
  // and 5 keep one each.
  EXPECT_EQ(cache.state().layer_stack_uses, (std::unordered_map<uint32_t, uint64_t>{{4, 1}, {5, 1}}));
  EXPECT_TRUE(cache.state().layer_stack_released);
  // Pending clip prims under both roots are dropped, not renamed: /I/C does not come back as
  // /__Prototype_1/C.
  EXPECT_TRUE(cache.state().clips.pending_prims.empty());
  // The path /I is rewritten to the prototype that serves it, and the path that serves nowhere is
  // removed. Both requests stay queued under their old roots.
  EXPECT_EQ(queue_text(cache), (std::vector<std::string>{"/I [/__Prototype_1;] 0@0", "/Nothing [] 0@0"}));

  // A registered prototype root is its own target: its prims keep their
  // clip data (the record went with the index the check computed).
  cache.state().request_queue.clear();
  cache.state().request_index.clear();
  cache.state().clips.pending_prims.insert(P("/__Prototype_1/C"));
  cache.merge_request(request("/__Prototype_1", {"/__Prototype_1/C"}));
  ASSERT_TRUE(cache.process_requests(*g, q).has_value());
  EXPECT_TRUE(record_paths(cache).empty());
  EXPECT_NE(cache.find_entry(P("/__Prototype_1/C")), nullptr);
  EXPECT_TRUE(cache.state().clips.pending_prims.contains(P("/__Prototype_1/C")));
  EXPECT_EQ(queue_text(cache), std::vector<std::string>{"/__Prototype_1 [/__Prototype_1/C;] 0@0"});
}

// ---- the reconcile pass -----------------------------------------------------------------------------

TEST(Reconcile, ConfirmsPresentPrimsAndDropsWhatHangsOnGoneOnes) {
  Stage s;
  s.write("/s/root.usda",
          "def \"A\" (\n active = false\n) {\n def \"B\" {\n def \"C\" {}\n }\n}\ndef \"K\" {}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  Queries q;
  ASSERT_TRUE(cache.ensure_prim_index(*g, P("/A/B")).has_value());
  // Stack 3 is shared with the record of /A/B/C, so both records must release it before its count
  // can disappear.
  add_record(cache, "/A", {3});
  add_record(cache, "/A/B/C", {3});
  add_record(cache, "/Missing", {4});
  // Indexing the map is enough to insert an empty entry; only the presence of the key is tested
  // later.
  cache.state().clips.prim_clip_sets[P("/A/B/C")];
  cache.state().clips.prim_clip_sets[P("/K")];
  // Planted under a default key to show that a completed pass empties the retired prototypes.
  cache.state().retired_prototypes[InstanceKey{}] = {P("/__Prototype_9"), 9};

  ASSERT_TRUE(cache.reconcile(*g, q).has_value());
  // /A exists (inactive, but its parent is active); /A/B below it is gone with its subtree.
  EXPECT_EQ(q.asked, (std::vector<std::string>{"/A", "/A/B/C", "/Missing"}));
  EXPECT_TRUE(record_paths(cache).empty());
  EXPECT_NE(cache.find_entry(P("/A")), nullptr);
  // The query answers true for /Missing, because its parent is the active root. A true answer
  // alone does not prove that the prim exists: no layer defines it, and no entry is kept.
  EXPECT_EQ(cache.find_entry(P("/Missing")), nullptr);
  EXPECT_TRUE(cache.state().layer_stack_uses.empty());
  EXPECT_FALSE(cache.state().clips.prim_clip_sets.contains(P("/A/B/C")));
  // /K has no change record and was never asked about, so the pass must leave its clip data alone.
  EXPECT_TRUE(cache.state().clips.prim_clip_sets.contains(P("/K")));
  EXPECT_TRUE(cache.state().retired_prototypes.empty());
}

TEST(Reconcile, IndexesThatMissedALayerAreMadeAgainOnce) {
  Stage s;
  s.write("/s/root.usda", "def \"A\" {}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  Queries q;
  ASSERT_TRUE(cache.ensure_prim_index(*g, P("/A")).has_value());
  // This refers to the entry inside the table, and the first pass below drops that entry, so it
  // must not be used after that point.
  IndexCacheEntry& a = *cache.state().prim_table.find(P("/A"));
  CompositionErrorSet errors = a.errors();
  // The error is planted by hand, as no layer really refers to /s/gone.usda. An index computed
  // anew will therefore not have it.
  push_unique_composition_error(
      errors, CompositionError::UnresolvedLayer{"/s/gone.usda", ArcKind::Reference, "/s/root.usda", P("/A")});
  a.set_errors(std::move(errors));
  add_record(cache, "/A", {});
  // Taken after the first index was made, so the difference at the end counts only what the two
  // passes compute.
  const uint64_t computed = cache.state().computed_count;

  // The first pass throws the index away, keeps the record with its reexamined mark and queues the
  // identifier of the layer that was missed.
  ASSERT_TRUE(cache.reconcile(*g, q).has_value());
  EXPECT_EQ(cache.find_entry(P("/A")), nullptr);
  ASSERT_NE(cache.state().change_records.find(P("/A")), nullptr);
  EXPECT_TRUE(cache.state().change_records.find(P("/A"))->reexamined);
  EXPECT_EQ(cache.state().identifier_queue, std::vector<std::string>{"/s/gone.usda"});

  // The marked record now gets its new index and is settled.
  ASSERT_TRUE(cache.reconcile(*g, q).has_value());
  EXPECT_TRUE(record_paths(cache).empty());
  EXPECT_NE(cache.find_entry(P("/A")), nullptr);
  // One computation over both passes: the first only drops the index, and the second makes it
  // again a single time.
  EXPECT_EQ(cache.state().computed_count, computed + 1);
}

TEST(Reconcile, FailedChecksWaitForANewEpochAndBusyStopsThePass) {
  Stage s;
  s.write("/s/root.usda", "def \"A\" {}\ndef \"B\" {}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  Queries q;
  q.failing.emplace("/A", rejected());
  add_record(cache, "/A", {});
  cache.state().recheck_epoch = 2;
  ASSERT_TRUE(cache.reconcile(*g, q).has_value());
  EXPECT_EQ(cache.state().change_records.find(P("/A"))->message, "edit rejected by sink: no");
  // A pass that finds only a failure already tried in this epoch must not count as progress, so
  // the value is compared after the next call.
  const uint64_t progress = cache.state().reconcile_progress;
  q.asked.clear();
  ASSERT_TRUE(cache.reconcile(*g, q).has_value());
  EXPECT_TRUE(q.asked.empty());
  EXPECT_EQ(cache.state().reconcile_progress, progress);

  // Without a new epoch /A would be skipped and its busy error never raised.
  cache.state().recheck_epoch = 3;
  q.failing.insert_or_assign("/A", busy());
  add_record(cache, "/B", {});
  cache.state().clips.pending_prims.insert(P("/Z"));
  EXPECT_FALSE(cache.reconcile(*g, q).has_value());
  // /A comes before /B, and the busy error ends the pass there: /B is not asked about and both
  // records stay.
  EXPECT_EQ(q.asked, std::vector<std::string>{"/A"});
  EXPECT_EQ(record_paths(cache), (std::vector<std::string>{"/A", "/B"}));
  // The pending clip prims are left untouched as well when the pass stops early.
  EXPECT_TRUE(cache.state().clips.pending_prims.contains(P("/Z")));
}

TEST(Reconcile, PendingClipPrims) {
  Stage s;
  s.write("/s/root.usda", "def \"A\" {}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  Queries q;
  // Only /A gets an index. /R will have just a change record and /F neither, which gives the three
  // outcomes checked at the end.
  ASSERT_TRUE(cache.ensure_prim_index(*g, P("/A")).has_value());
  ClipSet set;
  set.name = "default";
  set.source_layer = *g->root_layer();
  set.asset_paths.push_back(vt::AssetPath{"/s/clip.usda", {}, {}});
  // Each prim gets its own entry under /s/clip.usda in the identifier index, so that dropping one
  // user must leave the others in place.
  for (const char* p : {"/A", "/R", "/F"}) cache.state().clips.register_clip_dependencies(*g, P(p), set);
  add_record(cache, "/R", {});
  q.failing.emplace("/R", rejected());  // keeps the record in place
  for (const char* p : {"/A", "/R", "/F"}) cache.state().clips.pending_prims.insert(P(p));
  ASSERT_TRUE(cache.reconcile(*g, q).has_value());

  // /A's layers author no clip sets any more; /R waits for its record; /F is forgotten.
  EXPECT_TRUE(cache.state().clips.pending_prims.empty());
  EXPECT_FALSE(cache.state().clips.prim_clip_sets.contains(P("/A")));
  EXPECT_TRUE(cache.state().clips.prim_clip_sets.contains(P("/R")));
  EXPECT_FALSE(cache.state().clips.prim_clip_sets.contains(P("/F")));
  std::vector<std::string> users;
  // Forgetting a prim's clip sets must also remove it from this reverse index. Of the three
  // registered users only /R remains.
  for (const auto& [name, prim] : cache.state().clips.identifier_index.at("/s/clip.usda"))
    users.emplace_back(prim.str());
  EXPECT_EQ(users, std::vector<std::string>{"/R"});
}

// ---- activity and instances ---------------------------------------------------------------------------

TEST(ActivityQueries, ActiveAndInstanceAnswers) {
  Stage s;
  s.write("/s/root.usda",
          "def \"Src\" {\n def \"C\" {}\n}\n"
          "def \"Off\" (\n active = false\n) {\n def \"D\" {}\n}\n"
          "def \"I\" (\n instanceable = true\n references = </Src>\n) {}\n"
          "def \"J\" (\n instanceable = true\n active = false\n references = </Src>\n) {}\n"
          "def \"W\" {\n def \"A\" {}\n def \"B\" {}\n}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  // /Off/D is inactive through its parent alone. /J is instanceable and has the same reference as
  // /I, but being inactive keeps it from being an instance. A path without a prim is simply
  // inactive.
  struct Case {
    const char* path;
    bool active, instance;
  } cases[] = {{"/", true, false},        {"/Src/C", true, false}, {"/Off", false, false},
               {"/Off/D", false, false},  {"/I", true, true},      {"/J", false, false},
               {"/Nowhere", false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(cache.is_active(*g, P(c.path)), c.active) << c.path;
    EXPECT_EQ(cache.is_instance(*g, P(c.path)), c.instance) << c.path;
  }
  // Answers inside the mask are kept in the table, including one that was decided by an ancestor.
  EXPECT_TRUE(cache.state().activity_table.at(P("/Off/D")).active.has_value());

  auto prototype = instancing::prototype_for_instance(cache, *g, P("/I"));
  ASSERT_TRUE(prototype.has_value());
  EXPECT_TRUE(cache.is_registered_prototype_root(*prototype));
  EXPECT_EQ(cache.composed_active(*g, *prototype), true);
  // The prototype root is composed for an instanceable prim yet is not an instance itself;
  // otherwise it would need a prototype in turn.
  EXPECT_EQ(cache.is_instance(*g, *prototype), false);

  // Outside the population mask a prim is inactive, and that is not kept.
  cache.state().population_mask = {P("/W/A")};
  // /W is not in the mask itself but lies on the way to /W/A, so it counts as populated.
  EXPECT_EQ(cache.is_active(*g, P("/W")), true);
  EXPECT_EQ(cache.is_active(*g, P("/W/A")), true);
  EXPECT_EQ(cache.is_active(*g, P("/W/B")), false);
  // A stored answer would still say inactive after the mask was widened.
  EXPECT_FALSE(cache.state().activity_table.contains(P("/W/B")));
}

// A failure becomes a single "error: ..." element, so a comparison fails with the reason in its
// output and an error cannot pass for an empty list.
std::vector<std::string> child_names(IndexCache& cache, const LayerGraph& graph, const char* path) {
  std::vector<std::string> out;
  auto names = cache.compose_child_names(graph, P(path));
  if (!names) return {"error: " + names.error().display()};
  for (const tf::Token& n : *names) out.emplace_back(n.str());
  return out;
}

TEST(ActivityQueries, ComposedChildNames) {
  Stage s;
  // R: a name listed again after a weaker layer reordered the list; Long:
  // names listed again after the listing grew long. Each stays single.
  std::string root =
      "(\n subLayers = [@sub.usda@]\n)\n"
      "over \"P\" {\n reorder nameChildren = [\"c\", \"a\"]\n def \"b\" {}\n def \"c\" {}\n}\n"
      "over \"Q\" {\n def \"b\" {}\n def \"c\" {}\n}\n"
      "def \"Src\" {\n def \"C\" {}\n}\n"
      "def \"I\" (\n instanceable = true\n references = </Src>\n) {\n def \"L\" {}\n}\n"
      "def \"Off\" (\n active = false\n) {\n def \"x\" {}\n}\n"
      "def \"W\" {\n def \"A\" {\n def \"k\" {}\n }\n def \"B\" {}\n}\n"
      "over \"R\" {\n def \"a\" {}\n def \"d\" {}\n}\n"
      "over \"Long\" {\n";
  // The weaker sublayer lists x and y first, and the names of the root layer follow.
  std::vector<std::string> long_list{"x", "y"};
  for (int i = 0; i < 20; ++i) {
    root += " def \"n" + std::to_string(i) + "\" {}\n";
    long_list.push_back("n" + std::to_string(i));
  }
  // y is already known from the sublayer and n7 from the loop, so both must keep their earlier
  // places and long_list is not extended.
  root += " def \"y\" {}\n def \"n7\" {}\n}\n";
  s.write("/s/root.usda", root);
  s.write("/s/sub.usda",
          "def \"P\" {\n def \"a\" {}\n def \"b\" {}\n}\n"
          "def \"Q\" {\n def \"a\" {}\n def \"b\" {}\n}\n"
          "def \"R\" {\n reorder nameChildren = [\"c\", \"b\", \"a\"]\n def \"a\" {}\n def \"b\" {}\n"
          " def \"c\" {}\n}\n"
          "def \"Long\" {\n def \"x\" {}\n def \"y\" {}\n}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  using V = std::vector<std::string>;
  // The weaker layer gives a, b. The root layer repeats b, which keeps its place, and adds c.
  EXPECT_EQ(child_names(cache, *g, "/Q"), (V{"a", "b", "c"}));
  // The names gather as a, b, c, and the reorder in the root layer then puts c before a. The
  // reorder does not name b, which stays after a.
  EXPECT_EQ(child_names(cache, *g, "/P"), (V{"c", "a", "b"}));
  // The sublayer's reorder turns a, b, c into c, b, a before the root layer is applied. The root
  // layer then repeats a, which does not move, and appends d.
  EXPECT_EQ(child_names(cache, *g, "/R"), (V{"c", "b", "a", "d"}));
  EXPECT_EQ(child_names(cache, *g, "/Long"), long_list);
  EXPECT_EQ(child_names(cache, *g, "/I"), V{"C"});  // not its own child L
  // An inactive prim gives an empty list, not an error, although its layer defines a child x.
  EXPECT_EQ(child_names(cache, *g, "/Off"), V{});
  // The four names of the sublayer come first, then those that only the root layer has. Off is
  // listed although it is inactive: activity empties a prim's own children but does not hide the
  // prim from its parent's names.
  EXPECT_EQ(child_names(cache, *g, "/"), (V{"P", "Q", "R", "Long", "Src", "I", "Off", "W"}));
  // /W/B drops out of its parent's names, while everything below /W/A, such as k, stays in.
  cache.state().population_mask = {P("/W/A")};
  EXPECT_EQ(child_names(cache, *g, "/W"), V{"A"});
  EXPECT_EQ(child_names(cache, *g, "/W/A"), V{"k"});
}

TEST(ActivityQueries, VariantSetsWithoutASelectionTakeTheFallbacks) {
  Stage s;
  s.write("/s/root.usda",
          "def \"A\" (\n prepend variantSets = \"v\"\n) {\n variantSet \"v\" = {\n \"a\" {\n double x = 1\n "
          "}\n \"b\" {\n double x = 2\n }\n }\n}\n"
          "def \"S\" (\n variants = {\n string v = \"a\"\n }\n prepend variantSets = \"v\"\n) {\n"
          " variantSet \"v\" = {\n \"a\" {\n double x = 1\n }\n \"b\" {\n double x = 2\n }\n }\n}\n");
  auto g = s.compose("/s/root.usda");
  // Returns -1.0 for an error, a missing value or another type; the variants author 1 and 2, so
  // the marker cannot be mistaken for either.
  auto x = [&](IndexCache& cache, const char* path) {
    auto v = cache.composed_field(*g, P(path), "default", AnchoringMode::TopLevel);
    if (!v || !*v) return -1.0;
    const double* d = (**v).get<vt::ValueType::Double>();
    return d ? *d : -1.0;
  };
  LoadRules rules;
  IndexCache plain(rules);
  // A second cache, because the fallbacks must be set before its indexes are computed and must not
  // affect the plain one.
  IndexCache fallback(rules);
  // The names are tried in order: the set v has no variant "missing", so "b" is taken and x reads
  // 2.
  fallback.state().variant_fallbacks["v"] = {"missing", "b"};
  // With neither a selection nor a fallback no variant is composed, so x has no value.
  EXPECT_EQ(x(plain, "/A.x"), -1.0);
  EXPECT_EQ(x(fallback, "/A.x"), 2.0);
  EXPECT_EQ(x(fallback, "/S.x"), 1.0);  // an authored selection wins
}

TEST(InstanceKeys, LoadRulesAreMinimised) {
  using Rules = std::map<Path, uint8_t>;
  // A rule goes when it equals what the nearest rule above already gives, or 0 where there is
  // none. In the last case / at 0 and /A/B at 2 under /A at 2 say nothing new, while /A and /C
  // stay. In the second, /A at 0 must stay because it differs from / at 2.
  struct Case {
    Rules in, out;
  } cases[] = {
      {{{P("/"), 0}, {P("/A"), 0}}, {}},
      {{{P("/"), 2}, {P("/A"), 0}}, {{P("/"), 2}, {P("/A"), 0}}},
      {{{P("/"), 2}, {P("/A"), 2}}, {{P("/"), 2}}},
      {{{P("/"), 0}, {P("/A"), 2}, {P("/A/B"), 2}, {P("/C"), 1}}, {{P("/A"), 2}, {P("/C"), 1}}},
  };
  for (Case& c : cases) {
    // The function works in place, so it gets a copy and the failure message can still give the
    // size of the input.
    Rules rules = c.in;
    instancing::minimise_load_rules(rules);
    EXPECT_EQ(rules, c.out) << c.in.size();
  }
}

TEST(InstanceKeys, InstancesSeeingDifferentMasksGetDifferentPrototypes) {
  Stage s;
  s.write("/s/root.usda",
          "def \"Src\" {\n def \"C\" {}\n def \"D\" {}\n}\n"
          "def \"W\" {\n"
          " def \"I1\" (\n  instanceable = true\n  references = </Src>\n ) {}\n"
          " def \"I2\" (\n  instanceable = true\n  references = </Src>\n ) {}\n"
          " def \"I3\" (\n  instanceable = true\n  references = </Src>\n ) {}\n"
          "}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  // I1 is seen only through C, while I2 and I3 are seen whole; the three are otherwise alike, so
  // the mask alone can split them.
  cache.state().population_mask = {P("/Src"), P("/W/I1/C"), P("/W/I2"), P("/W/I3")};
  auto i1 = instancing::prototype_for_instance(cache, *g, P("/W/I1"));
  auto i2 = instancing::prototype_for_instance(cache, *g, P("/W/I2"));
  auto i3 = instancing::prototype_for_instance(cache, *g, P("/W/I3"));
  ASSERT_TRUE(i1 && i2 && i3);
  EXPECT_NE(*i1, *i2);
  EXPECT_EQ(*i2, *i3);
  std::vector<std::string> masks;
  // The key's mask is relative to the instance: /W/I1/C becomes /C, and /W/I2 becomes / because
  // the whole instance is included. That is why I2 and I3 can share one key.
  for (const auto& [key, root] : cache.state().instance_keys)
    for (const Path& m : key.mask) masks.push_back(std::string(root.str()) + " " + std::string(m.str()));
  // The map's order depends on its keys, so the lines are sorted before they are compared.
  std::sort(masks.begin(), masks.end());
  EXPECT_EQ(masks, (std::vector<std::string>{std::string(i1->str()) + " /C", std::string(i2->str()) + " /"}));
}

TEST(InstanceKeys, APrototypeKeepsThePopulationMaskItsInstancesSaw) {
  Stage s;
  s.write(
      "/s/root.usda",
      "def \"Leaf\" {\n def \"E\" {}\n def \"F\" {}\n}\n"
      "def \"Src\" {\n def \"C\" {\n  def \"N\" (\n   instanceable = true\n   references = </Leaf>\n  ) {}\n"
      " }\n def \"D\" {}\n}\n"
      "def \"W\" {\n def \"I\" (\n  instanceable = true\n  references = </Src>\n ) {}\n}\n");
  auto g = s.compose("/s/root.usda");
  LoadRules rules;
  IndexCache cache(rules);
  cache.state().population_mask = {P("/W/I/C/N/E")};
  auto outer = instancing::prototype_for_instance(cache, *g, P("/W/I"));
  ASSERT_TRUE(outer.has_value());
  const Path& o = *outer;
  // The result of append_path is dereferenced unchecked, so the name must be a valid prim name.
  auto child = [](const Path& p, std::string_view name) { return *p.append_path(name); };
  auto names = [&](const Path& p) {
    std::string out;
    auto listed = cache.compose_child_names(*g, p);
    EXPECT_TRUE(listed.has_value());
    if (listed)
      for (const tf::Token& t : *listed) out += std::string(t.str()) + " ";
    return out;
  };
  // The prototype's namespace is judged by its mask, [/C/N/E].
  EXPECT_EQ(names(o), "C ");
  EXPECT_TRUE(cache.in_population_mask(child(o, "C")));
  // D comes from the same source as C, but the prototype's mask leaves it out, so it is neither
  // listed nor active.
  EXPECT_FALSE(cache.in_population_mask(child(o, "D")));
  EXPECT_EQ(cache.is_active(*g, child(o, "D")), false);
  EXPECT_EQ(cache.is_active(*g, child(o, "C")), true);

  // An instance inside the prototype takes its key's mask from that scope.
  auto inner = instancing::prototype_for_instance(cache, *g, child(child(o, "C"), "N"));
  ASSERT_TRUE(inner.has_value());
  // A path equal to N itself would mean that no shared prototype was made for it.
  ASSERT_NE(*inner, child(child(o, "C"), "N"));
  const PrototypeRecord& record = *cache.state().prototype_roots.at(*inner);
  ASSERT_EQ(record.key.mask.size(), 1u);
  // The outer scope's /C/N/E, taken relative to N at /C/N, leaves /E.
  EXPECT_EQ(record.key.mask[0].str(), "/E");
  // Leaf also defines F, which the mask carried inward hides.
  EXPECT_EQ(names(*inner), "E ");
}

}  // namespace
}  // namespace rovuvirod::usd::pcp
