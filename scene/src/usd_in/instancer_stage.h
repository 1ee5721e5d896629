// The stage side of a point instancer's record: its instance matrices and
// its mask at the import's time code, computed by the schema library.
// Reads only; the handles belong to the reader thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/gf/math.h"
#include "rovuvirod/usd/objects/objects.h"
#include "rovuvirod/usd_schemas/errors.h"

namespace rovuvirod::scene::usd_in {

// The display text of a schema library error.
std::string schema_error_to_string(const usd_schemas::lib::SchemaError& error);

// One matrix per instance at `time`: protoIndices is read at the sample at
// or before `base_time` (the first sample when it comes earlier, the
// default without samples), and the per-instance arrays are taken and moved
// from `base_time` by the schema library. An instancer without protoIndices
// fails with "<attribute path> holds no value to compute from".
common::Expected<std::vector<usd::gf::Matrix4d>, usd_schemas::lib::SchemaError> instancer_transforms_at(
    const usd::usd::Prim& prim, double time, double base_time);

// The instances that "inactiveIds" and "invisibleIds" leave visible at
// `time`; a mask that cannot be computed keeps every instance (empty).
std::vector<bool> instance_mask_at(const usd::usd::Prim& prim, double time);

}  // namespace rovuvirod::scene::usd_in
