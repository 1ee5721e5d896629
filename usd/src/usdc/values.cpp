// Unpacking stored words into values: scalars, number arrays (raw and
// compressed), texts, math types and the compound values that nest.
#include "values.h"

#include <algorithm>

#include "large_arrays.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/gf/half.h"
#include "rovuvirod/usd/path/path_expression.h"
#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/vt/convert.h"
#include "rovuvirod/usd/vt/reference.h"

namespace rovuvirod::usd::usdc {
namespace {

using VT = vt::ValueType;
namespace ct = crate_type;

constexpr std::string_view kTypeNames[ct::kCount] = {"Invalid",
                                                     "Bool",
                                                     "Uchar",
                                                     "Int",
                                                     "Uint",
                                                     "Int64",
                                                     "Uint64",
                                                     "Half",
                                                     "Float",
                                                     "Double",
                                                     "String",
                                                     "Token",
                                                     "AssetPath",
                                                     "Matrix2d",
                                                     "Matrix3d",
                                                     "Matrix4d",
                                                     "Quatd",
                                                     "Quatf",
                                                     "Quath",
                                                     "Vec2d",
                                                     "Vec2f",
                                                     "Vec2h",
                                                     "Vec2i",
                                                     "Vec3d",
                                                     "Vec3f",
                                                     "Vec3h",
                                                     "Vec3i",
                                                     "Vec4d",
                                                     "Vec4f",
                                                     "Vec4h",
                                                     "Vec4i",
                                                     "Dictionary",
                                                     "TokenListOp",
                                                     "StringListOp",
                                                     "PathListOp",
                                                     "ReferenceListOp",
                                                     "IntListOp",
                                                     "Int64ListOp",
                                                     "UIntListOp",
                                                     "UInt64ListOp",
                                                     "PathVector",
                                                     "TokenVector",
                                                     "Specifier",
                                                     "Permission",
                                                     "Variability",
                                                     "VariantSelectionMap",
                                                     "TimeSamples",
                                                     "Payload",
                                                     "DoubleVector",
                                                     "LayerOffsetVector",
                                                     "StringVector",
                                                     "ValueBlock",
                                                     "Value",
                                                     "UnregisteredValue",
                                                     "UnregisteredValueListOp",
                                                     "PayloadListOp",
                                                     "TimeCode",
                                                     "PathExpression",
                                                     "Relocates"};

// The scalar value type of each crate type (None for 0 and 53, answered by unpacking).
constexpr VT kValueTypes[ct::kCount] = {VT::None,
                                        VT::Bool,
                                        VT::Uchar,
                                        VT::Int,
                                        VT::Uint,
                                        VT::Int64,
                                        VT::Uint64,
                                        VT::Half,
                                        VT::Float,
                                        VT::Double,
                                        VT::String,
                                        VT::Token,
                                        VT::AssetPath,
                                        VT::Matrix2d,
                                        VT::Matrix3d,
                                        VT::Matrix4d,
                                        VT::Quatd,
                                        VT::Quatf,
                                        VT::Quath,
                                        VT::Vec2d,
                                        VT::Vec2f,
                                        VT::Vec2h,
                                        VT::Vec2i,
                                        VT::Vec3d,
                                        VT::Vec3f,
                                        VT::Vec3h,
                                        VT::Vec3i,
                                        VT::Vec4d,
                                        VT::Vec4f,
                                        VT::Vec4h,
                                        VT::Vec4i,
                                        VT::Dictionary,
                                        VT::TokenListOp,
                                        VT::StringListOp,
                                        VT::PathListOp,
                                        VT::ReferenceListOp,
                                        VT::IntListOp,
                                        VT::Int64ListOp,
                                        VT::UIntListOp,
                                        VT::UInt64ListOp,
                                        VT::PathVec,
                                        VT::TokenVec,
                                        VT::Specifier,
                                        VT::Permission,
                                        VT::Variability,
                                        VT::VariantSelectionMap,
                                        VT::TimeSamples,
                                        VT::Payload,
                                        VT::DoubleVec,
                                        VT::LayerOffsetVec,
                                        VT::StringVec,
                                        VT::ValueBlock,
                                        VT::Value,
                                        VT::None,
                                        VT::UnregisteredValueListOp,
                                        VT::PayloadListOp,
                                        VT::TimeCode,
                                        VT::PathExpression,
                                        VT::Relocates};

// Nested values and text copies may expand a file by at most this much
// (bytes per file byte, plus a floor), so shared data cannot multiply.
constexpr uint64_t kBudgetPerByte = 64;
constexpr uint64_t kBudgetFloor = uint64_t{4} << 20;
constexpr size_t kMaxReserve = 1024;

template <class T>
std::unexpected<CrateError> pass(common::Expected<T, CrateError>& r) {
  return std::unexpected(std::move(r.error()));
}
#define ROVU_CRATE_TRY(var, expr) \
  auto var = (expr);              \
  if (!var) [[unlikely]]          \
  return std::unexpected(std::move(var.error()))

enum class Kind { Integral, Floating, Other };

template <class T>
constexpr bool kIsQuat = false;
template <class T>
constexpr bool kIsQuat<gf::Quat<T>> = true;

// The element-reader names of math types in "pod" contexts.
template <class T>
constexpr std::string_view pod_name() {
  if constexpr (std::is_same_v<T, gf::Vec2d>) return "lattis::gf::vec::Vec2d";
  if constexpr (std::is_same_v<T, gf::Vec2f>) return "lattis::gf::vec::Vec2f";
  if constexpr (std::is_same_v<T, gf::Vec2h>) return "lattis::gf::vec::Vec2h";
  if constexpr (std::is_same_v<T, gf::Vec2i>) return "lattis::gf::vec::Vec2i";
  if constexpr (std::is_same_v<T, gf::Vec3d>) return "lattis::gf::vec::Vec3d";
  if constexpr (std::is_same_v<T, gf::Vec3f>) return "lattis::gf::vec::Vec3f";
  if constexpr (std::is_same_v<T, gf::Vec3h>) return "lattis::gf::vec::Vec3h";
  if constexpr (std::is_same_v<T, gf::Vec3i>) return "lattis::gf::vec::Vec3i";
  if constexpr (std::is_same_v<T, gf::Vec4d>) return "lattis::gf::vec::Vec4d";
  if constexpr (std::is_same_v<T, gf::Vec4f>) return "lattis::gf::vec::Vec4f";
  if constexpr (std::is_same_v<T, gf::Vec4h>) return "lattis::gf::vec::Vec4h";
  if constexpr (std::is_same_v<T, gf::Vec4i>) return "lattis::gf::vec::Vec4i";
  if constexpr (std::is_same_v<T, gf::Quatd> || std::is_same_v<T, gf::Matrix2d>) return "double[4]";
  if constexpr (std::is_same_v<T, gf::Quatf>) return "float[4]";
  if constexpr (std::is_same_v<T, gf::Quath>) return "half[4]";
  if constexpr (std::is_same_v<T, gf::Matrix3d>) return "double[9]";
  if constexpr (std::is_same_v<T, gf::Matrix4d>) return "double[16]";
  return "";
}

// Stored (i, j, k, real) to held (real, i, j, k).
template <class Q>
Q quat_from_stored(Q q) {
  return Q{{q.c[3], q.c[0], q.c[1], q.c[2]}};
}

template <class T>
T component_from_byte(int8_t b) {
  if constexpr (std::is_same_v<T, gf::Half>) {
    return gf::float_to_half(static_cast<float>(b));
  } else {
    return static_cast<T>(b);
  }
}

}  // namespace

std::string_view crate_type_name(uint8_t type) {
  return type < ct::kCount ? kTypeNames[type] : "Invalid";
}

std::string rep_text(uint64_t rep) {
  return fmt::format("ValueRep {} (ty={}, inlined={}, array={}, compressed={})", payload_of(rep),
                     crate_type_name(type_of(rep)), is_inlined(rep), is_array(rep), is_compressed(rep));
}

std::optional<vt::ValueType> value_type_of_rep(uint64_t rep) {
  uint8_t t = type_of(rep);
  if (t >= ct::kCount || t == ct::Invalid || t == ct::UnregisteredValue) return std::nullopt;
  VT v = kValueTypes[t];
  if (is_array(rep))
    if (auto a = vt::array_type_of(v)) return *a;
  return v;
}

ValueReader::ValueReader(const CrateTables& tables, std::span<const uint8_t> bytes)
    : t_(tables),
      cursor_(bytes),
      budget_(kBudgetFloor + std::min<uint64_t>(bytes.size(), UINT64_MAX / 128) * kBudgetPerByte) {}

struct Unpacker {
  ValueReader& r;
  ByteCursor& c;
  const CrateTables& t;
  Version version;

  explicit Unpacker(ValueReader& reader)
      : r(reader), c(reader.cursor_), t(reader.t_), version(reader.t_.version) {}

  // ---- budget, lookups, jumps and nesting ------------------------------------------

  CrateResult<void> charge(uint64_t bytes) {
    if (bytes > r.budget_)
      return corrupt("nested values and texts expand past the budget of a {}-byte file", c.size());
    r.budget_ -= bytes;
    return {};
  }
  // Arrays of the field's own value cost nothing: only what nesting repeats counts.
  CrateResult<void> charge_nested(uint64_t bytes) {
    if (r.nesting_.empty()) return {};
    return charge(bytes);
  }

  CrateResult<tf::Token> token_at(uint64_t i) {
    if (i >= t.tokens.size())
      return corrupt("{} index {} out of range ({} entries)", "token", i, t.tokens.size());
    ROVU_CRATE_TRY(ok, charge(t.tokens[i].size() + 16));
    return tf::Token::from_str(t.tokens[i]);
  }
  CrateResult<std::string> string_at(uint64_t i) {
    if (i >= t.strings.size())
      return corrupt("{} index {} out of range ({} entries)", "string", i, t.strings.size());
    uint64_t tok = t.strings[i];
    if (tok >= t.tokens.size())
      return corrupt("{} index {} out of range ({} entries)", "token", tok, t.tokens.size());
    ROVU_CRATE_TRY(ok, charge(t.tokens[tok].size() + 16));
    return t.tokens[tok];
  }
  CrateResult<sdf::Path> path_at(uint64_t i) {
    if (i >= t.paths.size())
      return corrupt("{} index {} out of range ({} entries)", "path", i, t.paths.size());
    ROVU_CRATE_TRY(ok, charge(8));
    return t.paths[i];
  }
  CrateResult<std::string> read_string() {
    ROVU_CRATE_TRY(i, c.u32());
    return string_at(*i);
  }
  CrateResult<void> seek_payload(uint64_t rep) { return c.seek(payload_of(rep)); }

  CrateResult<void> follow_jump() {
    uint64_t s = c.pos();
    ROVU_CRATE_TRY(j, c.i64());
    if (*j < INT64_MIN + 8) return corrupt("recursive offset {} overflows", *j);
    int64_t d = *j - 8;
    uint64_t from = s + 8;
    bool bad =
        d < 0 ? from < static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d) > c.size() - from;
    if (bad) return corrupt("a jump of {} bytes from offset {} leaves the {}-byte stream", d, from, c.size());
    c.set_pos(from + static_cast<uint64_t>(d));
    return {};
  }

  CrateResult<vt::Value> read_guarded(uint64_t rep) {
    if (std::find(r.nesting_.begin(), r.nesting_.end(), rep) != r.nesting_.end())
      return corrupt("A nested value recursively contains itself");
    if (r.nesting_.size() >= 32) return corrupt("Values nested more than {} deep", 32);
    ROVU_CRATE_TRY(ok, charge(sizeof(vt::Value)));
    r.nesting_.push_back(rep);
    auto v = unpack(rep);
    r.nesting_.pop_back();
    return v;
  }

  CrateResult<vt::Value> read_nested_value() {
    ROVU_CRATE_TRY(j, follow_jump());
    ROVU_CRATE_TRY(rep, c.read<uint64_t>("lattis::usdc::layout::ValueRep"));
    uint8_t type = type_of(*rep);
    if (type >= ct::kCount) return corrupt("Unable to parse type enum {}", type);
    if (type == ct::Invalid) return corrupt("Can't parse nested value type");
    uint64_t p = c.pos();
    auto v = read_guarded(*rep);
    if (v) c.set_pos(p);
    return v;
  }

  // ---- scalars ----------------------------------------------------------------

  template <class T>
  CrateResult<T> scalar(uint64_t rep, std::string_view name) {
    if (is_inlined(rep)) {
      uint64_t p = payload_of(rep);
      T v;
      if constexpr (sizeof(T) <= 4) {
        std::memcpy(&v, &p, sizeof(T));
      } else {
        uint64_t low = p & 0xFFFFFFFF;
        std::memcpy(&v, &low, sizeof(T));
      }
      return v;
    }
    ROVU_CRATE_TRY(at, seek_payload(rep));
    return c.read<T>(name);
  }
  CrateResult<uint32_t> u32_scalar_checked(uint64_t rep) {
    if (is_array(rep)) return corrupt("Can't unpack array {} as inline value", rep_text(rep));
    return scalar<uint32_t>(rep, "u32");
  }

  // ---- arrays -----------------------------------------------------------------

  struct ArrayHeader {
    uint64_t count = 0;
    bool compressed = false;
  };
  CrateResult<ArrayHeader> array_header(uint64_t rep, Kind kind) {
    if (is_inlined(rep)) return corrupt("!value.is_inlined()");
    if (payload_of(rep) == 0) return ArrayHeader{};
    ROVU_CRATE_TRY(at, seek_payload(rep));
    if (!version.at_least(0, 5)) {
      ROVU_CRATE_TRY(skip, c.u32());
    }
    ArrayHeader h;
    if (version.at_least(0, 7)) {
      ROVU_CRATE_TRY(n, c.u64());
      h.count = *n;
    } else {
      ROVU_CRATE_TRY(n, c.u32());
      h.count = *n;
    }
    bool gate =
        kind == Kind::Integral ? version.at_least(0, 5) : kind == Kind::Floating && version.at_least(0, 6);
    h.compressed = is_compressed(rep) && gate && h.count >= 16;
    return h;
  }

  template <class T>
  CrateResult<std::vector<T>> raw_elements(uint64_t n) {
    ROVU_CRATE_TRY(raw, c.take(n, sizeof(T)));
    ROVU_CRATE_TRY(ok, charge_nested(raw->size()));
    return array_from_bytes<T>(*raw);
  }

  // Elements of fixed size, never compressed.
  template <class T>
  CrateResult<std::vector<T>> pod_array(uint64_t rep) {
    ROVU_CRATE_TRY(h, array_header(rep, Kind::Other));
    if (h->count == 0) return std::vector<T>();
    ROVU_CRATE_TRY(v, raw_elements<T>(h->count));
    if constexpr (kIsQuat<T>) {
      for (auto& q : *v) q = quat_from_stored(q);
    }
    return std::move(*v);
  }

  CrateResult<std::vector<uint8_t>> byte_array(uint64_t rep) {
    ROVU_CRATE_TRY(h, array_header(rep, Kind::Other));
    return raw_elements<uint8_t>(h->count);
  }

  template <class T>
  CrateResult<std::vector<T>> int32_array(uint64_t rep) {
    ROVU_CRATE_TRY(h, array_header(rep, Kind::Integral));
    if (!h->compressed) return raw_elements<T>(h->count);
    CrateResult<std::vector<T>> v;
    if constexpr (std::is_same_v<T, int32_t>) {
      v = read_compressed_i32s(c, h->count);
    } else {
      v = read_compressed_u32s(c, h->count);
    }
    if (!v) return v;
    ROVU_CRATE_TRY(ok, charge_nested(v->size() * 4));
    return v;
  }

  template <class T>
  CrateResult<std::vector<T>> int64_array(uint64_t rep) {
    ROVU_CRATE_TRY(h, array_header(rep, Kind::Integral));
    if (!h->compressed) return raw_elements<T>(h->count);
    if (h->count >= (uint64_t{1} << 63)) return corrupt("vector of {} elements overflows", h->count);
    ROVU_CRATE_TRY(coded, read_compressed_bytes(c, working_space64(h->count)));
    CrateResult<std::vector<T>> v;
    if constexpr (std::is_same_v<T, int64_t>) {
      v = decode_i64s(coded->bytes(), h->count);
    } else {
      v = decode_ints64(coded->bytes(), h->count);
    }
    if (!v) return v;
    ROVU_CRATE_TRY(ok, charge_nested(v->size() * 8));
    return v;
  }

  template <class T>
  static T from_int(int32_t i) {
    if constexpr (std::is_same_v<T, gf::Half>) {
      return gf::float_to_half(static_cast<float>(i));
    } else {
      return static_cast<T>(i);
    }
  }

  template <class T>
  CrateResult<std::vector<T>> float_array(uint64_t rep) {
    ROVU_CRATE_TRY(h, array_header(rep, Kind::Floating));
    if (!h->compressed) return raw_elements<T>(h->count);
    ROVU_CRATE_TRY(code, c.read<uint8_t>("u8"));
    if (*code == 'i') {
      ROVU_CRATE_TRY(ints, read_compressed_i32s(c, h->count));
      ROVU_CRATE_TRY(ok, charge_nested(ints->size() * sizeof(T)));
      const int32_t* in = ints->data();
      return made_array<T>(ints->size(), [in](size_t i) { return from_int<T>(in[i]); });
    }
    if (*code == 't') {
      ROVU_CRATE_TRY(k, c.u32());
      ROVU_CRATE_TRY(table, raw_elements<T>(*k));
      ROVU_CRATE_TRY(indexes, read_compressed_u32s(c, h->count));
      if (indexes->size() != h->count)
        return corrupt("Read invalid number of indexes to decompress doubles array");
      ROVU_CRATE_TRY(ok, charge_nested(indexes->size() * sizeof(T)));
      for (uint32_t idx : *indexes)
        if (idx >= table->size())
          return corrupt("lookup index {} is outside a {}-entry table", idx, table->size());
      const uint32_t* in = indexes->data();
      const T* entries = table->data();
      return made_array<T>(indexes->size(), [in, entries](size_t i) { return entries[in[i]]; });
    }
    return corrupt("Invalid compressed double array code: {}", *code);
  }

  // u32 indexes after an array header, resolved one by one.
  template <class T, class F>
  CrateResult<std::vector<T>> index_array(uint64_t count, F&& resolve) {
    ROVU_CRATE_TRY(idx, c.take(count, 4));
    std::vector<T> out;
    out.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t v;
      std::memcpy(&v, idx->data() + 4 * i, 4);
      ROVU_CRATE_TRY(item, resolve(v));
      out.push_back(std::move(*item));
    }
    return out;
  }

  // ---- math types ---------------------------------------------------------------

  template <VT K, VT KArray, class T>
  CrateResult<vt::Value> math(uint64_t rep) {
    if (is_array(rep)) {
      ROVU_CRATE_TRY(v, pod_array<T>(rep));
      return vt::Value::make<KArray>(std::move(*v));
    }
    if (is_inlined(rep)) {
      if constexpr (kIsQuat<T>) {
        return corrupt("Can't unpack {} from an inline payload", pod_name<T>());
      } else {
        uint64_t p = payload_of(rep);
        T out{};
        if constexpr (requires { out.m; }) {
          for (size_t i = 0; i < T::rows(); ++i) out.at(i, i) = static_cast<int8_t>(p >> (8 * i));
        } else {
          using C = std::decay_t<decltype(out.c[0])>;
          for (size_t i = 0; i < T::size(); ++i)
            out.c[i] = component_from_byte<C>(static_cast<int8_t>(p >> (8 * i)));
        }
        return vt::Value::make<K>(out);
      }
    }
    if (payload_of(rep) > c.size())
      return corrupt("offset {} is past the {}-byte stream", payload_of(rep), c.size());
    ROVU_CRATE_TRY(at, seek_payload(rep));
    ROVU_CRATE_TRY(v, c.read<T>(pod_name<T>()));
    if constexpr (kIsQuat<T>) return vt::Value::make<K>(quat_from_stored(*v));
    return vt::Value::make<K>(*v);
  }

  // ---- texts ------------------------------------------------------------------

  CrateResult<std::string> asset_path_text(uint64_t rep) {
    ROVU_CRATE_TRY(x, scalar<uint32_t>(rep, "u32"));
    if (is_inlined(rep)) {
      if (*x >= t.tokens.size())
        return corrupt("{} index {} out of range ({} entries)", "token", *x, t.tokens.size());
      ROVU_CRATE_TRY(ok, charge(t.tokens[*x].size() + 16));
      return t.tokens[*x];
    }
    return string_at(*x);
  }

  // ---- compound values --------------------------------------------------------------

  CrateResult<vt::Dictionary> dictionary_body() {
    ROVU_CRATE_TRY(n, c.u64());
    vt::Dictionary d;
    for (uint64_t i = 0; i < *n; ++i) {
      ROVU_CRATE_TRY(key, read_string());
      ROVU_CRATE_TRY(value, read_nested_value());
      d.insert(std::move(*key), std::move(*value));
    }
    return d;
  }

  CrateResult<sdf::LayerOffset> layer_offset() {
    ROVU_CRATE_TRY(raw, (c.read<std::array<double, 2>>("lattis::sdf::LayerOffset")));
    return sdf::LayerOffset{(*raw)[0], (*raw)[1]};
  }

  CrateResult<sdf::Payload> payload_record() {
    ROVU_CRATE_TRY(asset, read_string());
    ROVU_CRATE_TRY(pi, c.u32());
    ROVU_CRATE_TRY(path, path_at(*pi));
    sdf::Payload p{std::move(*asset), std::move(*path), {}};
    if (version.at_least(0, 8)) {
      ROVU_CRATE_TRY(off, layer_offset());
      p.layer_offset = *off;
    }
    return p;
  }

  CrateResult<sdf::Reference> reference_record() {
    ROVU_CRATE_TRY(asset, read_string());
    ROVU_CRATE_TRY(pi, c.u32());
    ROVU_CRATE_TRY(path, path_at(*pi));
    ROVU_CRATE_TRY(off, layer_offset());
    ROVU_CRATE_TRY(data, dictionary_body());
    return sdf::Reference{std::move(*asset), std::move(*path), *off, std::move(*data)};
  }

  // One item list of a list op: u64 count, then items read by `item`.
  template <class T, class F>
  CrateResult<std::vector<T>> item_list(F&& item, size_t width) {
    ROVU_CRATE_TRY(n, c.u64());
    std::vector<T> items;
    if (width > 0) {
      // Fixed-width items: the bytes must be there before anything is made.
      ROVU_CRATE_TRY(raw, c.take(*n, width));
      c.set_pos(c.pos() - raw->size());
      items.reserve(static_cast<size_t>(*n));
    } else {
      items.reserve(static_cast<size_t>(std::min<uint64_t>(*n, kMaxReserve)));
    }
    for (uint64_t i = 0; i < *n; ++i) {
      auto v = item();
      if (!v) return pass(v);
      if (*v) items.push_back(std::move(**v));
    }
    return items;
  }

  // The list-op body: a header byte, then the present lists in their order.
  template <VT K, class T, class F>
  CrateResult<vt::Value> list_op(uint64_t rep, F&& item, size_t width) {
    if (is_inlined(rep)) return corrupt("!value.is_inlined()");
    ROVU_CRATE_TRY(at, seek_payload(rep));
    ROVU_CRATE_TRY(header, c.read<uint8_t>("lattis::usdc::layout::ListOpHeader"));
    sdf::ListOp<T> op;
    op.is_explicit = (*header & 0x01) != 0;
    constexpr std::pair<uint8_t, sdf::ListOpKind> kLists[] = {
        {0x02, sdf::ListOpKind::Explicit},  {0x04, sdf::ListOpKind::Added},
        {0x20, sdf::ListOpKind::Prepended}, {0x40, sdf::ListOpKind::Appended},
        {0x08, sdf::ListOpKind::Deleted},   {0x10, sdf::ListOpKind::Ordered}};
    for (auto [bit, kind] : kLists) {
      if ((*header & bit) == 0) continue;
      ROVU_CRATE_TRY(items, item_list<T>(item, width));
      sdf::set_items(op, kind, std::move(*items), true);
    }
    return vt::Value::make<K>(std::move(op));
  }

  // List items as optional values (an item that yields none is skipped).
  template <class T>
  static CrateResult<std::optional<T>> opt(CrateResult<T> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  template <class F>
  static auto wrap(CrateResult<uint32_t> index, F&& resolve) -> decltype(opt(resolve(0u))) {
    if (!index) return std::unexpected(std::move(index.error()));
    return opt(resolve(*index));
  }

  CrateResult<vt::Value> time_samples(uint64_t rep) {
    if (is_inlined(rep)) return corrupt("!value.is_inlined()");
    if (is_compressed(rep)) return corrupt("!value.is_compressed()");
    ROVU_CRATE_TRY(at, seek_payload(rep));
    ROVU_CRATE_TRY(j1, follow_jump());
    ROVU_CRATE_TRY(times_rep, c.read<uint64_t>("lattis::usdc::layout::ValueRep"));
    uint8_t tt = type_of(*times_rep);
    if (tt >= ct::kCount) return corrupt("Unable to parse type enum {}", tt);
    if (!(tt == ct::DoubleVector || (tt == ct::Double && is_array(*times_rep))))
      return corrupt("Invalid time samples type: expected either double vector or double array");
    uint64_t q = c.pos();
    ROVU_CRATE_TRY(times_value, read_guarded(*times_rep));
    const auto* times = times_value->get<VT::DoubleVec>();
    if (times == nullptr) return corrupt("Failed to read time samples");
    c.set_pos(q);
    ROVU_CRATE_TRY(j2, follow_jump());
    ROVU_CRATE_TRY(n, c.u64());
    if (*n != times->size()) return corrupt("Invalid time samples count");
    ROVU_CRATE_TRY(reps, raw_elements<uint64_t>(*n));
    vt::TimeSamples samples;
    samples.reserve(4);
    for (size_t i = 0; i < reps->size(); ++i) {
      ROVU_CRATE_TRY(v, read_guarded((*reps)[i]));
      samples.push_back(vt::TimeSample{(*times)[i], std::move(*v)});
    }
    return vt::Value::make<VT::TimeSamples>(vt::sort_dedup_time_samples(std::move(samples)));
  }

  CrateResult<vt::Value> refuse_flags(uint64_t rep, bool array, bool compressed) {
    if (is_inlined(rep)) return corrupt("!value.is_inlined()");
    if (array && is_array(rep)) return corrupt("!value.is_array()");
    if (compressed && is_compressed(rep)) return corrupt("!value.is_compressed()");
    return vt::Value();
  }

  // ---- dispatch ---------------------------------------------------------------

  CrateResult<vt::Value> unpack(uint64_t rep);
};

CrateResult<vt::Value> Unpacker::unpack(uint64_t rep) {
  uint8_t type = type_of(rep);
  if (type >= ct::kCount) return corrupt("Unable to parse type enum {}", type);
  const bool array = is_array(rep);
  auto token_item = [&](uint32_t i) { return token_at(i); };
  auto string_item = [&](uint32_t i) { return string_at(i); };
  auto path_item = [&](uint32_t i) { return path_at(i); };
  switch (type) {
    case ct::Invalid:
      return corrupt("Invalid value type");
    case ct::Bool: {
      if (array) {
        ROVU_CRATE_TRY(b, byte_array(rep));
        std::vector<bool> out(b->size());
        for (size_t i = 0; i < b->size(); ++i) out[i] = (*b)[i] != 0;
        return vt::Value::make<VT::BoolVec>(std::move(out));
      }
      ROVU_CRATE_TRY(v, u32_scalar_checked(rep));
      return vt::Value::make<VT::Bool>(*v != 0);
    }
    case ct::Uchar: {
      if (array) {
        ROVU_CRATE_TRY(b, byte_array(rep));
        return vt::Value::make<VT::UcharVec>(std::move(*b));
      }
      ROVU_CRATE_TRY(v, scalar<uint8_t>(rep, "u8"));
      return vt::Value::make<VT::Uchar>(*v);
    }
    case ct::Int: {
      if (array) {
        ROVU_CRATE_TRY(v, int32_array<int32_t>(rep));
        return vt::Value::make<VT::IntVec>(std::move(*v));
      }
      ROVU_CRATE_TRY(v, u32_scalar_checked(rep));
      return vt::Value::make<VT::Int>(static_cast<int32_t>(*v));
    }
    case ct::Uint: {
      if (array) {
        ROVU_CRATE_TRY(v, int32_array<uint32_t>(rep));
        return vt::Value::make<VT::UintVec>(std::move(*v));
      }
      ROVU_CRATE_TRY(v, scalar<uint32_t>(rep, "u32"));
      return vt::Value::make<VT::Uint>(*v);
    }
    case ct::Int64: {
      if (array) {
        ROVU_CRATE_TRY(v, int64_array<int64_t>(rep));
        return vt::Value::make<VT::Int64Vec>(std::move(*v));
      }
      if (is_inlined(rep)) {
        ROVU_CRATE_TRY(v, u32_scalar_checked(rep));
        return vt::Value::make<VT::Int64>(static_cast<int64_t>(static_cast<int32_t>(*v)));
      }
      ROVU_CRATE_TRY(v, scalar<int64_t>(rep, "i64"));
      return vt::Value::make<VT::Int64>(*v);
    }
    case ct::Uint64: {
      if (array) {
        ROVU_CRATE_TRY(v, int64_array<uint64_t>(rep));
        return vt::Value::make<VT::Uint64Vec>(std::move(*v));
      }
      ROVU_CRATE_TRY(v, scalar<uint64_t>(rep, "u64"));
      return vt::Value::make<VT::Uint64>(*v);
    }
    case ct::Half: {
      if (array) {
        ROVU_CRATE_TRY(v, float_array<gf::Half>(rep));
        return vt::Value::make<VT::HalfVec>(std::move(*v));
      }
      ROVU_CRATE_TRY(v, scalar<uint16_t>(rep, "u16"));
      return vt::Value::make<VT::Half>(gf::Half::from_bits(*v));
    }
    case ct::Float: {
      if (array) {
        ROVU_CRATE_TRY(v, float_array<float>(rep));
        return vt::Value::make<VT::FloatVec>(std::move(*v));
      }
      ROVU_CRATE_TRY(v, scalar<float>(rep, "f32"));
      return vt::Value::make<VT::Float>(*v);
    }
    case ct::Double:
    case ct::TimeCode: {
      const bool code = type == ct::TimeCode;
      if (array) {
        ROVU_CRATE_TRY(v, float_array<double>(rep));
        if (!code) return vt::Value::make<VT::DoubleVec>(std::move(*v));
        const double* times = v->data();
        return vt::Value::make<VT::TimeCodeVec>(
            made_array<vt::TimeCode>(v->size(), [times](size_t i) { return vt::TimeCode{times[i]}; }));
      }
      double d;
      if (is_inlined(rep)) {
        ROVU_CRATE_TRY(f, scalar<float>(rep, "f32"));
        d = *f;
      } else {
        ROVU_CRATE_TRY(v, scalar<double>(rep, "f64"));
        d = *v;
      }
      return code ? vt::Value::make<VT::TimeCode>(vt::TimeCode{d}) : vt::Value::make<VT::Double>(d);
    }
    case ct::String: {
      if (array) {
        ROVU_CRATE_TRY(h, array_header(rep, Kind::Other));
        ROVU_CRATE_TRY(v, index_array<std::string>(h->count, string_item));
        return vt::Value::make<VT::StringVec>(std::move(*v));
      }
      ROVU_CRATE_TRY(i, scalar<uint32_t>(rep, "u32"));
      ROVU_CRATE_TRY(s, string_at(*i));
      return vt::Value::make<VT::String>(std::move(*s));
    }
    case ct::Token: {
      if (array) {
        ROVU_CRATE_TRY(h, array_header(rep, Kind::Other));
        ROVU_CRATE_TRY(v, index_array<tf::Token>(h->count, token_item));
        return vt::Value::make<VT::TokenVec>(std::move(*v));
      }
      ROVU_CRATE_TRY(i, scalar<uint64_t>(rep, "u64"));
      ROVU_CRATE_TRY(tok, token_at(*i));
      return vt::Value::make<VT::Token>(std::move(*tok));
    }
    case ct::AssetPath: {
      if (array) {
        ROVU_CRATE_TRY(h, array_header(rep, Kind::Other));
        auto item = [&](uint32_t i) -> CrateResult<vt::AssetPath> {
          ROVU_CRATE_TRY(s, string_at(i));
          return vt::AssetPath::from_authored(*s);
        };
        ROVU_CRATE_TRY(v, index_array<vt::AssetPath>(h->count, item));
        return vt::Value::make<VT::AssetPathVec>(std::move(*v));
      }
      ROVU_CRATE_TRY(s, asset_path_text(rep));
      return vt::Value::make<VT::AssetPath>(vt::AssetPath::from_authored(*s));
    }
    case ct::PathExpression: {
      if (array) {
        ROVU_CRATE_TRY(h, array_header(rep, Kind::Other));
        auto item = [&](uint32_t i) -> CrateResult<sdf::PathExpression> {
          ROVU_CRATE_TRY(s, string_at(i));
          return sdf::PathExpression::parse(*s);
        };
        ROVU_CRATE_TRY(v, index_array<sdf::PathExpression>(h->count, item));
        return vt::Value::make<VT::PathExpressionVec>(std::move(*v));
      }
      ROVU_CRATE_TRY(s, asset_path_text(rep));
      return vt::Value::make<VT::PathExpression>(sdf::PathExpression::parse(*s));
    }
#define ROVU_MATH_CASE(name) \
  case ct::name:             \
    return math<VT::name, VT::name##Vec, gf::name>(rep);
      ROVU_MATH_CASE(Matrix2d)
      ROVU_MATH_CASE(Matrix3d)
      ROVU_MATH_CASE(Matrix4d)
      ROVU_MATH_CASE(Quatd)
      ROVU_MATH_CASE(Quatf)
      ROVU_MATH_CASE(Quath)
      ROVU_MATH_CASE(Vec2d)
      ROVU_MATH_CASE(Vec2f)
      ROVU_MATH_CASE(Vec2h)
      ROVU_MATH_CASE(Vec2i)
      ROVU_MATH_CASE(Vec3d)
      ROVU_MATH_CASE(Vec3f)
      ROVU_MATH_CASE(Vec3h)
      ROVU_MATH_CASE(Vec3i)
      ROVU_MATH_CASE(Vec4d)
      ROVU_MATH_CASE(Vec4f)
      ROVU_MATH_CASE(Vec4h)
      ROVU_MATH_CASE(Vec4i)
#undef ROVU_MATH_CASE
    case ct::Dictionary: {
      if (is_inlined(rep)) return vt::Value::make<VT::Dictionary>();
      if (is_compressed(rep)) return corrupt("Dictionary {} can't be compressed", "Dictionary");
      if (array) return corrupt("!value.is_array()");
      ROVU_CRATE_TRY(at, seek_payload(rep));
      ROVU_CRATE_TRY(d, dictionary_body());
      return vt::Value::make<VT::Dictionary>(std::move(*d));
    }
    case ct::TokenListOp:
      return list_op<VT::TokenListOp, tf::Token>(
          rep, [&] { return wrap(c.u32(), token_item); }, 4);
    case ct::StringListOp:
      return list_op<VT::StringListOp, std::string>(
          rep, [&] { return wrap(c.u32(), string_item); }, 4);
    case ct::PathListOp:
      return list_op<VT::PathListOp, sdf::Path>(
          rep, [&] { return wrap(c.u32(), path_item); }, 4);
    case ct::ReferenceListOp:
      return list_op<VT::ReferenceListOp, sdf::Reference>(
          rep, [&] { return opt(reference_record()); }, 0);
    case ct::IntListOp:
      return list_op<VT::IntListOp, int32_t>(
          rep, [&] { return opt(c.read<int32_t>("i32")); }, 4);
    case ct::UIntListOp:
      return list_op<VT::UIntListOp, uint32_t>(
          rep, [&] { return opt(c.read<uint32_t>("u32")); }, 4);
    case ct::Int64ListOp:
      return list_op<VT::Int64ListOp, int64_t>(
          rep, [&] { return opt(c.read<int64_t>("i64")); }, 8);
    case ct::UInt64ListOp:
      return list_op<VT::UInt64ListOp, uint64_t>(
          rep, [&] { return opt(c.read<uint64_t>("u64")); }, 8);
    case ct::PayloadListOp:
      if (payload_of(rep) > c.size() && !is_inlined(rep))
        return corrupt("offset {} is past the {}-byte stream", payload_of(rep), c.size());
      return list_op<VT::PayloadListOp, sdf::Payload>(
          rep, [&] { return opt(payload_record()); }, 0);
    case ct::UnregisteredValueListOp:
      return list_op<VT::UnregisteredValueListOp, std::string>(
          rep,
          [&]() -> CrateResult<std::optional<std::string>> {
            ROVU_CRATE_TRY(v, read_nested_value());
            if (auto* s = v->get<VT::String>()) return std::optional<std::string>(*s);
            return std::optional<std::string>();
          },
          0);
    case ct::PathVector:
    case ct::TokenVector:
    case ct::StringVector: {
      if (is_inlined(rep)) return corrupt("!value.is_inlined()");
      ROVU_CRATE_TRY(at, seek_payload(rep));
      ROVU_CRATE_TRY(n, c.u64());
      if (type == ct::PathVector) {
        ROVU_CRATE_TRY(v, index_array<sdf::Path>(*n, path_item));
        return vt::Value::make<VT::PathVec>(std::move(*v));
      }
      if (type == ct::TokenVector) {
        ROVU_CRATE_TRY(v, index_array<tf::Token>(*n, token_item));
        return vt::Value::make<VT::TokenVec>(std::move(*v));
      }
      ROVU_CRATE_TRY(v, index_array<std::string>(*n, string_item));
      return vt::Value::make<VT::StringVec>(std::move(*v));
    }
    case ct::Specifier:
    case ct::Permission:
    case ct::Variability: {
      ROVU_CRATE_TRY(v, u32_scalar_checked(rep));
      if (type == ct::Specifier) {
        if (*v > 2) return corrupt("Unable to parse SDF specifier: {}", *v);
        return vt::Value::make<VT::Specifier>(static_cast<vt::Specifier>(*v));
      }
      if (type == ct::Permission) {
        if (*v > 1) return corrupt("Unable to parse permission: {}", *v);
        return vt::Value::make<VT::Permission>(static_cast<vt::Permission>(*v));
      }
      if (*v > 1) return corrupt("Unable to parse variability: {}", *v);
      return vt::Value::make<VT::Variability>(static_cast<vt::Variability>(*v));
    }
    case ct::VariantSelectionMap: {
      ROVU_CRATE_TRY(ok, refuse_flags(rep, true, true));
      ROVU_CRATE_TRY(at, seek_payload(rep));
      ROVU_CRATE_TRY(n, c.u64());
      vt::VariantSelectionMap map;
      map.reserve(static_cast<size_t>(std::min<uint64_t>(*n, kMaxReserve)));
      for (uint64_t i = 0; i < *n; ++i) {
        ROVU_CRATE_TRY(set, read_string());
        ROVU_CRATE_TRY(sel, read_string());
        map.insert_or_assign(std::move(*set), std::move(*sel));
      }
      return vt::Value::make<VT::VariantSelectionMap>(std::move(map));
    }
    case ct::TimeSamples:
      return time_samples(rep);
    case ct::Payload: {
      ROVU_CRATE_TRY(ok, refuse_flags(rep, true, true));
      ROVU_CRATE_TRY(at, seek_payload(rep));
      ROVU_CRATE_TRY(p, payload_record());
      return vt::Value::make<VT::Payload>(std::move(*p));
    }
    case ct::DoubleVector: {
      ROVU_CRATE_TRY(v, float_array<double>(rep));
      return vt::Value::make<VT::DoubleVec>(std::move(*v));
    }
    case ct::LayerOffsetVector: {
      ROVU_CRATE_TRY(ok, refuse_flags(rep, true, true));
      ROVU_CRATE_TRY(at, seek_payload(rep));
      ROVU_CRATE_TRY(n, c.u64());
      ROVU_CRATE_TRY(raw, (raw_elements<std::array<double, 2>>(*n)));
      std::vector<sdf::LayerOffset> out(raw->size());
      for (size_t i = 0; i < out.size(); ++i) out[i] = sdf::LayerOffset{(*raw)[i][0], (*raw)[i][1]};
      return vt::Value::make<VT::LayerOffsetVec>(std::move(out));
    }
    case ct::ValueBlock:
      return vt::Value::make<VT::ValueBlock>();
    case ct::Value:
      return vt::Value::make<VT::Value>();
    case ct::UnregisteredValue: {
      if (is_inlined(rep)) return corrupt("!value.is_inlined()");
      ROVU_CRATE_TRY(at, seek_payload(rep));
      ROVU_CRATE_TRY(v, read_nested_value());
      if (auto* s = v->get<VT::String>()) return vt::Value::make<VT::UnregisteredValue>(*s);
      if (auto* d = v->get<VT::Dictionary>()) return vt::Value::make<VT::UnregisteredDictionary>(*d);
      if (v->is<VT::UnregisteredValueListOp>()) return std::move(*v);
      return corrupt("An unregistered value holds none of a string, a dictionary or a list op");
    }
    case ct::Relocates: {
      if (is_inlined(rep)) return corrupt("!value.is_inlined()");
      ROVU_CRATE_TRY(at, seek_payload(rep));
      ROVU_CRATE_TRY(n, c.u64());
      sdf::Relocates out;
      out.reserve(static_cast<size_t>(std::min<uint64_t>(*n, kMaxReserve)));
      for (uint64_t i = 0; i < *n; ++i) {
        ROVU_CRATE_TRY(src, c.u32());
        ROVU_CRATE_TRY(dst, c.u32());
        ROVU_CRATE_TRY(a, path_at(*src));
        ROVU_CRATE_TRY(b, path_at(*dst));
        out.emplace_back(std::move(*a), std::move(*b));
      }
      return vt::Value::make<VT::Relocates>(std::move(out));
    }
    default:
      return corrupt("Unable to parse type enum {}", type);
  }
}

CrateResult<vt::Value> ValueReader::unpack(uint64_t rep) {
  Unpacker u(*this);
  return u.unpack(rep);
}

}  // namespace rovuvirod::usd::usdc
