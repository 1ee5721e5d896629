/*
 * Converts values from one value type to another and maps the times inside them through layer
 * offsets. Scalars pass through Num, vectors and quaternions through arrays of double, and arrays
 * are converted item by item; a finite number that does not fit its target is an error, not a
 * clamped result. cast_to tries its groups of targets in turn, each switch falling through to the
 * next, and wraps a CastError in a ValueTypeError. The time functions call each other, since
 * samples, dictionaries and lists can hold further timed values.
 */
#include "rovuvirod/usd/vt/convert.h"

#include <cmath>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/tf/debug.h"
#include "rovuvirod/usd/tf/error.h"
#include "rovuvirod/usd/vt/dispatch.h"

namespace rovuvirod::usd::vt {
namespace {

using VT = ValueType;

// ---- numeric scalars ----

struct Num {
  // Tells which field holds the number: u for Byte and Unsigned, i for Signed, and h, f or d for
  // the floating kinds. The initializers in numeric fill the fields by position, so their order
  // must not change.
  enum Kind { Byte, Signed, Unsigned, HalfK, Single, DoubleK } kind;
  int64_t i = 0;
  uint64_t u = 0;
  gf::Half h{};
  float f = 0;
  double d = 0;
};

// Gives nullopt for every type not listed. A time code is among those, which is why cast_to
// handles it separately.
std::optional<Num> numeric(const Value& v) {
  switch (v.type()) {
    case VT::Bool:
      return Num{Num::Byte, 0, *v.get<VT::Bool>() ? 1u : 0u};
    case VT::Uchar:
      return Num{Num::Byte, 0, *v.get<VT::Uchar>()};
    case VT::Int:
      return Num{Num::Signed, *v.get<VT::Int>()};
    case VT::Int64:
      return Num{Num::Signed, *v.get<VT::Int64>()};
    case VT::Uint:
      return Num{Num::Unsigned, 0, *v.get<VT::Uint>()};
    case VT::Uint64:
      return Num{Num::Unsigned, 0, *v.get<VT::Uint64>()};
    case VT::Half:
      return Num{Num::HalfK, 0, 0, *v.get<VT::Half>()};
    case VT::Float:
      return Num{Num::Single, 0, 0, {}, *v.get<VT::Float>()};
    case VT::Double:
      return Num{Num::DoubleK, 0, 0, {}, 0, *v.get<VT::Double>()};
    default:
      return std::nullopt;
  }
}

std::unexpected<CastError> mismatch(std::string_view target, const Value& v) {
  return std::unexpected(CastError{CastError::TypeMismatch, target, v.type_name()});
}
std::unexpected<CastError> out_of_range(std::string_view target, std::string_view actual) {
  return std::unexpected(CastError{CastError::OutOfRange, target, actual});
}

// Integer sources are compared with lo and hi. Floating sources need limits of their own, because
// they are truncated after the check and because the exact integer limits often have no float or
// double form.
struct IntBounds {
  __int128 lo, hi;    // inclusive range of the target
  double f_lo, f_hi;  // single-precision source: f_lo <= x < f_hi (or f_lo < x when lo_open)
  bool f_lo_open;
  double d_lo, d_hi;  // double source
  bool d_lo_open;
};

template <class T>
IntBounds bounds_of() {
  constexpr double two63 = 9223372036854775808.0, two64 = 18446744073709551616.0;
  // The lower limit is open at -1 because truncation goes toward zero: -0.5 becomes 0 and is
  // accepted, -1 is refused. At the top 255.9 becomes 255, while 256 is refused.
  if constexpr (std::is_same_v<T, uint8_t>) return {0, 255, -1, 256, true, -1, 256, true};
  // The two sources differ at the bottom. The double -2147483648.5 truncates to INT32_MIN and must
  // pass, so the double limit is open at -2147483649. A float cannot hold that limit, and the next
  // float below -2147483648 is already -2147483904, so the float limit is closed at INT32_MIN.
  if constexpr (std::is_same_v<T, int32_t>)
    return {INT32_MIN, INT32_MAX, -2147483648.0, 2147483648.0, false, -2147483649.0, 2147483648.0, true};
  if constexpr (std::is_same_v<T, uint32_t>)
    return {0, UINT32_MAX, -1, 4294967296.0, true, -1, 4294967296.0, true};
  // No double lies between -2^63 and -2^63 - 2048, so a closed lower limit loses nothing.
  // INT64_MAX has no exact double, hence the open upper limit at 2^63.
  if constexpr (std::is_same_v<T, int64_t>)
    return {INT64_MIN, INT64_MAX, -two63, two63, false, -two63, two63, false};
  if constexpr (std::is_same_v<T, uint64_t>) return {0, UINT64_MAX, -1, two64, true, -1, two64, true};
}

// Converts toward zero and refuses whatever lies outside T. The range test must come before the
// cast, since casting an out-of-range floating number to an integer is undefined behaviour.
template <class T>
common::Expected<T, CastError> to_integer(const Num& n, std::string_view target, std::string_view actual) {
  IntBounds b = bounds_of<T>();
  // 128 bits hold every int64 and uint64 value, so one comparison serves all targets. A signed -1
  // meant for uint64 stays -1 here and is refused, where a 64-bit unsigned comparison would see
  // the largest value.
  auto in_range = [&](__int128 x) { return x >= b.lo && x <= b.hi; };
  switch (n.kind) {
    case Num::Byte:
    case Num::Unsigned:
      if (!in_range(static_cast<__int128>(n.u))) return out_of_range(target, actual);
      return static_cast<T>(n.u);
    case Num::Signed:
      if (!in_range(n.i)) return out_of_range(target, actual);
      return static_cast<T>(n.i);
    case Num::HalfK:
    case Num::Single: {
      float x = n.kind == Num::HalfK ? gf::half_to_float(n.h) : n.f;
      // The limits are -1 or powers of two, so the conversion to float is exact.
      auto lo = static_cast<float>(b.f_lo), hi = static_cast<float>(b.f_hi);
      bool ok = (b.f_lo_open ? x > lo : x >= lo) && x < hi;  // false for NaN
      if (!ok) return out_of_range(target, actual);
      return static_cast<T>(std::trunc(x));
    }
    case Num::DoubleK: {
      double x = n.d;
      // As in the float case, NaN fails both comparisons and is refused.
      bool ok = (b.d_lo_open ? x > b.d_lo : x >= b.d_lo) && x < b.d_hi;
      if (!ok) return out_of_range(target, actual);
      return static_cast<T>(std::trunc(x));
    }
  }
  return out_of_range(target, actual);
}

// Cannot fail, but 64-bit integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
double widen(const Num& n) {
  switch (n.kind) {
    case Num::Byte:
    case Num::Unsigned:
      return static_cast<double>(n.u);
    case Num::Signed:
      return static_cast<double>(n.i);
    case Num::HalfK:
      return gf::half_to_double(n.h);
    case Num::Single:
      return n.f;
    case Num::DoubleK:
      return n.d;
  }
  return 0;
}

// Refuses only a finite number that turns infinite. A double of 1e39 is out of range, whereas an
// infinite or NaN double passes through as the same kind of float.
common::Expected<float, CastError> narrow_f32(const Num& n, std::string_view actual) {
  float r;
  bool finite;
  switch (n.kind) {
    case Num::Byte:
    case Num::Unsigned:
      // Even the largest uint64, about 1.8e19, is far below the float maximum, so integers may
      // lose digits here but never overflow.
      r = static_cast<float>(n.u), finite = true;
      break;
    case Num::Signed:
      r = static_cast<float>(n.i), finite = true;
      break;
    case Num::HalfK:
      r = gf::half_to_float(n.h), finite = true;
      break;
    case Num::Single:
      return n.f;
    default:
      r = static_cast<float>(n.d), finite = std::isfinite(n.d);
      break;
  }
  if (finite && std::isinf(r)) return out_of_range(kF32Name, actual);
  return r;
}

// Follows the same rule as narrow_f32, but here integers can overflow too: the largest finite half
// is 65504, so 70000 is refused.
common::Expected<gf::Half, CastError> narrow_half(const Num& n, std::string_view actual) {
  bool finite = true;
  gf::Half h;
  switch (n.kind) {
    case Num::Byte:
    case Num::Unsigned:
      h = gf::float_to_half(static_cast<float>(n.u));
      break;
    case Num::Signed:
      h = gf::float_to_half(static_cast<float>(n.i));
      break;
    case Num::HalfK:
      h = n.h;
      // Sets the top mantissa bit, which turns a signalling NaN into a quiet one; the other bits
      // stay.
      if (h.is_nan()) h.bits |= 0x0200;
      return h;
    case Num::Single:
      h = gf::float_to_half(n.f), finite = std::isfinite(n.f);
      break;
    default:
      // Goes straight from double to half. A stop at float would round twice and could give
      // another result.
      h = gf::double_to_half(n.d), finite = std::isfinite(n.d);
      break;
  }
  // The mask drops the sign bit and 0x7C00 is the half infinity, so one test catches overflow in
  // both directions.
  if (finite && (h.bits & 0x7FFF) == 0x7C00) return out_of_range(kHalfName, actual);
  return h;
}

// ---- components ----

template <class T>
double widen_component(T c) {
  // Half is a class with its own conversion function; the other component types use the plain
  // cast.
  if constexpr (std::is_same_v<T, gf::Half>) {
    return gf::half_to_double(c);
  } else {
    return static_cast<double>(c);
  }
}

// Narrows one double component to T; false when a finite value overflows.
template <class T>
bool narrow_component(double c, T& out) {
  if constexpr (std::is_same_v<T, double>) {
    out = c;
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    out = static_cast<float>(c);
    return !(std::isfinite(c) && std::isinf(out));
  } else {
    // Any T other than double or float lands here and must be a Half. An integer component has no
    // bits member and would not compile, so integer vectors cannot be targets.
    out = gf::double_to_half(c);
    return !(std::isfinite(c) && (out.bits & 0x7FFF) == 0x7C00);
  }
}

template <class T>
constexpr std::string_view element_name() {
  if constexpr (std::is_same_v<T, float>) return kF32Name;
  if constexpr (std::is_same_v<T, gf::Half>) return kHalfName;
  // The name for double. Narrowing to double does not fail, so this one does not appear in a range
  // error.
  return kF64Name;
}

// Widens a fixed-size vector or quaternion value with N components.
template <size_t N>
std::optional<std::array<double, N>> widen_tuple(const Value& v) {
  std::optional<std::array<double, N>> out;
  // dispatch hands the runtime type to the lambda as a compile-time tag, so the payload type P is
  // known inside. If no branch below fits, out stays empty.
  detail::dispatch(v.type(), [&](auto tag) {
    constexpr ValueType K = decltype(tag)::value;
    using P = PayloadOf<K>;
    // Accepts only payloads whose size can be called without an object. For a std::vector or a
    // string size needs an instance, so those drop out here.
    if constexpr (requires { P::size(); }) {
      if constexpr (P::size() == N) {
        const P& p = *v.get<K>();
        std::array<double, N> a;
        for (size_t i = 0; i < N; ++i) a[i] = widen_component(p.c[i]);
        out = a;
      }
    }
  });
  return out;
}

template <ValueType Target>
common::Expected<Value, CastError> narrow_tuple_to(const std::array<double, PayloadOf<Target>::size()>& a,
                                                   std::string_view actual) {
  using P = PayloadOf<Target>;
  using C = typename decltype(P{}.c)::value_type;
  P out;
  // One component that overflows fails the whole tuple, and the error names the component type,
  // not the tuple type.
  for (size_t i = 0; i < a.size(); ++i)
    if (!narrow_component<C>(a[i], out.c[i])) return out_of_range(element_name<C>(), actual);
  return Value::make<Target>(out);
}

// Arrays of floating items: widened to double tuples, then narrowed.
template <ValueType Target, ValueType Source>
common::Expected<Value, CastError> convert_array(const Value& v) {
  using SP = PayloadOf<Source>;
  using TP = PayloadOf<Target>;
  using SI = typename SP::value_type;
  using TI = typename TP::value_type;
  // The caller must have checked that v holds Source, because the pointer is dereferenced without
  // a test.
  const SP& src = *v.get<Source>();
  TP out;
  out.reserve(src.size());
  for (const SI& s : src) {
    // Plain numbers and halves are converted directly; other items are vectors or quaternions and
    // go component by component through their c array.
    if constexpr (std::is_arithmetic_v<SI> || std::is_same_v<SI, gf::Half>) {
      TI t;
      if (!narrow_component<TI>(widen_component(s), t))
        return out_of_range(element_name<TI>(), v.type_name());
      out.push_back(t);
    } else {
      using TC = typename decltype(TI{}.c)::value_type;
      TI t;
      // Counts the source components and writes the target at the same index, so both item types
      // must have the same number of components. A single overflow abandons the whole array.
      for (size_t i = 0; i < s.c.size(); ++i)
        if (!narrow_component<TC>(widen_component(s.c[i]), t.c[i]))
          return out_of_range(element_name<TC>(), v.type_name());
      out.push_back(t);
    }
  }
  return Value::make<Target>(std::move(out));
}

template <ValueType Target, ValueType... Family>
common::Expected<Value, CastError> convert_array_family(const Value& v) {
  // The fold below compares the runtime type with each member of Family and converts only on a
  // match. If none matches, result stays empty and the cast is a mismatch.
  std::optional<common::Expected<Value, CastError>> result;
  ((v.type() == Family ? (void)(result = convert_array<Target, Family>(v)) : void()), ...);
  if (result) return std::move(*result);
  return mismatch(name(Target), v);
}

std::unexpected<ValueTypeError> as_type_error(const CastError& e) {
  return std::unexpected(ValueTypeError{e});
}

}  // namespace

// ---- errors ----

std::string CastError::display() const {
  std::string out;
  if (kind == TypeMismatch) {
    out = "cannot cast ";
    out += actual;
    out += " to ";
    out += target;
  } else {
    out += actual;
    out += " value is out of range for ";
    out += target;
  }
  return out;
}

void CastError::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  d.struct_(kind == TypeMismatch ? "TypeMismatch" : "OutOfRange")
      .field("target", [&] { d.quoted(target); })
      .field("actual", [&] { d.quoted(actual); })
      .finish();
}

common::ErrorKind ValueTypeError::error_kind() const {
  return tf::alternative_kind(v, common::ErrorKind::invalid_argument);
}

std::string ValueTypeError::display() const {
  if (std::holds_alternative<Empty>(v)) return "attribute declares no value type";
  if (const auto* u = std::get_if<Unregistered>(&v))
    return "value type " + std::string(u->type_name.str()) + " is not registered";
  if (std::holds_alternative<Opaque>(v)) return "an opaque attribute cannot hold a value";
  if (const auto* m = std::get_if<Mismatch>(&v)) {
    return "value type " + std::string(m->expected.str()) + " cannot hold a " + std::string(name(m->actual)) +
           " value";
  }
  // The other alternatives have been ruled out above. A new alternative needs its own branch
  // before this line, or std::get throws.
  return std::get<CastError>(v).display();
}

void ValueTypeError::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  if (std::holds_alternative<Empty>(v)) {
    d.raw("Empty");
  } else if (const auto* u = std::get_if<Unregistered>(&v)) {
    d.struct_("Unregistered").field("type_name", [&] { d.quoted(u->type_name.str()); }).finish();
  } else if (std::holds_alternative<Opaque>(v)) {
    d.raw("Opaque");
  } else if (const auto* m = std::get_if<Mismatch>(&v)) {
    d.struct_("Mismatch")
        .field("expected", [&] { d.quoted(m->expected.str()); })
        .field("actual", [&] { d.raw(name(m->actual)); })
        .finish();
  } else {
    // Depends on the branches above in the same way as display does.
    const CastError& c = std::get<CastError>(v);
    d.tuple("Cast")
        .member([&] {
          d.struct_(c.kind == CastError::TypeMismatch ? "TypeMismatch" : "OutOfRange")
              .field("target", [&] { d.quoted(c.target); })
              .field("actual", [&] { d.quoted(c.actual); })
              .finish();
        })
        .finish();
  }
}

// ---- typed readers ----

common::Expected<int32_t, CastError> to_i32(const Value& value) {
  // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2; a bool gives 0 or 1.
  auto n = numeric(value);
  if (!n) return mismatch(kI32Name, value);
  return to_integer<int32_t>(*n, kI32Name, value.type_name());
}

common::Expected<float, CastError> as_f32(const Value& value) {
  auto n = numeric(value);
  if (!n) return mismatch(kF32Name, value);
  return narrow_f32(*n, value.type_name());
}

common::Expected<double, CastError> as_f64(const Value& value) {
  // A time code is not numeric and is a mismatch here, although cast_to does turn one into a
  // double.
  auto n = numeric(value);
  if (!n) return mismatch(kF64Name, value);
  return widen(*n);
}

std::optional<std::array<double, 4>> as_vec4d(const Value& value) {
  // The listed types decide, not just the component count. Components keep their stored order, so
  // nothing is rearranged between a quaternion and a four-component vector.
  switch (value.type()) {
    case VT::Quath:
    case VT::Quatf:
    case VT::Quatd:
    case VT::Vec4h:
    case VT::Vec4f:
    case VT::Vec4d:
    case VT::Vec4i:
      return widen_tuple<4>(value);
    default:
      return std::nullopt;
  }
}

// ---- cast_to ----

common::Expected<Value, ValueTypeError> cast_to(Value value, ValueType target) {
  // Worked out once for all scalar targets. It is empty for values that are not numbers, so each
  // of those targets tests it before use.
  auto n = numeric(value);
  std::string_view actual = value.type_name();
  // Passes on a conversion error, or builds the final Value from the converted number through
  // make.
  auto wrap = [](auto&& r, auto make) -> common::Expected<Value, ValueTypeError> {
    if (!r) return as_type_error(r.error());
    return make(*r);
  };
  switch (target) {
    case VT::Bool: {
      if (!n) return as_type_error(mismatch("Bool", value).error());
      // Anything other than zero is true, including 0.5 and NaN.
      bool b;
      switch (n->kind) {
        case Num::Byte:
        case Num::Unsigned:
          b = n->u != 0;
          break;
        case Num::Signed:
          b = n->i != 0;
          break;
        case Num::HalfK:
          // Without the sign bit, -0 counts as zero and gives false.
          b = (n->h.bits & 0x7FFF) != 0;
          break;
        case Num::Single:
          b = n->f != 0;
          break;
        default:
          b = n->d != 0;
          break;
      }
      return Value::make<VT::Bool>(b);
    }
    case VT::Uchar:
      if (!n) return as_type_error(mismatch(kU8Name, value).error());
      return wrap(to_integer<uint8_t>(*n, kU8Name, actual),
                  [](uint8_t x) { return Value::make<VT::Uchar>(x); });
    case VT::Int:
      if (!n) return as_type_error(mismatch(kI32Name, value).error());
      return wrap(to_integer<int32_t>(*n, kI32Name, actual),
                  [](int32_t x) { return Value::make<VT::Int>(x); });
    case VT::Uint:
      if (!n) return as_type_error(mismatch(kU32Name, value).error());
      return wrap(to_integer<uint32_t>(*n, kU32Name, actual),
                  [](uint32_t x) { return Value::make<VT::Uint>(x); });
    case VT::Int64:
      if (!n) return as_type_error(mismatch(kI64Name, value).error());
      return wrap(to_integer<int64_t>(*n, kI64Name, actual),
                  [](int64_t x) { return Value::make<VT::Int64>(x); });
    case VT::Uint64:
      if (!n) return as_type_error(mismatch(kU64Name, value).error());
      return wrap(to_integer<uint64_t>(*n, kU64Name, actual),
                  [](uint64_t x) { return Value::make<VT::Uint64>(x); });
    case VT::Half:
      if (!n) return as_type_error(mismatch(kHalfName, value).error());
      return wrap(narrow_half(*n, actual), [](gf::Half x) { return Value::make<VT::Half>(x); });
    case VT::Float:
      if (!n) return as_type_error(mismatch(kF32Name, value).error());
      return wrap(narrow_f32(*n, actual), [](float x) { return Value::make<VT::Float>(x); });
    case VT::Double:
      // Has to come before the test of n, because numeric gives nothing for a time code.
      if (const TimeCode* t = value.get<VT::TimeCode>()) return Value::make<VT::Double>(t->time);
      if (!n) return as_type_error(mismatch(kF64Name, value).error());
      return Value::make<VT::Double>(widen(*n));
    case VT::TimeCode:
      if (!n) return as_type_error(mismatch(kF64Name, value).error());
      return Value::make<VT::TimeCode>(TimeCode{widen(*n)});
    case VT::String:
      if (const tf::Token* t = value.get<VT::Token>()) return Value::make<VT::String>(std::string(t->str()));
      return as_type_error(mismatch("String", value).error());
    case VT::Token:
      // The type is tested before the string is moved out, so on a mismatch the value is still
      // whole and can name its type.
      if (value.is<VT::String>())
        return Value::make<VT::Token>(tf::Token::from_string(std::move(value).take<VT::String>()));
      return as_type_error(mismatch("Token", value).error());
    case VT::AssetPath:
      if (value.is<VT::String>())
        return Value::make<VT::AssetPath>(AssetPath{std::move(value).take<VT::String>(), {}, {}});
      return as_type_error(mismatch("AssetPath", value).error());
    // The remaining targets are tuples and arrays, handled by the switches further down.
    default:
      break;
  }
  // An empty widened means the source type does not suit the target, which is a mismatch; a
  // component that does not fit is a range error from narrow_tuple_to.
  auto tuple_target = [&]<ValueType T>(std::integral_constant<ValueType, T>,
                                       auto widened) -> common::Expected<Value, ValueTypeError> {
    if (!widened) return as_type_error(mismatch(name(T), value).error());
    auto r = narrow_tuple_to<T>(*widened, actual);
    if (!r) return as_type_error(r.error());
    return std::move(*r);
  };
  using detail::Tag;
  // The six targets share one set of sources, so quaternions and four-component vectors convert
  // into each other, and Vec4i is accepted as a source.
  switch (target) {
    case VT::Quath:
      return tuple_target(Tag<VT::Quath>{}, as_vec4d(value));
    case VT::Quatf:
      return tuple_target(Tag<VT::Quatf>{}, as_vec4d(value));
    case VT::Quatd:
      return tuple_target(Tag<VT::Quatd>{}, as_vec4d(value));
    case VT::Vec4h:
      return tuple_target(Tag<VT::Vec4h>{}, as_vec4d(value));
    case VT::Vec4f:
      return tuple_target(Tag<VT::Vec4f>{}, as_vec4d(value));
    case VT::Vec4d:
      return tuple_target(Tag<VT::Vec4d>{}, as_vec4d(value));
    default:
      break;
  }
  auto vec_n = [&]<size_t N>(std::integral_constant<size_t, N>) -> std::optional<std::array<double, N>> {
    static constexpr VT kSources[3][4] = {
        {VT::Vec2h, VT::Vec2f, VT::Vec2d, VT::Vec2i}, {VT::Vec3h, VT::Vec3f, VT::Vec3d, VT::Vec3i}, {}};
    // Row N - 2 lists the allowed sources: row 0 for two components, row 1 for three. Integer
    // vectors may be read, though they are not targets.
    for (VT s : kSources[N - 2])
      if (value.type() == s) return widen_tuple<N>(value);
    return std::nullopt;
  };
  using Two = std::integral_constant<size_t, 2>;
  using Three = std::integral_constant<size_t, 3>;
  switch (target) {
    case VT::Vec2h:
      return tuple_target(Tag<VT::Vec2h>{}, vec_n(Two{}));
    case VT::Vec2f:
      return tuple_target(Tag<VT::Vec2f>{}, vec_n(Two{}));
    case VT::Vec2d:
      return tuple_target(Tag<VT::Vec2d>{}, vec_n(Two{}));
    case VT::Vec3h:
      return tuple_target(Tag<VT::Vec3h>{}, vec_n(Three{}));
    case VT::Vec3f:
      return tuple_target(Tag<VT::Vec3f>{}, vec_n(Three{}));
    case VT::Vec3d:
      return tuple_target(Tag<VT::Vec3d>{}, vec_n(Three{}));
    default:
      break;
  }
  // Starts out as a mismatch, so a target that none of the switches knows ends with a proper
  // error.
  common::Expected<Value, CastError> arr = mismatch(name(target), value);
  switch (target) {
// T is the target and A, B and C are the sources it accepts, T itself among them. The families are
// stricter than single values: arrays of quaternions and of four-component vectors do not mix, and
// integer arrays are not accepted.
#define ROVU_FAMILY(T, A, B, C)                                    \
  case VT::T:                                                      \
    arr = convert_array_family<VT::T, VT::A, VT::B, VT::C>(value); \
    break;
    ROVU_FAMILY(HalfVec, HalfVec, FloatVec, DoubleVec)
    ROVU_FAMILY(FloatVec, HalfVec, FloatVec, DoubleVec)
    ROVU_FAMILY(DoubleVec, HalfVec, FloatVec, DoubleVec)
    ROVU_FAMILY(QuathVec, QuathVec, QuatfVec, QuatdVec)
    ROVU_FAMILY(QuatfVec, QuathVec, QuatfVec, QuatdVec)
    ROVU_FAMILY(QuatdVec, QuathVec, QuatfVec, QuatdVec)
    ROVU_FAMILY(Vec2hVec, Vec2hVec, Vec2fVec, Vec2dVec)
    ROVU_FAMILY(Vec2fVec, Vec2hVec, Vec2fVec, Vec2dVec)
    ROVU_FAMILY(Vec2dVec, Vec2hVec, Vec2fVec, Vec2dVec)
    ROVU_FAMILY(Vec3hVec, Vec3hVec, Vec3fVec, Vec3dVec)
    ROVU_FAMILY(Vec3fVec, Vec3hVec, Vec3fVec, Vec3dVec)
    ROVU_FAMILY(Vec3dVec, Vec3hVec, Vec3fVec, Vec3dVec)
    ROVU_FAMILY(Vec4hVec, Vec4hVec, Vec4fVec, Vec4dVec)
    ROVU_FAMILY(Vec4fVec, Vec4hVec, Vec4fVec, Vec4dVec)
    ROVU_FAMILY(Vec4dVec, Vec4hVec, Vec4fVec, Vec4dVec)
#undef ROVU_FAMILY
    default:
      break;
  }
  if (!arr) return as_type_error(arr.error());
  return std::move(*arr);
}

// ---- path expressions in values ----

std::optional<sdf::PathExpression> into_path_expression(Value value) {
  // A held expression is moved out, while strings and tokens are parsed as expression text. Other
  // types give nullopt.
  if (value.is<VT::PathExpression>()) return std::move(value).take<VT::PathExpression>();
  if (const std::string* s = value.get<VT::String>()) return sdf::PathExpression::parse(*s);
  if (const tf::Token* t = value.get<VT::Token>()) return sdf::PathExpression::parse(t->str());
  return std::nullopt;
}

Value resolve_weaker_references(const Value& value) {
  // Weaker references are replaced by an empty argument. Values for which is_expr is false are
  // copied as they are, and types that hold no path expression come back unchanged.
  auto resolve = [](const sdf::PathExpression& e) { return e.is_expr() ? e.substitute_weaker({}) : e; };
  if (const auto* e = value.get<VT::PathExpression>()) return Value::make<VT::PathExpression>(resolve(*e));
  if (const auto* v = value.get<VT::PathExpressionVec>()) {
    std::vector<sdf::PathExpression> out;
    out.reserve(v->size());
    for (const auto& e : *v) out.push_back(resolve(e));
    return Value::make<VT::PathExpressionVec>(std::move(out));
  }
  return value;
}

// ---- time ----

void apply_to_time_samples(const sdf::LayerOffset& offset, TimeSamples& samples) {
  // With offset 0 and scale 1 the sample values cannot change, so the walk through them is
  // skipped.
  bool identity = offset.offset == 0 && offset.scale == 1;
  for (auto& s : samples) {
    s.time = offset.apply(s.time);
    if (!identity) {
      // An empty result means the value holds no times, so the old value stays in place.
      if (auto mapped = apply_layer_offset(s.value, offset)) s.value = std::move(*mapped);
    }
  }
  // A negative scale turns the order round: at scale -1 the times 1, 2, 3 become -1, -2, -3.
  // Reversing the list makes them rise again.
  if (offset.scale < 0) std::reverse(samples.begin(), samples.end());
}

TimeSamples clone_time_samples(const TimeSamples& samples) {
  TimeSamples out;
  out.reserve(samples.size());
  out.insert(out.end(), samples.begin(), samples.end());
  return out;
}

// nullopt is not a failure: it says there was nothing to map and the caller should keep the
// original, which spares a copy. Only time types and containers that hold them give a result.
std::optional<Value> apply_layer_offset(const Value& value, const sdf::LayerOffset& offset) {
  switch (value.type()) {
    case VT::TimeCode:
      return Value::make<VT::TimeCode>(TimeCode{offset.apply(value.get<VT::TimeCode>()->time)});
    case VT::TimeCodeVec: {
      std::vector<TimeCode> out = *value.get<VT::TimeCodeVec>();
      for (auto& t : out) t.time = offset.apply(t.time);
      return Value::make<VT::TimeCodeVec>(std::move(out));
    }
    case VT::TimeSamples: {
      // The input is const and the mapping works in place, so it runs on a copy.
      TimeSamples samples = clone_time_samples(*value.get<VT::TimeSamples>());
      apply_to_time_samples(offset, samples);
      return Value::make<VT::TimeSamples>(std::move(samples));
    }
    case VT::Dictionary: {
      const Dictionary& dict = *value.get<VT::Dictionary>();
      std::optional<Dictionary> copy;
      for (const auto& [key, v] : dict) {
        auto mapped = apply_layer_offset(v, offset);
        if (!mapped) continue;
        // The copy is made at the first entry that changes. The loop goes on walking the original,
        // so inserting into the copy cannot disturb it.
        if (!copy) copy = dict;
        copy->insert(key, std::move(*mapped));
      }
      if (!copy) return std::nullopt;
      return Value::make<VT::Dictionary>(std::move(*copy));
    }
    case VT::ValueVec: {
      const auto& in = *value.get<VT::ValueVec>();
      std::optional<std::vector<Value>> out;
      for (size_t i = 0; i < in.size(); ++i) {
        auto mapped = apply_layer_offset(in[i], offset);
        // The output list starts at the first item that changes. For a number, a time code and a
        // string, item 0 is passed over, item 1 creates the list and copies item 0 in before
        // itself, and item 2 is appended as it is, so positions stay the same.
        if (!out) {
          if (!mapped) continue;
          out.emplace();
          out->reserve(in.size());
          out->insert(out->end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(i));
        }
        out->push_back(mapped ? std::move(*mapped) : in[i]);
      }
      if (!out) return std::nullopt;
      return Value::make<VT::ValueVec>(std::move(*out));
    }
    default:
      // A plain double lands here too: it is a number, not a time, and an offset leaves it alone.
      return std::nullopt;
  }
}

// Returns the samples in strictly rising time_key order; where several share a key, the last one
// in the input wins. For times 2, 1, 2 with values a, b, c the result is 1 with b and 2 with c.
TimeSamples sort_dedup_time_samples(TimeSamples samples) {
  // Also guarantees at least one sample for the merge below, which takes index 0 as kept from the
  // start.
  if (samples.size() < 2) return samples;
  // Rising times by plain comparison are rising in time order too; only
  // another list (a NaN, a -0 beside a +0, an unsorted one) needs the keys.
  const auto rising = [&](auto before) {
    for (size_t i = 1; i < samples.size(); ++i)
      if (!before(samples[i - 1].time, samples[i].time)) return false;
    return true;
  };
  if (rising([](double a, double b) { return a < b; }) ||
      rising([](double a, double b) { return time_key(a) < time_key(b); }))
    return samples;
  // The sort must be stable: samples with equal keys have to stay in input order for the last of
  // them to win.
  std::stable_sort(samples.begin(), samples.end(), [](const TimeSample& a, const TimeSample& b) {
    return time_key(a.time) < time_key(b.time);
  });
  size_t kept = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    // Keys are compared instead of the doubles, because a NaN is not equal even to itself and
    // repeated ones would not merge.
    if (time_key(samples[i].time) == time_key(samples[kept].time)) {
      std::swap(samples[kept].value, samples[i].value);
    } else {
      ++kept;
      // Skipped while nothing has been dropped, since moving a sample onto itself could lose its
      // value.
      if (kept != i) samples[kept] = std::move(samples[i]);
    }
  }
  // kept is the index of the last sample that stays, so the leftovers begin one after it.
  samples.erase(samples.begin() + static_cast<ptrdiff_t>(kept + 1), samples.end());
  return samples;
}

}  // namespace rovuvirod::usd::vt
