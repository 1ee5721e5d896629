// The predicate functions membership expressions of collections may call.
#pragma once

#include "rovuvirod/usd/path/path_expression_eval.h"

namespace rovuvirod::usd_schemas::shade {

// A fresh library for compiling one membership expression.
usd::sdf::path_expr::PredicateLibrary membership_predicates();

}  // namespace rovuvirod::usd_schemas::shade
