/*
 * Keeps resolved paths in a recency-ordered list with a hash index of iterators into it, both
 * guarded by one mutex. Splicing moves a node without invalidating its iterator, so the index
 * stays right while the order changes.
 */
#include "protocol/path_cache.h"

namespace rovuvirod::desktop::protocol {

std::string ResolvedPathCache::key(std::string_view procedure, std::string_view file_id,
                                   std::string_view name) {
  std::string k;
  k.reserve(procedure.size() + file_id.size() + name.size() + 2);
  // The NUL separators mark the field boundaries, so ("ab", "c") and ("a", "bc") give different
  // keys as long as no field holds a NUL itself.
  k.append(procedure).append(1, '\0').append(file_id).append(1, '\0').append(name);
  return k;
}

std::optional<std::string> ResolvedPathCache::lookup(const std::string& key, common::Clock::SteadyTime now) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second->stored) >= kFresh)
    return std::nullopt;
  return it->second->path;
}

void ResolvedPathCache::store(const std::string& key, std::string path, common::Clock::SteadyTime now) {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->path = std::move(path);
    it->second->stored = now;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (order_.size() >= kCapacity) {
    // The index goes first, because its key is read from the node that pop_back destroys.
    index_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front(Entry{key, std::move(path), now});
  index_.emplace(key, order_.begin());
}

std::size_t ResolvedPathCache::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace rovuvirod::desktop::protocol
