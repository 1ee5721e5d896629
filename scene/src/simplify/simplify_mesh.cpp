// Quadric edge-collapse simplification with attribute quadrics.
//
// Each position (vertices with equal positions form one, their members
// are its wedges) carries a plane quadric: the area-weighted planes
// of its triangles plus planes along open edges that hold borders and seams
// in place. Each wedge carries an attribute quadric: per attribute, the
// area-weighted linear field of its triangles. A collapse moves every wedge
// of one position onto a wedge of a neighbouring position; its error is the
// mean squared plane distance at the new place plus the squared attribute
// deviation there integrated over the wedge's area, both relative to the
// mesh's largest extent. Integrated, an attribute counts by the surface it
// covers: on a finely cut rough surface, normals that turn from vertex to
// vertex cost little while a vertex stands for a small patch, and more as
// collapses make its patch larger; a mean deviation would cost as much on
// the finest patch as on the largest and freeze such a mesh early.
//
// Quadrics are kept in the frame of their own vertex: the offset to the new
// place and the attribute difference there are small, so an error is never
// the difference of two large sums (in single precision that difference is
// noise once triangles are a thousandth of the mesh). A merge re-expresses
// the collapsed quadric in the frame of the vertex it lands on.
//
// Collapses run in passes. Every position proposes its cheapest allowed
// collapse; the cheapest proposals, enough to reach the target, are applied
// in mesh order (the last, small passes in order of error, bucketed by the
// leading bits of the error), each unless its position already took part in
// a collapse of the pass or its end moved away. An end that received
// collapses keeps its place and values, so a proposal's error onto it
// holds: in a pass that sweeps the mesh it takes further common collapses
// (the last, small passes, which set the largest error, keep to one
// collapse per end). A pass that ends a little short of the target goes on
// to the next cheapest. The next pass proposes anew only around what moved,
// and where only neighbours moved, weighs only those.
//
// The triangle list lives in the caller's destination from the start, and
// positions and attributes are read where the caller keeps them: the
// simplifier touches as little fresh memory as it can, because first
// touches of fresh pages cost more than the arithmetic.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "rovuvirod/common/error.h"
#include "scene/scan.h"
#include "simplify/simplify.h"
#include "simplify/unit_box.h"

namespace rovuvirod::scene::simplify {
namespace {

constexpr std::size_t kMaxAttributes = 32;

// What a run reads of the mesh, as MeshSimplification was given it.
struct MeshInput {
  const float* positions;
  std::size_t vertex_count, stride;
  std::span<const AttributeStream> streams;
  const unsigned char* lock;
  std::span<const std::uint32_t> groups;
};

// The simplifier twice: for any processor, and for those with AVX2, whose
// three-operand instructions spare most of the register copies of its
// arithmetic. The same operations on each float in the same order (AVX2
// brings no fused ones), so both give the same results bit for bit; vectors
// stay 128 bits wide, as the code's are (wider ones, which the compiler
// would make of short loops, ran slower). Only GCC builds the second: the
// sanitizer builds run the first.
namespace portable {
#include "simplify/simplifier.inc"
}  // namespace portable
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ROVUVIROD_SIMPLIFY_AVX2 1
#pragma GCC push_options
#pragma GCC target("avx2,prefer-vector-width=128")
namespace avx2 {
#include "simplify/simplifier.inc"
}  // namespace avx2
#pragma GCC pop_options
#endif

bool avx2_copy() {
#if defined(ROVUVIROD_SIMPLIFY_AVX2)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

// The state of the runs, in the copy this processor takes.
struct MeshSimplification::Kept {
  std::unique_ptr<portable::Kept> portable;
#if defined(ROVUVIROD_SIMPLIFY_AVX2)
  std::unique_ptr<avx2::Kept> avx2;
#endif
};

MeshSimplification::MeshSimplification(const float* vertex_positions, std::size_t vertex_count,
                                       std::size_t vertex_positions_stride,
                                       std::span<const AttributeStream> attribute_streams,
                                       const unsigned char* vertex_lock,
                                       std::span<const std::uint32_t> position_groups) {
  reset(vertex_positions, vertex_count, vertex_positions_stride, attribute_streams, vertex_lock,
        position_groups);
}

void MeshSimplification::reset(const float* vertex_positions, std::size_t vertex_count,
                               std::size_t vertex_positions_stride,
                               std::span<const AttributeStream> attribute_streams,
                               const unsigned char* vertex_lock,
                               std::span<const std::uint32_t> position_groups) {
  ROVU_CHECK(position_groups.empty() || position_groups.size() == vertex_count,
             "simplify: position groups of another length than the positions");
  groups_ = position_groups;
  positions_ = vertex_positions;
  vertex_count_ = vertex_count;
  stride_ = vertex_positions_stride;
  streams_ = attribute_streams;
  lock_ = vertex_lock;
  if (kept_ && kept_->portable) portable::forget(*kept_->portable);
#if defined(ROVUVIROD_SIMPLIFY_AVX2)
  if (kept_ && kept_->avx2) avx2::forget(*kept_->avx2);
#endif
  ROVU_CHECK(stride_ >= 12 && stride_ <= 256 && stride_ % 4 == 0, "simplify: position stride");
  std::size_t attribute_count = 0;
  for (const AttributeStream& st : streams_) {
    ROVU_CHECK(st.count == 0 || (st.data && st.weights && st.stride >= st.count * sizeof(float) &&
                                 st.stride <= 256 && st.stride % 4 == 0),
               "simplify: attribute stride");
    attribute_count += st.count;
  }
  ROVU_CHECK(attribute_count <= kMaxAttributes, "simplify: too many attributes");
  ROVU_CHECK(vertex_count < 0xFFFFFFFFu, "simplify: vertex count past 32 bits");
}

MeshSimplification::~MeshSimplification() = default;

std::size_t MeshSimplification::run(std::uint32_t* destination, const std::uint32_t* indices,
                                    std::size_t index_count, std::size_t target_index_count,
                                    float target_error, unsigned options, float* result_error,
                                    float next_error, float later_error, float permissive_error) {
  ROVU_CHECK(index_count % 3 == 0, "simplify: index count is not a multiple of three");
  ROVU_CHECK(target_index_count <= index_count, "simplify: target above the index count");
  ROVU_CHECK(index_count < (std::size_t(1) << 31), "simplify: index count past 31 bits");
  ROVU_CHECK(index_count == 0 || (destination && indices && positions_), "simplify: missing buffers");
  if (result_error) *result_error = 0;
  if (index_count == 0) return 0;
  if (!kept_) kept_ = std::make_unique<Kept>();
  const MeshInput mesh{positions_, vertex_count_, stride_, streams_, lock_, groups_};
#if defined(ROVUVIROD_SIMPLIFY_AVX2)
  if (!portable_ && avx2_copy())
    return avx2::run(kept_->avx2, mesh, destination, indices, index_count, target_index_count, target_error,
                     options, result_error, next_error, later_error, permissive_error);
#endif
  return portable::run(kept_->portable, mesh, destination, indices, index_count, target_index_count,
                       target_error, options, result_error, next_error, later_error, permissive_error);
}

std::size_t simplify_with_attribute_streams(std::uint32_t* destination, const std::uint32_t* indices,
                                            std::size_t index_count, const float* vertex_positions,
                                            std::size_t vertex_count, std::size_t vertex_positions_stride,
                                            std::span<const AttributeStream> attribute_streams,
                                            const unsigned char* vertex_lock, std::size_t target_index_count,
                                            float target_error, unsigned options, float* result_error) {
  MeshSimplification mesh(vertex_positions, vertex_count, vertex_positions_stride, attribute_streams,
                          vertex_lock);
  return mesh.run(destination, indices, index_count, target_index_count, target_error, options, result_error);
}

void detail::run_portably(MeshSimplification& mesh) {
  mesh.portable_ = true;
}

std::size_t simplify_with_attributes(std::uint32_t* destination, const std::uint32_t* indices,
                                     std::size_t index_count, const float* vertex_positions,
                                     std::size_t vertex_count, std::size_t vertex_positions_stride,
                                     const float* vertex_attributes, std::size_t vertex_attributes_stride,
                                     const float* attribute_weights, std::size_t attribute_count,
                                     const unsigned char* vertex_lock, std::size_t target_index_count,
                                     float target_error, unsigned options, float* result_error) {
  const AttributeStream stream{vertex_attributes, vertex_attributes_stride, attribute_count,
                               attribute_weights};
  return simplify_with_attribute_streams(destination, indices, index_count, vertex_positions, vertex_count,
                                         vertex_positions_stride, std::span(&stream, 1), vertex_lock,
                                         target_index_count, target_error, options, result_error);
}

}  // namespace rovuvirod::scene::simplify
