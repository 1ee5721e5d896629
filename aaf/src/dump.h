// The --read dump: one JSON object per mob, with its slots, segments,
// parameters and tagged values. Reads only; the file is never changed.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "rovuvirod/platform/aaf/model.h"

namespace rovuvirod::aaf {

namespace sdk = rovuvirod::platform::aaf;

// Segments below the slot's segment that are read, and segments per file.
inline constexpr int kMaxSegmentDepth = 32;
inline constexpr std::uint32_t kMaxComponents = 200'000;

nlohmann::json read_mob(const sdk::Dictionary& dict, const sdk::Object& mob, std::uint32_t& counter);
nlohmann::json read_segment(const sdk::Dictionary& dict, const sdk::Object& segment, std::uint32_t& counter,
                            std::int32_t depth);
nlohmann::json read_parameters(const sdk::Dictionary& dict, const sdk::Object& group);
nlohmann::json read_tagged_value(const sdk::Object& tagged);
nlohmann::json read_tagged_values(std::span<const sdk::ObjectPtr> list);

// The whole document of an open file: {"mobs": [...], "version": 1}.
nlohmann::json dump_file(sdk::File& file);

}  // namespace rovuvirod::aaf
