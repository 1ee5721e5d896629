// Path-keyed containers of composition. A PathTable answers what is stored
// at a path and what is stored at or below it: every path that holds a
// value keeps an entry for each ancestor, and every entry knows its direct
// children (walked in path text order), so a subtree is walked from its
// top without scanning the table. PathSet is the plain hash set beside it.
//
// Paths hash by their stored hash with no per-table seed; keys compare as
// paths do (same record, or equal hash and text). Walks use explicit stacks.
// A table remembers the entry it found last, since readers ask for the same
// path several times in a row: like the tables' owners, not for concurrent
// readers.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/path/path.h"

namespace rovuvirod::usd::pcp {

using sdf::Path;

using PathSet = std::unordered_set<Path>;

// Where each path's slot lies: an open-addressed array of (tag, slot)
// pairs, linear probing, at most three quarters full, holes closed by
// shifting back. The tag is the top half of the path's mixed hash, and its
// top bits are the home position: probes pass over other paths, and the
// array grows, without reading a path record. The owner keeps the paths;
// each call takes a function from a slot to its path.
class PathSlotIndex {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFF;

  template <class KeyOf>
  uint32_t find(const Path& path, const KeyOf& key_of) const {
    if (cells_.empty()) return kNone;
    const uint32_t tag = tag_of(path);
    for (size_t i = home(tag);; i = (i + 1) & mask()) {
      const Cell& c = cells_[i];
      if (c.slot == kNone) return kNone;
      if (c.tag == tag && key_of(c.slot) == path) return c.slot;
    }
  }
  // Files a path known to be absent.
  void insert(const Path& path, uint32_t slot) {
    if ((count_ + 1) * 4 > cells_.size() * 3) grow();
    const uint32_t tag = tag_of(path);
    size_t i = home(tag);
    while (cells_[i].slot != kNone) i = (i + 1) & mask();
    cells_[i] = {tag, slot};
    ++count_;
  }
  // Takes out a path that is filed under `slot`.
  void erase(const Path& path, uint32_t slot) {
    const uint32_t tag = tag_of(path);
    size_t i = home(tag);
    while (cells_[i].slot != slot) i = (i + 1) & mask();
    cells_[i].slot = kNone;
    --count_;
    // Later cells of the run move back into the hole unless their home lies
    // after it (cyclically).
    for (size_t j = (i + 1) & mask(); cells_[j].slot != kNone; j = (j + 1) & mask()) {
      const size_t k = home(cells_[j].tag);
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      cells_[i] = cells_[j];
      cells_[j].slot = kNone;
      i = j;
    }
  }
  size_t size() const { return count_; }
  void clear() {
    cells_ = {};
    count_ = 0;
    bits_ = 0;
  }

 private:
  struct Cell {
    uint32_t tag = 0;
    uint32_t slot = kNone;
  };
  static uint32_t tag_of(const Path& path) {
    return static_cast<uint32_t>((path.hash() * 0x9E3779B97F4A7C15ull) >> 32);
  }
  size_t home(uint32_t tag) const { return bits_ == 0 ? 0 : tag >> (32 - bits_); }
  size_t mask() const { return cells_.size() - 1; }
  void grow() {
    std::vector<Cell> old = std::exchange(cells_, std::vector<Cell>(cells_.empty() ? 16 : cells_.size() * 2));
    bits_ = static_cast<unsigned>(std::countr_zero(cells_.size()));
    ROVU_CHECK(bits_ <= 32, "path index too large");
    for (const Cell& c : old) {
      if (c.slot == kNone) continue;
      size_t i = home(c.tag);
      while (cells_[i].slot != kNone) i = (i + 1) & mask();
      cells_[i] = c;
    }
  }

  std::vector<Cell> cells_;
  size_t count_ = 0;
  unsigned bits_ = 0;  // log2 of the array's size
};

// Values by slot number, in chunks that never move: a value stays put
// while others are added, and growing copies nothing. Chunks double in
// size up to 1,024 slots, then stay at it, so that a large store holds
// less than one chunk unused.
template <class T>
class SlotChunks {
 public:
  SlotChunks() = default;
  SlotChunks(const SlotChunks& o) : capacity_(o.capacity_) {
    for (size_t c = 0; c < o.chunks_.size(); ++c) {
      chunks_.push_back(std::make_unique<T[]>(chunk_size(c)));
      std::copy(o.chunks_[c].get(), o.chunks_[c].get() + chunk_size(c), chunks_.back().get());
    }
  }
  SlotChunks& operator=(const SlotChunks& o) {
    if (this != &o) *this = SlotChunks(o);
    return *this;
  }
  SlotChunks(SlotChunks&& o) noexcept
      : chunks_(std::move(o.chunks_)), capacity_(std::exchange(o.capacity_, 0)) {}
  SlotChunks& operator=(SlotChunks&& o) noexcept {
    chunks_ = std::move(o.chunks_);
    capacity_ = std::exchange(o.capacity_, 0);
    return *this;
  }

  // Slots 16, 16, 32, ..., 512, then 1024 a chunk: chunk c > 0 starts at
  // slot 16 << (c - 1) while that is below 1024.
  T& operator[](uint32_t i) const {
    if (i >= (uint32_t{1} << kChunkBits))
      return chunks_[kDoublingChunks - 1 + (i >> kChunkBits)][i & ((uint32_t{1} << kChunkBits) - 1)];
    if (i < (uint32_t{1} << kFirstChunkBits)) return chunks_[0][i];
    const unsigned c = static_cast<unsigned>(std::bit_width(i)) - kFirstChunkBits;
    return chunks_[c][i - (uint32_t{1} << (kFirstChunkBits + c - 1))];
  }
  // Slots [0, capacity()) exist, default-constructed until written.
  uint32_t capacity() const { return capacity_; }
  // Makes slot `i` exist; slots below it must exist.
  void make_room(uint32_t i) {
    if (i < capacity_) return;
    chunks_.push_back(std::make_unique<T[]>(chunk_size(chunks_.size())));
    capacity_ += static_cast<uint32_t>(chunk_size(chunks_.size() - 1));
  }

 private:
  static constexpr unsigned kFirstChunkBits = 4;
  static constexpr unsigned kChunkBits = 10;
  static constexpr size_t kDoublingChunks = kChunkBits - kFirstChunkBits + 1;
  static size_t chunk_size(size_t c) {
    if (c == 0) return size_t{1} << kFirstChunkBits;
    return size_t{1} << (kFirstChunkBits + std::min(c, kDoublingChunks) - 1);
  }

  std::vector<std::unique_ptr<T[]>> chunks_;
  uint32_t capacity_ = 0;
};

template <class V>
class PathTable {
 public:
  // How many children an entry has; they are linked through the table's
  // slots and walked in path text order (a prefix first).
  struct Children {
    uint32_t count = 0;
    bool empty() const { return count == 0; }
    size_t size() const { return count; }
  };
  // The value is meaningful while `valued`; a placeholder entry holds a
  // default one, so that the entry needs no engaged flag of its own width.
  struct Entry {
    V value{};
    Children children;
    bool valued = false;
  };

  PathTable() = default;
  PathTable(const PathTable&) = default;
  PathTable& operator=(const PathTable&) = default;
  PathTable(PathTable&&) noexcept = default;
  PathTable& operator=(PathTable&&) noexcept = default;

  // Stores the value; ancestors get placeholder entries as needed.
  // `parent`, when given, is the path's parent (not made again).
  std::optional<V> insert(const Path& path, V value, const Path* parent_path = nullptr) {
    if (Entry* e = lookup(path)) {
      std::optional<V> previous;
      if (e->valued)
        previous = std::exchange(e->value, std::move(value));
      else
        set_value(*e, std::move(value));
      return previous;
    }
    uint32_t child = add(path, &value);
    ++valued_;
    // Whoever files a value mostly asks for it next.
    last_.path = path;
    last_.entry = &slot(child).entry;
    if (parent_path != nullptr) {
      const uint32_t found = find_slot(*parent_path);
      if (found != kNone) {
        link(found, child);
        return std::nullopt;
      }
    }
    Path p = path;
    while (std::optional<Path> parent = p.parent()) {
      const uint32_t found = find_slot(*parent);
      if (found != kNone) {
        link(found, child);
        break;
      }
      const uint32_t made = add(*parent, nullptr);
      link(made, child);
      child = made;
      p = std::move(*parent);
    }
    return std::nullopt;
  }

  // The stored value, after giving the path the default when it has none.
  V& value_or_insert(const Path& path, V fallback) {
    Entry* e = lookup(path);
    if (e == nullptr) {
      insert(path, std::move(fallback));
      e = lookup(path);
    } else if (!e->valued) {
      set_value(*e, std::move(fallback));
    }
    ROVU_CHECK(e != nullptr && e->valued, "just inserted");
    return e->value;
  }

  const Entry* get(const Path& path) const { return lookup(path); }
  V* find(const Path& path) {
    Entry* e = lookup(path);
    return e == nullptr || !e->valued ? nullptr : &e->value;
  }
  const V* find(const Path& path) const { return const_cast<PathTable*>(this)->find(path); }

  // Takes the value away and prunes the entries that no longer serve.
  std::optional<V> remove_value(const Path& path) {
    const uint32_t s = find_slot(path);
    if (s == kNone || !slot(s).entry.valued) return std::nullopt;
    last_.forget();
    std::optional<V> taken = take_value(slot(s).entry);
    prune_from(s);
    return taken;
  }

  // The valued entries at and below the path, in pre-order.
  std::vector<std::pair<Path, V*>> collect_subtree(const Path& path) {
    std::vector<std::pair<Path, V*>> out;
    const uint32_t top = find_slot(path);
    if (top == kNone) return out;
    std::vector<uint32_t> stack{top}, kids;
    while (!stack.empty()) {
      Slot& s = slot(stack.back());
      stack.pop_back();
      if (s.entry.valued) out.emplace_back(s.path, &s.entry.value);
      sorted_children(s, kids);
      stack.insert(stack.end(), kids.rbegin(), kids.rend());
    }
    return out;
  }

  std::vector<std::pair<Path, const V*>> collect_subtree(const Path& path) const {
    std::vector<std::pair<Path, const V*>> out;
    for (auto& [p, v] : const_cast<PathTable*>(this)->collect_subtree(path))
      out.emplace_back(std::move(p), v);
    return out;
  }

  // Removes the entries at and below the path; the valued ones come back,
  // children before their parents, siblings in child order.
  std::vector<std::pair<Path, V>> drain_subtree(const Path& path) {
    std::vector<std::pair<Path, V>> out;
    const uint32_t top = find_slot(path);
    if (top == kNone) return out;
    last_.forget();
    const uint32_t above = slot(top).parent;
    struct Item {
      uint32_t slot;
      bool exit;
    };
    std::vector<Item> stack{{top, false}};
    std::vector<uint32_t> kids;
    while (!stack.empty()) {
      const Item item = stack.back();
      stack.pop_back();
      Slot& s = slot(item.slot);
      if (item.exit) {
        if (s.entry.valued) out.emplace_back(s.path, *take_value(s.entry));
        drop(item.slot);
        continue;
      }
      stack.push_back({item.slot, true});
      sorted_children(s, kids);
      for (auto c = kids.rbegin(); c != kids.rend(); ++c) stack.push_back({*c, false});
    }
    if (above != kNone) prune_from(above);
    return out;
  }

  // Every valued entry, in no particular order.
  template <class F>
  void for_each(F&& f) {
    for (uint32_t i = 0; i < used_; ++i)
      if (Slot& s = slot(i); s.entry.valued) f(std::as_const(s.path), s.entry.value);
  }
  template <class F>
  void for_each(F&& f) const {
    for (uint32_t i = 0; i < used_; ++i)
      if (const Slot& s = slot(i); s.entry.valued) f(s.path, s.entry.value);
  }

  uint64_t valued_count() const { return valued_; }
  size_t entry_count() const { return index_.size(); }
  bool empty() const { return index_.size() == 0; }
  void clear() { *this = PathTable(); }

 private:
  static constexpr uint32_t kNone = PathSlotIndex::kNone;

  // Entries sit in slots that never move: a found entry stays put until
  // erased, and the table is freed a chunk at a time.
  struct Slot {
    Path path;
    Entry entry;
    uint32_t parent = kNone;
    uint32_t first_child = kNone;
    uint32_t next_sibling = kNone;
    uint32_t prev_sibling = kNone;
  };
  Slot& slot(uint32_t i) const { return slots_[i]; }

  uint32_t find_slot(const Path& path) const {
    return index_.find(path, [this](uint32_t s) -> const Path& { return slot(s).path; });
  }

  // A new entry for a path the table does not hold; the value, when given,
  // is moved in once.
  uint32_t add(const Path& path, V* value) {
    uint32_t i;
    if (!free_.empty()) {
      i = free_.back();
      free_.pop_back();
    } else {
      ROVU_CHECK(used_ != kNone, "path table full");
      i = used_++;
      slots_.make_room(i);
    }
    Slot& s = slot(i);
    s.path = path;
    if (value != nullptr) {
      s.entry.value = std::move(*value);
      s.entry.valued = true;
    }
    index_.insert(path, i);
    return i;
  }
  void set_value(Entry& e, V value) {
    e.value = std::move(value);
    e.valued = true;
    ++valued_;
  }
  std::optional<V> take_value(Entry& e) {
    std::optional<V> taken = std::move(e.value);
    e.value = V{};
    e.valued = false;
    --valued_;
    return taken;
  }
  void link(uint32_t parent, uint32_t child) {
    Slot& p = slot(parent);
    Slot& c = slot(child);
    c.parent = parent;
    c.next_sibling = p.first_child;
    c.prev_sibling = kNone;
    if (p.first_child != kNone) slot(p.first_child).prev_sibling = child;
    p.first_child = child;
    ++p.entry.children.count;
  }
  void unlink(uint32_t child) {
    Slot& c = slot(child);
    if (c.parent == kNone) return;
    Slot& p = slot(c.parent);
    if (c.prev_sibling != kNone)
      slot(c.prev_sibling).next_sibling = c.next_sibling;
    else
      p.first_child = c.next_sibling;
    if (c.next_sibling != kNone) slot(c.next_sibling).prev_sibling = c.prev_sibling;
    --p.entry.children.count;
    c.parent = c.next_sibling = c.prev_sibling = kNone;
  }
  // Unlinks the entry and frees its slot; its children must be gone. A free
  // slot holds no value, so walks over the slots pass it.
  void drop(uint32_t i) {
    unlink(i);
    Slot& s = slot(i);
    index_.erase(s.path, i);
    s = Slot();
    free_.push_back(i);
  }
  // Removes the entry, then each ancestor, while left with neither value
  // nor children.
  void prune_from(uint32_t i) {
    while (i != kNone && !slot(i).entry.valued && slot(i).entry.children.empty()) {
      const uint32_t up = slot(i).parent;
      drop(i);
      i = up;
    }
  }
  void sorted_children(const Slot& s, std::vector<uint32_t>& out) const {
    out.clear();
    for (uint32_t c = s.first_child; c != kNone; c = slot(c).next_sibling) out.push_back(c);
    std::sort(out.begin(), out.end(), [this](uint32_t a, uint32_t b) { return slot(a).path < slot(b).path; });
  }

  // The entry last found, by path. A copy starts without.
  struct LastFound {
    Path path;
    Entry* entry = nullptr;
    LastFound() = default;
    LastFound(const LastFound&) noexcept {}
    LastFound& operator=(const LastFound&) noexcept {
      forget();
      return *this;
    }
    void forget() {
      path = Path();
      entry = nullptr;
    }
  };

  Entry* lookup(const Path& path) const {
    if (last_.entry != nullptr && last_.path == path) return last_.entry;
    const uint32_t s = find_slot(path);
    if (s == kNone) return nullptr;
    last_.path = path;
    last_.entry = &slot(s).entry;
    return last_.entry;
  }

  SlotChunks<Slot> slots_;
  PathSlotIndex index_;
  std::vector<uint32_t> free_;
  uint32_t used_ = 0;  // slots handed out so far, free ones included
  uint64_t valued_ = 0;
  mutable LastFound last_;
};

}  // namespace rovuvirod::usd::pcp
