// The cache order run by run and from kept orders, against the library's
// order of each whole list.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <random>
#include <vector>

#include "reduce/cache_order.h"
#include "reduce/meshopt_calls.h"

namespace rovuvirod::scene::reduce {
namespace {

using Triangles = std::vector<std::array<std::uint32_t, 3>>;

// A w x h grid of quads, its triangles in a shuffled order, some turned.
Triangles grid(std::uint32_t w, std::uint32_t h, std::mt19937& rng) {
  Triangles tris;
  const auto at = [&](std::uint32_t x, std::uint32_t y) { return y * (w + 1) + x; };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      tris.push_back({at(x, y), at(x + 1, y), at(x, y + 1)});
      tris.push_back({at(x + 1, y), at(x + 1, y + 1), at(x, y + 1)});
    }
  std::shuffle(tris.begin(), tris.end(), rng);
  for (auto& t : tris)
    if (rng() % 3 == 0) std::rotate(t.begin(), t.begin() + 1, t.end());
  return tris;
}

std::uint32_t vertices_of(const Triangles& tris) {
  std::uint32_t n = 0;
  for (const auto& t : tris) n = std::max({n, t[0] + 1, t[1] + 1, t[2] + 1});
  return n;
}

// Parts laid one after another, each over vertices of its own drawn at
// random from `vertex_count` (the rest unused).
struct List {
  std::vector<std::uint32_t> indices;
  std::size_t vertex_count;
};
List lay_out(const std::vector<Triangles>& parts, std::size_t spare, std::mt19937& rng) {
  std::size_t used = 0;
  for (const auto& p : parts) used += vertices_of(p);
  std::vector<std::uint32_t> ids(used + spare);
  std::iota(ids.begin(), ids.end(), 0u);
  std::shuffle(ids.begin(), ids.end(), rng);
  List list{{}, ids.size()};
  std::size_t next = 0;
  for (const auto& p : parts) {
    for (const auto& t : p)
      for (std::uint32_t v : t) list.indices.push_back(ids[next + v]);
    next += vertices_of(p);
  }
  return list;
}

struct Case {
  const char* what;
  List list;
};

std::vector<Case> cases() {
  std::mt19937 rng(7);
  std::vector<Case> out;
  // Members of a merged draw call: a few shapes, each many times over.
  const std::vector<Triangles> shapes = {grid(6, 5, rng), grid(9, 3, rng), grid(1, 1, rng),
                                         grid(12, 11, rng)};
  std::vector<Triangles> members;
  for (int i = 0; i < 40; ++i) members.push_back(shapes[(i * 7) % shapes.size()]);
  out.push_back({"repeated members", lay_out(members, 50, rng)});
  // One run longer than those kept, between short ones.
  out.push_back({"long run", lay_out({shapes[0], grid(120, 100, rng), shapes[1], shapes[0]}, 0, rng)});
  // Two grids whose triangles alternate are one run.
  {
    const Triangles a = grid(8, 8, rng), b = grid(7, 9, rng);
    const std::uint32_t base = vertices_of(a);
    Triangles mixed;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
      if (i < a.size()) mixed.push_back(a[i]);
      if (i < b.size()) mixed.push_back({b[i][0] + base, b[i][1] + base, b[i][2] + base});
    }
    out.push_back({"interleaved", lay_out({mixed, shapes[2]}, 3, rng)});
  }
  // A soup: lone triangles, some degenerate, some repeated.
  {
    std::vector<Triangles> soup;
    for (int i = 0; i < 300; ++i)
      soup.push_back(i % 5 == 0   ? Triangles{{0, 0, 1}}
                     : i % 7 == 0 ? Triangles{{0, 1, 2}, {0, 1, 2}}
                                  : Triangles{{0, 1, 2}});
    out.push_back({"soup", lay_out(soup, 0, rng)});
  }
  // A fan too shared for the best order, beside a small part: FIFO for all.
  {
    Triangles fan;
    for (std::uint32_t k = 1; k < 20000; ++k) fan.push_back({0, k, k + 1});
    out.push_back({"fan", lay_out({shapes[1], fan}, 0, rng)});
  }
  return out;
}

std::vector<std::uint32_t> library_order(const List& list) {
  std::vector<std::uint32_t> expected = list.indices;
  meshopt::optimize_vertex_cache(expected, list.vertex_count);
  return expected;
}

TEST(CacheOrder, EachListOrdersAsTheLibraryOrdersIt) {
  for (const Case& c : cases()) {
    std::vector<std::uint32_t> ordered = c.list.indices;
    CacheOrder order;
    order.reorder(ordered, c.list.vertex_count);
    EXPECT_EQ(ordered, library_order(c.list)) << c.what;
  }
}

// One order for every list, twice over: the second time every short run
// takes a kept order.
TEST(CacheOrder, KeptOrdersServeLaterLists) {
  const std::vector<Case> all = cases();
  CacheOrder order;
  for (int round = 0; round < 2; ++round)
    for (const Case& c : all) {
      std::vector<std::uint32_t> ordered = c.list.indices;
      order.reorder(ordered, c.list.vertex_count);
      EXPECT_EQ(ordered, library_order(c.list)) << c.what << " round " << round;
    }
}

}  // namespace
}  // namespace rovuvirod::scene::reduce
