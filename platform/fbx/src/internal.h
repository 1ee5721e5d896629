// Shared internals of the loader: the memory budget, failures thrown inside
// the library (caught at its entry points), the scene's storage and the
// record tree that both FBX syntaxes parse into.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <new>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "rovuvirod/platform/fbx/load.h"
#include "rovuvirod/platform/fbx/scene.h"

namespace rovuvirod::platform::fbx {

// Thrown inside the library only.
struct Failure {
  LoadError error;
};

[[noreturn]] void fail(ErrorType type, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The budget charged by List allocations on this thread while it is
// installed. Freed blocks give their bytes back.
class BudgetScope {
 public:
  explicit BudgetScope(uint64_t limit);
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;
  // Charges `bytes` that are not a List block (checks only).
  static void check(uint64_t bytes);

  uint64_t limit;
  uint64_t used = 0;
  BudgetScope* outer;
};

// Runs `body` and turns what it throws into a LoadError.
template <class F>
auto guarded(F&& body) -> decltype(body());

// ---- scene storage ------------------------------------------------------

// Bump storage for texts and blobs; blocks are never moved.
class Arena {
 public:
  Arena() = default;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  uint8_t* alloc(size_t size);
  std::span<const uint8_t> copy(std::span<const uint8_t> bytes);
  // Valid UTF-8: invalid and cut sequences become U+FFFD.
  String text(std::string_view bytes);

 private:
  struct Block {
    uint8_t* data;
    size_t size;
  };
  List<Block> blocks_;
  uint8_t* cur_ = nullptr;
  size_t left_ = 0;
};

struct Scene::Storage {
  Arena arena;
  List<Props> templates;  // reserved once; Props::defaults point here
  List<List<uint8_t>> blobs;
};

// ---- record tree --------------------------------------------------------

// A counted block without initialisation (inflated and parsed arrays are
// written over whole).
class Buffer {
 public:
  explicit Buffer(size_t size) : data_(static_cast<uint8_t*>(detail::allocate(size, 1))), size_(size) {}
  ~Buffer() { detail::deallocate(data_, size_); }
  Buffer(Buffer&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr, o.size_ = 0; }
  Buffer& operator=(Buffer&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    return *this;
  }
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_;
  size_t size_;
};

enum class VKind : uint8_t { integer, real, string, array };

// A property value of a record. Strings and arrays point into the source
// or into Doc::owned. Array element types: 'i' int32, 'l' int64, 'f' float,
// 'd' double, 'b' bool byte.
struct DValue {
  VKind kind = VKind::integer;
  char type = 0;  // binary type code, or the array element type
  int64_t i = 0;
  double d = 0;
  std::span<const uint8_t> bytes;
  uint64_t count = 0;  // array elements

  std::string_view str() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
  bool is_number() const { return kind == VKind::integer || kind == VKind::real; }
  double as_real() const { return kind == VKind::real ? d : static_cast<double>(i); }
  int64_t as_int() const;
};

struct DNode {
  std::string_view name;
  uint32_t parent = kNone;
  uint32_t first_child = kNone;
  uint32_t last_child = kNone;
  uint32_t next_sibling = kNone;
  uint32_t values_begin = 0;
  uint32_t num_values = 0;
};

struct Doc {
  List<DNode> nodes;  // nodes[0] is a nameless root over the top-level records
  List<DValue> values;
  List<Buffer> owned;
  bool ascii = false;
  uint32_t version = 0;

  std::span<const DValue> vals(const DNode& n) const {
    return {values.data() + n.values_begin, n.num_values};
  }
  const DNode* child(const DNode& n, std::string_view name) const;
  const DValue* value(const DNode& n, size_t index) const {
    return index < n.num_values ? &values[n.values_begin + index] : nullptr;
  }
  // Numeric contents of a record: its one array value, or its numeric
  // scalar values in order.
  void reals(const DNode& n, List<double>& out) const;
  void ints(const DNode& n, List<int64_t>& out) const;
  uint64_t numeric_count(const DNode& n) const;
  // Calls f(double, int64_t) for each numeric element, without a copy.
  template <class F>
  void each_number(const DNode& n, F&& f) const;
};

// The bytes of a zlib array (DValue::i == 1), inflated; throws malformed
// when they do not inflate to exactly `size` bytes.
Buffer inflate_array(const DValue& a, size_t size);
size_t array_elem_size(char type);

template <class F>
void Doc::each_number(const DNode& n, F&& f) const {
  auto vs = vals(n);
  if (vs.size() == 1 && vs[0].kind == VKind::array) {
    const DValue& a = vs[0];
    const uint8_t* p = a.bytes.data();
    Buffer inflated(0);
    if (a.i == 1) {
      inflated = inflate_array(a, a.count * array_elem_size(a.type));
      p = inflated.data();
    }
    auto each = [&](auto tag) {
      using E = decltype(tag);
      for (uint64_t k = 0; k < a.count; ++k) {
        E v;
        std::memcpy(&v, p + sizeof(E) * k, sizeof v);
        if constexpr (std::is_floating_point_v<E>) {
          double d = v;
          f(d, d == d && d < 9.2e18 && d > -9.2e18 ? static_cast<int64_t>(d) : int64_t{0});
        } else {
          f(static_cast<double>(v), static_cast<int64_t>(v));
        }
      }
    };
    switch (a.type) {
      case 'i':
        each(int32_t{});
        break;
      case 'l':
        each(int64_t{});
        break;
      case 'f':
        each(float{});
        break;
      case 'd':
        each(double{});
        break;
      default:
        each(uint8_t{});
        break;
    }
    return;
  }
  for (const DValue& v : vs) {
    if (v.is_number()) f(v.as_real(), v.as_int());
  }
}

template <class F>
void for_children(const Doc& doc, const DNode& n, F&& f) {
  for (uint32_t c = n.first_child; c != kNone; c = doc.nodes[c].next_sibling) f(doc.nodes[c]);
}

// Parsers: fill `doc`; throw Failure.
bool is_binary_fbx(std::span<const uint8_t> data);
void parse_binary(std::span<const uint8_t> data, uint32_t depth_limit, Doc& doc);
void parse_ascii(std::span<const uint8_t> data, uint32_t depth_limit, Doc& doc);

// Builders.
void build_fbx_scene(const Doc& doc, const LoadOptions& options, Scene& scene);
void build_obj_scene(std::span<const uint8_t> data, const LoadOptions& options, Scene& scene);
// Conversion, evaluation and mesh finishing shared by both formats.
void finish_scene(const LoadOptions& options, Scene& scene);

template <class F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const Failure& failure) {
    return std::unexpected(failure.error);
  } catch (const std::bad_alloc&) {
    Failure f{};
    f.error.type = ErrorType::out_of_memory;
    std::snprintf(f.error.description, sizeof f.error.description, "out of memory");
    return std::unexpected(f.error);
  } catch (const std::length_error&) {
    Failure f{};
    f.error.type = ErrorType::memory_limit;
    std::snprintf(f.error.description, sizeof f.error.description, "list too long");
    return std::unexpected(f.error);
  }
}

}  // namespace rovuvirod::platform::fbx
