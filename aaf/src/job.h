// The export job as the tool's own value tree, and its access rules.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rovuvirod/platform/aaf/types.h"

namespace rovuvirod::aaf {

struct JobValue {
  enum class Kind : std::int32_t { array = 0, boolean = 1, null = 2, number = 3, object = 4, string = 5 };

  Kind kind = Kind::null;
  std::map<std::string, JobValue> members;
  std::vector<JobValue> items;
  double number = 0.0;
  std::string text;

  // Copies a parsed document. Documents nested deeper than kMaxDepth are
  // refused (the copy recurses), with "JSON document nests too deeply".
  static JobValue from_json(const nlohmann::json& document);
  static constexpr int kMaxDepth = 64;

  bool has(std::string_view key) const { return members.find(std::string(key)) != members.end(); }
  // `number` truncated toward zero; saturates outside the 64-bit range.
  std::int64_t as_int() const;
  bool as_flag() const { return as_int() != 0; }
};

// The member, or the failure "JSON key missing: <key>".
const JobValue& require_field(const JobValue& object, std::string_view key);
// {"num", "den"} as a rational (low 32 bits of each).
platform::aaf::Rational read_rational(const JobValue& object);

}  // namespace rovuvirod::aaf
