// The post-transform cache order of a scene's index lists, list by list, as
// meshopt::optimize_vertex_cache gives it, for less work where lists are
// made of parts that share no vertex (a merged draw call's members) and
// parts repeat (a kit's props of one shape).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace rovuvirod::scene::reduce {

// The best order's greedy walk never leaves a run of triangles whose
// vertices no other triangle uses until the run is done, and it sees
// vertices only as equal or not: a list of such runs orders as its runs do
// one by one, and a run that repeats an earlier one up to its vertex
// numbers takes that one's order. Keeps the orders of small runs, up to a
// fixed number of indices; one per scene, not shared between threads.
class CacheOrder {
 public:
  // Reorders `indices` exactly as meshopt::optimize_vertex_cache does.
  void reorder(std::span<std::uint32_t> indices, std::size_t vertex_count);

 private:
  // A short run: renumbered, looked up, kept when new.
  void reorder_run(std::span<std::uint32_t> run);

  struct Kept {
    std::size_t at, size;  // in `inputs_` and `outputs_`
  };
  std::unordered_multimap<std::uint64_t, Kept> kept_;  // by the hash of the renumbered run
  std::vector<std::uint32_t> inputs_, outputs_;        // renumbered runs and their orders
  // Scratch kept from list to list.
  std::vector<std::uint32_t> last_, ends_, local_, original_, renumbered_, ordered_;
};

}  // namespace rovuvirod::scene::reduce
