/*
 * Keeps the graph of composition layers and answers look-ups over it: a layer is interned under
 * its identifier and resolved path, its sublayer edges are read, and layer stacks are composed
 * from those edges. The accessors read one shared state object, and the members that admit, mute
 * or refresh layers write to it. Admission comes first, because a refresh walks the admission
 * order, reads each layer's sublayers, stores the edges that differ and then recomposes the stacks
 * those edges or variables touch. Layer contents are read through a guard that holds a borrow on
 * the layer store, so graph work has to fall between edits of the layers.
 */
#include "rovuvirod/usd/pcp/layer_graph.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "pcp/layer_graph_state.h"
#include "pcp/layer_stack.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/usd/ar/anchoring.h"
#include "rovuvirod/usd/sdf/variable_expression.h"

namespace rovuvirod::usd::pcp {
namespace {

constexpr const char* kBetweenEdits = "the graph is maintained only between edits of its layers";

using VT = vt::ValueType;

}  // namespace

// ---- nodes and reads -----------------------------------------------------------------

std::optional<std::string_view> LayerNode::anchor() const {
  // A layer without a location gives no anchor, and callers then leave asset paths unanchored or
  // uncached. The returned view points into the lease's path text, so it must not outlive the
  // lease.
  if (!lease->location()) return std::nullopt;
  return std::string_view(lease->location()->path);
}

// A graph without a store gets a guard with no borrow in it. With a store, the check refuses to
// start while an edit holds it exclusively, since a read would then see a half-made change.
CompositionReadGuard::CompositionReadGuard(const LayerGraph& graph) : graph_(&graph) {
  if (!graph.state().layer_store) return;
  ROVU_CHECK(!graph.state().layer_store->exclusively_borrowed(), kBetweenEdits);
  read_.emplace(graph.state().layer_store);
}

// An unknown id gives null before the borrow is tested, so it is harmless even on a graph without
// a store. A known id without a borrow fails the check.
std::shared_ptr<sdf::Layer> CompositionReadGuard::layer(uint32_t layer_id) const {
  auto it = graph_->state().nodes.find(layer_id);
  if (it == graph_->state().nodes.end()) return nullptr;
  ROVU_CHECK(read_.has_value(), "a read holds its borrow until it drops");
  return read_->layer(*it->second.lease);
}

// Works like layer() but hands out a bare pointer, which costs no shared ownership and is good
// only while this guard lives.
const sdf::Layer* CompositionReadGuard::held_layer(uint32_t layer_id) const {
  auto it = graph_->state().nodes.find(layer_id);
  if (it == graph_->state().nodes.end()) return nullptr;
  ROVU_CHECK(read_.has_value(), "a read holds its borrow until it drops");
  return read_->held_layer(*it->second.lease);
}

namespace {

// A layer's time-code rate fields, strongest first, one bit each.
constexpr sdf::FieldKey kRateKeys[] = {sdf::FieldKey::TimeCodesPerSecond, sdf::FieldKey::FramesPerSecond};

// Only double and float values count as numbers. An integer or a string gives nothing, as a null
// pointer does, so callers go on to their next choice.
std::optional<double> number_of(const vt::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (const double* d = v->get<VT::Double>()) return *d;
  if (const float* f = v->get<VT::Float>()) return static_cast<double>(*f);
  return std::nullopt;
}

}  // namespace

// A failed read and a missing field look the same to the caller: both give nothing.
std::optional<double> read_root_number(const sdf::LayerData& data, std::string_view field) {
  auto value = data.get_field(Path::absolute_root(), field);
  if (!value || !*value) return std::nullopt;
  return number_of(&(*value)->get());
}

// Tries timeCodesPerSecond, then framesPerSecond, then falls back to 24. The second field is used
// only when the first is absent or not a number: with no first field and 30 in the second the
// answer is 30, but a first field of 0 gives 24 whatever the second holds.
double layer_time_codes_per_second(const sdf::LayerData& data) {
  // Both fields read from one look-up of the root spec where the store
  // hands out its fields (every reference reads the rates of two layers).
  std::optional<double> rate;
  if (const sdf::SpecLookup root = data.lookup_spec(Path::absolute_root()); root.fields != nullptr) {
    // Bit 0 stands for the first entry of kRateKeys and bit 1 for the second, so reordering that
    // array means changing the masks below.
    const uint32_t present = root.fields->has_keys(kRateKeys);
    if ((present & 1) != 0) rate = number_of(root.fields->find("timeCodesPerSecond"));
    if (!rate && (present & 2) != 0) rate = number_of(root.fields->find("framesPerSecond"));
  } else {
    rate = read_root_number(data, "timeCodesPerSecond");
    if (!rate) rate = read_root_number(data, "framesPerSecond");
  }
  // Written as a negated comparison so that NaN, zero and negative rates all fall back. Infinity
  // passes that test and needs the second one. Rates are divided by each other later, so the
  // result has to be positive and finite.
  if (!rate || !(*rate > 0) || !std::isfinite(*rate)) return 24;
  return *rate;
}

// One backquoted entry is enough. The size test leaves out a bare pair of backquotes, so "`x`"
// counts as an expression and "``" does not. A missing field, a failed read or a value of another
// type counts as no expressions.
bool layer_has_expression_sublayers(const sdf::LayerData& data) {
  auto value = data.get_field(Path::absolute_root(), "subLayers");
  if (!value || !*value) return false;
  const auto* paths = (*value)->get().get<VT::StringVec>();
  if (paths == nullptr) return false;
  return std::any_of(paths->begin(), paths->end(), [](const std::string& p) {
    return p.size() > 2 && p.front() == '`' && p.back() == '`';
  });
}

// Only a failed read is reported as an error. A layer without the field, or with a value that is
// not a dictionary, yields an empty dictionary.
common::Expected<vt::Dictionary, sdf::FieldReadError> layer_expression_variables(const sdf::LayerData& data) {
  auto value = data.get_field(Path::absolute_root(), "expressionVariables");
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return vt::Dictionary{};
  const auto* dict = (*value)->get().get<VT::Dictionary>();
  return dict != nullptr ? *dict : vt::Dictionary{};
}

void dictionary_extend(vt::Dictionary& target, const vt::Dictionary& source) {
  for (const auto& [key, value] : source) target.insert(key, value);
}

// There are three outcomes: the value, a failure marked false when the evaluation gave neither
// value nor errors, and a failure marked true when it gave errors. The mark is true even when the
// caller passes no error set to collect them.
AssetExpressionResult evaluate_asset_expression(std::string_view expression, const vt::Dictionary& variables,
                                                ExpressionContext context, std::string_view layer_identifier,
                                                const Path& site, CompositionErrorSet* errors,
                                                std::set<std::string>* used) {
  sdf::VariableExpressionResult r = sdf::evaluate_variable_expression(expression, variables);
  // Noted before the outcome is known, so a failed expression still reports the variables it
  // depended on.
  if (used != nullptr) used->insert(r.used_variables.begin(), r.used_variables.end());
  if (r.value) return std::move(*r.value);
  if (r.errors.empty()) return ExpressionFailed{false};
  if (errors != nullptr) {
    std::string message;
    // All messages go into one error, joined by "; ", so "a" and "b" become "a; b".
    for (const std::string& e : r.errors) message += (message.empty() ? "" : "; ") + e;
    push_unique_composition_error(*errors, CompositionError::InvalidExpression{
                                               std::string(expression), context,
                                               std::string(layer_identifier), site, std::move(message)});
  }
  return ExpressionFailed{true};
}

// ---- the graph and its owner ---------------------------------------------------------

LayerGraph::LayerGraph() : state_(std::make_unique<LayerGraphState>()) {}

LayerGraph::LayerGraph(std::shared_ptr<ar::Resolver> resolver, std::shared_ptr<sdf::LayerStore> store)
    : LayerGraph() {
  state_->resolver = std::move(resolver);
  state_->layer_store = std::move(store);
}

// Defined here, where the state type is complete, because destroying or replacing the owned state
// needs its full definition. A moved-from graph has no state left, so it may only be destroyed or
// assigned to.
LayerGraph::~LayerGraph() = default;
LayerGraph::LayerGraph(LayerGraph&&) noexcept = default;
LayerGraph& LayerGraph::operator=(LayerGraph&&) noexcept = default;

const std::shared_ptr<ar::Resolver>& LayerGraph::resolver() const {
  return state_->resolver;
}

const std::vector<uint32_t>& LayerGraph::admission_order() const {
  return state_->order;
}

bool LayerGraph::holds_layer(uint32_t layer_id) const {
  return state_->nodes.contains(layer_id);
}

const std::vector<uint32_t>& LayerGraph::root_layer_ids() const {
  return state_->root_layer_ids;
}

std::optional<uint32_t> LayerGraph::session_layer_id() const {
  return state_->session_layer_id;
}

// A demoted layer stays in the graph and find_layer_id still finds it, but find_unmasked_layer_id
// passes over it and a refresh does not read its sublayers.
bool LayerGraph::is_demoted(uint32_t layer_id) const {
  return state_->demoted_layer_ids.contains(layer_id);
}

bool LayerGraph::is_muted(uint32_t layer_id) const {
  return state_->muted_layer_ids.contains(layer_id);
}

// Tests only the mutes still held as text. A mute that has been tied to a layer is held by id and
// answered by is_muted.
bool LayerGraph::is_muted_identifier(std::string_view identifier) const {
  return state_->muted_identifiers.contains(std::string(identifier));
}

bool LayerGraph::has_mutes() const {
  return !state_->muted_layer_ids.empty() || !state_->muted_identifiers.empty();
}

// Ids whose list is empty or whose node has gone are left out, so each returned id can be passed
// to node().
std::vector<uint32_t> LayerGraph::layers_with_unresolved_sublayers() const {
  std::vector<uint32_t> out;
  for (const auto& [id, paths] : state_->unresolved_sublayers)
    if (!paths.empty() && state_->nodes.contains(id)) out.push_back(id);
  return out;
}

// An unknown stack gives an empty span. The span looks into the stack's own vector, so it must be
// used before the stack is recomposed or freed.
std::span<const StackLayer> LayerGraph::stack_layers(uint32_t stack_id) const {
  const LayerStack* stack = state_->stacks.find(stack_id);
  if (stack == nullptr) return {};
  return stack->layers;
}

// The variables are kept in a table of sets that the stack refers to by index. The result is a
// separate dictionary, empty for an unknown stack.
vt::Dictionary LayerGraph::stack_variables(uint32_t stack_id) const {
  vt::Dictionary variables;
  if (const LayerStack* stack = state_->stacks.find(stack_id))
    for (const auto& [name, value] : state_->stacks.variable_set(stack->variable_set_index))
      variables.insert(name, value);
  return variables;
}

size_t LayerGraph::stack_count() const {
  return state_->stacks.stacks().size();
}

const std::map<uint32_t, CompositionErrorSet>& LayerGraph::stack_errors() const {
  return state_->stack_errors;
}

const CompositionErrorSet& LayerGraph::root_stack_errors() const {
  return state_->root_stack_errors;
}

const CompositionErrorSet& LayerGraph::relocation_errors() const {
  return state_->relocation_errors;
}

bool LayerGraph::recompose_pending() const {
  return state_->recompose_pending;
}

const std::vector<uint32_t>& LayerGraph::retained_layer_ids() const {
  return state_->retained_layer_ids;
}

const std::unordered_map<std::string, std::shared_ptr<const sdf::LayerError>>&
LayerGraph::failed_identifiers() const {
  return state_->failed_identifiers;
}

// Replaces any earlier roots with this single one, and passing no session clears the former
// session layer. Nothing is recomposed here.
void LayerGraph::set_root_layers(uint32_t root, std::optional<uint32_t> session) {
  state_->root_layer_ids = {root};
  state_->root_layer_count = 1;
  state_->session_layer_id = session;
}

void LayerGraph::record_failed_identifier(std::string identifier,
                                          std::shared_ptr<const sdf::LayerError> error) {
  state_->failed_identifiers.insert_or_assign(std::move(identifier), std::move(error));
}

bool LayerGraph::forget_failed_identifier(const std::string& identifier) {
  return state_->failed_identifiers.erase(identifier) != 0;
}

void LayerGraph::forget_failed_identifiers() {
  state_->failed_identifiers.clear();
}

// Returns the names it dropped, so the caller knows which ones to try again.
std::unordered_set<std::string> LayerGraph::forget_resolvable_failures() {
  std::unordered_set<std::string> cleared;
  auto& failed = state_->failed_identifiers;
  for (auto it = failed.begin(); it != failed.end();) {
    // Only failures recorded without an error object are dropped, and only once the resolver finds
    // the name. One that carries an error stays until it is forgotten explicitly. Without a
    // resolver nothing is dropped.
    if (it->second == nullptr && state_->resolver && state_->resolver->resolve(it->first)) {
      cleared.insert(it->first);
      it = failed.erase(it);
    } else {
      ++it;
    }
  }
  return cleared;
}

void LayerGraph::add_stack_error(uint32_t stack_id, CompositionError error) {
  push_unique_composition_error(state_->stack_errors[stack_id], std::move(error));
}

// Hands over the list and leaves an empty one behind, so each pending sublayer is taken once.
std::vector<PendingSublayer> LayerGraph::take_pending_sublayers() {
  return std::exchange(state_->pending_unresolved_sublayers, {});
}

// The tables keyed by stack id are cleared along with the stacks. Otherwise errors, open
// references and pending sublayers would go on naming a stack that no longer exists.
void LayerGraph::free_unused_stacks(std::unordered_set<uint32_t> live) {
  for (uint32_t id : state_->stacks.free_unused(std::move(live))) {
    state_->stack_errors.erase(id);
    state_->open_reference_stacks.erase(id);
    std::erase_if(state_->pending_unresolved_sublayers,
                  [&](const PendingSublayer& p) { return p.stack_id == id; });
  }
}

// The new stack takes over the source of the stack that asks for it, while a request from the root
// stack carries no source. For example, layer 7 asked for by a stack with source 3 gets the
// identity of layer 7 with source 3. The flag tells whether the stack was composed just now.
std::pair<uint32_t, bool> LayerGraph::intern_layer_stack(uint32_t layer_id, uint32_t requesting_stack) {
  const LayerStack& from = state_->stacks.at(requesting_stack);
  const std::optional<uint32_t> source = from.identity.root_stack ? std::nullopt : from.identity.source_stack;
  return stack_for_identity(LayerStackIdentity::derived(layer_id, source));
}

// The nodes are destroyed from a local map, so whatever their destructors run does not meet the
// member map halfway through clearing. The other tables keep their ids, so node() fails for those
// afterwards.
void LayerGraph::drop_layer_nodes() {
  auto nodes = std::move(state_->nodes);
  nodes.clear();
}

// ---- look-ups ------------------------------------------------------------------------

std::optional<uint32_t> LayerGraph::find_layer_id(std::string_view text) const {
  // Identifiers take precedence over resolved paths, so a text that is one layer's identifier and
  // another's path names the first. Demoted and muted layers are found as well.
  const std::string key(text);
  if (auto it = state_->identifier_ids.find(key); it != state_->identifier_ids.end()) return it->second;
  if (auto it = state_->resolved_path_ids.find(key); it != state_->resolved_path_ids.end()) return it->second;
  return std::nullopt;
}

// The id must be in the graph; an unknown one fails the check. Use holds_layer first when that is
// in doubt.
const LayerNode& LayerGraph::node(uint32_t layer_id) const {
  auto it = state_->nodes.find(layer_id);
  ROVU_CHECK(it != state_->nodes.end(), kNoEntry);
  return it->second;
}

LayerNode& LayerGraph::node(uint32_t layer_id) {
  auto it = state_->nodes.find(layer_id);
  ROVU_CHECK(it != state_->nodes.end(), kNoEntry);
  return it->second;
}

// The reference lives as long as the node's identifier. layer_identifier returns a copy for
// callers that keep the text longer.
const std::string& LayerGraph::identifier_text(uint32_t layer_id) const {
  return node(layer_id).identifier();
}

std::string LayerGraph::layer_identifier(uint32_t layer_id) const {
  return node(layer_id).identifier();
}

LayerSite LayerGraph::layer_site(uint32_t layer_stack, uint32_t layer_id, Path path) const {
  const LayerNode& n = node(layer_id);
  return LayerSite{n.identifier(), n.lease->location(), std::move(path), layer_stack};
}

LayerReadContext LayerGraph::read_context(uint32_t layer_id, Path path, sdf::LayerOffset offset) const {
  const LayerNode& n = node(layer_id);
  return LayerReadContext{n.lease, n.handle, std::move(path), offset};
}

std::optional<uint32_t> LayerGraph::root_layer() const {
  if (state_->root_layer_ids.empty()) return std::nullopt;
  return state_->root_layer_ids.front();
}

std::shared_ptr<sdf::Layer> LayerGraph::layer_data(const CompositionReadGuard& read,
                                                   uint32_t layer_id) const {
  ROVU_CHECK(state_->nodes.contains(layer_id), kNoEntry);
  return read.layer(layer_id);
}

// The look-up counterpart of intern_layer_stack: it builds the same identity but composes nothing,
// and gives no value when no such stack exists.
std::optional<uint32_t> LayerGraph::lookup_layer_stack_id(uint32_t layer, uint32_t stack) const {
  const LayerStack& s = state_->stacks.at(stack);
  LayerStackIdentity wanted = LayerStackIdentity::derived(layer, std::nullopt);
  if (!s.identity.root_stack) wanted.source_stack = s.identity.source_stack;
  // Without a session layer and a source, the root layer's own stack is the root stack, which has
  // id 0. With a session layer the shortcut is off and the root layer is looked up as a stack of
  // its own.
  if (!state_->session_layer_id && !wanted.source_stack && root_layer() == layer) return 0;
  return find_layer_stack_entry(state_->stacks, wanted);
}

std::pair<uint32_t, bool> LayerGraph::stack_for_identity(const LayerStackIdentity& identity) {
  // Makes the same shortcut as lookup_layer_stack_id, so that the root layer is not composed a
  // second time as a derived stack holding the same layers.
  if (!identity.root_stack && !state_->session_layer_id && !identity.source_stack &&
      root_layer() == identity.root_layer && state_->stacks.find(0) != nullptr)
    return {0, false};
  if (identity.root_stack) {
    ROVU_CHECK(state_->stacks.find(0) != nullptr, kNoEntry);
    return {0, false};
  }
  // An existing stack is returned with the flag false, so a caller can tell from the flag whether
  // there is new content to handle.
  if (std::optional<uint32_t> id = find_layer_stack_entry(state_->stacks, identity)) return {*id, false};
  // An identity without a source takes its overriding variables from the root stack, id 0. One
  // with source 3 takes those of stack 3, which must exist.
  const uint32_t source = identity.source_stack.value_or(0);
  const vt::Dictionary overrides = state_->stacks.at(source).expression_variables;
  SublayerDiagnostics diagnostics;
  LayerStackContent content = compose_layer_stack(identity.root_layer, overrides, &diagnostics);
  const uint32_t id = state_->stacks.mint(identity, std::move(content.layers), std::move(content.variables));
  // Filed last because the diagnostics are stored under the stack's id, which exists only after
  // minting.
  file_stack_diagnostics(id, std::move(diagnostics));
  return {id, true};
}

std::string LayerGraph::canonical_form(std::string_view identifier) const {
  auto it = state_->canonical_forms.find(std::string(identifier));
  return it != state_->canonical_forms.end() ? it->second : std::string(identifier);
}

sdf::WalkAnswer LayerGraph::classify_for_sublayer_walk(std::string_view identifier) const {
  // For a known layer the skip set is tested before demotion, so a layer in both is recorded and
  // not walked. One in neither is walked only, since it needs no new record. An unknown layer is
  // judged by its canonical form.
  if (std::optional<uint32_t> id = find_layer_id(identifier)) {
    if (state_->skip_ids.contains(*id)) return sdf::WalkAnswer::RecordOnly;
    if (state_->demoted_layer_ids.contains(*id)) return sdf::WalkAnswer::RecordAndWalk;
    return sdf::WalkAnswer::WalkOnly;
  }
  return state_->skip_forms.contains(canonical_form(identifier)) ? sdf::WalkAnswer::RecordOnly
                                                                 : sdf::WalkAnswer::RecordAndWalk;
}

std::pair<uint32_t, LayerGraph::UnmaskedLookup> LayerGraph::find_unmasked_layer_id(
    std::string_view identifier, std::string_view second) const {
  // A demoted match does not end the search: the second text is still tried. On NotFound the
  // returned id is a filler 0, so callers must test the enum and not the id.
  if (std::optional<uint32_t> id = find_layer_id(identifier); id && !state_->demoted_layer_ids.contains(*id))
    return {*id, UnmaskedLookup::ByIdentifier};
  std::string text(second);
  // Anonymous identifiers are compared as written, because they are no paths to normalize. Without
  // a resolver the text is also used unchanged.
  if (!ar::is_anonymous_identifier(text) && state_->resolver)
    text = state_->resolver->normalize_identifier(text);
  if (std::optional<uint32_t> id = find_layer_id(text); id && !state_->demoted_layer_ids.contains(*id))
    return {*id, UnmaskedLookup::BySecondText};
  return {0, UnmaskedLookup::NotFound};
}

bool LayerGraph::layer_stack_survives(const LayerStackTable& stacks,
                                      const std::unordered_set<uint32_t>& removed, uint32_t stack_id) {
  // Only the stack's root layer decides. A stack that merely has a removed layer among its
  // sublayers survives and is left to recomposition.
  const LayerStack& stack = stacks.at(stack_id);
  return stack.identity.root_stack || removed.empty() || !removed.contains(stack.identity.root_layer);
}

// ---- admission -------------------------------------------------------------------------

std::pair<uint32_t, bool> LayerGraph::intern_layer(sdf::LayerRef ref) {
  // A graph made without a store takes the store of the first layer that enters.
  if (!state_->layer_store) state_->layer_store = ref.store;
  // The flag means that the layer entered the graph's normal use. For a known layer that is true
  // only when this call lifts its demotion; a repeated request gives false.
  if (auto it = state_->identifier_ids.find(ref.identifier); it != state_->identifier_ids.end()) {
    const uint32_t id = it->second;
    return {id, state_->demoted_layer_ids.erase(id) > 0};
  }
  // The layer may be known under another name. If the requested text is "a" and the lease's
  // identifier "/s/a" already belongs to layer 4, the code below adds "a" as a second name for 4
  // and makes no node.
  const std::string& lease_id = ref.lease->identifier();
  std::optional<std::string> resolved;
  // The resolved path is kept only when it is valid UTF-8 and says something the lease's
  // identifier does not.
  if (const auto& location = ref.lease->location();
      location && common::is_valid_utf8(location->path) && location->path != lease_id)
    resolved = location->path;

  std::optional<uint32_t> known;
  if (auto it = state_->identifier_ids.find(lease_id); it != state_->identifier_ids.end()) {
    known = it->second;
  } else if (resolved) {
    known = find_layer_id(*resolved);
  }
  if (known) {
    state_->identifier_ids.insert_or_assign(ref.identifier, *known);
    return {*known, state_->demoted_layer_ids.erase(*known) > 0};
  }
  const uint32_t id = state_->next_layer_id++;
  // Tested after the increment: handing out 4294967295 wraps the counter to 0, and going on would
  // reuse ids that are taken.
  ROVU_CHECK(state_->next_layer_id != 0, "layer id space exhausted");
  // The first layer at a resolved path keeps it, whereas the identifier entries below overwrite
  // earlier ones.
  if (resolved) state_->resolved_path_ids.try_emplace(*resolved, id);
  if (ref.identifier != lease_id) state_->identifier_ids.insert_or_assign(lease_id, id);
  state_->identifier_ids.insert_or_assign(ref.identifier, id);
  LayerNode n;
  n.layer_id = id;
  n.lease = std::move(ref.lease);
  n.store = std::move(ref.store);
  state_->nodes.insert_or_assign(id, std::move(n));
  // Refreshes walk this list, so an id must be added to it exactly once, when its node is made.
  state_->order.push_back(id);
  return {id, true};
}

LayerAdmission LayerGraph::admit_layer(sdf::LayerRef ref, bool pass_mode, const HandleFactory& make_handle,
                                       size_t clip_identifier_count) {
  // Opened before the reference is moved from, and held to the end of the call so that it spans
  // both the interning and the making of the handle.
  std::optional<sdf::LayerStoreBatch> batch;
  if (ref.store) batch.emplace(ref.store);
  LayerAdmission result;
  const bool collect = !pass_mode && clip_identifier_count != 0;
  if (pass_mode) {
    // In pass mode a known layer is returned untouched. Going through intern_layer would lift its
    // demotion, which only a request outside pass mode may do.
    if (std::optional<uint32_t> id = find_layer_id(ref.identifier)) {
      result.layer_id = *id;
      return result;
    }
    auto [id, entered] = intern_layer(std::move(ref));
    result.layer_id = id;
    result.entered = entered;
    if (entered) {
      // The reference may have named a demoted layer by a new alias, in which case intern_layer
      // has just lifted the mark. Inserting the id covers that case as well as a brand-new layer.
      state_->demoted_layer_ids.insert(id);
      promote_muted_identifiers();
    }
  } else {
    // Asked before interning, because afterwards the identifier is known and the reference has
    // been moved from.
    if (collect && !find_layer_id(ref.identifier)) result.identifiers.push_back(ref.identifier);
    auto [id, entered] = intern_layer(std::move(ref));
    result.layer_id = id;
    result.entered = entered;
  }
  if (result.entered) {
    LayerNode& n = node(result.layer_id);
    // A promoted layer may already have a handle, which is kept. A handle is made only for a layer
    // without one, and only when a factory was given.
    if (!n.handle && make_handle) {
      LayerHandle handle = make_handle(result.layer_id, n.lease);
      // The node is looked up again after the factory has run, so the code does not rely on a
      // reference taken before a call that could change the node map.
      auto it = state_->nodes.find(result.layer_id);
      ROVU_CHECK(it != state_->nodes.end(), "the layer is in the graph");
      it->second.handle = std::move(handle);
      if (collect) {
        const std::string& lease_id = it->second.identifier();
        // The lease's identifier is often the requested one, so it is added only when it is not
        // listed yet. One admission therefore reports at most two names.
        if (std::find(result.identifiers.begin(), result.identifiers.end(), lease_id) ==
            result.identifiers.end())
          result.identifiers.push_back(lease_id);
      }
    }
  }
  return result;
}

// An alias is paired with the muted identifier it stands for, not with its own text, so that the
// caller can remove the right entry. One identifier can appear more than once when several of its
// texts name layers.
std::vector<std::pair<std::string, uint32_t>> LayerGraph::resolvable_muted_identifiers() const {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const std::string& text : state_->muted_identifiers)
    if (std::optional<uint32_t> id = find_layer_id(text)) out.emplace_back(text, *id);
  for (const auto& [alias, identifier] : state_->muted_aliases)
    if (std::optional<uint32_t> id = find_layer_id(alias)) out.emplace_back(identifier, *id);
  return out;
}

// ---- muting ------------------------------------------------------------------------------

void LayerGraph::promote_muted_identifiers() {
  if (state_->muted_identifiers.empty() && state_->muted_aliases.empty()) return;
  // The matches are gathered into a vector first, because the loop erases from the very sets they
  // come from. Once a mute is tied to a layer id, its text and all aliases of that text are
  // dropped.
  for (auto& [identifier, id] : resolvable_muted_identifiers()) {
    state_->muted_identifiers.erase(identifier);
    std::erase_if(state_->muted_aliases, [&](const auto& entry) { return entry.second == identifier; });
    state_->muted_layer_ids.insert(id);
  }
}

std::string LayerGraph::anchor_asset_path(std::string_view asset_path,
                                          std::optional<std::string_view> anchor) const {
  // Without an anchor the path comes back as written and no resolver is needed. With one, the
  // resolver must be set, as it is dereferenced below.
  if (!anchor) return std::string(asset_path);
  CompositionReadGuard read(*this);
  sdf::StorePackageListing listing(state_->layer_store);
  return ar::anchor_asset_path(*state_->resolver, anchor, asset_path, listing);
}

std::vector<std::string> LayerGraph::identifier_candidates(std::string_view text,
                                                           std::optional<std::string_view> anchor) const {
  // The text itself comes first. With an anchor it is the only candidate, since the callers have
  // already anchored it. Without one, the resolver's own form is added when it differs.
  std::vector<std::string> out{std::string(text)};
  if (anchor || !state_->resolver) return out;
  CompositionReadGuard read(*this);
  sdf::StorePackageListing listing(state_->layer_store);
  std::string own = ar::anchor_asset_path(*state_->resolver, std::nullopt, text, listing);
  if (own != text) out.push_back(std::move(own));
  return out;
}

std::string LayerGraph::canonical_identifier(std::string_view text) const {
  auto it = state_->muted_aliases.find(std::string(text));
  return it != state_->muted_aliases.end() ? it->second : std::string(text);
}

std::optional<std::string> LayerGraph::find_listed_identifier(std::string_view text) const {
  // For a layer muted by id the answer is the layer's own identifier, which can differ from the
  // text asked about. Otherwise the text is mapped through the aliases and looked for among the
  // mutes held as text.
  if (std::optional<uint32_t> id = find_layer_id(text); id && state_->muted_layer_ids.contains(*id))
    return identifier_text(*id);
  std::string canonical = canonical_identifier(text);
  if (state_->muted_identifiers.contains(canonical)) return canonical;
  return std::nullopt;
}

std::optional<std::string> LayerGraph::muted_identifier_for_sublayer(
    std::string_view asset_path, std::optional<std::string_view> anchor) const {
  const std::string anchored = anchor_asset_path(asset_path, anchor);
  for (const std::string& candidate : identifier_candidates(anchored, anchor))
    if (std::optional<std::string> found = find_listed_identifier(candidate)) return found;
  return std::nullopt;
}

void LayerGraph::mute(std::string_view asset_path, std::optional<std::string_view> anchor) {
  const std::string anchored = anchor_asset_path(asset_path, anchor);
  for (const std::string& candidate : identifier_candidates(anchored, anchor)) {
    // The first candidate that names a layer is muted by id, which then holds under every name of
    // that layer. When none does, the anchored text is kept until promote_muted_identifiers can
    // match it to a layer.
    if (std::optional<uint32_t> id = find_layer_id(candidate)) {
      state_->muted_layer_ids.insert(*id);
      return;
    }
  }
  state_->muted_identifiers.insert(anchored);
}

// ---- sublayer resolution -------------------------------------------------------------------

common::Result<SublayerResolution> LayerGraph::resolve_sublayer(uint32_t referencing,
                                                                std::string_view asset_path,
                                                                SublayerResolutionCache& cache) const {
  // The referencing layer is part of the key because the same relative path means different files
  // from different places: "./b" in /x is not "./b" in /y.
  auto key = std::make_pair(referencing, std::string(asset_path));
  auto it = cache.find(key);
  // The cache holds the anchored text and not the layer id, so a layer that enters or is demoted
  // later is still judged afresh by the look-up below.
  if (it == cache.end()) it = cache.emplace(std::move(key), anchor_at_layer(referencing, asset_path)).first;
  auto [id, found] = find_unmasked_layer_id(it->second, asset_path);
  if (found == UnmaskedLookup::NotFound)
    return common::fail(common::ErrorKind::not_found,
                        "sublayer @" + std::string(asset_path) + "@ names no layer of the graph");
  return SublayerResolution{id, found == UnmaskedLookup::BySecondText};
}

// ---- refreshes --------------------------------------------------------------------------------

namespace {

// The refresh with the set of layers whose edges changed.
struct RefreshOutcome {
  LayerGraphRefresh result;
  std::unordered_set<uint32_t> changed;
  // Some layer's sublayer edges or some stack's variables changed.
  bool structure_changed = false;
};

}  // namespace

// Reads the edges of the chosen layers, replaces the records of unresolved sublayers, stores the
// edges that differ, recomposes stacks and checks for cycles, in that order. Initial and Full
// cover every layer that is not demoted, while Incremental covers the edited ones and those whose
// sublayers may now resolve differently.
static RefreshOutcome run_refresh(LayerGraph& g, LayerGraphRefreshMode mode,
                                  const std::unordered_set<uint32_t>& extra_ids) {
  using Mode = LayerGraphRefreshMode;
  std::optional<std::unordered_set<uint32_t>> filter;
  std::unordered_set<uint32_t> expression_before;
  if (mode == Mode::Incremental) {
    // Besides the edited layers, those with unresolved sublayers and those that found a sublayer
    // only by its second text are read again, since a layer admitted meanwhile can change their
    // answer.
    filter = extra_ids;
    for (const auto& [id, texts] : g.state().unresolved_sublayers) filter->insert(id);
    filter->insert(g.state().alias_resolved_layer_ids.begin(), g.state().alias_resolved_layer_ids.end());
    // Taken before the flags are refreshed below. A layer whose edit removed its last expression
    // would otherwise look as if it never had one, and its stacks would not be recomposed.
    for (uint32_t id : extra_ids)
      if (auto it = g.state().nodes.find(id); it != g.state().nodes.end() && it->second.expression_sublayers)
        expression_before.insert(id);
    // An edge's scale holds the ratio of both layers' time-code rates: when
    // an edit changed a layer's rate, its parents read their sublayers again.
    std::unordered_set<uint32_t> rate_changed;
    {
      CompositionReadGuard read(g);
      for (uint32_t id : extra_ids) {
        auto it = g.state().nodes.find(id);
        if (it == g.state().nodes.end()) continue;
        auto layer = read.held_layer(id);
        // A layer that cannot be read counts as 24, the same default as a layer without a rate.
        const double rate = layer ? layer_time_codes_per_second(layer->data()) : 24;
        if (!(rate == it->second.time_codes_per_second)) rate_changed.insert(id);
        it->second.time_codes_per_second = rate;
      }
    }
    // If a layer goes from 24 to 30, the scale in every edge leading to it is out of date. The
    // parents are found by scanning all edges, as a node does not list them.
    if (!rate_changed.empty())
      for (const auto& [id, node] : g.state().nodes)
        for (const SublayerEdge& edge : node.sublayer_edges)
          if (rate_changed.contains(edge.layer_id)) filter->insert(id);
    g.refresh_expression_flags(&extra_ids);
  } else {
    g.refresh_expression_flags(nullptr);
  }

  // Taken out of the state for the walk and put back after it, so paths anchored in this refresh
  // serve the next one too.
  SublayerResolutionCache cache = std::exchange(g.state().sublayer_resolution_cache, {});
  const vt::Dictionary no_variables;
  SublayerDiagnostics collector;
  collector.expressions.reset();
  // New edges are collected first and stored later, so each can be compared with the old ones and
  // every read sees the graph as it was.
  std::vector<std::pair<uint32_t, std::vector<SublayerEdge>>> pending;
  for (uint32_t id : g.state().order) {
    if (g.state().demoted_layer_ids.contains(id)) continue;
    if (filter && !filter->contains(id)) continue;
    pending.emplace_back(id, g.read_sublayers(id, no_variables, cache, &collector));
  }
  g.state().sublayer_resolution_cache = std::move(cache);

  // Layers with sublayers that did not resolve, before and after: their
  // stacks file new diagnostics.
  std::unordered_set<uint32_t> unresolved_touched;
  // The old records have to be copied before they are erased below. A sublayer that resolves now
  // is found only here, and its stacks still need new diagnostics.
  for (const auto& [id, texts] : g.state().unresolved_sublayers) unresolved_touched.insert(id);
  unresolved_touched.insert(g.state().alias_resolved_layer_ids.begin(),
                            g.state().alias_resolved_layer_ids.end());
  for (const auto& u : collector.unresolved) unresolved_touched.insert(u.layer_id);
  unresolved_touched.insert(collector.normalized.begin(), collector.normalized.end());
  // An incremental refresh drops only the records of the layers it read again; the others keep
  // theirs. The new records are added after this step, or they would be erased with the old.
  if (filter) {
    for (uint32_t id : *filter) {
      g.state().unresolved_sublayers.erase(id);
      g.state().alias_resolved_layer_ids.erase(id);
    }
  } else {
    g.state().unresolved_sublayers.clear();
    g.state().alias_resolved_layer_ids.clear();
  }
  for (auto& [id, text] : collector.unresolved) g.state().unresolved_sublayers[id].push_back(std::move(text));
  g.state().alias_resolved_layer_ids.insert(collector.normalized.begin(), collector.normalized.end());

  RefreshOutcome out;
  std::unordered_set<uint32_t> edge_changed;
  // The incremental path has already updated the rates of the edited layers, so only the other two
  // modes read the rate of every node here.
  if (mode != Mode::Incremental) {
    CompositionReadGuard read(g);
    for (auto& [id, node] : g.state().nodes) {
      auto layer = read.held_layer(id);
      node.time_codes_per_second = layer ? layer_time_codes_per_second(layer->data()) : 24;
    }
  }
  for (auto& [id, edges] : pending) {
    auto it = g.state().nodes.find(id);
    ROVU_CHECK(it != g.state().nodes.end(), "edge source exists");
    g.state().recorded_layers.insert(id);
    // Initial stores edges without comparing, as there is nothing earlier to keep, and does not
    // report these layers as changed. The other modes leave equal edges alone, which keeps a
    // needless recomposition from starting.
    if (mode != Mode::Initial && same_edges(it->second.sublayer_edges, edges)) continue;
    it->second.sublayer_edges = std::move(edges);
    out.structure_changed = true;
    edge_changed.insert(id);
    if (mode != Mode::Initial) out.changed.insert(id);
  }
  // Edited layers count as changed even when their edges are the same, because other contents of
  // theirs may differ.
  if (mode != Mode::Initial) out.changed.insert(extra_ids.begin(), extra_ids.end());

  const std::unordered_set<uint32_t> seeds =
      mode == Mode::Incremental ? g.state().open_reference_stacks : std::unordered_set<uint32_t>{};
  // A stack composes the same again unless some layer's edges changed, or
  // a changed layer is a stack's root (its variables) or writes sublayers
  // as expressions (evaluated afresh); an edit of anything else in a
  // layer leaves every stack standing.
  std::unordered_set<uint32_t> recompose_set = out.changed;
  if (mode == Mode::Incremental) {
    // The roots are the root layers, the session layer and the root layer of each derived stack,
    // since these supply a stack's variables.
    std::unordered_set<uint32_t> roots(g.state().root_layer_ids.begin(), g.state().root_layer_ids.end());
    if (g.state().session_layer_id) roots.insert(*g.state().session_layer_id);
    for (const LayerStackTable::DerivedStack& d : g.state().stacks.list_derived_stacks())
      roots.insert(d.root_layer);
    // Say layer 5 was edited, is no root, has no expressions and keeps its edges. It leaves
    // recompose_set, so it causes no stack work, but it stays in out.changed and is still reported
    // to update_affected.
    for (uint32_t id : extra_ids) {
      auto it = g.state().nodes.find(id);
      if (edge_changed.contains(id) || roots.contains(id) || expression_before.contains(id) ||
          unresolved_touched.contains(id) || (it != g.state().nodes.end() && it->second.expression_sublayers))
        continue;
      recompose_set.erase(id);
    }
  }
  out.result.stack_changes =
      g.recompose_layer_stacks(mode == Mode::Initial ? nullptr : &recompose_set, seeds);
  if (!out.result.stack_changes.empty()) out.structure_changed = true;
  // Cycles follow the edges and the root stack's variables; without a
  // change to either an incremental refresh finds the same ones.
  if (mode != Mode::Incremental || out.structure_changed) g.check_root_sublayer_cycles();
  // Filled only for a full refresh. An incremental caller takes the set from the outcome itself,
  // as update_affected does.
  if (mode == Mode::Full) out.result.changed_layers = out.changed;
  return out;
}

LayerGraphRefresh LayerGraph::refresh(LayerGraphRefreshMode mode,
                                      const std::unordered_set<uint32_t>& extra_ids) {
  return run_refresh(*this, mode, extra_ids).result;
}

std::pair<std::vector<LayerStackChange>, std::unordered_set<uint32_t>> LayerGraph::update_affected(
    const std::unordered_set<uint32_t>& layer_ids) {
  // When edges or stacks changed, relocations are refreshed without a limit, because they can then
  // move in layers nobody edited. Otherwise only the given layers are looked at. Layers that this
  // step reports are added to the affected set.
  RefreshOutcome outcome = run_refresh(*this, LayerGraphRefreshMode::Incremental, layer_ids);
  std::unordered_set<uint32_t> affected = std::move(outcome.changed);
  for (uint32_t id : refresh_relocations(outcome.structure_changed ? nullptr : &layer_ids))
    affected.insert(id);
  return {std::move(outcome.result.stack_changes), std::move(affected)};
}

void LayerGraph::extend_reachable(std::unordered_set<uint32_t>& reached, std::vector<uint32_t> stack) const {
  // A depth-first walk along the edges. A layer is pushed only when first reached, so cycles end.
  // The starting ids are not added unless an edge leads to them, and ids already in the set are
  // not walked again. A muted layer is left out, along with whatever can be reached only through
  // it.
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    auto it = state_->nodes.find(id);
    if (it == state_->nodes.end()) continue;
    for (const SublayerEdge& edge : it->second.sublayer_edges) {
      if (state_->muted_layer_ids.contains(edge.layer_id)) continue;
      if (reached.insert(edge.layer_id).second) stack.push_back(edge.layer_id);
    }
  }
}

// ---- asset paths of layer arcs ----------------------------------------------------------------

namespace {

// Notes whether the anchoring looked into a package, whose listing may
// change as layers load.
class NotedListing final : public ar::PackageListing {
 public:
  // Keeps a pointer to the inner listing, which must outlive this object.
  explicit NotedListing(ar::PackageListing& inner) : inner_(&inner) {}
  ar::EntryList entries(std::string_view package_path) override {
    // Set even when the package turns out to be empty, because an empty answer can change as well.
    read_ = true;
    return inner_->entries(package_path);
  }
  bool read() const { return read_; }

 private:
  ar::PackageListing* inner_;
  bool read_ = false;
};

}  // namespace

std::string LayerGraph::anchor_at_layer(uint32_t layer_id, std::string_view asset_path) const {
  // The id is checked even when there is no resolver and the path is returned as it is.
  const LayerNode& n = node(layer_id);
  if (!state_->resolver) return std::string(asset_path);
  // Every reference to one asset is anchored alike: the answer is kept.
  const std::optional<std::string_view> anchor = n.anchor();
  // Answers are kept per layer, and only for layers with a location. Though the method is const,
  // it writes to this cache.
  auto kept = anchor ? state_->anchored_paths.find(layer_id) : state_->anchored_paths.end();
  if (kept != state_->anchored_paths.end())
    if (auto it = kept->second.find(asset_path); it != kept->second.end()) return it->second;
  CompositionReadGuard read(*this);
  sdf::StorePackageListing store_listing(state_->layer_store);
  NotedListing listing(store_listing);
  std::string anchored = ar::anchor_asset_path(*state_->resolver, anchor, asset_path, listing);
  // An answer that came from a package listing or from a search may differ next time, so it is
  // worked out again on each call instead of being kept.
  if (anchor && !listing.read() && !state_->resolver->is_search_dependent(asset_path))
    state_->anchored_paths[layer_id].emplace(std::string(asset_path), anchored);
  return anchored;
}

// On success asset_path is replaced by the evaluated and anchored text. When the expression fails
// it keeps the expression, and ok is false.
LayerGraph::ArcAsset LayerGraph::resolve_arc_asset_path(std::string& asset_path, uint32_t layer_id,
                                                        const vt::Dictionary& variables,
                                                        ExpressionContext context, const Path& site,
                                                        CompositionErrorSet* errors,
                                                        std::set<std::string>* used) const {
  ArcAsset out;
  if (sdf::is_variable_expression(asset_path)) {
    AssetExpressionResult r = evaluate_asset_expression(asset_path, variables, context,
                                                        identifier_text(layer_id), site, errors, used);
    auto* text = std::get_if<std::string>(&r);
    if (text == nullptr) {
      out.ok = false;
      // The expression's own text is still looked up, so the caller learns of a layer that happens
      // to be registered under it.
      if (!asset_path.empty()) out.layer_id = find_layer_id(asset_path);
      return out;
    }
    asset_path = std::move(*text);
  }
  asset_path = anchor_at_layer(layer_id, asset_path);
  // An expression may evaluate to an empty path. That is not a failure: ok is left as it was and
  // no layer is named.
  if (!asset_path.empty()) {
    out.layer_id = find_layer_id(asset_path);
    if (out.layer_id) {
      // Both layers are read within this guard's life: no owning handles.
      CompositionReadGuard read(*this);
      const sdf::Layer* authoring = read.held_layer(layer_id);
      const sdf::Layer* targeted = read.held_layer(*out.layer_id);
      // The scale is the authoring layer's rate over the target's: 48 over 24 gives 2. If either
      // layer cannot be read, the default scale stays.
      if (authoring && targeted)
        out.time_scale =
            layer_time_codes_per_second(authoring->data()) / layer_time_codes_per_second(targeted->data());
    }
  }
  return out;
}

LayerGraph::ReferencedLayer LayerGraph::find_referenced_layer(uint32_t layer, std::string_view asset_path,
                                                              ReferenceMemo& memo) const {
  // The memo keeps the identifier and looks up its id each time, so a layer that has left the
  // graph gives no id instead of a stale one.
  if (auto m = memo.find(layer); m != memo.end())
    if (auto it = m->second.find(std::string(asset_path)); it != m->second.end())
      return {find_layer_id(it->second), it->second};
  std::string identifier = anchor_at_layer(layer, asset_path);
  std::optional<uint32_t> id = find_layer_id(identifier);
  // A miss is not remembered, so the path is anchored again next time and can find a layer
  // admitted in between.
  if (!id) return {std::nullopt, std::move(identifier)};
  // Anonymous paths do not depend on a search, so they are remembered without asking the resolver.
  const bool anonymous = asset_path.starts_with("anon:");
  if (anonymous || !state_->resolver || !state_->resolver->is_search_dependent(asset_path))
    memo[layer].insert_or_assign(std::string(asset_path), identifier);
  return {id, std::move(identifier)};
}

LayerGraph::ReferencedLayer LayerGraph::find_referenced_layer(uint32_t layer, std::string_view asset_path) {
  // Uses the graph's own memo, which lasts between calls. The const overload works on a memo
  // supplied by the caller.
  return find_referenced_layer(layer, asset_path, state_->reference_memo);
}

std::string LayerGraph::canonical_asset_identifier(std::string_view asset_path, uint32_t layer_id) const {
  // The anchored path wins when it names a layer. Next comes the path normalized without an
  // anchor, which returns that layer's own identifier and not the text searched for. If neither is
  // known, the anchored path is returned, so the result can name a layer not yet in the graph.
  std::string anchored = anchor_at_layer(layer_id, asset_path);
  if (find_layer_id(anchored)) return anchored;
  std::string text(asset_path);
  if (!ar::is_anonymous_identifier(text) && state_->resolver)
    text = state_->resolver->normalize_identifier(text);
  if (std::optional<uint32_t> id = find_layer_id(text)) return layer_identifier(*id);
  return anchored;
}

}  // namespace rovuvirod::usd::pcp
