// The text layer format: reading a layer's text into layer data, and
// writing any layer data as text.
//
// Entry points:
//   parse_layer(text)          text -> in-memory Data, or a ParseError
//   read_bytes(bytes, name)    checks UTF-8, parses; errors carry the name
//   can_read(bytes)            "#usda " after white space
//   write(data, sink)          the canonical text through an 8 KiB buffer
//   write_to_bytes(data)       the same into a new byte vector
#pragma once

#include <expected>
#include <string_view>

#include "rovuvirod/usd/sdf/layer_data.h"
#include "rovuvirod/usd/usda/parse_error.h"

namespace rovuvirod::usd::usda {

// Parses the whole text of a layer (valid UTF-8) into a new Data. The
// error's source_name is unset; callers fill in the layer's identifier.
std::expected<sdf::Data, ParseError> parse_layer(std::string_view text);

}  // namespace rovuvirod::usd::usda
