// The access rules of composed reads: the gate, re-entrant readers,
// follow-up layer loads of queries, poisoning after a failure, and stages
// on several threads.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "pcp/index_cache_state.h"
#include "stage_fixture.h"

namespace rovuvirod::usd::usd {
namespace {

using test_stage::P;
using test_stage::read;
using test_stage::StageFiles;
using VT = vt::ValueType;

// The root layer pulls in sub.usda as a sublayer, so opening the stage loads both. Nothing refers
// to late.usda, which therefore stays unloaded until a test asks for it. In the composed stage
// /A.x is 1 from the root layer and /A.y is 3 from the sublayer.
void write_stack(StageFiles& f) {
  f.write("/s/root.usda", "(\n subLayers = [@sub.usda@]\n)\ndef \"A\" {\n double x = 1\n}\n");
  f.write("/s/sub.usda", "over \"A\" {\n double y = 3\n}\n");
  f.write("/s/late.usda", "def \"L\" {}\n");
}

vt::Value dbl(double v) {
  return vt::Value::make<VT::Double>(v);
}

std::vector<std::string> texts(const std::vector<Path>& paths) {
  std::vector<std::string> out;
  for (const Path& p : paths) out.emplace_back(p.str());
  return out;
}

TEST(RootPaths, MinimalRootsAndCovering) {
  // minimal_roots rewrites the vector in place. Of the six inputs, the second "/A" is a duplicate,
  // and "/A{v=s}" and "/A.x" lie under "/A", so three sorted roots remain. "/AB" stays because it
  // only shares text with "/A" and is not below it.
  std::vector<Path> roots{P("/B"), P("/A{v=s}"), P("/A.x"), P("/A"), P("/A"), P("/AB")};
  RootPathSet set = composition::minimal_roots(roots);
  EXPECT_EQ(texts(roots), (std::vector<std::string>{"/A", "/AB", "/B"}));
  // Covering follows path elements, not string prefixes: "/A/B" does not cover "/A/BC", yet "/A"
  // covers its property "/A.x" and its variant "/A{v=s}". The absolute root covers absolute paths,
  // so the relative path "A" is outside it. An ancestor is not covered by its descendant, as the
  // last row shows.
  struct Case {
    const char* root;
    const char* path;
    bool covered;
  } cases[] = {
      {"/A", "/A", true},         {"/A", "/A/B", true}, {"/A", "/A.x", true},
      {"/A", "/A{v=s}", true},    {"/A", "/AB", false}, {"/A/B", "/A/BC", false},
      {"/", "/Anything/x", true}, {"/", "A", false},    {"/A{v=s}", "/A{v=s}B", true},
      {"/A/B", "/A", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(root_covers(P(c.root), P(c.path)), c.covered) << c.root << " " << c.path;
  EXPECT_TRUE(set.covers(P("/A/B/C")));
  EXPECT_FALSE(set.covers(P("/C")));

  // Past eight members the set walks ancestors; the answers stay the same.
  RootPathSet big;
  // Twelve numbered roots and one variant root make thirteen members, enough to pass the threshold
  // of eight.
  for (int i = 0; i < 12; ++i) big.insert(P("/R" + std::to_string(i)));
  big.insert(P("/V{v=s}"));
  for (const char* p : {"/R3", "/R3/x", "/R3.a", "/V{v=s}", "/V{v=s}C"}) EXPECT_TRUE(big.covers(P(p))) << p;
  // "/R30" begins with the text of the member "/R3" but is a sibling of it, and "/V" is the parent
  // of the member "/V{v=s}". A lookup that compared text or walked downwards would wrongly accept
  // them.
  for (const char* p : {"/R30", "/Q", "/V"}) EXPECT_FALSE(big.covers(P(p))) << p;
}

// Throws from the notice change processing hands to layer listeners.
struct ThrowingLayerListener final : LayerEventListener {
  void boxed_notice(const Stage&, const LargeNotice&) override {
    throw std::runtime_error("listener failed");
  }
};

TEST(StagePoison, AFailureWhileApplyingAnEditPoisonsWithItsTransaction) {
  // The listener is added only after a successful read, so the stage is known to compose before
  // the commit makes the listener throw.
  StageFiles f;
  write_stack(f);
  Stage stage = f.open_stage("/s/root.usda");
  EXPECT_EQ(read(stage, "/A.x", "default"), "1.000000");
  stage.add_layer_listener(std::make_shared<ThrowingLayerListener>());
  uint64_t edit_id = 0;
  {
    LayerEdit edit(f.open("/s/root.usda"));
    // The id is copied out while the edit exists, because the poison message asserted below names
    // the transaction by it.
    edit_id = edit.id();
    edit.data().set_field(P("/A.x"), "default", dbl(2));
    // The listener throws while this commit is being applied to the stage. The exception does not
    // reach the caller, as it would end the test here; the stage records it as poison instead.
    edit.commit();
  }
  EXPECT_FALSE(stage.live());
  EXPECT_EQ(stage.composition().poison.state, Poison::kTransaction);
  const std::string poisoned = "the stage is poisoned: a panic interrupted applying transaction " +
                               std::to_string(edit_id) + "'s change";
  EXPECT_EQ(read(stage, "/A.x", "default"), "error: " + poisoned);
  // Stage metadata goes through the same gate as attribute reads and reports the same text.
  EXPECT_EQ(stage.time_codes_per_second().error().display(), poisoned);

  // Later edits queue nothing, and settling discards what is left.
  stage.composition().notices.borrow_mut()->push_back(Notice{});
  {
    LayerEdit edit(f.open("/s/sub.usda"));
    edit.data().set_field(P("/A.y"), "default", dbl(9));
    edit.commit();
  }
  // The commit to sub.usda still goes through for the layer itself, but a poisoned stage takes no
  // entry for it. Otherwise the queue would grow with edits that are never applied.
  EXPECT_TRUE(stage.composition().queued_edits.borrow()->empty());
  stage.composition().recompose_pending[0] = true;
  stage.process_pending();
  EXPECT_TRUE(stage.composition().notices.borrow()->empty());
  EXPECT_FALSE(stage.composition().recompose_pending[0]);
  // Settling clears the leftovers but not the poison: the first failure, with its transaction id,
  // is still what the gate reports.
  EXPECT_EQ(composition::check_accessible(stage.composition()).error().display(), poisoned);
}

struct ThrowingAnnouncementListener final : StageListener {
  // This throws from the stage's own announcement rather than from a layer listener's notice,
  // which leads to a different poison message: the test below expects "composing it", with no
  // transaction id.
  void change_announced(const Stage&, const ChangeAnnouncement&) override { throw std::runtime_error("no"); }
};

TEST(StagePoison, AFailingListenerStaysInsideTheStage) {
  StageFiles f;
  write_stack(f);
  Stage stage = f.open_stage("/s/root.usda");
  stage.add_listener(std::make_shared<ThrowingAnnouncementListener>());
  LayerEdit edit(f.open("/s/root.usda"));
  edit.data().set_field(P("/A.x"), "default", dbl(2));
  // Committing is the editor's business and a stage listener's failure must not surface there. The
  // stage absorbs the exception, turns dead and leaves no queued edit behind.
  EXPECT_NO_THROW(edit.commit());
  EXPECT_FALSE(stage.live());
  EXPECT_EQ(read(stage, "/A.x", "default"), "error: the stage is poisoned: a panic interrupted composing it");
  EXPECT_TRUE(stage.composition().queued_edits.borrow()->empty());
}

TEST(StagePoison, AFailingQueryPoisonsWhileComposing) {
  StageFiles f;
  write_stack(f);
  Stage stage = f.open_stage("/s/root.usda");
  // composed_access hands the query the index cache and layer graph, and turns an exception from
  // it into poison plus an error result. The explicit template argument is needed because the
  // lambda returns a std::expected around the answer type.
  auto failed = composition::composed_access<int>(
      stage, P("/A"), [](pcp::IndexCache&, const pcp::LayerGraph&) -> std::expected<int, StageError> {
        throw std::runtime_error("query failed");
      });
  ASSERT_FALSE(failed.has_value());
  const std::string poisoned = "the stage is poisoned: a panic interrupted composing it";
  EXPECT_EQ(failed.error().display(), poisoned);
  // The exception has to release the cache borrow on its way out of the query.
  EXPECT_FALSE(stage.composition().index_cache.borrowed());  // the borrows unwound
  EXPECT_EQ(read(stage, "/A.x", "default"), "error: " + poisoned);
  // assert_readable ends the process where read returns an error. EXPECT_DEATH runs the statement
  // in a child process, so this one carries on.
  EXPECT_DEATH(composition::assert_readable(stage.composition()), "a panic interrupted composing it");
}

// A resolver around the fixture's that lets a test act while layers load.
class HookResolver final : public ar::Resolver {
 public:
  explicit HookResolver(std::shared_ptr<ar::Resolver> inner) : inner_(std::move(inner)) {}
  std::function<void(std::string_view)> on_resolve;
  int resolves = 0;

  std::string make_identifier(std::string_view a, std::optional<std::string_view> b) override {
    return inner_->make_identifier(a, b);
  }
  std::optional<std::string> resolve(std::string_view id) override {
    ++resolves;
    // The callback runs before the request is forwarded, so it acts while the load is still under
    // way and whether or not the identifier resolves in the end.
    if (on_resolve) on_resolve(id);
    return inner_->resolve(id);
  }
  std::optional<std::string> locate_new_asset(std::string_view id) override {
    return inner_->locate_new_asset(id);
  }
  std::expected<std::unique_ptr<ar::AssetStream>, ar::OpenError> open_asset(std::string_view p) override {
    return inner_->open_asset(p);
  }
  std::string extension(std::string_view p) override { return inner_->extension(p); }
  std::vector<std::string> uri_schemes() override { return {}; }
  bool is_search_dependent(std::string_view p) override { return inner_->is_search_dependent(p); }
  std::string normalize_identifier(std::string_view id) override { return inner_->normalize_identifier(id); }
  ar::ResolverContext new_context() override { return {}; }
  std::optional<int64_t> modification_time(std::string_view a, std::string_view b) override {
    return inner_->modification_time(a, b);
  }
  // This text turns up as the stage key's resolver_context_text, which a test below uses to
  // confirm that the stage was opened through the hook.
  std::string description() override { return "hooked"; }
  std::optional<uint64_t> cache_identity() override { return std::nullopt; }

 private:
  std::shared_ptr<ar::Resolver> inner_;
};

// The base fixture is built first, so its resolver and holder exist when the constructor wraps
// them. Replacing ctx.resolver must happen before open_stage, since the stage takes its resolver
// from there.
struct HookedFiles : StageFiles {
  HookedFiles() {
    hook = std::make_shared<HookResolver>(files);
    handle = std::make_shared<ar::ResolverHandle>(hook, holder);
    ctx.resolver = handle;
  }
  std::shared_ptr<HookResolver> hook;
};

// A query that asks for a layer stack rooted at `identifier` while it is not loaded.
auto requesting(std::string identifier, int& runs) {
  // The counter is captured by reference and must outlive the query, while the identifier is moved
  // in and owned by it.
  return [identifier = std::move(identifier), &runs](
             pcp::IndexCache& cache, const pcp::LayerGraph& graph) -> std::expected<bool, StageError> {
    ++runs;
    const bool loaded = graph.find_layer_id(identifier).has_value();
    // Logging a request does not load anything by itself. The query returns false, composed_access
    // then loads what was logged and runs the query again, and the second run finds the layer and
    // returns true.
    if (!loaded) cache.state().request_log.push_back({identifier, 0, 0});
    return loaded;
  };
}

TEST(StageAccess, QueriesGetTheLayersTheyRequestAndReaders) {
  HookedFiles f;
  write_stack(f);
  Stage stage = f.open_stage("/s/root.usda");
  EXPECT_EQ(stage.key().resolver_context_text, "hooked");
  std::vector<std::string> inner;
  // The callback is installed after the stage is open, so it fires for the load of late.usda and
  // not for the layers that opening brought in.
  f.hook->on_resolve = [&](std::string_view) {
    // A resolver reading the stage while a layer loads is refused.
    inner.push_back(read(stage, "/A.x", "default"));
  };
  int runs = 0;
  auto loaded = composition::composed_access<bool>(stage, P("/"), requesting("/s/late.usda", runs));
  // The callback is removed before the checks so that later work on the stage does not add to the
  // collected answers.
  f.hook->on_resolve = nullptr;
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(*loaded);
  EXPECT_EQ(runs, 2);  // again once the layer joined
  ASSERT_FALSE(inner.empty());
  for (const std::string& r : inner)
    EXPECT_EQ(r, "error: the layer or its registry is in use by a borrow or an edit");
  // The loading mark has to be cleared after the load, or later accesses would look as if they
  // came from inside it.
  EXPECT_FALSE(stage.composition().loading_layers);
  EXPECT_FALSE(watches_of(*f.layer("/s/late.usda")).empty());  // the new layer is watched
  const pcp::LayerGraph& g = stage.composition().layer_graph.unguarded();
  EXPECT_TRUE(g.lookup_layer_stack_id(*g.find_layer_id("/s/late.usda"), 0).has_value())
      << "the requested stack is interned";

  // Asking the revision from inside a load is a misuse.
  f.hook->on_resolve = [&](std::string_view) { (void)composition::revision(stage.composition(), stage); };
  int again = 0;
  // other.usda was never written, which does not matter: the callback asks for the revision on
  // resolve, before the outcome is known. Unlike read, which returned an error in the same
  // position, revision ends the process.
  EXPECT_DEATH((void)composition::composed_access<bool>(stage, P("/"), requesting("/s/other.usda", again)),
               "the stage is read by user code a layer load runs");
}

// A query that needs the stack rooted at `identifier` in the root
// stack's context, asking for it while it is not registered.
auto requesting_stack(std::string identifier, int& runs) {
  return [identifier = std::move(identifier), &runs](
             pcp::IndexCache& cache, const pcp::LayerGraph& graph) -> std::expected<bool, StageError> {
    ++runs;
    const std::optional<uint32_t> layer = graph.find_layer_id(identifier);
    // A loaded layer is not enough here: sub.usda is in the graph as a sublayer, but no stack is
    // rooted at it yet. The check on the optional comes first so that a layer not found is never
    // dereferenced.
    const bool registered = layer && graph.lookup_layer_stack_id(*layer, 0).has_value();
    if (!registered) cache.state().request_log.push_back({identifier, 0, 0});
    return registered;
  };
}

TEST(StageAccess, ARequestedStackOfALoadedLayerIsRegistered) {
  StageFiles f;
  write_stack(f);
  Stage stage = f.open_stage("/s/root.usda");
  int runs = 0;
  auto registered = composition::composed_access<bool>(stage, P("/"), requesting_stack("/s/sub.usda", runs));
  ASSERT_TRUE(registered.has_value());
  EXPECT_TRUE(*registered);
  // The first run logs the request and returns false. The load step must register the stack even
  // though there is no layer left to load, or the second run would fail as well.
  EXPECT_EQ(runs, 2);  // again once the stack was registered

  // The same through a reference to a sublayer of the root layer.
  StageFiles g;
  // sub.usda is both a sublayer of the root and the target of a reference, so composing /R needs a
  // stack rooted at a layer that is already loaded. The value 5 can reach /R.v only through that
  // reference to /X.
  g.write("/s/root.usda",
          "(\n subLayers = [@sub.usda@]\n)\ndef \"R\" (\n references = @sub.usda@</X>\n) {}\n");
  g.write("/s/sub.usda", "def \"X\" {\n double v = 5\n}\n");
  Stage referencing = g.open_stage("/s/root.usda");
  EXPECT_EQ(read(referencing, "/R.v", "default"), "5.000000");
}

TEST(StageAccess, AMissingLayerIsRecordedOnceAndNotRetried) {
  HookedFiles f;
  write_stack(f);
  Stage stage = f.open_stage("/s/root.usda");
  int runs = 0;
  // The first access runs the query twice, the next two once each, which gives 4. The remembered
  // failure is what stops the later accesses from trying the load again although the query still
  // logs its request.
  for (int i = 0; i < 3; ++i) {
    auto r = composition::composed_access<bool>(stage, P("/"), requesting("/s/missing.usda", runs));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(runs, 4);  // the first read ran twice: the recorded outcome changed something
  const auto& failed = stage.composition().layer_graph.unguarded().failed_identifiers();
  ASSERT_TRUE(failed.contains("/s/missing.usda"));
  EXPECT_EQ(failed.at("/s/missing.usda"), nullptr);  // it does not resolve
}

TEST(StageAccess, LayerLoadsDropTheErrorsOfTheRunThatAskedForThem) {
  StageFiles f;
  write_stack(f);
  Stage stage = f.open_stage("/s/root.usda");
  int runs = 0;
  auto r = composition::composed_access<size_t>(
      stage, P("/"),
      [&](pcp::IndexCache& cache, const pcp::LayerGraph& graph) -> std::expected<size_t, StageError> {
        ++runs;
        if (!graph.find_layer_id("/s/late.usda")) {
          // This request goes through the clips' pending loads instead of the request log used by
          // the queries above, and it must trigger a load and a second run in the same way.
          cache.state().clips.pending_loads.push_back("/s/late.usda");
          pcp::push_unique_composition_error(
              cache.state().pass_errors,
              pcp::CompositionError(pcp::CompositionError::UnresolvedSublayer{"late", "x"}));
        }
        return cache.pass_errors().size();
      });
  ASSERT_TRUE(r.has_value());
  // The first run logs an error while late.usda is absent. The second finds the layer, adds no
  // error and sees an empty list; a count of 1 would mean the error of the abandoned run had
  // leaked into the answer.
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(runs, 2);
}

TEST(StageAccess, AReadWhileAnEditIsOpenWithEditsQueuedIsBusy) {
  StageFiles f;
  write_stack(f);
  Stage stage = f.open_stage("/s/root.usda");
  EXPECT_EQ(read(stage, "/A.x", "default"), "1.000000");
  {
    // This edit stays open and uncommitted for the whole block. While it does, the commit below
    // can only queue its change for the stage, not apply it.
    LayerEdit open(f.open("/s/sub.usda"));
    {
      LayerEdit edit(f.open("/s/root.usda"));
      edit.data().set_field(P("/A.x"), "default", dbl(5));
      edit.commit();
    }
    EXPECT_EQ(stage.composition().queued_edits.borrow()->size(), 1u);
    // Composition still reflects the value 1 while the layer already holds 5, so the read is
    // refused instead of giving a stale answer.
    EXPECT_EQ(read(stage, "/A.x", "default"),
              "error: the layer or its registry is in use by a borrow or an edit");
    EXPECT_DEATH(composition::assert_readable(stage.composition()),
                 "the stage is read from inside a composition read or an edit of its registry's layers, with "
                 "edits queued");
  }
  // With the outer edit gone the queued change can be applied. This read sees 5, and afterwards
  // the queue is empty.
  EXPECT_EQ(read(stage, "/A.x", "default"), "5.000000");
  EXPECT_TRUE(stage.composition().queued_edits.borrow()->empty());
}

// Reads the stage while it is told about a change, and asks for a recomposition.
struct ReadingListener final : StageListener {
  void boxed_notice(const Stage& s, const LargeNotice&) override {
    Stage stage = s;
    seen.push_back(read(stage, "/A.x", "default"));
    // Recomposing in the middle of a delivery would change the stage under the notice being
    // delivered. The request is therefore only recorded in recompose_pending, which the next line
    // captures for the test.
    composition::recompose(stage.composition(), stage, false);
    owed_during_delivery = stage.composition().recompose_pending[0];
  }
  std::vector<std::string> seen;
  bool owed_during_delivery = false;
};

TEST(StageAccess, AListenerReadsDuringDeliveryAndItsRecompositionWaits) {
  StageFiles f;
  write_stack(f);
  Stage stage = f.open_stage("/s/root.usda");
  auto listener = std::make_shared<ReadingListener>();
  stage.add_listener(listener);
  EXPECT_EQ(read(stage, "/A.x", "default"), "1.000000");
  {
    LayerEdit edit(f.open("/s/root.usda"));
    ASSERT_TRUE(sdf::Layer::create_prim_spec(edit.data(), P("/A/New")).has_value());
    edit.data().set_field(P("/A.x"), "default", dbl(6));
    edit.commit();
  }
  // The single entry shows two things: the listener already reads the new value 6 during delivery,
  // and the recomposition it asked for does not notify it a second time.
  EXPECT_EQ(listener->seen, std::vector<std::string>{"6.000000"});
  EXPECT_TRUE(listener->owed_during_delivery);
  EXPECT_FALSE(stage.composition().recompose_pending[0]);  // the settle ran it after delivering
}

TEST(StageAccess, StagesOnSeveralThreads) {
  // A stage belongs to one thread; separate stages with their own stores
  // run side by side and draw distinct serials.
  constexpr int kThreads = 4;
  // Both vectors get their full size before any thread starts, and each thread writes only its own
  // element, so no lock is needed and no element moves.
  std::vector<uint64_t> serials(kThreads);
  std::vector<std::string> values(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &serials, &values] {
      // Every thread builds its own files and stage. The path text "/s/root.usda" is the same in
      // all of them, but the layers behind it are separate.
      StageFiles f;
      write_stack(f);
      Stage stage = f.open_stage("/s/root.usda");
      LayerEdit edit(f.open("/s/root.usda"));
      edit.data().set_field(P("/A.x"), "default", dbl(t));
      edit.commit();
      serials[t] = stage.serial();
      // The edit object is still in scope here, but once committed it no longer blocks reads.
      values[t] = read(stage, "/A.x", "default");
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> distinct(serials.begin(), serials.end());
  EXPECT_EQ(distinct.size(), size_t{kThreads});
  // Thread 3, for instance, must read "3.000000". A value from another thread would show that the
  // stages share state.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(values[t], std::to_string(double(t)));
}

}  // namespace
}  // namespace rovuvirod::usd::usd

namespace rovuvirod::usd::usd {
namespace {

using test_stage::P;
using test_stage::read;
using test_stage::StageFiles;

TEST(StagePrototypes, AReadInsideAPrototypeWalksTheNamespaceOnce) {
  StageFiles f;
  // I1 and I2 reference the same prim and can share one prototype, while I3 references another and
  // needs its own.
  f.write("/s/root.usda",
          "def \"Src\" {\n def \"C\" {\n  double v = 4\n }\n}\n"
          "def \"Other\" {\n def \"D\" {}\n}\n"
          "def \"W\" {\n"
          " def \"I1\" (\n  instanceable = true\n  references = </Src>\n ) {}\n"
          " def \"I2\" (\n  instanceable = true\n  references = </Src>\n ) {}\n"
          " def \"I3\" (\n  instanceable = true\n  references = </Other>\n ) {}\n"
          "}\n");
  Stage stage = f.open_stage("/s/root.usda");
  EXPECT_FALSE(stage.state().prototypes_walked_at.has_value());
  // No prim under /W has been read yet, so this path cannot be answered from what is cached. The
  // stage has to walk the namespace to find the instances and number their prototypes before it
  // can serve /C from /Src.
  EXPECT_EQ(read(stage, "/__Prototype_1/C.v", "default"), "4.000000");
  ASSERT_TRUE(stage.state().prototypes_walked_at.has_value());
  const pcp::IndexCache& cache = stage.composition().index_cache.unguarded();
  // Copying the table into an ordered map of strings makes the comparison independent of the
  // table's own order.
  std::map<std::string, std::string> served;
  for (const auto& [instance, prototype] : cache.state().instance_table)
    served[std::string(instance.str())] = prototype.str();
  EXPECT_EQ(served,
            (std::map<std::string, std::string>{
                {"/W/I1", "/__Prototype_1"}, {"/W/I2", "/__Prototype_1"}, {"/W/I3", "/__Prototype_2"}}));
  EXPECT_EQ(read(stage, "/__Prototype_2/D", "specifier"), "specifier 0");
  // Two distinct prototypes exist, so a third number names nothing and reads as "-", not as an
  // error.
  EXPECT_EQ(read(stage, "/__Prototype_3", "specifier"), "-");

  // Nothing changed: no second walk.
  const uint64_t computed = cache.state().computed_count;
  EXPECT_EQ(read(stage, "/__Prototype_1/C.v", "default"), "4.000000");
  // An unchanged count shows that the repeated read was answered without computing any further
  // index.
  EXPECT_EQ(cache.state().computed_count, computed);

  // The stage's own tests the reconcile passes ask.
  auto& c = stage.composition();
  auto graph = c.layer_graph.borrow();
  // These borrows last to the end of the test, so they are taken after the last read, which needs
  // the cache itself.
  auto mutable_cache = c.index_cache.borrow_mut();
  EXPECT_TRUE(composition::is_prototype_path(*mutable_cache, P("/__Prototype_1")));
  // Only the root of a prototype in use counts: a prim below it does not, and neither does a
  // number that no instance uses.
  EXPECT_FALSE(composition::is_prototype_path(*mutable_cache, P("/__Prototype_1/C")));
  EXPECT_FALSE(composition::is_prototype_path(*mutable_cache, P("/__Prototype_9")));
  EXPECT_EQ(composition::parent_is_active(*mutable_cache, *graph, P("/W/I1")), true);
  // The absolute root has no parent that could be inactive, so the answer is true.
  EXPECT_EQ(composition::parent_is_active(*mutable_cache, *graph, P("/")), true);
}

TEST(StagePrototypes, InactivePrimsAndTheMaskKeepTheirInstancesUnwalked) {
  StageFiles f;
  f.write("/s/root.usda",
          "def \"Src\" {\n def \"C\" {}\n}\n"
          "def \"Off\" (\n active = false\n) {\n"
          " def \"I\" (\n  instanceable = true\n  references = </Src>\n ) {}\n}\n");
  Stage stage = f.open_stage("/s/root.usda");
  // /Off is inactive, so the walk does not go down to the instance /Off/I. No prototype is made
  // for it, and the first prototype path reads as "-".
  EXPECT_EQ(read(stage, "/__Prototype_1/C", "specifier"), "-");
  EXPECT_TRUE(stage.composition().index_cache.unguarded().state().instance_table.empty());
  auto& c = stage.composition();
  auto graph = c.layer_graph.borrow();
  auto cache = c.index_cache.borrow_mut();
  // The instance does not say active = false itself; the answer comes from its parent /Off.
  EXPECT_EQ(composition::parent_is_active(*cache, *graph, P("/Off/I")), false);
}

}  // namespace
}  // namespace rovuvirod::usd::usd
