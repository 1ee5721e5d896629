// Texts of the text layer format shared by the value output and the text
// writer: string literals, asset paths and layer offsets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rovuvirod::usd::usda {

// A string literal: single quotes when the text holds a double quote and no
// single quote, else double quotes; tripled quotes when it holds a line feed.
void write_quoted_string(std::string& out, std::string_view text);
// "@text@", or "@@@text@@@" when the text holds "@"; nothing is escaped.
void write_asset_path(std::string& out, std::string_view text);
// Nothing for an offset within 1e-6 of the identity; otherwise the entries
// "offset = " and "scale = " that differ from 0 and 1, inline as
// " (offset = 2; scale = 0.5)" or one per line at the given level.
void write_layer_offset(std::string& out, double offset, double scale, bool block, size_t level);

}  // namespace rovuvirod::usd::usda
