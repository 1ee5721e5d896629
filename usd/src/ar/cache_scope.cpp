#include "rovuvirod/usd/ar/cache_scope.h"

#include <algorithm>
#include <vector>

namespace rovuvirod::usd::ar {
namespace {

// Set when this thread's stack has been destroyed (during thread exit); a
// trivial thread-local, so it can still be read after the stack is gone.
thread_local bool stack_destroyed = false;

struct ScopeStack {
  std::vector<std::shared_ptr<ScopedCache>> entries;  // innermost last
  ~ScopeStack() {
    stack_destroyed = true;
    auto dropped = std::move(entries);  // released after the flag is set
  }
};

ScopeStack& stack() {
  thread_local ScopeStack s;
  return s;
}

}  // namespace

CacheScope& CacheScope::operator=(CacheScope&& other) noexcept {
  if (this != &other) {
    close();
    cache_ = std::move(other.cache_);
  }
  return *this;
}

void CacheScope::close() {
  if (!cache_) return;
  close_cache_scope(cache_);
  cache_.reset();
}

CacheScope current_scoped_cache() {
  ROVU_CHECK(!stack_destroyed, "cache scope entered after the thread's scope stack was destroyed");
  auto& entries = stack().entries;
  std::shared_ptr<ScopedCache> cache = entries.empty() ? std::make_shared<ScopedCache>() : entries.back();
  entries.push_back(cache);
  return CacheScope(std::move(cache));
}

void close_cache_scope(const std::shared_ptr<ScopedCache>& cache) {
  if (stack_destroyed) return;
  auto& entries = stack().entries;
  auto it = std::find(entries.rbegin(), entries.rend(), cache);
  if (it == entries.rend()) return;
  // Out of the vector first: releasing the cache must not meet a half-changed stack.
  std::shared_ptr<ScopedCache> removed = std::move(*it);
  entries.erase(std::next(it).base());
}

std::shared_ptr<ScopedCache> peek_scoped_cache() {
  ROVU_CHECK(!stack_destroyed, "cache scope read after the thread's scope stack was destroyed");
  const auto& entries = stack().entries;
  return entries.empty() ? nullptr : entries.back();
}

size_t cache_scope_depth() {
  return stack_destroyed ? 0 : stack().entries.size();
}

}  // namespace rovuvirod::usd::ar
