// Primvars: attributes in the "primvars:" namespace with an interpolation,
// an element size, an optional ":indices" companion attribute and, for
// string primvars, an optional ":idFrom" relationship that supplies the
// value. Lookups by name, metadata reads, indexed flattening and the
// flattened value at a time code.
//
// Every read goes back to the stage; nothing is cached. Handles hold a
// stage reference and belong to the stage's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/objects.h"
#include "rovuvirod/usd/tf/token.h"
#include "rovuvirod/usd/vt/value.h"
#include "rovuvirod/usd_schemas/errors.h"

namespace rovuvirod::usd_schemas::geom {

template <class T>
using SchemaResult = common::Expected<T, lib::SchemaError>;

// How a primvar's elements map onto the geometry; an absent interpolation
// reads as Constant.
enum class Interpolation : uint8_t { Constant = 0, Uniform = 1, Varying = 2, Vertex = 3, FaceVarying = 4 };

// "constant", "uniform", "varying", "vertex" or "faceVarying".
std::string_view interpolation_name(Interpolation interpolation) noexcept;
// A Token holding one of the five names exactly; anything else fails with
// the cast error naming "Interpolation" and the value's type.
SchemaResult<Interpolation> interpolation_from_value(usd::vt::Value value);
// 0 for "constant", 1 for "vertex", 2 for any other text.
uint8_t interpolation_token_class(const usd::tf::Token& token) noexcept;

// The property name of a primvar name: the name itself when it already
// starts with "primvars:", else the name behind that prefix. A candidate
// ending in ":indices" is refused with the reserved-name error, which
// carries the name as given.
SchemaResult<std::string> primvar_attribute_name(std::string_view name);

// A primvar's id target: the ":idFrom" relationship of a "string" or
// "string[]" (is_array) primvar.
struct PrimvarIdTarget {
  usd::usd::Relationship relationship;
  bool is_array = false;
};

class Primvar {
 public:
  // Made without checking that the property exists.
  explicit Primvar(usd::usd::Attribute attribute) : attribute_(std::move(attribute)) {}

  const usd::usd::Attribute& attribute() const { return attribute_; }
  const usd::sdf::Path& path() const { return attribute_.path; }

  // "elementSize" as an Int; an authored value of another type fails with
  // the cast error naming "Int", a fallback of another type is none.
  SchemaResult<std::optional<int32_t>> element_size_metadata() const;
  // The element size, 1 when none is found. The range is not checked.
  SchemaResult<int32_t> element_size() const;
  // "interpolation"; Constant when none is found or a fallback does not
  // convert; an authored value that does not convert fails.
  SchemaResult<Interpolation> interpolation() const;
  // "interpolation" as a token; "constant" for none or any non-token value.
  // Only failed reads are errors.
  SchemaResult<usd::tf::Token> interpolation_token() const;

  // The ":indices" companion (/Mesh.primvars:st gives
  // /Mesh.primvars:st:indices); the empty path when none can be formed.
  usd::usd::Attribute indices_attribute() const;
  // The ":idFrom" relationship of a string or string[] primvar, when a
  // relationship of that name is authored or declared; none otherwise.
  SchemaResult<std::optional<PrimvarIdTarget>> id_target() const;

  // The value at a numeric time code with the definition's fallback; for a
  // primvar with an id target, the target path's text (a String for
  // exactly one target, a one-element StringVec of the first target).
  SchemaResult<std::optional<usd::vt::Value>> value_at(double time) const;
  // The value flattened through its authored indices and narrowed to
  // floats: FloatVec as it is, DoubleVec rounded; other values give none.
  SchemaResult<std::optional<std::vector<float>>> compute_flattened_floats(double time) const;

 private:
  // The reads one after another, each in its own composed access.
  SchemaResult<std::optional<std::vector<float>>> compute_flattened_floats_stepwise(double time) const;

  usd::usd::Attribute attribute_;
};

// The primvar lookups on a prim.
struct PrimvarsAPI {
  // Whether the prim has an attribute (authored, or declared by its schema)
  // of the primvar's name; a refused name gives false.
  static SchemaResult<bool> has_primvar(const usd::usd::Prim& prim, std::string_view name);
  // The primvar handle of the name, or the reserved-name error.
  static SchemaResult<Primvar> primvar(const usd::usd::Prim& prim, std::string_view name);
};

// ---- indexed flattening -------------------------------------------------------------------

// Flattens an indexed array value: for each index i, the element_size
// elements starting at i × element_size, in order. A scalar value comes
// back unchanged (its indices unchecked); so does an array of a type the
// gather does not take (PathVec, LayerOffsetVec, ValueVec) once the indices
// pass. Bad indices (negative, or past the value's end; checked in 64 bits)
// give the report: all of them counted, the first five recorded.
// element_size must be at least 1.
common::Expected<usd::vt::Value, lib::IndexReport> flatten_indexed_value(usd::vt::Value value,
                                                                         std::span<const int32_t> indices,
                                                                         uint64_t element_size);

// The elements offset .. offset + element_size - 1 of each offset, as a new
// value of the input's type; none for an unsupported type or an element
// past the end.
std::optional<usd::vt::Value> gather_indexed_elements(const usd::vt::Value& value,
                                                      std::span<const uint64_t> offsets,
                                                      uint64_t element_size);

// "primvar {path} has {report}".
lib::SchemaError invalid_indices_error(const usd::sdf::Path& primvar_path, lib::IndexReport report);

}  // namespace rovuvirod::usd_schemas::geom
