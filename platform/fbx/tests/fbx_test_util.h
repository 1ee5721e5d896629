#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rovuvirod/platform/fbx/load.h"

namespace rovuvirod::platform::fbx::testing {

std::vector<uint8_t> read_data_file(const std::string& name);
std::span<const uint8_t> bytes_of(std::string_view text);

// Options as the scene converter sets them: +Y up, +Z front, metres.
LoadOptions converter_options(FileFormat format);

const Node* node_named(const Scene& scene, std::string_view name);

}  // namespace rovuvirod::platform::fbx::testing
