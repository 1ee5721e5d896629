// Conversions of values between value types, with their errors; typed
// readers; time mapping through layer offsets; path expressions in values.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/tf/token.h"
#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::usd::vt {

// The names of the primitive numeric types in cast errors.
inline constexpr std::string_view kU8Name = "u8";
inline constexpr std::string_view kI32Name = "i32";
inline constexpr std::string_view kU32Name = "u32";
inline constexpr std::string_view kI64Name = "i64";
inline constexpr std::string_view kU64Name = "u64";
inline constexpr std::string_view kF32Name = "f32";
inline constexpr std::string_view kF64Name = "f64";
inline constexpr std::string_view kHalfName = "rovuvirod::usd::gf::Half";

struct CastError {
  enum Kind { TypeMismatch, OutOfRange } kind;
  std::string_view target;  // what was asked for
  std::string_view actual;  // the value's type name

  // "cannot cast {actual} to {target}" / "{actual} value is out of range for {target}"
  std::string display() const;
  void fmt_debug(std::string& out, bool multi_line) const;
  common::ErrorKind error_kind() const {
    return kind == OutOfRange ? common::ErrorKind::out_of_range : common::ErrorKind::invalid_argument;
  }
  friend bool operator==(const CastError&, const CastError&) = default;
};

// The error of checking a value against an attribute's declared type.
struct ValueTypeError {
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  struct Unregistered {
    tf::Token type_name;
    friend bool operator==(const Unregistered&, const Unregistered&) = default;
  };
  struct Opaque {
    friend bool operator==(const Opaque&, const Opaque&) = default;
  };
  struct Mismatch {
    tf::Token expected;
    ValueType actual;
    friend bool operator==(const Mismatch&, const Mismatch&) = default;
  };
  std::variant<Empty, Unregistered, Opaque, Mismatch, CastError> v;

  std::string display() const;
  void fmt_debug(std::string& out, bool multi_line) const;
  common::ErrorKind error_kind() const;  // a cast error's own, else invalid_argument
  friend bool operator==(const ValueTypeError&, const ValueTypeError&) = default;
};

// Converts a value to the target type (callers pass values of another type).
common::Expected<Value, ValueTypeError> cast_to(Value value, ValueType target);

common::Expected<int32_t, CastError> to_i32(const Value& value);
common::Expected<float, CastError> as_f32(const Value& value);
common::Expected<double, CastError> as_f64(const Value& value);
// Quaternions and 4-vectors as four doubles in storage order.
std::optional<std::array<double, 4>> as_vec4d(const Value& value);

// A PathExpression value as it is; String and Token values parsed; none otherwise.
std::optional<sdf::PathExpression> into_path_expression(Value value);
// Every "%_" in PathExpression and PathExpressionVec values replaced by Nothing.
Value resolve_weaker_references(const Value& value);

// Maps every time inside the value through the offset; none when the value holds no time.
std::optional<Value> apply_layer_offset(const Value& value, const sdf::LayerOffset& offset);
void apply_to_time_samples(const sdf::LayerOffset& offset, TimeSamples& samples);
TimeSamples clone_time_samples(const TimeSamples& samples);
// Strictly increasing time order; samples sharing a time merge into the
// first one's place and time with the last one's value.
TimeSamples sort_dedup_time_samples(TimeSamples samples);

}  // namespace rovuvirod::usd::vt
