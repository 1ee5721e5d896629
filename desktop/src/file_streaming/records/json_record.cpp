/*
 * Resolves the fields of one parsed JSON value by position and converts them to typed values,
 * giving an error text for anything that does not fit. The RecordIn constructor looks up each
 * field name once and keeps pointers; the accessors index that table in the order the names were
 * given. Callers check error() first, because after a refused value the table holds only nulls and
 * the accessors would report missing fields instead of the real cause. The pointers lead into the
 * caller's value, which must outlive the record and stay unchanged.
 */
#include "file_streaming/records/json_record.h"

#include <fmt/format.h>

#include <algorithm>

#include "rovuvirod/common/json_writer.h"

namespace rovuvirod::desktop::file_streaming {

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", common::format_json_f64(v.get<double>()));
    case Json::value_t::string: {
      std::string out = "string ";
      common::append_json_string(out, v.get_ref<const std::string&>());
      return out;
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Binary and discarded values, the two remaining nlohmann types.
    default:
      return "value";
  }
}

common::Result<std::string> json_text(const Json& v) {
  if (!v.is_string()) return malformed(fmt::format("invalid type: {}, expected a string", describe_json(v)));
  return v.get<std::string>();
}

common::Result<uint64_t> json_count(const Json& v) {
  // The unsigned test comes first because is_number_integer() is true for unsigned values too. So
  // 5 is returned, -1 gives "invalid value: integer `-1`, expected u64", and 1.5 gives "invalid
  // type: floating point `1.5`, expected u64".
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer())
    return malformed(fmt::format("invalid value: {}, expected u64", describe_json(v)));
  return malformed(fmt::format("invalid type: {}, expected u64", describe_json(v)));
}

common::Result<bool> json_flag(const Json& v) {
  if (!v.is_boolean())
    return malformed(fmt::format("invalid type: {}, expected a boolean", describe_json(v)));
  return v.get<bool>();
}

RecordIn::RecordIn(const Json& value, std::string_view name, std::initializer_list<std::string_view> fields,
                   size_t required_in_array, const std::vector<std::string>* repeated)
    : name_(name) {
  for (auto f : fields) keys_.emplace_back(f);
  // Sized before any early return, so an index within the field list can be used even when the
  // record was refused.
  found_.assign(keys_.size(), nullptr);
  if (value.is_object() && repeated) {
    // Runs in declaration order: when two fields are repeated, the one declared first is named.
    for (const auto& key : keys_)
      if (std::find(repeated->begin(), repeated->end(), key) != repeated->end()) {
        error_ = fmt::format("duplicate field `{}`", key);
        return;
      }
  }
  if (value.is_object()) {
    for (size_t i = 0; i < keys_.size(); ++i) {
      auto it = value.find(keys_[i]);
      if (it != value.end()) found_[i] = &*it;
    }
  } else if (value.is_array()) {
    size_t n = value.size();
    // With four fields of which three are required, arrays of three or four elements pass and two
    // or five fail; the text names the full four in both cases.
    if (n < required_in_array || n > keys_.size()) {
      error_ = fmt::format("invalid length {}, expected struct {} with {} elements", n, name_, keys_.size());
      return;
    }
    for (size_t i = 0; i < n; ++i) found_[i] = &value[i];
  } else {
    error_ = fmt::format("invalid type: {}, expected struct {}", describe_json(value), name_);
  }
}

// The index is not checked; it must be below the number of names given to the constructor.
const Json* RecordIn::field(size_t index) const {
  return found_[index];
}

common::Result<const Json*> RecordIn::required(size_t index) const {
  if (!found_[index]) return malformed(fmt::format("missing field `{}`", keys_[index]));
  return found_[index];
}

common::Result<std::string> RecordIn::text(size_t index) const {
  return json_text(*ROVU_TRY(required(index)));
}

common::Result<std::optional<std::string>> RecordIn::optional_text(size_t index) const {
  // Absent and null both read as empty, but a value of another type is still an error.
  const Json* v = found_[index];
  if (!v || v->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(ROVU_TRY(json_text(*v)));
}

common::Result<uint64_t> RecordIn::count(size_t index) const {
  return json_count(*ROVU_TRY(required(index)));
}

common::Result<std::optional<uint64_t>> RecordIn::optional_count(size_t index) const {
  const Json* v = found_[index];
  if (!v || v->is_null()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(ROVU_TRY(json_count(*v)));
}

common::Result<bool> RecordIn::flag(size_t index) const {
  return json_flag(*ROVU_TRY(required(index)));
}

common::Result<bool> RecordIn::flag_or_false(size_t index) const {
  const Json* v = found_[index];
  if (!v) return false;
  return json_flag(*v);
}

}  // namespace rovuvirod::desktop::file_streaming
