// Instance matrices and masks of a point instancer on the stage.
#include "usd_in/instancer_stage.h"

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd_schemas/geom/point_instancer.h"

namespace rovuvirod::scene::usd_in {
namespace {

namespace geom = usd_schemas::geom;
namespace pi = geom::point_instancer;
using usd_schemas::lib::SchemaError;

}  // namespace

std::string schema_error_to_string(const SchemaError& error) {
  return error.display();
}

common::Expected<std::vector<usd::gf::Matrix4d>, SchemaError> instancer_transforms_at(
    const usd::usd::Prim& prim, double time, double base_time) {
  auto path = prim.path.append_property("protoIndices");
  const usd::usd::Attribute attribute{prim.stage, path ? std::move(*path) : usd::sdf::Path::empty()};

  auto samples = usd::usd::sample_times(attribute);
  if (!samples) return std::unexpected(SchemaError(std::move(samples.error())));
  std::vector<double> times;
  if (*samples)
    for (const usd::vt::TimeSample& s : **samples) times.push_back(s.time);
  const auto bracket = pi::bracket_samples(times, base_time);

  auto indices =
      pi::read_int_array_at(attribute, bracket ? pi::TimeSelector(bracket->first) : pi::TimeSelector());
  if (!indices) return std::unexpected(std::move(indices.error()));
  if (!*indices)
    return std::unexpected(SchemaError::make(SchemaError::Code::NoValueToComputeFrom, {attribute.path}));

  const pi::TimeSelector asked[] = {time};
  auto matrices = geom::PointInstancer::instance_transforms(prim, asked, base_time, **indices);
  if (!matrices) return std::unexpected(std::move(matrices.error()));
  return std::move(matrices->front());
}

std::vector<bool> instance_mask_at(const usd::usd::Prim& prim, double time) {
  auto mask = geom::PointInstancer::compute_mask(prim, time);
  return mask ? std::move(*mask) : std::vector<bool>{};
}

}  // namespace rovuvirod::scene::usd_in
