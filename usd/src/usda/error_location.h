// Where a parse failure is shown: the marked line(s) of the failing span.
#pragma once

#include <cstddef>
#include <string_view>

#include "rovuvirod/usd/usda/parse_error.h"

namespace rovuvirod::usd::usda {

// The ParseError of a failure whose last span is [start, end) of the text
// (an end-of-input failure passes (L, L)). Long lines are cut to a window of
// 160 bytes around the marker.
ParseError locate_parse_error(RawError cause, std::string_view text, size_t start, size_t end);

}  // namespace rovuvirod::usd::usda
