// Point instancers: one matrix per instance from the per-instance arrays
// (positions, scales, orientations) read once at a base time and moved
// from there by velocities, accelerations and angular velocities; the
// instance mask from "inactiveIds" and "invisibleIds"; and the matrices of
// the instances of one prototype.
//
// Matrices use the row-vector convention (p·M, translation in the last
// row): an instance's matrix is Scale · Orientation · AngularRotation ·
// Translation. Reads only; handles belong to the stage's thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/gf/math.h"
#include "rovuvirod/usd/objects/objects.h"
#include "rovuvirod/usd/vt/list_op.h"
#include "rovuvirod/usd_schemas/errors.h"

namespace rovuvirod::usd_schemas::geom {

namespace point_instancer {

// A time code of a read: none is the default time.
using TimeSelector = std::optional<double>;

// Typed array reads at a time code: opinions of another type are passed
// over, the definition's fallback stands in for nothing authored, a block
// or a value of another type is none; read errors are returned.
common::Expected<std::optional<std::vector<usd::gf::Vec3f>>, lib::SchemaError> read_vec3f_array_at(
    const usd::usd::Attribute& attribute, TimeSelector time);
common::Expected<std::optional<std::vector<usd::gf::Quath>>, lib::SchemaError> read_quath_array_at(
    const usd::usd::Attribute& attribute, TimeSelector time);
common::Expected<std::optional<std::vector<usd::gf::Quatf>>, lib::SchemaError> read_quatf_array_at(
    const usd::usd::Attribute& attribute, TimeSelector time);
common::Expected<std::optional<std::vector<int32_t>>, lib::SchemaError> read_int_array_at(
    const usd::usd::Attribute& attribute, TimeSelector time);
common::Expected<std::optional<std::vector<int64_t>>, lib::SchemaError> read_int64_array_at(
    const usd::usd::Attribute& attribute, TimeSelector time);

enum class SampleKind : uint8_t { Default, Sampled, Missing };

// One array read around a base time: at the lower bracketing sample
// (Sampled), at the default time when there are no samples (Default), or
// nothing of the expected type (Missing). The following bracket is the
// pair of samples the base time moves into.
template <class T>
struct SampledArray {
  SampleKind kind = SampleKind::Missing;
  double sample_time = 0;
  std::optional<std::pair<double, double>> following;
  std::vector<T> elements;
};

common::Expected<SampledArray<usd::gf::Vec3f>, lib::SchemaError> read_sampled_vec3f(
    const usd::usd::Attribute& attribute, double base_time);
// quatf or quath elements, widened to doubles in stored order.
common::Expected<SampledArray<usd::gf::Quatd>, lib::SchemaError> read_sampled_quat(
    const usd::usd::Attribute& attribute, double base_time, bool quatf);

// The bracket of t among sorted sample times: none without samples,
// (first, first) before the first, (last, last) after the last, (s, s) on
// a sample, else the two neighbours.
std::optional<std::pair<double, double>> bracket_samples(std::span<const double> times, double t);

// Two sampled arrays that extrapolate together: both sampled, both with a
// following bracket, and sample times and brackets equal.
template <class A, class B>
bool arrays_match(const SampledArray<A>& a, const SampledArray<B>& b) {
  constexpr double kEpsilon = 2.220446049250313e-16;
  if (a.kind != SampleKind::Sampled || b.kind != SampleKind::Sampled || !a.following || !b.following)
    return false;
  return std::fabs(a.sample_time - b.sample_time) < kEpsilon &&
         std::fabs(a.following->first - b.following->first) < kEpsilon &&
         std::fabs(a.following->second - b.following->second) < kEpsilon;
}

}  // namespace point_instancer

// Produces the matrices of one time code's instances; borrows its arrays
// (an empty one is not applied) and must not outlive them.
class InstanceMatrixIter {
 public:
  struct Inputs {
    size_t count = 0;
    std::span<const usd::gf::Vec3f> positions;
    std::span<const usd::gf::Vec3f> velocities;
    std::span<const usd::gf::Vec3f> accelerations;
    std::span<const usd::gf::Vec3f> scales;
    std::span<const usd::gf::Quatd> orientations;
    std::span<const usd::gf::Vec3f> angular_velocities;
    double velocity_delta = 0;          // seconds
    double angular_velocity_delta = 0;  // seconds
  };
  explicit InstanceMatrixIter(const Inputs& inputs) : in_(inputs) {}
  // The next instance's matrix; none after the last.
  std::optional<usd::gf::Matrix4d> next();

 private:
  Inputs in_;
  size_t i_ = 0;
};

// Visible instances: entry i false hides instance i (by position in "ids"
// when the instancer has ids). An empty mask hides nothing; instances past
// the end of a mask stay visible.
using InstanceMask = std::vector<bool>;

struct PointInstancer {
  // One matrix list per requested time code (none: the default time), one
  // matrix per entry of proto_indices. Fails when "positions" has no value
  // or a length other than proto_indices'.
  static common::Expected<std::vector<std::vector<usd::gf::Matrix4d>>, lib::SchemaError> instance_transforms(
      const usd::usd::Prim& prim, std::span<const point_instancer::TimeSelector> times, double base_time,
      std::span<const int32_t> proto_indices);

  // The mask at a numeric time code from "inactiveIds" and "invisibleIds";
  // empty when nothing is hidden.
  static common::Expected<InstanceMask, lib::SchemaError> compute_mask(const usd::usd::Prim& prim,
                                                                       double time);

  // The matrices of the visible instances of one prototype, in instance
  // order; instances with a negative prototype index or without a matrix
  // are skipped.
  static std::vector<usd::gf::Matrix4d> transforms_of_prototype(std::span<const int32_t> proto_indices,
                                                                int32_t prototype, const InstanceMask& mask,
                                                                std::span<const usd::gf::Matrix4d> matrices);
};

// The items an int64 list op gives when applied to an empty list.
std::vector<int64_t> list_op_items(const usd::sdf::ListOp<int64_t>& op);

}  // namespace rovuvirod::usd_schemas::geom
