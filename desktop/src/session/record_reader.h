// Reading of the session records' JSON: an object whose known keys are read
// (unknown keys skipped, a key given twice refused, required keys checked,
// null taken as absent for optional keys), or the array of the values in the
// record's order (optional values at the end may be left out).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rovuvirod/common/json_reader.h"

namespace rovuvirod::desktop::auth {

struct RecordField {
  std::string_view key;
  bool required = true;
  std::function<common::Status(common::JsonReader&)> read;
};

common::Status read_record_value(common::JsonReader& r, std::span<const RecordField> fields);

// Optional text: null or absent is none; any other non-string is refused.
common::Status read_optional_text(common::JsonReader& r, std::optional<std::string>& out);

// Limits for the session records read from the store.
inline constexpr common::JsonLimits kRecordLimits{.max_bytes = 4u << 20, .max_depth = 32};

}  // namespace rovuvirod::desktop::auth
