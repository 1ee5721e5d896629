// Path-keyed containers of composition. A PathTable answers what is stored
// at a path and what is stored at or below it: every path that holds a
// value keeps an entry for each ancestor, and every entry knows its direct
// children (in path text order), so a subtree is walked from its top
// without scanning the table. PathSet is the plain hash set beside it.
//
// Paths hash by their stored hash with no per-table seed; keys compare as
// paths do (same record, or equal hash and text). Walks use explicit stacks.
// A table remembers the entry it found last, since readers ask for the same
// path several times in a row: like the tables' owners, not for concurrent
// readers.
#pragma once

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

// An entry's children, by path text (a prefix first). Most entries are
// leaves: the set is made with the first child and goes with the last.
class PathChildren {
 public:
  PathChildren() = default;
  explicit PathChildren(const Path& first) { insert(first); }
  PathChildren(const PathChildren& o) : set_(o.set_ ? std::make_unique<std::set<Path>>(*o.set_) : nullptr) {}
  PathChildren& operator=(const PathChildren& o) {
    if (this != &o) set_ = o.set_ ? std::make_unique<std::set<Path>>(*o.set_) : nullptr;
    return *this;
  }
  PathChildren(PathChildren&&) noexcept = default;
  PathChildren& operator=(PathChildren&&) noexcept = default;

  bool empty() const { return set_ == nullptr; }
  size_t size() const { return set_ == nullptr ? 0 : set_->size(); }
  void insert(const Path& child) {
    if (set_ == nullptr) set_ = std::make_unique<std::set<Path>>();
    set_->insert(child);
  }
  void erase(const Path& child) {
    if (set_ == nullptr) return;
    set_->erase(child);
    if (set_->empty()) set_.reset();
  }
  std::set<Path>::const_iterator begin() const { return all().begin(); }
  std::set<Path>::const_iterator end() const { return all().end(); }
  std::set<Path>::const_reverse_iterator rbegin() const { return all().rbegin(); }
  std::set<Path>::const_reverse_iterator rend() const { return all().rend(); }

 private:
  const std::set<Path>& all() const {
    static const std::set<Path> none;
    return set_ == nullptr ? none : *set_;
  }
  std::unique_ptr<std::set<Path>> set_;
};

template <class V>
class PathTable {
 public:
  struct Entry {
    std::optional<V> value;
    PathChildren children;
  };

  // Stores the value; ancestors get placeholder entries as needed.
  std::optional<V> insert(const Path& path, V value) {
    if (auto it = entries_.find(path); it != entries_.end()) {
      std::optional<V> previous = std::exchange(it->second.value, std::move(value));
      if (!previous) ++valued_;
      return previous;
    }
    entries_.emplace(path, Entry{std::move(value), {}});
    ++valued_;
    Path p = path;
    while (std::optional<Path> parent = p.parent()) {
      auto it = entries_.find(*parent);
      if (it != entries_.end()) {
        it->second.children.insert(p);
        break;
      }
      entries_.emplace(*parent, Entry{std::nullopt, PathChildren(p)});
      p = std::move(*parent);
    }
    return std::nullopt;
  }

  // The stored value, after giving the path the default when it has none.
  V& value_or_insert(const Path& path, V fallback) {
    auto it = entries_.find(path);
    if (it != entries_.end() && !it->second.value) {
      it->second.value = std::move(fallback);
      ++valued_;
    } else if (it == entries_.end()) {
      insert(path, std::move(fallback));
      it = entries_.find(path);
    }
    ROVU_CHECK(it != entries_.end() && it->second.value, "just inserted");
    return *it->second.value;
  }

  const Entry* get(const Path& path) const { return lookup(path); }
  V* find(const Path& path) {
    Entry* e = lookup(path);
    return e == nullptr || !e->value ? nullptr : &*e->value;
  }
  const V* find(const Path& path) const { return const_cast<PathTable*>(this)->find(path); }

  // Takes the value away and prunes the entries that no longer serve.
  std::optional<V> remove_value(const Path& path) {
    auto it = entries_.find(path);
    if (it == entries_.end() || !it->second.value) return std::nullopt;
    last_.forget();
    std::optional<V> taken = std::move(it->second.value);
    it->second.value.reset();
    --valued_;
    if (it->second.children.empty()) {
      entries_.erase(it);
      prune_above(path);
    }
    return taken;
  }

  // The valued entries at and below the path, in pre-order.
  std::vector<std::pair<Path, V*>> collect_subtree(const Path& path) {
    std::vector<std::pair<Path, V*>> out;
    std::vector<Path> stack{path};
    while (!stack.empty()) {
      Path p = std::move(stack.back());
      stack.pop_back();
      auto it = entries_.find(p);
      if (it == entries_.end()) continue;
      if (it->second.value) out.emplace_back(p, &*it->second.value);
      for (auto c = it->second.children.rbegin(); c != it->second.children.rend(); ++c) stack.push_back(*c);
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
    if (!entries_.contains(path)) return out;
    last_.forget();
    struct Item {
      Path path;
      bool exit;
    };
    std::vector<Item> stack{{path, false}};
    std::vector<std::optional<V>> parked;  // values of entries whose children are pending
    while (!stack.empty()) {
      Item item = std::move(stack.back());
      stack.pop_back();
      if (item.exit) {
        std::optional<V> v = std::move(parked.back());
        parked.pop_back();
        if (v) {
          --valued_;
          out.emplace_back(std::move(item.path), std::move(*v));
        }
        continue;
      }
      auto it = entries_.find(item.path);
      if (it == entries_.end()) continue;
      Entry entry = std::move(it->second);
      entries_.erase(it);
      parked.push_back(std::move(entry.value));
      stack.push_back({item.path, true});
      for (auto c = entry.children.rbegin(); c != entry.children.rend(); ++c) stack.push_back({*c, false});
    }
    prune_above(path);
    return out;
  }

  // Every valued entry, in no particular order.
  template <class F>
  void for_each(F&& f) {
    for (auto& [path, entry] : entries_)
      if (entry.value) f(path, *entry.value);
  }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [path, entry] : entries_)
      if (entry.value) f(path, *entry.value);
  }

  uint64_t valued_count() const { return valued_; }
  size_t entry_count() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    last_.forget();
    entries_.clear();
    valued_ = 0;
  }

 private:
  // The entry last found, by path: entries live in map nodes, which stay put
  // until erased, so every erasing member forgets it. A copy starts without.
  struct LastFound {
    Path path;
    Entry* entry = nullptr;
    LastFound() = default;
    LastFound(const LastFound&) {}
    LastFound& operator=(const LastFound&) {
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
    auto it = const_cast<std::unordered_map<Path, Entry>&>(entries_).find(path);
    if (it == entries_.end()) return nullptr;
    last_.path = path;
    last_.entry = &it->second;
    return last_.entry;
  }

  // After `path` lost its entry: take it out of its parent's children and
  // remove each ancestor left with neither value nor children.
  void prune_above(const Path& path) {
    Path p = path;
    while (std::optional<Path> parent = p.parent()) {
      auto it = entries_.find(*parent);
      if (it == entries_.end()) return;
      it->second.children.erase(p);
      if (it->second.value || !it->second.children.empty()) return;
      entries_.erase(it);
      p = std::move(*parent);
    }
  }

  std::unordered_map<Path, Entry> entries_;
  uint64_t valued_ = 0;
  mutable LastFound last_;
};

}  // namespace rovuvirod::usd::pcp
