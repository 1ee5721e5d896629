// The names attributes_in_namespace lists, for readers that read by the
// prim and the name and need no attribute path for most of them.
#pragma once

#include <string_view>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/objects.h"

namespace rovuvirod::usd::usd {

// The names of attributes_in_namespace(prim, prefix), in its order; each
// makes its attribute's path by prim.path.append_property(name).
common::Expected<std::vector<tf::Token>, Error> attribute_names_in_namespace(const Prim& prim,
                                                                             std::string_view prefix);

}  // namespace rovuvirod::usd::usd
