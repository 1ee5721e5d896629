// The memory budget, failures, scene storage and record-tree helpers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <zlib.h>

#include "internal.h"
#include "rovuvirod/common/utf8.h"

namespace rovuvirod::platform::fbx {
namespace {
// Innermost open scope on this thread, or null when nothing is budgeted; allocate charges it and
// deallocate credits it.
thread_local BudgetScope* t_budget = nullptr;
}

void fail(ErrorType type, const char* format, ...) {
  // Control does not return to the caller, because this throws a Failure by value. A message
  // longer than the description array is cut by vsnprintf and still terminated.
  Failure failure{};
  failure.error.type = type;
  va_list args;
  va_start(args, format);
  std::vsnprintf(failure.error.description, sizeof failure.error.description, format, args);
  va_end(args);
  throw failure;
}

// Scopes nest like a stack through outer. They must end in reverse order on the thread that opened
// them, since the destructor simply puts outer back. While an inner scope is open, the outer one
// is not charged.
BudgetScope::BudgetScope(uint64_t limit) : limit(limit), outer(t_budget) {
  t_budget = this;
}
BudgetScope::~BudgetScope() {
  t_budget = outer;
}

void BudgetScope::check(uint64_t bytes) {
  BudgetScope* b = t_budget;
  // A limit of 0 means no limit. The room is found by subtraction because used + bytes could wrap,
  // and bytes > limit is tested first so that the subtraction cannot. With limit 100 and used 70,
  // a request for 30 passes and one for 31 fails.
  if (b != nullptr && b->limit != 0 && (bytes > b->limit || b->used > b->limit - bytes)) {
    fail(ErrorType::memory_limit, "memory limit exceeded: %llu bytes more than the limit of %llu allows",
         static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(b->limit));
  }
}

namespace detail {

void* allocate(std::size_t count, std::size_t size) {
  // Dividing first catches a product that would wrap to a small size and yield a block shorter
  // than the caller expects.
  if (size != 0 && count > SIZE_MAX / size) fail(ErrorType::memory_limit, "allocation size overflows");
  std::size_t bytes = count * size;
  BudgetScope* b = t_budget;
  if (b != nullptr) {
    // The check throws before used changes, so a refused request leaves the count as it was.
    BudgetScope::check(bytes);
    b->used += bytes;
  }
  // malloc(0) may return null, which the next test would take for exhausted memory.
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) {
    if (b != nullptr) b->used -= bytes;
    throw std::bad_alloc();
  }
  return block;
}

void deallocate(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  // Clamped at zero because the block may have been charged to a different scope, or to none, and
  // used is unsigned.
  if (BudgetScope* b = t_budget) b->used = b->used >= bytes ? b->used - bytes : 0;
  std::free(block);
}

}  // namespace detail

// ---- storage ------------------------------------------------------------

Arena::~Arena() {
  for (const Block& b : blocks_) detail::deallocate(b.data, b.size);
}

// Bump allocation: the cursor advances by exactly size with no alignment padding, so the result
// suits bytes and text. Blocks are released together in the destructor.
uint8_t* Arena::alloc(size_t size) {
  if (size > left_) {
    // A request above 32768 gets a block of its exact size, a smaller one opens a 65536-byte
    // block. What was left of the current block is abandoned.
    size_t block = size > 32768 ? size : 65536;
    // Room for the entry is made first, so push_back cannot throw after allocate and leak the new
    // block.
    blocks_.reserve(blocks_.size() + 1);
    auto* data = static_cast<uint8_t*>(detail::allocate(block, 1));
    blocks_.push_back({data, block});
    cur_ = data;
    left_ = block;
  }
  uint8_t* out = cur_;
  cur_ += size;
  left_ -= size;
  return out;
}

std::span<const uint8_t> Arena::copy(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  uint8_t* out = alloc(bytes.size());
  std::memcpy(out, bytes.data(), bytes.size());
  return {out, bytes.size()};
}

String Arena::text(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Worst case every byte becomes the 3-byte replacement character.
  size_t valid = 0;
  bool clean = true;
  for (size_t i = 0; i < bytes.size();) {
    size_t n =
        static_cast<unsigned char>(bytes[i]) < 0x80 ? 1 : common::utf8_sequence_length(bytes.substr(i));
    if (n == 0) {
      clean = false;
      break;
    }
    i += n;
    // End of the longest valid prefix, from which the repair pass below resumes.
    valid = i;
  }
  if (clean) {
    uint8_t* out = alloc(bytes.size());
    std::memcpy(out, bytes.data(), bytes.size());
    return {reinterpret_cast<const char*>(out), bytes.size()};
  }
  // With 10 bytes of which the first 4 are valid, this is 4 + 6 * 3 = 22. Capacity that goes
  // unused stays in the arena.
  size_t cap = valid + (bytes.size() - valid) * 3;
  uint8_t* out = alloc(cap);
  std::memcpy(out, bytes.data(), valid);
  size_t o = valid;
  for (size_t i = valid; i < bytes.size();) {
    size_t n =
        static_cast<unsigned char>(bytes[i]) < 0x80 ? 1 : common::utf8_sequence_length(bytes.substr(i));
    if (n == 0) {
      // EF BF BD is U+FFFD in UTF-8. One input byte is skipped per replacement, so decoding can
      // pick up again at the very next byte.
      out[o++] = 0xEF;
      out[o++] = 0xBF;
      out[o++] = 0xBD;
      i += 1;
    } else {
      std::memcpy(out + o, bytes.data() + i, n);
      o += n;
      i += n;
    }
  }
  return {reinterpret_cast<const char*>(out), o};
}

Scene::Scene() : storage(std::make_unique<Storage>()) {}
Scene::~Scene() = default;
Scene::Scene(Scene&&) noexcept = default;
Scene& Scene::operator=(Scene&&) noexcept = default;

// Each level must be sorted by name for the binary search, which sort_props arranges. An object's
// own value hides one of the same name further down the defaults chain.
const Prop* find_prop(const Props& props, std::string_view name) {
  for (const Props* p = &props; p != nullptr; p = p->defaults) {
    size_t lo = 0, hi = p->props.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (p->props[mid].name < name) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo < p->props.size() && p->props[lo].name == name) return &p->props[lo];
  }
  return nullptr;
}

// Lower-bound search, so offset_vertices must ascend. For vertices {0, 2}, asking for 2 gives 1
// and asking for 1 gives kNone.
uint32_t get_blend_shape_offset_index(const BlendShape& shape, uint32_t vertex) {
  const auto& v = shape.offset_vertices;
  size_t lo = 0, hi = v.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (v[mid] < vertex) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < v.size() && v[lo] == vertex ? static_cast<uint32_t>(lo) : kNone;
}

// ---- record tree --------------------------------------------------------

static int64_t real_to_int(double d) {
  // Casting NaN or an out-of-range double to an integer is undefined, so NaN becomes 0 and large
  // values saturate slightly inside the int64 range.
  if (!(d == d)) return 0;
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

int64_t DValue::as_int() const {
  if (kind == VKind::integer) return i;
  if (kind != VKind::real) return 0;
  return real_to_int(d);
}

const DNode* Doc::child(const DNode& n, std::string_view name) const {
  for (uint32_t c = n.first_child; c != kNone; c = nodes[c].next_sibling) {
    if (nodes[c].name == name) return &nodes[c];
  }
  return nullptr;
}

namespace {
template <class T>
T load_le(const uint8_t* p) {
  T v;
  // Copied rather than dereferenced, since p need not be aligned for T.
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

uint64_t Doc::numeric_count(const DNode& n) const {
  auto vs = vals(n);
  // A lone array value states its own count, so nothing has to be decoded to learn the size.
  if (vs.size() == 1 && vs[0].kind == VKind::array) return vs[0].count;
  uint64_t c = 0;
  for (const DValue& v : vs) c += v.is_number() ? 1 : 0;
  return c;
}

template <class T, class Conv>
static void gather(const Doc& doc, const DNode& n, List<T>& out, Conv conv) {
  out.clear();
  out.reserve(doc.numeric_count(n));
  doc.each_number(n, [&](double d, int64_t i) { out.push_back(conv(d, i)); });
}

size_t array_elem_size(char type) {
  switch (type) {
    case 'i':
    case 'f':
      return 4;
    case 'l':
    case 'd':
      return 8;
    default:
      return 1;
  }
}

Buffer inflate_array(const DValue& a, size_t size) {
  Buffer out(size);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
  z.next_in = const_cast<uint8_t*>(a.bytes.data());
  z.avail_in = static_cast<uInt>(a.bytes.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(size);
  // Z_FINISH asks for the whole stream in one call, which works because the output buffer already
  // has its full size. An expected size of 0 skips inflate altogether.
  int rc = size == 0 ? Z_STREAM_END : inflate(&z, Z_FINISH);
  uint64_t produced = z.total_out;
  // Released before the check below, because fail throws and would leak the zlib state.
  inflateEnd(&z);
  // Data that is too long does not reach Z_STREAM_END, and data that is too short ends with
  // produced below size, so both are rejected.
  if (rc != Z_STREAM_END || produced != size) {
    fail(ErrorType::malformed, "binary FBX: compressed array does not inflate to its %zu bytes", size);
  }
  return out;
}

void Doc::reals(const DNode& n, List<double>& out) const {
  gather(*this, n, out, [](double d, int64_t) { return d; });
}
void Doc::ints(const DNode& n, List<int64_t>& out) const {
  gather(*this, n, out, [](double, int64_t i) { return i; });
}

}  // namespace rovuvirod::platform::fbx
