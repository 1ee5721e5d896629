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

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::uint32_t kNoKey = 0xFFFFFFFFu;
constexpr std::size_t kMaxAttributes = 32;
constexpr float kEdgeWeight = 10.0f;       // open-edge planes against triangle planes
constexpr double kRegularizeWeight = 1.0;  // edge length in the order of collapses
constexpr int kMaxPasses = 1000;
constexpr std::size_t kMinPassShare = 16;  // a pass may look at 1/16 of its proposals
// A position shared by more triangles than this never moves (others still
// collapse onto it): weighing each of its edges walks its whole ring, so a
// fan of a million triangles around one corner would cost its square. The
// poles of the finest spheres stay below it.
constexpr std::size_t kMaxMovingRing = 512;
// Meshes up to this many vertices propose for the next run of a ladder
// while they propose for the first.
constexpr std::size_t kProposedAhead = std::size_t(1) << 16;
// The most wedges of a neighbour that a simple position's plan onto it
// lists at their shared edges (a manifold edge has two); more take plan().
constexpr std::size_t kMostPairs = 8;
// Meshes from this many vertices on have their wedges gathered (see
// Simplifier::gather_wedges) when most of them share a position.
constexpr std::size_t kGatheredWedges = std::size_t(1) << 14;
// Position tables of up to this many slots (32 KB) stay cached while
// positions are grouped (see Simplifier::group_positions).
constexpr std::size_t kCachedTable = std::size_t(1) << 13;
// Meshes up to this many vertices keep their attributes weighted, side by
// side (see Simplifier::weigh_attributes).
constexpr std::size_t kWeightedCopy = std::size_t(1) << 16;
// Meshes up to this many corners list each corner's neighbours as their
// first corner lists are built (see Simplifier::classify).
constexpr std::size_t kListedRings = std::size_t(1) << 16;
// Meshes up to this many vertices mark their wedges' uses for the first run
// as the set-up loads the triangles (see Simplifier::count_uses); a larger
// mesh, run once, counts them in that run.
constexpr std::size_t kUsesLoaded = std::size_t(1) << 16;
// Proposals are ordered by the leading 12 bits of their error: its exponent
// and three bits more, steps of an eighth. Finer steps gain nothing
// measurable in the result and cost locality, since equal steps are taken
// in mesh order.
constexpr int kKeyShift = 20;
constexpr std::size_t kBuckets = std::size_t(1) << (32 - kKeyShift);
// A pass that looks at fewer proposals than 1/16 of the positions takes
// them cheapest first.
constexpr std::size_t kSparseShare = 16;
// A pass that falls short of the target by at most 1/3 of what it removed
// takes further proposals to finish it.
constexpr std::size_t kFinishShare = 3;
// Pruning after the collapses takes, each step, the parts whose squared
// error is within this factor of the smallest's.
constexpr double kPruneStep = 1.5;

struct V3 {
  float x, y, z;
};
inline V3 sub(V3 a, V3 b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline V3 cross(V3 a, V3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float dot(V3 a, V3 b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
// The point stored at p, a float at a time: copied whole, its twelve bytes
// go through the stack on their way into three registers.
inline V3 load_v3(const char* p) {
  V3 q;
  std::memcpy(&q.x, p, sizeof q.x);
  std::memcpy(&q.y, p + sizeof q.x, sizeof q.y);
  std::memcpy(&q.z, p + 2 * sizeof q.x, sizeof q.z);
  return q;
}

// Four floats in one register: an attribute's gradient and field offset.
typedef float F4 __attribute__((vector_size(16)));
typedef double D2 __attribute__((vector_size(16)));

// `v`'s lanes in the order named (a builtin GCC 12 and Clang share).
template <int A, int B, int C, int D>
inline F4 lanes(F4 v) {
  return __builtin_shufflevector(v, v, A, B, C, D);
}

// A point in the first three lanes, the fourth 0, and cross_zxy() and dot()
// of such: the same arithmetic as of V3, lane by lane and in the same order.
// Its x and y are read as one double and z as one float, three instructions
// where a float at a time takes five.
inline F4 load_f4(const char* p) {
  double xy;
  float z;
  std::memcpy(&xy, p, sizeof xy);
  std::memcpy(&z, p + sizeof xy, sizeof z);
  return __builtin_shufflevector(__builtin_bit_cast(F4, D2{xy, 0.0}), F4{z}, 0, 1, 4, 5);
}
// cross() with its lanes in the order z, x, y: each lane the same products
// and difference, from one shuffle of each operand where the order x, y, z
// takes two.
inline F4 cross_zxy(F4 a, F4 b) {
  return a * lanes<1, 2, 0, 3>(b) - lanes<1, 2, 0, 3>(a) * b;
}
inline float dot(F4 a, F4 b) {
  const F4 m = a * b;
  return m[0] + m[1] + m[2];
}
// The sums dot() takes of the products a, b and c, side by side in the
// first three lanes: the same additions, three lanes at a time, of products
// in the lanes of cross_zxy().
inline F4 sums3_zxy(F4 a, F4 b, F4 c) {
  const F4 low = __builtin_shufflevector(a, b, 0, 4, 1, 5), high = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  return (__builtin_shufflevector(low, c, 2, 3, 5, 5) + __builtin_shufflevector(high, c, 0, 1, 6, 6)) +
         __builtin_shufflevector(low, c, 0, 1, 4, 4);
}

// The side the moved corner of the triangle (origin, p1, p2) leaves it on:
// false where it turns the triangle over (its facing before and after, in
// double, not alike enough); a triangle of no area keeps any.
inline bool keeps_side(F4 p1, F4 p2, F4 origin, F4 target) {
  const F4 before = cross_zxy(p1 - origin, p2 - origin), after = cross_zxy(p1 - target, p2 - target);
  const F4 dots = sums3_zxy(before * before, before * after, after * after);
  const float area = dots[0];
  if (area == 0) return true;
  const double d = dots[1];
  const double lengths = std::sqrt(double(area) * double(dots[2]));
  return d > 1e-3 * lengths;
}

#if defined(__x86_64__)
// keeps_side() of two triangles at once, one in each half of the
// registers: every lane the same operations in the same order (no FMA), so
// each decision is the one keeps_side() takes. `origin` and `target` hold
// their point in both halves.
typedef float F8 __attribute__((vector_size(32)));
// cross_zxy() in each half.
__attribute__((target("avx2"))) inline F8 cross_zxy(F8 a, F8 b) {
  return a * __builtin_shufflevector(b, b, 1, 2, 0, 3, 5, 6, 4, 7) -
         __builtin_shufflevector(a, a, 1, 2, 0, 3, 5, 6, 4, 7) * b;
}
__attribute__((target("avx2"))) inline bool keep_sides(F4 a1, F4 a2, F4 b1, F4 b2, F8 origin, F8 target) {
  const F8 p1 = __builtin_shufflevector(a1, b1, 0, 1, 2, 3, 4, 5, 6, 7);
  const F8 p2 = __builtin_shufflevector(a2, b2, 0, 1, 2, 3, 4, 5, 6, 7);
  const F8 before = cross_zxy(p1 - origin, p2 - origin), after = cross_zxy(p1 - target, p2 - target);
  // sums3_zxy() in each half.
  const F8 a = before * before, b = before * after, c = after * after;
  const F8 low = __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13);
  const F8 high = __builtin_shufflevector(a, b, 2, 10, 3, 11, 6, 14, 7, 15);
  const F8 dots = (__builtin_shufflevector(low, c, 2, 3, 9, 9, 6, 7, 13, 13) +
                   __builtin_shufflevector(high, c, 0, 1, 10, 10, 4, 5, 14, 14)) +
                  __builtin_shufflevector(low, c, 0, 1, 8, 8, 4, 5, 12, 12);
  // Widened: each half's area and length squared after, [a, c, a', c'],
  // and its dot in both lanes of its half.
  const __m128 low_sums = _mm256_castps256_ps128(dots), high_sums = _mm256_extractf128_ps(dots, 1);
  const __m256d areas = _mm256_cvtps_pd(_mm_shuffle_ps(low_sums, high_sums, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256d d = _mm256_cvtps_pd(_mm_shuffle_ps(low_sums, high_sums, _MM_SHUFFLE(1, 1, 1, 1)));
  const __m256d lengths = _mm256_sqrt_pd(_mm256_mul_pd(areas, _mm256_permute_pd(areas, 0b0101)));
  const int flat = _mm256_movemask_pd(_mm256_cmp_pd(areas, _mm256_setzero_pd(), _CMP_EQ_OQ));
  const int kept =
      _mm256_movemask_pd(_mm256_cmp_pd(d, _mm256_mul_pd(_mm256_set1_pd(1e-3), lengths), _CMP_GT_OQ));
  return ((flat | kept) & 0b0101) == 0b0101;
}
#endif

// Symmetric 3 x 3 part, linear part, constant and weight of a quadric, in
// the frame of the vertex that owns it: q(d) = d^T A d + 2 b.d + c at the
// offset d from that vertex.
struct Quadric {
  float a00 = 0, a11 = 0, a22 = 0, a01 = 0, a02 = 0, a12 = 0;
  float b0 = 0, b1 = 0, b2 = 0;
  float c = 0, w = 0;

  void add(const Quadric& q) {
    a00 += q.a00, a11 += q.a11, a22 += q.a22, a01 += q.a01, a02 += q.a02, a12 += q.a12;
    b0 += q.b0, b1 += q.b1, b2 += q.b2, c += q.c, w += q.w;
  }
  double at(V3 d) const {
    const double x = d.x, y = d.y, z = d.z;
    return x * (a00 * x + 2.0 * (a01 * y + a02 * z)) + y * (a11 * y + 2.0 * a12 * z) + a22 * z * z +
           2.0 * (b0 * x + b1 * y + b2 * z) + c;
  }
  // The same quadric in the frame of the point at offset d.
  void move_to(V3 d) {
    const double x = d.x, y = d.y, z = d.z;
    const double value = at(d);
    b0 = float(b0 + a00 * x + a01 * y + a02 * z);
    b1 = float(b1 + a01 * x + a11 * y + a12 * z);
    b2 = float(b2 + a02 * x + a12 * y + a22 * z);
    c = float(value);
  }
};

// A quadric's coefficients widened once, for evaluating it at many offsets:
// the same arithmetic as Quadric::at without converting them each time.
struct WideQuadric {
  double a00, a11, a22, a01, a02, a12, b0, b1, b2, c, w;
  double twice_a12;  // the product at() starts its a12 term with, taken once
  WideQuadric() = default;
  explicit WideQuadric(const Quadric& q)
      : a00(q.a00),
        a11(q.a11),
        a22(q.a22),
        a01(q.a01),
        a02(q.a02),
        a12(q.a12),
        b0(q.b0),
        b1(q.b1),
        b2(q.b2),
        c(q.c),
        w(q.w),
        twice_a12(2.0 * a12) {}
  double at(V3 d) const {
    const double x = d.x, y = d.y, z = d.z;
    return x * (a00 * x + 2.0 * (a01 * y + a02 * z)) + y * (a11 * y + twice_a12 * z) + a22 * z * z +
           2.0 * (b0 * x + b1 * y + b2 * z) + c;
  }
};

// Two widened quadrics evaluated at one offset side by side: lane by lane
// the arithmetic of WideQuadric::at, in the same order.
struct QuadricPair {
  D2 a00, a11, a22, a01, a02, twice_a12, b0, b1, b2, c;
  QuadricPair() = default;
  QuadricPair(const WideQuadric& p, const WideQuadric& q)
      : a00{p.a00, q.a00},
        a11{p.a11, q.a11},
        a22{p.a22, q.a22},
        a01{p.a01, q.a01},
        a02{p.a02, q.a02},
        twice_a12{p.twice_a12, q.twice_a12},
        b0{p.b0, q.b0},
        b1{p.b1, q.b1},
        b2{p.b2, q.b2},
        c{p.c, q.c} {}
  D2 at(V3 d) const {
    const D2 x{d.x, d.x}, y{d.y, d.y}, z{d.z, d.z};
    return x * (a00 * x + 2.0 * (a01 * y + a02 * z)) + y * (a11 * y + twice_a12 * z) + a22 * z * z +
           2.0 * (b0 * x + b1 * y + b2 * z) + c;
  }
};

// Per-vertex state in one byte: whether it shares its position and how;
// for a position's first vertex also the kind, and the marks of a pass.
// The sharing bits spare most positions a walk of ring_: the state byte is
// read anyway and four times denser.
enum : std::uint8_t {
  kManifold = 0,
  kBorder = 1,
  kLocked = 2,
  kKindMask = 3,
  kTaken = 4,    // took part in a collapse of this pass (moved, or received with kDirty)
  kDirty = 8,    // its proposal must be made anew
  kRetry = 16,   // its last proposal failed: the next one is checked before it is made
  kAlias = 32,   // not the first vertex of its position
  kShared = 64,  // the first vertex of a position with more than one
  kNear = 128,   // a neighbour collapsed: its proposal must be checked against what changed
  kKeep = kKindMask | kAlias | kShared,
};

// A fixed array that starts zeroed, for the quadrics. calloc takes large
// blocks straight from fresh pages, which the kernel zeroes on first touch,
// and then does not zero them again. A small one is zeroed in the memory
// of the one before: a ladder over many small meshes allocates no more.
template <class T>
class Zeroed {
  static_assert(std::is_trivially_copyable_v<T>);
  static constexpr std::size_t kReusedBytes = std::size_t(1) << 18;

 public:
  Zeroed() = default;
  explicit Zeroed(std::size_t n)
      : data_(static_cast<T*>(std::calloc(n > 0 ? n : 1, sizeof(T)))), size_(n), capacity_(n) {
    if (!data_) throw std::bad_alloc();
  }
  Zeroed(Zeroed&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Zeroed& operator=(Zeroed&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  // A copy is written whole: no zeroing first.
  Zeroed(const Zeroed& other)
      : data_(static_cast<T*>(std::malloc(std::max<std::size_t>(other.size_, 1) * sizeof(T)))),
        size_(other.size_),
        capacity_(other.size_) {
    if (!data_) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(data_, other.data_, size_ * sizeof(T));
  }
  Zeroed& operator=(const Zeroed& other) {
    if (this == &other) return *this;
    if (other.size_ > capacity_ || (size_ != other.size_ && other.size_ * sizeof(T) > kReusedBytes))
      return *this = Zeroed(other);
    size_ = other.size_;
    if (size_ > 0) std::memcpy(data_, other.data_, size_ * sizeof(T));
    return *this;
  }
  ~Zeroed() { std::free(data_); }

  // n elements, all zero.
  void assign_zeroed(std::size_t n) {
    if (n > capacity_ || n * sizeof(T) > kReusedBytes) {
      *this = Zeroed(n);
      return;
    }
    size_ = n;
    if (n > 0) std::memset(data_, 0, n * sizeof(T));
  }
  // Takes the memory of another, which is left empty, unless it is large
  // (that goes with its owner, not held beside a new one); holds no elements.
  void take(Zeroed& other) {
    if (other.capacity_ * sizeof(T) > kReusedBytes) return;
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    size_ = other.size_ = 0;
  }

  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

// An allocator whose lists grow without zeroing their new elements, for
// lists written whole before they are read.
template <class T>
struct Unzeroed : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = Unzeroed<U>;
  };
  Unzeroed() = default;
  template <class U>
  Unzeroed(const Unzeroed<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A list that a pass or a proposal fills before it reads it: a copy of its
// owner starts it empty (keeping its own memory), as nothing carries over.
template <class T, class Allocator = std::allocator<T>>
struct Scratch : std::vector<T, Allocator> {
  Scratch() = default;
  Scratch(const Scratch&) : std::vector<T, Allocator>() {}
  Scratch(Scratch&&) noexcept = default;
  Scratch& operator=(const Scratch&) {
    this->clear();
    return *this;
  }
  Scratch& operator=(Scratch&&) noexcept = default;
  ~Scratch() = default;
};
// How much of a Scratch list is in use, where that is less than its size:
// a copy, as the list's, holds none.
struct ScratchUse {
  std::size_t count = 0;
  ScratchUse() = default;
  ScratchUse(const ScratchUse&) {}
  ScratchUse(ScratchUse&&) noexcept = default;
  ScratchUse& operator=(const ScratchUse&) {
    count = 0;
    return *this;
  }
  ScratchUse& operator=(ScratchUse&&) noexcept = default;
  ~ScratchUse() = default;
};

std::uint32_t float_key(double order) {
  const float f = static_cast<float>(order);
  std::uint32_t key;
  std::memcpy(&key, &f, sizeof key);
  return key;
}
double key_value(std::uint32_t key) {
  float f;
  std::memcpy(&f, &key, sizeof f);
  return f;
}

// The mesh being simplified: the position groups, the quadrics, the live
// triangle list and the proposals.
class Simplifier {
 public:
  Simplifier(std::uint32_t* triangles, const float* positions, std::size_t vertex_count, std::size_t stride,
             std::span<const AttributeStream> streams, unsigned options)
      : n_(vertex_count),
        options_(options),
        positions_(reinterpret_cast<const char*>(positions)),
        position_stride_(stride),
        tris_(triangles) {
    for (const AttributeStream& st : streams) {
      if (st.count == 0) continue;
      streams_[streams_used_++] = {reinterpret_cast<const char*>(st.data), st.stride, st.count};
      for (std::size_t a = 0; a < st.count; ++a, ++k_) weights_[k_] = st.weights[a];
    }
    const detail::UnitBox box = detail::unit_box(positions, n_, stride);
    scale2_ = double(box.scale) * double(box.scale);
  }

  // `groups`, when one a vertex: each vertex's first vertex of its
  // position, as group_positions would find them, which then takes them
  // instead.
  void set_up(const std::uint32_t* indices, std::size_t index_count, const unsigned char* lock,
              std::span<const std::uint32_t> groups = {}) {
    if (groups.size() == n_ && n_ != 0)
      take_groups(index_count, groups);
    else
      group_positions(index_count);
    gather_wedges();
    weigh_attributes();
    load_triangles(indices, index_count, true);
    const bool rings = corners_ <= kListedRings;
    build_adjacency(false, rings);
    classify(lock, rings);
  }

  // Back to the state the set-up left, for a run after one that changed
  // nothing: the same list loaded again gives the same live triangles (into
  // `triangles`, the new destination), and the marks of the runs go. The
  // quadrics are as they were built. `loaded`, when not empty: those
  // triangles as the set-up loaded them, copied instead.
  void restart(std::uint32_t* triangles, const std::uint32_t* indices, std::size_t index_count,
               std::span<const std::uint32_t> loaded, unsigned options) {
    tris_ = triangles;
    forget_from();
    if (loaded.empty()) {
      load_triangles(indices, index_count);
    } else {
      std::copy(loaded.begin(), loaded.end(), triangles);
      corners_ = loaded.size();
      counted_ = false;
    }
    clear_marks();
    refused_.clear();
    options_ = options;
    pass_ = 0;
    retry_ = idle_pass_ = false;
    lists_ = Lists::kBuild;
    max_error_ = 0;
  }
  // Whether a run collapsed or pruned anything since the set-up.
  bool changed() const { return changed_; }
  // The live triangles.
  std::span<const std::uint32_t> triangles() const { return {tris_, corners_}; }

  // Takes the lists of another simplifier, emptied, for their memory: a
  // ladder over many small meshes then allocates for the first few only.
  void take_storage(Simplifier& other) {
    const auto take = [](auto& mine, auto& theirs) {
      mine.swap(theirs);
      mine.clear();
    };
    take(half_edges_, other.half_edges_);
    take(canon_, other.canon_), take(ring_, other.ring_), take(firsts_, other.firsts_);
    take(state_, other.state_);
    take(offsets_, other.offsets_), take(adjacency_, other.adjacency_);
    take(ring_outs_, other.ring_outs_), take(ring_ins_, other.ring_ins_), take(reused_, other.reused_);
    take(use_, other.use_), take(lost_, other.lost_), take(used_before_, other.used_before_);
    take(loaded_use_, other.loaded_use_);
    take(best_to_, other.best_to_), take(best_key_, other.best_key_);
    take(plan_onto_, other.plan_onto_), take(plan_clock_, other.plan_clock_);
    take(lost_clock_, other.lost_clock_), take(plan_error_, other.plan_error_);
    take(ahead_to_, other.ahead_to_), take(ahead_key_, other.ahead_key_);
    take(later_to_, other.later_to_), take(later_key_, other.later_key_),
        take(later_errors_, other.later_errors_), take(later_anew_, other.later_anew_);
    take(sweep_errors_, other.sweep_errors_);
    take(order_, other.order_);
    take(histogram_, other.histogram_), take(starts_, other.starts_), take(neighbours_, other.neighbours_);
    take(proposers_, other.proposers_);
    take(pairs_, other.pairs_), take(mapping_, other.mapping_);
    take(from_corners_, other.from_corners_);
    take(from_wedges_, other.from_wedges_), take(to_wedges_, other.to_wedges_);
    take(to_values_, other.to_values_);
    take(probes_, other.probes_);
    nodes_.take(other.nodes_);
    take(moved_, other.moved_);
    take(choices_, other.choices_), take(candidates_, other.candidates_);
    take(refused_, other.refused_);
    take(part_of_, other.part_of_), take(part_order_, other.part_order_);
    take(part_error_, other.part_error_), take(pruned_, other.pruned_);
    take(part_parents_, other.part_parents_), take(part_seen_, other.part_seen_);
    take(part_met_, other.part_met_);
    take(part_sums_, other.part_sums_);
    take(saved_, other.saved_), take(saved_values_, other.saved_values_);
  }

  // A run: the first proposals (and a pruning run's parts), then the
  // passes. `next_error`, when above `target_error`: the error of a run
  // with the same options that may follow this one; `later_error`, when
  // above that, the largest of the permissive runs (pruning or not) that
  // may follow both (see MeshSimplification::run).
  // `prune_error`, for a permissive run from a copy of the set-up: the
  // error of the pruning run with the same target that may follow it from
  // the same copy; this run's passes are then watched for it (see
  // watch()).
  void propose_first(float target_error, float next_error = 0, float later_error = 0, float prune_error = 0) {
    const double limit = double(target_error) * double(target_error);
    refined_later_ = false;
    watch_ = PruneWatch();
    ahead_same_ = false;
    saving_ = saving_set_up_;
    if (options_ & kPrune) find_parts();
    // None yet, where the lists are not those made ahead.
    const auto no_proposals = [&] {
      best_to_.assign(n_, kNone);
      best_key_.assign(n_, kNoKey);
    };
    if (wedges_) {
      if (plan_clock_.size() != n_) {
        plan_onto_.resize(n_), plan_error_.resize(n_);
        plan_clock_.assign(n_, 0), lost_clock_.assign(n_, 0);
      }
      run_clock_ = ++clock_;  // plans of earlier runs go
      count_uses();
    }
    // Built once: a position's proposal reads only its own quadrics (and
    // the data), so one made in a later sweep equals one made as its last
    // triangle came in.
    if (stride_ == 0) {
      no_proposals();
      propose_ahead(limit, next_error, later_error);
    } else if (ahead_options_ == options_ && ahead_limit_ == limit && !changed_) {
      // The first run's proposals under this limit, made for this run
      // (swapped, so that both lists keep their memory for the next mesh).
      best_to_.swap(ahead_to_);
      best_key_.swap(ahead_key_);
      ahead_limit_ = -1;
    } else if (later_options_ == (options_ & ~kPrune) && limit <= later_limit_ && !changed_) {
      // The first run's proposals where no option changes them (pruning
      // proposes as any run does), those within this limit. The rest are
      // made anew under the largest limit of the permissive runs and join
      // the later lists, for the next of those runs (see
      // MeshSimplification::run): a proposal under a larger limit is this
      // run's where it is within this one's, as in propose_ahead.
      if (std::find(later_anew_.begin(), later_anew_.end(), 1) != later_anew_.end()) {
        best_to_.swap(later_to_);
        best_key_.swap(later_key_);
        sweep_errors_.assign(n_, INFINITY);
        for (std::size_t i = 0, m = position_count(); i < m; ++i)
          if (const std::uint32_t p = position_at(i); later_anew_[p])
            propose(p, later_limit_), later_errors_[p] = sweep_errors_[p], later_anew_[p] = 0;
        sweep_errors_.clear();
        later_to_ = best_to_;
        later_key_ = best_key_;
        refined_later_ = true;
      } else {
        best_to_ = later_to_;
        best_key_ = later_key_;
      }
      for (std::size_t i = 0, m = position_count(); i < m; ++i)
        if (const std::uint32_t p = position_at(i); !(later_errors_[p] <= limit))
          best_to_[p] = kNone, best_key_[p] = kNoKey;
      const double prune_limit = double(prune_error) * double(prune_error);
      if (prune_error > 0 && (options_ & kPermissive) && !(options_ & (kPrune | kRegularize)) &&
          prune_limit <= later_limit_ && limit <= prune_limit)
        watch(limit, prune_limit);
    } else {
      no_proposals();
      for (std::size_t i = 0, m = position_count(); i < m; ++i) propose(position_at(i), limit);
    }
  }
  // The passes of this run are watched for the pruning run under
  // `prune_limit` that may follow from the same state, for as long as both
  // have the same proposals (none of the later lists' lies between the two
  // limits, and none made in the passes, see propose_watched): a pass then
  // differs only where a collapse weighed anew fails (the larger limit may
  // allow it). The pruning run's parts are found here, for its check after
  // each pass.
  void watch(double limit, double prune_limit) {
    for (std::size_t i = 0, m = position_count(); i < m; ++i)
      if (const std::uint32_t p = position_at(i);
          !(later_errors_[p] <= limit) && later_errors_[p] <= prune_limit)
        return;
    watch_.limit = limit, watch_.prune_limit = prune_limit;
    watch_.same = true;
    find_parts();
    sweep_errors_.assign(n_, INFINITY);
  }
  void end_watch() {
    watch_ = PruneWatch();
    sweep_errors_.clear();
  }
  // After propose_first of a strict run from the set-up, whose later lists
  // hold the proposals of the permissive run under `permissive_error` that
  // may follow it from the same state, pruning after it under
  // `prune_error`: whether that run's first proposals are this one's. Its
  // first pass then goes as this run's does unless a collapse weighed anew
  // fails here (a permissive plan that a strict one allows is that plan),
  // and its state after the pass, its watch for the pruning run included,
  // may be kept for it (see keep_ahead).
  bool watch_permissive(float permissive_error, float prune_error) {
    const double limit = double(permissive_error) * double(permissive_error);
    const unsigned options = options_ | kPermissive;
    if (stride_ == 0 || changed_ || pass_ != 0 || (options_ & (kPermissive | kPrune | kRegularize)) ||
        ahead_options_ == options || later_options_ != options || !(limit <= later_limit_) ||
        std::find(later_anew_.begin(), later_anew_.end(), 1) != later_anew_.end())
      return false;
    // That run's proposals are the later lists' but at the positions whose
    // later error passes its limit, where they are none: every entry that
    // differs from this run's must be one of those, and all of those differ.
    std::size_t differ = 0, cleared = 0;
    for (std::size_t v = 0; v < n_; ++v)
      if (best_to_[v] != later_to_[v] || best_key_[v] != later_key_[v]) {
        if (best_to_[v] != kNone || best_key_[v] != kNoKey) return false;
        ++differ;
      }
    const double prune_limit = double(prune_error) * double(prune_error);
    bool watched = prune_error > 0 && prune_limit <= later_limit_ && limit <= prune_limit;
    for (std::size_t i = 0, m = position_count(); i < m; ++i) {
      const std::uint32_t p = position_at(i);
      // The first pass proposes nowhere (where it would, strictly).
      if (state_[p] & (kDirty | kNear)) return false;
      if (later_errors_[p] <= limit) continue;
      if (later_to_[p] != kNone || later_key_[p] != kNoKey) {
        if (best_to_[p] != kNone || best_key_[p] != kNoKey) return false;
        ++cleared;
      }
      if (later_errors_[p] <= prune_limit) watched = false;  // as watch() finds
    }
    if (differ != cleared) return false;
    ahead_watch_ = PruneWatch();
    if (watched) {
      ahead_watch_.limit = limit, ahead_watch_.prune_limit = prune_limit, ahead_watch_.same = true;
      find_parts();
    }
    ahead_same_ = true;
    return true;
  }
  // After this run's first pass went as the permissive run's would (see
  // watch_permissive): this simplifier as that run's would stand, into
  // `copy`, as keep_passes keeps it, with that run's watch.
  void keep_ahead(Simplifier& copy) {
    keep_passes(copy, 1);
    copy.watch_ = ahead_watch_;
    if (copy.watch_.limit >= 0) copy.sweep_errors_.assign(n_, INFINITY);
  }
  // propose() in a pass of a watched run: under the pruning run's limit,
  // this run's proposal being that one's where it is within this run's
  // limit and none otherwise; once they differ the watch is over. A kept
  // proposal is weighed against the neighbours that changed under this
  // run's limit: the pruning run's finds the same, unless the kept error,
  // as its key rounds it, passes this limit.
  void propose_watched(std::uint32_t p, double limit, bool changed_only = false) {
    if (!(watch_.limit >= 0 && watch_.same)) return propose(p, limit, changed_only);
    if (changed_only && best_to_[p] != kNone) {
      if (key_value(best_key_[p]) > limit) watch_.same = false;
      return propose(p, limit, true);
    }
    sweep_errors_[p] = INFINITY;
    propose(p, watch_.prune_limit, changed_only);
    if (!(sweep_errors_[p] <= limit) && best_to_[p] != kNone)
      best_to_[p] = kNone, best_key_[p] = kNoKey, watch_.same = false;
  }
  // After `passes` passes that went as the watched pruning run's would,
  // with no part to prune after any: this simplifier as that run's would
  // stand, into `copy`, with the triangles and the parts. What the resumed
  // run reads no more stays out of the copy (see Unread). The quadrics and
  // records stay out too (most of a small mesh's copy is theirs): from
  // here on this run saves those its collapses overwrite, and resume()
  // takes this run's and puts the saved back.
  void keep_passes(Simplifier& copy, int passes) {
    Unread unread;
    swap_unread(unread);
    Zeroed<float> nodes, copied_nodes;
    std::swap(nodes, nodes_), std::swap(copied_nodes, copy.nodes_);
    copy = *this;
    swap_unread(unread);
    std::swap(nodes, nodes_), std::swap(copied_nodes, copy.nodes_);
    if (!saving_set_up_) saved_.clear(), saved_floats_.count = 0;
    saved_from_ = saved_.size();
    saving_ = true;
    copy.stop_saving();
    copy.ahead_limit_ = copy.later_limit_ = -1;  // its lists made ahead are not kept
    copy.counted_ = false;                       // nor the counts for its corner lists
    copy.lists_ = Lists::kBuild;                 // nor the lists, unless this run gives them (see give_lists)
    copy.heir_ = nullptr;
    heir_ = &copy;
    copy.watch_ = PruneWatch();
    copy.ahead_same_ = false;
    copy.resumed_passes_ = passes;
    copy.resumed_tris_.assign(tris_, tris_ + corners_);
    const auto copy_list = [](auto& to, const auto& from) { to.assign(from.begin(), from.end()); };
    copy_list(copy.part_of_, part_of_), copy_list(copy.part_order_, part_order_);
    copy_list(copy.part_error_, part_error_);
    copy.next_part_ = next_part_;
  }
  // The lists a run resumed from keep_passes' copy does not read: its next
  // pass builds the corner lists and the count of uses anew (and the count
  // before it becomes the last one), the sorted half-edges are read only
  // while the quadrics are built, and the proposals made ahead and the
  // count of the loaded triangles only by propose_first, which it does not
  // make.
  struct Unread {
    std::vector<std::uint32_t> offsets, adjacency, ahead_to, ahead_key, later_to, later_key;
    std::vector<std::uint64_t> half_edges;
    std::vector<std::uint8_t> used_before, loaded_use, later_anew;
    std::vector<double> later_errors;
  };
  void swap_unread(Unread& u) {
    offsets_.swap(u.offsets), adjacency_.swap(u.adjacency);
    ahead_to_.swap(u.ahead_to), ahead_key_.swap(u.ahead_key);
    later_to_.swap(u.later_to), later_key_.swap(u.later_key);
    half_edges_.swap(u.half_edges);
    used_before_.swap(u.used_before), loaded_use_.swap(u.loaded_use), later_anew_.swap(u.later_anew);
    later_errors_.swap(u.later_errors);
  }
  // Goes on as a copy kept by keep_passes from `run`, writing into
  // `triangles`, with the pruning run's options; collapse_to then runs from
  // the pass after those (resumed_passes()). Takes the quadrics and records
  // of `run`, which ended after that copy, with what it overwrote since put
  // back, latest first.
  void resume(std::uint32_t* triangles, unsigned options, Simplifier& run) {
    std::swap(nodes_, run.nodes_);
    run.put_back(nodes_, run.saved_from_);
    run.stop_saving();
    tris_ = triangles;
    std::copy(resumed_tris_.begin(), resumed_tris_.end(), triangles);
    options_ = options;
    forget_from();
  }
  int resumed_passes() const { return resumed_passes_; }

  // This simplifier as it stands, into `copy`, but for the quadrics and
  // records: from here on this one saves those its collapses overwrite,
  // and gives `copy` them as they are now when it is taken back. Most of a
  // small mesh's copy is theirs, and a third of the copies are never taken
  // back.
  void keep_set_up(Simplifier& copy) {
    Zeroed<float> nodes, copied_nodes;
    std::swap(nodes, nodes_), std::swap(copied_nodes, copy.nodes_);
    copy = *this;
    std::swap(nodes, nodes_), std::swap(copied_nodes, copy.nodes_);
    copy.stop_saving();
    save_set_up();
  }
  // After keep_set_up into `copy`: its quadrics and records, this
  // simplifier's with what it overwrote since put back, which it gives up
  // (and saves no more).
  void give_set_up_nodes(Simplifier& copy) {
    put_back(nodes_, 0);
    std::swap(copy.nodes_, nodes_);
    stop_saving();
  }
  // The same, this simplifier's own left as they are, and still saving.
  void copy_set_up_nodes(Simplifier& copy) const {
    copy.nodes_ = nodes_;
    put_back(copy.nodes_, 0);
  }
  // Back to the copy kept by keep_set_up, which keeps its state: its lists
  // and this simplifier's quadrics and records put back; saves for it
  // again.
  void restore_set_up(Simplifier& copy) {
    put_back(nodes_, 0);
    Zeroed<float> nodes, copied_nodes;
    std::swap(nodes, nodes_), std::swap(copied_nodes, copy.nodes_);
    *this = copy;
    std::swap(nodes, nodes_), std::swap(copied_nodes, copy.nodes_);
    save_set_up();
  }
  bool saving_set_up() const { return saving_set_up_; }
  // Whether propose_first made the later lists' missing proposals.
  bool refined_later() const { return refined_later_; }
  // Takes those lists, with the plans of their proposals, from `run`, a
  // copy of this simplifier that made them in its propose_first: a run
  // copied from this one next finds them made.
  void take_later_lists(const Simplifier& run) {
    later_to_ = run.later_to_, later_key_ = run.later_key_;
    later_errors_ = run.later_errors_, later_anew_ = run.later_anew_;
    plan_onto_ = run.plan_onto_, plan_clock_ = run.plan_clock_, plan_error_ = run.plan_error_;
  }

  // The passes after propose_first with the same target and error. A
  // pruning run removes a part once the error of its collapses has grown
  // to the part's size, and when the collapses end short of the target,
  // the smallest parts up to the limit, each step taking those within half
  // as much again (in squared error) as the smallest, at their error.
  // `first_pass`: the passes done already (a resumed run's); `after`
  // receives the copy of the last watched pass (see keep_passes), and
  // `kept` is set when it does.
  std::size_t collapse_to(std::size_t target_index_count, float target_error, float* result_error,
                          int first_pass = 0, Simplifier* after = nullptr, bool* kept = nullptr) {
    const double limit = double(target_error) * double(target_error);
    const std::size_t target = target_index_count / 3;
    const bool prune = (options_ & kPrune) != 0;
    // After `passes` passes, the last of which found more to do where `more`.
    const auto kept_after = [&](bool more, int passes) {
      if (watch_.limit >= 0) {
        if (more && watch_.same && after && corners_ / 3 > target && !(next_part_error() <= max_error_))
          keep_passes(*after, passes), *kept = true;
        else
          end_watch();
      } else if (ahead_same_) {
        if (more && after && corners_ / 3 > target) keep_ahead(*after), *kept = true;
        ahead_same_ = false;
      }
    };
    // A run resumed from a strict run's first pass keeps it for its pruning
    // run as it would have at its end.
    if (first_pass > 0) kept_after(true, first_pass);
    for (int pass = first_pass; pass < kMaxPasses && corners_ / 3 > target; ++pass) {
      const bool more = collapse_pass(target, limit);
      kept_after(more, pass + 1);
      if (!more) break;
      if (prune && corners_ / 3 > target && next_part_error() <= max_error_) prune_parts(max_error_);
    }
    end_watch();
    lists_ = Lists::kBuild, heir_ = nullptr;
    while (prune && corners_ / 3 > target && next_part_error() <= limit)
      max_error_ = std::max(max_error_, prune_parts(std::min(kPruneStep * next_part_error(), limit)));
    if (result_error) *result_error = static_cast<float>(std::sqrt(max_error_));
    if (gathered_)
      for (std::size_t i = 0; i < corners_; ++i) tris_[i] = gathered_->order[tris_[i]];
    return corners_;
  }

 private:
  // ---- vertices, positions and wedges ----

  V3 position(std::uint32_t v) const { return load_v3(positions_ + v * position_stride_); }
  // The k_ attributes of vertex v, weighted, stream after stream. What the
  // loops read is taken into locals first: a float stored may alias any
  // member (the build has no strict aliasing), which they would otherwise
  // read anew after every store.
  void attributes(std::uint32_t v, float* out) const { attributes(v, out, k_); }
  // The same where `count` is k_, maybe as a constant.
  template <class Count>
  void attributes(std::uint32_t v, float* out, Count count) const {
    const std::size_t k = count;
    if (weighted_) {
      // Four floats a step: a row is a few floats, too few for a call.
      const float* const in = weighted_ + v * k;
      std::size_t a = 0;
      for (; a + 4 <= k; a += 4) std::memcpy(out + a, in + a, 4 * sizeof(float));
      for (; a < k; ++a) out[a] = in[a];
      return;
    }
    const float* const weights = weights_;
    std::size_t a = 0;
    for (std::size_t s = 0, streams = streams_used_; s < streams; ++s) {
      const char* const row = streams_[s].base + v * streams_[s].stride;
      const std::size_t count = streams_[s].count;
      for (std::size_t i = 0; i < count; ++i) {
        float x;
        std::memcpy(&x, row + i * sizeof x, sizeof x);
        out[a + i] = x * weights[a + i];
      }
      a += count;
    }
  }
  // The same read in place when they are kept weighted, else copied into
  // `scratch` (room for k_ floats).
  const float* weighted_attributes(std::uint32_t v, float* scratch) const {
    return weighted_attributes(v, scratch, k_);
  }
  template <class Count>
  const float* weighted_attributes(std::uint32_t v, float* scratch, Count count) const {
    if (weighted_) return weighted_ + std::size_t(v) * count;
    attributes(v, scratch, count);
    return scratch;
  }

  // canon_: the first vertex of each vertex's position; ring_: the next
  // wedge of the same position, around a cycle. Both stay empty when every
  // vertex is its own position. Out of line: inlined into set_up, its loop
  // compiled to more instructions.
  [[gnu::noinline]] void group_positions(std::size_t index_count) {
    std::size_t size = 16;
    while (size < 2 * n_) size <<= 1;
    // The table lives where the corner lists will: no fresh memory for it.
    adjacency_.reserve(std::max(size, index_count));
    adjacency_.assign(size, kNone);
    std::uint32_t* table = adjacency_.data();
    state_.assign(n_, kManifold);
    // Filled in the memory of the last mesh's list.
    std::vector<std::uint32_t> canon;
    canon.swap(canon_);
    canon.clear();
    // A coordinate's bits with a zero's sign dropped: -0 and 0 are one place
    // (a profile turned about its axis puts both at its poles), and any
    // other value compares bit for bit.
    const auto bits = [&](std::uint32_t v, std::uint32_t* out) {
      std::memcpy(out, positions_ + v * position_stride_, 3 * sizeof(std::uint32_t));
      for (int i = 0; i < 3; ++i) out[i] = out[i] == 0x80000000u ? 0u : out[i];
    };
    const auto slot_at = [&](const std::uint32_t* key) {
      std::uint64_t h = (std::uint64_t(key[0]) * 0x9E3779B97F4A7C15ull) ^
                        (std::uint64_t(key[1]) * 0xC2B2AE3D27D4EB4Full) ^
                        (std::uint64_t(key[2]) * 0x165667B19E3779F9ull);
      h ^= h >> 29;
      return std::size_t(h & (size - 1));
    };
    const auto slot_of = [&](std::uint32_t v) {
      std::uint32_t key[3];
      bits(v, key);
      return slot_at(key);
    };
    // A table far larger than the caches: each slot is asked for a few
    // vertices ahead, and half as far ahead the position of the vertex the
    // slot holds, which the comparison reads (a hint: the slot may change).
    // A small one stays cached, where hashing ahead would only add work:
    // none is asked for ahead, in a loop of its own.
    // Through locals (see count_uses).
    constexpr std::uint32_t kAhead = 16;
    const std::uint32_t n = std::uint32_t(n_);
    std::uint8_t* const state = state_.data();
    bool wedges = wedges_;
    const auto group = [&](auto ahead) {
      for (std::uint32_t v = 0; v < n; ++v) {
        if constexpr (decltype(ahead)::value) {
          if (v + kAhead < n) __builtin_prefetch(&table[slot_of(v + kAhead)]);
          if (v + kAhead / 2 < n)
            if (const std::uint32_t u = table[slot_of(v + kAhead / 2)]; u != kNone)
              __builtin_prefetch(positions_ + u * position_stride_);
        }
        // Positions compare as three words (a call to memcmp for twelve
        // bytes costs more than the comparison).
        std::uint32_t p[3];
        bits(v, p);
        std::size_t slot = slot_at(p);
        for (;;) {
          const std::uint32_t u = table[slot];
          if (u == kNone) break;
          std::uint32_t q[3];
          bits(u, q);
          if (((p[0] ^ q[0]) | (p[1] ^ q[1]) | (p[2] ^ q[2])) == 0) break;
          slot = (slot + 1) & (size - 1);
        }
        if (table[slot] == kNone) {
          table[slot] = v;
          if (wedges) canon[v] = v;
        } else {
          if (!wedges) {  // the first shared position: from here on every vertex is mapped
            wedges = true;
            canon.resize(n);
            std::iota(canon.begin(), canon.begin() + v, 0u);
          }
          canon[v] = table[slot];
          state[v] |= kAlias;
          state[table[slot]] |= kShared;
        }
      }
    };
    if (size > kCachedTable)
      group(std::true_type());
    else
      group(std::false_type());
    wedges_ = wedges;
    if (!wedges_) {
      canon.swap(canon_);
      canon_.clear();
      firsts_.clear();
      return;
    }
    canon_ = std::move(canon);
    link_rings();
  }

  // group_positions' result from groups found before: the same marks, lists
  // and rings, without hashing the positions again.
  void take_groups(std::size_t index_count, std::span<const std::uint32_t> groups) {
    std::size_t size = 16;
    while (size < 2 * n_) size <<= 1;
    adjacency_.reserve(std::max(size, index_count));  // as group_positions leaves it
    state_.assign(n_, kManifold);
    std::uint8_t* const state = state_.data();
    const std::uint32_t n = std::uint32_t(n_);
    bool wedges = false;
    for (std::uint32_t v = 0; v < n; ++v)
      if (const std::uint32_t c = groups[v]; c != v) {
        wedges = true;
        state[v] |= kAlias;
        state[c] |= kShared;
      }
    wedges_ = wedges;
    if (!wedges_) {
      canon_.clear();
      firsts_.clear();
      return;
    }
    canon_.assign(groups.begin(), groups.end());
    link_rings();
  }

  // ring_ and firsts_ from canon_.
  void link_rings() {
    const std::uint32_t n = std::uint32_t(n_);
    // Through locals, into room made at once (see count_uses); the first
    // vertices (see position_at) are listed as their rings start.
    ring_.resize(n_);
    firsts_.clear();
    firsts_.resize(n_);
    const std::uint32_t* const canon_of = canon_.data();
    std::uint32_t* const ring = ring_.data();
    std::uint32_t* const firsts = firsts_.data();
    std::size_t m = 0;
    for (std::uint32_t v = 0; v < n; ++v) {
      const std::uint32_t c = canon_of[v];
      if (c == v) {
        ring[v] = v;
        firsts[m++] = v;
      } else {
        ring[v] = ring[c];
        ring[c] = v;
      }
    }
    firsts_.resize(m);
  }

  // Where most vertices share their position with others (a vertex a
  // corner, as flat shading leaves them), the wedges of a position lie far
  // apart in the caller's lists, and every plan reads all of them: the
  // simplifier then works on copies of the positions and attributes in
  // which each position's wedges follow one another, and numbers the
  // result back. The copies are shared by copies of the simplifier; the
  // attributes are copied weighted, a vertex's side by side.
  struct Gathered {
    std::vector<std::uint32_t> order, local;  // inner to caller's numbers, and back
    std::vector<float> positions, attributes;
  };
  void gather_wedges() {
    if (!wedges_ || n_ < kGatheredWedges) return;
    std::size_t aliases = 0;
    for (std::uint32_t v = 0; v < n_; ++v) aliases += (state_[v] & kAlias) != 0;
    if (2 * aliases < n_) return;
    auto g = std::make_shared<Gathered>();
    g->order.reserve(n_);
    g->local.resize(n_);
    for (std::uint32_t v = 0; v < n_; ++v) {
      if (state_[v] & kAlias) continue;
      std::uint32_t w = v;
      do {
        g->local[w] = std::uint32_t(g->order.size());
        g->order.push_back(w);
        w = ring_[w];
      } while (w != v);
    }
    g->positions.resize(3 * n_);
    g->attributes.resize(k_ * n_);
    std::vector<std::uint32_t> canon(n_), ring(n_);
    std::vector<std::uint8_t> state(n_);
    for (std::uint32_t i = 0; i < n_; ++i) {
      const std::uint32_t v = g->order[i];
      std::memcpy(&g->positions[3 * std::size_t(i)], positions_ + v * position_stride_, 3 * sizeof(float));
      attributes(v, g->attributes.data() + k_ * std::size_t(i));
      canon[i] = g->local[canon_[v]];
      ring[i] = g->local[ring_[v]];
      state[i] = state_[v];
    }
    canon_ = std::move(canon);
    ring_ = std::move(ring);
    state_ = std::move(state);
    // A position's wedges keep their order, its first still first.
    for (std::uint32_t& first : firsts_) first = g->local[first];
    positions_ = reinterpret_cast<const char*>(g->positions.data());
    position_stride_ = 3 * sizeof(float);
    if (k_ > 0) weighted_ = g->attributes.data();
    streams_used_ = k_ > 0 ? 1 : 0;
    streams_[0] = {reinterpret_cast<const char*>(g->attributes.data()), k_ * sizeof(float), k_};
    gathered_ = std::move(g);
  }
  // A small mesh's attributes, weighted, a vertex's side by side: its runs
  // read them many times over (every weighed plan and merge), from one row
  // instead of a stream each and without weighing them again. The copy is
  // shared by copies of the simplifier. One stream of rows of its floats
  // alone, each weighed by 1 (UVs alone, as a faceted mesh's surface
  // keeps), is its own weighted copy, of any size: it is read in place.
  void weigh_attributes() {
    if (k_ == 0 || weighted_) return;
    if (streams_used_ == 1 && streams_[0].stride == k_ * sizeof(float) &&
        std::all_of(weights_, weights_ + k_, [](float w) { return w == 1.0f; })) {
      weighted_ = reinterpret_cast<const float*>(streams_[0].base);
      return;
    }
    if (n_ > kWeightedCopy) return;
    // Not zeroed: the streams write every float of every row.
    auto copy = std::make_shared_for_overwrite<float[]>(k_ * n_);
    // As attributes() weighs each vertex's, a stream at a time, in a loop
    // compiled for its count where that is small.
    float* const rows = copy.get();
    const std::size_t k = k_, n = n_;
    std::size_t a = 0;
    for (std::size_t s = 0; s < streams_used_; ++s) {
      const Stream st = streams_[s];
      const float* const weights = weights_ + a;
      const auto weigh = [&](auto count) {
        float* out = rows + a;
        const char* row = st.base;
        const auto one = [&](std::size_t i) {
          float x;
          std::memcpy(&x, row + i * sizeof x, sizeof x);
          out[i] = x * weights[i];
        };
        if constexpr (!std::is_same_v<decltype(count), std::size_t>) {
          constexpr std::size_t m = decltype(count)::value;
          if constexpr (m >= 2) {
            // A row of two to four floats multiplied in one register by
            // the weights: the same products. Three are read and written
            // as four where a later stream's attribute follows them, which
            // that stream then writes, and a row follows to read from.
            F4 w{};
            for (std::size_t i = 0; i < m; ++i) w[i] = weights[i];
            const auto store_low = [](float* to, F4 x) {  // the first two floats, as one double
              const double xy = __builtin_bit_cast(D2, x)[0];
              std::memcpy(to, &xy, sizeof xy);
            };
            if constexpr (m == 2) {
              for (std::size_t v = 0; v < n; ++v, out += k, row += st.stride) {
                double xy;
                std::memcpy(&xy, row, sizeof xy);
                store_low(out, __builtin_bit_cast(F4, D2{xy, 0.0}) * w);
              }
            } else {
              const std::size_t wide = m == 4 ? n : a + 4 <= k && n > 0 ? n - 1 : 0;
              std::size_t v = 0;
              for (; v < wide; ++v, out += k, row += st.stride)
                store4(out, load4(reinterpret_cast<const float*>(row)) * w);
              if constexpr (m == 3)
                for (; v < n; ++v, out += k, row += st.stride) {
                  const F4 x = load_f4(row) * w;
                  store_low(out, x);
                  out[2] = x[2];
                }
            }
            return;
          }
        }
        for (std::size_t v = 0; v < n; ++v, out += k, row += st.stride) {
          if constexpr (std::is_same_v<decltype(count), std::size_t>) {
            for (std::size_t i = 0; i < count; ++i) one(i);
          } else {
            one(0);
          }
        }
      };
      switch (st.count) {
        case 1: weigh(std::integral_constant<std::size_t, 1>()); break;
        case 2: weigh(std::integral_constant<std::size_t, 2>()); break;
        case 3: weigh(std::integral_constant<std::size_t, 3>()); break;
        case 4: weigh(std::integral_constant<std::size_t, 4>()); break;
        default: weigh(st.count);
      }
      a += st.count;
    }
    weighted_ = copy.get();
    streams_used_ = 1;
    streams_[0] = {reinterpret_cast<const char*>(weighted_), k_ * sizeof(float), k_};
    weighted_copy_ = std::move(copy);
  }
  // The simplifier's number of the caller's vertex v.
  std::uint32_t inner(std::uint32_t v) const { return gathered_ ? gathered_->local[v] : v; }

  // The positions in ascending order, by their first vertices: what the
  // passes walk, a fraction of the vertices where corners share positions.
  std::size_t position_count() const { return wedges_ ? firsts_.size() : n_; }
  std::uint32_t position_at(std::size_t i) const { return wedges_ ? firsts_[i] : std::uint32_t(i); }

  // canon_ maps a first vertex to itself: one look-up, with no test of the
  // vertex's state first, which every byte stored would make the compiler
  // read anew.
  std::uint32_t canon(std::uint32_t v) const { return wedges_ ? canon_[v] : v; }
  std::uint32_t next_wedge(std::uint32_t v) const { return wedges_ ? ring_[v] : v; }
  bool single_wedge(std::uint32_t p) const { return !(state_[p] & kShared); }
  std::uint8_t kind(std::uint32_t p) const { return state_[p] & kKindMask; }
  void set_kind(std::uint32_t p, std::uint8_t kind) {
    state_[p] = std::uint8_t((state_[p] & ~kKindMask) | kind);
  }

  // ---- triangles and corners ----

  // The live triangles, without those whose corners share a position.
  // Through locals (see count_uses), once for each kind of mesh, as inner()
  // and canon() map (gathered wedges share positions).
  // With `count`, the corners kept are counted at their positions for the
  // corner lists built next (see drop_closed), and a small mesh's wedges
  // they use are marked for the first run's count (see count_uses), and
  // those used at more than one corner for the quadric build's open edges.
  void load_triangles(const std::uint32_t* indices, std::size_t index_count, bool count = false) {
    const auto through = [](const std::uint32_t* map) { return [map](std::uint32_t v) { return map[v]; }; };
    const auto same = [](std::uint32_t v) { return v; };
    const bool mark = count && wedges_ && n_ <= kUsesLoaded;
    if (count) offsets_.assign(n_ + 1, 0);
    if (mark) loaded_use_.assign(n_, 0), reused_.assign(n_, 0);
    if (count && !mark) reused_.clear();
    const auto tally = [offsets = offsets_.data()](std::uint32_t, std::uint32_t, std::uint32_t,
                                                   std::uint32_t pa, std::uint32_t pb, std::uint32_t pc) {
      ++offsets[pa], ++offsets[pb], ++offsets[pc];
    };
    const auto tally_uses = [offsets = offsets_.data(), use = loaded_use_.data(), reused = reused_.data()](
                                std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t pa,
                                std::uint32_t pb, std::uint32_t pc) {
      ++offsets[pa], ++offsets[pb], ++offsets[pc];
      // A wedge's mark before its use: once set, set for good.
      reused[a] = use[a], reused[b] = use[b], reused[c] = use[c];
      use[a] = 1, use[b] = 1, use[c] = 1;
    };
    const auto none = [](std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                         std::uint32_t) {};
    const auto load = [&](auto local, auto canon) {
      if (mark)
        load_triangles(indices, index_count, local, canon, tally_uses);
      else if (count)
        load_triangles(indices, index_count, local, canon, tally);
      else
        load_triangles(indices, index_count, local, canon, none);
    };
    if (gathered_)
      load(through(gathered_->local.data()), through(canon_.data()));
    else if (wedges_)
      load(same, through(canon_.data()));
    else
      load(same, same);
    counted_ = count;
  }
  template <class Local, class Canon, class Tally>
  void load_triangles(const std::uint32_t* indices, std::size_t index_count, Local local, Canon canon,
                      Tally tally) {
    std::uint32_t* const tris = tris_;
    std::size_t out = 0;
    for (std::size_t i = 0; i + 3 <= index_count; i += 3) {
      const std::uint32_t a = local(indices[i]), b = local(indices[i + 1]), c = local(indices[i + 2]);
      const std::uint32_t pa = canon(a), pb = canon(b), pc = canon(c);
      if (pa == pb || pa == pc || pb == pc) continue;
      tris[out] = a, tris[out + 1] = b, tris[out + 2] = c;
      tally(a, b, c, pa, pb, pc);
      out += 3;
    }
    corners_ = out;
  }

  // f(at) with `at` the position at a corner, as at() but through locals
  // (see count_uses), once for each kind of mesh.
  template <class F>
  [[gnu::always_inline]] decltype(auto) through_positions(F&& f) const {
    const std::uint32_t* const tris = tris_;
    if (wedges_) return f([tris, canon = canon_.data()](std::size_t i) { return canon[tris[i]]; });
    return f([tris](std::size_t i) { return tris[i]; });
  }
  // The position at corner i, as this pass's collapses so far left it (they
  // rewrite corners in place), and the wedge there.
  std::uint32_t at(std::size_t i) const { return canon(tris_[i]); }
  std::uint32_t wedge(std::size_t i) const { return tris_[i]; }
  // Corner i's place in its triangle. Corners are counted in 31 bits (see
  // MeshSimplification::run): the remainder of 32 bits takes half the
  // instructions of one of 64.
  static std::size_t corner_of(std::size_t i) { return std::uint32_t(i) % 3u; }
  static std::size_t next_corner(std::size_t i) { return corner_of(i) == 2 ? i - 2 : i + 1; }
  static std::size_t prev_corner(std::size_t i) { return corner_of(i) == 0 ? i + 2 : i - 1; }
  // The same by a step from a table, for a walk where the place is as good
  // as random: a test of it would guess wrong at every third corner.
  static constexpr std::int8_t kNextStep[3] = {1, 1, -2}, kPrevStep[3] = {2, -1, -1};
  static std::size_t next_corner_by_step(std::size_t i) {
    return i + std::size_t(std::ptrdiff_t(kNextStep[corner_of(i)]));
  }
  static std::size_t prev_corner_by_step(std::size_t i) {
    return i + std::size_t(std::ptrdiff_t(kPrevStep[corner_of(i)]));
  }
  bool collapsed(std::size_t i) const {
    const std::size_t t = i - corner_of(i);
    const std::uint32_t a = at(t), b = at(t + 1), c = at(t + 2);
    return a == b || a == c || b == c;
  }

  // The corners at each position, from the live triangle list. Counts go
  // into offsets_[p], summed into where each list ends, and the fill walks
  // the corners backwards, each down from its list's end: every start is
  // left in place, and every list ascending. A triangle a step (corners
  // come in threes).
  // Through locals (see count_uses), once for each kind of mesh.
  // With `uses`, the count of uses that a pass makes with it (see
  // count_uses) is made in the same walk over the corners. Where the last
  // pass dropped its closed triangles, it counted the corners then (see
  // drop_closed) and the uses are marked in the fill. With `rings`, each
  // corner's neighbours out and in are listed beside it (see classify).
  void build_adjacency(bool uses = false, bool rings = false) {
    if (wedges_ && uses) {
      std::uint8_t* const use = begin_uses();
      build_adjacency([canon = canon_.data()](std::uint32_t v) { return canon[v]; }, use);
      end_uses();
    } else if (wedges_) {
      build_adjacency([canon = canon_.data()](std::uint32_t v) { return canon[v]; }, nullptr, rings);
    } else {
      build_adjacency([](std::uint32_t v) { return v; }, nullptr, rings);
    }
  }
  template <class Canon>
  void build_adjacency(Canon canon, std::uint8_t* const use = nullptr, bool rings = false) {
    const std::size_t n = n_, corners = corners_;
    const bool counted = std::exchange(counted_, false);
    if (!counted) offsets_.assign(n + 1, 0);
    adjacency_.resize(corners);
    std::uint32_t* const offsets = offsets_.data();
    std::uint32_t* const adjacency = adjacency_.data();
    const std::uint32_t* const tris = tris_;
    if (!counted && use)
      for (std::size_t t = 0; t < corners; t += 3) {
        // Each read once: the count may alias them.
        const std::uint32_t a = tris[t], b = tris[t + 1], c = tris[t + 2];
        ++offsets[canon(a)], use[a] = 1;
        ++offsets[canon(b)], use[b] = 1;
        ++offsets[canon(c)], use[c] = 1;
      }
    else if (!counted)
      for (std::size_t t = 0; t < corners; t += 3)
        ++offsets[canon(tris[t])], ++offsets[canon(tris[t + 1])], ++offsets[canon(tris[t + 2])];
    {
      // Four a step: the sum runs through a register.
      std::uint32_t sum = 0;
      std::size_t p = 0;
      for (; p + 4 <= n; p += 4) {
        offsets[p] = sum += offsets[p];
        offsets[p + 1] = sum += offsets[p + 1];
        offsets[p + 2] = sum += offsets[p + 2];
        offsets[p + 3] = sum += offsets[p + 3];
      }
      for (; p < n; ++p) offsets[p] = sum += offsets[p];
    }
    const auto fill = [&](auto mark) {
      const auto place = [&](std::size_t i) {
        const std::uint32_t v = tris[i];
        adjacency[--offsets[canon(v)]] = std::uint32_t(i);
        mark(v);
      };
      for (std::size_t t = corners; t > 0; t -= 3) place(t - 1), place(t - 2), place(t - 3);
    };
    if (rings) {
      // With room for a whole register past the last ring (see classify),
      // set there; the rest is written below.
      ring_outs_.resize(corners + 3), ring_ins_.resize(corners + 3);
      std::uint32_t* const outs = ring_outs_.data();
      std::uint32_t* const ins = ring_ins_.data();
      std::fill_n(outs + corners, 3, 0u), std::fill_n(ins + corners, 3, 0u);
      for (std::size_t t = corners; t > 0; t -= 3) {
        const std::uint32_t a = canon(tris[t - 3]), b = canon(tris[t - 2]), c = canon(tris[t - 1]);
        const auto place = [&](std::uint32_t p, std::size_t i, std::uint32_t out, std::uint32_t in) {
          const std::uint32_t at = --offsets[p];
          adjacency[at] = std::uint32_t(i), outs[at] = out, ins[at] = in;
        };
        place(c, t - 1, a, b), place(b, t - 2, c, a), place(a, t - 3, b, c);
      }
    } else if (counted && use) {
      fill([use](std::uint32_t v) { use[v] = 1; });
    } else {
      fill([](std::uint32_t) {});
    }
    offsets[n] = std::uint32_t(corners);
    // Lists kept only while they match the corner lists.
    if (!rings) ring_outs_.clear();
  }
  const std::uint32_t* corners_begin(std::uint32_t p) const { return adjacency_.data() + offsets_[p]; }
  const std::uint32_t* corners_end(std::uint32_t p) const { return adjacency_.data() + offsets_[p + 1]; }

  // How many triangles run from position `from` to `to`, as they stand;
  // found from the end with the shorter corner list.
  std::size_t count_half_edges(std::uint32_t from, std::uint32_t to) const {
    std::size_t count = 0;
    if (corners_end(from) - corners_begin(from) <= corners_end(to) - corners_begin(to)) {
      for (const std::uint32_t* e = corners_begin(from); e != corners_end(from); ++e)
        if (at(*e) == from && at(next_corner(*e)) == to) ++count;
    } else {
      for (const std::uint32_t* e = corners_begin(to); e != corners_end(to); ++e)
        if (at(*e) == to && at(prev_corner(*e)) == from) ++count;
    }
    return count;
  }
  bool has_half_edge(std::uint32_t from, std::uint32_t to) const { return count_half_edges(from, to) > 0; }

  // Position edges: a border vertex has exactly one open edge out and one
  // in; anything else with open or repeated edges is locked, as are the
  // vertices the caller pins (and borders under kLockBorder). With `rings`,
  // the corner lists were built with each corner's neighbours beside it,
  // where a ring then reads them (and sorts them, if need be, where only a
  // locked position's are read after it: see propose).
  void classify(const unsigned char* lock, bool rings) {
    // A ring's neighbours, out and in; on the stack for the usual rings.
    // short_ring_edges reads them a whole register at a time: the lanes
    // past the ring are set, if only to stale neighbours.
    constexpr std::size_t kOnStack = 32;
    static_assert(kOnStack % 4 == 0);
    std::uint32_t out_stack[kOnStack] = {}, in_stack[kOnStack] = {};
    std::vector<std::uint32_t> out_heap, in_heap;
    // Through locals (see count_uses).
    const std::uint32_t* const tris = tris_;
    const std::uint32_t* const canon_of = wedges_ ? canon_.data() : nullptr;  // see canon()
    const std::uint32_t* const offsets = offsets_.data();
    const std::uint32_t* const adjacency = adjacency_.data();
    std::uint32_t* const ring_outs = rings ? ring_outs_.data() : nullptr;
    std::uint32_t* const ring_ins = ring_ins_.data();
    const bool eight_lanes = __builtin_cpu_supports("avx2");
    for (std::size_t i = 0, positions = position_count(); i < positions; ++i) {
      const std::uint32_t v = position_at(i);
      const std::size_t ring = offsets[v + 1] - offsets[v];
      if (ring == 0) continue;
      if (ring > kMaxMovingRing) {
        set_kind(v, kLocked);
        continue;
      }
      std::uint32_t* outs = out_stack;
      std::uint32_t* ins = in_stack;
      if (ring_outs) {
        outs = ring_outs + offsets[v], ins = ring_ins + offsets[v];
        // A long ring's neighbours out are sorted apart, to stay in the
        // order of its corners. (A short ring is sorted only where its
        // edges in repeat but not those out, which locks it.)
        if (ring > kOnStack) out_heap.assign(outs, outs + ring), outs = out_heap.data();
      } else {
        if (ring > kOnStack) {
          out_heap.resize(ring), in_heap.resize(ring);
          outs = out_heap.data(), ins = in_heap.data();
        }
        const std::uint32_t* const corners = adjacency + offsets[v];
        for (std::size_t k = 0; k < ring; ++k) {
          const std::size_t e = corners[k], c = e % 3, t = e - c;
          const std::uint32_t out = tris[t + (c == 2 ? 0 : c + 1)], in = tris[t + (c == 0 ? 2 : c - 1)];
          outs[k] = canon_of ? canon_of[out] : out;
          ins[k] = canon_of ? canon_of[in] : in;
        }
      }
      const RingEdges edges =
          ring <= kOnStack ? short_ring_edges(outs, ins, ring, eight_lanes) : ring_edges(outs, ins, ring);
      if (edges.repeated || edges.open_out != edges.open_in || edges.open_out > 1)
        set_kind(v, kLocked);
      else if (edges.open_out == 1)
        set_kind(v, (options_ & kLockBorder) ? kLocked : kBorder);
    }
    if (lock)
      for (std::uint32_t v = 0; v < n_; ++v)
        if (lock[v]) set_kind(canon(inner(v)), kLocked);
  }
  typedef std::uint32_t RingLanes __attribute__((vector_size(16)));
  // A ring's edges: whether an edge out repeats, and how many edges out
  // have no edge in from the same neighbour (open), and the other way
  // round; counted only where no edge out repeats.
  struct RingEdges {
    bool repeated = false;
    std::size_t open_out = 0, open_in = 0;
  };
  // Sorted, both lists are compared in one walk (a closed fan's are equal).
  static RingEdges ring_edges(std::uint32_t* outs, std::uint32_t* ins, std::size_t ring) {
    RingEdges r;
    sort_ring(outs, ring);
    sort_ring(ins, ring);
    for (std::size_t i = 1; i < ring; ++i) r.repeated |= outs[i] == outs[i - 1];
    if (r.repeated || std::equal(outs, outs + ring, ins)) return r;
    const auto missing = [ring](const std::uint32_t* from, const std::uint32_t* in) {
      std::size_t count = 0;
      for (std::size_t i = 0, j = 0; i < ring; ++i) {
        while (j < ring && in[j] < from[i]) ++j;
        count += !(j < ring && in[j] == from[i]);
      }
      return count;
    };
    r.open_out = missing(outs, ins), r.open_in = missing(ins, outs);
    return r;
  }
  // The same for a ring of at most 32 corners, mostly without sorting:
  // counted four at a time over the lists, read a whole register at a time
  // (the lanes past the ring taken as kNone, which no neighbour is), are
  // the neighbours equal out and in, and the pairs equal among those out
  // and among those in. Where neither list repeats one, each neighbour out
  // meets at most one in and the other way round: as many are open each
  // way, the ring less those met. Edges in repeated (but not out) are
  // counted by ring_edges. The usual rings, of one or two registers, take a
  // loop compiled for their count; those of two, one register of eight
  // lanes where the machine has them.
  static RingEdges short_ring_edges(std::uint32_t* outs, std::uint32_t* ins, std::size_t ring,
                                    bool eight_lanes) {
    if (ring <= 4) return short_ring_edges<1>(outs, ins, ring);
    if (ring <= 8)
      return eight_lanes ? eight_ring_edges(outs, ins, ring) : short_ring_edges<2>(outs, ins, ring);
    return short_ring_edges<0>(outs, ins, ring);
  }
  // The counts of short_ring_edges for a ring of five to eight corners, each
  // list in one register.
  __attribute__((target("avx2"))) static RingEdges eight_ring_edges(std::uint32_t* outs, std::uint32_t* ins,
                                                                    std::size_t ring) {
    typedef std::uint32_t U8 __attribute__((vector_size(32)));
    U8 out_lanes, in_lanes;
    std::memcpy(&out_lanes, outs, sizeof(U8));
    std::memcpy(&in_lanes, ins, sizeof(U8));
    const U8 lane{0, 1, 2, 3, 4, 5, 6, 7};
    const U8 past = U8(lane >= U8{} + std::uint32_t(ring));  // all ones: kNone
    out_lanes |= past, in_lanes |= past;
    U8 met = {}, same_out = {}, same_in = {};
    for (std::size_t i = 0; i < ring; ++i) {
      const U8 x = U8{} + outs[i], y = U8{} + ins[i];
      met -= U8(x == in_lanes);
      same_out -= U8(x == out_lanes);
      same_in -= U8(y == in_lanes);
    }
    std::size_t total_met = 0, total_out = 0, total_in = 0;
    for (int l = 0; l < 8; ++l) total_met += met[l], total_out += same_out[l], total_in += same_in[l];
    return counted_ring_edges(outs, ins, ring, total_met, total_out, total_in);
  }
  // A ring's edges from the counts of short_ring_edges.
  static RingEdges counted_ring_edges(std::uint32_t* outs, std::uint32_t* ins, std::size_t ring,
                                      std::size_t total_met, std::size_t total_out, std::size_t total_in) {
    RingEdges r;
    // Each neighbour meets itself once.
    if (total_out > ring) {
      r.repeated = true;
      return r;
    }
    if (total_in > ring) return ring_edges(outs, ins, ring);
    r.open_out = r.open_in = ring - total_met;
    return r;
  }
  template <std::size_t Chunks>  // 0: as many as the ring fills
  static RingEdges short_ring_edges(std::uint32_t* outs, std::uint32_t* ins, std::size_t ring) {
    typedef RingLanes U4;
    const std::size_t chunks = Chunks > 0 ? Chunks : (ring + 3) / 4;
    U4 out_lanes[8], in_lanes[8];
    for (std::size_t j = 0; j < chunks; ++j) {
      std::memcpy(&out_lanes[j], outs + 4 * j, sizeof(U4));
      std::memcpy(&in_lanes[j], ins + 4 * j, sizeof(U4));
    }
    // Per ring % 4, the lanes of its last register past it: all ones, kNone.
    static constexpr U4 kPast[4] = {
        {0, 0, 0, 0}, {0, kNone, kNone, kNone}, {0, 0, kNone, kNone}, {0, 0, 0, kNone}};
    const U4 past = kPast[ring % 4];
    out_lanes[chunks - 1] |= past, in_lanes[chunks - 1] |= past;
    U4 met = {}, same_out = {}, same_in = {};  // per lane, counts (a true comparison is all ones)
    for (std::size_t i = 0; i < ring; ++i) {
      const U4 x = U4{} + outs[i], y = U4{} + ins[i];
      for (std::size_t j = 0; j < chunks; ++j) {
        met -= U4(x == in_lanes[j]);
        same_out -= U4(x == out_lanes[j]);
        same_in -= U4(y == in_lanes[j]);
      }
    }
    // The three counts' lanes summed side by side: met and same_out in
    // pairs, then same_in.
    const U4 pairs = __builtin_shufflevector(met, same_out, 0, 4, 1, 5) +
                     __builtin_shufflevector(met, same_out, 2, 6, 3, 7);
    const U4 met_out = pairs + __builtin_shufflevector(pairs, pairs, 2, 3, 0, 1);
    const U4 in_halves = same_in + __builtin_shufflevector(same_in, same_in, 2, 3, 0, 1);
    return counted_ring_edges(outs, ins, ring, met_out[0], met_out[1], in_halves[0] + in_halves[1]);
  }
  // In place, ascending: insertion for the short lists of a position's ring
  // (its neighbours, a plan's wedge pairs, a proposal's candidates).
  template <class T>
  static void sort_ring(T* list, std::size_t n) {
    if (n > 32) {
      std::sort(list, list + n);
      return;
    }
    for (std::size_t i = 1; i < n; ++i) {
      const T x = list[i];
      std::size_t j = i;
      for (; j > 0 && x < list[j - 1]; --j) list[j] = list[j - 1];
      list[j] = x;
    }
  }

  // Whether some live triangle runs from wedge a to wedge b, at positions pa
  // and pb. Between two positions that both sit in many triangles (polygons fanned
  // over shared corners), walking a corner list per edge would be quadratic:
  // the half-edges are sorted once and searched instead. They are read while
  // the quadrics are built, before any collapse changes the triangles.
  static constexpr std::ptrdiff_t kLongCornerList = 64;
  bool sorted_half_edge(std::uint32_t a, std::uint32_t b) const {
    if (half_edges_.empty()) {
      half_edges_.reserve(corners_);
      for (std::size_t c = 0; c < corners_; ++c)
        half_edges_.push_back(std::uint64_t{tris_[c]} << 32 | tris_[next_corner(c)]);
      std::sort(half_edges_.begin(), half_edges_.end());
    }
    return std::binary_search(half_edges_.begin(), half_edges_.end(), std::uint64_t{a} << 32 | b);
  }

  [[gnu::always_inline]] bool has_wedge_half_edge(std::uint32_t a, std::uint32_t b, std::uint32_t pa,
                                                  std::uint32_t pb) const {
    const auto shorter = std::min(corners_end(pa) - corners_begin(pa), corners_end(pb) - corners_begin(pb));
    if (shorter > kLongCornerList) return sorted_half_edge(a, b);
    if (corners_end(pa) - corners_begin(pa) > corners_end(pb) - corners_begin(pb)) {
      for (const std::uint32_t* e = corners_begin(pb); e != corners_end(pb); ++e)
        if (tris_[*e] == b && tris_[prev_corner(*e)] == a) return true;
      return false;
    }
    for (const std::uint32_t* e = corners_begin(pa); e != corners_end(pa); ++e)
      if (tris_[*e] == a && tris_[next_corner(*e)] == b) return true;
    return false;
  }

  // ---- quadrics ----

  // A record holds what every wedge's attribute quadric has from its own
  // triangles: the 3 x 3 part (kA floats), the weight, where its merged
  // terms are (0: none), then per attribute the gradient in three floats.
  // The linear part, the constant and the field offsets are 0 until another
  // wedge is merged into it, so they are kept only by the wedges that have
  // them (a minority at any time: most wedges are merged away before
  // anything lands on them), which spares 4 + k floats a wedge. They live
  // in the record of a wedge merged away: the first wedge merged into a
  // wedge leaves its record to hold them, a neighbour's record, close in
  // memory, and nothing to allocate.
  // The gradients are not padded: proposals and merges wait on the
  // records in memory, where every float left out counts.
  static constexpr std::size_t kA = 6, kWeight = 6, kSlot = 7, kHeader = 8;
  float* record(std::uint32_t w) { return &nodes_[record_at_ + std::size_t(w) * record_stride_]; }
  const float* record(std::uint32_t w) const { return &nodes_[record_at_ + std::size_t(w) * record_stride_]; }
  Quadric& pq(std::uint32_t p) {
    return *reinterpret_cast<Quadric*>(&nodes_[quadric_at_ + std::size_t(p) * quadric_stride_]);
  }
  const Quadric& pq(std::uint32_t p) const {
    return *reinterpret_cast<const Quadric*>(&nodes_[quadric_at_ + std::size_t(p) * quadric_stride_]);
  }
  static std::uint32_t slot_of(const float* r) {
    std::uint32_t slot;
    std::memcpy(&slot, r + kSlot, sizeof slot);
    return slot;
  }
  static void set_slot(float* r, std::uint32_t slot) { std::memcpy(r + kSlot, &slot, sizeof slot); }
  // Wedge w's merged terms (b0, b1, b2, c, then the field offsets), or null.
  const float* merged(const float* r) const {
    const std::uint32_t slot = slot_of(r);
    return slot == 0 ? nullptr : record(slot - 1);
  }
  // The merged terms of wedge w, which `dead` is being merged into: where
  // it has them, or dead's record, zeroed, from now on. Takes dead's record
  // once it has been read.
  float* merged_for(std::uint32_t w, std::uint32_t dead) {
    float* r = record(w);
    if (const std::uint32_t slot = slot_of(r); slot != 0) return record(slot - 1);
    set_slot(r, dead + 1);
    // Zeroed by stores of four floats, the last ending where the terms do
    // (there are at least four): a call would cost the merge more, with
    // all it holds in registers saved around it. Past twelve, the call.
    float* const m = record(dead);
    if (const std::size_t n = 4 + k_; n > 12)
      std::fill_n(m, n, 0.0f);
    else
      store4(m, F4{}), store4(m + std::min<std::size_t>(4, n - 4), F4{}), store4(m + n - 4, F4{});
    return m;
  }
  // Float by float, the terms from zeros where there are none merged: a
  // value the caller's copy can take in place, without a trip through a
  // quadric on the stack.
  static Quadric attribute_quadric(const float* r, const float* m) {
    static constexpr float kNoTerms[4] = {};
    const float* const t = m ? m : kNoTerms;
    return {r[0], r[1], r[2], r[3], r[4], r[5], t[0], t[1], t[2], t[3], r[kWeight]};
  }

  // The first run's proposals. A position's cheapest collapse under a
  // larger limit is its cheapest under the smaller one when its error is
  // within that, and it has none there otherwise: a run whose next run
  // weighs the same options under a larger limit proposes for both at once
  // and keeps the next run's proposals for it (a strict first attempt often
  // changes nothing). Not where the order of proposals is not their error
  // (kRegularize), nor for large meshes, where the first run mostly
  // succeeds and weighing further would only cost. Permissive runs after
  // them (`later_error` the largest limit of those) find the same proposal
  // wherever no option changes it (see options_free), or a simple
  // position's strict proposal gives theirs (see completing_): those are
  // made under the largest limit and kept for them with their errors.
  void propose_ahead(double limit, float next_error, float later_error) {
    const double next_limit = double(next_error) * double(next_error);
    if (!(next_limit > limit) || (options_ & (kRegularize | kPrune)) || n_ > kProposedAhead) {
      build_quadrics(limit);
      return;
    }
    const double later_limit = double(later_error) * double(later_error);
    const bool later = later_limit > next_limit && !(options_ & kPermissive);
    sweep_errors_.assign(n_, INFINITY);
    // The build marks the positions it weighs for options_free; the rest
    // are marked after it.
    constexpr std::uint8_t kUnweighed = 2;
    if (later) later_anew_.assign(n_, kUnweighed);
    completed_.clear();
    build_quadrics(next_limit, later ? later_limit : 0);
    if (later) {
      later_to_ = best_to_;
      later_key_ = best_key_;
      later_errors_.assign(sweep_errors_.begin(), sweep_errors_.end());
      for (const auto& [p, to, error] : completed_)
        later_to_[p] = to, later_key_[p] = float_key(error), later_errors_[p] = error;
      completed_.clear();
      // A locked position proposes nothing under any options.
      for (std::uint32_t p = 0; p < n_; ++p) {
        if (later_anew_[p] == kUnweighed) later_anew_[p] = kind(p) != kLocked && !options_free(p);
        if (!(sweep_errors_[p] <= next_limit)) best_to_[p] = kNone, best_key_[p] = kNoKey;
      }
      later_limit_ = later_limit;
      later_options_ = options_ | kPermissive;
    }
    ahead_to_ = best_to_;
    ahead_key_ = best_key_;
    ahead_limit_ = next_limit;
    ahead_options_ = options_;
    for (std::uint32_t p = 0; p < n_; ++p)
      if (!(sweep_errors_[p] <= limit)) best_to_[p] = kNone, best_key_[p] = kNoKey;
    sweep_errors_.clear();
  }

  // A manifold position of one wedge among neighbours of one wedge each
  // weighs only simple collapses, which the ladder's options (kRegularize
  // aside, which proposes nothing ahead) do not change.
  bool options_free(std::uint32_t p) const {
    return through_positions([&](auto at) { return options_free(p, at); });
  }
  template <class At>
  bool options_free(std::uint32_t p, At at) const {
    if (kind(p) != kManifold || !single_wedge(p)) return false;
    for (const std::uint32_t* e = corners_begin(p); e != corners_end(p); ++e)
      if (!single_wedge(at(next_corner(*e)))) return false;
    return true;
  }

  // The quadrics, and the first pass's proposals: a position proposes as
  // soon as its last triangle is in, while what it reads is still cached;
  // a simple one under `options_free_limit` where that is larger, and then
  // later_anew_ marks it where that does not give the permissive proposal
  // (see completing_), as it marks the rest.
  void build_quadrics(double limit, double options_free_limit = 0) {
    if (k_ > 0) record_ = kHeader + 3 * k_;
    stride_ = kQuadricFloats + record_;
    // Room for the last record's gradients to be added four floats a step
    // (see add_quadrics).
    nodes_.assign_zeroed(n_ * stride_ + (k_ > 0 ? 3 : 0));
    if (gathered_) {
      // Most vertices are aliases, without a position quadric: the records
      // lie side by side, a position's wedges in fewer cache lines, and the
      // quadrics after them.
      record_at_ = 0, record_stride_ = record_;
      quadric_at_ = n_ * record_, quadric_stride_ = kQuadricFloats;
    } else {
      record_at_ = kQuadricFloats, record_stride_ = stride_;
      quadric_at_ = 0, quadric_stride_ = stride_;
    }
    // Through locals (see count_uses): neither call changes the lists, nor
    // what add_quadrics reads. The common sets of attributes, texture
    // coordinates with a normal or alone, or none, in loops compiled for
    // their count.
    const auto run = [&](auto canon) {
      if (k_ == 5)
        build_quadrics(canon, std::integral_constant<std::size_t, 5>{}, limit, options_free_limit);
      else if (k_ == 2)
        build_quadrics(canon, std::integral_constant<std::size_t, 2>{}, limit, options_free_limit);
      else if (k_ == 0)
        build_quadrics(canon, std::integral_constant<std::size_t, 0>{}, limit, options_free_limit);
      else
        build_quadrics(canon, k_, limit, options_free_limit);
    };
    if (wedges_)
      run([canon = canon_.data()](std::uint32_t v) { return canon[v]; });
    else
      run([](std::uint32_t v) { return v; });
  }
  template <class Canon, class K>
  void build_quadrics(Canon canon, K k, double limit, double options_free_limit) {
    // Each list's end widened before the step back to its last corner,
    // which the addressing then takes.
    const std::uint32_t* const ends = offsets_.data() + 1;
    const std::uint32_t* const adjacency = adjacency_.data();
    const QuadricBuild build = quadric_build();
    const std::uint32_t* const tris = build.tris;
    // Where positions share vertices (the canon reads its map), many
    // triangles have open edges, and those with attributes keep their
    // edges for the gradients: there the open edges take them as they are.
    constexpr bool keep_edges =
        !std::is_empty_v<Canon> && !std::is_same_v<K, std::integral_constant<std::size_t, 0>>;
    const std::uint32_t* const outs = ring_outs_.empty() ? nullptr : ring_outs_.data();
    const bool listed = outs != nullptr;
    for (std::size_t t = 0, corners = corners_; t < corners; t += 3) {
      const std::uint32_t v[3] = {tris[t], tris[t + 1], tris[t + 2]};
      const std::uint32_t pv[3] = {canon(v[0]), canon(v[1]), canon(v[2])};
      add_quadrics(build, v, pv, k, std::bool_constant<keep_edges>());
#pragma GCC unroll 3
      for (std::size_t c = 0; c < 3; ++c) {
        const std::uint32_t p = pv[c];
        if (adjacency[std::size_t(ends[p]) - 1] != t + c || (build.state[p] & kKindMask) == kLocked) continue;
        // A simple position proposes under the larger limit for the
        // permissive runs too, where its strict proposal finds theirs (see
        // completing_).
        const bool common = listed && common_proposal(p);
        if (options_free_limit > limit && (build.state[p] & kKindMask) == kManifold && single_wedge(p)) {
          strict_refused_ = false, completing_ = true;
          refused_onto_.clear();
          if (common)
            propose<true>(p, options_free_limit);
          else
            propose(p, options_free_limit);
          completing_ = false;
          if (!strict_refused_ && !refused_onto_.empty()) complete(p, options_free_limit);
          later_anew_[p] = strict_refused_;
        } else {
          if (options_free_limit > limit) later_anew_[p] = 1;
          if (common)
            propose<true>(p, limit);
          else
            propose(p, limit);
        }
      }
    }
  }

  // What add_quadrics reads of the simplifier, read once for the build: a
  // float stored may alias any member (see attributes()), which it would
  // otherwise read anew for every triangle.
  struct QuadricBuild {
    const std::uint32_t* tris;
    const char* positions;
    std::size_t position_stride, last;  // the last vertex
    const std::uint8_t* state;
    float* quadrics;
    std::size_t quadric_stride;
    float* records;
    std::size_t record_stride;
    const float* weighted;
    const std::uint8_t* reused;  // see load_triangles; null where not made

    // A vector as x y z x, the lanes of cross4: each the scalar arithmetic
    // of cross() and sub() for its component (the last again x's). Read
    // four floats at once where the fourth is still in the positions (a
    // row is at least three floats: any but the last is followed by one),
    // else float by float: through a V3 the copy takes a trip through
    // memory.
    F4 position4(std::uint32_t v) const {
      const char* const p = positions + v * position_stride;
      if (v < last) return lanes<0, 1, 2, 0>(load4(reinterpret_cast<const float*>(p)));
      float x, y, z;
      std::memcpy(&x, p, 4), std::memcpy(&y, p + 4, 4), std::memcpy(&z, p + 8, 4);
      return F4{x, y, z, x};
    }
  };
  QuadricBuild quadric_build() {
    return {.tris = tris_,
            .positions = positions_,
            .position_stride = position_stride_,
            .last = n_ - 1,
            .state = state_.data(),
            .quadrics = &nodes_[quadric_at_],
            .quadric_stride = quadric_stride_,
            .records = &nodes_[record_at_],
            .record_stride = record_stride_,
            .weighted = weighted_,
            .reused = reused_.size() == n_ ? reused_.data() : nullptr};
  }

  // Adds a triangle's planes and attribute fields to its corners' quadrics.
  // What the loops read is taken into locals (see attributes()). Inlined
  // in the build's loop: a call for each triangle cost more than the
  // reloads it spares (the open edges' search is called only where a
  // triangle may have one).
  // `v`: the wedges at its corners, `pv` their positions; `count`: k_.
  template <class K, class KeepEdges>
  [[gnu::always_inline]] void add_quadrics(const QuadricBuild& b, const std::uint32_t (&v)[3],
                                           const std::uint32_t (&pv)[3], K count, KeepEdges) {
    const F4 p0 = b.position4(v[0]);
    const F4 e1 = b.position4(v[1]) - p0, e2 = b.position4(v[2]) - p0;
    const F4 normal = cross4(e1, e2);
    const float norm2 = dot(normal, normal), area2 = std::sqrt(norm2);
    if (!(area2 > 0)) return;
    const F4 n = normal / area2;
    const float area = 0.5f * area2;
    const Plane face = plane(n, area);
    float* const quadrics = b.quadrics;
    const std::size_t quadric_stride = b.quadric_stride;
    float* const q[3] = {quadrics + pv[0] * quadric_stride, quadrics + pv[1] * quadric_stride,
                         quadrics + pv[2] * quadric_stride};
#pragma GCC unroll 3
    for (float* const x : q) add_plane(x, face);

    // Planes through the open edges, perpendicular to the triangle. An edge
    // between two single-wedge positions, one of them manifold, always has
    // its twin. The positions' states are read once (see attributes()).
    const std::uint8_t st[3] = {b.state[pv[0]], b.state[pv[1]], b.state[pv[2]]};
    const bool inner = single(st[0]) && single(st[1]) && single(st[2]) && manifold(st[0]) &&
                       manifold(st[1]) && manifold(st[2]);
    // Else they are read again there (see build_quadrics).
    if (!inner) {
      if constexpr (KeepEdges::value)
        add_edge_planes(b, v, pv, st, n, e1, e2, q);
      else
        add_edge_planes(b, v, pv, st, n, q);
    }

    const std::size_t k = count;
    if (k == 0) return;
    // Per attribute the gradient of its linear field over the triangle;
    // at each corner the field equals the corner's own value, so in the
    // corner's frame (offset and attribute difference) it has no constant.
    // The gradients' products summed over the attributes are the same at
    // every corner: summed once, area-weighted. An attribute's gradient
    // is one register (x, y, z, x), its products two: the lanes hold the
    // scalar arithmetic of each component and sum, in attribute order.
    const float inv = 1.0f / norm2;
    const F4 ux = cross4(e2, normal), wx = cross4(normal, e1);
    float copied[3][kMaxAttributes];
    const float* values[3];
    if (const float* const weighted = b.weighted)
#pragma GCC unroll 3
      for (int c = 0; c < 3; ++c) values[c] = weighted + std::size_t(v[c]) * k;
    else
      for (int c = 0; c < 3; ++c) attributes(v[c], copied[c]), values[c] = copied[c];
    F4 squares{0, 0, 0, 0};  // s00 s11 s22 s01
    F4 by_z{0, 0, 0, 0};     // s02 s12 (the other lanes unused)
    float packed[3 * kMaxAttributes + 4];  // per attribute the area-weighted gradient
    const auto add_gradient = [&](std::size_t a, float d1, float d2) {
      const F4 g = d1 * ux + d2 * wx;
      squares += g * lanes<0, 1, 2, 1>(g);
      by_z += g * g[2];
      store4(packed + 3 * a, area * g);  // its last lane is the next one's x, or spare
    };
    std::size_t a = 0;
    for (; a + 4 <= k; a += 4) {  // the differences of four attributes at once
      const F4 s0 = load4(values[0] + a);
      const F4 d1 = (load4(values[1] + a) - s0) * inv, d2 = (load4(values[2] + a) - s0) * inv;
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) add_gradient(a + i, d1[i], d2[i]);
    }
    for (; a < k; ++a)
      add_gradient(a, (values[1][a] - values[0][a]) * inv, (values[2][a] - values[0][a]) * inv);
    squares *= area, by_z *= area;
    // Four floats at a time: the 3 x 3 part and weight (the slot after the
    // weight is still 0 while quadrics are built), then the gradients, the
    // last step reaching past them by up to three floats with -0 added,
    // which leaves any float as it is: there lie the next record's or
    // quadric's 3 x 3 sums, or the room left after the last.
    const F4 head1{by_z[0], by_z[1], area, 0.0f};
    const std::size_t floats = 3 * k, steps = (floats + 3) & ~std::size_t(3);
    store4(packed + floats, F4{-0.0f, -0.0f, -0.0f, -0.0f});
    float* const records = b.records;
    const std::size_t record_stride = b.record_stride;
#pragma GCC unroll 3
    for (std::uint32_t c : v) {
      float* const r = records + std::size_t(c) * record_stride;
      add4(r, squares), add4(r + 4, head1);
      float* const gc = r + kHeader;
      // Whole where the count is known.
#pragma GCC unroll 4
      for (std::size_t i = 0; i < steps; i += 4) add4(gc + i, load4(packed + i));
    }
  }
  // A position's sharing and kind, from its state read once.
  static bool single(std::uint8_t state) { return !(state & kShared); }
  static bool manifold(std::uint8_t state) { return (state & kKindMask) == kManifold; }
  static bool locked(std::uint8_t state) { return (state & kKindMask) == kLocked; }
  // The planes of a triangle's open edges (see add_quadrics), `n` its unit
  // normal, `e1` and `e2` its edges from its first corner, as the build
  // made them (passed in registers) or read again: the first edge, and the
  // last reversed (which differs only in the sign of a zero, and no sum of
  // planes from 0 is -0). Out of the build's loop, which most triangles of
  // a large mesh pass by, and unrolled: its arrays stay out of memory there.
  [[gnu::noinline]] void add_edge_planes(const QuadricBuild& b, const std::uint32_t (&v)[3],
                                         const std::uint32_t (&pv)[3], const std::uint8_t (&st)[3], F4 n,
                                         F4 e1, F4 e2, float* const (&q)[3]) const {
    edge_planes(b, v, pv, st, n, e1, e2, q);
  }
  [[gnu::noinline]] void add_edge_planes(const QuadricBuild& b, const std::uint32_t (&v)[3],
                                         const std::uint32_t (&pv)[3], const std::uint8_t (&st)[3], F4 n,
                                         float* const (&q)[3]) const {
    const F4 p0 = b.position4(v[0]);
    edge_planes(b, v, pv, st, n, b.position4(v[1]) - p0, b.position4(v[2]) - p0, q);
  }
  [[gnu::always_inline]] void edge_planes(const QuadricBuild& b, const std::uint32_t (&v)[3],
                                          const std::uint32_t (&pv)[3], const std::uint8_t (&st)[3], F4 n,
                                          F4 e1, F4 e2, float* const (&q)[3]) const {
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
      const int d = c == 2 ? 0 : c + 1;
      const std::uint32_t from = v[c], to = v[d];
      // The twin's triangle uses both wedges, at a corner besides these.
      // A locked position never moves: its quadric is only added to, never
      // read, and a plane between two is not made.
      if ((locked(st[c]) && locked(st[d])) ||
          (single(st[c]) && single(st[d]) && (manifold(st[c]) || manifold(st[d]))) ||
          ((!b.reused || (b.reused[from] && b.reused[to])) && has_wedge_half_edge(to, from, pv[d], pv[c])))
        continue;
      const F4 edge = c == 0 ? e1 : c == 1 ? b.position4(to) - b.position4(from) : -e2, m = cross4(edge, n);
      const float len = std::sqrt(dot(m, m));
      if (!(len > 0)) continue;
      const Plane side = plane(m / len, dot(edge, edge) * kEdgeWeight);
      add_plane(q[c], side);
      add_plane(q[d], side);
    }
  }
  // A plane through a vertex, its normal as x y z x, as its quadric takes
  // it (every plane a vertex starts with passes through it, so b and c
  // stay 0): the terms (weight n_i) n_j as a00 a11 a22 a01, then a02 a12
  // with -0 for b0 and b1 (adding -0 leaves any float as it is), and the
  // weight. Made once for the vertices of a triangle or an edge.
  struct Plane {
    F4 head, tail;
    float weight;
  };
  static Plane plane(F4 n, float weight) {
    const F4 wn = weight * n;
    const F4 head = wn * lanes<0, 1, 2, 1>(n);
    return {head, F4{wn[0] * n[2], wn[1] * n[2], -0.0f, -0.0f}, weight};
  }
  static void add_plane(float* q, const Plane& plane) {
    add4(q, plane.head), add4(q + 4, plane.tail);
    q[kQuadricWeight] += plane.weight;
  }
  static F4 load4(const float* p) {
    F4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void store4(float* p, F4 v) {
    std::memcpy(p, &v, sizeof v);
  }
  static F4 cross4(F4 a, F4 b) {
    return lanes<1, 2, 0, 1>(a) * lanes<2, 0, 1, 2>(b) - lanes<2, 0, 1, 2>(a) * lanes<1, 2, 0, 1>(b);
  }
  static void add4(float* p, F4 v) {
    v += load4(p);
    store4(p, v);
  }

  // Mean squared plane distance of position `from` at the place of `to`,
  // relative to the extent.
  double position_error(std::uint32_t from, std::uint32_t to) const {
    const Quadric& q = pq(from);
    return std::fabs(q.at(sub(position(to), position(from)))) * per_weight(q.w);
  }
  // What a quadric's value is multiplied by for the mean, relative to the
  // extent: one product for every neighbour weighed, not a division each.
  double per_weight(double w) const { return w > 0 ? scale2_ / w : 0.0; }

  // Squared attribute deviation of wedge `w` at wedge `to`, integrated over
  // w's area (in the unit extent's measure): its fields at the offset to
  // `to`, against `to`'s values. Per attribute a the field sum is
  // G_a . d + D_a, and the quadric holds the sum of their squares, each
  // weighted by its triangle's area.
  // What the attribute error of one wedge against its neighbours reads of
  // the wedge, read once.
  struct AttributeProbe {
    Quadric q;
    WideQuadric wide;  // q, widened for evaluation
    V3 place;
    F4 g[kMaxAttributes];  // per attribute the gradient and field offset (see probe_for_fits)
    float values[kMaxAttributes];
    // The same gradients and offsets widened, a component's side by side,
    // for fields taken two attributes at a time (see probe_for_fits).
    double gx[kMaxAttributes], gy[kMaxAttributes], gz[kMaxAttributes], go[kMaxAttributes];
  };
  AttributeProbe probe(std::uint32_t w) const {
    AttributeProbe r;
    probe(w, r);
    return r;
  }
  // The common sets of attributes (see build_quadrics) in code compiled for
  // their count; out of line, which leaves its callers' loops as they were.
  [[gnu::noinline]] void probe(std::uint32_t w, AttributeProbe& r) const {
    if (k_ == 5)
      probe(w, r, std::integral_constant<std::size_t, 5>{});
    else if (k_ == 2)
      probe(w, r, std::integral_constant<std::size_t, 2>{});
    else
      probe(w, r, k_);
  }
  template <class Count>
  void probe(std::uint32_t w, AttributeProbe& r, Count count) const {
    const float* m;
    const float* g = probe_record(w, r, m, count);
    const std::size_t k = count;  // see attributes()
    if (k == 0) return;
    // Four floats at a time, the fourth replaced by the field offset (the
    // last gradient's four would reach past the record).
    std::size_t a = 0;
    if (m) {
#pragma GCC unroll 4  // the common counts' whole loop
      for (; a + 1 < k; ++a) r.g[a] = __builtin_shufflevector(load4(g + 3 * a), F4{m[4 + a]}, 0, 1, 2, 4);
    } else {
#pragma GCC unroll 4
      for (; a + 1 < k; ++a) r.g[a] = __builtin_shufflevector(load4(g + 3 * a), F4{}, 0, 1, 2, 4);
    }
    r.g[a] = F4{g[3 * a], g[3 * a + 1], g[3 * a + 2], m ? m[4 + a] : 0.0f};
  }
  // What wedge_fit reads: the widened gradients instead of g, which
  // with_gradients() derives from them (widening a float is exact) for the
  // few probes that a merge reads. Where r holds w's probe() already
  // (`probed`), they are its gradients and offsets, widened.
  void probe_for_fits(std::uint32_t w, AttributeProbe& r, bool probed = false) const {
    probe_for_fits(w, r, probed, k_);
  }
  // The same where `count` is k_, maybe as a constant.
  template <class Count>
  void probe_for_fits(std::uint32_t w, AttributeProbe& r, bool probed, Count count) const {
    const std::size_t k = count;  // see attributes()
    if (probed) {
      for (std::size_t a = 0; a < k; ++a) {
        const F4 g = r.g[a];
        r.gx[a] = g[0], r.gy[a] = g[1], r.gz[a] = g[2], r.go[a] = g[3];
      }
      return;
    }
    const float* m;
    const float* const g = probe_record(w, r, m, count);
    for (std::size_t a = 0; a < k; ++a) r.gx[a] = g[3 * a], r.gy[a] = g[3 * a + 1], r.gz[a] = g[3 * a + 2];
    if (m)
      for (std::size_t a = 0; a < k; ++a) r.go[a] = m[4 + a];
    else
      std::fill_n(r.go, k, 0.0);
  }
  // What both take alike: the quadric, widened, the place and the values;
  // returns where the gradients are, `m` the merged terms (or null).
  const float* probe_record(std::uint32_t w, AttributeProbe& r, const float*& m) const {
    return probe_record(w, r, m, k_);
  }
  template <class Count>
  [[gnu::always_inline]] const float* probe_record(std::uint32_t w, AttributeProbe& r, const float*& m,
                                                   Count count) const {
    const float* rec = record(w);
    m = merged(rec);
    r.q = attribute_quadric(rec, m);
    r.wide = WideQuadric(r.q);
    r.place = position(w);
    attributes(w, r.values, count);
    return rec + kHeader;
  }
  static const AttributeProbe& with_gradients(AttributeProbe& r, std::size_t k) {
    for (std::size_t a = 0; a < k; ++a)
      r.g[a] = F4{float(r.gx[a]), float(r.gy[a]), float(r.gz[a]), float(r.go[a])};
    return r;
  }
  // Wedge w's attribute quadric evaluated at wedge `to`: at the offset d,
  // against the deltas of `to`'s values. The sum of the deltas times the
  // fields is (d, 1) dotted with the delta-weighted sum of the gradient
  // vectors, so it takes one product at the end. The sums over attributes
  // are single precision; the value, a small difference of large terms, is
  // combined in double.
  struct Deviation {
    V3 d;
    D2 pull_xy{0, 0}, pull_zo{0, 0};  // sum of delta * (gradient, field offset)
    double value = 0;
  };
  Deviation deviation(const AttributeProbe& w, std::uint32_t to) const {
    return deviation(w, to, sub(position(to), w.place));
  }
  // The same where the offset d to `to` is known.
  Deviation deviation(const AttributeProbe& w, std::uint32_t to, V3 d) const {
    return deviation(w, to, d, w.wide.at(d));
  }
  // The same where w's quadric's value at d is known too.
  Deviation deviation(const AttributeProbe& w, std::uint32_t to, V3 d, double base) const {
    return deviation(w, to, d, base, k_);
  }
  // The same where `count` is k_, maybe as a constant.
  template <class Count>
  Deviation deviation(const AttributeProbe& w, std::uint32_t to, V3 d, double base, Count count) const {
    const std::size_t k = count;  // see attributes()
    F4 pull{0, 0, 0, 0};
    float spread = 0;
    float read[kMaxAttributes];
    const float* const values = weighted_attributes(to, read, count);
    const auto add = [&](std::size_t a) __attribute__((always_inline)) {
      const float delta = values[a] - w.values[a];
      pull += delta * w.g[a];
      spread += delta * delta;
    };
    if constexpr (std::is_same_v<Count, std::size_t>) {
#pragma GCC unroll 2  // its own steps cost about what an attribute's arithmetic does
      for (std::size_t a = 0; a < k; ++a) add(a);
    } else {
#pragma GCC unroll 8  // a common count's whole loop
      for (std::size_t a = 0; a < k; ++a) add(a);
    }
    return deviation(w, d, pull, spread, base);
  }
  // The same from the sums over the attributes.
  static Deviation deviation(const AttributeProbe& w, V3 d, F4 pull, float spread) {
    return deviation(w, d, pull, spread, w.wide.at(d));
  }
  static Deviation deviation(const AttributeProbe& w, V3 d, F4 pull, float spread, double base) {
    Deviation r;
    r.d = d;
    r.pull_xy = D2{pull[0], pull[1]}, r.pull_zo = D2{pull[2], pull[3]};
    const double fields = r.pull_xy[0] * d.x + r.pull_xy[1] * d.y + r.pull_zo[0] * d.z + r.pull_zo[1];
    r.value = base - 2.0 * fields + w.wide.w * spread;
    return r;
  }
  double attribute_error(const AttributeProbe& w, std::uint32_t to) const {
    if (!(w.q.w > 0)) return 0.0;
    return std::fabs(deviation(w, to).value) * scale2_;
  }
  double attribute_error(const AttributeProbe& w, std::uint32_t to, V3 d) const {
    if (!(w.q.w > 0)) return 0.0;
    return std::fabs(deviation(w, to, d).value) * scale2_;
  }
  double attribute_error(std::uint32_t w, std::uint32_t to) const { return attribute_error(probe(w), to); }

  // A wedge's attribute error at the wedges of one position, all at the
  // same offset d: the quadric's value there and each field's value there
  // are the same for all of them, so only the deltas are left per wedge.
  // The same sums as deviation(), taken in another order.
  struct WedgeFit {
    double base = 0, weight = 0;   // q(d); the area
    double twice[kMaxAttributes];  // per attribute 2 (G_a . d + D_a)
    double own[kMaxAttributes];    // values, widened
    const float* values = nullptr;
  };
  void wedge_fit(const AttributeProbe& w, V3 d, WedgeFit& f) const {
    wedge_fit(w, d, f, k_);
  }
  template <class Count>
  void wedge_fit(const AttributeProbe& w, V3 d, WedgeFit& f, Count count) const {
    f.values = nullptr;
    if (!(w.q.w > 0)) return;  // no area: no error
    f.base = w.wide.at(d);
    f.weight = w.wide.w;
    const D2 dx{d.x, d.x}, dy{d.y, d.y}, dz{d.z, d.z};
    const std::size_t k = count;  // see attributes()
    std::size_t a = 0;
    for (; a + 2 <= k; a += 2) {
      const D2 field = load2(w.gx + a) * dx + load2(w.gy + a) * dy + load2(w.gz + a) * dz + load2(w.go + a);
      store2(f.twice + a, 2.0 * field);
      store2(f.own + a, D2{w.values[a], w.values[a + 1]});
    }
    for (; a < k; ++a) {
      f.twice[a] = 2.0 * (w.gx[a] * d.x + w.gy[a] * d.y + w.gz[a] * d.z + w.go[a]);
      f.own[a] = w.values[a];
    }
    f.values = w.values;
  }
  static D2 load2(const double* p) {
    D2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void store2(double* p, D2 v) { std::memcpy(p, &v, sizeof v); }
  double fit_error(const WedgeFit& f, std::uint32_t to) const {
    float read[kMaxAttributes];
    return fit_error(f, weighted_attributes(to, read));
  }
  // The same against the weighted values of the wedge there.
  double fit_error(const WedgeFit& f, const float* values) const {
    return fit_error(f, values, k_);
  }
  template <class Count>
  double fit_error(const WedgeFit& f, const float* values, Count count) const {
    if (!f.values) return 0.0;
    double value = f.base;
    for (std::size_t a = 0, k = count; a < k; ++a) {
      const double delta = values[a] - f.values[a];
      value += delta * (f.weight * delta - f.twice[a]);
    }
    return std::fabs(value) * scale2_;
  }
  // fit_error against two rows, a lane each: the same arithmetic, the
  // deltas subtracted in float before they are widened.
  template <class Count>
  D2 fit_errors(const WedgeFit& f, const float* r0, const float* r1, Count count) const {
    if (!f.values) return D2{0, 0};
    D2 value{f.base, f.base};
    const D2 weight{f.weight, f.weight};
    for (std::size_t a = 0, k = count; a < k; ++a) {
      const float own = f.values[a];
      const D2 delta{r0[a] - own, r1[a] - own};
      value += delta * (weight * delta - f.twice[a]);
    }
    return D2{std::fabs(value[0]), std::fabs(value[1])} * scale2_;
  }
  // The row of `count` rows of weighted values (count > 0) that fits best,
  // the first of equals, and its fit_error into `fit`: rows side by side in
  // the lanes of a register, each row's sum in the same order as
  // fit_error's (the same arithmetic, lane by lane).
  std::size_t best_fit(const WedgeFit& f, const float* const* rows, std::size_t count, double& fit) const {
    if (!f.values) {
      fit = 0;
      return 0;
    }
    std::size_t least = 0;
    double best = INFINITY;
    const auto weigh = [&](std::size_t j, double e) {
      if (j == 0 || e < best) least = j, best = e;
    };
    std::size_t j = 0;
    const D2 weight{f.weight, f.weight};
    for (; j + 4 <= count; j += 4) {
      const float *r0 = rows[j], *r1 = rows[j + 1], *r2 = rows[j + 2], *r3 = rows[j + 3];
      D2 v01{f.base, f.base}, v23 = v01;
      for (std::size_t a = 0; a < k_; ++a) {
        const double own = f.own[a], field = f.twice[a];
        const D2 d01 = D2{r0[a], r1[a]} - own, d23 = D2{r2[a], r3[a]} - own;
        v01 += d01 * (weight * d01 - field), v23 += d23 * (weight * d23 - field);
      }
      weigh(j, std::fabs(v01[0]) * scale2_), weigh(j + 1, std::fabs(v01[1]) * scale2_);
      weigh(j + 2, std::fabs(v23[0]) * scale2_), weigh(j + 3, std::fabs(v23[1]) * scale2_);
    }
    for (; j + 2 <= count; j += 2) {
      const float *r0 = rows[j], *r1 = rows[j + 1];
      D2 v01{f.base, f.base};
      for (std::size_t a = 0; a < k_; ++a) {
        const double own = f.own[a], field = f.twice[a];
        const D2 d01 = D2{r0[a], r1[a]} - own;
        v01 += d01 * (weight * d01 - field);
      }
      weigh(j, std::fabs(v01[0]) * scale2_), weigh(j + 1, std::fabs(v01[1]) * scale2_);
    }
    if (j < count) weigh(j, fit_error(f, rows[j]));
    fit = best;
    return least;
  }

  // Adds wedge w's attribute quadric to wedge `onto`'s, re-expressed at
  // `onto`'s place and values.
  void merge_attributes(std::uint32_t w, std::uint32_t onto) { merge_attributes(probe(w), w, onto); }
  // The same with w's probe taken already, for the common sets of
  // attributes in code compiled for their count (see probe).
  [[gnu::noinline]] void merge_attributes(const AttributeProbe& from, std::uint32_t w, std::uint32_t onto) {
    if (k_ == 5)
      merge_attributes(from, w, onto, std::integral_constant<std::size_t, 5>{});
    else if (k_ == 2)
      merge_attributes(from, w, onto, std::integral_constant<std::size_t, 2>{});
    else
      merge_attributes(from, w, onto, k_);
  }
  template <class Count>
  void merge_attributes(const AttributeProbe& from, std::uint32_t w, std::uint32_t onto, Count count) {
    // The deviation's sums over the same deltas, in the merge's loop.
    const V3 d = sub(position(onto), from.place);
    Quadric q = from.q;
    const F4 offset{d.x, d.y, d.z, 1.0f};
    float* m = merged_for(onto, w);
    float* ro = record(onto);
    float* go = ro + kHeader;
    float read[kMaxAttributes];
    const float* const values = weighted_attributes(onto, read, count);
    F4 pull{0, 0, 0, 0};
    float spread = 0;
    // Unrolled whole for the common counts.
#pragma GCC unroll 5
    for (std::size_t a = 0, k = count; a < k; ++a) {  // k: see attributes()
      const float delta = values[a] - from.values[a];
      const F4 ga = from.g[a], f = ga * offset;
      pull += delta * ga;
      spread += delta * delta;
      // Four floats at once, -0 added to the fourth (the next gradient's,
      // or past the last: see build_quadrics), which leaves it as it is.
      add4(go + 3 * a, __builtin_shufflevector(ga, F4{-0.0f, -0.0f, -0.0f, -0.0f}, 0, 1, 2, 4));
      m[4 + a] = (m[4 + a] + ga[3]) + (((f[0] + f[1]) + (f[2] + f[3])) - q.w * delta);
    }
    const Deviation dv = deviation(from, d, pull, spread);
    q.move_to(dv.d);
    q.b0 = float(q.b0 - dv.pull_xy[0]), q.b1 = float(q.b1 - dv.pull_xy[1]),
    q.b2 = float(q.b2 - dv.pull_zo[0]);
    q.c = float(dv.value);
    Quadric into = attribute_quadric(ro, m);
    into.add(q);
    std::memcpy(ro, &into, kA * sizeof(float));
    ro[kWeight] = into.w;
    m[0] = into.b0, m[1] = into.b1, m[2] = into.b2, m[3] = into.c;
  }

  // The common collapse: a manifold position of one wedge onto a position of
  // one wedge, where the wedge simply goes onto the other.
  bool simple(std::uint32_t from, std::uint32_t to) const {
    return kind(from) == kManifold && single_wedge(from) && single_wedge(to);
  }
  double simple_error(std::uint32_t from, std::uint32_t to) const {
    double error = position_error(from, to);
    if (k_ > 0) error += attribute_error(from, to);
    return error;
  }

  // A wedge is live while some live triangle uses it.
  bool live(std::uint32_t w) const { return !wedges_ || use_[w] != 0; }
  // Also marks the positions that lost a live wedge since the last count
  // (a triangle around them closed with none of their own corners moving):
  // what a plan onto them, or from them, weighs has changed.
  // A run counts at its start, over the triangles as loaded, which are the
  // same for every run of the set-up: the first count is kept for the rest
  // (a small mesh's is made as the set-up loads them).
  void count_uses() {
    if (loaded_use_.size() == n_) {
      used_before_.swap(use_);
      use_ = loaded_use_;
      end_uses();
      return;
    }
    // Through locals: a byte stored may alias any member, which the loop
    // would otherwise read anew after every store.
    std::uint8_t* const use = begin_uses();
    const std::uint32_t* const tris = tris_;
    for (std::size_t i = 0, corners = corners_; i < corners; ++i) use[tris[i]] = 1;
    loaded_use_ = use_;
    end_uses();
  }
  // The count's list, zeroed, for the corners' wedges to be marked in;
  // end_uses() then finds the positions that lost one.
  std::uint8_t* begin_uses() {
    used_before_.swap(use_);
    use_.assign(n_, 0);
    return use_.data();
  }
  void end_uses() {
    const std::uint8_t* const before = used_before_.data();
    const std::uint8_t* const use = use_.data();
    lost_.assign(n_, 0);
    if (used_before_.size() != n_) return;
    // Through locals (see count_uses).
    std::uint8_t* const lost = lost_.data();
    std::uint32_t* const lost_clock = lost_clock_.data();
    const std::uint32_t* const canon_of = wedges_ ? canon_.data() : nullptr;  // see canon()
    const std::uint32_t clock = clock_;
    const auto mark = [&](std::uint32_t w) {
      const std::uint32_t p = canon_of ? canon_of[w] : w;
      lost[p] = 1, lost_clock[p] = clock;
    };
    // Eight marks (bytes of 0 or 1) at a time: a pass's collapses leave
    // few wedges unused, so most words hold none that was used before and
    // is no longer, and the others are visited at those alone (byte k, the
    // bits from 8k, is wedge w + k).
    std::uint32_t w = 0;
    for (const std::uint32_t n = std::uint32_t(n_); w + 8 <= n; w += 8) {
      std::uint64_t was, is;
      std::memcpy(&was, before + w, sizeof was);
      std::memcpy(&is, use + w, sizeof is);
      for (std::uint64_t gone = was & ~is; gone != 0; gone &= gone - 1)
        mark(w + std::uint32_t(std::countr_zero(gone)) / 8);
    }
    for (; w < n_; ++w)
      if (before[w] && !use[w]) mark(w);
  }
  bool lost(std::uint32_t p) const { return wedges_ && lost_[p] != 0; }

  // What the plans of `from` onto each of its neighbours read of it, read
  // once for all the neighbours that a proposal or a collapse weighs (the
  // triangles and records do not change in between: forget_from() is
  // called before anything collapses): its live corners with the
  // neighbouring positions and wedges, its live wedges in ring order, and
  // their probes as they are asked for.
  struct FromCorner {
    std::uint32_t wedge, next, next_wedge, prev, prev_wedge;
  };
  void prepare_from(std::uint32_t from) {
    if (prepared_from_ == from) return;
    prepared_from_ = from;
    from_corners_.clear();
    from_wedges_.clear();
    probed_ = false;
    for (const std::uint32_t* e = corners_begin(from); e != corners_end(from); ++e) {
      const std::size_t i = *e;
      if (collapsed(i) || at(i) != from) continue;
      const std::size_t n = next_corner(i), p = prev_corner(i);
      from_corners_.push_back({wedge(i), at(n), wedge(n), at(p), wedge(p)});
    }
    std::uint32_t w = from;
    do {
      if (live(w)) from_wedges_.push_back(w);
      w = next_wedge(w);
    } while (w != from);
  }
  // The probe of live wedge i of the prepared position. The first asks for
  // all of them: their records and values lie far apart (a wedge a
  // triangle, where corners are not shared), so all are fetched at once.
  const AttributeProbe& wedge_probe(std::size_t i) {
    if (!probed_) {
      probed_ = true;
      for (const std::uint32_t w : from_wedges_) prefetch_attributes(w);
      // Grown only here, before any probe is handed out.
      if (probes_.size() < from_wedges_.size()) probes_.resize(from_wedges_.size());
      for (std::size_t j = 0; j < from_wedges_.size(); ++j) probe_for_fits(from_wedges_[j], probes_[j]);
    }
    return probes_[i];
  }
  void forget_from() { prepared_from_ = kNone; }
  // Whether no strict plan of non-simple `from` can succeed: an edge of an
  // unlocked position lies in at most two triangles, so at most two of its
  // wedges share an edge with a neighbour's, and every live one must.
  // Counted on the ring alone: a position that fails needs nothing else.
  bool strict_plans_fail(std::uint32_t from) const {
    if (options_ & kPermissive) return false;
    std::size_t live_wedges = 0;
    std::uint32_t w = from;
    do {
      if (live(w) && ++live_wedges > 2) return true;
      w = next_wedge(w);
    } while (w != from);
    return false;
  }

  // Where every live wedge of `from` goes when it collapses onto `to`, and
  // the error of it; false when the collapse is not allowed. Strictly, each
  // wedge must share an edge with exactly one wedge of `to`; permissively a
  // wedge may also take the wedge of `to` that fits its attributes best.
  // Also false once the error passes `limit` or reaches `bound` (the errors
  // only add up): a proposal that cannot win is not weighed to the end.
  // `known_position_error`, when not NaN: position_error(from, to), which
  // the caller has weighed already.
  bool plan(std::uint32_t from, std::uint32_t to, double& error, double limit = INFINITY,
            double bound = INFINITY, bool reach_bound = false, double known_position_error = NAN) {
    if (kind(from) == kLocked) return false;
    mapping_.clear();
    if (simple(from, to)) {
      error = simple_error(from, to);
      mapping_.push_back({from, to});
      return true;
    }
    const auto beyond = [&] { return !(error <= limit) || (reach_bound ? error > bound : !(error < bound)); };
    prepare_from(from);
    pairs_.clear();
    for (const FromCorner& c : from_corners_) {
      if (c.next == to) pairs_.push_back({c.wedge, c.next_wedge});
      if (c.prev == to) pairs_.push_back({c.wedge, c.prev_wedge});
    }
    if (pairs_.empty()) return false;
    if (kind(from) == kBorder && !open_position_edge(from, to)) return false;

    const bool permissive = (options_ & kPermissive) != 0;
    sort_ring(pairs_.data(), pairs_.size());
    pairs_.erase(std::unique(pairs_.begin(), pairs_.end()), pairs_.end());
    error = std::isnan(known_position_error) ? position_error(from, to) : known_position_error;
    if (beyond()) return false;
    const V3 offset = sub(position(to), position(from));  // the same for every wedge pair
    to_wedges_.clear();
    for (std::size_t i = 0; i < from_wedges_.size(); ++i) {
      const std::uint32_t w = from_wedges_[i];
      // The candidate whose attributes fit best, the first of equals.
      std::uint32_t choice = kNone;
      double fit = INFINITY;
      if (k_ > 0) wedge_fit(wedge_probe(i), offset, fit_);
      const auto weigh = [&](std::uint32_t x, double e) {
        if (choice == kNone || e < fit) choice = x, fit = e;
      };
      auto it = std::lower_bound(pairs_.begin(), pairs_.end(), std::pair{w, 0u});
      if (it != pairs_.end() && it->first == w) {
        const bool several = it + 1 != pairs_.end() && (it + 1)->first == w;
        if (several && !permissive) return strict_refused_ = true, false;
        for (; it != pairs_.end() && it->first == w; ++it)
          weigh(it->second, k_ > 0 ? fit_error(fit_, it->second) : 0.0);
      } else {
        if (!permissive) return strict_refused_ = true, false;
        // No shared edge: the live wedge of `to` whose attributes fit best.
        // Their values are read once for all the wedges of `from`.
        if (to_wedges_.empty()) {
          gather_to_wedges(to);
          if (to_wedges_.empty()) return false;
        }
        // The first of the least, as weigh() over them in turn takes it.
        std::size_t least = 0;
        if (k_ > 0)
          least = best_fit(fit_, to_rows_.data(), to_wedges_.size(), fit);
        else
          fit = 0;
        choice = to_wedges_[least];
      }
      error += fit;
      if (beyond()) return false;
      mapping_.push_back({w, choice});
    }
    return !mapping_.empty();
  }

  // The live wedges of `to` and where their weighted values are: in place
  // when the simplifier keeps them weighted, else copied once for all the
  // wedges of the position that weighs them.
  void gather_to_wedges(std::uint32_t to) {
    to_values_.clear();
    std::uint32_t x = to;
    do {
      if (live(x)) {
        to_wedges_.push_back(x);
        if (!weighted_) {
          to_values_.resize(to_values_.size() + k_);
          attributes(x, to_values_.data() + to_values_.size() - k_);
        }
      }
      x = next_wedge(x);
    } while (x != to);
    // Through locals (see attributes()).
    const std::size_t count = to_wedges_.size(), k = k_;
    to_rows_.resize(count);
    const float** const rows = to_rows_.data();
    const std::uint32_t* const wedges = to_wedges_.data();
    if (const float* const weighted = weighted_)
      for (std::size_t j = 0; j < count; ++j) rows[j] = weighted + std::size_t(wedges[j]) * k;
    else
      for (std::size_t j = 0; j < count; ++j) rows[j] = to_values_.data() + j * k;
  }

  bool open_position_edge(std::uint32_t a, std::uint32_t b) const {
    return has_half_edge(a, b) != has_half_edge(b, a);
  }

  // No triangle around `from` turns over when `from` moves to `to`; counts
  // the triangles the collapse removes and lists the live corners at
  // `from` in moved_ (a corner list holds the corners at its position until
  // that position collapses, which locks it for the rest of the pass).
  // Through locals, into room made at once (see count_uses), the
  // triangles' sides three lanes at a time.
  [[gnu::always_inline]] bool keeps_facing(std::uint32_t from, std::uint32_t to, std::size_t& removes) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
      return through_positions([&](auto at) { return keeps_facing_by_twos(at, from, to, removes); });
#endif
    return keeps_facing_by_ones(from, to, removes);
  }
  bool keeps_facing_by_ones(std::uint32_t from, std::uint32_t to, std::size_t& removes) {
    const std::uint32_t* const begin = corners_begin(from);
    const std::uint32_t* const end = corners_end(from);
    if (moved_.size() < std::size_t(end - begin)) moved_.resize(std::size_t(end - begin));
    Moved* const moved = moved_.data();
    const char* const positions = positions_;
    const std::size_t stride = position_stride_;
    const auto place = [&](std::uint32_t v) { return load_f4(positions + v * stride); };
    const F4 origin = place(from), target = place(to);
    moved_count_ = 0;
    return through_positions([&](auto at) {
      std::size_t count = 0, away = 0;
      for (const std::uint32_t* e = begin; e != end; ++e) {
        const std::size_t i = *e;
        const std::uint32_t n = at(next_corner(i)), p = at(prev_corner(i));
        if (n == p || n == from || p == from) continue;  // gone
        moved[count++] = {std::uint32_t(i), n, p};
        if (n == to || p == to) {  // collapses away
          ++away;
          continue;
        }
        // The triangle from the corner at `from`: (from, n, p).
        if (!keeps_side(place(n), place(p), origin, target)) return false;
      }
      removes = away;
      moved_count_ = count;
      return true;
    });
  }

#if defined(__x86_64__)
  // keeps_facing() where AVX2 is: two triangles' checks at a time, the
  // first of a pair held until the second comes. Which failing check
  // returns first changes nothing: a refusal leaves no count and no corners.
  template <class At>
  __attribute__((target("avx2"))) bool keeps_facing_by_twos(At at, std::uint32_t from, std::uint32_t to,
                                                            std::size_t& removes) {
    const std::uint32_t* e = corners_begin(from);
    const std::uint32_t* const end = corners_end(from);
    if (moved_.size() < std::size_t(end - e)) moved_.resize(std::size_t(end - e));
    Moved* listed = moved_.data();
    const char* const positions = positions_;
    const std::size_t stride = position_stride_;
    const auto place = [&](std::uint32_t v) { return load_f4(positions + v * stride); };
    const F4 origin = place(from), target = place(to);
    moved_count_ = 0;
    std::size_t away = 0;
    // The next triangle to check, its corners but the one at `from` in p1
    // and p2; false at the end. The corners on the way are listed.
    const auto next = [&](F4& p1, F4& p2) __attribute__((always_inline)) {
      for (; e != end; ++e) {
        const std::size_t i = *e;
        const std::uint32_t n = at(next_corner_by_step(i)), p = at(prev_corner_by_step(i));
        // Gone. Neither is at `from`: the lists are made from triangles
        // without repeated positions, and a corner moves onto `from` only
        // in a collapse onto it, after which it collapses no more this pass.
        if (n == p) continue;
        *listed++ = {std::uint32_t(i), n, p};
        if (n == to || p == to) {  // collapses away
          ++away;
          continue;
        }
        p1 = place(n), p2 = place(p);
        ++e;
        return true;
      }
      return false;
    };
    const F8 origins = __builtin_shufflevector(origin, origin, 0, 1, 2, 3, 0, 1, 2, 3);
    const F8 targets = __builtin_shufflevector(target, target, 0, 1, 2, 3, 0, 1, 2, 3);
    F4 a1, a2, b1, b2;
    while (next(a1, a2)) {
      if (!next(b1, b2)) {
        if (!keeps_side(a1, a2, origin, target)) return false;
        break;
      }
      if (!keep_sides(a1, a2, b1, b2, origins, targets)) return false;
    }
    removes = away;
    moved_count_ = std::size_t(listed - moved_.data());
    return true;
  }
#endif

  // The connected parts of the live triangles (triangles that share a
  // position are connected), for a pruning run: per position its part, per
  // part its size, the largest distance of its vertices from their mean
  // (each vertex once, relative to the extent, squared), and the parts in
  // order of size, the first of equals first.
  void find_parts() {
    auto& parents = part_parents_;
    parents.resize(n_);
    std::iota(parents.begin(), parents.end(), 0u);
    // Through locals (see count_uses).
    std::uint32_t* const parent = parents.data();
    // A root or a position under one, as most are, taken without a store.
    const auto find = [parent](std::uint32_t x) {
      if (const std::uint32_t up = parent[x]; parent[up] == up) return up;
      while (parent[x] != x) x = parent[x] = parent[parent[x]];
      return x;
    };
    // A vertex counts once however many corners it has: listed as it is
    // first met, in the walk that joins the parts. A part's root is its
    // lowest position: a triangle's new vertex, numbered after those it
    // joins, hangs under their root instead of lifting the part under it,
    // and the trees stay shallow. Which position roots a part changes
    // nothing else.
    std::vector<std::uint32_t>& marks = part_seen_;
    marks.assign(n_, kNone);
    std::uint32_t* const seen = marks.data();
    part_met_.resize(n_);
    std::uint32_t* const met = part_met_.data();
    std::size_t met_count = 0;
    // A triangle's corners written out: the compiler keeps loops of three.
    const auto meet = [seen, met, &met_count](std::uint32_t v) {
      if (seen[v] == kNone) seen[v] = 0, met[met_count++] = v;
    };
    // A position hung under the root `a` already (or `a` itself), as most
    // are, is not looked up.
    const auto join = [parent, &find](std::uint32_t& a, std::uint32_t p) {
      if (parent[p] == a) return;
      const std::uint32_t b = find(p);
      if (b < a)
        parent[a] = b, a = b;
      else if (b > a)
        parent[b] = a;
    };
    through_positions([&, tris = tris_](auto at) {
      for (std::size_t i = 0, corners = corners_; i < corners; i += 3) {
        meet(tris[i]), meet(tris[i + 1]), meet(tris[i + 2]);
        std::uint32_t a = find(at(i));
        join(a, at(i + 1));
        join(a, at(i + 2));
      }
    });
    // Parts are numbered in order of their first corner, whose vertex is
    // met there; each position takes its part's number as a vertex of it is
    // met (every position of the live triangles has one).
    part_of_.assign(n_, kNone);
    std::uint32_t* const part_of = part_of_.data();
    std::vector<PartSum>& sums = part_sums_;
    sums.clear();
    const char* const positions = positions_;
    const std::size_t stride = position_stride_;
    const auto number = [&](auto canon) {
      for (std::size_t j = 0; j < met_count; ++j) {
        const std::uint32_t v = met[j], p = canon(v);
        std::uint32_t& root_part = part_of[find(p)];
        if (root_part == kNone) root_part = std::uint32_t(sums.size()), sums.emplace_back();
        const std::uint32_t part = root_part;
        part_of[p] = part;
        seen[v] = part;
        const V3 q = load_v3(positions + v * stride);
        PartSum& sum = sums[part];
        sum.x += q.x, sum.y += q.y, sum.z += q.z, ++sum.count;
      }
    };
    if (wedges_)
      number([canon = canon_.data()](std::uint32_t v) { return canon[v]; });
    else
      number([](std::uint32_t v) { return v; });
    const std::uint32_t parts = std::uint32_t(sums.size());
    const PartSum* const sum_of = sums.data();
    // Each part's sums become its mean, divided once.
    for (PartSum& sum : sums) {
      const double count = double(sum.count);
      sum.x /= count, sum.y /= count, sum.z /= count;
    }
    part_error_.assign(parts, 0.0);
    double* const part_error = part_error_.data();
    const double scale2 = scale2_;
    // The vertices met, in any order: the largest of a part's errors is the
    // same (none is NaN where it replaces another, nor -0).
    for (std::size_t j = 0; j < met_count; ++j) {
      const std::uint32_t v = met[j];
      const PartSum& mean = sum_of[seen[v]];
      const V3 q = load_v3(positions + v * stride);
      const double dx = q.x - mean.x, dy = q.y - mean.y, dz = q.z - mean.z;
      part_error[seen[v]] = std::max(part_error[seen[v]], (dx * dx + dy * dy + dz * dz) * scale2);
    }
    part_order_.resize(parts);
    std::iota(part_order_.begin(), part_order_.end(), 0u);
    if (parts > 1)
      std::stable_sort(part_order_.begin(), part_order_.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return part_error_[a] < part_error_[b]; });
    next_part_ = 0;
  }
  // The error of the smallest part not pruned yet (infinite: none).
  double next_part_error() const {
    return next_part_ < part_order_.size() ? part_error_[part_order_[next_part_]] : INFINITY;
  }
  // Removes the parts not pruned yet whose error is at most `cutoff`, with
  // the proposals of their positions; returns the largest error of those
  // that still had triangles (0: none).
  double prune_parts(double cutoff) {
    const std::size_t first = next_part_;
    while (next_part_ < part_order_.size() && part_error_[part_order_[next_part_]] <= cutoff) ++next_part_;
    if (next_part_ == first) return 0;
    lists_ = Lists::kBuild, heir_ = nullptr;
    pruned_.assign(part_error_.size(), 0);
    for (std::size_t i = first; i < next_part_; ++i) pruned_[part_order_[i]] = 1;
    double error = 0;
    std::size_t out = 0;
    for (std::size_t i = 0; i < corners_; i += 3) {
      if (const std::uint32_t part = part_of_[at(i)]; pruned_[part]) {
        error = std::max(error, part_error_[part]);
        continue;
      }
      for (std::size_t c = 0; c < 3; ++c) tris_[out + c] = tris_[i + c];
      out += 3;
    }
    changed_ |= out < corners_;
    corners_ = out;
    counted_ = false;
    for (std::size_t i = 0, m = position_count(); i < m; ++i)
      if (const std::uint32_t p = position_at(i); part_of_[p] != kNone && pruned_[part_of_[p]])
        best_to_[p] = kNone, best_key_[p] = kNoKey;
    return error;
  }

 private:
  // ---- passes ----

  // Whether propose() makes p's the common proposal: a simple position
  // weighed by its errors alone.
  bool common_proposal(std::uint32_t p) const {
    return kind(p) == kManifold && single_wedge(p) && !(options_ & kRegularize) && !(state_[p] & kRetry);
  }

  // The cheapest allowed collapse of position p under the limit, if any.
  // With `changed_only`, p's quadric and its proposal's end are as they
  // were, and only its neighbours that took part in a collapse (now
  // neighbours, or with new values there) are weighed against it.
  // `Listed`: the proposal is the common one (see common_proposal) and the
  // set-up's ring lists stand (as while the quadrics are built): it reads
  // p's neighbours there, one load each, not through its corners'
  // triangles. Compiled apart, with only the common proposal's code, to
  // leave the rest as it was.
  template <bool Listed = false>
  void propose(std::uint32_t p, double limit, bool changed_only = false) {
    const std::uint32_t kept_to = best_to_[p];
    const std::uint32_t kept_key = best_key_[p];
    best_to_[p] = kNone;
    best_key_[p] = kNoKey;
    // A proposal kept as it was keeps its plan; any other drops it.
    if (!plan_clock_.empty() && !(changed_only && kept_to != kNone)) plan_clock_[p] = 0;
    if (kind(p) == kLocked || offsets_[p] == offsets_[p + 1]) return;
    // Around a manifold position every edge runs out of it in exactly one
    // triangle; elsewhere edges in and out are gathered and made unique.
    const bool manifold = Listed || kind(p) == kManifold;
    const bool regularize = !Listed && (options_ & kRegularize) != 0;
    // After a failed collapse every allowed one is kept, cheapest first, and
    // the first that keeps its triangles facing is proposed.
    const bool checked = !Listed && (state_[p] & kRetry) != 0;
    const bool simple_from = Listed || (manifold && single_wedge(p));
    // The common proposal (a simple position weighed by its errors alone)
    // reads its neighbours off its corners as it weighs them.
    const bool common = simple_from && !regularize && !checked;
    std::uint32_t* around = nullptr;
    std::size_t count = 0;
    if (!common) {
      const std::size_t ring = offsets_[p + 1] - offsets_[p];
      if (neighbours_.size() < 2 * ring) neighbours_.resize(2 * ring);
      around = neighbours_.data();
      count = through_positions([&](auto at) {
        const std::uint32_t *const begin = corners_begin(p), *const end = corners_end(p);
        std::size_t n = 0;
        if (manifold)
          for (const std::uint32_t* e = begin; e != end; ++e) around[n++] = at(next_corner(*e));
        else
          for (const std::uint32_t* e = begin; e != end; ++e)
            around[n++] = at(next_corner(*e)), around[n++] = at(prev_corner(*e));
        return n;
      });
      if (!manifold) {
        std::sort(around, around + count);
        count = std::size_t(std::unique(around, around + count) - around);
      }
    }
    choices_.clear();
    double best = INFINITY;
    std::uint32_t best_to = kNone;
    if (changed_only && kept_to != kNone) best = key_value(kept_key), best_to = kept_to;
    // Probed once a neighbour gets that far (a proposal that weighs only
    // the neighbours that changed may weigh none).
    AttributeProbe from;
    bool probed = false, fitted = false;  // from's gradients for deviation(), for wedge_fit()
    forget_from();
    if (!simple_from && kind(p) != kLocked && strict_plans_fail(p)) return;
    if (!simple_from && !regularize && !checked) {
      const bool planned = propose_planned(p, around, count, limit, changed_only, best, best_to, kept_to);
      if (best_to == kNone) return;
      best_to_[p] = best_to;
      best_key_[p] = float_key(best);
      if (!sweep_errors_.empty()) sweep_errors_[p] = best;
      if (planned && !plan_clock_.empty()) plan_error_[p] = best, plan_clock_[p] = clock_;
      return;
    }
    const WideQuadric place(pq(p));
    const double place_scale = per_weight(place.w);
    const V3 origin = position(p);
    // The common proposal goes through a loop of its own, compiled with
    // its flags known. With attributes it probes p at once, to evaluate
    // p's quadric and its attribute quadric side by side at each offset
    // (where that has an area: else attributes add nothing). A proposal
    // kept but for the neighbours that changed mostly weighs few, which
    // its errors rule out before their attributes: it probes p once one
    // gets that far, to the same errors.
    QuadricPair pair;
    if (common && k_ > 0 && !changed_only)
      probe(p, from), probed = true, pair = QuadricPair(place, from.wide);
    const bool paired = probed && from.q.w > 0;
    const auto weigh = [&](auto is_common, auto is_paired) {
      constexpr bool kCommon = decltype(is_common)::value;
      constexpr bool kPaired = decltype(is_paired)::value;
      const bool simple = kCommon || simple_from;
      const bool regularized = !kCommon && regularize, retried = !kCommon && checked;
      // Within the limit and below the best in one test of the paired
      // errors (none negative): below the best where that is within the
      // limit (as a proposal's is), else below the least double past it.
      double bound = 0;
      if constexpr (kPaired) {
        const double at = limit + 0.0;  // -0 as 0
        const double past =
            at >= 0 && at < INFINITY ? std::bit_cast<double>(std::bit_cast<std::uint64_t>(at) + 1) : at;
        bound = best < past ? best : past;
      }
      const auto weigh_one = [&](std::uint32_t x) __attribute__((always_inline)) {
        if (changed_only && !(state_[x] & kTaken) && !lost(x)) return;
        double error;
        if (simple && single_wedge(x)) {
          const V3 d = sub(position(x), origin);
          if constexpr (kPaired) {
            const D2 both = pair.at(d);
            const double place_error = std::fabs(both[0]) * place_scale;
            // Attributes only add to it.
            if (!(place_error < bound)) return;
            // The common sets of attributes in code compiled for their
            // count (see probe).
            const Deviation dv =
                k_ == 5   ? deviation(from, x, d, both[1], std::integral_constant<std::size_t, 5>{})
                : k_ == 2 ? deviation(from, x, d, both[1], std::integral_constant<std::size_t, 2>{})
                          : deviation(from, x, d, both[1]);
            // Neither regularized nor retried: proposed where below the bound.
            if (const double e = place_error + std::fabs(dv.value) * scale2_; e < bound)
              best = e, best_to = x, bound = e;
            return;
          } else {
            error = std::fabs(place.at(d)) * place_scale;
            if (!(error <= limit) || (!regularized && !retried && !(error < best))) return;
            if (k_ > 0) {
              if (!probed) probe(p, from), probed = true;
              error += attribute_error(from, x, d);
            }
          }
        } else if (simple) {
          if (!plan_onto_wedges(p, x, origin, place, place_scale, limit,
                                regularized || retried ? INFINITY : best, from, probed, fitted, error))
            return;
        } else if (!plan(p, x, error, limit, regularized || retried ? INFINITY : best)) {
          return;
        }
        if (!(error <= limit)) return;
        double order = error;
        if (regularized) {
          const V3 d = sub(position(x), position(p));
          order += kRegularizeWeight * dot(d, d) * scale2_;
        }
        if (retried) choices_.push_back({order, x});
        if (order < best) {
          best = order, best_to = x;
          if constexpr (kPaired) bound = order;
        }
      };
      if constexpr (kCommon && Listed) {
        const std::uint32_t* const listed = ring_outs_.data();
        for (std::size_t i = offsets_[p], end = offsets_[p + 1]; i < end; ++i) weigh_one(listed[i]);
      } else if constexpr (kCommon)
        through_positions([&](auto at) __attribute__((always_inline)) {
          for (const std::uint32_t *e = corners_begin(p), *const end = corners_end(p); e != end; ++e)
            weigh_one(at(next_corner(*e)));
        });
      else
        for (std::size_t j = 0; j < count; ++j) weigh_one(around[j]);
    };
    if (common && paired)
      weigh(std::true_type{}, std::true_type{});
    else if (common)
      weigh(std::true_type{}, std::false_type{});
    else
      weigh(std::false_type{}, std::false_type{});
    if (checked) {
      std::sort(choices_.begin(), choices_.end());
      best_to = kNone;
      const std::uint32_t refused = refused_to(p);
      for (const auto& [order, x] : choices_) {
        if (x == refused) continue;
        std::size_t removes = 0;
        if (keeps_facing(p, x, removes)) {
          best = order, best_to = x;
          break;
        }
      }
    }
    if (!plan_clock_.empty() && best_to != kept_to) plan_clock_[p] = 0;
    if (best_to == kNone) return;
    best_to_[p] = best_to;
    best_key_[p] = float_key(best);
    if (!sweep_errors_.empty()) sweep_errors_[p] = best;
  }

  // Out of line, as rare: the proposal's code stays as it was.
  [[gnu::noinline]] void refuse_onto(std::uint32_t x, const std::uint32_t* onto, std::size_t pairs) {
    Refused& r = refused_onto_.emplace_back();
    r.x = x, r.pairs = std::uint32_t(pairs);
    std::copy_n(onto, pairs, r.onto);
  }
  // Where p's collapse of the last pass turned a triangle over, and p's
  // triangles are still those it checked, that end: checked again it
  // fails again. kNone otherwise. Only a collapse at p or at a neighbour
  // changes p's triangles, and either marks p until this pass's sweep ends.
  std::uint32_t refused_to(std::uint32_t p) const {
    if (refused_.empty() || (state_[p] & (kNear | kTaken))) return kNone;
    const auto at = std::lower_bound(refused_.begin(), refused_.end(), std::pair(p, std::uint32_t(0)));
    return at != refused_.end() && at->first == p ? at->second : kNone;
  }
  // The permissive proposal of simple p (see completing_) from its strict
  // one just made under `limit`, weighed as propose() weighs it.
  [[gnu::noinline]] void complete(std::uint32_t p, double limit) {
    const WideQuadric place(pq(p));
    const double place_scale = per_weight(place.w);
    const V3 origin = position(p);
    AttributeProbe from;
    bool fitted = false;
    forget_from();
    options_ |= kPermissive;
    double least = sweep_errors_[p];
    const std::uint32_t best_to = best_to_[p];
    std::uint32_t least_to = best_to;
    for (const Refused& r : refused_onto_) {
      double error;
      if (!plan_onto(p, r.x, r.onto, r.pairs, origin, place, place_scale, limit, INFINITY, from, false,
                     fitted, error) ||
          !(error <= limit))
        continue;
      if (error == least) {
        strict_refused_ = true;
        break;
      }
      if (error < least) least = error, least_to = r.x;
    }
    options_ &= ~kPermissive;
    if (!strict_refused_ && least_to != best_to) completed_.push_back({p, least_to, least});
  }

  // plan(p, x, error, limit, bound) where p is simple and x has several
  // wedges, without plan()'s lists: p's one wedge goes onto the wedge of x
  // on their shared edges that fits best, at the same error. `place` and
  // `place_scale`: p's quadric widened and its per_weight(); `probe` takes
  // p's fits once (`fitted`), on top of its probe() if `probed`.
  bool plan_onto_wedges(std::uint32_t p, std::uint32_t x, V3 origin, const WideQuadric& place,
                        double place_scale, double limit, double bound, AttributeProbe& probe, bool probed,
                        bool& fitted, double& error) {
    if (!live(p)) return false;
    // The wedges of x at p's corners' neighbours, sorted and unique; a
    // manifold edge has two, a ring changed by collapses may have more.
    std::uint32_t onto[kMostPairs];
    std::size_t pairs = 0;
    // Through locals (see count_uses); x's wedges make canon_ the mapping.
    const std::uint32_t* const tris = tris_;
    const std::uint32_t* const canon = canon_.data();
    for (const std::uint32_t *e = corners_begin(p), *end = corners_end(p); e != end; ++e) {
      const std::uint32_t wn = tris[next_corner(*e)], wq = tris[prev_corner(*e)];
      const bool next = canon[wn] == x, prev = canon[wq] == x;
      if (pairs + 2 > kMostPairs) return plan(p, x, error, limit, bound);
      if (next) onto[pairs++] = wn;
      if (prev) onto[pairs++] = wq;
    }
    if (pairs == 0) return false;
    if (pairs == 2) {  // a manifold edge's two, mostly: ordered and made unique in place
      if (onto[1] < onto[0]) std::swap(onto[0], onto[1]);
      pairs = onto[0] == onto[1] ? 1 : 2;
    } else {
      sort_ring(onto, pairs);
      pairs = std::size_t(std::unique(onto, onto + pairs) - onto);
    }
    // Several wedges to choose from only where permitted: else no plan,
    // whatever its error.
    if (pairs > 1 && !(options_ & kPermissive)) {
      if (completing_) refuse_onto(x, onto, pairs);
      return false;
    }
    return plan_onto(p, x, onto, pairs, origin, place, place_scale, limit, bound, probe, probed, fitted,
                     error);
  }
  // The rest of plan_onto_wedges, from the wedges `onto` of x that it found;
  // complete() weighs the wedges it refused through it, without walking p's
  // corners again. Inline in both, as fit_onto() in it.
  [[gnu::always_inline]] bool plan_onto(std::uint32_t p, std::uint32_t x, const std::uint32_t* onto,
                                        std::size_t pairs, V3 origin, const WideQuadric& place,
                                        double place_scale, double limit, double bound, AttributeProbe& probe,
                                        bool probed, bool& fitted, double& error) {
    const auto beyond = [&] { return !(error <= limit) || !(error < bound); };
    const V3 d = sub(position(x), origin);
    error = std::fabs(place.at(d)) * place_scale;
    if (beyond()) return false;
    // The common sets of attributes in code compiled for their count (see
    // probe).
    double fit = 0.0;
    if (k_ == 5)
      fit = fit_onto(p, d, onto, pairs, probe, probed, fitted, std::integral_constant<std::size_t, 5>{});
    else if (k_ == 2)
      fit = fit_onto(p, d, onto, pairs, probe, probed, fitted, std::integral_constant<std::size_t, 2>{});
    else if (k_ > 0)
      fit = fit_onto(p, d, onto, pairs, probe, probed, fitted, k_);
    error += fit;
    return !beyond();
  }
  // The least attribute fit of p's wedge at the offset d onto the wedges
  // `onto`, two at a time (a NaN first stands, as it did weighed one by one).
  template <class Count>
  [[gnu::always_inline]] double fit_onto(std::uint32_t p, V3 d, const std::uint32_t* onto, std::size_t pairs,
                                         AttributeProbe& probe, bool probed, bool& fitted, Count count) {
    if (!fitted) probe_for_fits(p, probe, probed, count), fitted = true;
    wedge_fit(probe, d, fit_, count);
    double fit = 0.0;
    float read[2][kMaxAttributes];
    std::size_t i = 0;
    for (; i + 2 <= pairs; i += 2) {
      const D2 e = fit_errors(fit_, weighted_attributes(onto[i], read[0], count),
                              weighted_attributes(onto[i + 1], read[1], count), count);
      if (i == 0 || e[0] < fit) fit = e[0];
      if (e[1] < fit) fit = e[1];
    }
    if (i < pairs)
      if (const double e = fit_error(fit_, weighted_attributes(onto[i], read[0], count), count);
          i == 0 || e < fit)
        fit = e;
    return fit;
  }

  // The cheapest plan of a position of several wedges (or on a border) onto
  // its neighbours: the same choice as weighing them in turn (the first of
  // equal errors, a kept proposal before all), found sooner. A plan's error
  // is its position error plus attribute errors, so the neighbours go in
  // order of position error, and a plan stops as soon as it cannot win.
  //
  // A proposal made anew weighs the neighbour of its last proposal first,
  // which mostly wins again: the plans that cannot beat it then stop early.
  // The winner is the least (error, rank) in any order of weighing. Each
  // plan that wins writes its mapping to plan_onto_; returns whether one
  // won (the kept proposal, and its plan, stand otherwise).
  bool propose_planned(std::uint32_t p, const std::uint32_t* around, std::size_t count, double limit,
                       bool changed_only, double& best, std::uint32_t& best_to, std::uint32_t last) {
    bool won = false;
    const auto win = [&] {
      won = true;
      if (!plan_clock_.empty())
        for (const auto& [w, onto] : mapping_) plan_onto_[w] = onto;
    };
    candidates_.clear();
    // position_error(p, x), with p's quadric widened once.
    const WideQuadric place(pq(p));
    const double place_scale = per_weight(place.w);
    const V3 origin = position(p);
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint32_t x = around[j];
      if (changed_only && !(state_[x] & kTaken) && !lost(x)) continue;
      const double e = std::fabs(place.at(sub(position(x), origin))) * place_scale;
      candidates_.push_back({std::isnan(e) ? INFINITY : e, std::uint32_t(j)});
    }
    sort_ring(candidates_.data(), candidates_.size());
    // Ties go to the lower rank: a kept proposal's is 0, neighbour j's j + 1.
    std::size_t best_rank = best_to != kNone ? 0 : count + 1;
    std::size_t weighed = count;  // the rank - 1 of the neighbour weighed first
    if (!changed_only && last != kNone)
      for (const auto& [first, j] : candidates_) {
        if (around[j] != last) continue;
        double error;
        if (first <= limit && plan(p, last, error, limit, INFINITY, false, first))
          best = error, best_to = last, best_rank = j + 1, weighed = j, win();
        break;
      }
    for (const auto& [first, j] : candidates_) {
      if (!(first <= limit) || first > best) break;  // nor can any later one win
      const bool before = j + 1 < best_rank;         // wins a tie
      if ((first == best && !before) || j == weighed) continue;
      double error;
      if (!plan(p, around[j], error, limit, best, before, first)) continue;
      if (error < best || (error == best && before))
        best = error, best_to = around[j], best_rank = j + 1, win();
    }
    return won;
  }

  bool collapse_pass(std::size_t target, double limit) {
    // The first pass uses the set-up's corner lists and count of uses. A
    // pass after one that changed no triangle keeps them too: a rebuild
    // would list the same corners and find no wedge lost.
    if (pass_ > 0) {
      if (wedges_) ++clock_;
      if (lists_ == Lists::kBuild)
        build_adjacency(true);
      else
        keep_lists();
    }
    ++pass_;
    retry_ = false;
    std::sort(refused_.begin(), refused_.end());  // for refused_to(), in the sweep
    // Later passes propose at scattered positions: what a proposal reads
    // first is asked for a few positions ahead.
    // A wedge's merged terms are found through its record: they are asked
    // for once the record has had time to come in.
    constexpr std::size_t kLookAhead = 8;
    const std::size_t positions = position_count();
    // The proposals by the leading bits of their order. The positions that
    // propose are listed in mesh order as the sweep passes them (only a
    // position's own proposal sets its key), and the counts and the pass's
    // order read the list: a pass proposes at a few of them. Only the
    // buckets between the cheapest and the dearest proposal are counted and
    // swept: a small mesh's proposals fill a few of the 4096.
    std::size_t proposals = 0, lowest = kBuckets, highest = 0;
    if (proposers_.size() < positions) proposers_.resize(positions);
    std::uint32_t* const proposers = proposers_.data();
    // Through locals (see count_uses): a proposal changes no list's size.
    // Once for each kind of mesh, `at` as position_at.
    const std::uint8_t* const state = state_.data();
    const std::uint32_t* const keys = best_key_.data();
    const bool ahead = pass_ > 1, merged_ahead = ahead && k_ > 0;
    // A position that moved away after a neighbour collapsed is marked near
    // too, but it has no corners left to propose for.
    const auto marked = [](std::uint8_t marks) {
      return (marks & (kDirty | kNear)) && (marks & (kTaken | kDirty)) != kTaken;
    };
    const auto sweep = [&](auto at) {
      for (std::size_t i = 0; i < positions; ++i) {
        const std::uint32_t p = at(i);
        if (ahead && i + 2 * kLookAhead < positions)
          if (const std::uint32_t q = at(i + 2 * kLookAhead); marked(state[q])) prefetch_proposer(q);
        if (merged_ahead && i + kLookAhead < positions)
          if (const std::uint32_t q = at(i + kLookAhead); marked(state[q]))
            for (std::uint32_t w = q, end = gathered_end(w); w < end; ++w) prefetch_merged(w);
        // The first pass proposed in build_quadrics. A locked position's
        // proposal is none from the start and stays so.
        const std::uint8_t marks = state[p];
        const bool anew = (marks & (kDirty | kNear)) && (marks & kKindMask) != kLocked;
        if (anew && !marked(marks)) {
          drop_moved(p);
        } else if (anew && (marks & kDirty)) {
          propose_watched(p, limit);
        } else if (anew) {
          // A neighbour collapsed: unless that was where p meant to go, or p
          // lost a wedge, only the neighbours that took part in a collapse or
          // lost a wedge are weighed anew. A plan of a position of several
          // wedges reads its neighbour's wedges too, so its proposal holds
          // only while that neighbour took no part and lost none. (The
          // triangles that p and an untouched neighbour share stay theirs:
          // only a collapse of one of the two changes them.)
          const std::uint32_t to = best_to_[p];
          const bool gone = to != kNone && corners_begin(to) == corners_end(to);
          const bool simple_p = kind(p) == kManifold && single_wedge(p);
          bool holds = !(state_[p] & kRetry) && !gone && !lost(p);
          if (!simple_p) holds = holds && (to == kNone || (!(state_[to] & kTaken) && !lost(to)));
          propose_watched(p, limit, holds);
        }
        if (const std::uint32_t key = keys[p]; key != kNoKey) {
          const std::size_t bucket = key >> kKeyShift;
          proposers[proposals++] = p;
          lowest = std::min(lowest, bucket), highest = std::max(highest, bucket);
        }
      }
    };
    // Where no position is marked (a run's first pass), the sweep only
    // lists those with a proposal.
    const auto list = [&](auto at) {
      for (std::size_t i = 0; i < positions; ++i)
        if (const std::uint32_t p = at(i), key = keys[p]; key != kNoKey) {
          const std::size_t bucket = key >> kKeyShift;
          proposers[proposals++] = p;
          lowest = std::min(lowest, bucket), highest = std::max(highest, bucket);
        }
    };
    if (!marks_ && wedges_)
      list([firsts = firsts_.data()](std::size_t i) { return firsts[i]; });
    else if (!marks_)
      list([](std::size_t i) { return std::uint32_t(i); });
    else if (wedges_)
      sweep([firsts = firsts_.data()](std::size_t i) { return firsts[i]; });
    else
      sweep([](std::size_t i) { return std::uint32_t(i); });
    clear_marks();
    refused_.clear();
    proposer_count_ = proposals;
    if (proposals == 0) return false;

    const std::size_t triangles = corners_ / 3;
    const std::size_t goal = triangles - target;
    // A pass considers only the cheapest proposals, as many as there are
    // triangles still to remove (a collapse removes two, and a proposal
    // whose end another collapse took waits for the next pass) but at least
    // a small share of all (see order_bucketed for their order).
    std::size_t count = std::max((goal + 1) / 2, proposals / kMinPassShare);
    // A pass that considers them all, and not few, takes them as the sweep
    // listed them: the order order_bucketed gives them, without the counts.
    const bool whole = count >= proposals && proposals >= n_ / kSparseShare;
    if (!whole) {
      lowest_ = lowest;
      histogram_.assign(highest - lowest + 1, 0);
      std::uint32_t* const histogram = histogram_.data();
      for (std::size_t i = 0; i < proposals; ++i) ++histogram[(keys[proposers[i]] >> kKeyShift) - lowest];
    }
    std::size_t removed = 0, collapses = 0;
    std::size_t first = lowest, seen = 0;  // buckets before `first` are swept, holding `seen` proposals
    for (;;) {
      std::size_t last = highest;
      if (whole) {
        sweep_ = true, seen = proposals;
      } else {
        last = first;
        while (last < highest && seen + bucket_count(last) < count) seen += bucket_count(last++);
        seen += bucket_count(last);
        order_bucketed(first, last);
      }
      // The proposals are scattered over the mesh: what a collapse reads is
      // asked for ahead, in four steps, each following what the one before
      // brought in (the proposal, its ends and corner list, the corners'
      // triangles, the neighbours there).
      constexpr std::size_t kAhead = 8;
      // The order through a local (see count_uses): no collapse changes it.
      const std::uint32_t* const order = whole ? proposers : order_.data();
      const std::size_t m = whole ? proposals : order_.size();
      for (std::size_t j = 0; j < m && removed < goal; ++j) {
        if (j + 4 * kAhead < m) prefetch_proposal(order[j + 4 * kAhead]);
        if (j + 3 * kAhead < m) prefetch_collapse(order[j + 3 * kAhead]);
        if (j + 2 * kAhead < m) prefetch_triangles(order[j + 2 * kAhead]);
        if (j + kAhead < m) prefetch_neighbours(order[j + kAhead]);
        collapse(order[j], limit, removed, collapses);
      }
      if (removed >= goal || last >= highest || seen >= proposals) break;
      first = last + 1;
      if (collapses == 0) {
        count *= 4;  // every cheap proposal failed its checks: look further
      } else if (kFinishShare * (goal - removed) <= removed) {
        // Taken ends left this pass a little short of the target: the next
        // cheapest proposals finish it, cheapest first, where another pass
        // would propose anew around everything this one moved.
        count = seen + (goal - removed + 1) / 2;
      } else {
        break;
      }
    }
    // A collapse marks positions where it collapses, or fails and asks for
    // a retry.
    marks_ = collapses > 0 || retry_;
    if (collapses == 0) {
      // Once more when the proposals that failed can be checked anew.
      const bool again = retry_ && !idle_pass_;
      idle_pass_ = true;
      lists_ = Lists::kStand;
      heir_ = nullptr;  // a copy kept before takes the lists of the pass after it only
      return again;
    }
    idle_pass_ = false;

    // A copy kept after the last pass lists the same triangles next.
    if (heir_) give_lists(*std::exchange(heir_, nullptr));
    // Drop the triangles the collapses closed.
    if (wedges_)
      drop_closed([canon = canon_.data()](std::uint32_t v) { return canon[v]; });
    else
      drop_closed([](std::uint32_t v) { return v; });
    return true;
  }
  // The corner lists that stand or were given, as a build would leave
  // them. Out of line, as is give_lists: inlined, they change how the
  // pass's loops compile.
  [[gnu::noinline]] void keep_lists() {
    if (std::exchange(lists_, Lists::kBuild) == Lists::kStand) {
      if (wedges_) lost_.assign(n_, 0);
      ring_outs_.clear();
    }
  }
  // This pass's corner lists and count of uses, to the copy kept after the
  // last pass, as its next pass would build them: it lists the triangles
  // this pass started from, after the same count. The lists are taken (the
  // next pass builds its own) and the heir's empty ones left in their place.
  [[gnu::noinline]] void give_lists(Simplifier& heir) {
    heir.offsets_.swap(offsets_), heir.adjacency_.swap(adjacency_);
    if (wedges_) heir.use_ = use_, heir.lost_ = lost_, heir.lost_clock_ = lost_clock_;
    heir.ring_outs_.clear();
    heir.lists_ = Lists::kGiven;
  }
  // What propose() leaves at a position that moved away: its collapse
  // dropped its proposal, and its corners went to the end.
  void drop_moved(std::uint32_t p) {
    if (!plan_clock_.empty()) plan_clock_[p] = 0;
    if (watch_.limit >= 0 && watch_.same) sweep_errors_[p] = INFINITY;
  }
  // The marks of the last pass go, eight states a step (they are set on
  // positions only, and the rest of every state is kept).
  void clear_marks() {
    marks_ = false;
    std::uint8_t* const state = state_.data();
    const std::size_t n = state_.size();
    constexpr std::uint64_t kKept = 0x0101010101010101u * kKeep;
    std::size_t v = 0;
    for (; v + 8 <= n; v += 8) {
      std::uint64_t word;
      std::memcpy(&word, state + v, sizeof word);
      word &= kKept;
      std::memcpy(state + v, &word, sizeof word);
    }
    for (; v < n; ++v) state[v] &= kKeep;
  }
  // Through locals (see count_uses), once for each kind of mesh. The
  // corners kept are counted at their positions for the next pass's corner
  // lists, as they are read here anyway.
  template <class Canon>
  void drop_closed(Canon canon) {
    offsets_.assign(n_ + 1, 0);
    std::uint32_t* const offsets = offsets_.data();
    std::uint32_t* const tris = tris_;
    const std::size_t corners = corners_;
    // The triangles before the first closed one stay where they are.
    std::size_t i = 0;
    for (; i < corners; i += 3) {
      const std::uint32_t pa = canon(tris[i]), pb = canon(tris[i + 1]), pc = canon(tris[i + 2]);
      if (pa == pb || pa == pc || pb == pc) break;
      ++offsets[pa], ++offsets[pb], ++offsets[pc];
    }
    std::size_t out = i;
    for (i += 3; i < corners; i += 3) {
      const std::uint32_t a = tris[i], b = tris[i + 1], c = tris[i + 2];
      const std::uint32_t pa = canon(a), pb = canon(b), pc = canon(c);
      if (pa == pb || pa == pc || pb == pc) continue;
      tris[out] = a, tris[out + 1] = b, tris[out + 2] = c;
      ++offsets[pa], ++offsets[pb], ++offsets[pc];
      out += 3;
    }
    corners_ = out;
    counted_ = true;
  }

  // A quadric of 44 bytes mostly spans two cache lines.
  void prefetch_quadric(std::uint32_t p) const {
    const char* q = reinterpret_cast<const char*>(&pq(p));
    __builtin_prefetch(q);
    __builtin_prefetch(q + sizeof(Quadric) - 1);
  }
  void prefetch_proposer(std::uint32_t p) const {
    __builtin_prefetch(&offsets_[p]);
    prefetch_quadric(p);
    if (k_ > 0)
      for (std::uint32_t w = p, end = gathered_end(p); w < end; ++w) prefetch_attributes(w);
  }
  // Where the gathered wedges of position p end (they follow p), counting
  // a few at most; just past p when they are not gathered.
  std::uint32_t gathered_end(std::uint32_t p) const {
    constexpr std::uint32_t kMostFetched = 8;
    std::uint32_t end = p + 1;
    if (gathered_)
      while (end < n_ && end - p < kMostFetched && (state_[end] & kAlias)) ++end;
    return end;
  }
  void prefetch_proposal(std::uint32_t p) const {
    __builtin_prefetch(&best_to_[p]);
    __builtin_prefetch(&offsets_[p]);
    __builtin_prefetch(&state_[p]);
  }
  void prefetch_attributes(std::uint32_t w) const {
    const char* r = reinterpret_cast<const char*>(record(w));
    for (std::size_t b = 0; b < record_ * sizeof(float); b += 64) __builtin_prefetch(r + b);
    for (std::size_t s = 0; s < streams_used_; ++s)
      __builtin_prefetch(streams_[s].base + w * streams_[s].stride);
  }
  // Half the proposals meet an end that an earlier collapse took: those
  // are not fetched further (a hint; the collapse checks again).
  void prefetch_collapse(std::uint32_t p) const {
    if (state_[p] & kTaken) return;
    const std::uint32_t to = best_to_[p];
    __builtin_prefetch(&state_[to]);
    prefetch_quadric(p);
    prefetch_quadric(to);
    __builtin_prefetch(positions_ + p * position_stride_);
    __builtin_prefetch(positions_ + to * position_stride_);
    __builtin_prefetch(adjacency_.data() + offsets_[p]);
    if (k_ > 0) prefetch_attributes(p), prefetch_attributes(to);
  }
  // A position that received a collapse is marked dirty, as is one whose
  // collapse failed, and neither moves later in the pass: taken and not
  // dirty is moved away.
  bool moved(std::uint32_t p) const { return (state_[p] & (kTaken | kDirty)) == kTaken; }
  bool taken(std::uint32_t p) const { return (state_[p] & kTaken) || moved(best_to_[p]); }
  void prefetch_merged(std::uint32_t w) const {
    if (const std::uint32_t slot = slot_of(record(w)); slot != 0 && slot <= n_) {
      const char* m = reinterpret_cast<const char*>(record(slot - 1));
      __builtin_prefetch(m);
      __builtin_prefetch(m + (4 + k_) * sizeof(float) - 1);
    }
  }
  void prefetch_triangles(std::uint32_t p) const {
    if (taken(p)) return;
    if (k_ > 0) prefetch_merged(p), prefetch_merged(best_to_[p]);
    for (const std::uint32_t* e = corners_begin(p); e != corners_end(p); ++e) {
      const std::uint32_t* t = tris_ + (*e - *e % 3);
      __builtin_prefetch(t);
      __builtin_prefetch(t + 2);
    }
  }
  void prefetch_neighbours(std::uint32_t p) const {
    if (taken(p)) return;
    for (const std::uint32_t* e = corners_begin(p); e != corners_end(p); ++e)
      for (const std::size_t c : {next_corner(*e), prev_corner(*e)}) {
        const std::uint32_t w = tris_[c];
        __builtin_prefetch(positions_ + w * position_stride_);
        __builtin_prefetch(&state_[w]);
      }
  }

  // The positions whose proposal falls in buckets 0 .. last: by bucket and
  // then by position when they are few, else by position alone. A pass
  // that looks at many proposals spans the mesh, and sweeping it once in
  // mesh order keeps what the collapses read close together, where a sweep
  // per bucket would fetch it anew many times; the pass's threshold bounds
  // their errors either way, and the few collapses of the last passes, which
  // set the largest error, go cheapest first.
  void order_bucketed(std::size_t first, std::size_t last) {
    std::size_t total = 0;
    for (std::size_t b = first; b <= last; ++b) total += bucket_count(b);
    order_.resize(total);
    auto in_range = [&](std::uint32_t key) {
      return key != kNoKey && (key >> kKeyShift) >= first && (key >> kKeyShift) <= last;
    };
    sweep_ = total >= n_ / kSparseShare;
    // The positions that proposed at the start of the pass, in mesh order;
    // those that collapsed since have no key. Through locals (see
    // count_uses).
    const std::uint32_t* const proposers = proposers_.data();
    const std::uint32_t* const keys = best_key_.data();
    std::uint32_t* const order = order_.data();
    const std::size_t count = proposer_count_;
    if (sweep_) {
      std::size_t at = 0;
      for (std::size_t i = 0; i < count; ++i)
        if (const std::uint32_t p = proposers[i]; in_range(keys[p])) order[at++] = p;
      return;
    }
    starts_.resize(last - first + 1);
    std::uint32_t* const starts = starts_.data();
    for (std::size_t b = first, start = 0; b <= last; ++b)
      starts[b - first] = std::uint32_t(start), start += bucket_count(b);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t p = proposers[i], key = keys[p];
      if (in_range(key)) order[starts[(key >> kKeyShift) - first]++] = p;
    }
  }

  // The plan of from's proposal onto `to` as its proposal weighed it, into
  // mapping_ and `error`, while it holds: a plan reads from's live corners
  // and wedges and to's live wedges, and neither lost a wedge since (from's
  // corners change only with a collapse around it, which makes it propose
  // anew or keep the proposal where it holds). False where none is kept.
  bool kept_plan(std::uint32_t from, std::uint32_t to, double& error) {
    if (plan_clock_.empty()) return false;
    const std::uint32_t made = plan_clock_[from];
    if (made < run_clock_ || lost_clock_[from] > made || lost_clock_[to] > made) return false;
    mapping_.clear();
    std::uint32_t w = from;
    do {
      if (live(w)) mapping_.push_back({w, plan_onto_[w]});
      w = next_wedge(w);
    } while (w != from);
    error = plan_error_[from];
    return true;
  }

  // For resume: what the merges of mapping_ onto `to` and the sum of its
  // quadric overwrite, the merged terms (4 + k_ floats) where they are or
  // will go. Where the records lie beside the quadrics, to's goes with its
  // quadric.
  [[gnu::noinline]] void save_collapse(std::uint32_t to) {
    const bool beside = k_ > 0 && !gathered_;
    save(quadric_at_ + std::size_t(to) * quadric_stride_, beside ? stride_ : kQuadricFloats);
    if (k_ > 0)
      for (const auto& [w, onto] : mapping_) {
        if (!beside || onto != to) save(record_at_ + std::size_t(onto) * record_stride_, record_);
        const std::uint32_t slot = slot_of(record(onto));
        save(record_at_ + std::size_t(slot != 0 ? slot - 1 : w) * record_stride_, 4 + k_);
      }
  }
  // Applies the proposal of position p unless p took part in a collapse of
  // this pass, its end moved away, or it is no longer allowed.
  void collapse(std::uint32_t from, double limit, std::size_t& removed, std::size_t& collapses) {
    const std::uint32_t to = best_to_[from];
    if ((state_[from] & kTaken) || moved(to)) return;
    // An end that received collapses takes only common ones, in a sweep:
    // the checks of the others read its corner list, which no longer holds
    // the corners that those collapses brought.
    if ((state_[to] & kTaken) && (!sweep_ || !simple(from, to))) return;
    double error = 0;
    const bool planned = !simple(from, to);
    bool replanned = false;
    if (!planned) {
      // The proposal's error still holds: a collapse onto `from` since would
      // have marked it for a new proposal, and `to` keeps its place and
      // values. Only with kRegularize does the order differ from the error.
      error = (options_ & kRegularize) ? simple_error(from, to) : key_value(best_key_[from]);
      mapping_.assign(1, {from, to});
    } else if (!kept_plan(from, to, error)) {
      forget_from();
      replanned = true;
      if (!plan(from, to, error, limit) || !(error <= limit)) {
        watch_.same = false;  // a watched pruning run's larger limit may allow it
        ahead_same_ = false;  // as may a permissive plan
        state_[from] |= kDirty | kRetry;
        retry_ = true;
        return;
      }
    }
    std::size_t removes = 0;
    if (!keeps_facing(from, to, removes)) {
      refused_.push_back({from, to});
      state_[from] |= kDirty | kRetry;
      retry_ = true;
      return;
    }
    removed += removes;
    // Rewrite the live corners of `from`, each wedge to the one the mapping
    // gives it; every position around it proposes anew next pass. Through
    // locals (see count_uses); a mapping mostly holds one wedge, and a mesh
    // of one wedge per position maps every corner to `to`.
    {
      std::uint8_t* const state = state_.data();
      std::uint32_t* const tris = tris_;
      const std::pair<std::uint32_t, std::uint32_t>* const places = mapping_.data();
      const std::size_t count = mapping_.size();
      const std::span moved(moved_.data(), moved_count_);
      if (!wedges_)
        for (const Moved& m : moved) {
          state[m.next] |= kNear;
          state[m.prev] |= kNear;
          tris[m.corner] = to;
        }
      else {
        // Most corners are of the first wedge mapped: it is tried first,
        // from registers (no wedge is kNone).
        const std::uint32_t first = count > 0 ? places[0].first : kNone;
        const std::uint32_t first_onto = count > 0 ? places[0].second : kNone;
        for (const Moved& m : moved) {
          state[m.next] |= kNear;
          state[m.prev] |= kNear;
          const std::uint32_t w = tris[m.corner];
          if (w == first) [[likely]] {
            tris[m.corner] = first_onto;
            continue;
          }
          std::size_t j = 1;
          while (j < count && places[j].first != w) ++j;
          ROVU_CHECK(j < count, "simplify: a live wedge without a place");
          tris[m.corner] = places[j].second;
        }
      }
    }
    if (saving_) [[unlikely]]
      save_collapse(to);
    if (k_ > 0)
      for (std::size_t i = 0; i < mapping_.size(); ++i) {
        // The plan probed the wedges, in the order of its mapping; merging
        // one changes no other's record.
        const auto [w, onto] = mapping_[i];
        if (replanned && probed_ && i < from_wedges_.size() && from_wedges_[i] == w)
          merge_attributes(with_gradients(probes_[i], k_), w, onto);
        else
          merge_attributes(w, onto);
      }
    Quadric q = pq(from);
    q.move_to(sub(position(to), position(from)));
    pq(to).add(q);
    state_[from] |= kTaken;
    state_[to] |= kTaken | kDirty;
    best_to_[from] = kNone, best_key_[from] = kNoKey;  // gone
    max_error_ = std::max(max_error_, error);
    ++collapses;
    changed_ = true;
  }

  std::size_t n_, k_ = 0;
  unsigned options_;
  const char* positions_;
  std::size_t position_stride_;
  struct Stream {
    const char* base;
    std::size_t stride, count;
  };
  Stream streams_[kMaxAttributes];
  std::size_t streams_used_ = 0;
  float weights_[kMaxAttributes];  // per attribute, in stream order
  double scale2_ = 1;              // squared scale to the unit extent
  bool wedges_ = false;            // some position has more than one vertex
  int pass_ = 0;
  std::uint32_t* tris_;                            // the live triangles' wedges, in the caller's destination
  mutable std::vector<std::uint64_t> half_edges_;  // (wedge << 32 | next wedge), sorted; see sorted_half_edge
  std::size_t corners_ = 0;                        // live corners at the start of tris_
  std::vector<std::uint32_t> canon_, ring_;
  std::vector<std::uint32_t> firsts_;             // see position_at
  std::shared_ptr<const Gathered> gathered_;      // see gather_wedges
  const float* weighted_ = nullptr;               // the attributes weighted (copied, or as given)
  std::shared_ptr<const float[]> weighted_copy_;  // see weigh_attributes
  std::vector<std::uint8_t> state_;  // per vertex: how it shares its position; per position: kind and marks
  std::vector<std::uint32_t> offsets_, adjacency_;
  // Beside adjacency_ where a set-up made them (see classify), until the
  // corner lists are made again; none in a copy. Read before any collapse.
  Scratch<std::uint32_t, Unzeroed<std::uint32_t>> ring_outs_, ring_ins_;
  Scratch<std::uint8_t> reused_;  // per wedge, after a set-up (see load_triangles)
  bool counted_ = false;          // offsets_ holds the counts of the live corners (see drop_closed)
  // Per vertex, side by side, as proposals and collapses read them together:
  // the position quadric (for a position's first vertex), then the wedge's
  // attribute record; or apart where wedges are gathered (see build_quadrics).
  static constexpr std::size_t kQuadricFloats = sizeof(Quadric) / sizeof(float);
  static constexpr std::size_t kQuadricWeight = offsetof(Quadric, w) / sizeof(float);
  static_assert(sizeof(Quadric) % sizeof(float) == 0 && alignof(Quadric) == alignof(float));
  Zeroed<float> nodes_;
  std::size_t stride_ = 0;
  // Where a vertex's record and a position's quadric are in nodes_: side
  // by side per vertex, or (gathered wedges) all records, then all quadrics.
  std::size_t record_at_ = 0, record_stride_ = 0, quadric_at_ = 0, quadric_stride_ = 0;
  // Per wedge: its attribute quadric's own part, then per attribute the
  // area-weighted gradient, in records of record_ floats; a dead wedge's
  // record may hold the merged terms of a live one.
  std::size_t record_ = 0;
  std::vector<std::uint8_t> use_, lost_;
  std::vector<std::uint8_t> used_before_;          // count_uses' last count
  std::vector<std::uint8_t> loaded_use_;           // its count of the loaded triangles (empty: none yet)
  std::vector<std::uint32_t> best_to_, best_key_;  // per position: its proposal
  // The plan of a proposal that needed one (see kept_plan), for meshes with
  // shared positions: per wedge where it goes, per position the error and
  // the clock when it was weighed (0: none). The clock ticks at every count
  // of uses; lost_clock_ holds, per position, the tick it last lost a wedge.
  std::vector<std::uint32_t> plan_onto_, plan_clock_, lost_clock_;
  std::vector<double> plan_error_;
  std::uint32_t clock_ = 0, run_clock_ = 0;
  // The proposals made ahead for the next run (see propose_ahead), and
  // while they are made the errors of all.
  std::vector<std::uint32_t> ahead_to_, ahead_key_;
  double ahead_limit_ = -1;
  unsigned ahead_options_ = 0;
  // The same for the permissive runs after those (see propose_ahead), with
  // the proposals' errors and the positions they have to propose for anew.
  std::vector<std::uint32_t> later_to_, later_key_;
  std::vector<double> later_errors_;
  std::vector<std::uint8_t> later_anew_;
  double later_limit_ = -1;
  unsigned later_options_ = 0;
  Scratch<double> sweep_errors_;
  Scratch<std::uint32_t> order_;
  Scratch<std::uint32_t> histogram_, starts_, neighbours_;
  // A pass's positions with a proposal, proposer_count_ of them.
  Scratch<std::uint32_t, Unzeroed<std::uint32_t>> proposers_;
  std::size_t proposer_count_ = 0;
  std::size_t lowest_ = 0;  // the bucket histogram_ starts at
  std::uint32_t& bucket_count(std::size_t bucket) { return histogram_[bucket - lowest_]; }
  Scratch<std::pair<std::uint32_t, std::uint32_t>> pairs_, mapping_;
  std::uint32_t prepared_from_ = kNone;  // whom the lists below describe
  Scratch<FromCorner> from_corners_;
  Scratch<std::uint32_t> from_wedges_, to_wedges_;
  Scratch<float> to_values_;       // the weighted attributes of to_wedges_, where copied
  Scratch<const float*> to_rows_;  // per wedge of to_wedges_, its weighted attributes
  WedgeFit fit_;
  bool probed_ = false;  // probes_ holds the probes of from_wedges_
  Scratch<AttributeProbe> probes_;
  struct Moved {
    std::uint32_t corner, next, prev;  // a live corner at a collapsing position, its neighbours
  };
  Scratch<Moved> moved_;  // moved_count_ of them written by keeps_facing
  std::size_t moved_count_ = 0;
  Scratch<std::pair<double, std::uint32_t>> choices_, candidates_;
  // A pruning run's parts (see find_parts): per position, per part, the
  // parts by error, how many of those are pruned, and a pass's marks.
  Scratch<std::uint32_t> part_of_;
  Scratch<std::uint32_t, Unzeroed<std::uint32_t>> part_order_;
  Scratch<double> part_error_;
  // find_parts' working lists, kept for their memory: the marks of vertices
  // met, the parent links and those vertices in the order met (both written
  // before they are read), and the sums of each part's vertices.
  struct PartSum {
    double x = 0, y = 0, z = 0;
    std::size_t count = 0;
  };
  Scratch<std::uint32_t> part_seen_;
  Scratch<std::uint32_t, Unzeroed<std::uint32_t>> part_parents_, part_met_;
  Scratch<PartSum> part_sums_;
  std::size_t next_part_ = 0;
  Scratch<std::uint8_t> pruned_;
  // The collapses of this pass that turned a triangle over, (from, to); a
  // copy keeps them with the marks they go with (see refused_to).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> refused_;
  bool retry_ = false;      // a collapse of this pass failed its checks
  bool sweep_ = false;      // this pass's proposals are taken in mesh order
  bool idle_pass_ = false;  // the last pass collapsed nothing
  bool marks_ = false;      // a position may hold marks that clear_marks() clears
  // What the next pass does for its corner lists (see collapse_pass):
  // build them, keep them as they stand, or take those given to it.
  enum class Lists : std::uint8_t { kBuild, kStand, kGiven };
  Lists lists_ = Lists::kBuild;
  Simplifier* heir_ = nullptr;  // see give_lists
  bool changed_ = false;    // see changed()
  bool refined_later_ = false;  // see refined_later()
  // Set where plan() refuses a strict plan that a permissive one would
  // weigh, or complete() meets a tie: the proposal completed is then not
  // known to be the permissive one.
  bool strict_refused_ = false;
  // A simple position's strict proposal in the build, completed to the
  // permissive one: the neighbours refused only for their several wedges
  // at its edges are weighed permissively after the rest, and one that
  // fits better is listed for the later lists (a tie, which the ring's
  // order breaks, leaves the position to propose anew).
  bool completing_ = false;
  // The neighbours refused, with their wedges that plan_onto_wedges found.
  struct Refused {
    std::uint32_t x, pairs;
    std::uint32_t onto[kMostPairs];
  };
  std::vector<Refused> refused_onto_;
  struct Completed {
    std::uint32_t p, to;
    double error;
  };
  std::vector<Completed> completed_;
  // Passes watched for a pruning run (see watch()): this run's limit and
  // that run's (squared; below 0: none watched), and whether the passes
  // went as that run's would so far.
  struct PruneWatch {
    double limit = -1, prune_limit = -1;
    bool same = false;
  };
  PruneWatch watch_;
  // Whether this strict run's first pass goes as the permissive run's after
  // it would, and that run's watch (see watch_permissive).
  bool ahead_same_ = false;
  PruneWatch ahead_watch_;
  // Since the last kept pass (see keep_passes) or the copy of the set-up
  // (see keep_set_up), when saving_: the floats of nodes_ that collapses
  // overwrote, as they were, in order: the first saved_floats_.count of
  // saved_values_, which only grows (a save then checks one size, and
  // copies).
  struct Saved {
    std::size_t at, count;
  };
  Scratch<Saved> saved_;
  Scratch<float, Unzeroed<float>> saved_values_;
  ScratchUse saved_floats_;
  bool saving_ = false;
  // Saving since keep_set_up, for its copy; the saved from saved_from_ on
  // are since the last kept pass.
  bool saving_set_up_ = false;
  std::size_t saved_from_ = 0;
  void save_set_up() {
    saved_.clear(), saved_floats_.count = 0;
    saved_from_ = 0;
    saving_ = saving_set_up_ = true;
  }
  void stop_saving() {
    saved_.clear(), saved_floats_.count = 0;
    saved_from_ = 0;
    saving_ = saving_set_up_ = false;
  }
  // Puts the saved from `first` on back into `nodes`, latest first.
  void put_back(Zeroed<float>& nodes, std::size_t first) const {
    const float* values = saved_values_.data() + saved_floats_.count;
    for (std::size_t i = saved_.size(); i-- > first;) {
      const auto [at, count] = saved_[i];
      values -= count;
      std::memcpy(&nodes[at], values, count * sizeof(float));
    }
  }
  [[gnu::always_inline]] void save(std::size_t at, std::size_t count) {
    saved_.push_back({at, count});
    if (saved_floats_.count + count > saved_values_.size()) [[unlikely]]
      grow_saved(count);
    std::memcpy(saved_values_.data() + saved_floats_.count, &nodes_[at], count * sizeof(float));
    saved_floats_.count += count;
  }
  [[gnu::noinline]] void grow_saved(std::size_t count) {
    saved_values_.resize(
        std::max({2 * saved_values_.size(), saved_values_.capacity(), saved_floats_.count + count}));
  }
  // Kept passes (see keep_passes): how many, and the triangles after them.
  int resumed_passes_ = 0;
  std::vector<std::uint32_t> resumed_tris_;
  double max_error_ = 0;
};

}  // namespace

// Each simplifier is held through a pointer: the runs trade them by
// swapping pointers, not moving their many lists.
struct MeshSimplification::Kept {
  std::unique_ptr<Simplifier> simplifier;
  unsigned set_up_options;  // the options that the set-up depends on
  // For a small mesh, a copy of the simplifier as its set-up and first
  // proposals left it, taken by a run set up anew that later runs may
  // follow, or else at the first run that could go on from there: later
  // runs that find the mesh changed start from the copy instead of setting
  // up anew. A permissive run watched for the pruning run after it takes
  // the copy instead (see run). After a reset the copy of the last mesh
  // stays for its memory, not as a copy.
  std::unique_ptr<Simplifier> pristine;
  bool has_pristine = false;
  bool current = true;  // set up for this mesh (not one before a reset)
  // A small mesh's live triangles as the set-up loaded them, for a restart
  // (empty: loaded again).
  std::vector<std::uint32_t> loaded;
  // A permissive run's state after the passes that went as the pruning
  // run's after it would (see Simplifier::keep_passes), for that run: its
  // options, target and error.
  std::unique_ptr<Simplifier> first_pass;
  bool has_first_pass = false;
  unsigned first_pass_options = 0;
  std::size_t first_pass_target = 0;
  float first_pass_error = 0;
  float first_pass_later = 0;  // that run's later_error (0: a pruning run's copy)
};

namespace {
// Meshes up to this many vertices keep a copy of their set-up: copying
// them costs a fraction of setting them up, and little memory.
constexpr std::size_t kCopiedSetUp = 1 << 16;

}  // namespace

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
  if (kept_) kept_->current = false, kept_->has_pristine = false, kept_->has_first_pass = false;
  ROVU_CHECK(stride_ >= 12 && stride_ <= 256 && stride_ % 4 == 0, "simplify: position stride");
  std::size_t attribute_count = 0;
  for (const AttributeStream& st : streams_) {
    ROVU_CHECK(st.count == 0 || (st.data && st.weights && st.stride >= st.count * sizeof(float) &&
                                 st.stride <= 256 && st.stride % 4 == 0),
               "simplify: attribute stride");
    attribute_count += st.count;
  }
  ROVU_CHECK(attribute_count <= kMaxAttributes, "simplify: too many attributes");
  ROVU_CHECK(vertex_count < kNone, "simplify: vertex count past 32 bits");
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
  const unsigned set_up_options = options & kLockBorder;  // what classify() reads
  ROVU_CHECK(scene::all_below({indices, index_count}, vertex_count_), "simplify: index past the vertex count");
  if (kept_ && kept_->has_first_pass) {
    kept_->has_first_pass = false;
    if (kept_->current && options == kept_->first_pass_options &&
        target_index_count == kept_->first_pass_target && target_error == kept_->first_pass_error &&
        later_error == kept_->first_pass_later) {
      std::swap(kept_->simplifier, kept_->first_pass);
      // The copy of the set-up stays for the runs after a pruning run, with
      // the quadrics and records the resumed run would take from it.
      if (later_error == 0 && kept_->has_pristine && kept_->first_pass->saving_set_up())
        kept_->first_pass->copy_set_up_nodes(*kept_->pristine);
      kept_->simplifier->resume(destination, options, *kept_->first_pass);
      if (later_error == 0)
        return kept_->simplifier->collapse_to(target_index_count, target_error, result_error,
                                              kept_->simplifier->resumed_passes());
      // A permissive run from a strict run's first pass, watched for the
      // pruning run after it, which would have taken the copy of the set-up
      // (see below).
      kept_->has_pristine = false;
      bool kept = false;
      const std::size_t result =
          kept_->simplifier->collapse_to(target_index_count, target_error, result_error,
                                         kept_->simplifier->resumed_passes(), kept_->first_pass.get(), &kept);
      kept_->has_first_pass = kept;
      kept_->first_pass_options = options | kPrune;
      kept_->first_pass_target = target_index_count;
      kept_->first_pass_error = later_error;
      kept_->first_pass_later = 0;
      return result;
    }
  }
  // The copy's quadrics and records are those of the simplifier where it
  // saves what it overwrites since (see Simplifier::keep_set_up).
  const auto keep_pristine = [&] {
    if (kept_->pristine)
      kept_->simplifier->keep_set_up(*kept_->pristine);
    else
      kept_->pristine = std::make_unique<Simplifier>(*kept_->simplifier);
    kept_->has_pristine = true;
  };
  const auto keep_loaded = [&] {
    kept_->loaded.clear();
    if (vertex_count_ <= kCopiedSetUp)
      kept_->loaded.assign(kept_->simplifier->triangles().begin(), kept_->simplifier->triangles().end());
  };
  // A permissive run that the pruning run after it may go on from.
  const bool watchable =
      later_error > target_error && (options & kPermissive) && !(options & (kPrune | kRegularize));
  bool set_up = true, restored = false;
  if (kept_ && kept_->current && kept_->set_up_options == set_up_options &&
      (!kept_->simplifier->changed() || kept_->has_pristine)) {
    set_up = false;
    if (kept_->simplifier->changed() && watchable) {
      // The pruning run after it mostly goes on from its passes and needs
      // no copy: this run takes the copy itself, and a run that finds the
      // mesh changed after it sets up anew.
      if (kept_->simplifier->saving_set_up()) kept_->simplifier->give_set_up_nodes(*kept_->pristine);
      std::swap(kept_->simplifier, kept_->pristine);
      kept_->has_pristine = false;
      restored = true;
    } else if (kept_->simplifier->changed()) {
      if (kept_->simplifier->saving_set_up())
        kept_->simplifier->restore_set_up(*kept_->pristine);
      else
        *kept_->simplifier = *kept_->pristine;
      restored = true;
    } else if (!kept_->has_pristine && vertex_count_ <= kCopiedSetUp)
      keep_pristine();
    kept_->simplifier->restart(destination, indices, index_count, kept_->loaded, options);
  } else if (kept_) {
    Simplifier fresh(destination, positions_, vertex_count_, stride_, streams_, options);
    fresh.take_storage(*kept_->simplifier);
    *kept_->simplifier = std::move(fresh);
    kept_->set_up_options = set_up_options;
    kept_->has_pristine = false;
    kept_->current = true;
    kept_->simplifier->set_up(indices, index_count, lock_, groups_);
    keep_loaded();
  } else {
    kept_.reset(new Kept{
        std::make_unique<Simplifier>(destination, positions_, vertex_count_, stride_, streams_, options),
        set_up_options, nullptr, false, true, {}, nullptr, false, 0, 0, 0});
    kept_->simplifier->set_up(indices, index_count, lock_, groups_);
    keep_loaded();
  }
  Simplifier& simplifier = *kept_->simplifier;
  // A permissive run copied from the set-up, or going on from it where the
  // runs before changed nothing, may go through its first passes as the
  // pruning run after it would from the same state.
  const bool watched = watchable && (restored || (!set_up && vertex_count_ <= kCopiedSetUp));
  simplifier.propose_first(target_error, next_error, later_error, watched ? later_error : 0);
  // Made from the copy's state, the later lists serve every run copied from it.
  if (restored && kept_->has_pristine && simplifier.refined_later())
    kept_->pristine->take_later_lists(simplifier);
  // This run, its passes kept in first_pass for as long as they go as
  // those of the run after it would (of `kept_options` under `error`, with
  // `later` as its later_error), which then goes on from them.
  const auto run_keeping_passes = [&](unsigned kept_options, float error, float later) {
    if (!kept_->first_pass) kept_->first_pass = std::make_unique<Simplifier>(simplifier);
    bool kept = false;
    const std::size_t result = simplifier.collapse_to(target_index_count, target_error, result_error, 0,
                                                      kept_->first_pass.get(), &kept);
    kept_->has_first_pass = kept;
    kept_->first_pass_options = kept_options;
    kept_->first_pass_target = target_index_count;
    kept_->first_pass_error = error;
    kept_->first_pass_later = later;
    return result;
  };
  if (watched) return run_keeping_passes(options | kPrune, later_error, 0);
  // A small mesh set up anew for a run that later runs may follow keeps a
  // copy as it stands now, with its quadrics and the proposals made for
  // them: they start from the copy, whatever this run changes.
  if (set_up && vertex_count_ <= kCopiedSetUp && (next_error > 0 || later_error > 0) && !simplifier.changed())
    keep_pristine();
  // A strict run whose first pass the permissive run after it, which would
  // start from the copy, may go on from.
  if (permissive_error > target_error && later_error > permissive_error && vertex_count_ <= kCopiedSetUp &&
      kept_->has_pristine && simplifier.watch_permissive(permissive_error, later_error))
    return run_keeping_passes(options | kPermissive, permissive_error, later_error);
  return simplifier.collapse_to(target_index_count, target_error, result_error);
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
