// Vertex remaps, welding and the small list builders.
#include <numeric>

#include "reduce/meshopt_calls.h"
#include "reduce/reduce.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::scene::reduce {
namespace {

template <class T>
void remap_list(std::vector<T>& list, std::span<const std::uint32_t> remap, std::size_t m) {
  ROVU_CHECK(list.size() == remap.size(), "remap_vertices: per-vertex list of another length");
  std::vector<T> out(m);  // value-initialised: zero-filled
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::uint32_t r = remap[i];
    if (r == kDropped) continue;
    ROVU_CHECK(r < m, "remap_vertices: remap entry past the new vertex count");
    out[r] = list[i];
  }
  list = std::move(out);
}

template <class T>
void remap_list(std::optional<std::vector<T>>& list, std::span<const std::uint32_t> remap, std::size_t m) {
  if (list) remap_list(*list, remap, m);
}

// The library reads vertex-count elements from every stream.
template <class T>
void add_stream(std::vector<meshopt::Stream>& streams, const std::vector<T>& list, std::size_t n) {
  ROVU_CHECK(list.size() == n, "weld_vertices: per-vertex list of another length than the positions");
  streams.push_back({list.data(), sizeof(T)});
}
template <class T>
void add_stream(std::vector<meshopt::Stream>& streams, const std::optional<std::vector<T>>& list,
                std::size_t n) {
  if (list) add_stream(streams, *list, n);
}

}  // namespace

void expand_by_indices(Primitive& primitive, std::span<const std::uint32_t> indices) {
  primitive.expand_by_indices(indices);
  primitive.welded = false;
}

void remap_vertices(Primitive& p, std::span<const std::uint32_t> remap, std::size_t n, std::size_t m) {
  ROVU_CHECK(remap.size() == n, "remap_vertices: remap of another length than the vertex count");
  p.welded = false;
  remap_list(p.positions, remap, m);
  remap_list(p.normals, remap, m);
  remap_list(p.tangents, remap, m);
  for (auto& set : p.uv_sets) remap_list(set, remap, m);
  remap_list(p.colours, remap, m);
  remap_list(p.joints, remap, m);
  remap_list(p.weights, remap, m);
  for (MorphTarget& t : p.morph_targets) {
    remap_list(t.positions, remap, m);
    remap_list(t.normals, remap, m);
    remap_list(t.tangents, remap, m);
  }
  for (std::uint32_t& v : p.indices) {
    ROVU_CHECK(v < n, "remap_vertices: index past the vertex count");
    v = remap[v];
  }
}

void weld_vertices(Primitive& p) {
  const std::size_t n = p.positions.size();
  if (n == 0) return;
  std::vector<meshopt::Stream> streams;
  add_stream(streams, p.positions, n);
  add_stream(streams, p.normals, n);
  add_stream(streams, p.tangents, n);
  for (const auto& set : p.uv_sets) add_stream(streams, set, n);
  add_stream(streams, p.colours, n);
  add_stream(streams, p.joints, n);
  add_stream(streams, p.weights, n);
  for (const MorphTarget& t : p.morph_targets) {
    add_stream(streams, t.positions, n);
    add_stream(streams, t.normals, n);
    add_stream(streams, t.tangents, n);
  }
  std::vector<std::uint32_t> remap(n);
  const std::size_t unique = meshopt::vertex_remap(remap, p.indices, streams);
  if (unique < n) remap_vertices(p, remap, n, unique);
  p.welded = true;
}

std::vector<std::uint32_t> index_sequence(std::uint32_t n) {
  std::vector<std::uint32_t> out(n);
  std::iota(out.begin(), out.end(), 0u);
  return out;
}

std::vector<Vec4f> repeat_value(const Vec4f& value, std::size_t n) {
  if (value == Vec4f{0, 0, 0, 0}) return std::vector<Vec4f>(n);  // zero-filled
  return std::vector<Vec4f>(n, value);
}

}  // namespace rovuvirod::scene::reduce
