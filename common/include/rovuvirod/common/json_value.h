// Whole JSON documents as nlohmann::json values, read by the strict reader and
// written by the compact writer. Kept apart from json_reader.h and
// json_writer.h so that only the users of values pay for nlohmann's header.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rovuvirod/common/error.h"
#include "rovuvirod/common/json_reader.h"

namespace rovuvirod::common {

// Reads one document with JsonReader's rules (duplicate keys, limits, UTF-8,
// nothing after the value). Integers become number_unsigned when not negative,
// number_integer when negative; integers outside 64 bits are refused. Objects
// hold their keys in bytewise order.
Result<nlohmann::json> parse_json_value(std::string_view text, JsonLimits limits = {});

// Reads the next value from a reader that is in the middle of a document.
Result<nlohmann::json> read_json_value(JsonReader& reader);

// Appends the compact form of `value`: keys in the object's own order (bytewise
// for nlohmann::json), doubles by format_json_f64. Binary values are a fault.
void write_json_value(std::string& out, const nlohmann::json& value);
std::string write_json_value(const nlohmann::json& value);

}  // namespace rovuvirod::common
