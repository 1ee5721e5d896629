// The index cache's tables, pcp's own: the entries and the prototypes, the
// instancing keys, the dependency tables each with its per-prim mirror, the
// change records with the layer-stack use counts, the request queue, the
// value-clip state and the answers kept per pass. IndexCache's operations
// keep them consistent with each other; code outside pcp reaches them only
// through those operations.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pcp/prim_indexer.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/pcp/index_cache.h"
#include "rovuvirod/usd/pcp/load_rules.h"

namespace rovuvirod::usd::pcp {

// What stays of a dropped prim index until the reconcile pass has checked
// its path again: the layer stacks it used stay counted as in use.
struct ChangeRecord {
  std::optional<std::string> message;  // the error the last check met
  uint64_t epoch = 0;                  // recheck_epoch when the message was set
  std::vector<uint32_t> layer_stacks;  // distinct, never 0
  bool reexamined = false;
};

// The prims the index store has filed, each holding a slot from its filing
// until it is forgotten. The tables that every filing writes (filed or not,
// in the root stack or not, the pairs recorded) are kept by slot, so that
// filing a prim takes one path look-up in all.
class FiledPrims {
 public:
  static constexpr uint32_t kNoSlot = PathSlotIndex::kNone;

  FiledPrims() = default;
  FiledPrims(const FiledPrims&) = delete;  // the slot tables point here
  FiledPrims& operator=(const FiledPrims&) = delete;

  uint32_t find(const Path& prim) const {
    return index_.find(prim, [this](uint32_t slot) -> const Path& { return paths_[slot]; });
  }
  // The prim's slot, a new one when it has none.
  uint32_t acquire(const Path& prim) {
    if (const uint32_t found = find(prim); found != kNoSlot) return found;
    uint32_t slot;
    if (free_.empty()) {
      slot = used_;
      ROVU_CHECK(slot != kNoSlot, "filed prims exhausted");
      paths_.make_room(slot);
      ++used_;
    } else {
      slot = free_.back();
      free_.pop_back();
    }
    paths_[slot] = prim;
    index_.insert(prim, slot);
    return slot;
  }
  // The slot goes back for reuse; the tables must no longer hold it.
  void release(const Path& prim) {
    const uint32_t slot = find(prim);
    if (slot == kNoSlot) return;
    index_.erase(prim, slot);
    paths_[slot] = Path();
    free_.push_back(slot);
  }
  size_t size() const { return index_.size(); }
  // The prim filed at a slot handed out; empty while the slot is free.
  const Path& path(uint32_t slot) const { return paths_[slot]; }

 private:
  PathSlotIndex index_;
  SlotChunks<Path> paths_;  // by slot; empty while free
  uint32_t used_ = 0;       // slots handed out so far, free ones included
  std::vector<uint32_t> free_;
};

// A set of filed prims, by slot.
class FiledPrimSet {
 public:
  explicit FiledPrimSet(const FiledPrims& filed) : filed_(&filed) {}
  bool contains(const Path& prim) const { return contains(filed_->find(prim)); }
  bool contains(uint32_t slot) const { return slot < bits_.size() && bits_[slot] != 0; }
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  bool insert(uint32_t slot) {
    if (slot >= bits_.size()) bits_.resize(slot + 1, 0);
    if (bits_[slot] != 0) return false;
    bits_[slot] = 1;
    ++count_;
    return true;
  }
  bool erase(uint32_t slot) {
    if (!contains(slot)) return false;
    bits_[slot] = 0;
    --count_;
    return true;
  }

 private:
  const FiledPrims* filed_;
  std::vector<uint8_t> bits_;
  size_t count_ = 0;
};

// A prim's derived layer stacks, sorted, each once. A prim that uses one
// mostly uses only it, which is held inline; more take a block.
class StackIds {
 public:
  StackIds() = default;
  explicit StackIds(std::span<const uint32_t> ids) : count_(static_cast<uint32_t>(ids.size())) {
    if (count_ == 1) {
      one_ = ids[0];
    } else if (count_ > 1) {
      more_ = std::make_unique<uint32_t[]>(count_);
      std::copy(ids.begin(), ids.end(), more_.get());
    }
  }
  const uint32_t* begin() const { return count_ == 1 ? &one_ : more_.get(); }
  const uint32_t* end() const { return begin() + count_; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  uint32_t one_ = 0;
  uint32_t count_ = 0;
  std::unique_ptr<uint32_t[]> more_;
};

// A value per filed prim, by slot, in chunks: growing moves no value and
// leaves less than a chunk unused. An empty value is no value (none is ever
// stored), so that a slot costs the value's own size and no engaged flag.
template <class V>
class FiledPrimMap {
 public:
  explicit FiledPrimMap(const FiledPrims& filed) : filed_(&filed) {}
  bool contains(const Path& prim) const { return find(filed_->find(prim)) != nullptr; }
  const V& at(const Path& prim) const {
    const V* v = find(filed_->find(prim));
    ROVU_CHECK(v != nullptr, "no entry found for key");
    return *v;
  }
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  const V* find(uint32_t slot) const {
    return slot < values_.capacity() && !values_[slot].empty() ? &values_[slot] : nullptr;
  }
  // Stores the value, dropping any the slot held.
  void assign(uint32_t slot, V value) {
    ROVU_CHECK(!value.empty(), "an empty value stands for none");
    while (slot >= values_.capacity()) values_.make_room(values_.capacity());
    if (values_[slot].empty()) ++count_;
    values_[slot] = std::move(value);
  }
  std::optional<V> take(uint32_t slot) {
    if (find(slot) == nullptr) return std::nullopt;
    --count_;
    return std::exchange(values_[slot], V{});
  }
  // Calls f(prim, value) for each prim holding a value, by slot.
  template <class F>
  void for_each(F&& f) const {
    for (uint32_t slot = 0; slot < values_.capacity(); ++slot)
      if (!values_[slot].empty()) f(filed_->path(slot), values_[slot]);
  }

 private:
  const FiledPrims* filed_;
  SlotChunks<V> values_;
  size_t count_ = 0;
};

// The activity answers kept per prim. A composed read asks for one prim
// several times in a row (populated, status, instance), so the answer met
// last is tried first. Answers sit side by side in the order they were
// first kept, found through a slot index of hash tags: a look-up of a
// prim not kept yet reads one small cell, and keeping an answer appends
// (to chunks, so that growing copies nothing).
// An answer found or made is valid until the next answer is made or the
// table is cleared. Like the cache, not for concurrent readers.
class ActivityTable {
 public:
  using Answer = IndexCache::ActivityAnswer;
  static_assert(sizeof(Answer) == 8, "an answer takes no engaged flags");

  const Answer* find(const Path& prim) const {
    if (prim.is_empty()) return empty_path_ ? &*empty_path_ : nullptr;
    const uint32_t i = position(prim);
    if (i == kNone) return nullptr;
    last_ = i;
    return &answers_[i];
  }
  Answer& operator[](const Path& prim) {
    if (prim.is_empty()) return empty_path_ ? *empty_path_ : empty_path_.emplace();
    uint32_t i = position(prim);
    if (i == kNone) {
      i = count_;
      ROVU_CHECK(i != kNone, "activity table full");
      paths_.make_room(i);
      answers_.make_room(i);
      paths_[i] = prim;
      ++count_;
      index_.insert(prim, i);
    }
    last_ = i;
    return answers_[i];
  }
  const Answer& at(const Path& prim) const {
    const Answer* a = find(prim);
    ROVU_CHECK(a != nullptr, "no entry found for key");
    return *a;
  }
  bool contains(const Path& prim) const { return find(prim) != nullptr; }
  size_t size() const { return count_ + (empty_path_ ? 1 : 0); }
  bool empty() const { return size() == 0; }
  void clear() {
    index_.clear();
    paths_ = {};
    answers_ = {};
    count_ = 0;
    last_ = kNone;
    empty_path_.reset();
  }

 private:
  static constexpr uint32_t kNone = PathSlotIndex::kNone;

  uint32_t position(const Path& prim) const {
    // Callers often hold their own copy of the path met last: equal texts
    // compare without a probe, other paths mostly by their hashes alone.
    if (last_ != kNone && paths_[last_] == prim) return last_;
    return index_.find(prim, [this](uint32_t i) -> const Path& { return paths_[i]; });
  }

  PathSlotIndex index_;
  SlotChunks<Path> paths_;  // by place, beside their answers
  SlotChunks<Answer> answers_;
  uint32_t count_ = 0;
  mutable uint32_t last_ = kNone;
  std::optional<Answer> empty_path_;
};

// The index cache's value-clip state: besides the manifests and pending
// clip-layer loads, each prim's registered clip sets with the identifiers
// their assets were registered under, and the index from an identifier to
// the registrations that name it.
struct ClipCache : ClipState {
  struct StoredClipSet {
    ClipSet set;
    std::vector<std::string> identifiers;
  };
  using Registration = std::pair<std::string, Path>;  // (clip-set name, prim)
  std::unordered_map<Path, std::map<std::string, StoredClipSet>> prim_clip_sets;
  std::unordered_map<std::string, std::set<Registration>> identifier_index;
  PathSet pending_prims;  // clip sets to recompose in the next reconcile pass
  bool changed = false;   // a registration was removed

  // The identifiers of the set's clip and manifest assets, each anchored at
  // the layer that authored it.
  static std::vector<std::string> identifiers_of(const LayerGraph& graph, const ClipSet& set);
  // Registers the set's identifiers under (name, prim); an equal
  // registration stays.
  void register_clip_dependencies(const LayerGraph& graph, const Path& prim, const ClipSet& set);
  // The prims using the identifier; their manifest data is dropped.
  std::vector<Path> take_layer_users(const std::string& identifier);
  void forget_prim(const Path& prim);
  std::optional<std::map<std::string, StoredClipSet>> take_prim_clip_sets(const Path& prim);
  void release_clip_set(const Path& prim, const StoredClipSet& stored);
  void remove_clip_data(const Registration& key);
};

// What makes two instances' compositions equal: the sites their own arcs
// bring in with the offsets that reach them, their variant selections and
// the load rules of their subtree re-rooted at "/".
struct InstanceKeyNode {
  std::string site;
  double offset = 0;
  double scale = 1;
  uint32_t layer_stack = 0;
  ArcKind arc = ArcKind::Root;
};
struct InstanceKey {
  std::vector<InstanceKeyNode> nodes;
  std::vector<std::pair<std::string, std::string>> variant_selections;  // sorted, one per set
  std::map<Path, uint8_t> load_rules;                                   // minimised
  std::vector<Path> mask;  // the population mask of the subtree, re-rooted at "/"
  // Offsets compare as bit patterns, so 0.0 and -0.0 differ.
  friend bool operator==(const InstanceKey& a, const InstanceKey& b);
};
struct InstanceKeyHash {
  size_t operator()(const InstanceKey& key) const noexcept;
};

struct PrototypeRecord {
  LoadRules load_rules;
  std::vector<Path> instances;  // in registration order
  uint64_t number = 0;          // the n of "/__Prototype_<n>"
  InstanceKey key;              // the key that made it
};

// A retired prototype to compose again, with the instances it served.
struct PrototypeRequest {
  std::optional<uint64_t> served_epoch;  // none: never served
  std::vector<Path> instances;
  Path path;
};

// A queued composition request: the paths below `root` whose existence,
// instancing and prototype must be checked again. Requests never leave the
// queue; each pass re-queues them merged by root.
struct CompositionRequest {
  static constexpr uint64_t kToProcess = 0;
  static constexpr uint64_t kFailed = 1;  // at `epoch`; skipped while recheck_epoch equals it
  static constexpr uint64_t kTaken = 2;   // only during a pass
  uint64_t state = kToProcess;
  uint64_t epoch = 0;
  std::vector<Path> paths;
  Path root;
};

struct IndexCacheState {
  explicit IndexCacheState(const LoadRules& rules) : load_rules(&rules) {}

  const LoadRules* load_rules;  // the stage's
  PrimIndex empty_index;
  PrimTable prim_table;
  // Set once any entry is given errors, never cleared: until then listing
  // the entries' errors finds none.
  bool entry_errors_stored = false;
  uint64_t prim_revision = 0;
  std::vector<LayerRequest> request_log;
  IndexerTable indexer_table;
  // While a composition step runs (IndexCache::open_step), its layers stay
  // as they are: the last prim met that waits for layers, when its indexer
  // read only its own specs, with the step, the parent, the revisions and
  // the load rule it was built in. A prim after it in the step that reads
  // alike waits for the same layers.
  struct WaitingPrim {
    uint64_t step = 0;
    std::optional<Path> parent;
    uint64_t revision = 0;
    uint64_t parent_revision = 0;
    bool load_flag = false;
    OwnArcSpecs specs;
    std::vector<LayerRequest> requests;
  };
  std::optional<WaitingPrim> waiting_prim;
  std::unordered_map<Path, std::optional<PrototypeRecord>> prototype_roots;
  // Instancing (instancing.h): each live key's prototype root, and the
  // prototype serving each instance.
  std::unordered_map<InstanceKey, Path, InstanceKeyHash> instance_keys;
  std::unordered_map<Path, Path> instance_table;
  // What instancing::map_to_prototype and prototype_for_instance answered
  // for paths in and at served instances, kept until an index is dropped or
  // a prototype retired: every attribute read of an instance proxy asks again.
  struct PrototypeAnswers {
    std::unordered_map<Path, Path> mapped, served;
  } prototype_answers;
  // Retired prototypes keep their names for an equal key that comes back.
  std::unordered_map<InstanceKey, std::pair<Path, uint64_t>, InstanceKeyHash> retired_prototypes;
  std::vector<PrototypeRequest> prototype_requests;
  std::unordered_map<Path, size_t> prototype_request_index;
  uint64_t prototype_counter = 0;
  uint64_t computed_count = 0;
  uint64_t pending_request_total = 0;
  uint64_t copied_index_count = 0;
  uint64_t copied_node_total = 0;

  // ---- dependency tables, each with its per-prim mirror ----------------------------------------
  std::unordered_map<uint32_t, PathTable<std::vector<Path>>> sites_by_stack;
  // The three tables every filing writes, by the prim's slot.
  FiledPrims filed_prims;
  FiledPrimMap<std::vector<DependencyPair>> sites_by_prim{filed_prims};
  FiledPrimSet indexed_prims{filed_prims};
  FiledPrimSet root_stack_prims{filed_prims};
  std::unordered_map<std::string, PathSet> prims_by_identifier;
  std::unordered_map<Path, std::set<std::string>> identifiers_by_prim;
  std::unordered_map<uint32_t, PathSet> prims_by_layer;
  std::unordered_map<Path, std::set<uint32_t>> layers_by_prim;
  // The stacks each prim reaches; the prims a stack serves are found from
  // it when an edit asks, so that filing adds no node to a set per stack.
  FiledPrimMap<StackIds> stacks_by_prim{filed_prims};
  std::unordered_map<uint32_t, std::unordered_map<Path, std::set<std::string>>> variable_uses_by_stack;

  // ---- change records -------------------------------------------------------------------------
  std::vector<std::string> identifier_queue;  // layer identifiers to resolve again
  // Filled entries and change records using each derived layer stack.
  std::unordered_map<uint32_t, uint64_t> layer_stack_uses;
  PathTable<ChangeRecord> change_records;
  uint64_t recheck_epoch = 0;
  bool layer_stack_released = false;
  // Stacks that fell out of use since compaction last freed; with the
  // force flag, what makes compaction free unused stacks.
  uint64_t stale_stack_count = 0;
  bool force_compaction = false;

  // ---- requests and reconciliation -------------------------------------------------------------
  std::vector<CompositionRequest> request_queue;
  std::unordered_map<Path, size_t> request_index;
  uint64_t reconcile_progress = 0;

  // ---- activity and instances ----------------------------------------------------------------
  // Selections tried, in order, for variant sets that select nothing.
  VariantFallbacks variant_fallbacks;
  // The stage's population mask, in path order; each prototype keeps the
  // mask its instances saw, re-rooted at "/" (its key's mask).
  std::vector<Path> population_mask{Path::absolute_root()};

  // ---- per-pass answers ----------------------------------------------------------------------
  ClipCache clips;
  uint64_t edit_epoch = 0;
  uint64_t type_opinion_epoch = 0;  // advanced by batches that change type opinions
  CompositionErrorSet pass_errors;
  CompositionErrorSet layer_errors;  // met while layers were opened, tied to no prim
  ActivityTable activity_table;
  uint64_t instance_table_generation = 0;
  Path last_prim_part;  // the prim path a property read made last
  Path last_parent;     // the parent parent_of made last
  // The parent remember_parent was given last: a listing's parent, kept
  // apart so that its children's parent does not evict their siblings'.
  Path listed_parent;
};

}  // namespace rovuvirod::usd::pcp
