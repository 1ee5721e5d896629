// Accessors: typed, strided windows onto buffer views, with glTF's
// normalisation and sparse substitution, read into flat lists.
//
// The output is reserved once at its final size. Floats and 32-bit indices
// are built straight from their stored bytes; other layouts are converted
// into a zero-filled list.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

#include <fmt/format.h>

#include "gltf_in/internal.h"
#include "rovuvirod/scene/allocation.h"
#include "scene/scan.h"

namespace rovuvirod::scene::gltf_in {
namespace {

// The componentType codes as the document stores them. component_size refuses all other values,
// which is why the switches further down can use their default case for the one code that is left.
constexpr std::uint32_t kByte = 5120;
constexpr std::uint32_t kUnsignedByte = 5121;
constexpr std::uint32_t kShort = 5122;
constexpr std::uint32_t kUnsignedShort = 5123;
constexpr std::uint32_t kUnsignedInt = 5125;
constexpr std::uint32_t kFloat = 5126;
// Largest explicit byteStride that dense_elements takes. It bounds the document's value alone:
// packed elements get their stride from the element size.
constexpr std::uint64_t kMaxStride = 252;

// The members of an accessor its readers ask for, found in one walk over
// its members rather than a look-up each; an absent one is null.
struct AccessorFields {
  // The pointers start at kAbsent rather than nullptr, so readers dereference them without a check
  // and see a missing member as JSON null. They point into the parsed document and must not
  // outlive it.
  const Json* buffer_view = &kAbsent;
  const Json* byte_offset = &kAbsent;
  const Json* component_type = &kAbsent;
  const Json* count = &kAbsent;
  const Json* normalized = &kAbsent;
  const Json* sparse = &kAbsent;
  const Json* type = &kAbsent;
};

// Switching on the key's length first means that most foreign keys cost no string comparison. A
// new member has to go under the case for its exact length: "bufferView", "byteOffset" and
// "normalized" share 10, while "componentType" is 13.
AccessorFields accessor_fields(const Json& accessor) {
  AccessorFields f;
  for (const JsonMember& m : accessor.items()) {
    const std::string_view k = m.key();
    switch (k.size()) {
      case 4:
        if (k == "type") f.type = &m.value;
        break;
      case 5:
        if (k == "count") f.count = &m.value;
        break;
      case 6:
        if (k == "sparse") f.sparse = &m.value;
        break;
      case 10:
        if (k == "bufferView")
          f.buffer_view = &m.value;
        else if (k == "byteOffset")
          f.byte_offset = &m.value;
        else if (k == "normalized")
          f.normalized = &m.value;
        break;
      case 13:
        if (k == "componentType") f.component_type = &m.value;
        break;
      default:
        break;
    }
  }
  return f;
}

// Components per element, or none for a type the readers refuse. MAT2 and MAT3 are among those:
// glTF pads some of their columns, and the copy loops here take an element's components to be
// contiguous.
std::optional<std::uint32_t> type_width(const Json& type) {
  if (!type.is_string()) return std::nullopt;
  const std::string_view t = type.string();
  if (t == "SCALAR") return 1;
  if (t == "VEC2") return 2;
  if (t == "VEC3") return 3;
  if (t == "VEC4") return 4;
  if (t == "MAT4") return 16;
  return std::nullopt;
}

// Guards read_uint_elements, whose default case reads single bytes whatever the code is. Both the
// uint accessor and the sparse indices pass through this test first.
bool is_unsigned_code(std::uint64_t code) {
  return code == kUnsignedByte || code == kUnsignedShort || code == kUnsignedInt;
}

DecodeFailure past_view() {
  return corrupt("accessor reads past its bufferView");
}

// Whether `count` elements of `element` bytes, `stride` apart from `offset`,
// lie inside `size` bytes; all in unsigned 64 bits, overflow failing.
bool inside(std::uint64_t size, std::uint64_t offset, std::uint64_t stride, std::uint64_t count,
            std::uint64_t element) {
  // With no elements there is no last one to measure, and count - 1 would wrap, so only the offset
  // itself has to lie within the bytes.
  if (count == 0) return offset <= size;
  // Only the last element needs testing, as it reaches furthest. With size 100, offset 4, stride
  // 16 and element 12, six elements end at 4 + 80 + 12 = 96 and fit; a seventh would end at 112
  // and fails. Each product and sum is tested against UINT64_MAX before it is formed.
  const std::uint64_t n = count - 1;
  if (stride != 0 && n > UINT64_MAX / stride) return false;
  const std::uint64_t span = n * stride;
  if (offset > UINT64_MAX - span) return false;
  const std::uint64_t last = offset + span;
  if (last > UINT64_MAX - element) return false;
  return last + element <= size;
}

template <class V>
V load(const std::uint8_t* p) {
  // Copied through memcpy because p may have any alignment: accessor data can start at any byte
  // offset, and reading through a cast pointer would be undefined there.
  V v;
  std::memcpy(&v, p, sizeof v);  // little-endian hosts, like the format
  return v;
}

// Element i, component j at offset + i x stride + j x size, converted by `convert`.
template <class Out, class In, class Convert>
void copy_elements(const std::uint8_t* base, std::uint64_t stride, std::uint64_t count, std::uint32_t width,
                   Out* out, Convert convert) {
  // The output is packed whatever the input stride is. For width 3 and stride 16, component 2 of
  // element 1 is read at byte 16 + 2 x sizeof(In) and lands in out[5].
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* e = base + i * stride;
    for (std::uint32_t j = 0; j < width; ++j) out[i * width + j] = convert(load<In>(e + j * sizeof(In)));
  }
}

// Raw copies of elements whose bytes are the output's bytes.
template <class Out>
void copy_same(const std::uint8_t* base, std::uint64_t stride, std::uint64_t count, std::uint32_t width,
               Out* out) {
  const std::size_t element = std::size_t{width} * sizeof(Out);
  // One copy is possible only when no foreign bytes lie between the elements. Otherwise each
  // element is copied on its own, so that interleaved data of other attributes stays out of the
  // list.
  if (stride == element) {
    std::memcpy(out, base, count * element);
    return;
  }
  for (std::uint64_t i = 0; i < count; ++i) std::memcpy(out + i * width, base + i * stride, element);
}

// Converts stored components to float, dividing by the type's largest value when normalized. The
// code must already have passed component_size, since the default case takes whatever is left as
// unsigned short. The flag has no effect on float and unsigned int data.
void read_float_elements(const std::uint8_t* base, std::uint64_t stride, std::uint64_t count,
                         std::uint32_t width, std::uint32_t code, bool normalized, float* out) {
  switch (code) {
    case kFloat:
      copy_same(base, stride, count, width, out);
      return;
    case kUnsignedInt:
      // A float holds whole numbers exactly up to 2^24, so larger values are rounded: 16777217
      // becomes 16777216.
      copy_elements<float, std::uint32_t>(base, stride, count, width, out,
                                          [](std::uint32_t v) { return static_cast<float>(v); });
      return;
    case kByte:
      if (normalized)
        copy_elements<float, std::int8_t>(base, stride, count, width, out, [](std::int8_t v) {
          // The signed range has one more negative value than positive ones: -127 gives exactly
          // -1, but -128 / 127 is about -1.008, so the result is clamped to -1.
          return std::max(static_cast<float>(v) / 127.0f, -1.0f);
        });
      else
        copy_elements<float, std::int8_t>(base, stride, count, width, out,
                                          [](std::int8_t v) { return static_cast<float>(v); });
      return;
    case kUnsignedByte:
      if (normalized)
        copy_elements<float, std::uint8_t>(base, stride, count, width, out,
                                           [](std::uint8_t v) { return static_cast<float>(v) / 255.0f; });
      else
        copy_elements<float, std::uint8_t>(base, stride, count, width, out,
                                           [](std::uint8_t v) { return static_cast<float>(v); });
      return;
    case kShort:
      if (normalized)
        copy_elements<float, std::int16_t>(base, stride, count, width, out, [](std::int16_t v) {
          // The same clamp for 16 bits: -32767 gives -1 and -32768 would fall just below it.
          return std::max(static_cast<float>(v) / 32767.0f, -1.0f);
        });
      else
        copy_elements<float, std::int16_t>(base, stride, count, width, out,
                                           [](std::int16_t v) { return static_cast<float>(v); });
      return;
    default:  // kUnsignedShort
      if (normalized)
        copy_elements<float, std::uint16_t>(base, stride, count, width, out,
                                            [](std::uint16_t v) { return static_cast<float>(v) / 65535.0f; });
      else
        copy_elements<float, std::uint16_t>(base, stride, count, width, out,
                                            [](std::uint16_t v) { return static_cast<float>(v); });
      return;
  }
}

// Widens unsigned components to 32 bits without changing their value. There is no normalized
// parameter; read_uint_accessor refuses normalized data before it gets here.
void read_uint_elements(const std::uint8_t* base, std::uint64_t stride, std::uint64_t count,
                        std::uint32_t width, std::uint32_t code, std::uint32_t* out) {
  switch (code) {
    case kUnsignedInt:
      copy_same(base, stride, count, width, out);
      return;
    case kUnsignedShort:
      copy_elements<std::uint32_t, std::uint16_t>(base, stride, count, width, out,
                                                  [](std::uint16_t v) { return std::uint32_t{v}; });
      return;
    default:  // kUnsignedByte
      copy_elements<std::uint32_t, std::uint8_t>(base, stride, count, width, out,
                                                 [](std::uint8_t v) { return std::uint32_t{v}; });
      return;
  }
}

// Picks the reader from the output type at compile time, so fill_sparse, fill and read_list can be
// written once for both float and uint32 lists.
template <class T>
void read_elements(const std::uint8_t* base, std::uint64_t stride, std::uint64_t count,
                   const AccessorPlan& plan, T* out) {
  if constexpr (std::is_same_v<T, float>)
    read_float_elements(base, stride, count, plan.width, plan.code, plan.normalized, out);
  else
    read_uint_elements(base, stride, count, plan.width, plan.code, out);
}

// Where an accessor's dense elements lie: element i at start + i x stride.
struct DenseElements {
  // Holds the owner of the bytes that start points into. Whoever reads through start must keep
  // this struct, or a copy of the view, until the reading is done.
  SharedView bytes;
  const std::uint8_t* start = nullptr;
  std::uint64_t stride = 0;
};

// The accessor's bufferView checked against its elements; none when it has
// none (its elements are zero).
DecodeResult<std::optional<DenseElements>> dense_elements(GltfImport& import, const AccessorPlan& plan) {
  // Element size as stored, not as output: a VEC3 of shorts is 3 x 2 = 6 bytes here, though it
  // becomes 12 bytes of floats.
  const std::uint64_t element = std::uint64_t{plan.width} * plan.size;
  const auto view = ROVU_TRY(index_value(*plan.buffer_view, "bufferView"));
  if (!view) return std::nullopt;
  const Json* stride_value = nullptr;
  SharedView bytes = ROVU_TRY(view_bytes(import, *view, &stride_value));
  std::uint64_t stride = ROVU_TRY(uint_value(*stride_value, "byteStride"));
  // An explicit stride smaller than the element would make elements overlap, so it is refused, as
  // is one above the limit. Zero is let through and means packed; the next step replaces it by the
  // element size, so later code sees a real distance.
  if (stride != 0 && (stride < element || stride > kMaxStride))
    return std::unexpected(corrupt(fmt::format("bufferView {} byteStride {}", *view, stride)));
  if (stride == 0) stride = element;
  const std::uint64_t offset = ROVU_TRY(uint_value(*plan.byte_offset, "byteOffset"));
  // This test has to come before the pointer is formed. Once it holds, the copy loops run without
  // any bounds checks of their own.
  if (!inside(bytes.bytes.size(), offset, stride, plan.count, element)) return std::unexpected(past_view());
  const std::uint8_t* start = bytes.bytes.data() + offset;
  return DenseElements{std::move(bytes), start, stride};
}

// The sparse entries over the dense data.
template <class T>
DecodeStatus fill_sparse(GltfImport& import, const AccessorPlan& plan, T* out) {
  const std::uint64_t element = std::uint64_t{plan.width} * plan.size;
  const Json& sparse = *plan.sparse;
  // Absent or not an object: the accessor has no substitutions and the dense data stands as it is.
  if (!sparse.is_object()) return {};
  // The count is limited to 1 up to the accessor's own count. That also bounds the two temporary
  // lists below, since plan_header has already capped plan.count.
  const std::uint64_t sparse_count = ROVU_TRY(uint_field(sparse, "count"));
  if (sparse_count < 1 || sparse_count > plan.count)
    return std::unexpected(corrupt("sparse count out of range"));

  // The indices are read first, as packed scalars in their own unsigned type, which is separate
  // from the accessor's component type.
  const Json& indices = member(sparse, "indices");
  const auto index_view = ROVU_TRY(index_member(indices, "bufferView"));
  if (!index_view) return std::unexpected(corrupt("sparse indices have no bufferView"));
  const SharedView index_bytes = ROVU_TRY(view_bytes(import, *index_view));
  const std::uint64_t index_code = ROVU_TRY(uint_field(indices, "componentType"));
  if (!is_unsigned_code(index_code)) return std::unexpected(corrupt("sparse index componentType"));
  const std::uint32_t index_size = ROVU_TRY(component_size(index_code));
  auto list = ROVU_TRY(try_filled<std::uint32_t>(sparse_count, 0, "sparse indices"));
  const std::uint64_t index_offset = ROVU_TRY(uint_field(indices, "byteOffset"));
  // The index size serves as both stride and element, because sparse indices are packed; a
  // byteStride on their view is not consulted.
  if (!inside(index_bytes.bytes.size(), index_offset, index_size, sparse_count, index_size))
    return std::unexpected(past_view());
  read_uint_elements(index_bytes.bytes.data() + index_offset, index_size, sparse_count, 1,
                     static_cast<std::uint32_t>(index_code), list.data());

  // The replacement values have the accessor's own type, component type and normalisation, so they
  // go through the same read_elements as the dense data, packed at the element size.
  const Json& values = member(sparse, "values");
  const auto value_view = ROVU_TRY(index_member(values, "bufferView"));
  if (!value_view) return std::unexpected(corrupt("sparse values have no bufferView"));
  const SharedView value_bytes = ROVU_TRY(view_bytes(import, *value_view));
  // At most 2^31 x 16 entries: no overflow.
  auto substitutes = ROVU_TRY(try_filled<T>(sparse_count * plan.width, T{}, "sparse values"));
  const std::uint64_t value_offset = ROVU_TRY(uint_field(values, "byteOffset"));
  if (!inside(value_bytes.bytes.size(), value_offset, element, sparse_count, element))
    return std::unexpected(past_view());
  read_elements(value_bytes.bytes.data() + value_offset, element, sparse_count, plan, substitutes.data());

  // Writes each substitute over element d of the output. With width 3 and d = 5, components 15 to
  // 17 are replaced. If an index occurs twice the later value stands. An index out of range ends
  // the loop with a failure, and entries before it have by then been written to out.
  for (std::uint64_t k = 0; k < sparse_count; ++k) {
    const std::uint64_t d = list[k];
    if (d >= plan.count) return std::unexpected(corrupt("sparse index past the accessor count"));
    std::memcpy(out + d * plan.width, substitutes.data() + k * plan.width, plan.width * sizeof(T));
  }
  return {};
}

// Steps after the output exists: the dense data, then the sparse entries.
template <class T>
DecodeStatus fill(GltfImport& import, const AccessorPlan& plan, T* out) {
  // Without a bufferView nothing is written here, so out must already hold zeros for the elements
  // to be zero. The sparse entries have to come second, or the dense data would overwrite them.
  if (const auto dense = ROVU_TRY(dense_elements(import, plan)))
    read_elements(dense->start, dense->stride, plan.count, plan, out);
  return fill_sparse(import, plan, out);
}

// The components of a list of elements, in order.
template <class T, class E>
T* components(std::vector<E>& list) {
  // A list of arrays is seen as one flat run of components through its first element, so it must
  // not be empty. plan_header ensures that by refusing a count of 0.
  if constexpr (std::is_same_v<E, T>)
    return list.data();
  else
    return list.front().data();
}

// Elements whose bytes are the list's own, `stride` apart, as a range: the
// list is built from them directly instead of zero-filled and overwritten.
template <class E>
class StoredElements {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = E;
  using difference_type = std::ptrdiff_t;
  using pointer = const E*;
  using reference = E;

  // The position is kept as an index, and an address is computed only on dereference. The end of
  // the range is index n, and with interleaved data start + n x stride can lie beyond the buffer,
  // so no such pointer is ever formed.
  StoredElements(const std::uint8_t* start, std::uint64_t stride, std::uint64_t at)
      : start_(start), stride_(stride), at_(at) {}
  // Returns the element by value, as load copies it out of bytes that may be misaligned for E;
  // there is no object in the buffer to refer to.
  E operator*() const { return load<E>(start_ + at_ * stride_); }
  StoredElements& operator++() {
    ++at_;
    return *this;
  }
  StoredElements& operator--() {
    --at_;
    return *this;
  }
  // A negative n works through unsigned wrap-around: at 5, adding -2 gives 3.
  StoredElements& operator+=(difference_type n) {
    at_ += static_cast<std::uint64_t>(n);
    return *this;
  }
  // The subtraction wraps in the same way, and the cast turns the result back into a signed
  // distance.
  difference_type operator-(const StoredElements& other) const {
    return static_cast<difference_type>(at_ - other.at_);
  }
  bool operator==(const StoredElements& other) const { return at_ == other.at_; }

 private:
  const std::uint8_t* start_;
  std::uint64_t stride_;
  std::uint64_t at_;
};

// The whole accessor as `n` elements E of components T, or the memory-limit
// failure. Stored as T, the elements are copied straight into the list.
template <class E, class T>
DecodeResult<std::vector<E>> read_list(GltfImport& import, const AccessorPlan& plan, std::uint64_t n) {
  // E is either T itself, with n counting components, or an array of plan.width Ts, with n
  // counting elements. Either way n x sizeof(E) is the full output size.
  std::vector<E> out;
  import.list_steps.before(n * sizeof(E));
  // Room is made before the bufferView is looked at, so a list beyond the memory limit is reported
  // ahead of any fault in its data. The failure gives the size in components.
  if (!try_make_room(out, n))
    return std::unexpected(memory_limit_failure("accessor", plan.count * plan.width));
  const auto dense = ROVU_TRY(dense_elements(import, plan));
  constexpr std::uint32_t kStored = std::is_same_v<T, float> ? kFloat : kUnsignedInt;
  // The element size in output terms. It matches the stored size in the branch below, which is
  // taken only when the stored component type is T.
  const std::uint64_t element = std::uint64_t{plan.width} * sizeof(T);
  // E is either a whole element (any stride) or one component of packed ones.
  if (dense && plan.code == kStored && (sizeof(E) == element || dense->stride == element)) {
    // Whole elements can step by any stride. Single components can step only by their own size,
    // which is why the condition above demands packed elements for them. Interleaved VEC3 floats
    // of stride 16 therefore go directly into a list of arrays, but into a flat float list by way
    // of read_elements.
    const std::uint64_t step = sizeof(E) == element ? dense->stride : sizeof(E);
    // Reading through a cast pointer needs both the list's own spacing and an address aligned for
    // E. If either is missing, StoredElements copies the elements out one by one.
    if (step == sizeof(E) && reinterpret_cast<std::uintptr_t>(dense->start) % alignof(E) == 0) {
      // Packed as the list holds them: one copy of the bytes.
      const E* first = reinterpret_cast<const E*>(dense->start);
      out.assign(first, first + n);
    } else {
      out.assign(StoredElements<E>(dense->start, step, 0), StoredElements<E>(dense->start, step, n));
    }
  } else {
    // resize fills the list with zeros. These are the element values of an accessor with no
    // bufferView, and what its sparse entries are then laid over.
    out.resize(n);
    if (dense) read_elements(dense->start, dense->stride, plan.count, plan, components<T>(out));
  }
  // Runs last on each of the paths above, since it needs a list at full length whose dense values
  // are already in place.
  ROVU_TRY(fill_sparse(import, plan, components<T>(out)));
  return out;
}

// What both accessor readers check first (type, count, component type), for
// accessor `index`.
DecodeResult<AccessorPlan> plan_header(const AccessorFields& fields, std::uint64_t index) {
  // The checks run in the order type, count, component type, so with several faults the first of
  // these is the one reported. The bufferView and sparse members are only carried along; they are
  // examined when the data is read.
  AccessorPlan plan;
  plan.index = index;
  plan.buffer_view = fields.buffer_view;
  plan.byte_offset = fields.byte_offset;
  plan.sparse = fields.sparse;
  const Json& type = *fields.type;
  const auto width = type_width(type);
  if (!width)
    return std::unexpected(
        corrupt(fmt::format("accessor {} type {} is not read", index, fmt_optional_text(type))));
  plan.width = *width;
  plan.count = ROVU_TRY(uint_value(*fields.count, "count"));
  // The cap lets later code multiply the count by width and component size without overflow, and
  // refusing zero lets it use a list's first element.
  if (plan.count == 0 || plan.count > kCountLimit)
    return std::unexpected(corrupt(fmt::format("accessor {} count {}", index, plan.count)));
  const std::uint64_t code = ROVU_TRY(uint_value(*fields.component_type, "componentType"));
  const Json& normalized = *fields.normalized;
  // A value that is not a boolean counts as false rather than as a fault.
  plan.normalized = normalized.is_boolean() && normalized.get<bool>();
  plan.size = ROVU_TRY(component_size(code));
  // The narrowing loses nothing, because component_size has just refused all but the six known
  // codes.
  plan.code = static_cast<std::uint32_t>(code);
  return plan;
}

// The pointer leads into the parsed document, so it stays good only as long as that does.
DecodeResult<const Json*> accessor_object(GltfImport& import, std::uint64_t index) {
  const auto accessors = ROVU_TRY(accessor_list(import));
  if (index >= accessors.size()) return std::unexpected(out_of_range("accessor"));
  return &accessors[index];
}

}  // namespace

DecodeResult<std::uint32_t> component_size(std::uint64_t code) {
  switch (code) {
    case kByte:
    case kUnsignedByte:
      return 1;
    case kShort:
    case kUnsignedShort:
      return 2;
    case kUnsignedInt:
    case kFloat:
      return 4;
    default:
      return std::unexpected(corrupt(fmt::format("componentType {}", code)));
  }
}

// Sums what the accessors would take as lists, at 4 bytes a component whatever the stored type,
// since both float and uint32 outputs are that size. A VEC3 accessor of 100 elements adds 1200,
// even if stored as bytes. Types and counts that plan_header would refuse add nothing, and a sum
// that would overflow is returned as UINT64_MAX.
std::uint64_t accessor_list_bytes(const Json& root) {
  std::uint64_t bytes = 0;
  for (const Json& accessor : member(root, "accessors").elements()) {
    const AccessorFields fields = accessor_fields(accessor);
    const std::uint64_t count = fields.count->get<std::uint64_t>();
    const auto width = type_width(*fields.type);
    if (!width || count > kCountLimit) continue;
    const std::uint64_t list = count * *width * 4;
    if (bytes > UINT64_MAX - list) return UINT64_MAX;
    bytes += list;
  }
  return bytes;
}

// Converts one component by the same rules as a whole accessor. A stride of 0 does no harm with a
// single element. The code must be one that component_size accepts, and bytes must hold that many
// bytes.
float component_to_float(const std::uint8_t* bytes, std::uint32_t code, bool normalized) {
  float out = 0;
  read_float_elements(bytes, 0, 1, 1, code, normalized, &out);
  return out;
}

// Checks the accessor's header without reading its data, so a caller can size its output as count
// x width before calling fill_float_accessor. Any of the six component types is accepted, since
// all convert to float.
DecodeResult<AccessorPlan> plan_float_accessor(GltfImport& import, std::uint64_t index) {
  return plan_header(accessor_fields(*ROVU_TRY(accessor_object(import, index))), index);
}

DecodeStatus fill_float_accessor(GltfImport& import, const AccessorPlan& plan, std::span<float> out) {
  // A wrong size is a mistake of the caller rather than a fault in the document, so it is thrown
  // instead of returned. An accessor of 100 VEC3 elements needs exactly 300 floats. The span must
  // come zeroed, as fill leaves it untouched where there is no bufferView.
  if (out.size() != plan.count * plan.width) throw job::InternalFault("accessor output of the wrong size");
  return fill(import, plan, out.data());
}

DecodeResult<FloatAccessor> read_float_accessor(GltfImport& import, std::uint64_t index) {
  const AccessorPlan plan = ROVU_TRY(plan_float_accessor(import, index));
  FloatAccessor result;
  // The values come out flat: element i occupies width floats from i x width.
  result.values = ROVU_TRY((read_list<float, float>(import, plan, plan.count * plan.width)));
  result.width = plan.width;
  return result;
}

DecodeResult<UintAccessor> read_uint_accessor(GltfImport& import, std::uint64_t index,
                                              std::string_view label) {
  // The component type is tested before plan_header so that a wrong one is reported under the
  // caller's label, ahead of faults in type or count. Normalized data is refused too, since it
  // stands for fractions and not whole numbers.
  const AccessorFields fields = accessor_fields(*ROVU_TRY(accessor_object(import, index)));
  const std::uint64_t code = ROVU_TRY(uint_value(*fields.component_type, "componentType"));
  const Json& normalized = *fields.normalized;
  if (!is_unsigned_code(code) || (normalized.is_boolean() && normalized.get<bool>()))
    return std::unexpected(corrupt(fmt::format("{} accessor is not an unsigned integer", label)));
  const AccessorPlan plan = ROVU_TRY(plan_header(fields, index));
  UintAccessor result;
  result.values = ROVU_TRY((read_list<std::uint32_t, std::uint32_t>(import, plan, plan.count * plan.width)));
  result.width = plan.width;
  return result;
}

// Takes three components of each element as they are and a fourth as alpha, with alpha 1 where
// there is none. The accessor must be at least 3 wide. A width of 0 gives an empty list instead of
// a division by zero.
std::vector<Vec4f> colors_to_rgba(const FloatAccessor& accessor) {
  const std::size_t w = accessor.width;
  const std::size_t n = w == 0 ? 0 : accessor.values.size() / w;
  std::vector<Vec4f> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float* v = accessor.values.data() + i * w;
    out[i] = {v[0], v[1], v[2], w >= 4 ? v[3] : 1.0f};
  }
  return out;
}

template <std::size_t N>
DecodeResult<std::vector<std::array<float, N>>> read_vec_attribute(GltfImport& import, std::uint64_t index,
                                                                   std::string_view label) {
  // The list is filled and scanned as one flat run of floats, which holds only if the arrays have
  // no padding.
  static_assert(sizeof(std::array<float, N>) == N * sizeof(float));
  const AccessorPlan plan = ROVU_TRY(plan_float_accessor(import, index));
  std::vector<std::array<float, N>> out;
  if (plan.width == N) {
    out = ROVU_TRY((read_list<std::array<float, N>, float>(import, plan, plan.count)));
  } else {
    // The whole read first, so that its own faults come before the width.
    ROVU_TRY(read_float_accessor(import, index));
    return std::unexpected(
        corrupt(fmt::format("{} accessor has {} components, needs {}", label, plan.width, N)));
  }
  // Scans the list as a single span of size x N floats, after sparse substitution, so replaced
  // values are checked as well.
  if (!out.empty() && !all_finite({out.front().data(), out.size() * N}))
    return std::unexpected(corrupt(fmt::format("{} has a non-finite value", label)));
  return out;
}
// The template's body is in this source file, so other sources can link only against the sizes
// instantiated here. A new N needs its own line.
template DecodeResult<std::vector<Vec2f>> read_vec_attribute<2>(GltfImport&, std::uint64_t, std::string_view);
template DecodeResult<std::vector<Vec3f>> read_vec_attribute<3>(GltfImport&, std::uint64_t, std::string_view);
template DecodeResult<std::vector<Vec4f>> read_vec_attribute<4>(GltfImport&, std::uint64_t, std::string_view);

}  // namespace rovuvirod::scene::gltf_in
