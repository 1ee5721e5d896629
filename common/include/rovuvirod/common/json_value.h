// Whole JSON documents as nlohmann::json values, read by the strict reader and
// written by the compact writer. Kept apart from json_reader.h and
// json_writer.h so that only the users of values pay for nlohmann's header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rovuvirod/common/error.h"
#include "rovuvirod/common/json_reader.h"

namespace rovuvirod::common {

// Reads one document with JsonReader's rules (duplicate keys, limits, UTF-8,
// nothing after the value). Integers become number_unsigned when not negative,
// number_integer when negative; integers outside 64 bits are refused. Objects
// hold their keys in bytewise order.
Result<nlohmann::json> parse_json_value(std::string_view text, JsonLimits limits = {});

// The keys that objects of a document gave more than once, by object, as
// parse_json_value noted them. An object is known by its members' storage,
// which stays while the tree is moved (not while it is copied).
class JsonRepeats {
 public:
  // The keys `object` repeated, in the order of their second appearance;
  // none when it repeated none.
  const std::vector<std::string>* of(const nlohmann::json& object) const;
  void note(const nlohmann::json& object, std::string key);

 private:
  std::vector<std::pair<const void*, std::vector<std::string>>> by_object_;
};

// As above, except that an object may repeat a key: the later value
// replaces the earlier, and `repeats` notes the key.
Result<nlohmann::json> parse_json_value(std::string_view text, JsonLimits limits, JsonRepeats& repeats);

// Reads the next value from a reader that is in the middle of a document;
// with `repeats`, as parse_json_value with repeats does (the reader allowing them).
Result<nlohmann::json> read_json_value(JsonReader& reader, JsonRepeats* repeats = nullptr);

// Appends the compact form of `value`: keys in the object's own order (bytewise
// for nlohmann::json), doubles by format_json_f64. Binary values are a fault.
void write_json_value(std::string& out, const nlohmann::json& value);
std::string write_json_value(const nlohmann::json& value);

// Empties the tree leaves first and leaves `value` null, without allocating.
// nlohmann's own destructor first moves the children of every container to
// a list on the heap, as long as the tree's widest level: in a destructor,
// under a memory ceiling, that allocation can be refused (the end of the
// process) or go past the ceiling while an exception unwinds. Large trees
// of outside input go this way.
void release_json_value(nlohmann::json& value) noexcept;
// Each of the list's trees so, then the list is emptied.
void release_json_values(std::vector<nlohmann::json>& values) noexcept;

// Releases the tree or list it watches that way when it goes. Never watch
// a value that is then returned: the releaser goes after the return.
class JsonReleaser {
 public:
  explicit JsonReleaser(nlohmann::json& value) : value_(&value) {}
  explicit JsonReleaser(std::vector<nlohmann::json>& values) : values_(&values) {}
  ~JsonReleaser() {
    if (value_ != nullptr) release_json_value(*value_);
    if (values_ != nullptr) release_json_values(*values_);
  }
  JsonReleaser(const JsonReleaser&) = delete;
  JsonReleaser& operator=(const JsonReleaser&) = delete;

 private:
  nlohmann::json* value_ = nullptr;
  std::vector<nlohmann::json>* values_ = nullptr;
};

}  // namespace rovuvirod::common
