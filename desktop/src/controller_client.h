// Reading the controller's answers: its JSON, strictly, and the envelope
// around a procedure's data.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "rovuvirod/common/error.h"
#include "rovuvirod/desktop/controller_client.h"

namespace rovuvirod::desktop {

// The most bytes of a controller answer the shell reads as JSON.
inline constexpr std::size_t kMaxControllerAnswer = 16u << 20;

// Reads an answer body as JSON with the strict reader (outside input).
common::Result<nlohmann::json> parse_controller_answer(std::string_view body);

// Unwraps the controller's answer envelope: the first element of an array
// (an empty array counts as missing); {"error": ...} fails with the text
// "ErrorEnvelope"; {"result": {"data": D}} gives D; anything else fails with
// "MissingResult".
common::Result<nlohmann::json> trpc_result_data(const nlohmann::json& reply);

}  // namespace rovuvirod::desktop
