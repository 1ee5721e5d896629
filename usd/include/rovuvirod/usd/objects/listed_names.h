// Whether a prim surely lists no property name with a given start, told
// from the stage's layers rather than from the prim's own specs: a stage
// whose layers list no such name answers for every prim it has composed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/objects.h"

namespace rovuvirod::usd::usd::composition {

// How far one caller has searched a stage's layers (in the order its layer
// graph admitted them) for listed names with its prefix. The caller keeps
// it for as long as it keeps its answers for the stage: layers are searched
// once, as they are admitted; edits made to a searched layer are not seen.
// Each call searches a few specs more, so a stage read little is not
// searched through.
struct ListedNameSearch {
  size_t searched = 0;      // admitted layers searched through
  size_t at = 0;            // how far the next one is searched
  uint32_t last_layer = 0;  // the last layer searched through, to tell a changed order
  bool listed = false;      // a layer searched lists such a name (or may)
};

// True when read_property_names(stage, prim, false, false) would give no
// name that starts with `prefix` for any of the prims, and compose nothing
// to tell: each, a path of names, is indexed (in its prototype when it lies
// in an instance) and no layer of the stage lists such a name. False when
// that is not sure. Errors are those the first read would meet.
common::Expected<bool, Error> lists_no_property_name_with(Stage& stage, std::span<const Path> prims,
                                                          std::string_view prefix, ListedNameSearch& search);

}  // namespace rovuvirod::usd::usd::composition
