#include "job.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "support.h"

namespace rovuvirod::aaf {
namespace {

JobValue convert(const nlohmann::json& j, int depth) {
  if (depth > JobValue::kMaxDepth) throw Failure("JSON document nests too deeply");
  JobValue v;
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      v.kind = JobValue::Kind::boolean;
      v.number = j.get<bool>() ? 1.0 : 0.0;
      break;
    case nlohmann::json::value_t::number_integer:
      v.kind = JobValue::Kind::number;
      v.number = static_cast<double>(j.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      v.kind = JobValue::Kind::number;
      v.number = static_cast<double>(j.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      v.kind = JobValue::Kind::number;
      v.number = j.get<double>();
      break;
    case nlohmann::json::value_t::string:
      v.kind = JobValue::Kind::string;
      v.text = j.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      v.kind = JobValue::Kind::array;
      v.items.reserve(j.size());
      for (const auto& e : j) v.items.push_back(convert(e, depth + 1));
      break;
    case nlohmann::json::value_t::object:
      v.kind = JobValue::Kind::object;
      for (const auto& [key, value] : j.items()) v.members.emplace(key, convert(value, depth + 1));
      break;
    default:
      break;
  }
  return v;
}

}  // namespace

JobValue JobValue::from_json(const nlohmann::json& document) {
  return convert(document, 0);
}

std::int64_t JobValue::as_int() const {
  double t = std::trunc(number);
  if (std::isnan(t)) return 0;
  if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

const JobValue& require_field(const JobValue& object, std::string_view key) {
  auto it = object.members.find(std::string(key));
  if (it == object.members.end()) throw Failure("JSON key missing: " + std::string(key));
  return it->second;
}

platform::aaf::Rational read_rational(const JobValue& object) {
  std::int64_t num = require_field(object, "num").as_int();
  std::int64_t den = require_field(object, "den").as_int();
  return {static_cast<std::int32_t>(static_cast<std::uint32_t>(num)),
          static_cast<std::int32_t>(static_cast<std::uint32_t>(den))};
}

}  // namespace rovuvirod::aaf
