/*
 * Builds a stage from a list of loaded layers, answers composed reads, and carries layer edits to
 * the stages watching the layer. Opening fills a shared state, admits the layers to the graph and
 * runs the first recomposition; later reads work on the index cache and the graph. An edit is
 * announced to each watching stage, committed to the layer, queued on each composition and only
 * then settled. Exceptions during settling poison the composition instead of reaching the caller,
 * and a poisoned composition takes no more queued changes.
 */
#include "rovuvirod/usd/stage/stage.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/ar/cache_scope.h"
#include "rovuvirod/usd/pcp/instancing.h"
#include "rovuvirod/usd/sdf/commit.h"

namespace rovuvirod::usd::usd {

namespace {

// One counter serves stages, listeners, watches and edits, so an id taken for one purpose is not
// handed out for another.
std::atomic<uint64_t> serial_counter{0};

// The layer-listener entry of a stage's watch: called as a plain listener
// it does nothing; edits find the watch in it and run the two-stage protocol.
struct WatchListener {
  // The layer's listener entry owns the watch, while the watch reaches its stage through a weak
  // pointer. A watched layer therefore does not keep the stage alive.
  std::shared_ptr<LayerWatch> watch;
  void operator()(const std::shared_ptr<const sdf::ChangeRecord>&) const {}
};

// Keeps a watch registered on a layer; dropping it unregisters.
struct WatchRegistration {
  // Weak, so that a registration does not prolong the layer's life. If the layer is already gone,
  // its listener list went with it and there is nothing to erase.
  std::weak_ptr<sdf::Layer> layer;
  uint64_t id = 0;
  ~WatchRegistration() {
    if (std::shared_ptr<sdf::Layer> l = layer.lock())
      std::erase_if(l->listeners(), [&](const auto& entry) { return entry.first == id; });
  }
};

}  // namespace

// fetch_add returns the value before the addition, so the first serial is 1 and the default id 0
// of a registration matches no entry. Relaxed order is enough because callers need distinct
// numbers, not ordering of other memory.
uint64_t next_serial() {
  return serial_counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The explicit resets fix the order of release: root layer, session layer, then composition.
// Without them the order would follow the declaration order of the members.
StageState::~StageState() {
  root_layer.reset();
  session_layer.reset();
  composition.reset();
}

// ---- opening -------------------------------------------------------------------------------

Stage Stage::open(StageOpenContext context, std::vector<sdf::LayerRef> layers, size_t root_index,
                  pcp::CompositionErrorSet load_errors, std::vector<LayerLoadRecord> records) {
  pcp::LoadRules rules;
  if (context.load_nothing) rules.rules[Path::absolute_root()] = pcp::LoadRules::kNone;

  // The list puts the session side before the root. With root_index 2, layers[0] is the session
  // layer and layers[2] the root; with root_index 0 there is no session layer. The check comes
  // before the first indexing.
  ROVU_CHECK(root_index < layers.size(), "index out of bounds: the root index is not below the layer count");
  auto state = std::make_shared<StageState>();
  // Leases and identifiers are copied out now because the registration loop further down moves the
  // elements out of the list.
  state->root_layer.emplace(layers[root_index].lease, layers[root_index].store);
  if (root_index > 0) state->session_layer.emplace(layers[0].lease, layers[0].store);

  state->key.root_identifier = layers[root_index].lease->identifier();
  if (root_index > 0) state->key.session_identifier = layers[0].lease->identifier();
  state->key.resolver_context_text = context.resolver ? context.resolver->description() : std::string();

  std::shared_ptr<sdf::LayerStore> store = sdf::LayerStore::get_or_create(*context.store_cell);
  state->composition = std::make_unique<Composition>(store, context.loading_context(), std::move(rules),
                                                     std::move(load_errors));
  Composition& c = *state->composition;
  c.variant_fallbacks = std::move(context.variant_fallbacks);
  c.population_mask = std::move(context.population_mask);
  {
    // The cache gets a copy of the mask sorted by path text, while c.population_mask keeps the
    // order it was given. The block ends the cache borrow before later steps borrow the cache
    // again.
    std::vector<Path> mask = c.population_mask;
    std::sort(mask.begin(), mask.end(), [](const Path& a, const Path& b) { return a.str() < b.str(); });
    auto cache = c.index_cache.borrow_mut();
    cache->set_population_mask(std::move(mask));
    cache->add_variant_fallbacks(c.variant_fallbacks);
  }
  {
    // A new stage edits its root layer until the edit target is changed.
    auto target = state->edit_target.borrow_mut();
    target->layer_identifier = state->key.root_identifier;
    target->key = state->key;
  }
  state->serial = next_serial();
  state->options = std::move(context.options);
  state->load_nothing = context.load_nothing;
  state->schema_registry = context.schema_registry ? context.schema_registry : SchemaRegistry::get();
  state->linear_interpolation = context.linear_interpolation;

  // The handle is needed already here: watch_layer is a member of Stage and gives each new watch
  // this shared state.
  Stage stage(state);
  // Lives until open returns, so the same scope spans registration and the first recomposition.
  ar::CacheScope scope = ar::current_scoped_cache();

  // Registration, in list order.
  uint32_t root_id = 0;
  std::optional<uint32_t> session_id;
  size_t session_side = 0;
  {
    auto graph = c.layer_graph.borrow_mut();
    // The graph calls this back with the layer's id. The handle it receives unregisters the watch
    // from the layer once its last owner lets go.
    auto watch = [&stage](uint32_t id, const std::shared_ptr<sdf::LayerLease>& lease) {
      return stage.watch_layer(id, lease);
    };
    for (size_t i = 0; i < layers.size(); ++i) {
      pcp::LayerAdmission a = graph->admit_layer(std::move(layers[i]), false, watch);
      if (i < root_index && a.entered) ++session_side;
      if (i == root_index) root_id = a.layer_id;
      if (i == 0 && root_index > 0) session_id = a.layer_id;
    }
    layers.clear();
    // The ids are known only after admission, so the roots are named once the whole list has been
    // entered. Without a session layer, session_id is still empty.
    graph->set_root_layers(root_id, session_id);

    // Muting: the root layer is never muted; a text that names no loaded
    // layer is remembered and mutes the layer when it loads later.
    const std::optional<std::string_view> anchor = graph->node(root_id).anchor();
    for (const std::string& text : context.muted_layers) {
      const std::string anchored = graph->anchor_asset_path(text, anchor);
      bool names_root = false;
      // One candidate matching the root is enough to skip the mute. A candidate that names no
      // layer gives an empty optional, which compares unequal to root_id.
      for (const std::string& candidate : graph->identifier_candidates(anchored, anchor))
        names_root = names_root || graph->find_layer_id(candidate) == root_id;
      if (!names_root) graph->mute(text, anchor);
    }
    // Runs after the root layers and the mutes are set, so the initial refresh works with both in
    // place.
    graph->refresh(pcp::LayerGraphRefreshMode::Initial, {});
    (void)graph->refresh_relocations();

    // Load records: sublayers that failed while the tree loaded.
    for (LayerLoadRecord& r : records) {
      // A record is dropped when its referring layer did not enter the graph, or when the look-up
      // of the anchored path answers anything but NotFound. What remains is noted as failed, with
      // a null error if the asset was merely unresolved.
      const std::optional<uint32_t> referring = graph->find_layer_id(r.referencing_layer);
      if (!referring) continue;
      const std::string anchored = graph->anchor_at_layer(*referring, r.asset_path);
      if (graph->find_unmasked_layer_id(anchored, r.asset_path).second !=
          pcp::LayerGraph::UnmaskedLookup::NotFound)
        continue;
      graph->record_failed_identifier(anchored, std::move(r.error));
    }
  }

  // The graph borrow ended with the block above, which leaves this call and the error pass below
  // free to borrow the graph themselves.
  std::vector<Path> discarded;
  (void)composition::upkeep_pending_sublayers(c, stage, discarded);

  // Errors both the loading and the graph report are reported once, by the graph.
  {
    pcp::CompositionErrorSet graph_errors = layer_graph_errors(*c.layer_graph.borrow());
    // Loading can report only these three kinds, so other graph errors are taken out before the
    // cache is asked to drop duplicates.
    std::erase_if(graph_errors.errors, [](const pcp::CompositionError& e) {
      using CE = pcp::CompositionError;
      return !std::holds_alternative<CE::InvalidExpression>(e.v) &&
             !std::holds_alternative<CE::UnresolvedSublayer>(e.v) &&
             !std::holds_alternative<CE::MalformedSublayer>(e.v);
    });
    if (!graph_errors.empty()) {
      c.index_cache.borrow_mut()->drop_layer_errors_in(graph_errors);
    }
  }

  // An exception from this first recomposition leaves open, whereas one thrown while
  // process_pending settles only poisons the composition.
  composition::recompose(c, stage, true);
  stage.process_pending();
  return stage;
}

// ---- errors ---------------------------------------------------------------------------------

pcp::CompositionErrorSet layer_graph_errors(const pcp::LayerGraph& graph) {
  // Root stack errors come first, then relocation errors, then those of each stack. An error found
  // in several places keeps its first position.
  pcp::CompositionErrorSet out;
  for (const pcp::CompositionError& e : graph.root_stack_errors().errors)
    pcp::push_unique_composition_error(out, e);
  for (const pcp::CompositionError& e : graph.relocation_errors().errors)
    pcp::push_unique_composition_error(out, e);
  for (const auto& [stack, group] : graph.stack_errors())
    for (const pcp::CompositionError& e : group.errors) pcp::push_unique_composition_error(out, e);
  return out;
}

// Decides whether an error concerns a stage that uses the given layers. Say layer 3 introduces
// b.usda: with layers {1, 2} the answer is false, with {1, 3} and no mutes it is true, and with
// b.usda muted it is false again. Errors that are not about an unresolved or malformed sublayer
// apply in every case.
bool sublayer_error_applies(const pcp::LayerGraph& graph, const std::unordered_set<uint32_t>& layers,
                            const pcp::CompositionError& error) {
  using CE = pcp::CompositionError;
  const std::string* asset = nullptr;
  const std::string* by = nullptr;
  if (const auto* u = std::get_if<CE::UnresolvedSublayer>(&error.v)) {
    asset = &u->asset_path;
    by = &u->introduced_by;
  } else if (const auto* m = std::get_if<CE::MalformedSublayer>(&error.v)) {
    asset = &m->asset_path;
    by = &m->introduced_by;
  } else {
    return true;
  }
  const std::optional<uint32_t> referring = graph.find_layer_id(*by);
  // An introducer unknown to the graph cannot be ruled out, so the error is kept.
  if (!referring) return true;
  if (!layers.contains(*referring)) return false;
  (void)graph.node(*referring);
  if (!graph.has_mutes()) return true;
  const std::string anchored = graph.anchor_at_layer(*referring, *asset);
  // A loaded target is tested by id. The text test after it also covers a target that is not
  // loaded, since a mute can be held for a layer before it loads.
  if (auto id = graph.find_layer_id(anchored); id && graph.is_muted(*id)) return false;
  return !graph.is_muted_identifier(graph.canonical_identifier(anchored));
}

// ---- reads ----------------------------------------------------------------------------------

void Stage::process_pending() {
  // Does not let an exception out: a failed settle shows only in the poison state, so callers that
  // need to know must check access afterwards.
  Composition& c = composition();
  try {
    composition::settle_pending(c, *this);
  } catch (...) {
    composition::detail::poison_composing(c);
  }
}

namespace composition::detail {

// Settling comes before the check because settling can itself poison the composition, and this
// same call must then report it.
common::Expected<void, StageError> enter_access(Stage& stage, const Path&) {
  stage.process_pending();
  return check_accessible(stage.composition());
}

// Only a live composition changes state, so the first cause of poisoning is not overwritten by a
// later one.
void poison_composing(Composition& c) {
  if (c.poison.live()) c.poison.state = Poison::kComposing;
}

bool names_prototype(const Path& path) {
  // The name holds none of "/.{[": the first component starts with it
  // exactly when the text after the leading '/' does, so no scan for the
  // component's end (this runs on every composed read).
  constexpr std::string_view kPrefix = "__Prototype_";
  static_assert(kPrefix.find_first_of("/.{[") == std::string_view::npos);
  std::string_view text = path.str();
  // The size test makes text[0] valid for an empty path. "/__Prototype_3/Mesh" passes;
  // "/World/__Prototype_3" fails because the prefix must start the first component, and
  // "__Prototype_3" fails for want of the leading slash.
  return text.size() > kPrefix.size() && text[0] == '/' && text.substr(1).starts_with(kPrefix);
}

}  // namespace composition::detail

namespace composition {

namespace {

// One step of the prototype walk: an instance's prototype root, or the
// prim's child names.
using WalkStep = std::variant<Path, std::vector<tf::Token>>;

// Walks the subtree at `top`, pushing the prototypes of the instances it
// meets onto `prototypes` instead of descending into them.
common::Expected<void, StageError> walk_subtree(Stage& stage, const Path& top,
                                                std::vector<Path>& prototypes) {
  std::vector<Path> stack{top};
  while (!stack.empty()) {
    Path q = std::move(stack.back());
    stack.pop_back();
    // Both questions about q, whether it is an instance and what its children are, are answered
    // within one access. An error in either ends the whole walk.
    auto step = detail::access<WalkStep>(
        stage, q,
        [&](pcp::IndexCache& cache, const pcp::LayerGraph& graph) -> common::Expected<WalkStep, StageError> {
          auto instance = cache.is_instance(graph, q);
          if (!instance) return std::unexpected(std::move(instance.error()));
          if (*instance) {
            auto prototype = pcp::instancing::prototype_for_instance(cache, graph, q);
            if (!prototype) return std::unexpected(std::move(prototype.error()));
            return WalkStep(std::move(*prototype));
          }
          auto names = cache.compose_child_names(graph, q);
          if (!names) return std::unexpected(std::move(names.error()));
          return WalkStep(std::move(*names));
        });
    if (!step) return std::unexpected(std::move(step.error()));
    if (Path* prototype = std::get_if<Path>(&*step)) {
      prototypes.push_back(std::move(*prototype));
      continue;
    }
    const auto& names = std::get<std::vector<tf::Token>>(*step);
    // Children go on in reverse so that they come off in order: for A, B, C the stack receives C,
    // B, A, and A with its whole subtree is visited before B.
    for (auto it = names.rbegin(); it != names.rend(); ++it)
      if (auto child = q.append_path(it->str())) stack.push_back(std::move(*child));
  }
  return {};
}

}  // namespace

// Runs the reads under one shared access, so that they can use the same cache and graph. The
// callback may run twice: if the batch is refused or the access fails, everything is read again
// outside it. Reads must therefore bear repetition and must not add to results left by a first
// pass.
void read_batch(Stage& stage, const std::function<void()>& reads) {
  Composition& c = stage.composition();
  if (c.open_batch == nullptr) {
    OpenBatch batch;
    auto shared = composed_access<bool>(
        stage, Path::absolute_root(),
        [&](pcp::IndexCache& cache, const pcp::LayerGraph& graph) -> common::Expected<bool, StageError> {
          batch = OpenBatch{&cache, &graph, false};
          // Clears the pointer on every way out, including an exception from reads, since it
          // refers to a batch that lives on this function's stack.
          struct Open {
            Composition& c;
            explicit Open(Composition& comp, OpenBatch& b) : c(comp) { c.open_batch = &b; }
            ~Open() { c.open_batch = nullptr; }
          } open(c, batch);
          reads();
          return !batch.refused;
        });
    if (shared && *shared) return;
  }
  // Inside a batch already, or refused: the reads run on their own.
  reads();
}

common::Expected<void, StageError> discover_prototypes(Stage& stage) {
  stage.process_pending();
  if (auto gate = check_accessible(stage.composition()); !gate) return gate;
  StageState& state = stage.state();
  // A finished walk is remembered by its revision, so repeated calls cost nothing until the
  // composition changes.
  if (state.prototypes_walked_at == revision(stage.composition(), stage)) return {};
  // The walk can itself move the revision on. If it starts at 7 and ends at 8, it is repeated from
  // 8; once it starts and ends at 8, that number is stored and the loop ends.
  for (;;) {
    const uint64_t start = revision(stage.composition(), stage);
    std::vector<Path> prototypes;
    std::unordered_set<Path> visited;
    if (auto walked = walk_subtree(stage, Path::absolute_root(), prototypes); !walked) return walked;
    while (!prototypes.empty()) {
      Path root = std::move(prototypes.back());
      prototypes.pop_back();
      // Many instances can share a prototype, and prototypes can hold instances of further ones.
      // Each root is walked once per pass, which also ends cycles.
      if (!visited.insert(root).second) continue;
      if (auto walked = walk_subtree(stage, root, prototypes); !walked) return walked;
    }
    if (revision(stage.composition(), stage) == start) {
      state.prototypes_walked_at = start;
      return {};
    }
  }
}

}  // namespace composition

common::Expected<std::optional<vt::Value>, StageError> Stage::composed_field(const Path& path,
                                                                             std::string_view field) {
  return composition::composed_access<std::optional<vt::Value>>(
      *this, path, [&](pcp::IndexCache& cache, const pcp::LayerGraph& graph) {
        return cache.composed_field(graph, path, field, pcp::AnchoringMode::TopLevel);
      });
}

common::Expected<bool, StageError> Stage::has_prim(const Path& path) {
  // A prim counts as present when any specifier is composed for it. A failed read is passed on as
  // an error and not taken as absence.
  auto specifier = composed_field(path, "specifier");
  if (!specifier) return std::unexpected(specifier.error());
  return specifier->has_value();
}

common::Expected<double, StageError> Stage::time_codes_per_second() {
  // timeCodesPerSecond has precedence over framesPerSecond. With the first unset and the second a
  // float 30, the result is 30.0. A value that is neither double nor float is passed over like a
  // missing one, and 24.0 is the last resort.
  for (const char* field : {"timeCodesPerSecond", "framesPerSecond"}) {
    auto value = composed_field(Path::absolute_root(), field);
    if (!value) return std::unexpected(value.error());
    if (!*value) continue;
    if (const double* d = (*value)->get<vt::ValueType::Double>()) return *d;
    if (const float* f = (*value)->get<vt::ValueType::Float>()) return static_cast<double>(*f);
  }
  return 24.0;
}

common::Expected<pcp::CompositionErrorSet, StageError> Stage::composition_errors() {
  return composition::composed_access<pcp::CompositionErrorSet>(
      *this, Path::absolute_root(),
      [&](pcp::IndexCache& cache,
          const pcp::LayerGraph& graph) -> common::Expected<pcp::CompositionErrorSet, StageError> {
        pcp::CompositionErrorSet out;
        // The ids of the admitted layers; a sublayer error introduced by a known layer outside
        // this set is filtered out.
        const std::unordered_set<uint32_t> layers(graph.admission_order().begin(),
                                                  graph.admission_order().end());
        for (const pcp::CompositionError& e : layer_graph_errors(graph).errors)
          if (sublayer_error_applies(graph, layers, e)) pcp::push_unique_composition_error(out, e);
        // With layers muted, sublayer errors met under a muted or foreign
        // layer say nothing about this stage.
        const bool muting = graph.has_mutes();
        // Graph errors above are filtered in every case, but errors from the cache only while
        // something is muted. Without mutes they are all taken, with duplicates removed.
        auto take = [&](const pcp::CompositionError& e) {
          if (!muting || sublayer_error_applies(graph, layers, e)) pcp::push_unique_composition_error(out, e);
        };
        for (const pcp::CompositionError& e : cache.layer_errors().errors) take(e);
        // Readers ask for these often (once per material, say): the walk
        // over every entry only once one may hold errors.
        if (cache.entries_may_hold_errors())
          cache.for_each_entry([&](const Path&, const pcp::IndexCacheEntry& entry) {
            for (const pcp::CompositionError& e : entry.errors().errors) take(e);
            for (const pcp::CompositionError& e : entry.property_errors().errors) take(e);
          });
        for (const pcp::CompositionError& e : cache.pass_errors().errors) take(e);
        // Prims whose last settle check failed, depth first.
        for (auto& [path, message] : cache.settlement_failures())
          take(pcp::CompositionError{pcp::CompositionError::SettlementFailed{path, std::move(message)}});
        return out;
      });
}

// ---- listeners --------------------------------------------------------------------------------

uint64_t Stage::add_listener(std::shared_ptr<StageListener> listener) {
  // Both listener lists draw ids from the same counter, which lets remove_listener take a bare id
  // without being told the list.
  const uint64_t id = next_serial();
  state_->listeners.borrow_mut()->emplace_back(id, std::move(listener));
  return id;
}

uint64_t Stage::add_layer_listener(std::shared_ptr<LayerEventListener> listener) {
  const uint64_t id = next_serial();
  state_->layer_listeners.borrow_mut()->emplace_back(id, std::move(listener));
  return id;
}

bool Stage::remove_listener(uint64_t id) {
  auto is = [&](const auto& entry) { return entry.first == id; };
  // The sum makes both lists get searched, where a logical or would stop after a hit in the first.
  return std::erase_if(*state_->listeners.borrow_mut(), is) +
             std::erase_if(*state_->layer_listeners.borrow_mut(), is) >
         0;
}

// Registers this stage on a layer and returns the handle that undoes it. The graph calls it while
// admitting a layer, and the check demands that nobody holds the store exclusively at that moment.
pcp::LayerHandle Stage::watch_layer(uint32_t layer_id, const std::shared_ptr<sdf::LayerLease>& lease) {
  const std::shared_ptr<sdf::LayerStore>& store = composition().store;
  ROVU_CHECK(!store->exclusively_borrowed(), "a layer joins the stage between edits of its layers");
  std::shared_ptr<sdf::Layer> layer = sdf::LayerRef{lease->identifier(), lease, store}.layer();
  auto watch = std::make_shared<LayerWatch>(state_, layer_id);
  const uint64_t id = next_serial();
  // The watch is stored as an ordinary listener function; watches_of and LayerEdit::commit later
  // tell it apart by its target type.
  layer->listeners().emplace_back(id, std::make_shared<sdf::LayerListener>(WatchListener{watch}));
  if (store->release_queue_size() != 0) store->flush_deferred();
  auto registration = std::make_shared<WatchRegistration>();
  registration->layer = layer;
  registration->id = id;
  return registration;
}

bool Stage::has_observers() const {
  return has_listeners() || !state_->layer_listeners.borrow()->empty();
}

bool Stage::has_listeners() const {
  return !state_->listeners.borrow()->empty();
}

void Stage::deliver_boxed_notice(std::unique_ptr<LargeNotice> notice) {
  {
    // The list stays borrowed during the callbacks. Liveness is tested before each one, so when a
    // listener brings the stage down, those after it are not called.
    auto list = state_->listeners.borrow();
    for (const auto& [id, listener] : *list) {
      if (!live()) break;
      listener->boxed_notice(*this, *notice);
    }
  }
  // The notice is destroyed only after the listener list has been released.
  notice.reset();
}

void Stage::deliver_value_notice(uint64_t value) {
  auto list = state_->listeners.borrow();
  for (const auto& [id, listener] : *list) {
    if (!live()) break;
    listener->value_notice(*this, value);
  }
}

void Stage::send_notice(const Notice& n) {
  auto list = state_->listeners.borrow();
  for (const auto& [id, listener] : *list) {
    if (!live()) break;
    // Kinds 0 to 3 have their own callbacks and every other number goes to notice4, the only one
    // given the text and the flag.
    switch (n.kind) {
      case 0:
        listener->notice0(*this);
        break;
      case 1:
        listener->notice1(*this, n.first, n.second);
        break;
      case 2:
        listener->notice2(*this, n.first, n.second);
        break;
      case 3:
        listener->notice3(*this, n.first, n.second);
        break;
      default:
        listener->notice4(*this, n.text, n.flag, n.first, n.second);
        break;
    }
  }
}

namespace {

// The copies hold the listeners alive and keep the iteration valid even if a callback changes the
// original list.
std::vector<std::shared_ptr<LayerEventListener>> copy_list(
    const std::vector<std::pair<uint64_t, std::shared_ptr<LayerEventListener>>>& list) {
  std::vector<std::shared_ptr<LayerEventListener>> out;
  for (const auto& [id, l] : list) out.push_back(l);
  return out;
}

}  // namespace

void Stage::forward_boxed_notice(const LargeNotice& notice) {
  // The temporary borrow ends with this statement, so the listeners run with the list free, unlike
  // in the other forwarding calls, which keep it borrowed.
  auto copies = copy_list(*state_->layer_listeners.borrow());
  for (auto& l : copies) l->boxed_notice(*this, notice);
}

void Stage::forward_value_notice(uint64_t value) {
  auto list = state_->layer_listeners.borrow();
  for (auto& l : copy_list(*list)) l->value_notice(value);
}

void Stage::forward_set_notice(const std::unordered_set<uint32_t>& layers) {
  auto list = state_->layer_listeners.borrow();
  for (auto& l : copy_list(*list)) l->set_notice(layers);
}

std::vector<std::string> Stage::layer_ids_in_use() const {
  // The edit target is added to the pinned ids without a search, so an identifier can appear
  // twice.
  std::vector<std::string> out = *state_->pinned_layer_ids.borrow();
  out.push_back(state_->edit_target.borrow()->layer_identifier);
  return out;
}

std::map<std::string, std::string> Stage::collect_from_layer_listeners() {
  std::map<std::string, std::string> out;
  // All listeners write into the same map in registration order, so a later one sees what earlier
  // ones put there.
  auto list = state_->layer_listeners.borrow();
  for (auto& l : copy_list(*list)) l->contribute(out);
  return out;
}

composition::LayerIdSet Stage::listener_layer_ids() {
  composition::LayerIdSet out;
  auto list = state_->layer_listeners.borrow();
  for (auto& l : copy_list(*list)) l->add_layer_ids(out);
  return out;
}

void Stage::enqueue_change(Composition& c, ChangeRecord record) {
  // A poisoned composition silently drops the record; the caller is not told.
  if (!c.poison.live()) return;
  c.queued_edits.borrow_mut()->push_back(std::move(record));
}

// ---- the watch protocol -----------------------------------------------------------------------

std::vector<std::shared_ptr<LayerWatch>> watches_of(sdf::Layer& layer) {
  // Returns owning pointers, so a watch stays valid through the protocol even if its entry leaves
  // the layer meanwhile.
  std::vector<std::shared_ptr<LayerWatch>> out;
  for (const auto& [id, fn] : layer.listeners())
    if (const auto* w = fn->target<WatchListener>()) out.push_back(w->watch);
  return out;
}

// First stage of the protocol, run while the layer still holds its edits uncommitted. An empty
// result means this stage takes no part: it is gone, it is poisoned, or one of its listeners
// threw.
std::optional<PendingChange> LayerWatch::announce(const sdf::Layer& layer, const ChangeEvent& event) {
  std::shared_ptr<StageState> s = stage_.lock();
  if (!s || !s->composition->poison.live()) return std::nullopt;
  PendingChange pending(stage_, layer_id_, event.edit_id);
  pending.made_by_this_stage = event.origin_serial && *event.origin_serial == s->serial;
  if (event.changes) {
    const bool touches_root =
        std::any_of(event.changes->entries.begin(), event.changes->entries.end(),
                    [](const sdf::ChangeEntry& e) { return e.path.is_absolute_root(); });
    if (touches_root) {
      auto read_default_prim = [](const sdf::LayerData& data) -> std::optional<tf::Token> {
        auto root = sdf::pseudo_root_view(data);
        if (!root) return std::nullopt;
        auto value = root->data->get_field(root->path, "defaultPrim");
        if (value && *value)
          if (const tf::Token* t = (**value)->get<vt::ValueType::Token>()) return *t;
        return std::nullopt;
      };
      // The overlay gives the value after the edit and its base the value before. Both can be read
      // only until commit_edits, which is why they are captured here and carried along in the
      // pending change.
      pending.default_prim = read_default_prim(layer.data());
      pending.previous_default_prim = read_default_prim(layer.data().base());
    }
  }
  // Only the stage that made the edit has an open entry under its id; from there come the record
  // and the value that listeners are shown.
  if (pending.made_by_this_stage) {
    auto edits = s->open_edits.borrow();
    for (const OpenEdit& e : *edits)
      if (e.id == event.edit_id) {
        pending.edit_record = e.record;
        pending.edit_value = e.value;
      }
  }
  Stage stage(s);
  const bool stage_listeners = !s->listeners.borrow()->empty();
  const bool layer_listeners = !s->layer_listeners.borrow()->empty();
  if (stage_listeners || layer_listeners) {
    ChangeAnnouncement a;
    a.edit_value = pending.edit_value;
    a.layer_id = layer_id_;
    a.layer_identifier = layer.identifier();
    a.origin_serial = event.origin_serial;
    a.edit_id = event.edit_id;
    if (pending.edit_record && pending.edit_record->mapping.kind == EditMapping::Function)
      a.mapping = pending.edit_record->mapping.function;
    a.made_by_this_stage = pending.made_by_this_stage;
    try {
      // Layer listeners hear of the change before stage listeners, and they are called from a
      // copy. The stage list is borrowed while it is walked, and that walk stops once the stage is
      // no longer live.
      auto copies = copy_list(*s->layer_listeners.borrow());
      for (auto& l : copies) l->change_announced(stage, a, layer_id_);
      auto list = s->listeners.borrow();
      for (const auto& [id, l] : *list) {
        if (!stage.live()) break;
        l->change_announced(stage, a);
      }
    } catch (...) {
      // A failure stays inside the stage: it poisons it and the change is not taken.
      composition::detail::poison_composing(*s->composition);
      return std::nullopt;
    }
  }
  return pending;
}

PendingChange::PendingChange(std::weak_ptr<StageState> stage, uint32_t layer_id, uint64_t edit_id)
    : stage_(std::move(stage)), edit_id_(edit_id), layer_id_(layer_id) {}

// Marks the source as committed, so that its destructor queues nothing. Otherwise moving a change
// into or within a vector would report a dropped edit for a change still under way.
PendingChange::PendingChange(PendingChange&& other) noexcept
    : edit_value(other.edit_value),
      default_prim(std::move(other.default_prim)),
      previous_default_prim(std::move(other.previous_default_prim)),
      edit_record(std::move(other.edit_record)),
      made_by_this_stage(other.made_by_this_stage),
      stage_(std::move(other.stage_)),
      edit_id_(other.edit_id_),
      layer_id_(other.layer_id_),
      committed_(std::exchange(other.committed_, true)) {}

// A change that was announced but not committed, for example because commit_edits threw, leaves a
// DroppedEdit in the queue, so the stage learns that the announced edit did not arrive.
PendingChange::~PendingChange() {
  if (committed_) return;
  if (std::shared_ptr<StageState> s = stage_.lock())
    Stage::enqueue_change(*s->composition, DroppedEdit{edit_id_});
}

std::optional<DeferredSettle> PendingChange::commit(std::shared_ptr<const sdf::ChangeRecord> info) {
  // Set before the stage is looked up, so the destructor stays quiet on every path from here on.
  committed_ = true;
  std::shared_ptr<StageState> s = stage_.lock();
  if (!s) return std::nullopt;
  {
    auto layer_listeners = s->layer_listeners.borrow();
    LayerChange record;
    record.edit_value = edit_value;
    record.default_prim = std::move(default_prim);
    record.previous_default_prim = std::move(previous_default_prim);
    // Must come before the next line, which moves info away. The extra reference is kept only if a
    // layer listener exists.
    if (!layer_listeners->empty()) record.commit_record = info;
    record.changes = std::move(info);
    record.edit_id = edit_id_;
    record.edit_record = std::move(edit_record);
    record.layer_id = layer_id_;
    record.made_by_this_stage = made_by_this_stage;
    Stage::enqueue_change(*s->composition, std::move(record));
  }
  // Settling is handed back as a task instead of being run here, so that every stage has its
  // record queued before any of them recomposes.
  return DeferredSettle(stage_);
}

// Second stage of the protocol: settles the queue, then compacts and recomposes. It does nothing
// if the stage ended after its change was queued.
void DeferredSettle::run() {
  std::shared_ptr<StageState> s = stage_.lock();
  if (!s) return;
  Stage stage(std::move(s));
  stage.process_pending();
  try {
    composition::compact(stage.composition());
    composition::recompose(stage.composition(), stage, false);
  } catch (...) {
    // A layer listener failed while recomposition told it what changed.
    composition::detail::poison_composing(stage.composition());
  }
}

// ---- edits ----------------------------------------------------------------------------------

std::shared_ptr<sdf::ChangeRecord> overlay_changes(const sdf::OverlayData& data) {
  // Describes how the overlay differs from its base, one entry per changed path. It has to run
  // before the edits are committed, while both sides can still be compared.
  auto record = std::make_shared<sdf::ChangeRecord>();
  // Base paths are listed too because the overlay's own list may lack some that the overlay
  // touched. A path without an overlay entry is unchanged and left out.
  std::unordered_set<Path> seen;
  std::vector<Path> paths;
  for (const std::vector<Path>& list : {data.spec_paths(), data.base().spec_paths()})
    for (const Path& p : list)
      if (seen.insert(p).second && data.entry(p) != nullptr) paths.push_back(p);
  // Text order makes the record independent of how the paths were listed and puts /A before /A/B.
  std::sort(paths.begin(), paths.end(), [](const Path& a, const Path& b) { return a.str() < b.str(); });
  const sdf::LayerData& base = data.base();
  for (const Path& path : paths) {
    sdf::SpecChangeSummary s;
    const sdf::OverlayData::Entry& entry = *data.entry(path);
    if (const auto* created = std::get_if<sdf::OverlayData::Created>(&entry)) {
      // A spec created where the base already has one also carries the base's kind bits, so it
      // reads as a replacement; where the base has none, 0 is added.
      s.flags |= sdf::spec_kind_bits(base, path).value_or(0);
      if (created->spec_type == sdf::SpecType::Prim) {
        const vt::Value* spec = created->fields.find("specifier");
        const auto* kind = spec != nullptr ? spec->get<vt::ValueType::Specifier>() : nullptr;
        // A missing specifier counts as Over. Every other specifier value sets kCreatedDefPrim.
        s.flags |=
            kind != nullptr && *kind != vt::Specifier::Over ? sdf::kCreatedDefPrim : sdf::kCreatedOverPrim;
      } else if (created->spec_type == sdf::SpecType::Attribute ||
                 created->spec_type == sdf::SpecType::Relationship) {
        s.flags |= sdf::kCreatedProperty;
      }
      for (const auto& [name, value] : created->fields.fields) s.record_field(base, path, name.str(), value);
    } else if (const auto* edited = std::get_if<sdf::OverlayData::Edited>(&entry)) {
      for (const auto& [name, value] : edited->fields.fields) s.record_field(base, path, name.str(), value);
      // try_emplace leaves a summary recorded by the loop above untouched and adds the plain
      // changed flag only for names not yet present.
      for (const std::string& name : edited->erased) s.fields.try_emplace(name, sdf::kFieldChanged);
    } else {
      s.flags |= sdf::spec_kind_bits(base, path).value_or(0);
    }
    // An entry that ended up with no flags and no fields changed nothing, so listeners are not
    // told of it.
    if (s.fields.empty() && s.flags == 0) continue;
    record->entries.push_back({path, std::move(s)});
  }
  return record;
}

// layer_ is initialised from ref_, so ref_ must stay declared before it. id_ identifies the edit
// in everything announced and queued for it.
LayerEdit::LayerEdit(sdf::LayerRef layer, std::optional<uint64_t> origin_serial)
    : ref_(std::move(layer)), layer_(ref_.layer()), origin_(origin_serial), id_(next_serial()) {
  // The batch on the store stays open until commit resets it, or until the edit is destroyed
  // without a commit.
  batch_.emplace(ref_.store);
}

LayerEdit::~LayerEdit() = default;

sdf::OverlayData& LayerEdit::data() {
  return layer_->data();
}

// Announces, commits and settles in that order. With two stages watching the layer, both are told
// first, the layer commits once, both get their record queued, and only then does each recompose.
std::shared_ptr<const sdf::ChangeRecord> LayerEdit::commit() {
  std::shared_ptr<const sdf::ChangeRecord> record = overlay_changes(layer_->data());
  const ChangeEvent event{record, origin_, id_};
  std::vector<PendingChange> pending;
  for (const std::shared_ptr<LayerWatch>& w : watches_of(*layer_))
    if (auto p = w->announce(*layer_, event)) pending.push_back(std::move(*p));
  // If this throws, the pending changes are destroyed uncommitted and each still-live stage gets a
  // DroppedEdit.
  layer_->commit_edits();
  std::vector<DeferredSettle> tasks;
  for (PendingChange& p : pending)
    if (auto task = p.commit(record)) tasks.push_back(*task);
  pending.clear();
  // Watches have been served by the protocol, so only plain listeners are gathered. They are
  // copied first because a callback may add or remove entries on the layer.
  std::vector<std::shared_ptr<sdf::LayerListener>> plain;
  for (const auto& [id, fn] : layer_->listeners())
    if (fn->target<WatchListener>() == nullptr) plain.push_back(fn);
  for (const auto& fn : plain) (*fn)(record);
  // Closed before the tasks run, so that recomposition happens outside this edit's batch.
  batch_.reset();
  for (DeferredSettle& t : tasks) t.run();
  return record;
}

}  // namespace rovuvirod::usd::usd
