// Two small helpers of stage-side composition: a prim path expanded through
// a table of root-prim alternatives, and one item list of a token list op
// as strings under the list's duplicate rule.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "rovuvirod/usd/path/path.h"
#include "rovuvirod/usd/tf/token.h"

namespace rovuvirod::usd::usd {

using RootAlternatives = std::unordered_map<sdf::Path, std::vector<sdf::Path>>;

// The path with its root prim replaced by each alternative, in order (the
// path alone when the table has no entry for its root prim).
std::vector<sdf::Path> expand_root_alternatives(const sdf::Path& path, const RootAlternatives& table);

// List kinds: 0 explicit, 1 added, 2 prepended, 3 appended, 4 deleted, 5 ordered.
// Explicit, prepended and deleted lists keep each text's first occurrence,
// appended lists its last; added and ordered lists stay as they are.
std::vector<std::string> token_items_to_strings(uint8_t list_kind, std::vector<tf::Token> items);

}  // namespace rovuvirod::usd::usd
