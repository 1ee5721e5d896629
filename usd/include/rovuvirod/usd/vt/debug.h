// Debug text of values: the type name and, for types with a payload, the
// payload's debug text in parentheses ("Double(2.0)", "Token(\"xform\")",
// "ValueBlock"), in the grammar of tf/debug.h.
#pragma once

#include <string>

#include "rovuvirod/usd/tf/debug.h"
#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::usd::vt {

void fmt_value_debug(std::string& out, const Value& value, bool multi_line);
std::string value_debug_text(const Value& value);  // single-line form

// The payload and record forms, as members of a larger debug text.
void debug_into(tf::DebugOut& d, const Value& value);
void debug_into(tf::DebugOut& d, const Dictionary& dict);
void debug_into(tf::DebugOut& d, const sdf::LayerOffset& offset);
void debug_into(tf::DebugOut& d, const sdf::Reference& reference);
void debug_into(tf::DebugOut& d, const sdf::Payload& payload);
void debug_into(tf::DebugOut& d, const AssetPath& path);
// "ValueType" names print bare.
void debug_into(tf::DebugOut& d, ValueType type);

}  // namespace rovuvirod::usd::vt
