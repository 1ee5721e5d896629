// Reading records of the file-streaming documents out of parsed JSON values,
// with the error texts the log lines show: a record is an object whose other
// keys are skipped, or an array of its fields in declaration order.
//
// Values come from common::parse_json_value (the strict reader: a key given
// twice anywhere is refused there, integers are exact), or from its reading
// with repeats, for documents in which a repeat means something: then a
// record's field given twice is "duplicate field `name`", and repeats of the
// keys it skips change nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_streaming/records/malformed.h"

namespace rovuvirod::desktop::file_streaming {

using Json = nlohmann::json;

// "null", "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json(const Json& value);

class RecordIn {
 public:
  // `required` fields lead; an array may stop after them (the rest read as absent).
  // `repeated`: the keys the record's object gave more than once.
  RecordIn(const Json& value, std::string_view name, std::initializer_list<std::string_view> fields,
           size_t required_in_array, const std::vector<std::string>* repeated = nullptr);

  // The reading error of the record as a whole (wrong type, wrong length), if any.
  const std::optional<std::string>& error() const { return error_; }

  // The field's value; nullptr when absent.
  const Json* field(size_t index) const;
  const std::string& key(size_t index) const { return keys_[index]; }

  common::Result<std::string> text(size_t index) const;
  common::Result<std::optional<std::string>> optional_text(size_t index) const;
  common::Result<uint64_t> count(size_t index) const;
  common::Result<std::optional<uint64_t>> optional_count(size_t index) const;
  common::Result<bool> flag(size_t index) const;             // required
  common::Result<bool> flag_or_false(size_t index) const;    // absent reads as false; null refused
  common::Result<const Json*> required(size_t index) const;  // any value, present

 private:
  std::string name_;
  std::vector<std::string> keys_;
  std::vector<const Json*> found_;
  std::optional<std::string> error_;
};

common::Result<std::string> json_text(const Json& v);
common::Result<uint64_t> json_count(const Json& v);
common::Result<bool> json_flag(const Json& v);

}  // namespace rovuvirod::desktop::file_streaming
