#include "rovuvirod/usd/vt/getters.h"
#include "rovuvirod/common/expected.h"

#include <type_traits>

namespace rovuvirod::usd::vt {

namespace {

using VT = ValueType;

std::unexpected<CastError> mismatch(std::string_view target, const Value& value) {
  return std::unexpected(CastError{CastError::TypeMismatch, target, value.type_name()});
}

template <class To, class From>
To convert(const From& c) {
  if constexpr (std::is_same_v<From, gf::Half>) {
    if constexpr (std::is_same_v<To, float>) {
      return gf::half_to_float(c);
    } else {
      return static_cast<To>(gf::half_to_double(c));
    }
  } else {
    return static_cast<To>(c);
  }
}

// An array of fixed-size groups (vectors or quaternions) converted component
// by component into fresh storage of exactly the source length.
template <class Out, class In>
std::vector<Out> convert_groups(const std::vector<In>& in) {
  std::vector<Out> out(in.size());
  for (size_t i = 0; i < in.size(); ++i)
    for (size_t k = 0; k < Out::size(); ++k) out[i][k] = convert<float>(in[i][k]);
  return out;
}

template <class Out, class In>
std::vector<Out> convert_scalars(const std::vector<In>& in) {
  std::vector<Out> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = convert<Out>(in[i]);
  return out;
}

template <class V>
std::vector<float> components(const V& v) {
  return std::vector<float>(v.c.begin(), v.c.end());
}

template <class V>
gf::Vec3d widen3(const V& v) {
  return gf::Vec3d{{convert<double>(v[0]), convert<double>(v[1]), convert<double>(v[2])}};
}

}  // namespace

common::Expected<int32_t, CastError> take_int(Value value) {
  if (const int32_t* v = value.get<VT::Int>()) return *v;
  return mismatch("Int", value);
}

common::Expected<tf::Token, CastError> take_token(Value value) {
  if (value.is<VT::Token>()) return std::move(value).take<VT::Token>();
  return mismatch("Token", value);
}

common::Expected<AssetPath, CastError> take_asset_path(Value value) {
  if (value.is<VT::AssetPath>()) return std::move(value).take<VT::AssetPath>();
  return mismatch("AssetPath", value);
}

common::Expected<std::vector<int32_t>, CastError> take_int_array(Value value) {
  if (value.is<VT::IntVec>()) return std::move(value).take<VT::IntVec>();
  return mismatch("IntVec", value);
}

common::Expected<tf::Token, CastError> into_token(Value value) {
  if (value.is<VT::Token>()) return std::move(value).take<VT::Token>();
  if (value.is<VT::String>()) return tf::Token::from_string(std::move(value).take<VT::String>());
  return mismatch(kTokenTypeName, value);
}

common::Expected<gf::Vec3d, CastError> as_vec3d(const Value& value) {
  if (const auto* v = value.get<VT::Vec3h>()) return widen3(*v);
  if (const auto* v = value.get<VT::Vec3f>()) return widen3(*v);
  if (const auto* v = value.get<VT::Vec3d>()) return *v;
  if (const auto* v = value.get<VT::Vec3i>()) return widen3(*v);
  return mismatch(kVec3dTypeName, value);
}

common::Expected<std::array<double, 4>, CastError> as_vec4d_checked(const Value& value) {
  if (std::optional<std::array<double, 4>> v = as_vec4d(value)) return *v;
  return mismatch(kVec4dTypeName, value);
}

common::Expected<gf::Vec3f, CastError> as_vec3f(const Value& value) {
  auto d = as_vec3d(value);
  if (!d) return mismatch(kVec3fTypeName, value);
  return gf::Vec3f{{static_cast<float>((*d)[0]), static_cast<float>((*d)[1]), static_cast<float>((*d)[2])}};
}

common::Expected<std::vector<float>, CastError> into_float_array(Value value) {
  switch (value.type()) {
    case VT::FloatVec:
      return std::move(value).take<VT::FloatVec>();
    case VT::HalfVec:
      return convert_scalars<float>(*value.get<VT::HalfVec>());
    case VT::DoubleVec:
      return convert_scalars<float>(*value.get<VT::DoubleVec>());
    case VT::Vec2f:
      return components(*value.get<VT::Vec2f>());
    case VT::Vec3f:
      return components(*value.get<VT::Vec3f>());
    case VT::Vec4f:
      return components(*value.get<VT::Vec4f>());
    default:
      return mismatch(kFloatArrayTypeName, value);
  }
}

common::Expected<std::vector<gf::Vec3f>, CastError> into_vec3f_array(Value value) {
  switch (value.type()) {
    case VT::Vec3fVec:
      return std::move(value).take<VT::Vec3fVec>();
    case VT::Vec3hVec:
      return convert_groups<gf::Vec3f>(*value.get<VT::Vec3hVec>());
    case VT::Vec3dVec:
      return convert_groups<gf::Vec3f>(*value.get<VT::Vec3dVec>());
    default:
      return mismatch(kVec3fArrayTypeName, value);
  }
}

common::Expected<std::vector<gf::Quatf>, CastError> into_quatf_array(Value value) {
  switch (value.type()) {
    case VT::QuatfVec:
      return std::move(value).take<VT::QuatfVec>();
    case VT::QuathVec:
      return convert_groups<gf::Quatf>(*value.get<VT::QuathVec>());
    case VT::QuatdVec:
      return convert_groups<gf::Quatf>(*value.get<VT::QuatdVec>());
    default:
      return mismatch(kQuatfArrayTypeName, value);
  }
}

}  // namespace rovuvirod::usd::vt
