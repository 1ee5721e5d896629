/*
 * Keeps open layers in a table of slots and finds them by identifier, resolved path or enclosing
 * package. A slot owns its layer but only watches the lease; when the lease dies its slot is
 * queued, and a later flush vacates it. Readers are counted and a writer sets a flag, so work that
 * meets a borrowed table is put off or answered with a busy error. Opening looks a layer up, reads
 * it with no borrow held, then borrows the table, checks again and registers it. The sublayer walk
 * repeats this down the tree.
 */
#include "rovuvirod/usd/sdf/layer_store.h"

#include <algorithm>
#include <limits>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/crypto/random.h"
#include "rovuvirod/crypto/siphash.h"
#include "rovuvirod/usd/ar/package.h"
#include "rovuvirod/usd/ar/package_path.h"
#include "rovuvirod/usd/sdf/variable_expression.h"
#include "rovuvirod/usd/tf/process_id.h"

namespace rovuvirod::usd::sdf {
namespace {

constexpr const char* kSlotFilled = "a handle keeps its slot filled";

std::string lower_ascii(std::string text) {
  // Only ASCII letters change, as 'Q' (81) to 'q' (113); the bytes of other UTF-8 characters are
  // left alone.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return text;
}

// The lowercase extension of the innermost file name.
std::string lower_extension(std::string_view path) {
  return lower_ascii(ar::get_extension(path));
}

// The outermost package path of a package-relative text, else the text.
std::string outermost(std::string_view text) {
  if (auto split = ar::split_package_relative_path(text)) return split->package;
  return std::string(text);
}

LayerError busy() {
  return LayerError(LayerRegistryError(LayerRegistryError::Busy{}));
}

}  // namespace

// ---- borrows ------------------------------------------------------------------

class LayerStore::Exclusive {
 public:
  // The writing flag is up for as long as this object lives.
  explicit Exclusive(LayerStore& store) : store_(&store) { store.writing_ = true; }
  // The source is emptied, so only the final holder lowers the flag. Without this, returning the
  // borrow from a function would end it early.
  Exclusive(Exclusive&& other) noexcept : store_(std::exchange(other.store_, nullptr)) {}
  Exclusive& operator=(Exclusive&&) = delete;
  ~Exclusive() {
    if (store_ != nullptr) store_->writing_ = false;
  }

 private:
  LayerStore* store_;
};

// Gives nothing while any reader or writer is active. Otherwise the listener removals that had to
// wait are applied before the caller sees the table.
std::optional<LayerStore::Exclusive> LayerStore::borrow_slots_mut() {
  if (borrowed()) return std::nullopt;
  // The flag goes up before the queue is applied, so a listener handle dropped by a removal queues
  // itself instead of starting a second borrow.
  Exclusive borrow(*this);
  apply_unregister_queue();
  return borrow;
}

LayerStoreRead::LayerStoreRead(std::shared_ptr<LayerStore> store) : store_(std::move(store)) {
  // A read must not begin during a write; callers test exclusively_borrowed() first where that can
  // happen.
  ROVU_CHECK(!store_->writing_, "a read holds its borrow until it drops");
  ++store_->readers_;
}

LayerStoreRead::~LayerStoreRead() {
  if (!store_) return;  // moved from
  --store_->readers_;
  // Leases that died during the read are released now. If other readers remain, the flush gives up
  // and the last of them tries again.
  if (!store_->release_queue_.empty()) store_->flush_deferred();
}

std::shared_ptr<Layer> LayerStoreRead::layer(const LayerLease& lease) const {
  return store_->layer_of(lease);
}

// The raw pointer holds nothing alive; it is good while the lease keeps its slot filled.
const Layer* LayerStoreRead::held_layer(const LayerLease& lease) const {
  return store_->layer_of(lease).get();
}

// While a batch is open flush_deferred returns at once, so leases dropped inside it are released
// together at the end.
LayerStoreBatch::LayerStoreBatch(std::shared_ptr<LayerStore> store) : store_(std::move(store)) {
  ++store_->busy_;
}

LayerStoreBatch::~LayerStoreBatch() {
  // Batches nest, and only the end of the outermost one flushes.
  if (--store_->busy_ != 0) return;
  ROVU_CHECK(!store_->writing_, "the slot table is not borrowed when a batch ends");
  if (!store_->release_queue_.empty()) store_->flush_deferred();
}

// ---- layers, leases, handles ----------------------------------------------------

Layer::Layer(std::string identifier, std::optional<std::string> resolved_path,
             std::unique_ptr<LayerData> data, std::shared_ptr<ar::Resolver> resolver,
             std::optional<int64_t> modification_time)
    : identifier_(std::move(identifier)),
      resolved_path_(std::move(resolved_path)),
      data_(std::move(data)),
      resolver_(std::move(resolver)),
      modification_time_(modification_time) {}

// The layer counts as changed only if there were edits to commit.
void Layer::commit_edits() {
  if (data_.empty()) return;
  data_.commit();
  changed_ = true;
}

LayerLease::LayerLease(std::string identifier, std::optional<LayerLocation> location,
                       std::weak_ptr<LayerStore> store, uint32_t slot, uint32_t generation)
    : identifier_(std::move(identifier)),
      location_(std::move(location)),
      store_(std::move(store)),
      slot_(slot),
      generation_(generation) {}

LayerLease::~LayerLease() {
  // Only queued: the slot stays filled until a flush finds the lease dead.
  if (auto store = store_.lock()) store->queue_release(SlotId{slot_, generation_});
}

std::shared_ptr<Layer> LayerRef::layer() const {
  // The read lasts only for this call, but the returned pointer shares ownership, so the layer
  // outlives it.
  LayerStoreRead read(store);
  return read.layer(*lease);
}

// Moving the weak pointer leaves the source without a store, so its destructor removes nothing.
LayerListenerHandle::LayerListenerHandle(LayerListenerHandle&& other) noexcept
    : store_(std::move(other.store_)), slot_(other.slot_), generation_(other.generation_), id_(other.id_) {}

LayerListenerHandle::~LayerListenerHandle() {
  auto store = store_.lock();
  if (!store) return;
  // The listener list may be in use by whoever holds the borrow, so the removal waits for the next
  // exclusive one.
  if (store->borrowed()) {
    store->unregister_queue_.emplace_back(SlotId{slot_, generation_}, id_);
    return;
  }
  // Sure to succeed, since the table was just found free. It is held while the listener is
  // removed, and a callback that drops further handles only queues them.
  auto borrow = store->borrow_slots_mut();
  store->remove_listener(SlotId{slot_, generation_}, id_);
}

// ---- the store ----------------------------------------------------------------

size_t LayerStore::KeyedHash::operator()(std::string_view text) const noexcept {
  crypto::SipHasher64 h(k0, k1, crypto::kSipHash13);
  h.update(text.data(), text.size());
  // A byte that UTF-8 text never contains marks where the text ends.
  const uint8_t end = 0xFF;
  h.update(&end, 1);
  return static_cast<size_t>(h.finish());
}

namespace {

template <class Map>
Map keyed_map() {
  // Each map draws its own random key, so the order of its entries differs from one map to the
  // next and must not be relied on.
  const auto key = crypto::random_array<16>();
  uint64_t k0 = 0, k1 = 0;
  // Builds both words with the lowest byte first: k0 from bytes 0 to 7, k1 from bytes 8 to 15.
  for (int i = 7; i >= 0; --i) {
    k0 = k0 << 8 | key[i];
    k1 = k1 << 8 | key[8 + i];
  }
  return Map(0, typename Map::hasher{k0, k1});
}

}  // namespace

LayerStore::LayerStore()
    : identifier_index_(keyed_map<TextMap<uint32_t>>()),
      canonical_index_(keyed_map<TextMap<uint32_t>>()),
      package_index_(keyed_map<TextMap<PackageEntry>>()) {}

// The holder keeps only a weak pointer, so the store lives as long as its users do, and a new one
// is made after the last has let go.
std::shared_ptr<LayerStore> LayerStore::get_or_create(LayerStoreHolder& holder) {
  if (auto store = holder.cell.lock()) return store;
  auto store = std::make_shared<LayerStore>();
  holder.cell = store;
  return store;
}

void LayerStore::queue_release(SlotId slot) {
  release_queue_.push_back(slot);
}

// Removing a listener that is already gone does nothing, so a late or repeated request is
// harmless.
void LayerStore::remove_listener(SlotId id, uint64_t listener) {
  if (id.index >= slots_.size()) return;
  Slot& slot = slots_[id.index];
  if (!slot.live || slot.generation != id.generation) return;  // stale: another occupant
  std::erase_if(slot.listeners, [&](const auto& l) { return l.first == listener; });
}

void LayerStore::apply_unregister_queue() {
  // The queue is taken out first: dropping a callback may drop another handle, which would add to
  // the queue during the loop.
  auto queue = std::move(unregister_queue_);
  unregister_queue_.clear();
  for (const auto& [slot, id] : queue) remove_listener(slot, id);
}

// Vacates the slots whose leases have died. It does nothing inside a batch or while the table is
// borrowed, and the queue then stays as it is.
void LayerStore::flush_deferred() {
  if (busy_ != 0) return;
  // Declared outside the borrow so that the vacated layers outlive it. Destroying them can run
  // code that comes back to this store.
  std::vector<Slot> set_aside;
  {
    auto borrow = borrow_slots_mut();
    if (!borrow) return;  // the queue stays for a later flush
    auto queue = std::move(release_queue_);
    release_queue_.clear();
    for (const SlotId& id : queue) {
      if (id.index >= slots_.size()) continue;
      const Slot& slot = slots_[id.index];
      // The same occupant must still be there with its lease dead. Vacating raises the generation,
      // so an id queued for an earlier occupant is passed over.
      if (slot.generation != id.generation || !slot.live || !slot.lease.expired()) continue;
      vacate(id.index, set_aside);
    }
  }
  // Dropped after the borrow ends: leases dropped here queue for the next flush.
  set_aside.clear();
}

// Needs the exclusive borrow. The old contents go to set_aside and are not destroyed here.
void LayerStore::vacate(uint32_t index, std::vector<Slot>& set_aside) {
  Slot& slot = slots_[index];
  Slot old = std::move(slot);
  slot = Slot{};
  // The new generation makes every id handed out for the old occupant stale.
  slot.generation = old.generation + 1;  // unsigned: wraps modulo 2^32
  free_list_.push_back(index);
  auto unindex = [&](TextMap<uint32_t>& map, const std::string& key) {
    auto it = map.find(key);
    // The key may belong to another slot by now: during a batch a dead layer stays in the table,
    // and opening it again points the key at a new slot. That entry must survive.
    if (it != map.end() && it->second == index) map.erase(it);
  };
  unindex(identifier_index_, old.layer->identifier());
  // The key is formed as find_or_open forms it: the resolved path or, without one, the identifier.
  unindex(canonical_index_, old.layer->resolved_path().value_or(old.layer->identifier()));
  for (const std::string& alias : old.package_aliases) {
    auto it = package_index_.find(alias);
    if (it == package_index_.end()) continue;
    std::erase(it->second.slots, index);
    // The listing goes with the last layer that came from the package.
    if (it->second.slots.empty()) package_index_.erase(it);
  }
  set_aside.push_back(std::move(old));
}

// A lease that is still alive always names a filled slot, so a failed check means the bookkeeping
// is broken. The reference points into the slot table and must not be kept while that can change.
const std::shared_ptr<Layer>& LayerStore::layer_of(const LayerLease& lease) const {
  ROVU_CHECK(lease.slot() < slots_.size(), kSlotFilled);
  const Slot& slot = slots_[lease.slot()];
  ROVU_CHECK(slot.live && slot.generation == lease.generation(), kSlotFilled);
  return slot.layer;
}

// Tries the identifier as written, then the resolved path if one is given. A slot whose lease is
// dead counts as not found, and the second index is still tried.
std::optional<uint32_t> LayerStore::find_live_slot(std::string_view identifier,
                                                   std::optional<std::string_view> key) const {
  auto held = [&](const TextMap<uint32_t>& map, std::string_view text) -> std::optional<uint32_t> {
    auto it = map.find(text);
    if (it == map.end()) return std::nullopt;
    return slot_is_held(it->second) ? std::optional<uint32_t>(it->second) : std::nullopt;
  };
  if (auto slot = held(identifier_index_, identifier)) return slot;
  if (key) return held(canonical_index_, *key);
  return std::nullopt;
}

bool LayerStore::slot_is_held(std::optional<uint32_t> index) const {
  if (!index) return false;
  ROVU_CHECK(*index < slots_.size(), "a slot index lies inside the slot table");
  const Slot& slot = slots_[*index];
  // A slot can be live with a dead lease: it is then waiting for a flush and must not be handed
  // out.
  return slot.live && !slot.lease.expired();
}

std::optional<ar::EntryList> LayerStore::find_package(std::string_view package_path) const {
  auto it = package_index_.find(package_path);
  if (it == package_index_.end()) return std::nullopt;
  // One held layer from the package is enough to vouch for the listing. If all of them are dead it
  // is treated as unknown.
  for (uint32_t slot : it->second.slots)
    if (slot_is_held(slot)) return it->second.listing;
  return std::nullopt;
}

std::vector<std::string> LayerStore::package_aliases(uint32_t slot) const {
  return slot < slots_.size() ? slots_[slot].package_aliases : std::vector<std::string>();
}

// Slots that wait for a flush are counted too, so the number may exceed that of the layers still
// leased.
size_t LayerStore::live_layers() const {
  return static_cast<size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.live; }));
}

LayerListenerHandle LayerStore::add_listener(const LayerLease& lease,
                                             std::shared_ptr<LayerListener> callback) {
  // Listeners cannot be added during a read or a write; the check below stops the program in that
  // case.
  auto borrow = borrow_slots_mut();
  ROVU_CHECK(borrow.has_value(), "listeners are added while the slot table is free");
  ROVU_CHECK(lease.slot() < slots_.size(), kSlotFilled);
  Slot& slot = slots_[lease.slot()];
  ROVU_CHECK(slot.live && slot.generation == lease.generation(), kSlotFilled);
  // The number names the listener within the slot, while the slot's generation guards against a
  // later occupant.
  const uint64_t id = tf::next_process_id();
  slot.listeners.emplace_back(id, std::move(callback));
  // The handle holds the store weakly, so an outstanding listener does not keep the store alive.
  return LayerListenerHandle(weak_from_this(), lease.slot(), lease.generation(), id);
}

// ---- loading -------------------------------------------------------------------

common::Expected<LayerLookup, LayerError> LayerStore::lookup_identifier(const LoadingContext& ctx,
                                                                        std::string_view identifier) {
  std::shared_ptr<LayerStore> store = ctx.holder ? ctx.holder->cell.lock() : nullptr;
  // The read ends inside this lambda, so no borrow is held while the resolver or a format runs in
  // between.
  auto find =
      [&](std::optional<std::string_view> key) -> common::Expected<std::optional<LayerLookup>, LayerError> {
    if (!store) return std::optional<LayerLookup>();
    if (store->exclusively_borrowed()) return std::unexpected(busy());
    LayerStoreRead read(store);
    std::optional<uint32_t> slot = store->find_live_slot(identifier, key);
    if (!slot) return std::optional<LayerLookup>();
    // The lease is locked while the read is still on; the slot was just found held, so this gives
    // a living lease.
    return LayerLookup{LayerLookup::Found{store->slots_[*slot].lease.lock(), store}};
  };
  // The first try uses the identifier alone, so a layer opened under the same text is found
  // without asking the resolver.
  if (auto found = ROVU_TRY(find(std::nullopt))) return std::move(*found);
  // An anonymous layer has no asset behind it, so once it is not in the store it cannot be opened.
  if (ar::is_anonymous_identifier(identifier)) return LayerLookup{LayerLookup::Unresolvable{}};
  std::optional<std::string> resolved = ctx.resolver->resolve(identifier);
  if (!resolved) return LayerLookup{LayerLookup::Unresolvable{}};
  LayerLocation location{*resolved, 0};
  // A format may place the root layer deeper than the resolved path, as a package does, and the
  // second look-up must use that final location.
  if (const FileFormat* format = ctx.formats->for_extension(lower_extension(*resolved)))
    location = format->package_root_path(*ctx.resolver, location);
  std::optional<std::string_view> key;
  // A path that is not valid UTF-8 is not used as a key, and the second try then goes by
  // identifier again.
  if (common::is_valid_utf8(location.path)) key = location.path;
  if (auto found = ROVU_TRY(find(key))) return std::move(*found);
  return LayerLookup{LayerLookup::NotLoaded{std::string(identifier), std::move(location)}};
}

namespace {

// Reads the layer at the location with the format its extension names (for
// "usd", the format that recognises the content).
common::Expected<std::unique_ptr<LayerData>, LayerError> read_layer(const LoadingContext& ctx,
                                                                    const LayerLocation& location) {
  const std::string ext = lower_extension(location.path);
  if (ext == "usd") {
    auto stream = ctx.resolver->open_asset(location.path);
    if (!stream)
      return std::unexpected(LayerError(LayerIoError(tf::IoError(std::move(stream.error().error)))));
    // The whole asset is read into memory, so several formats can look at the bytes before one of
    // them takes them over.
    auto bytes = std::move(**stream).into_bytes();
    if (!bytes) return std::unexpected(LayerError(LayerIoError(tf::IoError(std::move(bytes.error())))));
    const FileFormat* format = ctx.formats->for_content(bytes->view());
    if (format == nullptr)
      return std::unexpected(LayerError(LayerIoError(LayerIoError::Unrecognized{location.path})));
    auto data = format->read_bytes(std::move(*bytes), location.path);
    if (!data) return std::unexpected(LayerError(std::move(data.error())));
    return std::move(*data);
  }
  // Other extensions name their format, which opens the asset itself.
  const FileFormat* format = ctx.formats->for_extension(ext);
  if (format == nullptr) return std::unexpected(LayerError(LayerError::UnsupportedFormat{location.path}));
  auto data = format->read_asset(*ctx.resolver, location.path);
  if (!data) return std::unexpected(LayerError(std::move(data.error())));
  return std::move(*data);
}

// The packages that enclose the layer read, outermost first, with their listings.
std::vector<std::pair<std::string, ar::EntryList>> package_chain(const LoadingContext& ctx,
                                                                 const std::shared_ptr<LayerStore>& store,
                                                                 std::string_view location) {
  std::vector<std::pair<std::string, ar::EntryList>> chain;
  std::string start;
  // A location that is itself a package starts the chain; one inside a package starts at the
  // innermost package around it. Anything else has an empty chain.
  if (file_format_for_extension(ar::get_extension(location)) == FileFormatKind::Package) {
    start = std::string(location);
  } else if (auto inner = ar::split_innermost_package_path(location)) {
    start = std::move(inner->package);
  } else {
    return chain;
  }
  // Listings the store already has are reused, and the rest are read and remembered for the length
  // of this call.
  AnchoringContext listing(ctx.resolver, store);
  const std::string final_package = ar::open_layer_asset(listing, start).first;
  for (std::string& p : ar::split_package_path_chain(final_package)) {
    ar::EntryList names = listing.entries(p);
    chain.emplace_back(std::move(p), std::move(names));
  }
  // The package that holds the layer goes last, after those that enclose it.
  chain.emplace_back(final_package, listing.entries(final_package));
  return chain;
}

}  // namespace

// There are three outcomes: a layer, nothing when the identifier cannot be resolved, or an error.
// The holder in ctx must be set by the time a layer has to be loaded.
common::Expected<std::optional<LayerRef>, LayerError> LayerStore::find_or_open(const LoadingContext& ctx,
                                                                               std::string_view identifier) {
  // Held to the end of the call, so that resolving, reading and listing share one cache.
  ar::CacheScope scope = ar::current_scoped_cache();
  LayerLookup lookup = ROVU_TRY(lookup_identifier(ctx, identifier));
  if (auto* found = std::get_if<LayerLookup::Found>(&lookup.v))
    return LayerRef{std::string(identifier), std::move(found->lease), std::move(found->store)};
  if (std::holds_alternative<LayerLookup::Unresolvable>(lookup.v)) return std::optional<LayerRef>();
  const LayerLocation location = std::move(std::get<LayerLookup::NotLoaded>(lookup.v).location);

  std::shared_ptr<LayerStore> existing = ctx.holder->cell.lock();
  // Registering needs the table free, so a busy store is reported before any asset is read.
  if (existing && existing->borrowed()) return std::unexpected(busy());

  // A layer inside a package has no file of its own, so the time asked for is that of the
  // outermost package.
  const std::string time_asset = outermost(identifier);
  const std::string time_location =
      common::is_valid_utf8(location.path) ? outermost(location.path) : std::string(location.path);
  // Taken before the content is read. If the asset changes in between, the recorded time is too
  // old and a later comparison shows a difference; the other order could hide the change.
  const std::optional<int64_t> mtime = ctx.resolver->modification_time(time_asset, time_location);

  std::unique_ptr<LayerData> data = ROVU_TRY(read_layer(ctx, location));
  std::optional<std::string> resolved;
  // The path is kept only where it adds something; otherwise the identifier also serves as the
  // canonical key.
  if (location.path != identifier) resolved = location.path;
  auto layer =
      std::make_shared<Layer>(std::string(identifier), resolved, std::move(data), ctx.resolver, mtime);

  std::vector<std::pair<std::string, ar::EntryList>> chain;
  if (!existing || !existing->exclusively_borrowed()) {
    if (existing && !existing->release_queue_.empty()) existing->flush_deferred();
    // Built before the exclusive borrow, because listing a package has to read the store.
    chain = package_chain(ctx, existing, location.path);
  }

  std::shared_ptr<LayerStore> store = get_or_create(*ctx.holder);
  // Clears out dead layers first, so that their slots can be reused and their keys are free.
  store->flush_deferred();
  auto borrow = store->borrow_slots_mut();
  if (!borrow) return std::unexpected(busy());

  const std::string key = layer->resolved_path().value_or(layer->identifier());
  const bool anonymous = ar::is_anonymous_identifier(identifier);
  auto held_in = [&](const TextMap<uint32_t>& map, const std::string& text) {
    auto it = map.find(text);
    return it != map.end() && store->slot_is_held(it->second);
  };
  // Checked again because reading ran resolver and format code, during which the same layer may
  // have been registered. Dead entries do not count as duplicates.
  if (held_in(store->identifier_index_, layer->identifier()) ||
      (!anonymous && held_in(store->canonical_index_, key)))
    return std::unexpected(
        LayerError(LayerRegistryError(LayerRegistryError::Duplicate{std::string(identifier)})));

  layer->data().commit();
  // What the asset holds is the layer's saved state.
  layer->set_saved_stamp(++store->assets_read_);

  // A reused slot already carries the generation that vacate raised, so old ids do not match the
  // new occupant.
  uint32_t index;
  if (!store->free_list_.empty()) {
    index = store->free_list_.back();
    store->free_list_.pop_back();
  } else {
    ROVU_CHECK(store->slots_.size() < std::numeric_limits<uint32_t>::max(), "fewer than u32::MAX layers");
    index = static_cast<uint32_t>(store->slots_.size());
    store->slots_.emplace_back();
  }
  // Taken only after the table has grown, since growth may move the slots.
  Slot& slot = store->slots_[index];
  std::optional<LayerLocation> lease_location;
  // An anonymous layer has no location, and its sublayers are therefore anchored to nothing.
  if (!anonymous) lease_location = LayerLocation{key, 0};
  auto lease = std::make_shared<LayerLease>(std::string(identifier), std::move(lease_location), store, index,
                                            slot.generation);

  std::vector<std::string> aliases;
  for (auto& [package, listing] : chain) {
    const bool listed = store->find_package(package).has_value();
    PackageEntry& entry = store->package_index_[package];
    // A listing that a held layer relies on is kept; one left behind by dead layers is replaced
    // with the fresh one.
    if (!listed) entry.listing = listing;
    entry.slots.push_back(index);
    aliases.push_back(package);
  }

  slot.live = true;
  slot.listeners.clear();
  slot.package_aliases = std::move(aliases);
  slot.layer = layer;
  slot.lease = lease;
  // Overwrites a key that a dead slot may still have. When that slot is vacated, it leaves keys
  // alone that now name another slot.
  store->identifier_index_.insert_or_assign(std::string(identifier), index);
  if (!anonymous) store->canonical_index_.insert_or_assign(key, index);
  return LayerRef{std::string(identifier), std::move(lease), std::move(store)};
}

// ---- sublayers --------------------------------------------------------------------

std::vector<std::string> read_sublayer_paths(const Layer& layer) {
  std::optional<SpecView> root = pseudo_root_view(layer.data());
  if (!root) return {};
  auto field = layer.data().get_field(root->path, "subLayers");
  if (!field || !*field) return {};
  const auto* paths = (**field)->get<vt::ValueType::StringVec>();
  return paths != nullptr ? *paths : std::vector<std::string>();
}

common::Expected<void, LayerError> LayerStore::open_sublayer_tree(
    const LoadingContext& ctx, const LayerRef& root, const vt::Dictionary& variables,
    bool open_when_descending, const SublayerErrorSink& sink, const SublayerPredicate& predicate,
    std::unordered_set<std::string>& visited, std::vector<LayerRef>& out) {
  const WalkAnswer answer = predicate(root.identifier);
  // WalkOnly visits the sublayers without recording this layer, and RecordOnly does the reverse.
  // Parents are recorded before their sublayers, in the order in which they are listed.
  if (answer != WalkAnswer::WalkOnly) out.push_back(root);
  if (answer == WalkAnswer::RecordOnly) return {};
  if (root.store->exclusively_borrowed()) return std::unexpected(busy());

  // The shared pointer keeps the layer, and with it the referenced identifier, alive through the
  // nested opens.
  const std::shared_ptr<Layer> layer = root.layer();
  const std::string& referencing = layer->identifier();
  // Holds what has failed in this layer, so a path listed twice is reported once. Another layer
  // that names the same path reports it again, under its own identifier.
  std::unordered_set<std::string> handled;
  for (std::string path : read_sublayer_paths(*layer)) {
    if (is_variable_expression(path)) {
      VariableExpressionResult r = evaluate_variable_expression(path, variables);
      if (!r.value && r.errors.empty()) continue;  // no sublayer here, and nothing wrong
      if (!r.value) {
        if (!handled.insert(path).second) continue;
        std::string reason;
        for (const std::string& e : r.errors) reason += (reason.empty() ? "" : "; ") + e;
        if (auto stop = sink(SublayerError(SublayerError::InvalidExpression{path, referencing, reason})))
          return std::unexpected(std::move(*stop));
        continue;
      }
      // The loop works on its own copy of the path, so the evaluated text can replace the
      // expression.
      path = std::move(*r.value);
    }
    std::optional<std::string_view> anchor;
    if (root.lease->location()) anchor = root.lease->location()->path;
    const std::string id = ar::anchor_asset_path_for_layer(ctx.resolver, anchor, path);

    const WalkAnswer sub = predicate(id);
    // A sublayer to be recorded and walked is always opened. One to be walked only is opened if
    // the caller asked for that, and one to be recorded only is passed over.
    if (!(sub == WalkAnswer::RecordAndWalk || (sub == WalkAnswer::WalkOnly && open_when_descending)))
      continue;
    if (visited.contains(id) || handled.contains(id)) continue;

    auto opened = find_or_open(ctx, id);
    std::optional<SublayerError> failure;
    if (opened && *opened) {
      // Marked before the descent, so a cycle of sublayers ends when it returns to an identifier
      // already opened.
      visited.insert(id);
      ROVU_TRY(
          open_sublayer_tree(ctx, **opened, variables, open_when_descending, sink, predicate, visited, out));
      continue;
    }
    if (opened) {
      failure = SublayerError(SublayerError::UnresolvedAsset{path, referencing});
    } else {
      const auto* registry = std::get_if<LayerRegistryError>(&opened.error().v);
      // A busy store says nothing about this asset, so it ends the whole walk instead of going to
      // the sink.
      if (registry != nullptr && std::holds_alternative<LayerRegistryError::Busy>(registry->v))
        return std::unexpected(std::move(opened.error()));
      failure = SublayerError(SublayerError::UnreadableAsset{
          path, referencing, std::make_shared<const LayerError>(std::move(opened.error()))});
    }
    // The sink decides: an error it returns ends the walk, and nothing returned lets the next
    // sublayer be tried.
    if (auto stop = sink(std::move(*failure))) return std::unexpected(std::move(*stop));
    handled.insert(id);
  }
  return {};
}

// ---- package listings ------------------------------------------------------------

AnchoringContext::AnchoringContext(std::shared_ptr<ar::Resolver> resolver, std::shared_ptr<LayerStore> store)
    : resolver_(std::move(resolver)), store_(std::move(store)) {}

// Asks the memo first, then the store's listings, and reads the package only as the last resort.
ar::EntryList AnchoringContext::entries(std::string_view package_path) {
  const std::string key(package_path);
  if (auto it = memo_.find(key); it != memo_.end()) return it->second;
  ar::EntryList result;
  bool answered = false;
  // A store being written cannot be read, so its listings are skipped and the package itself is
  // used.
  if (store_ && !store_->exclusively_borrowed()) {
    LayerStoreRead read(store_);
    if (std::optional<ar::EntryList> listed = store_->find_package(package_path)) {
      result = std::move(*listed);
      answered = true;
    }
  }
  if (!answered && file_format_for_extension(resolver_->extension(package_path)) == FileFormatKind::Package) {
    // Opened at the first real listing and kept as long as this context, so later listings share
    // the cache.
    if (!scope_) scope_.emplace(ar::current_scoped_cache());
    result = ar::list_package_entries(*resolver_, package_path);
  }
  // An empty answer is remembered too, so a path that is no package is examined once.
  memo_.insert_or_assign(key, result);
  return result;
}

ar::EntryList LayerStore::package_listing(AnchoringContext& context, std::string_view package_path) {
  return context.entries(package_path);
}

// Answers from the store alone and never opens a package; null stands for unknown as well as for a
// store that is being written.
ar::EntryList StorePackageListing::entries(std::string_view package_path) {
  if (!store_ || store_->exclusively_borrowed()) return nullptr;
  LayerStoreRead read(store_);
  return store_->find_package(package_path).value_or(nullptr);
}

}  // namespace rovuvirod::usd::sdf

namespace rovuvirod::usd::ar {

std::string anchor_asset_path_for_layer(const std::shared_ptr<ResolverHandle>& handle,
                                        std::optional<std::string_view> anchor, std::string_view asset_path) {
  std::shared_ptr<sdf::LayerStore> store;
  // Without a holder, or after its store has gone, the context falls back to reading packages
  // through the resolver.
  if (handle->store_holder()) store = handle->store_holder()->cell.lock();
  sdf::AnchoringContext listing(handle, std::move(store));
  return anchor_asset_path(*handle, anchor, asset_path, listing);
}

}  // namespace rovuvirod::usd::ar
