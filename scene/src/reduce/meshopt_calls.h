// The library calls of the reducer, each behind the checks of what the
// library asserts (it is built with assertions on): a call that would trip an
// assertion is a broken invariant here and ends the process with a message
// instead of an abort without one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rovuvirod::scene::reduce::meshopt {

// One tightly packed vertex stream.
struct Stream {
  const void* data = nullptr;
  std::size_t size = 0;  // bytes per element, 1..256
};

// The library takes at most this many streams in one remap.
inline constexpr std::size_t kMaxStreams = 16;

// Vertices equal in every stream share one new index; new indices follow the
// first use by `indices`; unreferenced vertices get 0xFFFFFFFF. Returns the
// number of distinct vertices. Any number of streams: beyond the library's
// limit the remap runs in passes, each carrying the previous pass's classes
// as one more stream.
std::size_t vertex_remap(std::span<std::uint32_t> remap, std::span<const std::uint32_t> indices,
                         std::span<const Stream> streams);

// Reorders the triangles for the post-transform cache, in place; a mesh
// whose vertices are shared by so many triangles that the best order would
// cost time quadratic in them gets the linear FIFO order instead.
void optimize_vertex_cache(std::span<std::uint32_t> indices, std::size_t vertex_count);
// Whether optimize_vertex_cache takes the best order for this mesh, not the FIFO one.
bool best_cache_order_affordable(std::span<const std::uint32_t> indices, std::size_t vertex_count);
// The best order whatever its cost, into `destination`: as long as `indices`,
// and either the same span (in place) or apart from it.
void optimize_vertex_cache_best(std::span<std::uint32_t> destination, std::span<const std::uint32_t> indices,
                                std::size_t vertex_count);

// An index list in the library's compressed form for index sequences (about
// a byte an index where neighbouring entries are close), and back exactly,
// entry for entry: for keeping a list aside in a fraction of its size.
std::vector<std::uint8_t> encode_indices(std::span<const std::uint32_t> indices, std::size_t vertex_count);
// Fills `out`, which has the encoded list's length.
void decode_indices(std::span<std::uint32_t> out, std::span<const std::uint8_t> encoded);

// The library's sloppy simplifier over tightly packed positions.
std::size_t simplify_sloppy(std::span<std::uint32_t> destination, std::span<const std::uint32_t> indices,
                            std::span<const float> positions, std::size_t target_index_count,
                            float target_error, float* result_error);

}  // namespace rovuvirod::scene::reduce::meshopt
