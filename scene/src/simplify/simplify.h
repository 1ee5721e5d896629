// Mesh and point-cloud simplifiers with the parameter lists of the mesh
// optimiser's own, for the two it has only in later versions than the one
// the converter links: an attribute-aware quadric edge-collapse simplifier
// and a colour-weighted point-cloud simplifier.
//
// Both keep a subset of the input vertices (collapses move a vertex onto a
// neighbour, never to a new place), work on tightly or loosely strided float
// data the caller owns, and write into a destination the caller sized.
// Errors are relative to the mesh extent: positions are scaled so that the
// largest side of their bounding box is 1. Preconditions are checked; a
// broken one ends the process with a message.
//
// The implementation uses GCC's vector extensions (`vector_size` types and
// their element-wise arithmetic), `__builtin_shufflevector` and
// `__builtin_prefetch`, which GCC 12 and Clang both have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace rovuvirod::scene::simplify {

enum Option : unsigned {
  kLockBorder = 1u << 0,  // vertices on an open border never move
  kPrune = 1u << 3,       // a disconnected part may go whole once the error reaches its size
  kRegularize = 1u << 4,  // prefer even triangle sizes (for deforming meshes)
  kPermissive = 1u << 5,  // allow collapses across attribute seams
};

// Simplifies the triangle list toward `target_index_count` indices without
// exceeding `target_error`. Attributes are `attribute_count` floats per
// vertex (at `attribute_stride` bytes), each scaled by its weight when
// errors are measured; `vertex_lock` (optional, one byte per vertex) pins
// vertices. Writes the new triangle list to `destination`, which must hold
// `index_count` entries and may be `indices` itself, and returns its
// length; `result_error` (optional) receives the largest error of the
// collapses made.
std::size_t simplify_with_attributes(std::uint32_t* destination, const std::uint32_t* indices,
                                     std::size_t index_count, const float* vertex_positions,
                                     std::size_t vertex_count, std::size_t vertex_positions_stride,
                                     const float* vertex_attributes, std::size_t vertex_attributes_stride,
                                     const float* attribute_weights, std::size_t attribute_count,
                                     const unsigned char* vertex_lock, std::size_t target_index_count,
                                     float target_error, unsigned options, float* result_error);

// Floats of a vertex list that count as attributes: `count` of them at the
// start of each row of `stride` bytes, with one weight each.
struct AttributeStream {
  const float* data = nullptr;
  std::size_t stride = 0;
  std::size_t count = 0;
  const float* weights = nullptr;
};

// The same with attributes read from several lists in place (normals,
// texture coordinates, colours: what a mesh keeps apart), so that no
// interleaved copy of them is needed. The attributes are the streams'
// floats in stream order; at most 32 in all.
std::size_t simplify_with_attribute_streams(std::uint32_t* destination, const std::uint32_t* indices,
                                            std::size_t index_count, const float* vertex_positions,
                                            std::size_t vertex_count, std::size_t vertex_positions_stride,
                                            std::span<const AttributeStream> attribute_streams,
                                            const unsigned char* vertex_lock, std::size_t target_index_count,
                                            float target_error, unsigned options, float* result_error);

// One mesh simplified several times over, as a ladder of attempts does:
// each run starts from the same index list (the caller passes the same list
// every time) with its own target, error and options. A run after runs
// that changed nothing (collapsed and pruned nothing, as a strict first
// attempt often does) goes on from their set-up and quadrics, which the
// same list and the same LockBorder choice would build again; otherwise a
// run sets up anew. Results are those of simplify_with_attribute_streams.
// A run that goes on from the triangles a run before it loaded neither
// reads the list nor checks its indices again.
// Positions, attribute data and `attribute_streams` must outlive it.
// `position_groups` (optional, one entry per vertex, outliving it too): for
// each vertex the first vertex whose position has the same bits, -0 and 0
// alike, as a caller that hashed the positions already found them; the
// set-up then takes them instead of finding them again.
class MeshSimplification;
namespace detail {
// Makes `mesh` run the simplifier's copy for any x86-64 processor, whichever
// copy this processor takes: for tests that the copies agree.
void run_portably(MeshSimplification& mesh);
}  // namespace detail

class MeshSimplification {
 public:
  MeshSimplification(const float* vertex_positions, std::size_t vertex_count,
                     std::size_t vertex_positions_stride, std::span<const AttributeStream> attribute_streams,
                     const unsigned char* vertex_lock, std::span<const std::uint32_t> position_groups = {});
  ~MeshSimplification();
  MeshSimplification(const MeshSimplification&) = delete;
  MeshSimplification& operator=(const MeshSimplification&) = delete;

  // Starts over on another mesh, as a new MeshSimplification would, keeping
  // the memory of the lists that this one's runs filled for the next.
  void reset(const float* vertex_positions, std::size_t vertex_count, std::size_t vertex_positions_stride,
             std::span<const AttributeStream> attribute_streams, const unsigned char* vertex_lock,
             std::span<const std::uint32_t> position_groups = {});

  // As simplify_with_attribute_streams. `next_error`: the target error of
  // the run that follows with the same options should this one fall short
  // (0: none); `later_error`: the largest of the runs with kPermissive
  // added (kPrune too or not) that follow those (0: none), and for a
  // permissive run that of the run with kPrune added and the same target
  // that follows it should it fall short. A first run may then prepare for
  // them, and a permissive one go through its first passes as that
  // pruning run would, which then goes on from there. `permissive_error`,
  // for a run without kPermissive: the error of the run with kPermissive
  // added and the same target that follows it should it fall short, whose
  // `later_error` is this one's; this run's first pass may serve that run.
  std::size_t run(std::uint32_t* destination, const std::uint32_t* indices, std::size_t index_count,
                  std::size_t target_index_count, float target_error, unsigned options, float* result_error,
                  float next_error = 0, float later_error = 0, float permissive_error = 0);

 private:
  friend void detail::run_portably(MeshSimplification& mesh);
  struct Kept;
  bool portable_ = false;  // runs take the copy for any processor
  const float* positions_ = nullptr;
  std::size_t vertex_count_ = 0, stride_ = 0;
  std::span<const AttributeStream> streams_;
  const unsigned char* lock_ = nullptr;
  std::span<const std::uint32_t> groups_;
  std::unique_ptr<Kept> kept_;
};

// Picks at most `target_vertex_count` representative points, clustering
// positions and, with `color_weight` > 0, RGB colours (optional, 3 floats at
// `vertex_colors_stride` bytes). Writes their indices to `destination`
// (`target_vertex_count` entries) and returns how many it wrote.
std::size_t simplify_points(std::uint32_t* destination, const float* vertex_positions,
                            std::size_t vertex_count, std::size_t vertex_positions_stride,
                            const float* vertex_colors, std::size_t vertex_colors_stride, float color_weight,
                            std::size_t target_vertex_count);

}  // namespace rovuvirod::scene::simplify
