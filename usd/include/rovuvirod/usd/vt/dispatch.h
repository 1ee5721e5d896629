// Calls f(std::integral_constant<ValueType, K>{}) for the runtime type t: the
// one switch over every value type, for code that handles each payload type.
#pragma once

#include <type_traits>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/path/path_expression.h"
#include "rovuvirod/usd/vt/list_op.h"
#include "rovuvirod/usd/vt/reference.h"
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
