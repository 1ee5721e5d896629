// Text forms of identifiers, rationals and typed values in both JSON answers
// of the tool, and the making of new mob identifiers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "rovuvirod/platform/aaf/types.h"

namespace rovuvirod::aaf {

namespace sdk = rovuvirod::platform::aaf;

// 64 lowercase hex digits of the 32 bytes in memory order (material fields
// little-endian, so they read byte-reversed against the AUID text).
std::string mob_id_text(const sdk::MobId& id);
// 8-4-4-4-12 lowercase hex.
std::string auid_text(const sdk::Auid& id);
nlohmann::json rational_json(sdk::Rational r);
// {"kind", "value", "valueType"[, "size"]} of a value by its type's AUID.
nlohmann::json typed_value_json(const sdk::Auid& type, std::span<const std::uint8_t> bytes);

// A new mob identifier: the SMPTE label and a random (version 4) material.
sdk::MobId new_mob_id();
// Replaces the source of the random words (tests make identifiers
// deterministic with it); an empty function restores the default.
void set_mob_id_random_source(std::function<std::uint32_t()> source);

}  // namespace rovuvirod::aaf
