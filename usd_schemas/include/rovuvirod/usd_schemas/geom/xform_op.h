// Transform operations of Xformable prims: the 19 operation kinds named by
// an operation attribute's second name component, the 4x4 matrix of one
// operation from its kind, value and invert flag, and the walk over an
// "xformOpOrder" list (reset markers, "!invert!" prefixes, entries that
// name no attribute).
//
// Matrices use the row-vector convention: p·M, translation in the last row,
// and in A·B the transform A applies first.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/gf/math.h"
#include "rovuvirod/usd/path/path.h"
#include "rovuvirod/usd/tf/token.h"
#include "rovuvirod/usd/usd/error.h"
#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::usd_schemas::geom {

enum class XformOpType : uint8_t {
  Translate = 0,
  TranslateX,
  TranslateY,
  TranslateZ,
  Scale,
  ScaleX,
  ScaleY,
  ScaleZ,
  RotateX,
  RotateY,
  RotateZ,
  RotateXYZ,
  RotateXZY,
  RotateYXZ,
  RotateYZX,
  RotateZXY,
  RotateZYX,
  Orient,
  Transform,
  None = 255,  // a name whose second component is no kind
};

// "translate" ... "transform"; "" for None.
std::string_view name(XformOpType kind) noexcept;
// The kind named by the second ':'-separated component of an attribute
// name ("xformOp:rotateXYZ:pivot" gives RotateXYZ); None otherwise.
XformOpType from_op_name(std::string_view attribute_name) noexcept;

// The rotation about axis 0 (x), 1 (y) or 2 (z) by degrees.
usd::gf::Matrix4d axis_rotation(size_t axis, double degrees);

// The matrix of one operation. A value of a shape the kind does not take
// gives the identity; none only for an inverted singular "transform".
std::optional<usd::gf::Matrix4d> op_matrix(XformOpType kind, const usd::vt::Value& value, bool invert);

// One entry of a prim's operation list: the operation's attribute (the
// prim's path with the entry's name appended), its kind (None kept) and
// whether the entry was inverted.
struct XformOpEntry {
  usd::sdf::Path attribute;
  XformOpType kind = XformOpType::None;
  bool invert = false;
};

struct OrderedOps {
  std::vector<XformOpEntry> ops;
  bool resets_xform_stack = false;
};

// Whether a path holds an attribute (authored, or declared by the prim's
// schema); the empty path never does.
using IsAttribute = std::function<common::Expected<bool, usd::usd::Error>(const usd::sdf::Path&)>;

// Walks an "xformOpOrder" list for the prim at `prim`: "!resetXformStack!"
// drops what came before and sets the flag, "!invert!" marks an inverted
// entry, entries that name no attribute are skipped; an error of the
// attribute test is returned.
common::Expected<OrderedOps, usd::usd::Error> ops_from_order(const usd::sdf::Path& prim,
                                                             const std::vector<usd::tf::Token>& order,
                                                             const IsAttribute& is_attribute);

}  // namespace rovuvirod::usd_schemas::geom
