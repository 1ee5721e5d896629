// A control method's outcome: a result value, or a class word with a detail.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>
#include "rovuvirod/common/expected.h"

namespace rovuvirod::blobs {

using Json = nlohmann::json;

struct Failure {
  std::string class_word;
  std::string detail;
  friend bool operator==(const Failure&, const Failure&) = default;
};
using Outcome = common::Expected<Json, Failure>;

inline std::unexpected<Failure> protocol(std::string detail) {
  return std::unexpected(Failure{"protocol", std::move(detail)});
}
inline std::unexpected<Failure> unavailable(std::string detail) {
  return std::unexpected(Failure{"unavailable", std::move(detail)});
}

}  // namespace rovuvirod::blobs
