// Calls f(std::integral_constant<ValueType, K>{}) for the runtime type t.
#pragma once

#include <type_traits>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/sdf/path_expression.h"
#include "rovuvirod/usd/sdf/reference.h"
#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::usd::vt::detail {

template <ValueType K>
using Tag = std::integral_constant<ValueType, K>;

template <class F>
decltype(auto) dispatch(ValueType t, F&& f) {
  switch (t) {
#define ROVU_VT_CASE(name, payload, boxed) \
  case ValueType::name:                    \
    return f(Tag<ValueType::name>{});
    ROVU_VT_VALUE_TYPES(ROVU_VT_CASE)
#undef ROVU_VT_CASE
  }
  ::rovuvirod::common::fatal("value holds an unknown type code", __FILE__, __LINE__);
}

}  // namespace rovuvirod::usd::vt::detail
