// The layer store: the process-local registry of loaded layers, and the
// loading of layers into it. Every stage opens its layers here, so one asset
// read once is shared by everything that names it while any of them holds it.
//
// The store owns each loaded Layer in a numbered slot and hands out leases:
// a slot stays filled while a lease on it lives. Dropping the last lease
// only queues the slot; queued slots are vacated at flush points (the start
// of a registration, the end of a read or a batch), never while the slot
// table is borrowed, because dropping a layer can drop further leases,
// listener handles and layers. A stale slot id (its generation moved on)
// has no effect. Everything here runs on the one thread that owns the stage.
//
// Ownership: a LayerRef holds its lease and the store; leases, listener
// handles and the holder only hold the store weakly, so the store and its
// layers go with the last LayerRef.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/ar/anchoring.h"
#include "rovuvirod/usd/ar/cache_scope.h"
#include "rovuvirod/usd/ar/resolver.h"
#include "rovuvirod/usd/sdf/commit.h"
#include "rovuvirod/usd/sdf/errors.h"
#include "rovuvirod/usd/sdf/file_format.h"
#include "rovuvirod/usd/sdf/overlay_data.h"

namespace rovuvirod::usd::sdf {

class LayerStore;
class AnchoringContext;

// The changes of one commit, as the stage's listeners take them.
struct ChangeList {
  std::vector<Path> spec_paths;
  std::vector<std::pair<Path, std::string>> fields;
};
struct ChangeEntry {
  Path path;
  SpecChangeSummary summary;
};
struct ChangeRecord {
  std::string text;
  std::vector<ChangeEntry> entries;  // merged per path
  std::shared_ptr<ChangeList> changes;
  uint8_t flags[2] = {0, 0};
  // The second flag at 1: the layer stacks using the layer must be rebuilt.
  bool rebuilds_layer_stacks() const { return flags[1] == 1; }
};
using LayerListener = std::function<void(const std::shared_ptr<const ChangeRecord>&)>;

// A loaded layer. Its specs sit in an edit overlay over the data its format read.
class Layer {
 public:
  Layer(std::string identifier, std::optional<std::string> resolved_path, std::unique_ptr<LayerData> data,
        std::shared_ptr<ar::Resolver> resolver, std::optional<int64_t> modification_time);

  const std::string& identifier() const { return identifier_; }
  // Absent when the location equals the identifier.
  const std::optional<std::string>& resolved_path() const { return resolved_path_; }
  OverlayData& data() { return data_; }
  const OverlayData& data() const { return data_; }
  const std::shared_ptr<ar::Resolver>& resolver() const { return resolver_; }
  std::optional<int64_t> modification_time() const { return modification_time_; }
  std::vector<std::pair<uint64_t, std::shared_ptr<LayerListener>>>& listeners() { return listeners_; }

  // Edit state. The saved-state stamp names the state the layer was read
  // in from its asset; 0 for a layer that has none (one made in memory).
  // The layer holds unsaved changes once an edit was committed to it
  // (changed) and while its overlay holds edits not yet committed.
  uint64_t saved_stamp() const { return saved_stamp_; }
  void set_saved_stamp(uint64_t stamp) { saved_stamp_ = stamp; }
  bool changed() const { return changed_; }
  uint64_t pending_changes() const { return data_.entry_count(); }
  bool has_unsaved_changes() const { return changed_ || pending_changes() != 0; }
  // Writes the overlay's edits into the layer's data; when there were any,
  // the layer has changed.
  void commit_edits();

  // Spec creation (sdf/spec.h): makes sure a prim (or variant set, or
  // variant) spec exists at the path, creating each missing ancestor as an
  // "over" and linking it into its parent's child list; the whole path is
  // checked before anything is written.
  static common::Expected<void, SpecError> create_prim_spec(LayerData& data, const Path& path);
  // The same for an attribute or relationship, then its type name,
  // variability and custom flag. A spec already at the path is refused.
  static common::Expected<void, SpecError> create_property_spec(LayerData& data, const Path& path,
                                                                SpecType type,
                                                                std::optional<tf::Token> type_name,
                                                                vt::Variability variability, bool custom);

 private:
  std::string identifier_;
  std::optional<std::string> resolved_path_;
  OverlayData data_;
  std::shared_ptr<ar::Resolver> resolver_;
  std::optional<int64_t> modification_time_;
  std::vector<std::pair<uint64_t, std::shared_ptr<LayerListener>>> listeners_;
  uint64_t saved_stamp_ = 0;
  bool changed_ = false;
};

// What keeps a slot filled; one per registration. Its location is the anchor
// of the layer's own asset paths (absent for "anon:" layers).
class LayerLease {
 public:
  LayerLease(std::string identifier, std::optional<LayerLocation> location, std::weak_ptr<LayerStore> store,
             uint32_t slot, uint32_t generation);
  ~LayerLease();  // queues the slot for release when the store still exists
  LayerLease(const LayerLease&) = delete;
  LayerLease& operator=(const LayerLease&) = delete;

  const std::string& identifier() const { return identifier_; }
  const std::optional<LayerLocation>& location() const { return location_; }
  uint32_t slot() const { return slot_; }
  uint32_t generation() const { return generation_; }

 private:
  std::string identifier_;
  std::optional<LayerLocation> location_;
  std::weak_ptr<LayerStore> store_;
  uint32_t slot_, generation_;
};

// What opening a layer returns: keeps the slot and the store alive.
struct LayerRef {
  std::string identifier;  // as the caller asked for it
  std::shared_ptr<LayerLease> lease;
  std::shared_ptr<LayerStore> store;

  // The loaded layer (a vacant or refilled slot ends the process).
  std::shared_ptr<Layer> layer() const;
};

// The token of one listener registration; dropping it unregisters.
class LayerListenerHandle {
 public:
  LayerListenerHandle(std::weak_ptr<LayerStore> store, uint32_t slot, uint32_t generation, uint64_t id)
      : store_(std::move(store)), slot_(slot), generation_(generation), id_(id) {}
  ~LayerListenerHandle();
  LayerListenerHandle(LayerListenerHandle&& other) noexcept;
  LayerListenerHandle& operator=(LayerListenerHandle&&) = delete;
  LayerListenerHandle(const LayerListenerHandle&) = delete;
  uint64_t id() const { return id_; }

 private:
  std::weak_ptr<LayerStore> store_;
  uint32_t slot_, generation_;
  uint64_t id_;
};

// The stage's record whose cell holds the store weakly.
class LayerStoreHolder {
 public:
  std::weak_ptr<LayerStore> cell;
};

// What a loading call carries: the resolver, the store's holder and the
// file formats that read layers.
struct LoadingContext {
  std::shared_ptr<ar::ResolverHandle> resolver;
  std::shared_ptr<LayerStoreHolder> holder;
  const FileFormats* formats = nullptr;
};

struct LayerLookup {
  struct Found {
    std::shared_ptr<LayerLease> lease;
    std::shared_ptr<LayerStore> store;
  };
  struct NotLoaded {
    std::string identifier;
    LayerLocation location;
  };
  struct Unresolvable {};
  std::variant<Found, NotLoaded, Unresolvable> v;
};

// The error sink and predicate of a sublayer walk (the stage's).
enum class WalkAnswer : uint8_t { RecordAndWalk = 0, WalkOnly = 1, RecordOnly = 2 };
using SublayerPredicate = std::function<WalkAnswer(std::string_view identifier)>;
// Takes an error and lets the walk go on (none), or ends it with an error.
using SublayerErrorSink = std::function<std::optional<LayerError>(SublayerError)>;

struct SlotId {
  uint32_t index = 0, generation = 0;
};

class LayerStore : public std::enable_shared_from_this<LayerStore> {
 public:
  LayerStore();
  LayerStore(const LayerStore&) = delete;
  LayerStore& operator=(const LayerStore&) = delete;

  // The holder's store, or a new empty one that the holder then names.
  static std::shared_ptr<LayerStore> get_or_create(LayerStoreHolder& holder);

  // Finds a loaded layer, or resolves, reads and registers it. None: an
  // "anon:" identifier that is not loaded, or one the resolver cannot resolve.
  static common::Expected<std::optional<LayerRef>, LayerError> find_or_open(const LoadingContext& ctx,
                                                                            std::string_view identifier);
  // The lookup half of find_or_open.
  static common::Expected<LayerLookup, LayerError> lookup_identifier(const LoadingContext& ctx,
                                                                     std::string_view identifier);

  // Walks the sublayers of `root` (pre-order into `out`): expressions are
  // evaluated, paths anchored at the layer that names them and opened here;
  // each entry's failure goes to the sink. Cycles and repeats are cut.
  static common::Expected<void, LayerError> open_sublayer_tree(
      const LoadingContext& ctx, const LayerRef& root, const vt::Dictionary& variables,
      bool open_when_descending, const SublayerErrorSink& sink, const SublayerPredicate& predicate,
      std::unordered_set<std::string>& visited, std::vector<LayerRef>& out);

  // Applies the queued releases (nothing while a batch is open or the slot
  // table is borrowed).
  void flush_deferred();
  // A package's entry names for one opening: the context's memo, the
  // store's record, or the package itself.
  static ar::EntryList package_listing(AnchoringContext& context, std::string_view package_path);
  // The registered listener's token; the lease's slot must be filled.
  LayerListenerHandle add_listener(const LayerLease& lease, std::shared_ptr<LayerListener> callback);

  // Lookups (under a shared borrow).
  std::optional<uint32_t> find_live_slot(std::string_view identifier,
                                         std::optional<std::string_view> key) const;
  bool slot_is_held(std::optional<uint32_t> slot) const;
  // While a layer read from inside the package is held: the listing the
  // store recorded for it (which may be null); none otherwise.
  std::optional<ar::EntryList> find_package(std::string_view package_path) const;
  // The package paths the slot is listed under.
  std::vector<std::string> package_aliases(uint32_t slot) const;
  size_t slot_count() const { return slots_.size(); }
  size_t release_queue_size() const { return release_queue_.size(); }
  size_t live_layers() const;

  // The slot table's borrow state: shared reads or one exclusive writer.
  bool borrowed() const { return readers_ > 0 || writing_; }
  bool exclusively_borrowed() const { return writing_; }
  // Open batches (LayerStoreBatch): non-zero while an edit of the store's layers is open.
  uint64_t edit_batches() const { return busy_; }

 private:
  friend class LayerLease;
  friend class LayerListenerHandle;
  friend class AnchoringContext;
  friend class LayerStoreRead;
  friend class LayerStoreBatch;
  friend struct LayerRef;

  struct Slot {
    uint32_t generation = 0;
    bool live = false;
    std::vector<std::pair<uint64_t, std::shared_ptr<LayerListener>>> listeners;
    std::vector<std::string> package_aliases;
    std::shared_ptr<Layer> layer;
    std::weak_ptr<LayerLease> lease;
  };
  struct PackageEntry {
    std::vector<uint32_t> slots;  // once per registration
    ar::EntryList listing;
  };
  // Text keys hashed with SipHash-1-3 under keys of the map's own.
  struct KeyedHash {
    using is_transparent = void;
    uint64_t k0 = 0, k1 = 0;
    size_t operator()(std::string_view text) const noexcept;
  };
  template <class V>
  using TextMap = std::unordered_map<std::string, V, KeyedHash, std::equal_to<>>;

  class Exclusive;  // the exclusive borrow of the slot table
  std::optional<Exclusive> borrow_slots_mut();
  void apply_unregister_queue();
  void remove_listener(SlotId slot, uint64_t id);
  void vacate(uint32_t index, std::vector<Slot>& set_aside);
  void queue_release(SlotId slot);
  const std::shared_ptr<Layer>& layer_of(const LayerLease& lease) const;

  std::vector<SlotId> release_queue_;
  std::vector<std::pair<SlotId, uint64_t>> unregister_queue_;
  std::deque<std::pair<std::shared_ptr<LayerListener>, std::shared_ptr<const ChangeRecord>>> delivery_queue_;
  int readers_ = 0;
  bool writing_ = false;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_list_;
  TextMap<uint32_t> identifier_index_;
  TextMap<uint32_t> canonical_index_;
  TextMap<PackageEntry> package_index_;
  uint64_t busy_ = 0;
  uint64_t assets_read_ = 0;  // stamps the saved state of each layer read
};

// A shared borrow of a store's slot table; its end flushes queued releases.
class LayerStoreRead {
 public:
  explicit LayerStoreRead(std::shared_ptr<LayerStore> store);
  ~LayerStoreRead();
  LayerStoreRead(const LayerStoreRead&) = delete;
  LayerStoreRead& operator=(const LayerStoreRead&) = delete;
  // The borrow moves with it (a walk holding its read by value can move).
  LayerStoreRead(LayerStoreRead&& other) noexcept : store_(std::move(other.store_)) {}
  LayerStoreRead& operator=(LayerStoreRead&&) = delete;
  std::shared_ptr<Layer> layer(const LayerLease& lease) const;
  // As layer(), without a count of its own: no release is applied while a
  // read lives, so the layer lives as long as this read.
  const Layer* held_layer(const LayerLease& lease) const;

 private:
  std::shared_ptr<LayerStore> store_;
};

// One unit of a store's busy count: no release is applied while one is open.
class LayerStoreBatch {
 public:
  explicit LayerStoreBatch(std::shared_ptr<LayerStore> store);
  ~LayerStoreBatch();
  LayerStoreBatch(const LayerStoreBatch&) = delete;
  LayerStoreBatch& operator=(const LayerStoreBatch&) = delete;

 private:
  std::shared_ptr<LayerStore> store_;
};

// The package listing of one opening or anchoring: answers from its own
// memo, then from the store's record of loaded packages, and otherwise lists
// a package (a path whose extension names the package format) through the
// package cache, entering a cache scope kept while the context lives.
// Never fails: failures list nothing.
class AnchoringContext final : public ar::PackageListing {
 public:
  AnchoringContext(std::shared_ptr<ar::Resolver> resolver, std::shared_ptr<LayerStore> store);
  ar::EntryList entries(std::string_view package_path) override;

 private:
  std::shared_ptr<ar::Resolver> resolver_;
  std::shared_ptr<LayerStore> store_;
  std::unordered_map<std::string, ar::EntryList> memo_;
  std::optional<ar::CacheScope> scope_;
};

// The read-only listing of a store: only packages it already lists; it never
// opens a file.
class StorePackageListing final : public ar::PackageListing {
 public:
  explicit StorePackageListing(std::shared_ptr<LayerStore> store) : store_(std::move(store)) {}
  ar::EntryList entries(std::string_view package_path) override;

 private:
  std::shared_ptr<LayerStore> store_;
};

// A layer's sublayer asset paths as authored ("subLayers" of its pseudo-root).
std::vector<std::string> read_sublayer_paths(const Layer& layer);

}  // namespace rovuvirod::usd::sdf

namespace rovuvirod::usd::ar {

// The identifier of an asset path authored by the layer `anchor`, anchored
// with the listing of the store the handle is bound to (when it still
// exists). It needs the layer store, so it is built with it.
std::string anchor_asset_path_for_layer(const std::shared_ptr<ResolverHandle>& handle,
                                        std::optional<std::string_view> anchor, std::string_view asset_path);

}  // namespace rovuvirod::usd::ar
