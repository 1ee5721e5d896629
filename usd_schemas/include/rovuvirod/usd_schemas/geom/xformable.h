// The ordered transform operations of a composed Xformable prim, each bound
// to its attribute through a query that callers read at every time code.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/attribute.h"
#include "rovuvirod/usd_schemas/geom/xform_op.h"

namespace rovuvirod::usd_schemas::geom {

struct XformOp {
  usd::usd::AttributeQuery query;
  XformOpType kind = XformOpType::None;  // None is kept; callers skip it
  bool invert = false;
};

struct XformOps {
  std::vector<XformOp> ops;
  bool resets_xform_stack = false;
};

// The prim's operations in "xformOpOrder" order (read at the default time,
// token arrays only, the schema's fallback when unauthored). A prim that is
// not Xformable, or has no usable order, gives none and false.
common::Expected<XformOps, usd::usd::Error> ordered_ops(const usd::usd::Prim& prim);

}  // namespace rovuvirod::usd_schemas::geom
