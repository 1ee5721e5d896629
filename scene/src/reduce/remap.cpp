// Vertex remaps, welding and the small list builders.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <optional>

#include "reduce/internal.h"
#include "reduce/meshopt_calls.h"
#include "reduce/reduce.h"
#include "rovuvirod/common/error.h"
#include "scene/scan.h"

namespace rovuvirod::scene::reduce {
namespace {

// The old vertex each new one takes its values from, as writing every old
// vertex to its number would leave them: the last numbered r, or kDropped
// where none is.
std::vector<std::uint32_t> sources(std::span<const std::uint32_t> remap, std::size_t m) {
  ROVU_CHECK(remap.size() < kDropped, "remap_vertices: vertex count past 32 bits");
  std::vector<std::uint32_t> from(m, kDropped);
  for (std::size_t v = 0; v < remap.size(); ++v)
    if (const std::uint32_t r = remap[v]; r != kDropped) {
      ROVU_CHECK(r < m, "remap_vertices: remap entry past the new vertex count");
      from[r] = std::uint32_t(v);
    }
  return from;
}

// A list's new elements as a range, each read from its old vertex (zero
// where it has none, unless Every: each has one): the new list is built
// from it directly, in order, rather than zero-filled and then written at
// the remap's numbers. Random access, so that the list is sized at once
// and not by a walk of the range.
template <class T, bool Every>
class Gathered {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = T;

  Gathered(const T* list, const std::uint32_t* from) : list_(list), from_(from) {}
  T operator*() const {
    if constexpr (Every) return list_[*from_];
    return *from_ == kDropped ? T{} : list_[*from_];
  }
  T operator[](difference_type d) const { return *(*this + d); }
  Gathered& operator++() {
    ++from_;
    return *this;
  }
  Gathered operator++(int) {
    Gathered before = *this;
    ++from_;
    return before;
  }
  Gathered& operator--() {
    --from_;
    return *this;
  }
  Gathered operator--(int) {
    Gathered before = *this;
    --from_;
    return before;
  }
  Gathered& operator+=(difference_type d) {
    from_ += d;
    return *this;
  }
  Gathered& operator-=(difference_type d) {
    from_ -= d;
    return *this;
  }
  friend Gathered operator+(Gathered g, difference_type d) { return g += d; }
  friend Gathered operator+(difference_type d, Gathered g) { return g += d; }
  friend Gathered operator-(Gathered g, difference_type d) { return g -= d; }
  friend difference_type operator-(const Gathered& a, const Gathered& b) { return a.from_ - b.from_; }
  bool operator==(const Gathered& other) const { return from_ == other.from_; }
  auto operator<=>(const Gathered& other) const { return from_ <=> other.from_; }

 private:
  const T* list_;
  const std::uint32_t* from_;
};

template <bool Every, class T>
void remap_list(std::vector<T>& list, std::span<const std::uint32_t> from, std::size_t n) {
  ROVU_CHECK(list.size() == n, "remap_vertices: per-vertex list of another length");
  using Range = Gathered<T, Every>;
  std::vector<T> out(Range(list.data(), from.data()), Range(list.data(), from.data() + from.size()));
  list = std::move(out);
}

template <bool Every, class T>
void remap_list(std::optional<std::vector<T>>& list, std::span<const std::uint32_t> from, std::size_t n) {
  if (list) remap_list<Every>(*list, from, n);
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

// What welding would do to a primitive whose vertices are no two alike in
// every stream, bit for bit (the library's test): nothing when every vertex
// is used, else drop the unused ones. Most meshes that reach the weld are
// such (their readers made each vertex once), and finding it out takes a
// pass over the streams and a table lookup a vertex fetched ahead, a
// fraction of what building the remap takes.
enum class Weld { nothing, drops_unused, merges };

// Vertex tables of up to this many slots (32 KB) stay cached while a weld
// is checked (see weld_without_merges_in).
constexpr std::size_t kCachedSlots = std::size_t(1) << 12;

// The used vertices numbered in order of first use, as the library's remap
// numbers distinct ones: remap gives each its number, from each number its
// vertex. Empty until numbered. A small mesh's lists lie in the object
// itself, not in memory of their own.
class FirstUse {
 public:
  FirstUse() = default;
  FirstUse(const FirstUse&) = delete;  // its lists may lie within it
  FirstUse& operator=(const FirstUse&) = delete;

  bool numbered() const { return remap_ != nullptr; }
  std::span<const std::uint32_t> remap() const { return {remap_, n_}; }
  std::span<const std::uint32_t> from() const { return {from_, used_}; }
  std::size_t used() const { return used_; }

  void number(std::span<const std::uint32_t> indices, std::size_t n) {
    n_ = n;
    if (2 * n <= small_.size()) {
      remap_ = small_.data();
    } else {
      large_ = std::make_unique_for_overwrite<std::uint32_t[]>(2 * n);
      remap_ = large_.get();
    }
    from_ = remap_ + n;
    std::fill_n(remap_, n, kDropped);
    // Through locals: a store to from could be one to used.
    std::uint32_t* const to = remap_;
    std::uint32_t* const source = from_;
    std::uint32_t next = 0;
    for (const std::uint32_t v : indices)
      if (to[v] == kDropped) source[next] = v, to[v] = next++;
    used_ = next;
  }

 private:
  std::array<std::uint32_t, kCachedSlots> small_;
  std::unique_ptr<std::uint32_t[]> large_;
  std::uint32_t *remap_ = nullptr, *from_ = nullptr;
  std::size_t n_ = 0, used_ = 0;
};

// Odd weights for vertex_hash, one per word of a vertex (wrapping past
// the last): splitmix64's sequence.
constexpr std::array<std::uint64_t, 32> kWordWeights = [] {
  std::array<std::uint64_t, 32> weights{};
  std::uint64_t x = 0;
  for (std::uint64_t& w : weights) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    w = (z ^ (z >> 31)) | 1;
  }
  return weights;
}();

[[gnu::always_inline]] inline std::uint64_t mix_hash(std::uint64_t h) {
  h = (h ^ (h >> 32)) * 0xD6E8FEB86659FD93ull;
  return h ^ (h >> 32);
}

// A vertex's hash: a weighted sum of its words in every stream, each
// product independent of the others, mixed once. Collisions only cost a
// comparison. Inline, as alike below: both run once or more a vertex.
[[gnu::always_inline]] inline std::uint64_t vertex_hash(std::span<const meshopt::Stream> streams,
                                                        std::size_t v) {
  std::uint64_t h = 0;
  std::size_t k = 0;
  const auto add_word = [&](const unsigned char* at) {
    std::uint32_t word;
    std::memcpy(&word, at, 4);
    h += word * kWordWeights[k++ % kWordWeights.size()];
  };
  for (const meshopt::Stream& s : streams) {
    const auto* bytes = static_cast<const unsigned char*>(s.data) + v * s.size;
    // The lists' own widths unrolled; any other the same sum word by word.
    if (s.size == 8 || s.size == 12 || s.size == 16) {
      add_word(bytes);
      add_word(bytes + 4);
      if (s.size >= 12) add_word(bytes + 8);
      if (s.size == 16) add_word(bytes + 12);
      continue;
    }
    std::size_t b = 0;
    for (; b + 4 <= s.size; b += 4) add_word(bytes + b);
    for (; b < s.size; ++b, ++k) h += bytes[b] * kWordWeights[k % kWordWeights.size()];
  }
  return mix_hash(h);
}

// Whether vertices a and b are alike in every stream, bit for bit. The
// widths of the model's lists are compared inline, not through a call.
[[gnu::always_inline]] inline bool alike(std::span<const meshopt::Stream> streams, std::size_t a,
                                         std::size_t b) {
  for (const meshopt::Stream& s : streams) {
    const auto* base = static_cast<const unsigned char*>(s.data);
    const unsigned char *x = base + a * s.size, *y = base + b * s.size;
    const bool same = s.size == 8    ? std::memcmp(x, y, 8) == 0
                      : s.size == 12 ? std::memcmp(x, y, 12) == 0
                      : s.size == 16 ? std::memcmp(x, y, 16) == 0
                                     : std::memcmp(x, y, s.size) == 0;
    if (!same) return false;
  }
  return true;
}

// The streams of a weld as its loops read them: any streams, each of its
// width looked at per vertex.
struct AnyStreams {
  std::span<const meshopt::Stream> streams;
  std::uint64_t hash(std::size_t v) const { return vertex_hash(streams, v); }
  bool same(std::size_t a, std::size_t b) const { return alike(streams, a, b); }
  void prefetch(std::size_t v) const {
    for (const meshopt::Stream& s : streams)
      __builtin_prefetch(static_cast<const unsigned char*>(s.data) + v * s.size);
  }
};

// The same for streams of the widths given, in that order (the model's
// usual lists: positions, normals, UVs): the words and their weights are
// known when compiled, so hashing and comparing a vertex takes a fraction
// of the instructions. The hash is vertex_hash's.
template <std::size_t... Widths>
struct FixedStreams {
  static constexpr std::size_t kCount = sizeof...(Widths);
  static constexpr std::array<std::size_t, kCount> kWidths{Widths...};
  std::array<const unsigned char*, kCount> data;

  static bool fits(std::span<const meshopt::Stream> streams) {
    if (streams.size() != kCount) return false;
    for (std::size_t s = 0; s < kCount; ++s)
      if (streams[s].size != kWidths[s]) return false;
    return true;
  }
  explicit FixedStreams(std::span<const meshopt::Stream> streams) {
    for (std::size_t s = 0; s < kCount; ++s) data[s] = static_cast<const unsigned char*>(streams[s].data);
  }
  [[gnu::always_inline]] std::uint64_t hash(std::size_t v) const {
    std::uint64_t h = 0;
    add_words<0, 0>(h, v);
    return mix_hash(h);
  }
  template <std::size_t S, std::size_t K>
  [[gnu::always_inline]] void add_words(std::uint64_t& h, std::size_t v) const {
    if constexpr (S < kCount) {
      constexpr std::size_t width = kWidths[S];
      static_assert(width % 4 == 0);
      const unsigned char* bytes = data[S] + v * width;
      [&]<std::size_t... W>(std::index_sequence<W...>) {
        ((h += word(bytes + 4 * W) * kWordWeights[(K + W) % kWordWeights.size()]), ...);
      }
      (std::make_index_sequence<width / 4>());
      add_words<S + 1, K + width / 4>(h, v);
    }
  }
  static std::uint32_t word(const unsigned char* at) {
    std::uint32_t w;
    std::memcpy(&w, at, 4);
    return w;
  }
  [[gnu::always_inline]] bool same(std::size_t a, std::size_t b) const {
    return [&]<std::size_t... S>(std::index_sequence<S...>) {
      return ((std::memcmp(data[S] + a * kWidths[S], data[S] + b * kWidths[S], kWidths[S]) == 0) && ...);
    }
    (std::make_index_sequence<kCount>());
  }
  void prefetch(std::size_t v) const {
    for (std::size_t s = 0; s < kCount; ++s) __builtin_prefetch(data[s] + v * kWidths[s]);
  }
};

// Calls f with the streams in the fixed form that fits them, or in the
// general one.
template <class F>
auto with_streams(std::span<const meshopt::Stream> streams, F&& f) {
  if (FixedStreams<12, 8>::fits(streams)) return f(FixedStreams<12, 8>(streams));
  if (FixedStreams<12, 12, 8>::fits(streams)) return f(FixedStreams<12, 12, 8>(streams));
  if (FixedStreams<12, 12>::fits(streams)) return f(FixedStreams<12, 12>(streams));
  if (FixedStreams<12>::fits(streams)) return f(FixedStreams<12>(streams));
  return f(AnyStreams{streams});
}

// A small mesh is numbered by first use, which the drop of the unused
// vertices takes, and its used vertices are looked up in that order in a
// table that stays cached, none asked for ahead; the unused ones are never
// hashed. A larger one is marked and hashed in vertex order, its slots
// asked for ahead, and numbered only if the drop needs it.
template <class Streams>
Weld weld_without_merges_in(std::span<const std::uint32_t> indices, const Streams& streams, std::size_t n,
                            FirstUse& first) {
  if (!all_below(indices, n)) return Weld::merges;  // the remap's own checks report it
  std::size_t slots = 16;
  while (slots < 2 * n) slots *= 2;
  if (slots <= kCachedSlots) {
    first.number(indices, n);
    std::uint64_t table[kCachedSlots];
    std::fill_n(table, slots, 0);
    const std::uint32_t* const from = first.from().data();
    const std::size_t used = first.used();
    for (std::size_t k = 0; k < used; ++k) {
      const std::uint32_t v = from[k];
      const std::uint64_t h = streams.hash(v);
      const std::uint64_t upper = h >> 32 << 32;
      for (std::size_t slot = h & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
        std::uint64_t& at = table[slot];
        if (at == 0) {
          at = upper | (v + 1);
          break;
        }
        if ((at >> 32 << 32) == upper && streams.same(std::uint32_t(at) - 1, v)) return Weld::merges;
      }
    }
    return used == n ? Weld::nothing : Weld::drops_unused;
  }
  std::vector<std::uint8_t> used(n, 0);
#pragma GCC unroll 4
  for (const std::uint32_t i : indices) used[i] = 1;
  const bool all_used = std::find(used.begin(), used.end(), 0) == used.end();
  used = {};
  // Slots hold the hash's upper half beside vertex + 1, 0 when free: fresh
  // zeroed pages, touched only where a vertex lands (a check that meets a
  // pair early touches few). A vertex is compared with another only where
  // their hashes agree, not at every collision: its lists lie anywhere.
  const std::unique_ptr<std::uint64_t, decltype(&std::free)> table(
      static_cast<std::uint64_t*>(std::calloc(slots, sizeof(std::uint64_t))), &std::free);
  if (!table) throw std::bad_alloc();
  // Each slot is asked for a few vertices ahead; the hashes wait in a ring.
  constexpr std::size_t kAhead = 16;
  std::uint64_t ahead[kAhead];
  for (std::size_t v = 0; v < std::min(n, kAhead); ++v) ahead[v] = streams.hash(v);
  for (std::size_t v = 0; v < n; ++v) {
    const std::uint64_t h = ahead[v % kAhead];
    if (v + kAhead < n) {
      ahead[v % kAhead] = streams.hash(v + kAhead);
      __builtin_prefetch(&table.get()[ahead[v % kAhead] & (slots - 1)]);
    }
    const std::uint64_t upper = h >> 32 << 32;
    for (std::size_t slot = h & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
      std::uint64_t& at = table.get()[slot];
      if (at == 0) {
        at = upper | (v + 1);
        break;
      }
      if ((at >> 32 << 32) == upper && streams.same(std::uint32_t(at) - 1, v)) return Weld::merges;
    }
  }
  return all_used ? Weld::nothing : Weld::drops_unused;
}

// weld_without_merges_in's check of a small mesh (its first stream the
// positions, as weld_streams lists them), hashed by position instead, so that it finds the position
// groups the simplifier's set-up would (see MeshSimplification) as it goes:
// a vertex is compared in every stream only with the earlier ones of its
// position, which any vertex alike in all shares. Where it finds no merge,
// appends to `groups`, for each vertex as the weld leaves them, the first
// vertex of its position (-0 and 0 alike). None where a position has more
// than kGrouped vertices (a fan): the check is then left to the table of
// whole vertices.
constexpr std::size_t kGrouped = 32;
template <class Streams>
std::optional<Weld> weld_grouping_in(std::span<const std::uint32_t> indices, const Streams& streams,
                                     std::size_t n, std::size_t slots, FirstUse& first,
                                     std::vector<std::uint32_t>& groups) {
  first.number(indices, n);
  std::uint64_t table[kCachedSlots];
  std::fill_n(table, slots, 0);
  // By rank of first use: the rank of the first of its position, and the
  // next of the same position (the last points at the first).
  std::uint32_t group[kCachedSlots / 2], next[kCachedSlots / 2];
  const auto* const positions = static_cast<const unsigned char*>(streams.data[0]);
  const auto key = [&](std::uint32_t v, std::uint32_t* out) {
    std::memcpy(out, positions + 12 * std::size_t(v), 12);
    for (int i = 0; i < 3; ++i) out[i] = out[i] == 0x80000000u ? 0u : out[i];
  };
  const std::uint32_t* const from = first.from().data();
  const std::uint32_t used = std::uint32_t(first.used());
  for (std::uint32_t k = 0; k < used; ++k) {
    const std::uint32_t v = from[k];
    std::uint32_t p[3];
    key(v, p);
    const std::uint64_t h =
        mix_hash(p[0] * kWordWeights[0] + p[1] * kWordWeights[1] + p[2] * kWordWeights[2]);
    const std::uint64_t upper = h >> 32 << 32;
    for (std::size_t slot = h & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
      std::uint64_t& at = table[slot];
      if (at == 0) {
        at = upper | (k + 1);
        group[k] = next[k] = k;
        break;
      }
      if ((at >> 32 << 32) != upper) continue;
      const std::uint32_t g = std::uint32_t(at) - 1;
      std::uint32_t q[3];
      key(from[g], q);
      if (((p[0] ^ q[0]) | (p[1] ^ q[1]) | (p[2] ^ q[2])) != 0) continue;
      std::size_t compared = 0;
      std::uint32_t last = g;
      for (std::uint32_t m = g;; m = next[m]) {
        if (streams.same(from[m], v)) return Weld::merges;
        if (++compared == kGrouped) return std::nullopt;
        last = m;
        if (next[m] == g) break;
      }
      group[k] = g;
      next[last] = k, next[k] = g;
      break;
    }
  }
  const std::size_t at = groups.size();
  groups.resize(at + used);
  std::uint32_t* const out = groups.data() + at;
  if (used < n) {  // numbered by rank, as the drop of the unused leaves them
    std::copy_n(group, used, out);
    return Weld::drops_unused;
  }
  // Left as they are: the first of a position is its lowest vertex.
  const std::uint32_t* const rank = first.remap().data();
  std::fill_n(next, used, kDropped);
  for (std::uint32_t v = 0; v < n; ++v) {
    std::uint32_t& lowest = next[group[rank[v]]];
    if (lowest == kDropped) lowest = v;
    out[v] = lowest;
  }
  return Weld::nothing;
}

// The library's remap: vertices alike in every stream, bit for bit, share a
// number, numbered in order of first use; unused ones are dropped. Its
// table lookups each waited on memory twice, for the slot and for the
// vertex it holds; here both are asked for some indices ahead. The table
// is the library's size. Returns the number of vertices.
template <class Streams>
std::size_t remap_alike_in(std::span<std::uint32_t> remap, std::span<const std::uint32_t> indices,
                           const Streams& streams) {
  const std::size_t n = remap.size();
  ROVU_CHECK(indices.size() % 3 == 0, "weld: index count is not a multiple of three");
  ROVU_CHECK(n < std::numeric_limits<std::uint32_t>::max(), "weld: vertex count past 32 bits");
  ROVU_CHECK(all_below(indices, n), "weld: index past the vertex count");
  std::fill(remap.begin(), remap.end(), kDropped);
  std::size_t buckets = 1;
  while (buckets < n + n / 4) buckets *= 2;
  const std::size_t mask = buckets - 1;
  constexpr std::uint32_t kFree = 0xFFFFFFFFu;
  std::vector<std::uint32_t> table(buckets, kFree);
  // A vertex's hash is taken and its slot asked for kSlotAhead indices
  // before its turn, the vertex in that slot kVertexAhead before it.
  constexpr std::size_t kSlotAhead = 16, kVertexAhead = 8;
  std::uint64_t ahead[kSlotAhead];
  const std::size_t count = indices.size();
  const auto ask_slot = [&](std::size_t i) {
    const std::uint32_t v = indices[i];
    if (remap[v] != kDropped) return;
    const std::uint64_t h = streams.hash(v);
    ahead[i % kSlotAhead] = h;
    __builtin_prefetch(&table[h & mask]);
  };
  const auto ask_vertex = [&](std::size_t i) {
    const std::uint32_t v = indices[i];
    if (remap[v] != kDropped) return;
    const std::uint32_t u = table[ahead[i % kSlotAhead] & mask];
    if (u == kFree) return;
    streams.prefetch(u);
  };
  for (std::size_t i = 0; i < std::min(count, kSlotAhead); ++i) ask_slot(i);
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kVertexAhead < count) ask_vertex(i + kVertexAhead);
    const std::uint32_t v = indices[i];
    if (remap[v] == kDropped) {
      // Unnumbered now, so unnumbered when its slot was asked for: its
      // hash waits in the ring.
      for (std::size_t slot = ahead[i % kSlotAhead] & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t u = table[slot];
        if (u == kFree) {
          table[slot] = v;
          remap[v] = next++;
          break;
        }
        if (streams.same(u, v)) {
          remap[v] = remap[u];
          break;
        }
      }
    }
    if (i + kSlotAhead < count) ask_slot(i + kSlotAhead);
  }
  return next;
}

// Whether a weld check of n vertices is a small one.
bool small_weld(std::size_t n) {
  return 2 * n <= kCachedSlots;
}

Weld weld_without_merges(std::span<const std::uint32_t> indices, std::span<const meshopt::Stream> streams,
                         std::size_t n, FirstUse& first, std::vector<std::uint32_t>* groups) {
  return with_streams(streams, [&](const auto& fixed) {
    if constexpr (requires { fixed.data; }) {
      std::size_t slots = 16;
      while (slots < 2 * n) slots *= 2;
      if (groups && small_weld(n) && all_below(indices, n))
        if (const std::optional<Weld> weld = weld_grouping_in(indices, fixed, n, slots, first, *groups))
          return *weld;
    }
    return weld_without_merges_in(indices, fixed, n, first);
  });
}

std::size_t remap_alike(std::span<std::uint32_t> remap, std::span<const std::uint32_t> indices,
                        std::span<const meshopt::Stream> streams) {
  return with_streams(streams, [&](const auto& fixed) { return remap_alike_in(remap, indices, fixed); });
}

// Each index replaced by its vertex's new number, the indices known to be
// below the remap's length.
void renumber_checked(std::span<std::uint32_t> indices, std::span<const std::uint32_t> remap) {
#pragma GCC unroll 4
  for (std::uint32_t& v : indices) v = remap[v];
}

// The same, the indices checked in one scan first, so that the loop that
// rewrites them has no exit.
void renumber(std::span<std::uint32_t> indices, std::span<const std::uint32_t> remap) {
  ROVU_CHECK(all_below(indices, remap.size()), "remap_vertices: index past the vertex count");
  renumber_checked(indices, remap);
}

// remap_vertices(p, remap, n, m) for a remap that gives every new vertex
// some old one, as remap_alike's does: each list is gathered from the old
// vertex that lands last on each new one, which reads a vertex a new one
// rather than every vertex.
void remap_every_vertex(Primitive& p, std::span<const std::uint32_t> remap, std::size_t m) {
  const std::vector<std::uint32_t> from = sources(remap, m);
  for (const std::uint32_t v : from) ROVU_CHECK(v != kDropped, "weld: a new vertex without an old one");
  p.expand_by_indices(from);
  p.welded = false;
  renumber(p.indices, remap);
}

}  // namespace

void expand_by_indices(Primitive& primitive, std::span<const std::uint32_t> indices) {
  primitive.expand_by_indices(indices);
  primitive.welded = false;
}

namespace {

// Every per-vertex list gathered from `from`, and the indices renumbered;
// written into both entries, which a call between them would cost. Every:
// each new vertex has an old one, and the indices were checked already.
template <bool Every>
[[gnu::always_inline]] inline void gather_and_renumber(Primitive& p, std::span<const std::uint32_t> remap,
                                                       std::span<const std::uint32_t> from, std::size_t n) {
  p.welded = false;
  remap_list<Every>(p.positions, from, n);
  remap_list<Every>(p.normals, from, n);
  remap_list<Every>(p.tangents, from, n);
  for (auto& set : p.uv_sets) remap_list<Every>(set, from, n);
  remap_list<Every>(p.colours, from, n);
  remap_list<Every>(p.joints, from, n);
  remap_list<Every>(p.weights, from, n);
  for (MorphTarget& t : p.morph_targets) {
    remap_list<Every>(t.positions, from, n);
    remap_list<Every>(t.normals, from, n);
    remap_list<Every>(t.tangents, from, n);
  }
  if constexpr (Every)
    renumber_checked(p.indices, remap);
  else
    renumber(p.indices, remap);
}

}  // namespace

void remap_vertices(Primitive& p, std::span<const std::uint32_t> remap, std::size_t n, std::size_t m) {
  ROVU_CHECK(remap.size() == n, "remap_vertices: remap of another length than the vertex count");
  gather_and_renumber<false>(p, remap, sources(remap, m), n);
}

void detail::remap_vertices_from(Primitive& p, std::span<const std::uint32_t> remap,
                                 std::span<const std::uint32_t> from, std::size_t n) {
  gather_and_renumber<true>(p, remap, from, n);
}

void detail::renumber_by_first_use(Primitive& p, bool reorder) {
  const std::size_t n = p.positions.size();
  ROVU_CHECK(n < kDropped, "renumber: vertex count past 32 bits");
  ROVU_CHECK(all_below(p.indices, n), "renumber: index past the vertex count");
  FirstUse first;
  first.number(p.indices, n);
  if (reorder || first.used() < n) remap_vertices_from(p, first.remap(), first.from(), n);
}

namespace {

// The vertex lists welds compare, the normals left out where asked.
std::vector<meshopt::Stream> weld_streams(const Primitive& p, bool with_normals) {
  const std::size_t n = p.positions.size();
  std::vector<meshopt::Stream> streams;
  // Room for every list at once, not grown a list at a time.
  streams.reserve(6 + p.uv_sets.size() + 3 * p.morph_targets.size());
  add_stream(streams, p.positions, n);
  if (with_normals) add_stream(streams, p.normals, n);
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
  return streams;
}

void weld(Primitive& p, bool check_first, std::vector<std::uint32_t>* groups = nullptr) {
  const std::size_t n = p.positions.size();
  if (n == 0) return;
  const std::vector<meshopt::Stream> streams = weld_streams(p, true);
  FirstUse first;
  const Weld weld = check_first ? weld_without_merges(p.indices, streams, n, first, groups) : Weld::merges;
  if (weld == Weld::drops_unused) {
    // The library's remap of distinct vertices: each used one numbered at its
    // first use, and listed there as its new vertex's source.
    if (!first.numbered()) first.number(p.indices, n);
    detail::remap_vertices_from(p, first.remap(), first.from(), n);
  } else if (weld == Weld::merges) {
    std::vector<std::uint32_t> remap(n);
    const std::size_t unique = remap_alike(remap, p.indices, streams);
    if (unique < n) remap_every_vertex(p, remap, unique);
  }
  p.welded = true;
}

// Whether every vertex is used and no two that the remap merges have the
// same normal, bit for bit: then, alike in every other list, no two are
// alike in all. Each vertex is compared with the earlier ones of its
// number; a number shared by more than kCompared vertices (a fan) is left
// to the hashed check.
bool normals_apart(std::span<const std::uint32_t> remap, std::size_t numbers,
                   std::span<const Vec3f> normals) {
  constexpr std::size_t kCompared = 32;
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::vector<std::uint32_t> last(numbers, kNone), before(remap.size());
  for (std::size_t v = 0; v < remap.size(); ++v) {
    const std::uint32_t r = remap[v];
    if (r == kDropped) return false;
    std::size_t compared = 0;
    for (std::uint32_t u = last[r]; u != kNone; u = before[u]) {
      if (std::memcmp(&normals[u], &normals[v], sizeof(Vec3f)) == 0 || ++compared == kCompared) return false;
    }
    before[v] = last[r];
    last[r] = std::uint32_t(v);
  }
  return true;
}

}  // namespace

void weld_vertices(Primitive& p) {
  weld(p, false);
}

void weld_step(Primitive& p) {
  weld(p, true);
}

std::size_t groups_found(const Primitive& p) {
  return small_weld(p.positions.size()) ? p.positions.size() : 0;
}

bool weld_step(Primitive& p, std::vector<std::uint32_t>& groups) {
  const std::size_t before = groups.size();
  weld(p, true, &groups);
  return groups.size() != before;
}

std::optional<FlatSurface> weld_flat_step(Primitive& p) {
  const std::size_t n = p.positions.size();
  if (n == 0 || !p.normals || p.indices.size() % 3 != 0) {
    weld_step(p);
    return std::nullopt;
  }
  FlatSurface surface{&p, std::vector<std::uint32_t>(n), 0};
  surface.vertices = remap_alike(surface.remap, p.indices, weld_streams(p, false));
  if (!normals_apart(surface.remap, surface.vertices, *p.normals)) {
    weld_step(p);
    return std::nullopt;
  }
  p.welded = true;
  return surface;
}

void weld_surface(Primitive& p, FlatSurface& surface) {
  ROVU_CHECK(surface.primitive == &p, "weld_surface: the surface of another primitive");
  const std::size_t n = p.positions.size();
  p.normals.reset();
  if (surface.vertices < n) remap_every_vertex(p, surface.remap, surface.vertices);
  p.welded = true;
  surface.remap = {};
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
