#include "reduce/meshopt_calls.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "rovuvirod/common/error.h"
#include "scene/scan.h"

namespace rovuvirod::scene::reduce::meshopt {
namespace {

// What every index-list entry point asserts: whole triangles, every index
// inside the vertex range.
void check_triangles(std::span<const std::uint32_t> indices, std::size_t vertex_count) {
  ROVU_CHECK(indices.size() % 3 == 0, "meshopt: index count is not a multiple of three");
  ROVU_CHECK(vertex_count <= std::numeric_limits<std::uint32_t>::max(), "meshopt: vertex count past 32 bits");
  ROVU_CHECK(all_below(indices, vertex_count), "meshopt: index past the vertex count");
}

std::size_t remap_pass(std::span<std::uint32_t> remap, std::span<const std::uint32_t> indices,
                       std::span<const meshopt_Stream> streams) {
  ROVU_CHECK(!streams.empty() && streams.size() <= kMaxStreams, "meshopt: remap stream count out of range");
  for (const meshopt_Stream& s : streams) {
    ROVU_CHECK(s.size > 0 && s.size <= 256 && s.stride == s.size, "meshopt: remap stream element size");
    ROVU_CHECK(s.data != nullptr, "meshopt: remap stream without data");
  }
  return meshopt_generateVertexRemapMulti(remap.data(), indices.data(), indices.size(), remap.size(),
                                          streams.data(), streams.size());
}

}  // namespace

std::size_t vertex_remap(std::span<std::uint32_t> remap, std::span<const std::uint32_t> indices,
                         std::span<const Stream> streams) {
  const std::size_t n = remap.size();
  check_triangles(indices, n);
  if (indices.empty() || n == 0) {
    std::fill(remap.begin(), remap.end(), 0xFFFFFFFFu);
    return 0;
  }
  std::vector<meshopt_Stream> pass;
  pass.reserve(kMaxStreams);
  std::vector<std::uint32_t> classes;
  std::size_t next = 0, unique = 0;
  // Each later pass compares the classes of the passes before it as its
  // first stream, so two vertices end equal only when every stream agrees.
  do {
    pass.clear();
    if (next > 0) {
      classes.assign(remap.begin(), remap.end());
      pass.push_back({classes.data(), sizeof(std::uint32_t), sizeof(std::uint32_t)});
    }
    while (next < streams.size() && pass.size() < kMaxStreams) {
      pass.push_back({streams[next].data, streams[next].size, streams[next].size});
      ++next;
    }
    unique = remap_pass(remap, indices, pass);
  } while (next < streams.size());
  return unique;
}

namespace {

// The cache optimiser rescores the triangles of every vertex in its cache at
// each triangle it emits, so a vertex shared by v triangles costs about v²:
// a fan of a million triangles around one corner takes hours. Summed over
// the vertices, that cost is at most a few times the index count for the
// meshes people make (a cap of a few hundred segments included).
bool cache_order_affordable(std::span<const std::uint32_t> indices, std::size_t vertex_count) {
  std::vector<std::uint32_t> uses(vertex_count, 0);
  for (const std::uint32_t i : indices) ++uses[i];
  std::uint64_t cost = 0;
  for (const std::uint32_t u : uses) cost += std::uint64_t{u} * u;
  return cost <= std::max<std::uint64_t>(std::uint64_t{1} << 26, std::uint64_t{32} * indices.size());
}

}  // namespace

bool best_cache_order_affordable(std::span<const std::uint32_t> indices, std::size_t vertex_count) {
  check_triangles(indices, vertex_count);
  return cache_order_affordable(indices, vertex_count);
}

void optimize_vertex_cache_best(std::span<std::uint32_t> destination, std::span<const std::uint32_t> indices,
                                std::size_t vertex_count) {
  check_triangles(indices, vertex_count);
  ROVU_CHECK(destination.size() == indices.size(), "meshopt: cache order destination of another length");
  if (indices.empty()) return;
  meshopt_optimizeVertexCache(destination.data(), indices.data(), indices.size(), vertex_count);
}

void optimize_vertex_cache(std::span<std::uint32_t> indices, std::size_t vertex_count) {
  check_triangles(indices, vertex_count);
  if (indices.empty()) return;
  if (cache_order_affordable(indices, vertex_count)) {
    meshopt_optimizeVertexCache(indices.data(), indices.data(), indices.size(), vertex_count);
  } else {
    // Linear in the index count whatever the sharing, for a slightly worse order.
    meshopt_optimizeVertexCacheFifo(indices.data(), indices.data(), indices.size(), vertex_count, 16);
  }
}

std::vector<std::uint8_t> encode_indices(std::span<const std::uint32_t> indices, std::size_t vertex_count) {
  ROVU_CHECK(vertex_count <= std::numeric_limits<std::uint32_t>::max(), "meshopt: vertex count past 32 bits");
  ROVU_CHECK(all_below(indices, vertex_count), "meshopt: index past the vertex count");
  std::vector<std::uint8_t> out(meshopt_encodeIndexSequenceBound(indices.size(), vertex_count));
  const std::uint32_t none = 0;
  out.resize(meshopt_encodeIndexSequence(out.data(), out.size(), indices.empty() ? &none : indices.data(),
                                         indices.size()));
  ROVU_CHECK(!out.empty(), "meshopt: index encoding did not fit its bound");
  out.shrink_to_fit();
  return out;
}

void decode_indices(std::span<std::uint32_t> out, std::span<const std::uint8_t> encoded) {
  const int failed = meshopt_decodeIndexSequence(out.data(), out.size(), sizeof(std::uint32_t),
                                                 encoded.data(), encoded.size());
  ROVU_CHECK(failed == 0, "meshopt: an index list encoded here does not decode");
}

std::size_t simplify_sloppy(std::span<std::uint32_t> destination, std::span<const std::uint32_t> indices,
                            std::span<const float> positions, std::size_t target_index_count,
                            float target_error, float* result_error) {
  ROVU_CHECK(positions.size() % 3 == 0, "meshopt: positions are not whole triples");
  const std::size_t vertex_count = positions.size() / 3;
  check_triangles(indices, vertex_count);
  ROVU_CHECK(target_index_count <= indices.size(), "meshopt: sloppy target above the index count");
  ROVU_CHECK(destination.size() >= indices.size(), "meshopt: sloppy destination shorter than the indices");
  if (indices.empty()) {
    if (result_error) *result_error = 0;
    return 0;
  }
  return meshopt_simplifySloppy(destination.data(), indices.data(), indices.size(), positions.data(),
                                vertex_count, 3 * sizeof(float), target_index_count, target_error,
                                result_error);
}

}  // namespace rovuvirod::scene::reduce::meshopt
