// Texture budget planning: count, edge cap, estimated GPU memory.
#include <algorithm>
#include <queue>
#include <utility>

#include "textures/textures.h"

namespace rovuvirod::scene::textures {
namespace {

// Decides which images survive the count budget and how large each survivor may be. Whole images
// go first, in the order of drops_before; then the edge cap is applied, and the costliest image by
// gpu_estimate is halved again and again until the memory budget is met or nothing can shrink. The
// kept images, their target edges and their estimates share one index.
unsigned drop_rank(TextureRole role) {
  return (static_cast<unsigned>(role) + 3) % 4;
}

}  // namespace

bool drops_before(const TextureCandidate& a, const TextureCandidate& b) {
  // Role values 1, 2, 3 and 0 rank 0, 1, 2 and 3, so value 1 is dropped first and value 0 last.
  const unsigned ra = drop_rank(a.role), rb = drop_rank(b.role);
  if (ra != rb) return ra < rb;
  return a.size.area() > b.size.area();
}

std::uint64_t gpu_estimate(std::uint32_t width, std::uint32_t height) {
  return 16 * std::uint64_t{width} * height / 3;
}

TexturePlan plan_texture_budgets(std::span<const TextureCandidate> candidates,
                                 const job::TextureBudget& budget, std::uint32_t halvings) {
  std::vector<TextureCandidate> order(candidates.begin(), candidates.end());
  TexturePlan plan;
  if (order.size() > budget.count) {
    std::stable_sort(order.begin(), order.end(), drops_before);
    const std::size_t drop = order.size() - budget.count;
    for (std::size_t i = 0; i < drop; ++i) plan.dropped.push_back(order[i].image);
    order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  // Shifting a 32-bit value by 32 or more is undefined, hence the test. An edge of 2048 gives 256
  // after 3 halvings and 1, not 0, after 12.
  const std::uint32_t cap = std::max<std::uint32_t>(1, halvings >= 32 ? 0 : budget.max_edge_px >> halvings);
  std::vector<std::uint64_t> estimate(order.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    plan.kept.push_back(order[i].image);
    plan.target_edge.push_back(std::min(order[i].size.longest(), cap));
    const ImageSize fitted = fitted_size(order[i].size.width, order[i].size.height, plan.target_edge[i]);
    estimate[i] = gpu_estimate(fitted.width, fitted.height);
    total += estimate[i];
  }
  // Halve the costliest image (the latest of equals) until the total fits
  // or nothing can shrink further.
  std::priority_queue<std::pair<std::uint64_t, std::size_t>> costliest;
  for (std::size_t i = 0; i < order.size(); ++i)
    if (plan.target_edge[i] >= 2) costliest.emplace(estimate[i], i);
  while (total > budget.gpu_bytes && !costliest.empty()) {
    const std::size_t i = costliest.top().second;
    costliest.pop();
    plan.target_edge[i] = std::max<std::uint32_t>(1, plan.target_edge[i] / 2);
    const ImageSize fitted = fitted_size(order[i].size.width, order[i].size.height, plan.target_edge[i]);
    total -= estimate[i];
    estimate[i] = gpu_estimate(fitted.width, fitted.height);
    total += estimate[i];
    // An image has at most one entry in the queue, pushed with its new estimate, so no stale cost
    // is ever popped. Edge 1 is not pushed, which ends the loop.
    if (plan.target_edge[i] >= 2) costliest.emplace(estimate[i], i);
  }
  return plan;
}

}  // namespace rovuvirod::scene::textures
