// ScopeValue: a scope entry exactly as a capability or manifest writes it
// (null, boolean, number, text, list or key-ordered map), before any facility
// interprets it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace rovuvirod::desktop {

struct ScopeValue {
  using List = std::vector<ScopeValue>;
  using Map = std::vector<std::pair<std::string, ScopeValue>>;  // ordered by key, unique keys
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Map> value;

  // The one-key map {key: text}, the form of every entry of this program.
  static ScopeValue text_entry(std::string key, std::string text);
  // The text under `key` of a map value, or none.
  std::optional<std::string_view> text_at(std::string_view key) const;

  // Out of line: the element types are complete only after the class.
  friend bool operator==(const ScopeValue& a, const ScopeValue& b);
};

// The allow list and the deny list of one scope.
struct ScopeEntries {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;

  friend bool operator==(const ScopeEntries&, const ScopeEntries&) = default;
};

}  // namespace rovuvirod::desktop
