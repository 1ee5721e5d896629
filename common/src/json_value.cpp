/*
 * Converts between JSON text and nlohmann json trees, and takes such trees apart. Parsing pulls
 * tokens from a JsonReader and attaches each finished value to the innermost open container;
 * writing walks a tree and feeds a JsonWriter. Both keep their open containers in a vector, and
 * the release functions use a fixed array, so deep nesting does not deepen the call stack.
 * JsonRepeats records beside the tree which keys an object held more than once.
 */
#include "rovuvirod/common/json_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

#include "rovuvirod/common/json_writer.h"

namespace rovuvirod::common {
namespace {

using nlohmann::json;

// A scalar value at the reader's position.
Result<json> read_scalar(JsonReader& reader, JsonKind kind) {
  switch (kind) {
    case JsonKind::null:
      ROVU_TRY(reader.read_null());
      return json(nullptr);
    case JsonKind::boolean:
      return json(ROVU_TRY(reader.read_bool()));
    case JsonKind::string:
      return json(ROVU_TRY(reader.read_string()));
    case JsonKind::number: {
      std::string_view text = ROVU_TRY(reader.read_number_text());
      // Spelling decides the type: "1" becomes an integer, "1.0" and "1e0" a double. Integers
      // without a minus go to uint64_t, so 18446744073709551615 is kept exactly; one more is an
      // error, not a rounded double.
      if (text.find_first_of(".eE") == std::string_view::npos) {
        const char* first = text.data();
        const char* last = text.data() + text.size();
        if (text.front() == '-') {
          int64_t v = 0;
          if (std::from_chars(first, last, v).ec == std::errc()) return json(v);
        } else {
          uint64_t v = 0;
          if (std::from_chars(first, last, v).ec == std::errc()) return json(v);
        }
        // The reader has already accepted the token and holds no error, so the failure is built
        // here, at the number's start.
        return std::unexpected(reader.error_here("integer out of range: " + std::string(text.substr(0, 64))));
      }
      double v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || !std::isfinite(v))
        return std::unexpected(reader.error_here("number out of range: " + std::string(text.substr(0, 64))));
      return json(v);
    }
    case JsonKind::array:
    case JsonKind::object:
      break;
  }
  ROVU_CHECK(false, "read_scalar of a container");
  return json();
}

}  // namespace

// Objects are told apart by the address of their inner map, which moving a json leaves in place.
// The record therefore still fits after the value is moved into its parent or returned, but not
// for a copy. Null means a non-object or no repeats.
const std::vector<std::string>* JsonRepeats::of(const json& object) const {
  if (!object.is_object()) return nullptr;
  const void* id = &object.get_ref<const json::object_t&>();
  for (const auto& [o, keys] : by_object_)
    if (o == id) return &keys;
  return nullptr;
}

void JsonRepeats::note(const json& object, std::string key) {
  const void* id = &object.get_ref<const json::object_t&>();
  for (auto& [o, keys] : by_object_)
    if (o == id) {
      // A key is listed once however often it recurs: {"a":1,"a":2,"a":3} notes "a" a single time.
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
      return;
    }
  by_object_.push_back({id, {std::move(key)}});
}

// Each round either advances the innermost container or reads a value, then hands a finished value
// to its parent. In [1,[2]] the inner array is pushed when it opens and attached to the outer one
// when its ']' is met. Text after the value is left to the caller, who may call finish.
Result<json> read_json_value(JsonReader& reader, JsonRepeats* repeats) {
  // Iterative: the nesting of outside input must not reach the call stack.
  struct Open {
    json value;
    std::string key;  // of an object, the key whose value is being read
  };
  std::vector<Open> stack;
  json done;
  while (true) {
    bool have_value = false;
    if (!stack.empty()) {
      Open& top = stack.back();
      if (top.value.is_object()) {
        std::optional<std::string> key = ROVU_TRY(reader.next_key());
        if (key)
          top.key = std::move(*key);
        else
          have_value = true;
      } else {
        have_value = !ROVU_TRY(reader.next_element());
      }
      if (have_value) {
        // A closed container is now a finished value itself, and goes to its parent by the same
        // path as a scalar.
        done = std::move(top.value);
        stack.pop_back();
      }
    }
    if (!have_value) {
      JsonKind kind = ROVU_TRY(reader.peek());
      if (kind == JsonKind::array || kind == JsonKind::object) {
        ROVU_TRY(kind == JsonKind::array ? reader.begin_array() : reader.begin_object());
        stack.push_back({kind == JsonKind::array ? json::array() : json::object(), {}});
        // Nothing to attach yet: the container goes to its parent when it closes.
        continue;
      }
      done = ROVU_TRY(read_scalar(reader, kind));
    }
    if (stack.empty()) return done;
    Open& parent = stack.back();
    if (!parent.value.is_object()) {
      parent.value.push_back(std::move(done));
    } else if (!repeats) {
      // Relies on the reader refusing repeated keys, as emplace does not overwrite an existing
      // member.
      parent.value.emplace(std::move(parent.key), std::move(done));
    } else {
      // A repeated key (when repeats are allowed): the later value stands.
      auto [at, added] = parent.value.emplace(parent.key, json());
      if (!added) repeats->note(parent.value, parent.key);
      at.value() = std::move(done);
    }
  }
}

Result<json> parse_json_value(std::string_view text, JsonLimits limits) {
  JsonReader reader(text, limits);
  json value = ROVU_TRY(read_json_value(reader));
  ROVU_TRY(reader.finish());
  return value;
}

Result<json> parse_json_value(std::string_view text, JsonLimits limits, JsonRepeats& repeats) {
  JsonReader reader(text, limits);
  // Must come before reading, or the first repeated key would fail as a duplicate.
  reader.allow_repeated_keys();
  json value = ROVU_TRY(read_json_value(reader, &repeats));
  ROVU_TRY(reader.finish());
  return value;
}

// Appends to out. A non-null next is a value to write; a null one means going on with the
// innermost container. The frames point into value, which must not change meanwhile.
void write_json_value(std::string& out, const json& value) {
  JsonWriter writer(out);
  // Iterative, like the reader: each frame walks one container.
  struct Walk {
    const json* container;
    json::const_iterator it;
  };
  std::vector<Walk> stack;
  const json* next = &value;
  while (true) {
    if (next != nullptr) {
      switch (next->type()) {
        case json::value_t::null:
          writer.null();
          break;
        case json::value_t::boolean:
          writer.boolean(next->get<bool>());
          break;
        case json::value_t::string:
          writer.string(next->get_ref<const std::string&>());
          break;
        case json::value_t::number_unsigned:
          writer.u64(next->get<uint64_t>());
          break;
        case json::value_t::number_integer:
          writer.i64(next->get<int64_t>());
          break;
        case json::value_t::number_float:
          writer.f64(next->get<double>());
          break;
        case json::value_t::array:
          writer.begin_array();
          stack.push_back({next, next->cbegin()});
          break;
        case json::value_t::object:
          writer.begin_object();
          stack.push_back({next, next->cbegin()});
          break;
        case json::value_t::binary:
        case json::value_t::discarded:
          // These two kinds have no JSON form.
          ROVU_CHECK(false, "write_json_value: binary or discarded value");
      }
      next = nullptr;
    }
    if (stack.empty()) return;
    Walk& top = stack.back();
    if (top.it == top.container->cend()) {
      if (top.container->is_object())
        writer.end_object();
      else
        writer.end_array();
      stack.pop_back();
      continue;
    }
    if (top.container->is_object()) writer.key(top.it.key());
    next = &*top.it;
    // Advanced before the child is written, since a container child pushes a frame and that may
    // invalidate top.
    ++top.it;
  }
}

namespace {

bool has_children(const json& value) {
  return (value.is_array() || value.is_object()) && !value.empty();
}

// The last child of a container that has children of its own, after the
// childless ones behind it are gone; null once the container is empty.
json* strip_to_parent_child(json& container) {
  if (container.is_array()) {
    auto& items = container.get_ref<json::array_t&>();
    while (!items.empty()) {
      if (has_children(items.back())) return &items.back();
      items.pop_back();
    }
  } else if (container.is_object()) {
    auto& members = container.get_ref<json::object_t&>();
    while (!members.empty()) {
      const auto last = std::prev(members.end());
      if (has_children(last->second)) return &last->second;
      // The member has no children, so destroying it can't recurse.
      members.erase(last);
    }
  }
  return nullptr;
}

}  // namespace

// Empties the tree from its last leaves upwards without allocating, and leaves value null. A
// container stripped bare counts as childless when its parent is visited again, and is erased
// there.
void release_json_value(json& value) noexcept {
  // The way down from the root, on the stack; past its depth the oldest
  // steps are dropped and found again from the root.
  constexpr std::size_t kSteps = 256;
  json* steps[kSteps];
  std::size_t depth = 0;
  json* at = &value;
  for (;;) {
    if (json* child = strip_to_parent_child(*at)) {
      if (depth == kSteps) {
        // Drops the oldest step. With 300 steps down, the last 256 are kept; once they are used up
        // the walk restarts at the root and follows the last children down again.
        std::memmove(steps, steps + 1, (kSteps - 1) * sizeof steps[0]);
        --depth;
      }
      steps[depth++] = at;
      at = child;
      continue;
    }
    // The root has nothing left below it; a scalar root gets here at once.
    if (at == &value) break;
    at = depth > 0 ? steps[--depth] : &value;
  }
  value = nullptr;
}

void release_json_values(std::vector<json>& values) noexcept {
  for (json& value : values) release_json_value(value);
  // By now the elements are null, so clear has no nested values to destroy.
  values.clear();
}

std::string write_json_value(const json& value) {
  std::string out;
  write_json_value(out, value);
  return out;
}

}  // namespace rovuvirod::common
