// GlbBuilder: the accumulator of one GLB's binary chunk and of its
// "bufferViews" and "accessors" arrays, with the attribute writers that
// choose between plain and compressed views.
//
// Everything only appends: a returned view or accessor index stays valid,
// and every view starts on a 4-byte boundary of the binary chunk. In
// compressed mode each view except attachments and images holds the output
// of the vertex or index codec and is described by an EXT_meshopt_compression
// view over the fallback buffer (buffer 1), which holds no bytes.
//
// Element lists are passed as flat float spans with an element count; a span
// shorter than the count asks for, or an index past the vertex count, throws
// InternalFault before any codec sees it.
//
// Views and accessors are kept as records and written as text once the
// document is assembled: a GLB of thousands of primitives holds tens of
// thousands of them.
//
// Ownership: the bytes of a plain view are not copied until the file is
// assembled, so every span handed to the builder must outlive it: the
// scene's own lists, which the writer only reads. Bytes the builder makes
// itself (converted lists, codec output) it keeps.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::glb_out {

using Json = nlohmann::json;

inline constexpr std::uint32_t kByte = 5120;
inline constexpr std::uint32_t kUnsignedByte = 5121;
inline constexpr std::uint32_t kShort = 5122;
inline constexpr std::uint32_t kUnsignedShort = 5123;
inline constexpr std::uint32_t kUnsignedInt = 5125;
inline constexpr std::uint32_t kFloat = 5126;
inline constexpr std::uint32_t kArrayBuffer = 34962;
inline constexpr std::uint32_t kElementArrayBuffer = 34963;

inline constexpr std::string_view kMeshoptCompression = "EXT_meshopt_compression";
inline constexpr std::string_view kMeshQuantization = "KHR_mesh_quantization";

// The encoding asked of a float vector list in compressed mode.
enum class VectorKind : std::uint8_t {
  SharedExponent,    // exponential filter, one exponent per component
  SeparateExponent,  // exponential filter, one exponent per value
  Direction,         // octahedral filter, 8 bits
  UnitRange,         // clamped to [0, 1], 16-bit unsigned normalised
  Rotation,          // normalised, quaternion filter, 16 bits
};

// In place rather than in lists of their own: a document of many primitives
// has thousands of bounded accessors.
struct AccessorBounds {
  static constexpr std::size_t kMaxComponents = 4;
  std::size_t components = 0;
  std::array<double, kMaxComponents> least{}, greatest{};

  std::span<const double> min() const { return {least.data(), components}; }
  std::span<const double> max() const { return {greatest.data(), components}; }
};

// Per component (at most four): the least and greatest value, NaN skipped,
// each rounded to single precision; ±infinity where a component has no value.
AccessorBounds float_bounds(std::span<const float> data, std::size_t components);

// A list of float arrays seen as its floats.
template <std::size_t N>
std::span<const float> flat(std::span<const std::array<float, N>> list) {
  static_assert(sizeof(std::array<float, N>) == N * sizeof(float));
  return {list.empty() ? nullptr : list.front().data(), list.size() * N};
}
template <std::size_t N>
std::span<const float> flat(const std::vector<std::array<float, N>>& list) {
  return flat(std::span<const std::array<float, N>>(list));
}

// The binary chunk as the payloads appended to it, each starting on a 4-byte
// boundary. Payloads are borrowed, not copied: nothing is moved while the
// chunk grows, and its bytes are copied once, into the file.
class BinaryChunk {
 public:
  // Appends `payload`, which must outlive the chunk; returns its offset.
  std::uint64_t append(std::span<const std::uint8_t> payload);
  // Length with the padding after the last payload.
  std::uint64_t size() const { return (end_ + 3) & ~std::uint64_t{3}; }
  // Appends the chunk's bytes, padding included, to `out`.
  void copy_to(Bytes& out) const;

 private:
  std::vector<std::pair<std::uint64_t, std::span<const std::uint8_t>>> payloads_;  // offset, bytes
  std::uint64_t end_ = 0;
};

// One entry of "bufferViews": a plain view of buffer 0, or in compressed
// mode a view of the fallback buffer whose EXT_meshopt_compression view
// holds the codec output in buffer 0. Texts are the builder's own (static).
struct BufferView {
  struct Compressed {
    std::uint64_t byte_offset = 0, byte_length = 0, count = 0;
    std::uint32_t byte_stride = 0;
    std::string_view mode;
    std::optional<std::string_view> filter;
  };
  std::uint32_t buffer = 0;
  std::uint64_t byte_offset = 0, byte_length = 0;
  std::optional<std::uint32_t> byte_stride, target;
  std::optional<Compressed> compressed;
};

// One entry of "accessors"; `bounds` is 1 + its place in the builder's
// bounds list, or 0 for none.
struct Accessor {
  Index view = 0;
  std::uint64_t count = 0;
  std::uint32_t component_type = 0;
  std::uint32_t bounds = 0;
  std::string_view type;
  bool normalized = false;
};

// A list that grows in blocks: a document of many primitives holds tens of
// thousands of entries, and a list that doubled as it grew would hold its
// old copy's pages too. The blocks hold many entries each (after a small
// first one), so that the walks that write the lists read memory in order:
// a deque's blocks of a few entries lie scattered over the heap.
template <class T>
class BlockList {
 public:
  static constexpr std::size_t kFirst = 8,
                               kBlock = std::max<std::size_t>(kFirst, (std::size_t{32} << 10) / sizeof(T));

  T& emplace_back() {
    const auto [block, at] = place(size_);
    if (block == blocks_.size()) blocks_.push_back(std::make_unique<T[]>(block == 0 ? kFirst : kBlock));
    ++size_;
    return blocks_[block][at];
  }
  void push_back(const T& value) { emplace_back() = value; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const {
    const auto [block, at] = place(i);
    return blocks_[block][at];
  }
  const T& at(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("BlockList::at");
    return (*this)[i];
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator() = default;
    reference operator*() const { return list_->blocks_[block_][at_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      ++i_;
      if (++at_ == (block_ == 0 ? kFirst : kBlock)) ++block_, at_ = 0;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return i_ == other.i_; }

   private:
    friend class BlockList;
    const_iterator(const BlockList* list, std::size_t i) : list_(list), i_(i) {
      std::tie(block_, at_) = place(i);
    }
    const BlockList* list_ = nullptr;
    std::size_t i_ = 0, block_ = 0, at_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  // The block of entry i and its place in it.
  static std::pair<std::size_t, std::size_t> place(std::size_t i) {
    if (i < kFirst) return {0, i};
    return {1 + (i - kFirst) / kBlock, (i - kFirst) % kBlock};
  }
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

using BufferViews = BlockList<BufferView>;
using Accessors = BlockList<Accessor>;
using BoundsList = BlockList<AccessorBounds>;

// The JSON form of each, as the document holds it (keys in byte order).
Json buffer_view_json(const BufferView& view);
Json accessor_json(const Accessor& accessor, const BoundsList& bounds);
// The bounds as the accessors' text holds them, `,"max":[...],"min":[...]`
// for each entry of the list: written once for both the text's length and
// the text.
class BoundTexts {
 public:
  explicit BoundTexts(const BoundsList& bounds);
  std::string_view operator[](std::size_t i) const {
    return std::string_view(text_).substr(starts_[i], starts_[i + 1] - starts_[i]);
  }

 private:
  std::string text_;
  std::vector<std::size_t> starts_;  // and the end
};

// The same as text, a whole list appended to `out` as a JSON array: the
// writer's form for the largest lists of a document, written straight from
// the records into the file. The text is ASCII.
void append_buffer_views(Bytes& out, const BufferViews& views);
void append_accessors(Bytes& out, const Accessors& accessors, const BoundTexts& bounds);
// The length of each list's text, for room to be made before it is written.
std::size_t buffer_views_text_length(const BufferViews& views);
std::size_t accessors_text_length(const Accessors& accessors, const BoundTexts& bounds);

class GlbBuilder {
 public:
  explicit GlbBuilder(bool compressed);

  bool compressed() const { return compressed_; }
  const BinaryChunk& bin() const { return bin_; }
  const BufferViews& buffer_views() const { return buffer_views_; }
  const Accessors& accessors() const { return accessors_; }
  const BoundsList& bounds() const { return bounds_; }
  std::uint64_t fallback_length() const { return fallback_length_; }
  std::set<std::string>& extensions_used() { return extensions_used_; }
  std::set<std::string>& extensions_required() { return extensions_required_; }
  // Lists `name` in "extensionsUsed", and in "extensionsRequired" when asked.
  void use_extension(std::string_view name, bool required);

  // A plain view of `payload` in buffer 0.
  Index push_view(std::span<const std::uint8_t> payload, std::optional<std::uint32_t> stride,
                  std::optional<std::uint32_t> target);
  Index push_accessor(Index view, std::uint32_t component_type, std::uint64_t count, std::string_view type,
                      bool normalized, const std::optional<AccessorBounds>& bounds = std::nullopt);
  // A compressed view of codec output; `bind` gives it its target (and its
  // stride on vertex data).
  Index push_meshopt_view(std::span<const std::uint8_t> compressed, std::uint64_t raw_length,
                          std::uint32_t element_size, std::uint64_t count, std::string_view mode,
                          std::optional<std::string_view> filter, bool bind, std::uint32_t target);
  // Element data: plain, or through the vertex codec in compressed mode.
  Index push_vertex_data(std::span<const std::uint8_t> data, std::uint32_t element_size,
                         std::optional<std::string_view> filter, bool vertex_data);

  // The attribute writers; each returns the accessor index.
  Index write_vec3(std::span<const float> data, std::size_t count, VectorKind kind, bool vertex_data,
                   bool bounds);
  Index write_vec4(std::span<const float> data, std::size_t count, VectorKind kind, bool vertex_data);
  Index write_scalar(std::span<const float> data, std::size_t count, bool vertex_data);
  Index write_texcoords(std::span<const Vec2f> uvs);
  Index write_joints(std::span<const Joints4> joints);
  Index write_weights(std::span<const Vec4f> weights);
  Index write_indices(std::span<const std::uint32_t> indices, std::size_t vertex_count);
  Index write_key_times(std::span<const float> times);
  Index write_matrices(std::span<const Mat4d> matrices);

  // Keeps a list a writer made on the spot for as long as the builder: a
  // plain view refers to its data until the file is written.
  std::span<const float> keep_floats(std::vector<float> values);

 private:
  // Codec output of at most `bound` bytes, written by `encode` into scratch
  // space, then appended as a compressed view.
  template <class Encode>
  Index push_encoded(std::size_t bound, Encode&& encode, std::uint64_t raw_length, std::uint32_t element_size,
                     std::uint64_t count, std::string_view mode, std::optional<std::string_view> filter,
                     bool bind, std::uint32_t target);

  // Element data made by the builder: kept for a plain view, or encoded.
  Index push_made_vertex_data(Bytes data, std::uint32_t element_size, bool vertex_data);
  std::span<const std::uint8_t> keep(Bytes bytes);
  // A copy of `bytes` kept by the builder.
  std::span<const std::uint8_t> keep_copy(std::span<const std::uint8_t> bytes);

  BinaryChunk bin_;
  std::vector<Bytes> kept_;
  std::vector<std::vector<float>> kept_floats_;
  std::vector<Bytes> blocks_;  // codec outputs side by side
  std::size_t block_bytes_ = 0;
  Bytes scratch_;
  BufferViews buffer_views_;
  Accessors accessors_;
  BoundsList bounds_;
  std::uint64_t fallback_length_ = 0;
  std::set<std::string> extensions_used_;
  std::set<std::string> extensions_required_;
  bool compressed_;
};

}  // namespace rovuvirod::scene::glb_out
