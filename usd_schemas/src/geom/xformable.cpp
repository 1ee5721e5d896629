/*
 * Gives a prim's transform ops in authored order by reading the order tokens, keeping those whose
 * attribute exists and wrapping each in an AttributeQuery.
 */
#include "rovuvirod/usd_schemas/geom/xformable.h"

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd_schemas/geom/read.h"

namespace rovuvirod::usd_schemas::geom {

using VT = usd::vt::ValueType;

common::Expected<XformOps, usd::usd::Error> ordered_ops(const usd::usd::Prim& prim) {
  auto xformable = is_a(prim, "Xformable");
  if (!xformable) return std::unexpected(std::move(xformable.error()));
  // A prim of another type is no error: it yields no ops and no reset, just like one without a
  // usable order.
  if (!*xformable) return XformOps{};
  // The order is read at the default time: its samples are never consulted.
  auto order = read_value_or_fallback(attribute(prim, "xformOpOrder"), std::nullopt, token_array);
  if (!order) return std::unexpected(std::move(order.error()));
  if (!*order || !(*order)->is<VT::TokenVec>()) return XformOps{};
  // This reference points into order, which must stay alive and unchanged until the walk is done.
  const std::vector<usd::tf::Token>& tokens = *(*order)->get<VT::TokenVec>();
  auto walked = ops_from_order(prim.path, tokens, [&](const usd::sdf::Path& path) {
    return usd::usd::attribute_exists(usd::usd::Attribute{prim.stage, path});
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  XformOps out;
  // Carried over separately because a reset can stand with no ops after it.
  out.resets_xform_stack = walked->resets_xform_stack;
  out.ops.reserve(walked->ops.size());
  for (XformOpEntry& e : walked->ops)
    out.ops.push_back(
        XformOp{usd::usd::AttributeQuery(prim.stage, std::move(e.attribute)), e.kind, e.invert});
  return out;
}

}  // namespace rovuvirod::usd_schemas::geom
