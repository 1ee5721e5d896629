// The resolved-path cache of the media scheme: at most 512 answers of the
// controller, least recently used evicted first, each fresh for 5 seconds.
// A stale entry is never returned but stays until overwritten or evicted.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "rovuvirod/common/clock.h"

namespace rovuvirod::desktop::protocol {

class ResolvedPathCache {
 public:
  static constexpr std::size_t kCapacity = 512;
  static constexpr std::chrono::seconds kFresh{5};

  // Key: the procedure, the file id (empty for program targets) and the name.
  static std::string key(std::string_view procedure, std::string_view file_id, std::string_view name);

  // The path when the entry is fresh; a lookup marks it most recently used.
  std::optional<std::string> lookup(const std::string& key, common::Clock::SteadyTime now);
  void store(const std::string& key, std::string path, common::Clock::SteadyTime now);
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    std::string path;
    common::Clock::SteadyTime stored;
  };
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace rovuvirod::desktop::protocol
