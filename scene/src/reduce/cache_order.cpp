#include "reduce/cache_order.h"

#include <algorithm>
#include <cstring>

#include "reduce/meshopt_calls.h"

namespace rovuvirod::scene::reduce {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
// Runs up to this many indices are renumbered and looked up; longer ones
// are ordered in place, as they rarely repeat and their copies would cost
// memory.
constexpr std::size_t kKeptRun = std::size_t{1} << 16;
// The kept orders' indices at most, inputs and outputs each.
constexpr std::size_t kKeptIndices = std::size_t{1} << 20;

}  // namespace

void CacheOrder::reorder(std::span<std::uint32_t> indices, std::size_t vertex_count) {
  if (indices.empty()) return;
  if (!meshopt::best_cache_order_affordable(indices, vertex_count)) {
    meshopt::optimize_vertex_cache(indices, vertex_count);
    return;
  }
  // A run ends at the triangle where every vertex used so far is used for
  // the last time.
  const std::size_t triangles = indices.size() / 3;
  last_.assign(vertex_count, 0);
  for (std::size_t t = 0; t < triangles; ++t)
    for (int k = 0; k < 3; ++k) last_[indices[3 * t + k]] = static_cast<std::uint32_t>(t);
  ends_.clear();
  std::size_t reach = 0;
  for (std::size_t t = 0; t < triangles; ++t) {
    for (int k = 0; k < 3; ++k) reach = std::max<std::size_t>(reach, last_[indices[3 * t + k]]);
    if (reach == t) ends_.push_back(static_cast<std::uint32_t>(3 * (t + 1)));
  }
  // Large lists give their scratch back before the library takes its own.
  const auto release = [](std::vector<std::uint32_t>& list) {
    if (list.size() > kKeptRun) std::vector<std::uint32_t>().swap(list);
  };
  release(last_);
  // The long runs first, so that the renumbering's slots are not held
  // while the library orders them.
  bool short_runs = false;
  for (std::size_t r = 0, from = 0; r < ends_.size(); from = ends_[r++]) {
    const std::span<std::uint32_t> run = indices.subspan(from, ends_[r] - from);
    if (run.size() <= kKeptRun)
      short_runs = true;
    else
      meshopt::optimize_vertex_cache_best(run, run, vertex_count);
  }
  if (short_runs) {
    local_.assign(vertex_count, kNone);
    for (std::size_t r = 0, from = 0; r < ends_.size(); from = ends_[r++])
      if (ends_[r] - from <= kKeptRun) reorder_run(indices.subspan(from, ends_[r] - from));
    release(local_);
  }
  release(ends_);
}

void CacheOrder::reorder_run(std::span<std::uint32_t> run) {
  // Vertices renumbered in order of first use, and hashed (FNV-1a a word
  // at a time) as they go; runs share none, so each vertex's slot in
  // `local_` is set once.
  original_.clear();
  renumbered_.resize(run.size());
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (std::size_t i = 0; i < run.size(); ++i) {
    std::uint32_t& slot = local_[run[i]];
    if (slot == kNone) {
      slot = static_cast<std::uint32_t>(original_.size());
      original_.push_back(run[i]);
    }
    renumbered_[i] = slot;
    hash = (hash ^ slot) * 0x100000001b3u;
  }
  const std::uint32_t* order = nullptr;
  const auto [first, end] = kept_.equal_range(hash);
  for (auto it = first; it != end && order == nullptr; ++it)
    if (it->second.size == run.size() &&
        std::memcmp(inputs_.data() + it->second.at, renumbered_.data(), run.size_bytes()) == 0)
      order = outputs_.data() + it->second.at;
  if (order == nullptr) {
    ordered_.resize(run.size());
    meshopt::optimize_vertex_cache_best(ordered_, renumbered_, original_.size());
    order = ordered_.data();
    if (inputs_.size() + run.size() <= kKeptIndices) {
      kept_.emplace(hash, Kept{inputs_.size(), run.size()});
      inputs_.insert(inputs_.end(), renumbered_.begin(), renumbered_.end());
      outputs_.insert(outputs_.end(), ordered_.begin(), ordered_.end());
      order = outputs_.data() + (outputs_.size() - run.size());
    }
  }
  for (std::size_t i = 0; i < run.size(); ++i) run[i] = original_[order[i]];
}

}  // namespace rovuvirod::scene::reduce
