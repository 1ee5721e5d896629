// Resolver cache scopes. A unit of work that may open packages (an import,
// a layer open, an anchoring) enters a scope on its thread; while a scope is
// open, caches kept in its ScopedCache are shared by everything inside it,
// and nested scopes share the innermost cache. When the last scope (and the
// last caller reference) goes, the cache and everything in it are released,
// so a later scope reads package files afresh.
//
// Each thread has its own stack of scopes. A ScopedCache is shared (atomic
// count) and locked, so a reference may cross threads.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "rovuvirod/common/error.h"

namespace rovuvirod::usd::ar {

// The caches of one scope, one object per cache kind, made on first use.
class ScopedCache {
 public:
  // The cache object of kind K (default-constructible), created empty when missing.
  template <class K>
  std::shared_ptr<K> get_or_insert() {
    std::lock_guard guard(lock_);
    Entry& e = caches_.try_emplace(std::type_index(typeid(K)), Entry{typeid(K), nullptr}).first->second;
    if (!e.object) e.object = std::make_shared<K>();
    ROVU_CHECK(e.type == std::type_index(typeid(K)), "a cache is kept under its own type");
    return std::static_pointer_cast<K>(e.object);
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> object;
  };
  std::mutex lock_;
  std::unordered_map<std::type_index, Entry> caches_;
};

// One entered scope: the ScopedCache in use. Leaving it (destruction, or
// close()) removes the innermost stack entry of that cache on this thread.
class CacheScope {
 public:
  CacheScope(CacheScope&& other) noexcept : cache_(std::move(other.cache_)) {}
  CacheScope& operator=(CacheScope&& other) noexcept;
  CacheScope(const CacheScope&) = delete;
  CacheScope& operator=(const CacheScope&) = delete;
  ~CacheScope() { close(); }

  ScopedCache& cache() const { return *cache_; }
  const std::shared_ptr<ScopedCache>& shared() const { return cache_; }
  void close();

 private:
  friend CacheScope current_scoped_cache();
  explicit CacheScope(std::shared_ptr<ScopedCache> cache) : cache_(std::move(cache)) {}
  std::shared_ptr<ScopedCache> cache_;
};

// Enters a scope on the calling thread: the innermost open scope's cache, or
// a new empty one when no scope is open. Every call pushes one stack entry.
CacheScope current_scoped_cache();
// Leaves the scope that entered this cache most recently (from the innermost
// entry outwards); a cache that is not on the stack changes nothing.
void close_cache_scope(const std::shared_ptr<ScopedCache>& cache);
// The innermost open scope's cache without entering a scope; null when none.
std::shared_ptr<ScopedCache> peek_scoped_cache();
// The number of entries on this thread's stack (tests).
size_t cache_scope_depth();

}  // namespace rovuvirod::usd::ar
