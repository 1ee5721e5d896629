// Value: a tagged value over the 92 value types.
//
// Scalars, vectors and quaternions of up to three doubles, tokens and paths
// live inside the value without allocation. Texts, arrays, dictionaries,
// list operations, time samples, path expressions and the larger fixed-size
// payloads live in a heap payload shared copy-on-write: copying a value never copies its elements, and
// get_mut() unshares before the first change, so every copy is independent.
#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rovuvirod/usd/gf/math.h"
#include "rovuvirod/usd/path/path.h"
#include "rovuvirod/usd/tf/token.h"
#include "rovuvirod/usd/vt/value_type.h"

namespace rovuvirod::usd::sdf {
struct LayerOffset;
struct Reference;
struct Payload;
class PathExpression;
template <class T>
struct ListOp;
using Relocates = std::vector<std::pair<Path, Path>>;
}  // namespace rovuvirod::usd::sdf

namespace rovuvirod::usd::vt {

class Value;
class Dictionary;
struct TimeSample;

// The payload of the tag-only types (None, Opaque, ValueBlock, Value).
struct Empty {
  friend bool operator==(Empty, Empty) { return true; }
};

// A time in time codes.
struct TimeCode {
  double time = 0;
  friend bool operator==(TimeCode a, TimeCode b) { return a.time == b.time; }
};

enum class Specifier : uint32_t { Def = 0, Over = 1, Class = 2 };
enum class Permission : uint32_t { Public = 0, Private = 1 };
enum class Variability : uint32_t { Varying = 0, Uniform = 1 };

struct AssetPath {
  std::string authored_path;
  std::optional<std::string> evaluated_path;
  std::optional<std::string> resolved_path;

  static AssetPath from_authored(std::string_view text) { return AssetPath{std::string(text), {}, {}}; }
  // Equal when the authored paths are equal.
  friend bool operator==(const AssetPath& a, const AssetPath& b) {
    return a.authored_path == b.authored_path;
  }
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using VariantSelectionMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;
using TimeSamples = std::vector<TimeSample>;

// X(name, payload, boxed): every value type with its payload type and
// whether the payload lives on the heap.
#define ROVU_VT_VALUE_TYPES(X)                                                           \
  X(None, ::rovuvirod::usd::vt::Empty, 0)                                                \
  X(Bool, bool, 0)                                                                       \
  X(BoolVec, std::vector<bool>, 1)                                                       \
  X(Uchar, uint8_t, 0)                                                                   \
  X(UcharVec, std::vector<uint8_t>, 1)                                                   \
  X(Int, int32_t, 0)                                                                     \
  X(IntVec, std::vector<int32_t>, 1)                                                     \
  X(Uint, uint32_t, 0)                                                                   \
  X(UintVec, std::vector<uint32_t>, 1)                                                   \
  X(Int64, int64_t, 0)                                                                   \
  X(Int64Vec, std::vector<int64_t>, 1)                                                   \
  X(Uint64, uint64_t, 0)                                                                 \
  X(Uint64Vec, std::vector<uint64_t>, 1)                                                 \
  X(Half, ::rovuvirod::usd::gf::Half, 0)                                                 \
  X(HalfVec, std::vector<::rovuvirod::usd::gf::Half>, 1)                                 \
  X(Float, float, 0)                                                                     \
  X(FloatVec, std::vector<float>, 1)                                                     \
  X(Double, double, 0)                                                                   \
  X(DoubleVec, std::vector<double>, 1)                                                   \
  X(String, std::string, 1)                                                              \
  X(StringVec, std::vector<std::string>, 1)                                              \
  X(Token, ::rovuvirod::usd::tf::Token, 0)                                               \
  X(TokenVec, std::vector<::rovuvirod::usd::tf::Token>, 1)                               \
  X(AssetPath, ::rovuvirod::usd::vt::AssetPath, 1)                                       \
  X(AssetPathVec, std::vector<::rovuvirod::usd::vt::AssetPath>, 1)                       \
  X(Opaque, ::rovuvirod::usd::vt::Empty, 0)                                              \
  X(Quath, ::rovuvirod::usd::gf::Quath, 0)                                               \
  X(Quatf, ::rovuvirod::usd::gf::Quatf, 0)                                               \
  X(Quatd, ::rovuvirod::usd::gf::Quatd, 0)                                               \
  X(QuathVec, std::vector<::rovuvirod::usd::gf::Quath>, 1)                               \
  X(QuatfVec, std::vector<::rovuvirod::usd::gf::Quatf>, 1)                               \
  X(QuatdVec, std::vector<::rovuvirod::usd::gf::Quatd>, 1)                               \
  X(Vec2h, ::rovuvirod::usd::gf::Vec2h, 0)                                               \
  X(Vec2f, ::rovuvirod::usd::gf::Vec2f, 0)                                               \
  X(Vec2d, ::rovuvirod::usd::gf::Vec2d, 0)                                               \
  X(Vec2i, ::rovuvirod::usd::gf::Vec2i, 0)                                               \
  X(Vec2hVec, std::vector<::rovuvirod::usd::gf::Vec2h>, 1)                               \
  X(Vec2fVec, std::vector<::rovuvirod::usd::gf::Vec2f>, 1)                               \
  X(Vec2dVec, std::vector<::rovuvirod::usd::gf::Vec2d>, 1)                               \
  X(Vec2iVec, std::vector<::rovuvirod::usd::gf::Vec2i>, 1)                               \
  X(Vec3h, ::rovuvirod::usd::gf::Vec3h, 0)                                               \
  X(Vec3f, ::rovuvirod::usd::gf::Vec3f, 0)                                               \
  X(Vec3d, ::rovuvirod::usd::gf::Vec3d, 0)                                               \
  X(Vec3i, ::rovuvirod::usd::gf::Vec3i, 0)                                               \
  X(Vec3hVec, std::vector<::rovuvirod::usd::gf::Vec3h>, 1)                               \
  X(Vec3fVec, std::vector<::rovuvirod::usd::gf::Vec3f>, 1)                               \
  X(Vec3dVec, std::vector<::rovuvirod::usd::gf::Vec3d>, 1)                               \
  X(Vec3iVec, std::vector<::rovuvirod::usd::gf::Vec3i>, 1)                               \
  X(Vec4h, ::rovuvirod::usd::gf::Vec4h, 0)                                               \
  X(Vec4f, ::rovuvirod::usd::gf::Vec4f, 0)                                               \
  X(Vec4d, ::rovuvirod::usd::gf::Vec4d, 0)                                               \
  X(Vec4i, ::rovuvirod::usd::gf::Vec4i, 0)                                               \
  X(Vec4hVec, std::vector<::rovuvirod::usd::gf::Vec4h>, 1)                               \
  X(Vec4fVec, std::vector<::rovuvirod::usd::gf::Vec4f>, 1)                               \
  X(Vec4dVec, std::vector<::rovuvirod::usd::gf::Vec4d>, 1)                               \
  X(Vec4iVec, std::vector<::rovuvirod::usd::gf::Vec4i>, 1)                               \
  X(Matrix2d, ::rovuvirod::usd::gf::Matrix2d, 0)                                         \
  X(Matrix3d, ::rovuvirod::usd::gf::Matrix3d, 0)                                         \
  X(Matrix4d, ::rovuvirod::usd::gf::Matrix4d, 0)                                         \
  X(Matrix2dVec, std::vector<::rovuvirod::usd::gf::Matrix2d>, 1)                         \
  X(Matrix3dVec, std::vector<::rovuvirod::usd::gf::Matrix3d>, 1)                         \
  X(Matrix4dVec, std::vector<::rovuvirod::usd::gf::Matrix4d>, 1)                         \
  X(Specifier, ::rovuvirod::usd::vt::Specifier, 0)                                       \
  X(Permission, ::rovuvirod::usd::vt::Permission, 0)                                     \
  X(Variability, ::rovuvirod::usd::vt::Variability, 0)                                   \
  X(Dictionary, ::rovuvirod::usd::vt::Dictionary, 1)                                     \
  X(TokenListOp, ::rovuvirod::usd::sdf::ListOp<::rovuvirod::usd::tf::Token>, 1)          \
  X(StringListOp, ::rovuvirod::usd::sdf::ListOp<std::string>, 1)                         \
  X(PathListOp, ::rovuvirod::usd::sdf::ListOp<::rovuvirod::usd::sdf::Path>, 1)           \
  X(ReferenceListOp, ::rovuvirod::usd::sdf::ListOp<::rovuvirod::usd::sdf::Reference>, 1) \
  X(IntListOp, ::rovuvirod::usd::sdf::ListOp<int32_t>, 1)                                \
  X(Int64ListOp, ::rovuvirod::usd::sdf::ListOp<int64_t>, 1)                              \
  X(UIntListOp, ::rovuvirod::usd::sdf::ListOp<uint32_t>, 1)                              \
  X(UInt64ListOp, ::rovuvirod::usd::sdf::ListOp<uint64_t>, 1)                            \
  X(PayloadListOp, ::rovuvirod::usd::sdf::ListOp<::rovuvirod::usd::sdf::Payload>, 1)     \
  X(Payload, ::rovuvirod::usd::sdf::Payload, 1)                                          \
  X(Path, ::rovuvirod::usd::sdf::Path, 0)                                                \
  X(PathVec, std::vector<::rovuvirod::usd::sdf::Path>, 1)                                \
  X(Relocates, ::rovuvirod::usd::sdf::Relocates, 1)                                      \
  X(VariantSelectionMap, ::rovuvirod::usd::vt::VariantSelectionMap, 1)                   \
  X(TimeSamples, ::rovuvirod::usd::vt::TimeSamples, 1)                                   \
  X(LayerOffsetVec, std::vector<::rovuvirod::usd::sdf::LayerOffset>, 1)                  \
  X(ValueBlock, ::rovuvirod::usd::vt::Empty, 0)                                          \
  X(Value, ::rovuvirod::usd::vt::Empty, 0)                                               \
  X(ValueVec, std::vector<::rovuvirod::usd::vt::Value>, 1)                               \
  X(UnregisteredValue, std::string, 1)                                                   \
  X(UnregisteredValueListOp, ::rovuvirod::usd::sdf::ListOp<std::string>, 1)              \
  X(UnregisteredDictionary, ::rovuvirod::usd::vt::Dictionary, 1)                         \
  X(TimeCode, ::rovuvirod::usd::vt::TimeCode, 0)                                         \
  X(TimeCodeVec, std::vector<::rovuvirod::usd::vt::TimeCode>, 1)                         \
  X(PathExpression, ::rovuvirod::usd::sdf::PathExpression, 1)                            \
  X(PathExpressionVec, std::vector<::rovuvirod::usd::sdf::PathExpression>, 1)

// The bytes a payload may take inside a value; a larger one (a 4-vector or
// quaternion of doubles, a matrix) lives on the heap like the boxed types,
// so that a value stays four words: layers hold millions of them.
inline constexpr size_t kInlinePayloadBytes = 24;

// Boxed types may be incomplete here: only the others are measured.
template <bool Boxed, class P>
inline constexpr bool kOnHeap = true;
template <class P>
inline constexpr bool kOnHeap<false, P> = (sizeof(P) > kInlinePayloadBytes);

template <ValueType K>
struct TypeInfo;
#define ROVU_VT_INFO(name, payload, boxed)                         \
  template <>                                                      \
  struct TypeInfo<ValueType::name> {                               \
    using Payload = payload;                                       \
    static constexpr bool kBoxed = kOnHeap<(boxed) != 0, payload>; \
  };
ROVU_VT_VALUE_TYPES(ROVU_VT_INFO)
#undef ROVU_VT_INFO

template <ValueType K>
using PayloadOf = typename TypeInfo<K>::Payload;

// Whether the type's payload lives inside the value as plain bytes: such a
// value is copied, moved and destroyed without a call (numbers, vectors).
template <bool Boxed, class P>
inline constexpr bool kPlainBytes = false;
template <class P>
inline constexpr bool kPlainBytes<false, P> =
    !kOnHeap<false, P> && std::is_trivially_copyable_v<P> && std::is_trivially_destructible_v<P>;
inline constexpr bool kPlainPayload[] = {
#define ROVU_VT_PLAIN(name, payload, boxed) kPlainBytes<(boxed) != 0, payload>,
    ROVU_VT_VALUE_TYPES(ROVU_VT_PLAIN)
#undef ROVU_VT_PLAIN
};
static_assert(std::size(kPlainPayload) == kValueTypeCount);

class Value {
 public:
  Value() noexcept : type_(ValueType::None) {}
  Value(const Value& other) : type_(ValueType::None) {
    if (plain(other.type_))
      take_bytes(other);
    else
      copy_from(other);
  }
  // The moved-from value is left None.
  Value(Value&& other) noexcept : type_(ValueType::None) {
    if (plain(other.type_)) {
      take_bytes(other);
      other.type_ = ValueType::None;
    } else {
      move_from(std::move(other));
    }
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (!plain(type_)) destroy();
  }

  // A value of type K whose payload is built from the arguments.
  template <ValueType K, class... Args>
  static Value make(Args&&... args) {
    Value v;
    if constexpr (TypeInfo<K>::kBoxed) {
      using P = PayloadOf<K>;
      new (v.storage_) std::shared_ptr<P>(std::make_shared<P>(std::forward<Args>(args)...));
    } else {
      new (v.storage_) PayloadOf<K>(std::forward<Args>(args)...);
    }
    // Typed only once built: a payload whose construction throws leaves
    // nothing for the destructor to destroy.
    v.type_ = K;
    return v;
  }

  ValueType type() const noexcept { return type_; }
  std::string_view type_name() const noexcept { return name(type_); }
  template <ValueType K>
  bool is() const noexcept {
    return type_ == K;
  }

  // The payload when the value has type K, else null.
  template <ValueType K>
  const PayloadOf<K>* get() const noexcept {
    if (type_ != K) return nullptr;
    if constexpr (TypeInfo<K>::kBoxed) {
      return slot<std::shared_ptr<PayloadOf<K>>>().get();
    } else {
      return &slot<PayloadOf<K>>();
    }
  }
  // Mutable access; a shared heap payload is copied first.
  template <ValueType K>
  PayloadOf<K>* get_mut() {
    if (type_ != K) return nullptr;
    if constexpr (TypeInfo<K>::kBoxed) {
      auto& p = slot<std::shared_ptr<PayloadOf<K>>>();
      if (p.use_count() > 1) p = std::make_shared<PayloadOf<K>>(*p);
      return p.get();
    } else {
      return &slot<PayloadOf<K>>();
    }
  }
  // Moves the payload out (copying it when shared); the value must have type K.
  template <ValueType K>
  PayloadOf<K> take() && {
    PayloadOf<K>* p = get_mut<K>();
    check_type(p != nullptr);
    return std::move(*p);
  }

  // Equality by the rules of every type (floats by IEEE equality).
  bool eq(const Value& other) const;
  friend bool operator==(const Value& a, const Value& b) { return a.eq(b); }

  // Whether a heap payload is shared with another value (tests, diagnostics).
  bool shares_payload_with(const Value& other) const noexcept;

  // Two bytes beside the type that a holder may use for a key of its own (a
  // spec's field keeps its name's number there), so that the pair costs no
  // more than the value. A new value has 0; the value's copies, moves and
  // assignments leave them as they are.
  uint16_t spare() const noexcept { return spare_; }
  void set_spare(uint16_t spare) noexcept { spare_ = spare; }

 private:
  template <class T>
  T& slot() noexcept {
    return *std::launder(reinterpret_cast<T*>(storage_));
  }
  template <class T>
  const T& slot() const noexcept {
    return *std::launder(reinterpret_cast<const T*>(storage_));
  }
  static bool plain(ValueType t) noexcept { return kPlainPayload[static_cast<uint8_t>(t)]; }
  void take_bytes(const Value& other) noexcept {
    std::memcpy(storage_, other.storage_, sizeof storage_);
    type_ = other.type_;
  }
  static void check_type(bool ok);
  void destroy() noexcept;
  void copy_from(const Value& other);
  void move_from(Value&& other) noexcept;

  alignas(8) unsigned char storage_[kInlinePayloadBytes];
  ValueType type_;
  uint16_t spare_ = 0;
};
static_assert(sizeof(std::shared_ptr<int>) <= kInlinePayloadBytes);
static_assert(sizeof(Value) == 32);

// A map from text keys to values. Entry order is not meaningful.
class Dictionary {
 public:
  using Map = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

  // Stores the value under the key; returns the value stored there before.
  std::optional<Value> insert(std::string key, Value value);
  const Value* find(std::string_view key) const;
  Value* find_mut(std::string_view key);
  bool erase(std::string_view key);
  size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  Map::const_iterator begin() const noexcept { return map_.begin(); }
  Map::const_iterator end() const noexcept { return map_.end(); }

  // Same entry count and every key of one found in the other with an equal value.
  friend bool operator==(const Dictionary& a, const Dictionary& b);

 private:
  Map map_;
};

struct TimeSample {
  double time = 0;
  Value value;
  // Times by IEEE equality, values by Value equality.
  friend bool operator==(const TimeSample& a, const TimeSample& b);
};

// The time order of samples: IEEE totalOrder with -0 and +0 equal.
int64_t time_key(double t) noexcept;

}  // namespace rovuvirod::usd::vt
